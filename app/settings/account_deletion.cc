/*
 * Carries an account deletion from the list of losses through an unlock and the typed word to the
 * deletion and its outcome. begin() clears the previous run; after that the steps move by
 * replacing `flow`, whose step decides which calls take effect. Both unlocks store the recovery
 * entropy in root_, which confirmDeletion() needs and a retry reuses. The storage service is
 * stopped before the deletion, and finish() starts it again only when the deletion failed. Replies
 * hold the model weakly, so one that arrives after the model is gone does nothing.
 */
#include "app/settings/account_deletion.h"

#include <limits>

#include "app/onboarding/recovery_phrase.h"
#include "app/settings/settings_strings.h"
#include "app/settings/storage_column.h"
#include "shared/account/account_deletion.h"

namespace riduve {

namespace text = strings::settings;
using Step = RiduveDeletionFlow::Step;

namespace {

// The text of a deletion that deleted nothing.
std::string keptText(const std::exception_ptr& error) {
  // Rethrowing is how the kind of a stored exception is told apart. A blocked deletion returns its
  // own text without the suffix; anything else, a null error included, falls through to the
  // general text below.
  try {
    if (error) std::rethrow_exception(error);
  } catch (const NativeDeletionBlocked&) {
    return std::string(text::kDeletionBlocked);
  } catch (...) {
  }
  return NativePasskey::failureText(error).value_or(std::string(text::kDeletionFailedFallback)) +
         std::string(text::kFilesKeptSuffix);
}

}  // namespace

std::optional<std::string> RiduveDeletionFacts::grantLoss(const RiduveTextLocale& locale) const {
  // An unread grant still gives a storage line, while a grant without an end date gives none. A
  // dated one names size and date, as in 100 GB until Mar 5, 2026.
  if (!grant) return std::string(text::kLossUnknownStorage);
  if (!grant->endsAt) return std::nullopt;
  return grantSizeText(grant->allowance, locale) +
         std::string(text::kLossStorageUntil) + formatAbbreviatedDate(*grant->endsAt, locale) +
         std::string(text::kLossNoRefund);
}

std::vector<std::string> RiduveDeletionFacts::losses(const RiduveTextLocale& locale) const {
  std::vector<std::string> lines{std::string(text::kLossFiles)};
  if (auto storage = grantLoss(locale)) lines.push_back(std::move(*storage));
  // Zero and negative counts add no line, here and for the other Macs.
  if (pendingChanges == 1) {
    lines.emplace_back(text::kLossOneChange);
  } else if (pendingChanges > 1) {
    lines.push_back(std::to_string(pendingChanges) + std::string(text::kLossChangesSuffix));
  }
  if (otherMacs == 1) {
    lines.emplace_back(text::kLossOneMac);
  } else if (otherMacs > 1) {
    lines.push_back(std::to_string(otherMacs) + std::string(text::kLossMacsSuffix));
  }
  return lines;
}

std::shared_ptr<RiduveAccountDeletion> RiduveAccountDeletion::create(Services services) {
  // The replies rely on weak_from_this(), which needs a shared owner. The constructor is private,
  // so make_shared cannot reach it and plain new is used.
  return std::shared_ptr<RiduveAccountDeletion>(new RiduveAccountDeletion(std::move(services)));
}

// Services called without a check must be set: the facts read, both unlocks, stopService,
// deleteAccount, finishDeletion and reconnect. Calling an empty std::function throws.
RiduveAccountDeletion::RiduveAccountDeletion(Services services) : services_(std::move(services)) {}

bool RiduveAccountDeletion::passkeysOffered() const {
  // A list that could not be read still counts as offered; only a list known to be empty removes
  // the passkey choice.
  return services_.passkeysAvailable && (!credentials_ || !credentials_->empty());
}

bool RiduveAccountDeletion::canConfirm() const {
  return flow->step == Step::confirm && flow->typed == text::kConfirmationWord;
}

void RiduveAccountDeletion::begin() {
  flow = RiduveDeletionFlow{};
  facts = std::nullopt;
  credentials_.reset();
  root_.reset();
  phraseInput = RecoveryPhraseInput(12);
  phraseChosen = false;
  message = std::nullopt;
  failure = std::nullopt;
  presented = true;
  loadFacts();
}

void RiduveAccountDeletion::loadFacts() {
  RiduveDeletionFacts read;
  // Counted now and carried by the reply's closure, so the number is shown even when the facts
  // read fails.
  read.pendingChanges = services_.pendingChanges ? services_.pendingChanges() : 0;
  services_.deletionFacts([weak = weak_from_this(), read](AccountPasskeys::DeletionFacts* result,
                                                         std::exception_ptr) mutable {
    auto self = weak.lock();
    if (!self) return;
    // A failed read still shows the loss list, with the unknown-storage
    // line and no other Macs.
    if (result != nullptr) {
      read.grant = result->grant;
      read.otherMacs = std::max<std::int64_t>(result->otherDevices, 0);
      self->credentials_ = result->passkeys;
    }
    self->facts = read;
  });
}

void RiduveAccountDeletion::dismiss() {
  root_.reset();
  phraseInput = RecoveryPhraseInput(12);
  presented = false;
}

void RiduveAccountDeletion::cancel() {
  const Step step = flow->step;
  if (step != Step::loss && step != Step::unlock && step != Step::confirm) return;
  // This runs while `presented` is still true. An unlock that ends at once through it leaves its
  // failure card, which dismiss() does not clear.
  if (services_.passkeysAvailable && services_.cancelPasskeySheet) services_.cancelPasskeySheet();
  dismiss();
}

void RiduveAccountDeletion::done() {
  dismiss();
  if (services_.leaveAccount) services_.leaveAccount();
}

void RiduveAccountDeletion::cancelPasskeySheet() {
  if (services_.cancelPasskeySheet) services_.cancelPasskeySheet();
}

void RiduveAccountDeletion::continueToUnlock() {
  if (flow->step != Step::loss) return;
  RiduveDeletionFlow next = flow;
  next.step = Step::unlock;
  flow = std::move(next);
}

void RiduveAccountDeletion::choosePhrase() {
  failure = std::nullopt;
  phraseChosen = true;
}

void RiduveAccountDeletion::choosePasskey() { phraseChosen = false; }

void RiduveAccountDeletion::setTyped(std::string typed) {
  RiduveDeletionFlow next = flow;
  next.typed = std::move(typed);
  flow = std::move(next);
}

void RiduveAccountDeletion::unlockWithPhrase() {
  if (flow->step != Step::unlock) return;
  failure = std::nullopt;
  std::string phrase;
  try {
    // Throws for a missing word or a wrong checksum, so such a phrase never reaches the unlock
    // service. The typed words stay for correction.
    phrase = RecoveryPhrase::normalized(phraseInput->words, services_.words);
  } catch (...) {
    message = std::string(text::kPhraseMismatch);
    return;
  }
  services_.unlockWithPhrase(std::move(phrase), [weak = weak_from_this()](crypto::SecretBytes* entropy,
                                                                          std::exception_ptr) {
    auto self = weak.lock();
    if (!self) return;
    if (entropy == nullptr) {
      self->message = std::string(text::kPhraseMismatch);
      return;
    }
    // An unlock that ends after the sheet closed keeps nothing.
    if (!self->presented || self->flow->step != Step::unlock) return;
    self->root_ = std::move(*entropy);
    self->phraseInput = RecoveryPhraseInput(12);
    self->message = std::nullopt;
    RiduveDeletionFlow next = self->flow;
    next.step = Step::confirm;
    self->flow = std::move(next);
  });
}

void RiduveAccountDeletion::unlockWithPasskey() {
  if (unlocking) return;
  unlocking = true;
  failure = std::nullopt;
  message = std::nullopt;
  services_.unlockWithPasskey([weak = weak_from_this()](crypto::SecretBytes* entropy, std::exception_ptr error) {
    auto self = weak.lock();
    if (!self) return;
    if (entropy != nullptr) {
      if (self->presented) {
        self->root_ = std::move(*entropy);
        RiduveDeletionFlow next = self->flow;
        next.step = Step::confirm;
        self->flow = std::move(next);
      }
    } else if (NativePasskey::isCancelled(error)) {
      self->failure = NativePasskeyCard{NativePasskeyCard::Style::quiet, std::string(text::kNotUnlocked),
                                        std::string(text::kNotUnlockedDetail)};
    } else {
      self->failure = NativePasskey::failureHeadline(error);
    }
    self->unlocking = false;
    if (self->services_.clearPasskeyActivity) self->services_.clearPasskeyActivity();
  });
}

void RiduveAccountDeletion::confirmDeletion() {
  if (!canConfirm() || !root_) return;
  RiduveDeletionFlow next = flow;
  next.step = Step::running;
  flow = std::move(next);
  services_.stopService([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->root_) return;
    // A copy is handed over so that root_ survives for a retry after an unconfirmed or failed
    // deletion.
    self->services_.deleteAccount(self->root_->copy(), [weak](AccountDeletionOutcome outcome) {
      if (auto self = weak.lock()) self->finish(outcome);
    });
  });
}

void RiduveAccountDeletion::finish(const AccountDeletionOutcome& outcome) {
  RiduveDeletionFlow next = flow;
  switch (outcome.kind) {
    case AccountDeletionOutcome::Case::deleted:
      root_.reset();
      next.step = Step::deleted;
      flow = std::move(next);
      // An unknown list is not reported, while a list known to be empty still is.
      if (credentials_ && services_.passkeysAvailable && services_.reportRemoved) {
        services_.reportRemoved(*credentials_);
      }
      return;
    case AccountDeletionOutcome::Case::unconfirmed:
      next.step = Step::unconfirmed;
      break;
    case AccountDeletionOutcome::Case::cleanupFailed:
      next.step = Step::cleanupFailed;
      break;
    case AccountDeletionOutcome::Case::failed:
      // Nothing was deleted, so the service stopped by confirmDeletion() runs again. After an
      // unconfirmed outcome or a failed cleanup it stays stopped until close() has reconnected.
      if (services_.startService) services_.startService();
      next.step = Step::kept;
      next.keptText = keptText(outcome.error);
      break;
  }
  flow = std::move(next);
}

void RiduveAccountDeletion::retry() {
  RiduveDeletionFlow next = flow;
  switch (flow->step) {
    case Step::unconfirmed:
    case Step::kept:
      // The word must be typed again, but root_ is still held, so no second unlock is needed.
      next.typed.clear();
      next.keptText.clear();
      next.step = Step::confirm;
      flow = std::move(next);
      return;
    case Step::cleanupFailed:
      // Only the remaining cleanup runs here: no entropy is passed and no word is asked for.
      next.step = Step::running;
      flow = std::move(next);
      services_.finishDeletion([weak = weak_from_this()](AccountDeletionOutcome outcome) {
        if (auto self = weak.lock()) self->finish(outcome);
      });
      return;
    default:
      return;
  }
}

void RiduveAccountDeletion::close() {
  const Step step = flow->step;
  dismiss();
  // After `kept` the service is already running again, so closing needs no reconnect. The two open
  // outcomes reconnect first, then either start the service or leave the account.
  if (step != Step::unconfirmed && step != Step::cleanupFailed) return;
  services_.reconnect([weak = weak_from_this()](bool ready) {
    auto self = weak.lock();
    if (!self) return;
    if (ready) {
      if (self->services_.startService) self->services_.startService();
    } else if (self->services_.leaveAccount) {
      self->services_.leaveAccount();
    }
  });
}

}  // namespace riduve

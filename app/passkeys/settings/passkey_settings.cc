/*
 * Drives the passkey settings: the add and paper-backup sheets and the passkey rows. Account work
 * goes through PasskeyAccount, and the date of the last phrase check is kept in Preferences. Sheet
 * actions run in runStep() and row actions in performRow(); they share `busy` with load(), so a
 * request made while another runs is dropped. Adding goes from unlock to create to confirm to
 * naming: the unlock leaves the entropy in `root`, creating leaves the credential in `created`,
 * and confirming needs both. A paper backup turns the entropy into words and asks for three of
 * them.
 */
#include "app/passkeys/settings/passkey_settings.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <random>
#include <utility>

#include "app/onboarding/recovery_phrase.h"
#include "app/passkeys/clean_name.h"
#include "app/passkeys/passkey_preferences.h"
#include "platform/runtime/main_actor.h"
#include "shared/foundation/native_mnemonic.h"

namespace riduve {
namespace {

// Begins with a space because it is appended to a finished sentence.
constexpr const char* kStaysInApp =
    " The passkey stays in your passkey app until you delete it there. If someone already unlocked your account with "
    "it, removing it doesn’t undo that.";

// The card for a prompt the user closed. Real errors get their card from failureHeadline() in
// runStep().
NativePasskeyCard quietCard(std::string headline, std::string detail) {
  return {NativePasskeyCard::Style::quiet, std::move(headline), std::move(detail)};
}

// A typed answer as the word it stands for: its completion in the list,
// else its trimmed, lower-cased text.
std::string normalizedAnswer(const std::string& answer, const RecoveryWordList& list) {
  if (std::optional<std::string> word = completeRecoveryWord(answer, list)) return *word;
  constexpr const char* kBlank = " \t\n\r\v\f";
  const std::size_t first = answer.find_first_not_of(kBlank);
  // A blank answer becomes an empty string, which matches no word. Without this return, substr()
  // would throw for a start of npos.
  if (first == std::string::npos) return {};
  // For " Abc\n" the first letter is at 1 and the last at 3, so 3 characters are taken from 1 on:
  // "Abc", then "abc".
  std::string trimmed = answer.substr(first, answer.find_last_not_of(kBlank) - first + 1);
  // The character is taken as unsigned because tolower() is undefined for negative values, which
  // bytes of non-ASCII text can have.
  std::ranges::transform(trimmed, trimmed.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return trimmed;
}

}  // namespace

std::string NativePasskey::displayName(const NativePasskeyEntry& entry, const AbbreviatedDate& date) {
  if (entry.name) return *entry.name;
  return "Passkey added " + date(entry.created);
}

RiduvePasskeys::RiduvePasskeys(PasskeyAccount& account, Preferences& defaults, AbbreviatedDate date)
    : account_(account), defaults_(defaults), date_(std::move(date)) {
  // Read at once, so that the backup title is right before the first load.
  refreshPhraseChecked();
}

RiduvePasskeys::~RiduvePasskeys() = default;

// Wraps a reply so that it is dropped once the model is gone. `alive_` is owned by the model, so
// the weak pointer expires with it, and it is tested before the reply can touch `this`. A null
// result means failure, with the reason in the error.
template <class R>
PasskeyAccount::Reply<R> RiduvePasskeys::guarded(std::function<void(R*, std::exception_ptr)> reply) {
  return [alive = std::weak_ptr<int>(alive_), reply = std::move(reply)](R* result, std::exception_ptr error) {
    if (alive.expired()) return;
    reply(result, std::move(error));
  };
}

std::string RiduvePasskeys::backupTitle() const {
  // An empty list counts only after a load. Before that it merely means that nothing has been
  // fetched yet.
  if (phraseChecked->has_value() || (loaded && entries->empty())) return "Verify paper backup…";
  return "Back up recovery phrase…";
}

// With no account connected the date is cleared, so a date from an earlier account does not stay
// on show.
void RiduvePasskeys::refreshPhraseChecked() {
  std::optional<Date> date;
  if (std::optional<crypto::Bytes> account = account_.accountID()) {
    date = NativePasskey::phraseCheckedDate(*account, defaults_);
  }
  phraseChecked = date;
}

void RiduvePasskeys::load() {
  if (busy) return;
  busy = true;
  loadError = std::nullopt;
  refreshPhraseChecked();
  account_.fetchPasskeys(guarded<Entries>([this](Entries* list, std::exception_ptr error) {
    if (list) {
      entries = std::move(*list);
      loaded = true;
    } else {
      // A failed load leaves the earlier entries and `loaded` as they were.
      loadError = NativePasskey::failureText(error);
    }
    busy = false;
  }));
}

// ---- The step envelope ----

void RiduvePasskeys::runStep(std::optional<Step> retry, std::function<void(StepEnd)> body) {
  // The envelope around each sheet step. `body` has to call its StepEnd on every path, or `busy`
  // stays set and later loads, steps and row actions are all dropped. Ending with an error shows
  // that error's card. Ending with null leaves `failure` and `retryStep` alone, so a body can set
  // a quiet card of its own first.
  if (busy) return;
  busy = true;
  message = std::nullopt;
  failure = std::nullopt;
  retryStep = std::nullopt;
  body([this, alive = std::weak_ptr<int>(alive_), retry](std::exception_ptr error) {
    if (alive.expired()) return;
    if (error) {
      failure = NativePasskey::failureHeadline(error);
      // A retry is offered only along with a card. An error without a headline leaves both empty.
      retryStep = failure->has_value() ? retry : std::nullopt;
    }
    busy = false;
    account_.setPasskeyActivity(std::nullopt);
  });
}

void RiduvePasskeys::retry() {
  // Copied before the reset below. The step that is run again goes through runStep() and sets its
  // own retry.
  const std::optional<Step> step = retryStep;
  failure = std::nullopt;
  retryStep = std::nullopt;
  if (!step) return;
  switch (*step) {
    case Step::unlock:
      return unlockWithPasskey();
    case Step::create:
      return createPasskey();
    case Step::confirm:
      return confirmPasskey();
  }
}

void RiduvePasskeys::useRecoveryPhrase() {
  // Stays set until the sheet closes, so a later failure does not undo the choice.
  phraseChosen = true;
  failure = std::nullopt;
  retryStep = std::nullopt;
}

void RiduvePasskeys::unlockWithPasskey() {
  runStep(Step::unlock, [this](StepEnd end) {
    account_.unlockKeysWithPasskey(
        guarded<crypto::SecretBytes>([this, end](crypto::SecretBytes* entropy, std::exception_ptr error) {
          if (!entropy) {
            // A closed prompt is not an error: it gets the quiet card, and ending with null keeps
            // the card and the retry set here.
            if (!NativePasskey::isCancelled(error)) return end(error);
            failure = quietCard("Not unlocked",
                                "Your account wasn’t unlocked. Try again and choose a passkey for this account.");
            retryStep = Step::unlock;
            return end(nullptr);
          }
          finishUnlock(std::move(*entropy), end);
        }));
  });
}

// The typed phrase, when it opens this account's entropy: the fields are
// emptied and the check is recorded before `opened` runs. Otherwise only the
// message says so and the step ends.
void RiduvePasskeys::openTypedPhrase(StepEnd end, std::function<void(crypto::SecretBytes, StepEnd)> opened) {
  std::string phrase;
  try {
    // Throws when the typed words don't make a phrase. The user then sees the same message as for
    // a phrase that belongs to another account, and the account is not asked.
    phrase = RecoveryPhrase::normalized(phraseInput->words, account_.wordList());
  } catch (...) {
    message = kPhraseDoesNotMatch;
    return end(nullptr);
  }
  account_.unlockKeys(std::move(phrase), guarded<crypto::SecretBytes>([this, end, opened = std::move(opened)](
                                                                          crypto::SecretBytes* entropy,
                                                                          std::exception_ptr) {
                        if (!entropy) {
                          message = kPhraseDoesNotMatch;
                          return end(nullptr);
                        }
                        // Done before `opened` runs, so finishUnlock() already sees the new check
                        // date.
                        resetPhraseInput();
                        recordPhraseCheck();
                        opened(std::move(*entropy), end);
                      }));
}

void RiduvePasskeys::unlockWithPhrase() {
  // No retry step: after a mismatch the user corrects the words and submits them again.
  runStep(std::nullopt, [this](StepEnd end) {
    openTypedPhrase(std::move(end), [this](crypto::SecretBytes entropy, const StepEnd& opened) {
      finishUnlock(std::move(entropy), opened);
    });
  });
}

// Where both ways of unlocking meet. What happens to the entropy depends on the open sheet: the
// add sheet keeps it for confirmPasskey(), while the paper backup turns it into words and keeps
// only those.
void RiduvePasskeys::finishUnlock(crypto::SecretBytes entropy, const StepEnd& end) {
  if (!sheet->has_value()) {
    // The sheet closed while the unlock ran: the entropy is dropped here.
    root = nullptr;
    return end(nullptr);
  }
  if (*sheet.get() == Sheet::add) {
    root = std::make_shared<const crypto::SecretBytes>(std::move(entropy));
    return end(nullptr);
  }
  try {
    NativeMnemonic mnemonic(entropy, account_.wordList());
    words = mnemonic.words();
  } catch (...) {
    return end(std::current_exception());
  }
  root = nullptr;
  // An earlier check means the user has a written copy, so the sheet goes straight to the
  // questions. Otherwise the words stay on show until startWordCheck() is called.
  if (phraseChecked->has_value()) startWordCheck();
  end(nullptr);
}

void RiduvePasskeys::closeSheet() {
  // Read first, because the reset below clears `created`.
  const bool hadCreated = created->has_value();
  root = nullptr;
  created = std::nullopt;
  added = false;
  words = std::vector<std::string>();
  resetPhraseInput();
  phraseChosen = false;
  editedName = std::string();
  checkIndices = std::vector<int>();
  // Keeps one empty answer for each of the three questions.
  answers = std::vector<std::string>(3);
  backupChecked = false;
  sheet = std::nullopt;
  message = std::nullopt;
  failure = std::nullopt;
  retryStep = std::nullopt;
  // The created credential may have reached the account.
  if (hadCreated) {
    // Posted so that the reload starts after the current call has returned. The model may be
    // destroyed before then, hence the weak pointer.
    mainActor::post([this, alive = std::weak_ptr<int>(alive_)] {
      if (!alive.expired()) load();
    });
  }
}

void RiduvePasskeys::resetPhraseInput() { phraseInput = RecoveryPhraseInput(); }

void RiduvePasskeys::recordPhraseCheck() {
  if (std::optional<crypto::Bytes> account = account_.accountID()) {
    try {
      NativePasskey::recordPhraseChecked(*account, defaults_);
    } catch (...) {
      // An unwritable preferences file records nothing; the check passed.
    }
  }
  // Reads the date back from the preferences, so the model shows a check only if one is really
  // stored.
  refreshPhraseChecked();
}

// ---- Paper backup ----

void RiduvePasskeys::startWordCheck() {
  // Shuffling all twelve positions and taking the first three gives three different ones without
  // any redraw. If the shuffle begins 7, 2, 10, the questions are for 2, 7 and 10.
  std::array<int, 12> positions{};
  std::iota(positions.begin(), positions.end(), 0);
  std::random_device system;
  std::shuffle(positions.begin(), positions.end(), system);
  std::vector<int> chosen(positions.begin(), positions.begin() + 3);
  // Sorted so that the words are asked for in phrase order. Each answer belongs to the position
  // with the same index in `checkIndices`.
  std::ranges::sort(chosen);
  checkIndices = std::move(chosen);
  answers = std::vector<std::string>(3);
  message = std::nullopt;
}

void RiduvePasskeys::checkWords() {
  // Only in the check stage: after a pass the words are gone.
  if (words->size() != 12 || checkIndices->empty()) return;
  const RecoveryWordList& list = account_.wordList();
  std::vector<std::string> typed;
  // Typed answers are brought to the list's form first, so capitals and blanks around a word do
  // not fail the check.
  for (const std::string& answer : answers.get()) typed.push_back(normalizedAnswer(answer, list));
  std::vector<std::string> expected;
  for (int position : checkIndices.get()) {
    // Checked before at(), which would throw for a position outside the twelve words.
    if (position < 0 || position > 11) return;
    expected.push_back(words->at(static_cast<std::size_t>(position)));
  }
  const bool match = typed == expected;
  // Both copies are wiped before the result is acted on, so this covers a match and a mismatch
  // alike.
  for (std::string& word : typed) wipeText(word);
  for (std::string& word : expected) wipeText(word);
  if (!match) {
    message = kWordsDoNotMatch;
    return;
  }
  // The words are no longer needed after a pass. Emptying them also makes another call return at
  // the first test above.
  words = std::vector<std::string>();
  backupChecked = true;
  message = std::nullopt;
  recordPhraseCheck();
}

// The other way to pass the backup check: typing all the words. It does not go through
// finishUnlock(), so neither `root` nor `words` is filled.
void RiduvePasskeys::checkWholePhrase() {
  runStep(std::nullopt, [this](StepEnd end) {
    // The entropy only proves the phrase; it is not kept.
    openTypedPhrase(std::move(end), [this](crypto::SecretBytes, const StepEnd& opened) {
      backupChecked = true;
      opened(nullptr);
    });
  });
}

// ---- Adding ----

void RiduvePasskeys::createPasskey() {
  runStep(Step::create, [this](StepEnd end) {
    account_.registerPasskey(
        entries, guarded<NativePasskeyCredential>([this, end](NativePasskeyCredential* credential,
                                                               std::exception_ptr error) {
          if (!credential) {
            if (!NativePasskey::isCancelled(error)) return end(error);
            failure = quietCard("No passkey was created", "Try again when you’re ready.");
            retryStep = Step::create;
            return end(nullptr);
          }
          // The credential exists at the provider but is not on the account until confirmPasskey()
          // has added it.
          created = std::move(*credential);
          end(nullptr);
        }));
  });
}

void RiduvePasskeys::confirmPasskey() {
  runStep(Step::confirm, [this](StepEnd end) {
    // Without a credential or the entropy there is nothing to add, and the step ends without a
    // message.
    if (!created->has_value() || root.get() == nullptr) return end(nullptr);
    std::string label = created->value().providerName();
    // Gets a copy of the entropy, since addPasskey() takes its argument over. `root` stays until
    // the reply succeeds, so a closed prompt can be confirmed again without another unlock.
    account_.addPasskey(*created.get(), label, root.get()->copy(),
                        guarded<Entries>([this, end, label](Entries* list, std::exception_ptr error) {
                          if (!list) {
                            if (!NativePasskey::isCancelled(error)) return end(error);
                            failure = quietCard("Nothing was added", "Confirm your passkey when you’re ready.");
                            retryStep = Step::confirm;
                            return end(nullptr);
                          }
                          entries = std::move(*list);
                          // The entropy was needed only for adding. `created` is kept, because
                          // saveAddedName() finds the new entry by its id.
                          root = nullptr;
                          editedName = label;
                          added = true;
                          end(nullptr);
                        }));
  });
}

void RiduvePasskeys::useAnotherPasskey() {
  // Only the credential is dropped. `root` stays, so another passkey can be created without
  // unlocking again.
  created = std::nullopt;
  failure = std::nullopt;
  retryStep = std::nullopt;
}

void RiduvePasskeys::saveAddedName() {
  runStep(std::nullopt, [this](StepEnd end) {
    if (!created->has_value()) return end(nullptr);
    const crypto::Bytes& id = created->value().id;
    const auto entry = std::ranges::find_if(entries.get(), [&](const NativePasskeyEntry& e) { return e.credential == id; });
    if (entry == entries->end()) return end(nullptr);
    std::string name = NativePasskey::cleanName(editedName.get());
    // The sheet stays open with the message. The passkey is already on the account under its
    // label.
    if (!NativePasskey::isValidName(name)) {
      message = kGiveAName;
      return end(nullptr);
    }
    // The offered label was left as it was, so there is nothing to send to the service.
    if (entry->name == name) {
      // Cleared before closeSheet(), which would otherwise take the credential for one of unknown
      // fate and post a reload.
      created = std::nullopt;
      closeSheet();
      return end(nullptr);
    }
    // Shown while the rename runs. The end of the step clears it again.
    account_.setPasskeyActivity(NativePasskeyActivity::saving());
    account_.renamePasskey(*entry, std::move(name),
                           guarded<Entries>([this, end](Entries* list, std::exception_ptr error) {
                             if (!list) return end(error);
                             entries = std::move(*list);
                             created = std::nullopt;
                             closeSheet();
                             end(nullptr);
                           }));
  });
}

// ---- Rows ----

void RiduvePasskeys::performRow(crypto::Bytes credential, std::string label, std::function<void(RowReply)> body) {
  if (busy) return;
  busy = true;
  workingRow = credential;
  workingLabel = std::move(label);
  rowError = std::nullopt;
  body(guarded<Entries>([this, credential](Entries* list, std::exception_ptr error) {
    if (list) {
      entries = std::move(*list);
    } else {
      // Some errors have no text of their own. The row then shows the general one.
      rowError = RowError{credential, NativePasskey::failureText(error).value_or(kRowFailed)};
    }
    busy = false;
    workingRow = std::nullopt;
  }));
}

void RiduvePasskeys::saveRename() {
  if (!renaming->has_value()) return;
  // A copy, because `renaming` is cleared before the request is made.
  NativePasskeyEntry entry = *renaming.get();
  std::string name = NativePasskey::cleanName(editedName.get());
  if (!NativePasskey::isValidName(name)) {
    message = kGiveAName;
    // Returns with `renaming` still set, so the user can correct the name.
    return;
  }
  message = std::nullopt;
  renaming = std::nullopt;
  // Copied out on its own line because the call below moves `entry` into the lambda, and C++ does
  // not fix the order in which arguments are evaluated.
  crypto::Bytes credential = entry.credential;
  performRow(std::move(credential), kSavingName,
             [this, entry = std::move(entry), name = std::move(name)](RowReply reply) mutable {
               account_.renamePasskey(std::move(entry), std::move(name), std::move(reply));
             });
}

// Does nothing for a passkey that isn't safe to remove. removeLost() is the way around that test.
void RiduvePasskeys::remove(const NativePasskeyEntry& entry) {
  if (!isSafeToRemove(entry)) return;
  removeLost(entry);
}

void RiduvePasskeys::removeLost(const NativePasskeyEntry& entry) {
  performRow(entry.credential, kRemovingPasskey,
             [this, entry](RowReply reply) { account_.removePasskey(entry, std::move(reply)); });
}

bool RiduvePasskeys::isSafeToRemove(const NativePasskeyEntry& entry) const {
  // With the list [A] and no check recorded, A is not safe to remove. With [A, B], or with [A] and
  // a recorded check, it is.
  const bool onlyThis = entries->size() == 1 && entries->front() == entry;
  return !(onlyThis && !phraseChecked->has_value());
}

std::string RiduvePasskeys::removalWarning(const NativePasskeyEntry& entry) const {
  std::string others;
  // Collects the names of the passkeys that would remain, such as "Laptop, Desk". If there are
  // any, the warning lists them. If not, the text depends on whether a paper backup has been
  // checked on this computer.
  for (const NativePasskeyEntry& other : entries.get()) {
    if (other == entry) continue;
    if (!others.empty()) others += ", ";
    others += displayName(other);
  }
  if (!others.empty()) {
    return "Still recovers your account: " + others + ", and a paper backup if you made one." + kStaysInApp;
  }
  if (!phraseChecked->has_value()) {
    return "This is your only passkey, and no paper backup has been verified on this computer. Back up your recovery "
           "phrase first, or you could lose your account when you sign out.";
  }
  // The first operand has to be a std::string, since two character pointers can't be added.
  return std::string("This is your only passkey. Your paper backup passed its check, and it will be the only way "
                     "back after you sign out, so keep it safe.") +
         kStaysInApp;
}

}  // namespace riduve

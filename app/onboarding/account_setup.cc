/*
 * Drives account setup as a chain of steps: a method checks the published fields, sends blocking
 * work to a worker through await and applies the result through update. Creation, recovery by
 * phrase or passkey, and retry lead to finishConnecting, which installs the device, connects the
 * volume and sets snapshot_. An operation that took the busy flag frees it at its end and reads
 * the stored records again. The quit and update methods keep the same flag as a hold, so that
 * setup operations refuse to start. Service requests answer through callbacks and leave busy
 * alone.
 */
#include "app/onboarding/account_setup.h"

#include <utility>

#include "app/onboarding/account_creation_steps.h"
#include "app/onboarding/backup_check.h"
#include "app/onboarding/backup_steps.h"
#include "app/onboarding/connection_steps.h"
#include "app/onboarding/draft_writes.h"
#include "app/onboarding/recovery_phrase_input.h"
#include "app/onboarding/retry_steps.h"
#include "app/onboarding/setup_failure.h"
#include "app/onboarding/setup_passkey_steps.h"
#include "app/passkeys/clean_name.h"
#include "app/passkeys/user_handle.h"
#include "app/onboarding/sign_out_steps.h"
#include "app/onboarding/start_over_steps.h"
#include "platform/log/log.h"
#include "shared/fs/journal_store.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/voucher.h"

namespace riduve {
namespace {

using Mode = RiduveAnalyticsEvent::SetupMode;
using ReportedStep = RiduveAnalyticsEvent::SetupStep;

constexpr const char* kPhraseChangeFailed =
    "Riduve couldn’t save the phrase change. Choose Try again to reload your saved setup before continuing.";
constexpr const char* kMissingWords = "Enter all three requested words from your saved copy.";
constexpr const char* kInvalidPhrase = "Check all 12 words and their order. This recovery phrase isn’t valid.";

constexpr const char* kNameThePasskey = "Give this passkey a name.";
constexpr const char* kNothingAdded = "Nothing was added";
constexpr const char* kConfirmWhenReady = "Confirm your passkey when you’re ready.";
constexpr const char* kCannotUnlock = "This passkey can’t unlock";
constexpr const char* kCannotRecoverYet =
    "This passkey app can’t be used for recovery yet. Use a different passkey, or use a recovery phrase.";
constexpr const char* kCannotUnlockAccount =
    "This passkey can’t unlock an account. Try another passkey or your recovery phrase.";
constexpr const char* kNotOurPasskey = "Not a Riduve passkey";
constexpr const char* kNotOurPasskeyDetail =
    "This passkey isn’t for a Riduve account. Try another passkey or your recovery phrase.";

constexpr unsigned kNotANewCreation = 647;     // back to welcome with a committed draft or account data
constexpr unsigned kRecoveryOverSetup = 1021;  // entering recovery while a setup draft is stored
constexpr unsigned kLeftoversOnCancel = 1090;  // leaving recovery while account data is stored

const Logger& setupLog() {
  static const Logger log("app.riduve.Riduve", "setup");
  return log;
}

// A recovery goes on when the account's passkey names could not all be
// moved to the new keys; the names left behind show as unnamed.
void logPasskeyNames(const std::exception& error) {
  setupLog().error("Passkey names not moved to the new keys: %s", error.what());
}

// What a creation-sequence or refresh read gives: the derived fields and,
// once, the setup's first decisions.
struct Creation {
  SetupRefresh refresh;
  bool offersLoginStartup = false;
};

// What a worker step gave, on the main actor: its value or its exception.
template <class R>
struct Awaited {
  // Empty on success. A continuation that wants to show the failure must ask ok() first, because
  // get() rethrows it on the main actor.
  std::exception_ptr failure;
  // Null when the step failed, so it is reached through get(), which throws before the pointer is
  // used.
  std::shared_ptr<R> value;
  bool ok() const { return !failure; }
  std::exception_ptr error() const { return failure; }
  // The value, or rethrows the step's exception.
  R& get() {
    if (failure) std::rethrow_exception(failure);
    return *value;
  }
};
// A step without a result has only success or failure to report, so get() is just the rethrow.
template <>
struct Awaited<void> {
  std::exception_ptr failure;
  bool ok() const { return !failure; }
  std::exception_ptr error() const { return failure; }
  void get() const {
    if (failure) std::rethrow_exception(failure);
  }
};

}  // namespace

// Changes to the published fields go through here, with settledOnceReleased as the one exception.
// Observers are told before and after the change. The change runs before this function returns, so
// the lambdas passed in may capture locals by reference, which the ones given to await may not.
template <class Change>
void AccountSetup::update(Change&& change) {
  announceWillChange();
  std::forward<Change>(change)(fields_);
  changed_.notify();
  // Comes last, so that a quit resumed from here meets fields that are already changed and
  // announced.
  resumeQuitWaiterIfIdle();
}

// Runs work on a worker and then next on the main actor with its result. Work must not read the
// fields; what it needs of them is captured by value beforehand, as verifyBackup does with the
// word positions. An exception from work arrives inside the Awaited, while one thrown by next is
// not caught here.
template <class Work, class Next>
void AccountSetup::await(Work&& work, Next&& next) {
  using R = std::invoke_result_t<std::decay_t<Work>&>;
  // Counted before the step is posted and dropped before next runs, so a continuation that starts
  // another await counts only steps that are still out.
  ++inFlight_;
  // Results travel to the main actor in a shared holder, so that move-only
  // values (drafts, snapshots, keys) can be handed over.
  auto boxed = [work = std::forward<Work>(work)]() mutable {
    // A void step gives true as a placeholder, so that Outcome has a value type in both cases; the
    // continuation ignores it.
    if constexpr (std::is_void_v<R>) {
      work();
      return true;
    } else {
      return std::make_shared<R>(work());
    }
  };
  using Boxed = std::invoke_result_t<decltype(boxed)&>;
  runOnWorker(std::move(boxed), [this, next = std::forward<Next>(next)](Outcome<Boxed> outcome) mutable {
    --inFlight_;
    if constexpr (std::is_void_v<R>) {
      next(Awaited<void>{outcome.error()});
    } else {
      // The holder is asked for only on success; a failed step hands over a null pointer beside
      // its error.
      next(Awaited<R>{outcome.error(), outcome.ok() ? outcome.get() : nullptr});
    }
  });
}

// Reads the stored records once and derives the first state from them on a worker, so the fields
// hold their defaults until the continuation below has run.
AccountSetup::AccountSetup(const NativeCredentialStore& store, NativeAccountClient& client, RecoveryWordList words,
                           NativePasskeyCeremony* passkeys, AccountSetupHooks hooks, const Clock& clock)
    : store_(store),
      client_(client),
      connection_(client, store),
      records_(store, client.directory()),
      words_(std::move(words)),
      passkeys_(passkeys),
      hooks_(std::move(hooks)),
      clock_(clock) {
  await(
      [this] {
        Creation creation;
        creation.refresh = deriveRefresh(records_);
        // Needs the progress of the refresh just made, so these two reads must stay in this order.
        creation.offersLoginStartup = deriveOffersLoginStartup(creation.refresh.presentationProgress, records_);
        return creation;
      },
      [this](Awaited<Creation> outcome) {
        const Creation& creation = outcome.get();
        update([&](AccountSetupFields& fields) {
          creation.refresh.applyTo(fields);
          fields.offersLoginStartup = creation.offersLoginStartup;
        });
        // The mode is set directly and not through beginSetupAnalytics, which would report a
        // started step again for a setup that began in an earlier run.
        if (fields_.presentationProgress == RiduveSetupProgress::unfinished) {
          analyticsMode_ = fields_.recoveringAccount ? Mode::recover : Mode::create;
        }
      });
}

AccountSetup::~AccountSetup() = default;

void AccountSetup::setVoucherCode(std::string text) {
  update([&](AccountSetupFields& fields) { fields.voucherCode = std::move(text); });
}

void AccountSetup::setPasskeyName(std::string text) {
  update([&](AccountSetupFields& fields) { fields.passkeyName = std::move(text); });
}

void AccountSetup::setLaunchAtLogin(bool value) {
  update([&](AccountSetupFields& fields) { fields.setLaunchAtLogin(value); });
}

// Passes the same list through its setter again, so that what the setter derives from it is worked
// out afresh.
void AccountSetup::updatePreservedFileAvailability() {
  update([](AccountSetupFields& fields) { fields.setPreservedFiles(fields.preservedFiles); });
}

// The card and its retry step go together; a step left behind would still be run by retryPasskey.
void AccountSetup::dismissPasskeyFailure() {
  update([](AccountSetupFields& fields) {
    fields.passkeyFailure.reset();
    fields.passkeyRetry.reset();
  });
}

bool AccountSetup::canReplacePhrase() const { return riduve::canReplacePhrase(fields_); }

// Derives the fields from the stored records again and applies them in one update. The callback
// runs once the fields are current, which is why the quit and hold checks are placed in it; an
// empty function is allowed.
void AccountSetup::refresh(std::function<void()> after) {
  await([this] { return deriveRefresh(records_); },
        [this, after = std::move(after)](Awaited<SetupRefresh> outcome) {
          const SetupRefresh& refreshed = outcome.get();
          update([&](AccountSetupFields& fields) { refreshed.applyTo(fields); });
          if (after) after();
        });
}

// Frees the setup first and reads the records second. The refresh is asynchronous, so fields
// derived from storage can lag behind the cleared flag for a moment. A path that sets busy must
// end here or clear the flag itself, or later operations and a waiting quit stay blocked.
void AccountSetup::finishOperation() {
  update([](AccountSetupFields& fields) { fields.busy = false; });
  refresh();
}

// Called after each update and not only where busy changes, so that clearing the flag in whatever
// change is enough to let a stored quit go on.
void AccountSetup::resumeQuitWaiterIfIdle() {
  if (!fields_.busy) quitWaiter_.resume();
}

// The general failure presentation: the stored records are read off the
// main actor, then the fixed text is chosen by them and the error.
void AccountSetup::showFailure(std::exception_ptr error, std::function<void()> after) {
  await([this] { return readFailureRecords(records_); },
        [this, error, after = std::move(after)](Awaited<FailureRecords> outcome) {
          const FailureRecords& stored = outcome.get();
          SetupFailureShown shown = SetupFailureShown::message;
          update([&](AccountSetupFields& fields) {
            // The general presentation both changes the fields and reports which form it chose.
            // The answer is carried out by reference because update returns nothing.
            shown = riduve::showFailure(fields, error, hasPasskeys(), stored);
          });
          // Only a plain message drops the connected snapshot. The other forms keep it, and
          // holdAccess needs it to hold the access.
          if (shown == SetupFailureShown::message) snapshot_.reset();
          if (after) after();
        });
}

// The ending for an operation that owns busy: the flag stays set until the failure is shown, and
// finishOperation then frees it. Callers return right after it.
void AccountSetup::fail(std::exception_ptr error) {
  showFailure(std::move(error), [this] { finishOperation(); });
}

// A change of mode starts a new list of reported steps, while the same mode keeps the list. The
// calls create, create, recover therefore send started twice, once for each mode. No mode clears
// the list and reports nothing.
void AccountSetup::beginSetupAnalytics(std::optional<Mode> mode) {
  if (analyticsMode_ != mode) {
    reportedSetupSteps_.clear();
    analyticsMode_ = mode;
  }
  if (!mode) return;
  reportStep(ReportedStep::started);
}

void AccountSetup::reportStep(ReportedStep step) {
  if (!analyticsMode_) return;
  // The insert records the step and tells whether it is new, so a step is sent at most once per
  // list.
  if (!reportedSetupSteps_.insert(step).second) return;
  if (hooks_.analytics) hooks_.analytics(RiduveAnalyticsEvent::setup(step, *analyticsMode_));
}

// Builds the words before the update, so a draft whose phrase cannot be made throws while the
// fields are still unchanged. Callers have to catch that, or busy would stay set.
void AccountSetup::showPhrase(const NativeSetupDraft& draft) {
  std::vector<std::string> words = SetupBackup::phraseOf(draft, words_);
  update([&](AccountSetupFields& fields) {
    // Must come before the assignment below, or it would clear the new phrase.
    fields.clearWords();
    fields.words = std::move(words);
    fields.voucherCode.clear();
    fields.backupIndices.clear();
    fields.backupMismatchIndices.clear();
    fields.backupStep = NativeBackupStep::savePhrase;
    fields.state = NativeSetupState::backupRequired;
    fields.setMessage(std::nullopt);
  });
}

// A saved draft waiting for the user: its passkey step while a ceremony
// exists and the phrase was not chosen, else its phrase.
void AccountSetup::showDraft(const NativeSetupDraft& draft) {
  // The choice of the phrase is kept in the draft's gate, so it outlasts a restart even when
  // passkeys can be used.
  if (hasPasskeys() && draft.gate != NativeSetupGate::phrase) {
    update([&](AccountSetupFields& fields) { fields.resumePasskeyStep(draft); });
  } else {
    showPhrase(draft);
  }
}

// Forgets the analytics run and the connected snapshot before the removal is shown, so that
// nothing of the gone account feeds a later report or hold. The busy flag is left as it is;
// callers still end with finishOperation.
void AccountSetup::showRemovedAccount(bool refused) {
  analyticsMode_.reset();
  reportedSetupSteps_.clear();
  snapshot_.reset();
  update([&](AccountSetupFields& fields) { SetupDeletion::showRemovedAccount(fields, refused); });
}

// ---- Creation with a voucher ----

void AccountSetup::createAccount() {
  // Only the welcome screen starts a creation. From here the path splits: a stored draft is shown
  // again, the local proof service needs no voucher, and otherwise the code's shape and then its
  // availability are checked before a draft is saved.
  if (fields_.busy || fields_.state != NativeSetupState::welcome) return;
  beginSetupAnalytics(Mode::create);
  // Held across the awaits below; the ways out of the chain end in fail or finishOperation, which
  // free it.
  update([](AccountSetupFields& fields) { fields.busy = true; });
  await([this] { return SetupCreation::startingDraft(store_, records_); },
        [this](Awaited<std::optional<NativeSetupDraft>> outcome) {
          if (!outcome.ok()) return fail(outcome.error());
          // A stored draft outranks the typed voucher code, which is not looked at on this path.
          if (const std::optional<NativeSetupDraft>& draft = outcome.get()) {
            // Showing the draft can throw while its words are made, and an exception must not
            // leave the continuation with busy still set.
            try {
              showDraft(*draft);
            } catch (...) {
              return fail(std::current_exception());
            }
            return finishOperation();
          }
          if (client_.environment() == NativeServiceEnvironment::localProof) return saveNewDraft(std::nullopt);
          const std::optional<std::string> normalised = SetupCreation::voucherCode(fields_.voucherCode);
          if (!normalised) {
            update([](AccountSetupFields& fields) { fields.setErrorMessage(SetupCreation::kVoucherShapeText); });
            return finishOperation();
          }
          const std::string code = *normalised;
          // The field takes the normalised form, so the screen shows the same code that is checked
          // and saved.
          update([&](AccountSetupFields& fields) { fields.voucherCode = code; });
          await([this, code] { return client_.checkVoucher(code); },
                [this, code](Awaited<bool> available) {
                  if (!available.ok()) return fail(available.error());
                  if (!available.get()) {
                    update([](AccountSetupFields& fields) {
                      fields.setErrorMessage(SetupCreation::kVoucherUnavailableText);
                    });
                    return finishOperation();
                  }
                  saveNewDraft(code);
                });
        });
}

// Makes and stores the draft in one worker step, so its phrase or passkey step is shown only after
// the save succeeded. It relies on the busy flag taken by createAccount and frees it on both ways
// out.
void AccountSetup::saveNewDraft(std::optional<std::string> voucherCode) {
  await(
      [this, voucherCode = std::move(voucherCode)] {
        NativeSetupDraft draft = SetupCreation::newDraft(store_.installationID(), voucherCode);
        writeDraftLocked(store_, [&] { store_.saveDraft(draft); });
        return draft;
      },
      [this](Awaited<NativeSetupDraft> outcome) {
        if (!outcome.ok()) return fail(outcome.error());
        try {
          showDraft(outcome.get());
        } catch (...) {
          return fail(std::current_exception());
        }
        finishOperation();
      });
}

// Goes back from the first step of a new setup and returns the saved voucher code to its field.
// The draft is not deleted, so the next create action finds it again through startingDraft.
void AccountSetup::returnToWelcome() {
  if (fields_.busy) return;
  const bool firstStep = fields_.state == NativeSetupState::passkeyRequired ||
                         (fields_.state == NativeSetupState::backupRequired &&
                          fields_.backupStep == NativeBackupStep::savePhrase);
  if (!firstStep) return;
  update([](AccountSetupFields& fields) {
    fields.passkeyFailure.reset();
    fields.passkeyRetry.reset();
  });
  await(
      [this] {
        std::optional<NativeSetupDraft> draft = store_.loadDraft();
        if (!draft) throw NativeFailure::unavailable();
        // Judged by the store and not by the fields: once a backup is confirmed, or a frame,
        // device, attempt or leftovers exist, the welcome screen would present an account in
        // progress as a new one.
        if (draft->backupConfirmed || draft->creationFrame || store_.loadDevice() || store_.loadRecoveryAttempt() ||
            records_.hasAccountLeftovers()) {
          throw NativeFailure::validation(SetupCreation::kUnit, kNotANewCreation);
        }
        return draft->voucherCode.value_or("");
      },
      [this](Awaited<std::string> outcome) {
        // Ends in refresh and not in finishOperation, because this path did not take busy.
        if (!outcome.ok()) return showFailure(outcome.error(), [this] { refresh(); });
        update([&](AccountSetupFields& fields) {
          fields.clearWords();
          fields.backupIndices.clear();
          fields.backupMismatchIndices.clear();
          fields.voucherCode = outcome.get();
          fields.setMessage(std::nullopt);
          fields.state = NativeSetupState::welcome;
        });
        refresh();
      });
}

// The words come back from the worker step, so the old phrase stays on the screen until its
// replacement has succeeded.
void AccountSetup::replacePhrase() {
  if (!canReplacePhrase()) return;
  update([](AccountSetupFields& fields) { fields.busy = true; });
  await([this] { return SetupBackup::replacePhrase(store_, records_, words_); },
        [this](Awaited<std::vector<std::string>> outcome) {
          if (!outcome.ok()) {
            // The general failure is shown first and its text is then replaced. A failed change
            // leaves open which phrase is stored, so the user is sent to reload the setup before
            // writing anything down.
            return showFailure(outcome.error(), [this] {
              update([](AccountSetupFields& fields) { fields.setErrorMessage(kPhraseChangeFailed); });
              finishOperation();
            });
          }
          update([&](AccountSetupFields& fields) {
            fields.clearWords();
            fields.words = outcome.get();
            fields.backupIndices.clear();
            fields.setMessage(std::nullopt);
          });
          finishOperation();
        });
}

void AccountSetup::beginBackupCheck() {
  update([](AccountSetupFields& fields) { riduve::beginBackupCheck(fields); });
}

void AccountSetup::showPhraseAgain() {
  update([](AccountSetupFields& fields) { riduve::showPhraseAgain(fields); });
}

void AccountSetup::clearBackupMismatch(int position) {
  update([position](AccountSetupFields& fields) { riduve::clearBackupMismatch(fields, position); });
}

// The check ends in one of three ways besides an exception: words are missing, words are wrong and
// their positions come back, or the draft is committed. Only the last goes on to the creation; the
// others keep the user on this step.
void AccountSetup::verifyBackup(std::vector<std::string> typed) {
  if (fields_.busy || fields_.state != NativeSetupState::backupRequired ||
      fields_.backupStep != NativeBackupStep::verifyWords) {
    return;
  }
  update([](AccountSetupFields& fields) {
    fields.busy = true;
    // Old marks go at once, so a mismatch shown afterwards belongs to this attempt.
    fields.backupMismatchIndices.clear();
  });
  // The positions are copied on the main actor while the step is being made, since the worker must
  // not read the fields. The typed words travel beside them.
  await(
      [this, positions = fields_.backupIndices, typed = std::move(typed)] {
        return SetupBackup::checkAndCommit(store_, positions, typed, words_, clock_);
      },
      [this](Awaited<SetupBackup::CheckOutcome> outcome) {
        if (!outcome.ok()) return fail(outcome.error());
        SetupBackup::CheckOutcome& checked = outcome.get();
        if (checked.missingWords) {
          update([](AccountSetupFields& fields) { fields.setErrorMessage(kMissingWords); });
          return finishOperation();
        }
        if (!checked.committed) {
          update([&](AccountSetupFields& fields) {
            fields.backupMismatchIndices = checked.mismatches;
            fields.setMessage(std::nullopt);
          });
          return finishOperation();
        }
        // Told before the creation is tried, because the phrase is proven now whatever becomes of
        // the request. signOutHint later asks phraseWasChecked before it chooses its text.
        if (hooks_.phraseChecked) hooks_.phraseChecked(checked.committed->access.identity.account);
        reportStep(ReportedStep::backupVerified);
        update([](AccountSetupFields& fields) {
          fields.clearWords();
          fields.connectionStage = RiduveSetupConnectionStage::creatingAccount;
          fields.state = NativeSetupState::creating;
          fields.setMessage(std::nullopt);
        });
        // The draft is moved out of the check's result here. busy stays held until the callback
        // reports how the creation and the connection ended.
        completeCreation(std::move(*checked.committed), [this](std::exception_ptr error) {
          if (error) return fail(error);
          finishOperation();
        });
      });
}

// Creates the account of a committed draft (settling a lost answer through
// the voucher's status) and finishes connecting it.
void AccountSetup::completeCreation(NativeSetupDraft draft, Done done) {
  // Shared between the worker step and its continuation, which still needs the draft's passkey
  // after the creation.
  auto committed = std::make_shared<NativeSetupDraft>(std::move(draft));
  await(
      [this, committed] {
        if (committed->passkey && !passkeys_) throw NativeFailure::unavailable();  // its check needs a ceremony
        return SetupCreation::createdAccount(connection_, *committed, clock_);
      },
      [this, committed, done = std::move(done)](Awaited<NativeAccountSnapshot> outcome) {
        if (!outcome.ok()) {
          std::exception_ptr error = outcome.error();
          // Rethrown only to tell its type: CreationRedeemed becomes an uncertain failure at the
          // confirming stage, and the empty handler lets other errors go on unchanged.
          try {
            std::rethrow_exception(error);
          } catch (const SetupCreation::CreationRedeemed&) {
            update([](AccountSetupFields& fields) {
              fields.connectionStage = RiduveSetupConnectionStage::confirmingCreatedAccount;
            });
            error = std::make_exception_ptr(NativeFailure::uncertain());
          } catch (...) {
          }
          return done(error);
        }
        // With a setup passkey the account is not ready to connect: the passkey has to be
        // registered and proven first, and proveSetupPasskey then calls finishConnecting itself.
        if (committed->passkey) {
          return addSetupPasskey(committed, std::make_shared<NativeAccountSnapshot>(std::move(outcome.get())), done);
        }
        finishConnecting(std::move(outcome.get()), done);
      });
}

// The last stretch of every road that ends with working credentials: the
// journal, the device installed in place of the draft or attempt, the
// volume connected, the ready screen.
void AccountSetup::finishConnecting(NativeAccountSnapshot snapshot, Done done) {
  // Remembered for the log line after the install, so that recoveries and reconnections, which
  // share this road, are not logged as creations.
  const bool creating = fields_.connectionStage == RiduveSetupConnectionStage::creatingAccount ||
                        fields_.connectionStage == RiduveSetupConnectionStage::confirmingCreatedAccount;
  update([](AccountSetupFields& fields) {
    fields.passkeyActivity.reset();
    // Only a creation moves on to the confirming stage; a recovery or a reconnection keeps its
    // own.
    if (fields.connectionStage == RiduveSetupConnectionStage::creatingAccount) {
      fields.connectionStage = RiduveSetupConnectionStage::confirmingCreatedAccount;
    }
    fields.state = NativeSetupState::finalizing;
  });
  // Used by the install step and then by the connect step, and moved into snapshot_ only after
  // both succeeded.
  auto shared = std::make_shared<NativeAccountSnapshot>(std::move(snapshot));
  // The credentials are installed before the volume is connected, so a failed connection can be
  // retried from the stored device without creating or recovering the account again.
  await([this, shared] { SetupConnection::installConnectedAccount(client_, store_, *shared, hooks_.seedJournal); },
        [this, shared, creating, done = std::move(done)](Awaited<void> installed) {
          if (!installed.ok()) return done(installed.error());
          if (creating) setupLog().info("Account created");
          // Once the device is installed the phrase and the voucher code are no longer needed, so
          // they leave the fields before the connection is tried.
          update([](AccountSetupFields& fields) {
            fields.clearWords();
            fields.voucherCode.clear();
            fields.voucherNeedsReplacement = false;
            fields.connectionStage = RiduveSetupConnectionStage::connectingFinder;
          });
          // This hook runs on the worker, so it must not touch the setup's fields.
          await([this, shared] { hooks_.connect(*shared); },
                [this, shared, done](Awaited<void> connected) {
                  if (!connected.ok()) return done(connected.error());
                  // Set only after the connection succeeded, because holdAccess takes a snapshot
                  // as the sign of a connected account.
                  snapshot_ = std::move(*shared);
                  update([](AccountSetupFields& fields) { fields.state = NativeSetupState::ready; });
                  reportStep(ReportedStep::finderConnected);
                  update([](AccountSetupFields& fields) { fields.setMessage(std::nullopt); });
                  done(nullptr);
                });
        });
}

// ---- The setup passkey ----

void AccountSetup::beginPasskeyCeremony() {
  // The counterpart of endPasskeyCeremony. The old card and its retry step go as busy is taken, so
  // they do not stand beside a new sheet.
  update([](AccountSetupFields& fields) {
    fields.busy = true;
    fields.passkeyFailure.reset();
    fields.passkeyRetry.reset();
  });
}

// Clears the activity before busy, so that the setup does not become idle with a passkey step
// still showing.
void AccountSetup::endPasskeyCeremony() {
  update([](AccountSetupFields& fields) { fields.passkeyActivity.reset(); });
  finishOperation();
}

// The error's card, or none (a cancelled sheet), then the ceremony's end.
void AccountSetup::showPasskeyFailure(std::exception_ptr error, RiduveSetupPasskeyStep retry) {
  update([&](AccountSetupFields& fields) { fields.showPasskeyFailure(NativePasskey::failureHeadline(error), retry); });
  endPasskeyCeremony();
}

// Takes a ready card, so it also serves checks that fail without an exception, such as a proof
// with no PRF output.
void AccountSetup::showPasskeyCard(NativePasskeyCard card, RiduveSetupPasskeyStep retry) {
  update([&](AccountSetupFields& fields) { fields.showPasskeyFailure(std::move(card), retry); });
  endPasskeyCeremony();
}

void AccountSetup::retryPasskey() {
  // Copied before the update clears it. The chosen step then starts through its own method and
  // passes that method's state checks again.
  const std::optional<RiduveSetupPasskeyStep> step = fields_.passkeyRetry;
  update([](AccountSetupFields& fields) {
    fields.passkeyFailure.reset();
    fields.passkeyRetry.reset();
  });
  if (!step) return;
  switch (*step) {
    case RiduveSetupPasskeyStep::create:
      return createPasskey();
    case RiduveSetupPasskeyStep::confirm:
      return confirmPasskey();
    case RiduveSetupPasskeyStep::signIn:
      return signInWithPasskey();
  }
}

// The registration step returns the draft, and the screen is rebuilt from that draft and not from
// what the sheet reported. A failure offers this same step again.
void AccountSetup::createPasskey() {
  if (fields_.busy || fields_.state != NativeSetupState::passkeyRequired || !passkeys_) return;
  beginPasskeyCeremony();
  update([](AccountSetupFields& fields) { fields.passkeyActivity = NativePasskeyActivity::waiting(); });
  await([this] { return SetupPasskey::registerSetupPasskey(store_, *passkeys_); },
        [this](Awaited<NativeSetupDraft> outcome) {
          if (!outcome.ok()) return showPasskeyFailure(outcome.error(), RiduveSetupPasskeyStep::create);
          update([&](AccountSetupFields& fields) { fields.resumePasskeyStep(outcome.get()); });
          endPasskeyCeremony();
        });
}

// Checks the name, then loads the draft to see how far an earlier confirm came. A passkey that is
// already locked needs only the creation, while an unlocked one goes through lockAndCreate first;
// both roads lead to completeCreation.
void AccountSetup::confirmPasskey() {
  if (fields_.busy || fields_.state != NativeSetupState::passkeyRequired || !passkeys_) return;
  std::string name = NativePasskey::cleanName(fields_.passkeyName);
  // Stops before busy is taken, so there is nothing to release on this way out.
  if (!NativePasskey::isValidName(name)) {
    update([](AccountSetupFields& fields) { fields.setErrorMessage(kNameThePasskey); });
    return;
  }
  beginPasskeyCeremony();
  await([this] { return SetupPasskey::draftWithPasskey(store_); },
        [this, name = std::move(name)](Awaited<NativeSetupDraft> outcome) mutable {
          if (!outcome.ok()) return showFailure(outcome.error(), [this] { endPasskeyCeremony(); });
          NativeSetupDraft& draft = outcome.get();
          if (draft.passkey->locked) {
            // An earlier confirm sealed and saved it: only the creation is left.
            update([](AccountSetupFields& fields) {
              fields.connectionStage = RiduveSetupConnectionStage::creatingAccount;
              fields.state = NativeSetupState::creating;
              fields.setMessage(std::nullopt);
            });
            // No assertion was made in this call, so addSetupPasskey asks for one unless an
            // earlier proof is still held and fresh.
            return completeCreation(std::move(draft), [this](std::exception_ptr error) {
              if (error) return showFailure(error, [this] { endPasskeyCeremony(); });
              endPasskeyCeremony();
            });
          }
          lockAndCreate(std::move(draft), std::move(name));
        });
}

// Asks the draft's passkey for its PRF output, seals the entropy and the
// name with it, and creates the account.
void AccountSetup::lockAndCreate(NativeSetupDraft draft, std::string name) {
  auto shared = std::make_shared<NativeSetupDraft>(std::move(draft));
  // Refers into the shared draft, which a later step moves away. It is used only up to the first
  // await, whose lambda copies the parts it needs.
  const NativeSetupPasskey& passkey = *shared->passkey;
  update([&](AccountSetupFields& fields) {
    fields.passkeyActivity = NativePasskeyActivity::waiting(SetupPasskey::waitingLabel(passkey.name));
  });
  await(
      [this, credential = passkey.credential, securityKey = passkey.securityKey] {
        // Names the draft's own credential, because the lock is made with this passkey's PRF
        // output and must open with it again.
        return SetupPasskey::assertProof(*passkeys_, SetupPasskey::newProofRequest(clock_), {credential}, securityKey);
      },
      [this, shared, name = std::move(name)](Awaited<NativePasskeyProof> asserted) {
        if (!asserted.ok()) {
          std::optional<NativePasskeyCard> card = NativePasskey::failureHeadline(asserted.error());
          // A cancelled sheet has no headline of its own. It gets a quiet card here, because the
          // setup cannot go on until the passkey is confirmed.
          if (!card) card = NativePasskeyCard{NativePasskeyCard::Style::quiet, kNothingAdded, kConfirmWhenReady};
          return showPasskeyCard(std::move(*card), RiduveSetupPasskeyStep::confirm);
        }
        update([](AccountSetupFields& fields) { fields.passkeyActivity = NativePasskeyActivity::testing(); });
        auto proof = std::make_shared<NativePasskeyProof>(std::move(asserted.get()));
        // An assertion can succeed without a PRF output. Nothing could be sealed then, so the
        // chain ends before the draft is changed.
        if (!proof->signIn.prf) {
          return showPasskeyCard({NativePasskeyCard::Style::failure, kCannotUnlock, kCannotRecoverYet},
                                 RiduveSetupPasskeyStep::confirm);
        }
        // The draft is moved into the locking step, so `shared` is spent afterwards and the
        // continuation goes on with the draft that step returns.
        await([this, shared, proof, name] {
          return SetupPasskey::lockSetupPasskey(store_, std::move(*shared), *proof, name, clock_);
        },
              [this, proof](Awaited<NativeSetupDraft> locked) {
                if (!locked.ok()) return showFailure(locked.error(), [this] { endPasskeyCeremony(); });
                // On the passkey road the sealed entropy counts as the verified backup, as the
                // checked words do in verifyBackup.
                reportStep(ReportedStep::backupVerified);
                // Kept so that addSetupPasskey can prove the passkey without a second sheet when
                // the account is created soon enough.
                heldProof_ = std::move(*proof);
                update([](AccountSetupFields& fields) {
                  fields.passkeyActivity.reset();
                  fields.connectionStage = RiduveSetupConnectionStage::creatingAccount;
                  fields.state = NativeSetupState::creating;
                  fields.setMessage(std::nullopt);
                });
                completeCreation(std::move(locked.get()), [this](std::exception_ptr error) {
                  if (error) return showFailure(error, [this] { endPasskeyCeremony(); });
                  endPasskeyCeremony();
                });
              });
      });
}

// Registers the confirmed passkey on the new account and proves it: the
// service must give back the very lock sent, and the passkey's PRF output
// must open it to the draft's entropy.
void AccountSetup::addSetupPasskey(std::shared_ptr<NativeSetupDraft> draft,
                                   std::shared_ptr<NativeAccountSnapshot> snapshot, Done done) {
  update([](AccountSetupFields& fields) { fields.passkeyActivity = NativePasskeyActivity::testing(); });
  await(
      [this, draft, snapshot] {
        // Without a lock and a sealed name there is nothing to register, so such a draft is
        // refused before a request is made.
        if (!draft->passkey->locked || !draft->passkey->sealedName) throw NativeFailure::invalidInput();
        SetupPasskey::addPasskeyRecord(SetupPasskey::operationsOf(client_, *snapshot), *draft->passkey,
                                       draft->access.epoch);
      },
      [this, draft, snapshot, done = std::move(done)](Awaited<void> added) {
        if (!added.ok()) return done(added.error());
        // Taken out of the member whatever its age, so that one proof serves one attempt at most.
        std::optional<NativePasskeyProof> held = std::move(heldProof_);
        // Needed after the move, because a moved-from optional still counts as holding a value.
        heldProof_.reset();
        // The limit itself is excluded: with a lifetime of L seconds, a proof issued at second
        // 1000 is used up to second 1000 + L - 1, and from 1000 + L the user is asked again.
        if (held && SetupPasskey::wholeSeconds(clock_) < held->issued + SetupPasskey::kHeldProofLifetime) {
          return proveSetupPasskey(draft, snapshot, std::make_shared<NativePasskeyProof>(std::move(*held)), done);
        }
        update([&](AccountSetupFields& fields) {
          fields.passkeyActivity = NativePasskeyActivity::waiting(SetupPasskey::waitingLabel(draft->passkey->name));
        });
        await(
            [this, credential = draft->passkey->credential, securityKey = draft->passkey->securityKey] {
              return SetupPasskey::assertProof(*passkeys_, SetupPasskey::newProofRequest(clock_), {credential},
                                               securityKey);
            },
            [this, draft, snapshot, done](Awaited<NativePasskeyProof> asserted) {
              // The account exists by now, so the error goes to the caller's callback and is shown
              // by the general failure text, not as a passkey card with a retry step.
              if (!asserted.ok()) return done(asserted.error());
              update([](AccountSetupFields& fields) { fields.passkeyActivity = NativePasskeyActivity::testing(); });
              proveSetupPasskey(draft, snapshot, std::make_shared<NativePasskeyProof>(std::move(asserted.get())), done);
            });
      });
}

// Connects the account only after the proof passed, so a passkey that cannot open its lock stops
// the setup before a device takes the draft's place.
void AccountSetup::proveSetupPasskey(std::shared_ptr<NativeSetupDraft> draft,
                                     std::shared_ptr<NativeAccountSnapshot> snapshot,
                                     std::shared_ptr<NativePasskeyProof> proof, Done done) {
  await([this, draft, proof] { SetupPasskey::proveSetupPasskey(client_, *draft, *draft->passkey, *proof); },
        [this, draft, snapshot, done = std::move(done)](Awaited<void> proven) {
          if (!proven.ok()) return done(proven.error());
          // Only the passkey road sets these; a creation with a phrase goes straight from
          // completeCreation to finishConnecting.
          update([&](AccountSetupFields& fields) {
            fields.recommendsSecondPasskey = true;
            fields.onlyPasskeyIsSecurityKey = draft->passkey->securityKey;
          });
          finishConnecting(std::move(*snapshot), done);
        });
}

// Both ways of giving up the setup passkey share one step; the flag decides whether the draft ends
// at a new passkey or at its phrase.
void AccountSetup::replaceSetupPasskey() { discardSetupPasskey(false); }

void AccountSetup::usePhraseInstead() { discardSetupPasskey(true); }

// Gives up the setup passkey (taking it off the account when it may have
// reached it) for a new passkey or for the phrase.
void AccountSetup::discardSetupPasskey(bool forPhrase) {
  if (fields_.busy || fields_.state != NativeSetupState::passkeyRequired) return;
  beginPasskeyCeremony();
  await(
      [this, forPhrase] {
        std::optional<NativeSetupDraft> draft = store_.loadDraft();
        if (!draft) throw NativeFailure::unavailable();
        // Comes before the gate change and the save, which are not reached when taking the passkey
        // off fails.
        SetupPasskey::discardSetupPasskey(connection_, *draft, clock_);
        if (forPhrase) {
          draft->gate = NativeSetupGate::phrase;
        } else if (draft->backupConfirmed) {
          // The draft needs a passkey again before it counts as backed up.
          draft->gate = NativeSetupGate::passkey;
        }
        writeDraftLocked(store_, [&] { store_.saveDraft(*draft); });
        return std::move(*draft);
      },
      [this, forPhrase](Awaited<NativeSetupDraft> outcome) {
        if (!outcome.ok()) return fail(outcome.error());
        // The held proof belongs to the passkey just given up and must not be used to prove the
        // next one.
        heldProof_.reset();
        try {
          if (forPhrase) {
            showPhrase(outcome.get());
          } else {
            update([&](AccountSetupFields& fields) { fields.resumePasskeyStep(outcome.get()); });
          }
        } catch (...) {
          return fail(std::current_exception());
        }
        finishOperation();
      });
}

void AccountSetup::replaceVoucher() {
  if (fields_.busy || !fields_.voucherNeedsReplacement) return;
  update([](AccountSetupFields& fields) { fields.busy = true; });
  // Nothing: the typed code has not the voucher's shape.
  await([this, typed = fields_.voucherCode] { return SetupCreation::replaceVoucher(client_, store_, typed); },
        [this](Awaited<std::optional<std::string>> outcome) {
          if (!outcome.ok()) return fail(outcome.error());
          if (!outcome.get()) {
            update([](AccountSetupFields& fields) { fields.setErrorMessage(SetupCreation::kVoucherShapeText); });
            return finishOperation();
          }
          // busy has to be cleared in this update, because retryConnection returns at once while
          // it is set. The retry reads the draft from the store, where the new code already
          // stands.
          update([](AccountSetupFields& fields) {
            fields.voucherCode.clear();
            fields.voucherNeedsReplacement = false;
            fields.busy = false;
          });
          retryConnection();
        });
}

void AccountSetup::signInWithPasskey() {
  using State = NativeSetupState;
  // Works from the welcome, recovery, signed-out and unavailable screens. A setup that is busy,
  // signing out, deleting or still has a draft to back up is refused first, since a recovery would
  // run into its records.
  const State state = fields_.state;
  if (fields_.busy || fields_.signingOut || fields_.deletingAccount || !passkeys_ || fields_.draftNeedsBackup) return;
  if (state != State::welcome && state != State::recoveryRequired && state != State::signedOut &&
      state != State::unavailable) {
    return;
  }
  update([](AccountSetupFields& fields) { fields.setMessage(std::nullopt); });
  beginPasskeyCeremony();
  constexpr RiduveSetupPasskeyStep kRetry = RiduveSetupPasskeyStep::signIn;
  await(
      [this] {
        // The store is asked as well as the fields, and before the sheet opens, so the user is not
        // asked for a passkey that could not be used.
        if (store_.loadDraft()) throw NativeFailure::validation(SetupCreation::kUnit, SetupPasskey::kDraftExists);
      },
      [this](Awaited<void> checked) {
        if (!checked.ok()) return showPasskeyFailure(checked.error(), kRetry);
        update([](AccountSetupFields& fields) { fields.passkeyActivity = NativePasskeyActivity::waiting(); });
        await(
            [this] {
              // No credential is named, since the account is not known yet; the passkey's user
              // handle tells it afterwards.
              return SetupPasskey::assertProof(*passkeys_, SetupPasskey::newProofRequest(clock_), {}, std::nullopt);
            },
            [this](Awaited<NativePasskeyProof> asserted) {
              if (!asserted.ok()) return showPasskeyFailure(asserted.error(), kRetry);
              update([](AccountSetupFields& fields) { fields.passkeyActivity = NativePasskeyActivity::unlocking(); });
              auto proof = std::make_shared<NativePasskeyProof>(std::move(asserted.get()));
              // Checked before the user handle, since without a PRF output the entropy cannot be
              // opened whatever account the passkey names.
              if (!proof->signIn.prf) {
                return showPasskeyCard({NativePasskeyCard::Style::failure, kCannotUnlock, kCannotUnlockAccount},
                                       kRetry);
              }
              std::optional<crypto::Bytes> account = NativePasskey::accountID(proof->signIn.userHandle);
              if (!account) {
                return showPasskeyCard({NativePasskeyCard::Style::failure, kNotOurPasskey, kNotOurPasskeyDetail},
                                       kRetry);
              }
              await(
                  [this, proof, account = std::move(*account)] {
                    // Held by pointer from here into performRecovery, so the secret itself is not
                    // copied between the steps.
                    auto entropy = std::make_shared<crypto::SecretBytes>(
                        SetupPasskey::openSignIn(client_, *proof, account));
                    return entropy;
                  },
                  [this, proof](Awaited<std::shared_ptr<crypto::SecretBytes>> opened) {
                    if (!opened.ok()) return showPasskeyFailure(opened.error(), kRetry);
                    // Marked only after the lock opened, so a passkey that could not unlock leaves
                    // no mark. The hook is optional.
                    if (proof->signIn.securityKey && hooks_.markSecurityKey) {
                      hooks_.markSecurityKey(proof->signIn.credential);
                    }
                    update([](AccountSetupFields& fields) { fields.passkeyActivity.reset(); });
                    await([this] { return NativeSignOut::loadRecord(client_.directory()).has_value(); },
                          [this, entropy = opened.get()](Awaited<bool> signedOut) {
                            if (!signedOut.ok()) return fail(signedOut.error());
                            update([&](AccountSetupFields& fields) {
                              // A stored sign-out record shows that this computer had an account
                              // before, so login startup is not offered again as part of a first
                              // setup.
                              if (signedOut.get()) fields.offersLoginStartup = false;
                              fields.recoveringAccount = true;
                            });
                            beginSetupAnalytics(Mode::recover);
                            // busy is still held from the start of the ceremony, as
                            // performRecovery expects; the recovery frees it at its end.
                            performRecovery(entropy);
                          });
                  });
            });
      });
}

// ---- Connection retry ----

void AccountSetup::retryConnection() {
  // findWork decides from the stored records what is unfinished, and the switch below resumes just
  // that. The branches that create, recover or reconnect an account meet in finishConnecting; the
  // others only choose a screen.
  if (fields_.busy) return;
  // Given up before the work is looked for; only a new success in finishConnecting sets it again.
  snapshot_.reset();
  update([](AccountSetupFields& fields) {
    fields.busy = true;
    fields.clearWords();
    fields.backupMismatchIndices.clear();
    fields.setMessage(std::nullopt);
  });
  const SetupRetry::Hooks hooks{hooks_.disconnectForDeletion, hooks_.finderRoot, hooks_.removeFinderDomain,
                                hooks_.signOutCheckpoint};
  // Whether a proof is held is read here on the main actor and passed as a plain flag, so the
  // worker does not touch heldProof_.
  await([this, hooks, hasHeldProof = heldProof_.has_value()] { return SetupRetry::findWork(client_, store_, hooks, hasHeldProof); },
        [this](Awaited<SetupRetry::Work> outcome) {
          if (!outcome.ok()) return retryFailed(outcome.error());
          SetupRetry::Work& work = outcome.get();
          // The shared ending of the connecting branches. Failures go to retryFailed and not to
          // fail, so that an unfinished sign-out or deletion can put its own text over the general
          // one.
          const Done finished = [this](std::exception_ptr error) {
            if (error) return retryFailed(error);
            finishOperation();
          };
          using Kind = SetupRetry::Work::Kind;
          switch (work.kind) {
            case Kind::removed:
              showRemovedAccount(work.refused);
              return finishOperation();
            case Kind::signedOut:
              snapshot_.reset();
              update([&](AccountSetupFields& fields) { SetupSignOut::showSignedOut(fields, *work.record, hasPasskeys()); });
              return finishOperation();
            case Kind::createAccount:
              update([](AccountSetupFields& fields) {
                fields.connectionStage = RiduveSetupConnectionStage::creatingAccount;
                fields.state = NativeSetupState::creating;
              });
              return completeCreation(std::move(*work.draft), finished);
            case Kind::showDraft:
              try {
                showDraft(*work.draft);
              } catch (...) {
                return retryFailed(std::current_exception());
              }
              return finishOperation();
            case Kind::recoveryAttempt:
              update([](AccountSetupFields& fields) {
                fields.connectionStage = RiduveSetupConnectionStage::recoveringAccount;
              });
              // The stored attempt is finished first, and its snapshot then takes the same last
              // stretch as a new recovery.
              return await([this] { return SetupRetry::finishRecoveryAttempt(connection_, hooks_.seedJournal); },
                           [this, finished](Awaited<NativeAccountSnapshot> recovered) {
                             if (!recovered.ok()) return finished(recovered.error());
                             finishConnecting(std::move(recovered.get()), finished);
                           });
            case Kind::connectDevice:
              update([](AccountSetupFields& fields) {
                fields.connectionStage = RiduveSetupConnectionStage::connectingFinder;
                fields.state = NativeSetupState::creating;
              });
              return await(
                  [this, device = std::make_shared<NativeDeviceAccess>(std::move(*work.device))] {
                    const std::filesystem::path journal = client_.directory() / NativeFSJournalStore::kDirectoryName;
                    // Without a journal there is no stored collection to start from, so the device
                    // reconnects through the service.
                    if (!stateItemExists(journal)) return connection_.reconnect(*device, std::nullopt);
                    // The journal already holds the account's collection:
                    // connecting from it asks the service nothing.
                    NativeCollection collection =
                        NativeFSJournalStore(journal).loadState(client_.installationID(), *device).collection;
                    // Copied out before the collection is moved. Taken inside the constructor
                    // call, it could be read after the move, since the order of arguments is not
                    // fixed.
                    NativeCheckpoint checkpoint = collection.checkpoint;
                    return NativeAccountSnapshot(std::move(checkpoint), device->copy(), std::move(collection));
                  },
                  [this, finished](Awaited<NativeAccountSnapshot> connected) {
                    if (!connected.ok()) return finished(connected.error());
                    finishConnecting(std::move(connected.get()), finished);
                  });
            case Kind::welcome:
              update([](AccountSetupFields& fields) {
                fields.recoveringAccount = false;
                fields.state = NativeSetupState::welcome;
              });
              return finishOperation();
          }
        });
}

// The general text, then the sign-out's or the deletion's when one of them
// is unfinished (the later text replaces the earlier).
void AccountSetup::retryFailed(std::exception_ptr error) {
  // The fields are tested inside the callback, after the general presentation has run, so the
  // choice follows the state it left. Both ways out reach finishOperation, which frees the flag
  // taken by retryConnection.
  showFailure(error, [this, error] {
    if (fields_.signingOut) {
      update([&](AccountSetupFields& fields) { SetupSignOut::showFailure(fields, error); });
    }
    if (!fields_.deletingAccount) return finishOperation();
    await([this] { return SetupDeletion::removalWasRefused(client_.directory()); },
          [this, error](Awaited<bool> refused) {
            update([&](AccountSetupFields& fields) {
              // A failed read of the refusal counts as not refused, so the deletion's failure is
              // shown in either case.
              SetupDeletion::showDeletionFailure(fields, error, refused.ok() && refused.get());
            });
            finishOperation();
          });
  });
}

// ---- Recovery ----

void AccountSetup::beginRecovery() {
  using State = NativeSetupState;
  // Only opens the recovery screen; the account is not touched yet. The ready screen is accepted
  // here, unlike in signInWithPasskey.
  const State state = fields_.state;
  if (fields_.busy || fields_.signingOut || fields_.deletingAccount) return;
  if (state != State::welcome && state != State::unavailable && state != State::ready && state != State::signedOut) {
    return;
  }
  if (state == State::welcome && fields_.draftNeedsBackup) return;
  await(
      [this] {
        // The field is tested only for the welcome screen, so the store decides for the others: a
        // recovery must not begin over a saved setup.
        if (store_.loadDraft()) throw NativeFailure::validation(SetupCreation::kUnit, kRecoveryOverSetup);
        return NativeSignOut::loadRecord(client_.directory()).has_value();
      },
      [this](Awaited<bool> outcome) {
        // busy was not taken, so there is nothing to finish and the callback is left empty.
        if (!outcome.ok()) return showFailure(outcome.error(), {});
        const bool signedOutBefore = outcome.get();
        update([&](AccountSetupFields& fields) {
          if (signedOutBefore) fields.offersLoginStartup = false;
          fields.clearWords();
          fields.setMessage(std::nullopt);
          fields.recoveringAccount = true;
          fields.state = NativeSetupState::recoveryRequired;
        });
        beginSetupAnalytics(Mode::recover);
      });
}

// Lets the stored records decide where to go back to: the signed-out screen when a completed
// sign-out has no device after it, or welcome when no account data is stored. Anything else is
// refused and not shown as a new setup.
void AccountSetup::cancelRecovery() {
  if (fields_.busy || fields_.state != NativeSetupState::recoveryRequired) return;
  analyticsMode_.reset();
  reportedSetupSteps_.clear();
  await(
      [this] {
        const std::optional<NativeSignOutRecord> record = NativeSignOut::loadRecord(client_.directory());
        // Tested first, so that after a completed sign-out the leftover check below is not
        // consulted.
        if (record && record->phase == NativeSignOutRecord::Phase::complete && !store_.loadDevice()) return true;
        if (store_.loadDraft() || store_.loadRecoveryAttempt() || store_.loadDevice() ||
            records_.hasAccountLeftovers()) {
          throw NativeFailure::validation(SetupCreation::kUnit, kLeftoversOnCancel);
        }
        return false;
      },
      [this](Awaited<bool> outcome) {
        if (!outcome.ok()) return showFailure(outcome.error(), [this] { refresh(); });
        const bool signedOut = outcome.get();
        update([&](AccountSetupFields& fields) {
          if (signedOut) {
            fields.state = NativeSetupState::signedOut;
            return;
          }
          fields.clearWords();
          fields.setMessage(std::nullopt);
          fields.recoveringAccount = false;
          fields.state = NativeSetupState::welcome;
        });
        refresh();
      });
}

// Takes the phrase by value so that it can be wiped here whether or not it parses; from then on
// only the entropy goes on. A phrase that does not parse is answered without taking busy or asking
// the service.
void AccountSetup::recover(std::string phrase) {
  if (fields_.busy || fields_.deletingAccount) return;
  if (fields_.state != NativeSetupState::recoveryRequired && fields_.state != NativeSetupState::unavailable) return;
  std::shared_ptr<crypto::SecretBytes> entropy;
  try {
    entropy = std::make_shared<crypto::SecretBytes>(recoveryEntropy(phrase, words_));
  } catch (...) {
    wipeText(phrase);
    update([](AccountSetupFields& fields) {
      // From the unavailable screen this also moves to the phrase entry, where the user can
      // correct the words.
      fields.state = NativeSetupState::recoveryRequired;
      fields.setErrorMessage(kInvalidPhrase);
    });
    return;
  }
  wipeText(phrase);
  update([](AccountSetupFields& fields) { fields.busy = true; });
  performRecovery(std::move(entropy));
}

// The body of a recovery, by phrase or by passkey; the caller set `busy`.
void AccountSetup::performRecovery(std::shared_ptr<crypto::SecretBytes> entropy) {
  update([](AccountSetupFields& fields) {
    fields.clearWords();
    fields.connectionStage = RiduveSetupConnectionStage::recoveringAccount;
    fields.state = NativeSetupState::creating;
    fields.setMessage(std::nullopt);
  });
  // Each recovery gets a new source. A stop once requested cannot be taken back, so a token from
  // the old source could already be stopped when this recovery starts.
  recoveryQuit_ = std::stop_source();
  await(
      [this, entropy, quit = recoveryQuit_.get_token()] {
        NativeAccountConnection::Recovered recovered = SetupConnection::recoverAccount(
            connection_, entropy->view(), hooks_.prepareRecovery, hooks_.seedJournal, quit);
        // The old names can be opened only with the previous epoch's key, so this step needs the
        // previous access and is skipped when the recovery gives none.
        if (passkeys_ && recovered.previous) {
          // The names sealed under the old epoch key would be lost with it.
          // A name that cannot be moved never fails the recovery.
          try {
            SetupPasskey::resealPasskeyNames(SetupPasskey::operationsOf(client_, recovered.snapshot),
                                             recovered.previous->epoch, recovered.previous->epochKey.view());
          } catch (const std::exception& error) {
            logPasskeyNames(error);
          }
        }
        // Only the snapshot goes on to the main actor; the previous access and its epoch key end
        // with this step.
        return std::move(recovered.snapshot);
      },
      [this](Awaited<NativeAccountSnapshot> outcome) {
        if (!outcome.ok()) return fail(outcome.error());
        finishConnecting(std::move(outcome.get()), [this](std::exception_ptr error) {
          if (error) return fail(error);
          finishOperation();
        });
      });
}

// ---- Sign-out, start over, refused access ----

void AccountSetup::signOut() {
  // Runs the whole sign-out as one worker step. A failure is not shown straight away: a second
  // step judges it against the records, and the verdict chooses what the user sees.
  if (fields_.busy) return;
  update([](AccountSetupFields& fields) {
    fields.busy = true;
    // The offer to discard came from an earlier failure, so it is withdrawn for the new attempt.
    fields.signOutCanDiscard = false;
  });
  await(
      [this] {
        return NativeSignOut::signOut(client_, store_, hooks_.finderRoot, hooks_.removeFinderDomain,
                                      hooks_.signOutCheckpoint);
      },
      [this](Awaited<NativeSignOutRecord> outcome) {
        if (outcome.ok()) {
          snapshot_.reset();
          update([&](AccountSetupFields& fields) {
            SetupSignOut::showSignedOut(fields, outcome.get(), hasPasskeys());
          });
          return finishOperation();
        }
        const std::exception_ptr error = outcome.error();
        await([this, error] { return SetupSignOut::judge(error, client_, store_, client_.directory()); },
              [this, error](Awaited<SetupSignOut::Failure> judged) {
                // Only a recorded failure gives up the snapshot; with another verdict the setup
                // keeps the account it had.
                if (judged.get() == SetupSignOut::Failure::recorded) snapshot_.reset();
                update([&](AccountSetupFields& fields) { SetupSignOut::showJudged(fields, judged.get(), error); });
                finishOperation();
              });
      });
}

void AccountSetup::confirmRetainedFolder(std::optional<std::filesystem::path> folder) {
  // Needed only while a removal waits for the user's answer. An absent folder is an answer too,
  // and is passed on as given.
  if (fields_.busy || !fields_.removalNeedsConfirmation) return;
  await([this, folder = std::move(folder)] { SetupSignOut::recordRetainedFolder(folder, client_.directory()); },
        [this](Awaited<void> outcome) {
          if (!outcome.ok()) {
            snapshot_.reset();
            update([&](AccountSetupFields& fields) { SetupSignOut::showFailure(fields, outcome.error()); });
            return;
          }
          // Cleared only once the answer is recorded; the retry then reads the records again and
          // goes on from there.
          update([](AccountSetupFields& fields) { fields.removalNeedsConfirmation = false; });
          retryConnection();
        });
}

void AccountSetup::startNewAccount() {
  if (fields_.busy || fields_.signingOut || fields_.state != NativeSetupState::signedOut) return;
  // The screen alone is not enough: the stored records must also be those of a signed-out computer
  // before the setup is presented as new.
  await([this] { SetupSignOut::requireSignedOutOnly(store_, records_); },
        [this](Awaited<void> outcome) {
          if (!outcome.ok()) return showFailure(outcome.error(), {});
          update([](AccountSetupFields& fields) {
            fields.recoveringAccount = false;
            fields.offersLoginStartup = true;
            fields.setLaunchAtLogin(true);
            fields.setMessage(std::nullopt);
            // Set by hand, as this path makes no refresh that would derive it.
            fields.presentationProgress = RiduveSetupProgress::newAccount;
            fields.state = NativeSetupState::welcome;
          });
        });
}

void AccountSetup::startOver() {
  if (!canDiscardRecovery()) return;
  update([](AccountSetupFields& fields) { fields.busy = true; });
  await([this] { return SetupStartOver::startOver(client_, store_, records_, hooks_.requireCleanJournal); },
        [this](Awaited<SetupStartOver::StartOver> outcome) {
          const SetupStartOver::StartOver& result = outcome.get();
          // Failure comes back as a kind in the result. In that case the analytics and the
          // snapshot are kept; otherwise they belonged to the setup just given up.
          if (result.kind != SetupStartOver::StartOver::Kind::failed) {
            analyticsMode_.reset();
            reportedSetupSteps_.clear();
            snapshot_.reset();
          }
          update([&](AccountSetupFields& fields) { SetupStartOver::show(fields, result, hasPasskeys()); });
          finishOperation();
        });
}

void AccountSetup::removeRefusedAccount(std::function<void(bool)> done) {
  // Allowed only while signOutCanDiscard is set. The offer is withdrawn in the same update that
  // takes busy, so one offer gives one attempt, and a refused call answers false at once.
  if (fields_.busy || !fields_.signOutCanDiscard) return done(false);
  update([](AccountSetupFields& fields) {
    fields.busy = true;
    fields.signOutCanDiscard = false;
  });
  // Carries both results of one worker step to the main actor, so the refusal flag is the one read
  // right after this removal.
  struct Removal {
    SetupStartOver::RefusedRemoval result;
    bool refused = false;
  };
  await(
      [this] {
        Removal removal;
        removal.result = SetupStartOver::removeRefusedAccount(client_, store_, hooks_.disconnectForDeletion);
        removal.refused = SetupDeletion::removalWasRefused(client_.directory());
        return removal;
      },
      [this, done = std::move(done)](Awaited<Removal> outcome) {
        const Removal& removal = outcome.get();
        using Kind = SetupStartOver::RefusedRemoval::Kind;
        if (removal.result.kind == Kind::removed) {
          showRemovedAccount(true);
        } else if (removal.result.kind == Kind::stuck) {
          // A stuck removal is shown as a failed deletion and gives up the snapshot; the remaining
          // kind keeps it.
          snapshot_.reset();
          update([&](AccountSetupFields& fields) {
            SetupDeletion::showDeletionFailure(fields, removal.result.error, removal.refused);
          });
        } else {
          update([&](AccountSetupFields& fields) { SetupStartOver::show(fields, removal.result); });
        }
        finishOperation();
        // Runs after finishOperation, so a caller that starts something else from here does not
        // find busy still set by this operation.
        done(removal.result.kind == Kind::removed);
      });
}

// ---- Deletion ----

void AccountSetup::deleteAccount(crypto::SecretBytes entropy, std::function<void(AccountDeletionOutcome)> done) {
  // A refusal is answered through the callback before this method returns. A deletion already
  // underway may be run again even when signing out is not possible.
  if (fields_.busy || !(canSignOut() || fields_.deletingAccount)) {
    return done({AccountDeletionOutcome::Case::failed, std::make_exception_ptr(NativeFailure::unavailable())});
  }
  update([](AccountSetupFields& fields) { fields.busy = true; });
  // Once this method returns, the secret belongs to the worker step alone and goes away with it.
  auto unlock = std::make_shared<crypto::SecretBytes>(std::move(entropy));
  await(
      [this, unlock] {
        return SetupDeletion::deleteAccount(client_, store_, unlock->view(), hooks_.disconnectForDeletion);
      },
      [this, done = std::move(done)](Awaited<AccountDeletionOutcome> outcome) {
        const AccountDeletionOutcome result = outcome.get();
        // Only a complete deletion switches the screen here; other outcomes are left to the
        // callback, with busy released first.
        if (result.kind == AccountDeletionOutcome::Case::deleted) showRemovedAccount(false);
        finishOperation();
        done(result);
      });
}

// Takes up the clean-up of an earlier deletion, so it needs no entropy. A busy setup is answered
// as cleanupFailed with a null error, so the callback must not expect an exception with that case.
void AccountSetup::finishAccountDeletion(std::function<void(AccountDeletionOutcome)> done) {
  if (fields_.busy) return done({AccountDeletionOutcome::Case::cleanupFailed, nullptr});
  update([](AccountSetupFields& fields) { fields.busy = true; });
  await([this] { return SetupDeletion::finishDeletion(client_, store_, hooks_.disconnectForDeletion); },
        [this, done = std::move(done)](Awaited<AccountDeletionOutcome> outcome) {
          const AccountDeletionOutcome result = outcome.get();
          if (result.kind == AccountDeletionOutcome::Case::deleted) showRemovedAccount(false);
          finishOperation();
          done(result);
        });
}

// ---- Account service wrappers ----

template <class R>
void AccountSetup::withOperations(std::function<R(const NativeAccountOperations&)> operation, ServiceReply<R> done) {
  // The frame around the account requests: load the device, refresh its access, then run the
  // operation on the result. It neither checks nor sets busy, so a request can run beside a setup
  // operation, and its errors go to the callback and not to the fields.
  await(
      [this, operation = std::move(operation)] {
        std::optional<NativeDeviceAccess> device = store_.loadDevice();
        if (!device) throw NativeFailure::unavailable();
        auto [access, checkpoint] = client_.refreshAccess(*device);
        // Copied before access is moved on the next line. The callback shares this copy and makes
        // storage clients from it while the operations object lives.
        auto keys = std::make_shared<NativeDeviceAccess>(access.copy());
        const NativeAccountOperations operations(std::move(access), std::move(checkpoint), [this, keys] {
          return NativeAccountOperations::makeStorageClient(client_, *keys);
        });
        return operation(operations);
      },
      [done = std::move(done)](Awaited<R> outcome) {
        if (!outcome.ok()) return done(nullptr, outcome.error());
        // The pointer is valid only during this call, because the value lives in the outcome. A
        // caller that needs it longer must copy or move it out.
        done(&outcome.get(), nullptr);
      });
}

// The code goes on as given; unlike the setup's voucher field it is not normalised here.
void AccountSetup::previewVoucher(std::string code, ServiceReply<std::optional<NativeVoucherOffer>> done) {
  withOperations<std::optional<NativeVoucherOffer>>(
      [code = std::move(code)](const NativeAccountOperations& operations) { return operations.previewVoucher(code); },
      std::move(done));
}

void AccountSetup::redeemVoucher(std::string code, ServiceReply<std::optional<NativeVoucherRedemption>> done) {
  withOperations<std::optional<NativeVoucherRedemption>>(
      [code = std::move(code)](const NativeAccountOperations& operations) { return operations.redeemVoucher(code); },
      std::move(done));
}

void AccountSetup::previewResize(std::uint64_t allowance, ServiceReply<NativeResizeOffer> done) {
  withOperations<NativeResizeOffer>(
      [allowance](const NativeAccountOperations& operations) { return operations.previewResize(allowance); },
      std::move(done));
}

void AccountSetup::resize(std::uint64_t allowance, WallTime endsAt, ServiceReply<NativeResizeResult> done) {
  withOperations<NativeResizeResult>(
      [allowance, endsAt](const NativeAccountOperations& operations) { return operations.resize(allowance, endsAt); },
      std::move(done));
}

void AccountSetup::serviceTimeline(ServiceReply<NativeStorageTimeline> done) {
  withOperations<NativeStorageTimeline>(
      [](const NativeAccountOperations& operations) {
        // Goes through the storage client with the checkpoint from the refresh just made, where
        // the other requests here call the operations object directly.
        return operations.storage()->storageTimeline(operations.checkpoint);
      },
      std::move(done));
}

// ---- The account's passkeys and phrase ----

template <class R, class Work>
void AccountSetup::reply(Work&& work, ServiceReply<R> done) {
  // The counterpart of withOperations for steps that arrange their own access. The callback gets
  // either a value pointer or an error, with the other one null, and the pointer is again valid
  // only during the call.
  await(std::forward<Work>(work), [done = std::move(done)](Awaited<R> outcome) {
    if (!outcome.ok()) return done(nullptr, outcome.error());
    done(&outcome.get(), nullptr);
  });
}

void AccountSetup::fetchPasskeys(ServiceReply<std::vector<NativePasskeyEntry>> done) {
  withOperations<std::vector<NativePasskeyEntry>>(
      [](const NativeAccountOperations& operations) { return operations.passkeys("list", {}); }, std::move(done));
}

// Only the entry's credential says which passkey is meant, so the rest of an outdated entry does
// not matter.
void AccountSetup::renamePasskey(NativePasskeyEntry entry, std::string name,
                                 ServiceReply<std::vector<NativePasskeyEntry>> done) {
  withOperations<std::vector<NativePasskeyEntry>>(
      [credential = std::move(entry.credential), name = std::move(name)](const NativeAccountOperations& operations) {
        return operations.renamePasskey(credential, name);
      },
      std::move(done));
}

void AccountSetup::removePasskey(NativePasskeyEntry entry, ServiceReply<std::vector<NativePasskeyEntry>> done) {
  withOperations<std::vector<NativePasskeyEntry>>(
      [credential = std::move(entry.credential)](const NativeAccountOperations& operations) {
        return operations.removePasskey(credential);
      },
      std::move(done));
}

// Three steps in turn: read the account, ask for an assertion, unlock with it. The account comes
// first, so a computer without a stored device fails before a sheet opens.
void AccountSetup::unlockKeysWithPasskey(ServiceReply<crypto::SecretBytes> done) {
  if (!passkeys_) return done(nullptr, std::make_exception_ptr(NativeFailure::unavailable()));
  await([this] { return AccountPasskeys::deviceAccess(store_).identity.account; },
        [this, done = std::move(done)](Awaited<crypto::Bytes> account) mutable {
          if (!account.ok()) return done(nullptr, account.error());
          update([](AccountSetupFields& fields) { fields.passkeyActivity = NativePasskeyActivity::waiting(); });
          await(
              [this] {
                // No credential is named, so the user can pick a passkey of another account;
                // unlockWithProof refuses it by its user handle.
                return SetupPasskey::assertProof(*passkeys_, SetupPasskey::newProofRequest(clock_), {}, std::nullopt);
              },
              [this, account = account.get(), done = std::move(done)](Awaited<NativePasskeyProof> asserted) mutable {
                if (!asserted.ok()) return done(nullptr, asserted.error());
                update([](AccountSetupFields& fields) { fields.passkeyActivity = NativePasskeyActivity::unlocking(); });
                reply<crypto::SecretBytes>(
                    [this, proof = std::make_shared<NativePasskeyProof>(std::move(asserted.get())), account] {
                      return AccountPasskeys::unlockWithProof(client_, *proof, account);
                    },
                    std::move(done));
              });
        });
}

// Wipes the phrase after use on both ways out. It is held through a shared pointer, so that copies
// of the step would still share one text and wiping it once is enough.
void AccountSetup::unlockKeys(std::string phrase, ServiceReply<crypto::SecretBytes> done) {
  reply<crypto::SecretBytes>(
      [this, phrase = std::make_shared<std::string>(std::move(phrase))] {
        crypto::SecretBytes entropy;
        try {
          entropy = AccountPasskeys::unlockWithPhrase(store_, *phrase, words_);
        } catch (...) {
          wipeText(*phrase);
          throw;
        }
        wipeText(*phrase);
        return entropy;
      },
      std::move(done));
}

void AccountSetup::registerPasskey(std::vector<NativePasskeyEntry> existing,
                                   ServiceReply<NativePasskeyCredential> done) {
  if (!passkeys_) return done(nullptr, std::make_exception_ptr(NativeFailure::unavailable()));
  // The limit and the stored device are checked in a step of their own, so a full list is refused
  // before the sheet opens.
  await([this, existing = std::move(existing)] { return AccountPasskeys::registrationFor(store_, existing); },
        [this, done = std::move(done)](Awaited<NativePasskeyRegistration> registration) mutable {
          if (!registration.ok()) return done(nullptr, registration.error());
          update([](AccountSetupFields& fields) { fields.passkeyActivity = NativePasskeyActivity::waiting(); });
          reply<NativePasskeyCredential>(
              [this, request = std::move(registration.get())] { return passkeys_->registerPasskey(request); },
              std::move(done));
        });
}

// Asks the new passkey for a proof and hands it with the credential and the entropy to
// AccountPasskeys::addPasskey, which seals, adds and reads back. The entropy must have been
// unlocked beforehand; this method does not ask for it.
void AccountSetup::addPasskey(NativePasskeyCredential credential, std::string name, crypto::SecretBytes entropy,
                              ServiceReply<std::vector<NativePasskeyEntry>> done) {
  if (!passkeys_) return done(nullptr, std::make_exception_ptr(NativeFailure::unavailable()));
  // Shared, because the sheet, the adding step and the final reply each need the credential.
  auto added = std::make_shared<NativePasskeyCredential>(std::move(credential));
  auto secret = std::make_shared<crypto::SecretBytes>(std::move(entropy));
  // The value is dropped on purpose: the call only makes sure that a device is stored before the
  // user is asked for the passkey.
  await([this] { AccountPasskeys::deviceAccess(store_); },
        [this, added, secret, name = std::move(name), done = std::move(done)](Awaited<void> device) mutable {
          if (!device.ok()) return done(nullptr, device.error());
          update([&](AccountSetupFields& fields) {
            fields.passkeyActivity = NativePasskeyActivity::waiting(SetupPasskey::waitingLabel(added->providerName()));
          });
          await(
              [this, added] {
                // Limited to the credential being added, because its own PRF output has to make
                // the lock; AccountPasskeys::addPasskey refuses an answer from another one.
                return SetupPasskey::assertProof(*passkeys_, SetupPasskey::newProofRequest(clock_), {added->id},
                                                 added->securityKey);
              },
              [this, added, secret, name = std::move(name),
               done = std::move(done)](Awaited<NativePasskeyProof> asserted) mutable {
                if (!asserted.ok()) return done(nullptr, asserted.error());
                update([](AccountSetupFields& fields) { fields.passkeyActivity = NativePasskeyActivity::testing(); });
                reply<std::vector<NativePasskeyEntry>>(
                    [this, added, secret, name = std::move(name),
                     proof = std::make_shared<NativePasskeyProof>(std::move(asserted.get()))] {
                      return AccountPasskeys::addPasskey(client_, store_, *added, name, *secret, *proof);
                    },
                    ServiceReply<std::vector<NativePasskeyEntry>>(
                        [this, added, done = std::move(done)](std::vector<NativePasskeyEntry>* entries,
                                                              std::exception_ptr error) {
                          // Marked only once its lock was read back.
                          if (entries && added->securityKey && hooks_.markSecurityKey) {
                            hooks_.markSecurityKey(added->id);
                          }
                          done(entries, error);
                        }));
              });
        });
}

void AccountSetup::signOutHint(std::function<void(std::string text, bool strong)> done) {
  await([this] { return AccountPasskeys::signOutFacts(client_, store_); },
        [this, done = std::move(done)](Awaited<std::optional<AccountPasskeys::SignOutFacts>> outcome) {
          // A failed or missing answer counts as having a passkey, so the ordinary text is the
          // fallback and the strong one needs the service's word.
          const bool noPasskey = outcome.ok() && outcome.get() && outcome.get()->noPasskey;
          // Without the hook the phrase counts as unchecked. No passkey and a checked phrase give
          // the ordinary text; no passkey and an unchecked phrase give the strong one.
          const bool strong =
              noPasskey && !(hooks_.phraseWasChecked && hooks_.phraseWasChecked(outcome.get()->account));
          done(strong ? AccountPasskeys::kStrongSignOut : AccountPasskeys::kOrdinarySignOut, strong);
        });
}

// Lets the caller change or clear the activity, which the unlock, register and add chains above
// set but do not clear themselves.
void AccountSetup::setPasskeyActivity(std::optional<NativePasskeyActivity> activity) {
  update([&](AccountSetupFields& fields) { fields.passkeyActivity = std::move(activity); });
}

// No field changes here: the step waiting on the sheet has its own continuation, which does the
// tidying.
void AccountSetup::cancelPasskeySheet() {
  if (passkeys_) passkeys_->cancel();
}

void AccountSetup::deletionFacts(ServiceReply<AccountPasskeys::DeletionFacts> done) {
  reply<AccountPasskeys::DeletionFacts>([this] { return AccountPasskeys::deletionFacts(client_, store_); },
                                        std::move(done));
}

// ---- Completion ----

bool AccountSetup::completeSetup(const LoginStartupReporter& loginStartup) {
  // Only an idle, ready setup can be completed. A false answer keeps the setup open, either for
  // this reason or because login startup gave a text to show.
  if (fields_.state != NativeSetupState::ready || fields_.busy) return false;
  update([](AccountSetupFields& fields) { fields.loginStartupMessage.reset(); });
  if (fields_.offersLoginStartup) {
    // A returned text stops the completion. The offer stays set, so the next call hands the user's
    // choice to the reporter again.
    if (std::optional<std::string> text = loginStartup(fields_.launchAtLogin)) {
      update([&](AccountSetupFields& fields) { fields.loginStartupMessage = std::move(text); });
      return false;
    }
  }
  // Cleared once the choice was accepted, so a second completion does not apply it again.
  update([](AccountSetupFields& fields) { fields.offersLoginStartup = false; });
  reportStep(ReportedStep::completed);
  // Ends the analytics run after its last step. The list of reported steps is emptied when the
  // next mode begins, since that mode differs from none.
  analyticsMode_.reset();
  return true;
}

// ---- Quit and update holds ----

void AccountSetup::beginQuit(std::function<void()> done) {
  // While the setup is busy the quit waits, and the stored call starts this method from the top
  // when the setup becomes idle.
  if (fields_.busy) {
    // Only performRecovery takes a token from this source, so other operations run to their end.
    recoveryQuit_.request_stop();
    // The waiter is stored once; the application starts one quit at a time.
    quitWaiter_.store([this, done = std::move(done)] { beginQuit(done); });
    return;
  }
  // The setup is taken at once, so that nothing starts while the records
  // are read; the checks below judge it as the idle setup it was.
  updateAccess_.reset();
  // The progress is emptied first and stays empty unless a branch below proves the state;
  // confirmSafeForManualUpdate refuses without it.
  update([](AccountSetupFields& fields) {
    fields.quitProgress.reset();
    fields.busy = true;
  });
  refresh([this, done = std::move(done)] {
    // A settled setup has its access held, and the progress is set only if that worked. The
    // callback runs either way, so a failed hold does not stop the quit itself.
    if (settledOnceReleased()) {
      return holdAccess(true, [this, done](std::exception_ptr error) {
        if (!error) update([](AccountSetupFields& fields) { fields.quitProgress = RiduveSetupProgress::ordinaryCredentials; });
        done();
      });
    }
    // The screen and the progress derived from the records must agree, so a welcome screen over an
    // unfinished setup does not count as fresh.
    const bool fresh = (fields_.state == NativeSetupState::signedOut &&
                        fields_.presentationProgress == RiduveSetupProgress::signedOut) ||
                       (fields_.state == NativeSetupState::welcome &&
                        fields_.presentationProgress == RiduveSetupProgress::newAccount);
    // A phrase still in the fields or a sign-out underway rules the state out, even when screen
    // and progress agree.
    if (!fields_.signingOut && fields_.words.empty() && fresh) {
      update([](AccountSetupFields& fields) { fields.quitProgress = fields.presentationProgress; });
    }
    done();
  });
}

// Whether the setup would be settled were the quit's own hold released.
bool AccountSetup::settledOnceReleased() {
  // Changes the flag directly and puts it back before returning, so no observer is told and no
  // waiting quit is resumed by the pretended release.
  const bool busy = std::exchange(fields_.busy, false);
  const bool settled = isSettled();
  fields_.busy = busy;
  return settled;
}

// Turns an unsettled setup away before anything is read; holdAccess then judges it again after
// each of its reads.
void AccountSetup::holdAccessForUpdate(Done done) {
  if (!isSettled()) return done(std::make_exception_ptr(HoldBlocked()));
  holdAccess(false, std::move(done));
}

// Holds the stored device access when it still supersedes the connected
// account's. `takenByQuit`: beginQuit already holds `busy`.
void AccountSetup::holdAccess(bool takenByQuit, Done done) {
  // Refreshes first, so the setup is judged by the records as they are now. A refusal comes back
  // as HoldBlocked and takes nothing.
  refresh([this, takenByQuit, done = std::move(done)] {
    const bool settled = takenByQuit ? settledOnceReleased() : isSettled();
    if (!settled || !snapshot_) return done(std::make_exception_ptr(HoldBlocked()));
    await([this] { return store_.loadDevice(); },
          [this, takenByQuit, done](Awaited<std::optional<NativeDeviceAccess>> outcome) {
            if (!outcome.ok()) return done(outcome.error());
            std::optional<NativeDeviceAccess> stored = std::move(outcome.get());
            // Asked again, because the setup may have changed while the device was being read.
            const bool settled = takenByQuit ? settledOnceReleased() : isSettled();
            if (!stored || !snapshot_ || !stored->supersedes(snapshot_->access) || !settled) {
              return done(std::make_exception_ptr(HoldBlocked()));
            }
            updateAccess_ = std::move(stored);
            // Taken only when the hold succeeded. For a quit it was already set, and for an update
            // this is what blocks setup operations until releaseHold.
            update([](AccountSetupFields& fields) { fields.busy = true; });
            done(nullptr);
          });
  });
}

// Verifies a hold made by beginQuit and so expects busy to be set. After a fresh read of the
// records the remembered progress must still equal the current one, and what else is checked
// depends on that progress.
void AccountSetup::confirmSafeForManualUpdate(Done done) {
  refresh([this, done = std::move(done)] {
    const AccountSetupFields& f = fields_;
    if (!f.busy || f.signingOut || !f.words.empty() || !f.quitProgress || *f.quitProgress != f.presentationProgress) {
      return done(std::make_exception_ptr(HoldBlocked()));
    }
    switch (*f.quitProgress) {
      case RiduveSetupProgress::newAccount:
      case RiduveSetupProgress::signedOut:
        return await(
            [this] {
              // With no account expected the store must hold none: a device, draft or attempt
              // found here blocks the update through the step's error.
              if (store_.loadDevice() || store_.loadDraft() || store_.loadRecoveryAttempt()) throw HoldBlocked();
            },
            [done](Awaited<void> outcome) { done(outcome.error()); });
      case RiduveSetupProgress::ordinaryCredentials:
        return releaseUpdateAccess(done);
      // Any other progress blocks, including values this switch does not name.
      default:
        return done(std::make_exception_ptr(HoldBlocked()));
    }
  });
}

// Compares the held access with the stored one a last time. In spite of its name it gives nothing
// back: busy and updateAccess_ stay as they are until releaseHold.
void AccountSetup::releaseUpdateAccess(Done done) {
  refresh([this, done = std::move(done)] {
    const AccountSetupFields& f = fields_;
    if (!f.busy || f.signingOut || f.state != NativeSetupState::ready ||
        f.presentationProgress != RiduveSetupProgress::ordinaryCredentials || !updateAccess_) {
      return done(std::make_exception_ptr(HoldBlocked()));
    }
    await([this] { return store_.loadDevice(); },
          [this, done](Awaited<std::optional<NativeDeviceAccess>> outcome) {
            if (!outcome.ok()) return done(outcome.error());
            const std::optional<NativeDeviceAccess>& stored = outcome.get();
            // Tested for equality and not with supersedes as when the hold was taken: a device
            // that changed in between is no longer the one held, even if it is newer.
            if (!stored || !updateAccess_ || !(*stored == *updateAccess_)) {
              return done(std::make_exception_ptr(HoldBlocked()));
            }
            done(nullptr);
          });
  });
}

// Undoes the hold of a quit or an update. busy is cleared through update, so a quit that waited on
// the hold can go on from here.
void AccountSetup::releaseHold() {
  updateAccess_.reset();
  update([](AccountSetupFields& fields) {
    fields.quitProgress.reset();
    fields.busy = false;
  });
}

}  // namespace riduve

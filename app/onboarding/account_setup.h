// AccountSetup: the application's one model of where this computer stands
// with its account, and the operations that take it from no account to a
// connected volume and back (create with a voucher, back up the phrase,
// connect, recover, sign out, start over, delete).
//
// The model lives on the main actor. Every operation follows one pattern:
// it does nothing unless the setup is idle and the state fits, sets `busy`,
// runs its blocking steps (keychain, files, the service, the mount) on a
// worker through runOnWorker, shows a failure through the fixed texts
// (setup_failure.h and the flows' own), and ends, on success and failure
// alike, with `busy` false and a refresh of the stored records. Between an
// await and its continuation anything may have happened on the main actor,
// so each continuation reads the fields again.
//
// The fields are one AccountSetupFields value. Every change is announced:
// will-change observers first (they still read the old value), then the
// change observers. After a change that leaves `busy` false a waiting quit
// resumes.
//
// The hooks are the application's (connect, finderRoot, removeFinderDomain,
// disconnectForDeletion) or the setup's own (setup_hooks.h). All but
// `analytics` block and are called on a worker; `analytics` is called on
// the main actor. The model must outlive every operation it started: the
// application keeps it for the whole run, a test destroys it only once it
// is idle.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "app/onboarding/account_passkeys.h"
#include "app/onboarding/deletion_steps.h"
#include "app/onboarding/setup_derivation.h"
#include "app/onboarding/setup_fields.h"
#include "platform/crypto/secret.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_actor.h"
#include "platform/runtime/observable.h"
#include "shared/account/account_client.h"
#include "shared/account/account_deletion.h"
#include "shared/account/credential_store.h"
#include "shared/account/passkey_proof.h"
#include "shared/account/recovery_words.h"
#include "shared/account/setup_draft.h"
#include "shared/account/sign_out_flow.h"
#include "shared/connection/account_connection.h"
#include "shared/foundation/analytics_event.h"
#include "shared/storage/account_operations.h"
#include "shared/storage/account_snapshot.h"

namespace riduve {

class NativePasskeyCeremony;

struct AccountSetupHooks {
  // Makes the connected account live in the application (mounts the volume,
  // attaches the storage status); a throw means it is not connected.
  std::function<void(const NativeAccountSnapshot&)> connect;
  NativeSignOut::RemoveFinderDomain removeFinderDomain;
  NativeSignOut::FinderRoot finderRoot;
  // Stops the installation's file system before a recovery replaces its keys.
  std::function<void(const Uuid& installationID)> prepareRecovery;
  NativeSignOut::SignOutCheckpoint signOutCheckpoint;
  std::function<void(NativeAccountClient&, const NativeAccountSnapshot&)> seedJournal;
  NativeSignOut::RequireCleanJournal requireCleanJournal;
  // Unmounts the installation's volume before the account is deleted.
  NativeDeletion::Disconnect disconnectForDeletion;
  // Records one usage event; main actor.
  RiduveAnalyticsHook analytics;
  // Remembers that the user proved the paper copy of the account's phrase
  // (the account identifier); main actor. Empty: nothing is remembered.
  std::function<void(const crypto::Bytes& accountID)> phraseChecked;
  // Remembers that a passkey is a hardware security key (its credential
  // identifier); main actor. Empty: nothing is remembered.
  std::function<void(const crypto::Bytes& credential)> markSecurityKey;
  // Whether the paper copy of the account's phrase was proved on this
  // computer (the account identifier); main actor. Empty: never.
  std::function<bool(const crypto::Bytes& accountID)> phraseWasChecked;
};

// Asked by completeSetup: puts the login item in the state asked for and
// returns the error text when it is not; main actor.
using LoginStartupReporter = std::function<std::optional<std::string>(bool enable)>;

class AccountSetup final : public ObservableModel {
 public:
  // A quit or update hold that may not be taken or released now.
  struct HoldBlocked : std::exception {
    const char* what() const noexcept override { return "the setup cannot be held now"; }
  };

  using Done = std::function<void(std::exception_ptr)>;

  // `store` and `client` belong to one installation and, like `clock` and
  // `passkeys` (none: every passkey path is off), outlive the model. Runs
  // the creation sequence: a refresh, then the setup mode and the login
  // startup offer. Main actor.
  AccountSetup(const NativeCredentialStore& store, NativeAccountClient& client, RecoveryWordList words,
               NativePasskeyCeremony* passkeys, AccountSetupHooks hooks, const Clock& clock);
  ~AccountSetup();
  AccountSetup(const AccountSetup&) = delete;
  AccountSetup& operator=(const AccountSetup&) = delete;

  const AccountSetupFields& fields() const { return fields_; }
  const std::optional<NativeAccountSnapshot>& snapshot() const { return snapshot_; }
  std::optional<RiduveAnalyticsEvent::SetupMode> analyticsMode() const { return analyticsMode_; }
  const std::optional<NativeDeviceAccess>& updateAccess() const { return updateAccess_; }
  // No operation, refresh or creation step is in flight.
  bool idle() const { return !fields_.busy && inFlight_ == 0; }

  // Called after each change of the fields.
  Observation observeChanges(std::function<void()> changed) { return changed_.add(std::move(changed)); }

  // Edits the views bind to.
  void setVoucherCode(std::string text);
  void setPasskeyName(std::string text);
  void setLaunchAtLogin(bool value);

  // What the setup window reads besides the fields: the passkey ceremony
  // (none: passkeys cannot be used), the service's environment and the
  // recovery word list.
  NativePasskeyCeremony* passkeys() const { return passkeys_; }
  NativeServiceEnvironment environment() const { return client_.environment(); }
  const RecoveryWordList& wordList() const { return words_; }

  // Sorts the sign-out's retained locations again into folders that exist
  // now and the rest (they may have moved since the last look).
  void updatePreservedFileAvailability();
  // Puts the passkey failure card away without repeating its step.
  void dismissPasskeyFailure();

  // Derived views.
  RiduveSetupStep step() const { return setupStep(fields_, hasPasskeys()); }
  std::vector<RiduveSetupStep> steps() const { return setupSteps(fields_, hasPasskeys()); }
  bool canSignOut() const { return riduve::canSignOut(fields_); }
  bool canDiscardRecovery() const { return riduve::canDiscardRecovery(fields_); }
  bool canRecoverAccount() const { return riduve::canRecoverAccount(fields_); }
  bool isSettled() const { return riduve::isSettled(fields_); }
  bool canReplacePhrase() const;
  bool needsFinderConnection() const { return riduve::needsFinderConnection(fields_, hasPasskeys()); }
  std::optional<RiduveStorageNotice> setupNotice() const { return riduve::setupNotice(fields_); }

  // Re-derives how far the account got from the stored records (off the
  // main actor), then runs `after`.
  void refresh(std::function<void()> after = {});

  // Creation with a voucher and the paper backup.
  void createAccount();
  void returnToWelcome();
  void replacePhrase();
  void beginBackupCheck();
  void showPhraseAgain();
  void clearBackupMismatch(int position);
  void verifyBackup(std::vector<std::string> typed);

  // The setup passkey: its ceremonies (each runs one sheet on a worker and
  // shows its failure as the passkey card or the setup message), giving it
  // up for another passkey or for the phrase, and a new voucher for a
  // creation whose voucher was refused.
  void createPasskey();
  void confirmPasskey();
  void signInWithPasskey();
  void retryPasskey();
  void replaceSetupPasskey();
  void usePhraseInstead();
  void replaceVoucher();
  // The confirming assertion, kept for the account's first read-back.
  const std::optional<NativePasskeyProof>& heldProof() const { return heldProof_; }

  // Brings the computer back to where its account stands.
  void retryConnection();

  // Recovery with the phrase.
  void beginRecovery();
  void cancelRecovery();
  void recover(std::string phrase);

  // Sign-out, start over and refused access.
  void signOut();
  void confirmRetainedFolder(std::optional<std::filesystem::path> folder);
  void startNewAccount();
  void startOver();
  void removeRefusedAccount(std::function<void(bool removed)> done);

  // Deletion; `done` gets the outcome on the main actor.
  void deleteAccount(crypto::SecretBytes entropy, std::function<void(AccountDeletionOutcome)> done);
  void finishAccountDeletion(std::function<void(AccountDeletionOutcome)> done);

  // The account service with this computer's installed credentials, for the
  // settings and the application: the device access is refreshed, then the
  // operation is made off the main actor. `done` gets the result (null on
  // failure) or the failure; without installed credentials NativeFailure
  // unavailable and nothing is sent. Sizes are bytes, passed on unchanged.
  template <class R>
  using ServiceReply = std::function<void(R* result, std::exception_ptr error)>;
  void previewVoucher(std::string code, ServiceReply<std::optional<NativeVoucherOffer>> done);
  void redeemVoucher(std::string code, ServiceReply<std::optional<NativeVoucherRedemption>> done);
  void previewResize(std::uint64_t allowance, ServiceReply<NativeResizeOffer> done);
  void resize(std::uint64_t allowance, WallTime endsAt, ServiceReply<NativeResizeResult> done);
  void serviceTimeline(ServiceReply<NativeStorageTimeline> done);

  // The passkeys and the recovery phrase of the connected account, for the
  // passkey settings, the deletion and the sign-out question. `done` gets
  // the result or the failure on the main actor. Each exchange with the
  // service starts from a refreshed access. The passkey activity is set
  // while the sheet and the checks run and left for the caller to clear.
  void fetchPasskeys(ServiceReply<std::vector<NativePasskeyEntry>> done);
  void unlockKeysWithPasskey(ServiceReply<crypto::SecretBytes> done);
  void unlockKeys(std::string phrase, ServiceReply<crypto::SecretBytes> done);
  void registerPasskey(std::vector<NativePasskeyEntry> existing, ServiceReply<NativePasskeyCredential> done);
  void addPasskey(NativePasskeyCredential credential, std::string name, crypto::SecretBytes entropy,
                  ServiceReply<std::vector<NativePasskeyEntry>> done);
  void renamePasskey(NativePasskeyEntry entry, std::string name, ServiceReply<std::vector<NativePasskeyEntry>> done);
  void removePasskey(NativePasskeyEntry entry, ServiceReply<std::vector<NativePasskeyEntry>> done);
  // The text under the sign-out question and whether it is the strong
  // warning: strong only when the service confirmed the account has no
  // passkey and no paper backup was proved here. Never fails.
  void signOutHint(std::function<void(std::string text, bool strong)> done);
  void deletionFacts(ServiceReply<AccountPasskeys::DeletionFacts> done);
  // The passkey settings show their own steps' progress through the same
  // published activity, and clear it when a step ends.
  void setPasskeyActivity(std::optional<NativePasskeyActivity> activity);
  // Ends a running passkey sheet as closed by the user; nothing without one
  // (or without passkeys).
  void cancelPasskeySheet();

  // The ready screen's finish action: true when the window may close.
  bool completeSetup(const LoginStartupReporter& loginStartup);

  // Quit and update holds. beginQuit waits until no operation runs (a
  // recovery waiting between two tries stops waiting and ends), then takes
  // the setup (`busy` stays true until the application releases it).
  // The others end with `done(nullptr)`, or with HoldBlocked or a read
  // failure of the credential store.
  void beginQuit(std::function<void()> done);
  void holdAccessForUpdate(Done done);
  void confirmSafeForManualUpdate(Done done);
  void releaseUpdateAccess(Done done);
  // The application lets the setup go after a quit or an update decision.
  void releaseHold();

 private:
  bool hasPasskeys() const { return passkeys_ != nullptr; }

  // Applies `change` to the fields and announces it.
  template <class Change>
  void update(Change&& change);
  // Runs `work` on a worker, then `next(Outcome)` on the main actor.
  template <class Work, class Next>
  void await(Work&& work, Next&& next);

  void finishOperation();
  void resumeQuitWaiterIfIdle();
  void fail(std::exception_ptr error);
  void showFailure(std::exception_ptr error, std::function<void()> after);
  void beginSetupAnalytics(std::optional<RiduveAnalyticsEvent::SetupMode> mode);
  void reportStep(RiduveAnalyticsEvent::SetupStep step);
  void showPhrase(const NativeSetupDraft& draft);
  void showDraft(const NativeSetupDraft& draft);
  void showRemovedAccount(bool refused);
  void saveNewDraft(std::optional<std::string> voucherCode);
  void completeCreation(NativeSetupDraft draft, Done done);
  void beginPasskeyCeremony();
  void endPasskeyCeremony();
  void showPasskeyFailure(std::exception_ptr error, RiduveSetupPasskeyStep retry);
  void showPasskeyCard(NativePasskeyCard card, RiduveSetupPasskeyStep retry);
  void lockAndCreate(NativeSetupDraft draft, std::string name);
  void addSetupPasskey(std::shared_ptr<NativeSetupDraft> draft, std::shared_ptr<NativeAccountSnapshot> snapshot,
                       Done done);
  void proveSetupPasskey(std::shared_ptr<NativeSetupDraft> draft, std::shared_ptr<NativeAccountSnapshot> snapshot,
                         std::shared_ptr<NativePasskeyProof> proof, Done done);
  void discardSetupPasskey(bool forPhrase);
  void performRecovery(std::shared_ptr<crypto::SecretBytes> entropy);
  void finishConnecting(NativeAccountSnapshot snapshot, Done done);
  void retryFailed(std::exception_ptr error);
  void holdAccess(bool takenByQuit, Done done);
  template <class R, class Work>
  void reply(Work&& work, ServiceReply<R> done);
  template <class R>
  void withOperations(std::function<R(const NativeAccountOperations&)> operation, ServiceReply<R> done);
  bool settledOnceReleased();

  const NativeCredentialStore& store_;
  NativeAccountClient& client_;
  NativeAccountConnection connection_;
  SetupRecords records_;
  RecoveryWordList words_;
  NativePasskeyCeremony* passkeys_;
  AccountSetupHooks hooks_;
  const Clock& clock_;

  AccountSetupFields fields_;
  std::optional<NativeAccountSnapshot> snapshot_;
  std::optional<RiduveAnalyticsEvent::SetupMode> analyticsMode_;
  std::set<RiduveAnalyticsEvent::SetupStep> reportedSetupSteps_;
  std::optional<NativeDeviceAccess> updateAccess_;
  std::optional<NativePasskeyProof> heldProof_;
  OneShotWaiter<> quitWaiter_;
  // Stopped by a quit: ends a running recovery's wait between two tries.
  std::stop_source recoveryQuit_;
  ObserverList<> changed_;
  int inFlight_ = 0;
};

}  // namespace riduve

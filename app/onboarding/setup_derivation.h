// The setup's derived views: the screen and the step list, the gates other
// windows enable their commands by, the notice for the status menu, and
// the refresh that re-derives how far this computer's account got from the
// records stored here.
//
// Everything here is a function of its arguments: the fields (a value), the
// presence of a passkey ceremony, and what SetupRecords reads from the
// credential store and the state directory. Nothing waits on the service.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "app/notice/storage_notice.h"
#include "app/onboarding/setup_fields.h"
#include "shared/account/account_deletion.h"
#include "shared/account/credential_store.h"
#include "shared/account/sign_out.h"

namespace riduve {

// The screen for the fields. `hasPasskeys`: the setup holds a passkey
// ceremony.
RiduveSetupStep setupStep(const AccountSetupFields& fields, bool hasPasskeys);
// The steps the step indicator lists, in order: the road the fields chose
// (recovery, the phrase, a passkey), or, while the screen for the fields
// lies on another road only, that road, so that the list always holds the
// screen's step.
std::vector<RiduveSetupStep> setupSteps(const AccountSetupFields& fields, bool hasPasskeys);

// Gates. Sign-out (and the start of account deletion): not busy, not
// signing out, device credentials installed.
bool canSignOut(const AccountSetupFields& fields);
// Discarding an interrupted recovery.
bool canDiscardRecovery(const AccountSetupFields& fields);
// Recovering the account with a passkey or the phrase.
bool canRecoverAccount(const AccountSetupFields& fields);
// Nothing of the setup is in flight: the quit and update holds need it.
bool isSettled(const AccountSetupFields& fields);

// The status menu offers to connect the file system: nothing in flight, no
// backup pending, the connect screen while the file system is off or the
// connection failed, for an unfinished setup or installed credentials.
bool needsFinderConnection(const AccountSetupFields& fields, bool hasPasskeys);

// The pending setup message as a notice of the status menu and the
// settings, or nothing without a message.
std::optional<RiduveStorageNotice> setupNotice(const AccountSetupFields& fields);

// Whether an item of any kind (a link included, not followed) stands at
// `path`; a lookup that fails otherwise throws PosixError.
bool stateItemExists(const std::filesystem::path& path);

// The records the refresh reads, in the installation's credential store and
// state directory. Each read throws its failure; the refresh turns any
// failure into progress unknown.
class SetupRecords {
 public:
  // Both must outlive this object.
  SetupRecords(const NativeCredentialStore& store, const std::filesystem::path& directory)
      : store_(store), directory_(directory) {}

  // An interrupted recovery stored with neither a draft nor a device.
  bool hasDiscardableRecovery() const { return store_.hasAbandonedRecoveryAttempt(); }
  std::optional<NativeDeletionRecord> deletionRecord() const { return NativeDeletion::loadRecord(directory_); }
  std::optional<NativeSetupDraft> draft() const { return store_.loadDraft(); }
  std::optional<NativeSignOutRecord> signOutRecord() const { return NativeSignOut::loadRecord(directory_); }
  bool hasDevice() const { return store_.loadDevice().has_value(); }
  bool hasRecoveryAttempt() const { return store_.loadRecoveryAttempt().has_value(); }
  // Leftovers of an earlier account: an item of any kind named
  // "checkpoint.json" or "fskit-journal" in the state directory. A failed
  // lookup throws.
  bool hasAccountLeftovers() const;

 private:
  const NativeCredentialStore& store_;
  const std::filesystem::path& directory_;
};

// What one refresh assigns: a field without a value keeps what it had.
// presentationProgress is always assigned.
struct SetupRefresh {
  std::optional<bool> hasDiscardableRecovery;
  std::optional<bool> deletingAccount;
  std::optional<bool> removingRefusedAccount;
  std::optional<bool> signingOut;
  std::optional<std::vector<std::filesystem::path>> preservedFiles;
  std::optional<bool> draftNeedsBackup;
  std::optional<bool> recoveringAccount;
  std::optional<bool> phraseChosen;
  std::optional<bool> draftCommitted;
  RiduveSetupProgress presentationProgress = RiduveSetupProgress::unknown;

  // Assigns the fields that have a value, in the order above
  // (preservedFiles through setPreservedFiles).
  void applyTo(AccountSetupFields& fields) const;
};

// Reads the records in a fixed order and derives the fields. A read that
// fails ends it with progress unknown, keeping what was derived before it.
// Never throws.
SetupRefresh deriveRefresh(const SetupRecords& records);

// Whether the ready screen offers opening at login, decided once when the
// model is created, from the progress its first refresh found: only a new
// account or an unfinished setup, with no device stored, and no earlier
// sign-out unless a new draft exists. Any failed read: false. Never throws.
bool deriveOffersLoginStartup(RiduveSetupProgress progress, const SetupRecords& records);

}  // namespace riduve

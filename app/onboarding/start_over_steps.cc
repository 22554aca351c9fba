/*
 * Runs two ways out of a stuck setup and turns each outcome into fields to show. startOver
 * abandons the stored recovery and then reads the records again to decide between the signed-out
 * screen, the welcome screen and a failure. removeRefusedAccount asks the service first and
 * deletes only after a confirmed refusal. Both report errors from those steps as a result kind,
 * which the matching show function translates into text or a screen.
 */
#include "app/onboarding/start_over_steps.h"

#include "app/onboarding/sign_out_steps.h"
#include "shared/foundation/native_failure.h"

namespace riduve::SetupStartOver {
namespace {

using Kind = StartOver::Kind;

// Derives the refresh at the moment of the call, so it has to be called after the abandoning step
// to describe what is left.
StartOver finished(Kind kind, const SetupRecords& records, std::optional<NativeSignOutRecord> record = {}) {
  StartOver result;
  result.kind = kind;
  result.record = std::move(record);
  result.refresh = deriveRefresh(records);
  return result;
}

}  // namespace

StartOver startOver(NativeAccountClient& client, const NativeCredentialStore& store, const SetupRecords& records,
                    const NativeSignOut::RequireCleanJournal& requireCleanJournal) {
  try {
    // Throws when no recovery is stored or when the journal check refuses; either way the result
    // is failed.
    NativeSignOut::abandonRecovery(client, store, requireCleanJournal);
    std::optional<NativeSignOutRecord> record = records.signOutRecord();
    // Only a complete record leads to the signed-out screen. An unfinished one falls through to
    // the check of the remaining records.
    if (record && record->phase == NativeSignOutRecord::Phase::complete) {
      return finished(Kind::signedOut, records, std::move(record));
    }
  } catch (...) {
    return finished(Kind::failed, records);
  }
  StartOver result = finished(Kind::welcome, records);
  // Welcome is only assumed until here: if the refreshed records show progress other than a new
  // account, something is still stored and the result becomes failed.
  if (result.refresh.presentationProgress != RiduveSetupProgress::newAccount) result.kind = Kind::failed;
  return result;
}

void show(AccountSetupFields& fields, const StartOver& result, bool hasPasskeys) {
  // Has to come first, because the failure text below depends on hasDiscardableRecovery as it
  // stands after the attempt.
  result.refresh.applyTo(fields);
  switch (result.kind) {
    case Kind::signedOut:
      fields.clearWords();
      fields.connectionStage = RiduveSetupConnectionStage::connectingFinder;
      // The record is present here because startOver sets signedOut only together with one.
      SetupSignOut::showSignedOut(fields, *result.record, hasPasskeys);
      return;
    case Kind::welcome:
      fields.clearWords();
      fields.connectionStage = RiduveSetupConnectionStage::connectingFinder;
      fields.setMessage(std::nullopt);
      fields.recoveringAccount = false;
      fields.state = NativeSetupState::welcome;
      return;
    case Kind::failed:
      fields.setErrorMessage(fields.hasDiscardableRecovery
                                 ? "Riduve couldn’t start over. Your saved recovery and files are kept. Try again."
                                 : "Riduve couldn’t start over because this computer has other saved account data. Your "
                                   "files are kept.");
      return;
  }
}

RefusedRemoval removeRefusedAccount(NativeAccountClient& client, const NativeCredentialStore& store,
                                    const NativeDeletion::Disconnect& disconnect) {
  using Removal = RefusedRemoval::Kind;
  try {
    const std::optional<NativeDeviceAccess> device = store.loadDevice();
    // Without a stored device the service isn't asked. Both cases end before anything is removed.
    if (!device || !client.deviceRemoved(*device)) return {Removal::notConfirmed, nullptr};
  } catch (...) {
    // An unreadable store or unreachable service is no proof of a refusal, so it counts as not
    // confirmed.
    return {Removal::notConfirmed, nullptr};
  }
  try {
    NativeDeletion::removeRefusedInstallation(client, store, disconnect);
    return {Removal::removed, nullptr};
  } catch (const NativeDeletionBlocked&) {
    return {Removal::blocked, std::current_exception()};
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    bool recorded = false;
    // Looking for the record can fail too. Then recorded stays false, the result is failed, and
    // the error of the removal is still the one reported.
    try {
      recorded = NativeDeletion::loadRecord(client.directory()).has_value();
    } catch (...) {
    }
    return {recorded ? Removal::stuck : Removal::failed, error};
  }
}

void show(AccountSetupFields& fields, const RefusedRemoval& result) {
  switch (result.kind) {
    case RefusedRemoval::Kind::notConfirmed:
      fields.setErrorMessage(
          "Riduve couldn’t confirm that its service still refuses this computer, so nothing was removed. Your files "
          "and keys are kept.");
      return;
    case RefusedRemoval::Kind::blocked:
      fields.setErrorMessage("Close files open from Riduve, then sign out again. Your files and keys are kept.");
      return;
    case RefusedRemoval::Kind::failed:
      fields.setErrorMessage("Riduve couldn’t finish signing out. Your files and keys are kept.");
      return;
    case RefusedRemoval::Kind::removed:
    case RefusedRemoval::Kind::stuck: return;
  }
}

}  // namespace riduve::SetupStartOver

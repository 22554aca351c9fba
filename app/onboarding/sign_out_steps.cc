/*
 * Turns a failed sign-out into a judgement and the fields the user sees, and guards the steps
 * around its end. The error is first reduced to a sign-out case; judge then consults the service
 * or the sign-out record on disk where the case alone does not settle it, and showJudged puts the
 * result into words. A recorded sign-out is shown as unfinished and can be resumed, while an
 * unrecorded one is shown as stopped.
 */
#include "app/onboarding/sign_out_steps.h"

#include <system_error>

#include "shared/account/sign_out_error.h"
#include "shared/foundation/native_failure.h"

namespace riduve::SetupSignOut {
namespace {

// A null error and errors of other types both give no case, so callers must decide what that
// means.
std::optional<NativeSignOutError::Case> signOutCase(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const NativeSignOutError& failure) {
    return failure.value();
  } catch (...) {
    return std::nullopt;
  }
}

bool deviceRefused(NativeAccountClient& client, const NativeCredentialStore& store) {
  try {
    const std::optional<NativeDeviceAccess> device = store.loadDevice();
    return device && client.deviceRemoved(*device);
  } catch (...) {
    // A check that fails, for instance with no connection, is no proof of refusal. Answering false
    // keeps the user on the advice to finish syncing instead of offering to discard changes.
    return false;
  }
}

bool recordExists(const std::filesystem::path& directory) {
  try {
    return NativeSignOut::loadRecord(directory).has_value();
  } catch (...) {
    // An unreadable record counts as none, so judge reports the sign-out as unverified.
    return false;
  }
}

}  // namespace

Failure judge(const std::exception_ptr& error, NativeAccountClient& client, const NativeCredentialStore& store,
              const std::filesystem::path& directory) {
  // Errors without a case share the path of an uncertain removal, where the record decides. A
  // NativeFailure with a record on disk gives recorded, and without one unverified.
  switch (signOutCase(error).value_or(NativeSignOutError::Case::removalUncertain)) {
    case NativeSignOutError::Case::pendingChanges:
      return deviceRefused(client, store) ? Failure::deviceRefused : Failure::pendingChanges;
    case NativeSignOutError::Case::journalMissing: return Failure::journalMissing;
    case NativeSignOutError::Case::removalUncertain: break;
  }
  return recordExists(directory) ? Failure::recorded : Failure::unverified;
}

void showJudged(AccountSetupFields& fields, Failure failure, const std::exception_ptr& error) {
  switch (failure) {
    case Failure::deviceRefused:
      // This is the only judgement that offers to sign out anyway, since these changes cannot be
      // uploaded.
      fields.signOutCanDiscard = true;
      fields.setErrorMessage(
          "Riduve’s service didn’t accept this computer’s account access, so your pending changes can’t be uploaded. "
          "They stay on this computer unless you sign out anyway.");
      return;
    case Failure::pendingChanges:
      fields.setMessage("Finish syncing your pending changes before signing out. Your files and keys are kept.");
      return;
    case Failure::journalMissing:
      fields.setErrorMessage(
          "Riduve can’t sign out until this computer finishes connecting to your account. Connect to the internet and "
          "try again. Your files and keys are kept.");
      return;
    case Failure::recorded: showFailure(fields, error); return;
    case Failure::unverified:
      fields.setErrorMessage(
          "Riduve couldn’t verify that your pending changes are safe. Sign-out was stopped; your files and keys are "
          "kept.");
      return;
  }
}

void showSignedOut(AccountSetupFields& fields, const NativeSignOutRecord& record, bool hasPasskeys) {
  fields.offersLoginStartup = false;
  fields.loginStartupMessage.reset();
  fields.clearWords();
  fields.voucherCode.clear();
  fields.state = NativeSetupState::signedOut;
  fields.recoveringAccount = true;
  fields.signingOut = false;
  fields.removalNeedsConfirmation = false;
  fields.setPreservedFiles(record.preservedLocations);
  fields.setMessage(hasPasskeys ? "Your remote files are kept. Sign back in with a passkey or your recovery phrase."
                                : "Your remote files are kept. Enter your recovery phrase to sign back in.");
}

void showFailure(AccountSetupFields& fields, const std::exception_ptr& error) {
  fields.state = NativeSetupState::unavailable;
  fields.recoveringAccount = true;
  fields.signingOut = true;
  // An error without a case never equals this one, so it gets the plain retry text and no request
  // for a folder.
  if (signOutCase(error) == NativeSignOutError::Case::removalUncertain) {
    fields.removalNeedsConfirmation = true;
    fields.setMessage(
        "The volume was removed before Riduve could save its result. Your keys are kept. Select the system’s "
        "retained-files folder, or confirm that no folder was retained, to finish sign-out.");
  } else {
    fields.setMessage("Sign-out is incomplete. Retained files and keys are kept. Choose Try again to finish signing out.");
  }
  fields.finderFailure.reset();
  fields.messageIsError = true;
}

void recordRetainedFolder(const std::optional<std::filesystem::path>& folder, const std::filesystem::path& directory) {
  if (folder) {
    std::error_code error;
    // The error code overload makes a path that cannot be examined count as no folder instead of
    // throwing a filesystem error.
    if (!folder->is_absolute() || !std::filesystem::is_directory(*folder, error)) {
      throw NativeFailure::validation(kUnit, kNotAFolder);
    }
  }
  // No folder is a valid answer too: it records that nothing was retained.
  NativeSignOut::recordRemoval(folder, directory);
}

void requireSignedOutOnly(const NativeCredentialStore& store, const SetupRecords& records) {
  const std::optional<NativeSignOutRecord> record = records.signOutRecord();
  const bool signedOut = record && record->phase == NativeSignOutRecord::Phase::complete;
  // A completed record alone is not enough, because a stored device, draft, recovery attempt or
  // other leftover means account state is still present. Failures while loading these pass to the
  // caller, so an unreadable store is not taken for an empty one.
  if (!signedOut || store.loadDevice() || store.loadDraft() || store.loadRecoveryAttempt() ||
      records.hasAccountLeftovers()) {
    throw NativeFailure::validation(kUnit, kNotSignedOutOnly);
  }
}

}  // namespace riduve::SetupSignOut

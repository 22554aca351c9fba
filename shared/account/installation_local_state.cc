/*
 * Answers an account client's questions about this installation by passing them on: the sign-out
 * checks go to the record in the given directory, the loads to the credential store. Two of the
 * loads reduce a larger stored item to its device access, and an absent item gives an empty
 * result.
 */
#include "shared/account/installation_local_state.h"

#include <utility>

#include "shared/account/sign_out.h"

namespace riduve {

NativeInstallationLocalState::NativeInstallationLocalState(NativeCredentialStore store) : store_(std::move(store)) {}

void NativeInstallationLocalState::requireNoSignOutInProgress(const std::filesystem::path& directory) {
  NativeSignOut::requireNoSignOutInProgress(directory);
}

void NativeInstallationLocalState::requireNotSignedOut(const NativeDeviceAccess& access,
                                                       const std::filesystem::path& directory) {
  NativeSignOut::requireNotSignedOut(access, directory);
}

// True for a record in any phase, finished or not; a record that cannot be read throws instead of
// counting as absent.
bool NativeInstallationLocalState::hasSignOutRecord(const std::filesystem::path& directory) {
  return NativeSignOut::loadRecord(directory).has_value();
}

std::optional<NativeDeviceAccess> NativeInstallationLocalState::loadDevice() { return store_.loadDevice(); }

std::optional<NativeDeviceAccess> NativeInstallationLocalState::loadRecoveryAttemptAccess() {
  std::optional<NativeStoredRecoveryAttempt> attempt = store_.loadRecoveryAttempt();
  if (!attempt) return std::nullopt;
  // Only the access leaves; the rest of the loaded attempt is destroyed on return.
  return std::move(attempt->access);
}

std::optional<NativeDeviceAccess> NativeInstallationLocalState::loadConfirmedDraftAccess() {
  std::optional<NativeSetupDraft> draft = store_.loadDraft();
  // A draft counts only once its backup is confirmed and its creation frame
  // recorded: before that it may still be replaced by a new one.
  if (!draft || !draft->backupConfirmed || !draft->creationFrame) return std::nullopt;
  return std::move(draft->access);
}

}  // namespace riduve

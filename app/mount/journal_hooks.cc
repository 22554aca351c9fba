/*
 * Answers the mount manager from the installation's stored state at the time of each call; nothing
 * is cached here, so a device installed after construction shows up in the next hasDeviceAccess.
 */
#include "app/mount/journal_hooks.h"

#include "shared/account/sign_out_error.h"
#include "shared/fs/fs_context.h"
#include "shared/fs/journal_store.h"

namespace riduve {

std::filesystem::path FSKitJournalHooks::bindResource(const Uuid& installationID) {
  return NativeFSContext::bindResource(installationID, run_, account_);
}

void FSKitJournalHooks::requireClean(const Uuid& installationID) {
  NativeFSJournalStore::requireClean(installationID, run_, account_);
}

bool FSKitJournalHooks::hasDeviceAccess(const Uuid& installationID) {
  // Only presence matters: an empty optional gives false.
  return account_.credentialStore(installationID).loadDevice().has_value();
}

void FSKitJournalHooks::throwPendingChanges() {
  throw NativeSignOutError(NativeSignOutError::Case::pendingChanges);
}

}  // namespace riduve

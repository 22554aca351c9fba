/*
 * Connects the setup flows to the mount and to the file system journal; each journal hook builds
 * its own store on the client's directory, so the hooks here share no state in memory.
 */
#include "app/onboarding/setup_hooks.h"

#include "app/onboarding/setup_derivation.h"
#include "shared/account/sign_out_error.h"
#include "shared/fs/journal_store.h"

namespace riduve::SetupHooks {
namespace {

NativeFSJournalStore journalOf(const NativeAccountClient& client) {
  return NativeFSJournalStore(client.directory() / NativeFSJournalStore::kDirectoryName);
}

}  // namespace

void prepareRecovery(FSKitMount& mount, const Uuid& installationID) { mount.disconnect(installationID); }

void seedJournal(NativeAccountClient& client, const NativeAccountSnapshot& snapshot) {
  journalOf(client).seed(snapshot.checkpoint, snapshot.access, snapshot.collection, client);
}

void requireCleanJournal(NativeAccountClient& client, const NativeDeviceAccess& access) {
  journalOf(client).requireClean(client.installationID(), access);
}

NativeCheckpoint journalCheckpoint(NativeAccountClient& client, const NativeDeviceAccess& access) {
  const std::filesystem::path folder = client.directory() / NativeFSJournalStore::kDirectoryName;
  // Checked before loading, so that a journal that is not there gets its own error instead of
  // whatever loadState would report for it.
  if (!stateItemExists(folder)) throw NativeSignOutError(NativeSignOutError::Case::journalMissing);
  return journalOf(client).loadState(client.installationID(), access).collection.checkpoint;
}

}  // namespace riduve::SetupHooks

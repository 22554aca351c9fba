/*
 * Builds a recovery setup whose one hook passes the connected snapshot's checkpoint, access and
 * collection to the journal store in the client's own directory, capturing nothing.
 */
#include "shared/lifecycle/journal_seeding.h"

#include "shared/account/account_client.h"
#include "shared/fs/journal_store.h"
#include "shared/storage/account_snapshot.h"

namespace riduve {

NativeRecoverySetup journalSeedingSetup() {
  NativeRecoverySetup setup;
  setup.seedJournal = [](NativeAccountClient& client, const NativeAccountSnapshot& snapshot) {
    NativeFSJournalStore(client.directory() / NativeFSJournalStore::kDirectoryName)
        .seed(snapshot.checkpoint, snapshot.access, snapshot.collection, client);
  };
  return setup;
}

}  // namespace riduve

// The account setup's own hooks over this installation's file system, as
// the application hands them to the setup model unchanged: stop the file
// system before a recovery replaces its keys, make the journal belong to a
// connected account, require a journal without pending changes, and give
// the checkpoint a sign-out stands on.
//
// Every hook blocks (journal files, the mount manager): called off the main
// actor. Their failures pass to the calling flow unchanged.
#pragma once

#include "app/mount/fskit_mount.h"
#include "shared/account/account_client.h"
#include "shared/account/device_access.h"
#include "shared/foundation/account_records.h"
#include "shared/storage/account_snapshot.h"

namespace riduve::SetupHooks {

// Stops the installation's file system (FSKitMount::disconnect).
void prepareRecovery(FSKitMount& mount, const Uuid& installationID);

// Seeds "fskit-journal" in the client's state directory from the snapshot:
// a journal of the same account and head is kept, a missing or stale one is
// rebuilt.
void seedJournal(NativeAccountClient& client, const NativeAccountSnapshot& snapshot);

// Throws NativeSignOutError pendingChanges when the journal's writer lease
// is held elsewhere or changes are pending.
void requireCleanJournal(NativeAccountClient& client, const NativeDeviceAccess& access);

// The checkpoint of the stored journal's collection, read with `access`. No
// item at "fskit-journal": NativeSignOutError journalMissing; read and
// verification failures pass unchanged.
NativeCheckpoint journalCheckpoint(NativeAccountClient& client, const NativeDeviceAccess& access);

}  // namespace riduve::SetupHooks

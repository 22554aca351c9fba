// The end of an account's life on this machine, one call per command of the
// account tool: "remove-device", "delete" and "sign-out". Each works on one
// installation of the run configuration (its account client, its credential
// store in the keychain, and its volume through the mount manager) and
// wires the flows of the account layer to the application's volume steps:
//   - disconnect for a deletion: NativeRun::unmountVolume (quit handling
//     paused, the volume unmounted; a volume that stays is
//     NativeDeletionBlocked);
//   - the sign-out's first step: unmount a mounted volume (the mount
//     manager refuses while the journal has changes not on the service);
//   - the sign-out's removal step: NativeRun::confirmVolumeRemoval (a volume
//     still mounted is NativeSignOutError removalUncertain, else a receipt
//     without a location);
//   - the sign-out's checkpoint: the journal's saved state for the device
//     ("fskit-journal" missing: NativeSignOutError journalMissing).
// Every failure of the flows passes through for the tool to print. The
// calls block; run one at a time per installation.
#pragma once

#include <istream>

#include "platform/crypto/secret.h"

#include "shared/account/account_client.h"
#include "shared/account/account_run_hooks.h"
#include "shared/account/credential_store.h"
#include "shared/account/sign_out.h"
#include "shared/foundation/run_configuration.h"
#include "shared/foundation/volume_mount.h"

namespace riduve::NativeAccountCommands {

// "remove-device": asks the service whether this machine is still a member
// of its account. When it is not (its roster row is gone, or the service
// refuses the device), the local account is removed as a refused
// installation and true is returned; otherwise nothing changes and the
// answer is false. No stored device: NativeFailure unavailable.
bool removeDevice(const NativeRun& run, NativeAccountClient& client, const NativeCredentialStore& store);

// "delete": deletes the account of the recovery phrase's `entropy` on the
// service and removes the local account. A phrase of another account than
// the stored device's is refused before anything is touched
// (NativeDeletionNotAccepted, its cause the validation
// ("NativeAccountClient", kDeletionPhraseOfAnotherAccount)). Running it
// again after an interruption finishes the deletion.
void deleteAccount(const NativeRun& run, NativeAccountClient& client, const NativeCredentialStore& store,
                   crypto::ByteView entropy);
// The same with the recovery phrase read from `phrase` to its end (never
// from arguments; the text is wiped after use). A phrase that is not 12
// words of the list with a valid checksum is refused before anything is
// touched.
void deleteAccount(const NativeRun& run, NativeAccountClient& client, const NativeCredentialStore& store,
                   std::istream& phrase);

// "sign-out": signs the installation out, or finishes an interrupted
// sign-out; returns the final record.
NativeSignOutRecord signOut(const NativeRun& run, NativeVolumeMount& mount, NativeAccountClient& client,
                            const NativeCredentialStore& store);

// The same for the installation the run's marker names, with its client
// opened through `run` and its store from `hooks` (`run` must have been
// built with `hooks` and `mount`).
bool removeDevice(const NativeRun& run, NativeAccountRunHooks& hooks);
void deleteAccount(const NativeRun& run, NativeAccountRunHooks& hooks, std::istream& phrase);
NativeSignOutRecord signOut(const NativeRun& run, NativeAccountRunHooks& hooks, NativeVolumeMount& mount);

}  // namespace riduve::NativeAccountCommands

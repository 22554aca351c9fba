// Signing this machine out of its account, and clearing a recovery the user
// gave up.
//
// Signing out makes no request to the service. It has the volume taken
// down, records where the system kept local files when the volume went
// away, moves the account's state files into an archive directory
// "signed-out-<archiveID>" instead of deleting them, removes the device
// item from the keychain and deletes the activity log. Progress is written
// to "sign-out.json" (sign_out.h) between the steps and every step may be
// repeated, so calling signOut again after a crash or a quit resumes where
// the last attempt stopped:
//
//   no record / "complete"  a new sign-out: checks, then the record is
//                           written in "disconnecting" under "reconnect.lock"
//                           and "sign-out.lock" (neither waited for)
//   "disconnecting"         the volume's removal (skipped once its receipt
//                           exists), then "domainRemoved"
//   "domainRemoved"         archive, device item, "complete", activity log,
//                           under "session.lock" then "checkpoint.lock"
//                           (waited for, up to 35 s)
//
// Lock order across the system: reconnect, sign-out, session, checkpoint,
// credentials. The operations are blocking calls of the calling task and
// bound to no thread; the caller runs one sign-out at a time, and beyond
// that only the locks above separate two calls.
//
// Failures (NativeFailure unless said otherwise) pass through unchanged
// from the collaborators; the flow's own are listed at each operation.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/account/account_client.h"
#include "shared/account/credential_store.h"
#include "shared/account/device_access.h"
#include "shared/account/sign_out.h"
#include "shared/account/sign_out_error.h"
#include "shared/foundation/account_records.h"

namespace riduve {

namespace NativeSignOut {

inline constexpr unsigned kSignOutPending = 1737;  // a setup draft or recovery attempt is stored
inline constexpr unsigned kLockOpen = 1823;        // a lock file that does not open
inline constexpr unsigned kArchiveLookup = 1833;   // the archive cannot be looked up
inline constexpr unsigned kArchiveShape = 1835;    // not a private directory of ours
inline constexpr unsigned kActivityUnlink = 1845;  // the activity log cannot be unlinked
inline constexpr unsigned kActivitySync = 1846;    // ... or its directory not synced
inline constexpr unsigned kNotAbandoned = 1852;    // no abandoned recovery attempt

inline constexpr std::string_view kJournalName = "fskit-journal";
inline constexpr std::string_view kActivityLogName = "activity-v1.enc";
inline constexpr std::string_view kArchivePrefix = "signed-out-";
inline constexpr std::string_view kAbandonedPrefix = "abandoned-recovery-";

// The state files a sign-out archives, in the order they are moved.
const std::vector<std::string>& archivedNames();

// Prepares the volume's removal; called once at the start of a new
// sign-out, before any lock. Its location is kept as the record's
// finderRoot.
using FinderRoot = std::function<std::optional<std::filesystem::path>()>;
// Removes the volume and returns where the system kept its local files, if
// anywhere; may write the removal receipt itself (recordRemoval).
using RemoveFinderDomain = std::function<std::optional<std::filesystem::path>()>;
// The verified checkpoint the volume's journal stands on for the device.
using SignOutCheckpoint = std::function<NativeCheckpoint(NativeAccountClient&, const NativeDeviceAccess&)>;
// Throws while the journal of the given credentials is not clean.
using RequireCleanJournal = std::function<void(NativeAccountClient&, const NativeDeviceAccess&)>;

// Signs out, or resumes an unfinished sign-out, in the client's state
// directory with `store`'s credentials; returns the final record ("complete"
// on success). In order, for a new sign-out:
//   - no record and no stored device: unavailable; a "complete" record and
//     no device: the activity log is removed and that record returned;
//   - a setup draft or recovery attempt stored: validation kSignOutPending;
//   - `finderRoot` runs (its failure passes, nothing written);
//   - "reconnect.lock" held: NativeStorageFailure busy; "sign-out.lock"
//     held: unavailable;
//   - under both: these credentials already signed out (sign_out.h's
//     refusal); the checkpoint from `signOutCheckpoint`, which must descend
//     from "checkpoint.json" when there is one; the record written.
// Then, in "disconnecting": the receipt's location, or `removeFinderDomain`
// and a receipt written with its location unless it wrote one; the
// location appended to preservedLocations once; "domainRemoved" written.
// Then finish() under "session.lock" and "checkpoint.lock" (their waiting
// failures pass through, the record stays "domainRemoved").
NativeSignOutRecord signOut(NativeAccountClient& client, const NativeCredentialStore& store,
                            const FinderRoot& finderRoot, const RemoveFinderDomain& removeFinderDomain,
                            const SignOutCheckpoint& signOutCheckpoint);

// The last step, repeatable: moves archivedNames() into the record's
// archive, removes the device item (the store refuses while a draft or an
// attempt is stored; an absent item is accepted), writes the record as
// "complete" (updating `record`) and removes the activity log. A failure
// leaves the later steps undone.
void finish(NativeSignOutRecord& record, const std::filesystem::path& directory, const NativeCredentialStore& store);

// Clears a recovery attempt stored without a draft or a device: no such
// attempt: validation kNotAbandoned. Under "session.lock" then
// "checkpoint.lock": when "fskit-journal" exists, the attempt's journal
// must pass `requireCleanJournal` (its failure stops everything) and the
// journal is archived first; the state files that exist are moved into one
// new "abandoned-recovery-<UUID>"; then the attempt item is deleted.
void abandonRecovery(NativeAccountClient& client, const NativeCredentialStore& store,
                     const RequireCleanJournal& requireCleanJournal);

// Takes the exclusive lock on `name` in `directory` without waiting. A file
// that does not open (a link included): validation kLockOpen; held
// elsewhere: `busy` is thrown.
NativeStateLock tryLock(std::string_view name, const std::exception_ptr& busy, const std::filesystem::path& directory);

// Moves the entries of `names` that exist in `directory` into its
// subdirectory `archive`, in order, creating it (0700) when missing. A
// lookup failing otherwise: validation kArchiveLookup; not a directory of
// this user closed to group and others: kArchiveShape; a move failing (an
// entry of that name already archived included): PosixError. Syncs the
// archive, then `directory`.
void moveIntoArchive(const std::vector<std::string>& names, std::string_view archive,
                     const std::filesystem::path& directory);

// Unlinks "activity-v1.enc" (a missing file is fine) and syncs the
// directory, which is opened without following links: validation
// kActivityUnlink or kActivitySync.
void removeActivityLog(const std::filesystem::path& directory);

}  // namespace NativeSignOut

}  // namespace riduve

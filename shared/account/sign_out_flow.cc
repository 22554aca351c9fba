/*
 * Carries out a sign-out in phases that survive interruption, and archives the state left by an
 * abandoned recovery. signOut loads the record and passes it through begin, disconnect and finish,
 * each storing its result before the next one starts, so a later call skips the phases already
 * stored. The journal, checkpoint and session files are moved into an archive directory, and the
 * credentials are removed only after that move. finish and abandonRecovery work under the session
 * and checkpoint locks, while begin holds two other locks to write the record.
 */
#include "shared/account/sign_out_flow.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fs/file_descriptor.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_source.h"
#include "shared/foundation/posix_error.h"

namespace riduve {

namespace {

namespace fs = std::filesystem;
using Phase = NativeSignOutRecord::Phase;
using posix::FileDescriptor;

// Whether `name` exists in the directory open as `directory` (a dangling
// link counts); lookup errors other than "missing" are thrown.
bool presentIn(int directory, const std::string& name) {
  struct stat status {};
  if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  throwErrno("fstatat");
}

void syncDescriptor(int descriptor) {
  if (::fsync(descriptor) != 0) throwErrno("fsync");
}

// The two state-directory locks the account client writes its session,
// challenge and checkpoint files under, taken in that order and released
// in reverse.
struct StateFileLocks {
  explicit StateFileLocks(NativeAccountClient& client)
      : session(client.acquireLock("session.lock", std::nullopt)),
        checkpoint(client.acquireLock("checkpoint.lock", std::nullopt)) {}
  // Members are initialised in declaration order, so swapping these two would break the locking
  // order shared with the account client.
  NativeStateLock session;
  NativeStateLock checkpoint;
};

void writePhase(NativeSignOutRecord& record, Phase phase, const fs::path& directory) {
  // Changes a copy first: if the write throws, the caller's record keeps its earlier phase.
  NativeSignOutRecord next = record;
  next.phase = phase;
  NativeSignOut::writeRecord(next, directory);
  record = std::move(next);
}

// The start of a new sign-out, up to the record in "disconnecting"; or the
// completed record itself when no credentials are left to sign out.
NativeSignOutRecord begin(NativeAccountClient& client, const NativeCredentialStore& store,
                          const std::optional<NativeSignOutRecord>& completed,
                          const NativeSignOut::FinderRoot& finderRoot,
                          const NativeSignOut::SignOutCheckpoint& signOutCheckpoint) {
  const fs::path& directory = client.directory();
  std::optional<NativeDeviceAccess> access = store.loadDevice();
  // finish removes the credentials before it stores the phase complete, so a completed record
  // without a device means the sign-out is done. The log is removed again in case the earlier run
  // stopped before that last step.
  if (!access) {
    if (!completed) throw NativeFailure::unavailable();
    NativeSignOut::removeActivityLog(directory);
    return *completed;
  }
  if (store.loadDraft() || store.loadRecoveryAttempt()) {
    throw NativeFailure::validation(NativeSignOut::kUnit, NativeSignOut::kSignOutPending);
  }
  const std::optional<fs::path> root = finderRoot();
  // The new record will replace the completed one, so its locations are copied here or they would
  // be lost.
  std::vector<fs::path> carried = completed ? completed->preservedLocations : std::vector<fs::path>{};

  // Held only while the record is checked, built and written: a
  // reconnection cannot move "checkpoint.json" under the check, and the
  // activity store writes nothing once the record exists.
  NativeStateLock reconnect = NativeSignOut::tryLock(
      "reconnect.lock", std::make_exception_ptr(NativeStorageFailure(NativeStorageFailure::Case::busy)), directory);
  NativeStateLock signOutLock =
      NativeSignOut::tryLock("sign-out.lock", std::make_exception_ptr(NativeFailure::unavailable()), directory);

  // Reads the record again under the lock: one that a second sign-out wrote after signOut loaded
  // its own is found here and refuses this start.
  NativeSignOut::requireNotSignedOut(*access, directory);
  NativeCheckpoint checkpoint = signOutCheckpoint(client, *access);
  if (std::optional<NativeCheckpoint> stored = client.loadCheckpoint(*access)) {
    checkpoint.requireDescends({*stored});
  }
  NativeSignOutRecord record;
  record.identity = access->identity;
  record.deviceID = access->deviceID();
  record.checkpoint = std::move(checkpoint);
  record.archiveID = Uuid::random();
  record.finderRoot = root;
  record.phase = Phase::disconnecting;
  record.preservedLocations = std::move(carried);
  NativeSignOut::writeRecord(record, directory);
  return record;  // releases "sign-out.lock", then "reconnect.lock"

}

void disconnect(NativeSignOutRecord& record, const fs::path& directory,
                const NativeSignOut::RemoveFinderDomain& removeFinderDomain) {
  std::optional<fs::path> location;
  if (std::optional<NativeRemovalReceipt> receipt = NativeSignOut::loadRemoval(record.archiveID, directory)) {
    location = receipt->location;
  } else {
    // Runs before a receipt exists, so an interruption between the two makes the next call run the
    // removal again.
    location = removeFinderDomain();
    // Looks again because the callback may have written the receipt itself, and a receipt can be
    // created only once.
    if (!NativeSignOut::loadRemoval(record.archiveID, directory)) NativeSignOut::recordRemoval(location, directory);
  }
  if (location && std::find(record.preservedLocations.begin(), record.preservedLocations.end(), *location) ==
                      record.preservedLocations.end()) {
    record.preservedLocations.push_back(*location);
  }
  writePhase(record, Phase::domainRemoved, directory);
}

}  // namespace

namespace NativeSignOut {

const std::vector<std::string>& archivedNames() {
  // The journal must stay first: abandonRecovery leaves out the first name and puts it back only
  // after checking the journal.
  static const std::vector<std::string> names{std::string(kJournalName), "checkpoint.json",
                                              "session-device.json",     "session-recovery.json",
                                              "challenge-device.json",   "challenge-recovery.json",
                                              "entitlement"};
  return names;
}

NativeSignOutRecord signOut(NativeAccountClient& client, const NativeCredentialStore& store,
                            const FinderRoot& finderRoot, const RemoveFinderDomain& removeFinderDomain,
                            const SignOutCheckpoint& signOutCheckpoint) {
  const fs::path& directory = client.directory();
  std::optional<NativeSignOutRecord> record = loadRecord(directory);
  if (!record || record->phase == Phase::complete) {
    record = begin(client, store, record, finderRoot, signOutCheckpoint);
  }
  // Two tests in a row, so a fresh sign-out runs through both in one call, while a record found in
  // domainRemoved goes straight to finish without repeating the volume's removal.
  if (record->phase == Phase::disconnecting) disconnect(*record, directory, removeFinderDomain);
  if (record->phase == Phase::domainRemoved) {
    StateFileLocks locks(client);
    finish(*record, directory, store);
  }
  return *record;
}

void finish(NativeSignOutRecord& record, const fs::path& directory, const NativeCredentialStore& store) {
  moveIntoArchive(archivedNames(), std::string(kArchivePrefix) + record.archiveID.text(), directory);
  // Comes after the archive move and before the phase complete. A stop in between leaves
  // domainRemoved, which the next call resumes; were complete stored first, credentials left
  // behind would make begin refuse with kSignedOut.
  store.lockedRemoveDevice();
  writePhase(record, Phase::complete, directory);
  removeActivityLog(directory);
}

void abandonRecovery(NativeAccountClient& client, const NativeCredentialStore& store,
                     const RequireCleanJournal& requireCleanJournal) {
  if (!store.hasAbandonedRecoveryAttempt()) throw NativeFailure::validation(kUnit, kNotAbandoned);
  const fs::path& directory = client.directory();
  StateFileLocks locks(client);

  std::vector<std::string> names(archivedNames().begin() + 1, archivedNames().end());
  FileDescriptor state(NativeSource::openDirectory(directory, true));
  if (presentIn(state.get(), std::string(kJournalName))) {
    // The journal check needs the attempt's credentials. Without a stored attempt the call fails
    // before any file has moved.
    std::optional<NativeStoredRecoveryAttempt> attempt = store.loadRecoveryAttempt();
    if (!attempt) throw NativeFailure::unavailable();
    requireCleanJournal(client, attempt->access);
    names.insert(names.begin(), std::string(kJournalName));
  }
  if (std::any_of(names.begin(), names.end(), [&](const std::string& name) { return presentIn(state.get(), name); })) {
    moveIntoArchive(names, std::string(kAbandonedPrefix) + Uuid::random().text(), directory);
  }
  // Comes last because the stored attempt is what permits this call: after a failed move it is
  // still there, and a retry can move the rest.
  store.lockedDiscardAbandonedRecoveryAttempt();
}

NativeStateLock tryLock(std::string_view name, const std::exception_ptr& busy, const fs::path& directory) {
  const fs::path path = directory / std::string(name);
  const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) throw NativeFailure::validation(kUnit, kLockOpen);
  NativeStateLock lock(descriptor);
  // Does not wait: another holder makes flock fail at once. The lock belongs to the open file
  // description, so a second tryLock in the same process is refused too.
  if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) std::rethrow_exception(busy);
  return lock;
}

void moveIntoArchive(const std::vector<std::string>& names, std::string_view archive, const fs::path& directory) {
  const std::string archiveName(archive);
  FileDescriptor state(NativeSource::openDirectory(directory, true));
  struct stat status {};
  // An existing archive is accepted, since a resumed sign-out returns to the directory named by
  // its archiveID.
  if (::fstatat(state.get(), archiveName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) throw NativeFailure::validation(kUnit, kArchiveLookup);
    if (::mkdirat(state.get(), archiveName.c_str(), 0700) != 0) throwErrno("mkdirat");
  }
  FileDescriptor target(::openat(state.get(), archiveName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Examines the opened descriptor, the same one the files are moved into. A permission bit for
  // group or others refuses it: 0750 & 077 leaves 050.
  if (!target.valid() || ::fstat(target.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
    throw NativeFailure::validation(kUnit, kArchiveShape);
  }
  for (const std::string& name : names) {
    // A missing name either never existed or was moved by an earlier, interrupted run.
    if (!presentIn(state.get(), name)) continue;
    // Never replaces: an entry archived before stops the move, so nothing
    // already kept is overwritten.
    if (::renameat2(state.get(), name.c_str(), target.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
      throwErrno("renameat2");
    }
  }
  syncDescriptor(target.get());
  syncDescriptor(state.get());
}

void removeActivityLog(const fs::path& directory) {
  FileDescriptor state(NativeSource::openDirectory(directory, true));
  if (::unlinkat(state.get(), std::string(kActivityLogName).c_str(), 0) != 0 && errno != ENOENT) {
    throw NativeFailure::validation(kUnit, kActivityUnlink);
  }
  // Synced even when the log was already gone, as an earlier run may have unlinked it and stopped
  // before this step.
  if (::fsync(state.get()) != 0) throw NativeFailure::validation(kUnit, kActivitySync);
}

}  // namespace NativeSignOut

}  // namespace riduve

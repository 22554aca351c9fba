/*
 * Carries an account deletion through to the wipe of local data, with a small record on disk so
 * that an interrupted run can be resumed. The record moves from requested to accepted, and
 * removeLocalData acts only on an accepted one. completeInterruptedDeletion settles a requested
 * record by probing the account, then either drops the record or marks it accepted and wipes. The
 * wipe takes credentials first, then files, and the record last, so a run that stops halfway still
 * finds it next time.
 */
#include "shared/account/account_deletion.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "shared/account/record_file.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/json_fields.h"
#include "shared/foundation/json_writer.h"
#include "shared/foundation/posix_error.h"

namespace riduve {

namespace {

namespace fs = std::filesystem;
using DeletionPhase = NativeDeletionRecord::Phase;

std::string_view phaseText(DeletionPhase phase) { return phase == DeletionPhase::requested ? "requested" : "accepted"; }

// The names at the top of `directory`, "." and ".." left out.
std::vector<std::string> entriesOf(const fs::path& directory) {
  DIR* stream = ::opendir(directory.c_str());
  if (stream == nullptr) throwErrno("opendir");
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, so errno is cleared before each call to
  // tell them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  // Saved first because closedir may overwrite errno.
  const int error = errno;
  ::closedir(stream);
  if (error != 0) throw PosixError(error, "readdir");
  return names;
}

// Lock files stay because removeLocalData wipes while holding two of them; with a held lock file
// unlinked, another process could lock a new file of the same name. The record stays until
// removeRecord.
bool keptByWipe(std::string_view name) {
  return name == NativeDeletion::kRecordName || name == NativeDeletion::kConfigurationName || name.ends_with(".lock");
}

}  // namespace

nlohmann::ordered_json NativeDeletionRecord::toJson() const {
  nlohmann::ordered_json json;
  json["identity"] = identity.toJson();
  json["phase"] = std::string(phaseText(phase));
  if (refused) json["refused"] = *refused;
  return json;
}

NativeDeletionRecord NativeDeletionRecord::fromJson(const nlohmann::json& json) {
  NativeDeletionRecord record;
  record.identity = NativeAccountIdentity::fromJson(jsonfield::required(json, "identity"));
  const std::string phase = jsonfield::text(jsonfield::required(json, "phase"));
  if (phase == "requested") {
    record.phase = DeletionPhase::requested;
  } else if (phase == "accepted") {
    record.phase = DeletionPhase::accepted;
  } else {
    // An unknown phase is rejected, since the phase decides whether local data may be wiped.
    throw NativeFailure::invalidInput();
  }
  if (const auto* refused = jsonfield::member(json, "refused")) record.refused = jsonfield::boolean(*refused);
  return record;
}

namespace NativeDeletion {

std::optional<NativeDeletionRecord> loadRecord(const fs::path& directory) {
  const fs::path path = directory / kRecordName;
  if (!NativeRecordFile::isPresent(path)) return std::nullopt;
  NativeDeletionRecord record = NativeDeletionRecord::fromJson(NativeRecordFile::read(path, kMaxRecordBytes));
  record.identity.validate();
  return record;
}

void writeRecord(const NativeDeletionRecord& record, const fs::path& directory) {
  const std::string bytes = platformJson(record.toJson(), JsonKeyOrder::asGiven);
  // The same limit applies when loadRecord reads the file, so an oversized record is stopped here,
  // before it replaces a readable one.
  if (bytes.size() > kMaxRecordBytes) throw NativeFailure::validation(kUnit, kRecordTooLarge);
  NativeRecordFile::replace(crypto::bytes_of(bytes), directory, ".delete-account-", kRecordName,
                            NativeFailure::validation(kUnit, kRecordRename));
}

void recordRequested(const NativeAccountIdentity& identity, const fs::path& directory) {
  writeRecord(NativeDeletionRecord{identity, DeletionPhase::requested, std::nullopt}, directory);
}

// A record already gone counts as removed, so this can be repeated. The directory sync makes the
// unlink itself durable.
void removeRecord(const fs::path& directory) {
  const fs::path path = directory / kRecordName;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throwErrno("unlink");
  NativeProfile::syncDirectory(directory);
}

// Gives true when discover succeeds, false only on an authentication failure, and nullopt on any
// other error. An outage must not become false, because false leads to a wipe.
std::optional<bool> probeAccount(const NativeAccountIdentity& identity, NativeAccountClient& client) {
  try {
    client.discover(identity);
    return true;
  } catch (const NativeStorageFailure& failure) {
    if (failure.value() == NativeStorageFailure::Case::authentication) return false;
  } catch (...) {
  }
  return std::nullopt;
}

void wipe(const NativeCredentialStore& store, const fs::path& directory) {
  store.lockedRemoveAllCredentials();
  // The names are gathered before anything is removed, so the directory does not change while it
  // is being read.
  for (const std::string& name : entriesOf(directory)) {
    if (keptByWipe(name)) continue;
    // remove_all never follows a link: a link is removed, not its target.
    std::error_code error;
    fs::remove_all(directory / name, error);
    // Throwing here leaves the record in place, so a later call can resume the wipe.
    if (error) throw PosixError(error.value(), "remove " + name);
  }
  removeRecord(directory);
}

namespace {

// A record acts on the local account only when every key stored here is of
// the account it names: one that came from elsewhere must not wipe them.
void requireOwnRecord(const NativeDeletionRecord& record, const NativeCredentialStore& store) {
  const auto other = [&](const NativeAccountIdentity& identity) { return !(identity == record.identity); };
  const std::optional<NativeDeviceAccess> device = store.loadDevice();
  const std::optional<NativeSetupDraft> draft = store.loadDraft();
  const std::optional<NativeStoredRecoveryAttempt> attempt = store.loadRecoveryAttempt();
  // Absent items pass, so a wipe that stopped after removing the credentials can still be resumed.
  if ((device && other(device->identity)) || (draft && other(draft->access.identity)) ||
      (attempt && other(attempt->access.identity))) {
    throw NativeFailure::validation(kUnit, kForeignRecord);
  }
}

}  // namespace

void removeLocalData(NativeAccountClient& client, const NativeCredentialStore& store, const Disconnect& disconnect) {
  const std::optional<NativeDeletionRecord> record = loadRecord(client.directory());
  if (!record || record->phase != DeletionPhase::accepted) throw NativeFailure::unavailable();
  requireOwnRecord(*record, store);
  // Runs only after both checks, so a rejected call leaves the connection alone.
  disconnect();
  const NativeStateLock session = client.acquireLock("session.lock", std::nullopt);
  const NativeStateLock checkpoint = client.acquireLock("checkpoint.lock", std::nullopt);
  wipe(store, client.directory());
}

// Returns true only after a wipe; false means no record, or an account that still exists. An
// unclear probe throws and keeps the requested record for another try.
bool completeInterruptedDeletion(NativeAccountClient& client, const NativeCredentialStore& store,
                                 const Disconnect& disconnect) {
  std::optional<NativeDeletionRecord> record = loadRecord(client.directory());
  if (!record) return false;
  requireOwnRecord(*record, store);
  if (record->phase == DeletionPhase::requested) {
    const std::optional<bool> alive = probeAccount(record->identity, client);
    if (!alive) throw NativeDeletionUnconfirmed();
    if (*alive) {
      removeRecord(client.directory());
      return false;
    }
    record->phase = DeletionPhase::accepted;
    // Must be saved before the wipe: removeLocalData reloads the record from disk and refuses a
    // requested one.
    writeRecord(*record, client.directory());
  }
  removeLocalData(client, store, disconnect);
  return true;
}

// Skips the probe and writes an accepted record for the stored device's identity, so
// completeInterruptedDeletion can finish an interrupted run. The disconnect callback must tolerate
// two calls, as removeLocalData invokes it again.
void removeRefusedInstallation(NativeAccountClient& client, const NativeCredentialStore& store,
                               const Disconnect& disconnect) {
  const std::optional<NativeDeviceAccess> device = store.loadDevice();
  if (!device) throw NativeFailure::unavailable();
  disconnect();
  writeRecord(NativeDeletionRecord{device->identity, DeletionPhase::accepted, true}, client.directory());
  removeLocalData(client, store, disconnect);
}

}  // namespace NativeDeletion

}  // namespace riduve

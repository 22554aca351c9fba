// The local side of deleting an account: the deletion record
// "delete-account.json", the judgement of a deletion whose answer was lost,
// and the removal of the installation's local account.
//
// The service's answer can be lost and the machine can stop at any point,
// so the record says what is known:
//
//   absent       no deletion pending
//   "requested"  the request may have reached the service; the next
//                connection attempt probes the account (gone: "accepted"
//                and the local removal; alive: the record goes; no answer:
//                kept, NativeDeletionUnconfirmed)
//   "accepted"   the account is gone on the service (or the service refuses
//                this machine: `refused`); the local removal runs until it
//                succeeds
//
// The local removal keeps "onboarding-configuration.json" and every entry
// whose name ends in ".lock"; everything else in the state directory goes,
// the record last of all, so an interrupted removal stays "accepted". It
// runs under "session.lock" then "checkpoint.lock" (waited for, up to 35
// s); the keychain removal inside takes the credential lock.
//
// The request itself is sent by the storage layer (shared/storage/
// deletion_request.h), which builds on these operations. Everything here is
// a blocking call of the calling task, bound to no thread; the caller runs
// one at a time.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/account/account_client.h"
#include "shared/account/account_identity.h"
#include "shared/account/credential_store.h"

namespace riduve {

struct NativeDeletionRecord {
  enum class Phase { requested, accepted };

  NativeAccountIdentity identity;
  Phase phase = Phase::requested;
  // True when the removal began because the service refuses this machine;
  // absent after a deletion request.
  std::optional<bool> refused;

  // {"identity", "phase", "refused" (left out when absent)}.
  nlohmann::ordered_json toJson() const;
  // Missing keys, an unknown phase or values of the wrong form: invalidInput.
  static NativeDeletionRecord fromJson(const nlohmann::json& json);

  friend bool operator==(const NativeDeletionRecord&, const NativeDeletionRecord&) = default;
};

// The service did not delete the account: nothing was removed here and no
// deletion record remains (one of another account is left as it was).
class NativeDeletionNotAccepted : public std::exception {
 public:
  explicit NativeDeletionNotAccepted(std::exception_ptr cause) : cause_(std::move(cause)) {}
  // The failure of the deletion request.
  const std::exception_ptr& cause() const { return cause_; }
  const char* what() const noexcept override { return "deletion not accepted"; }

 private:
  std::exception_ptr cause_;
};

// A deletion was requested but whether the service carried it out cannot be
// told now; the "requested" record stays for the next attempt.
class NativeDeletionUnconfirmed : public std::exception {
 public:
  const char* what() const noexcept override { return "deletion unconfirmed"; }
};

// The volume cannot be taken down, so local data is not removed yet.
class NativeDeletionBlocked : public std::exception {
 public:
  const char* what() const noexcept override { return "deletion blocked"; }
};

namespace NativeDeletion {

inline constexpr const char* kUnit = "NativeDeletion";
inline constexpr unsigned kRecordTooLarge = 1958;
inline constexpr unsigned kRecordRename = 1960;
inline constexpr unsigned kForeignRecord = 1962;  // the record names another account than the keys here

inline constexpr std::size_t kMaxRecordBytes = 1'100'000;
inline constexpr std::string_view kRecordName = "delete-account.json";
inline constexpr std::string_view kConfigurationName = "onboarding-configuration.json";

// Takes the volume down; throws (in the application NativeDeletionBlocked)
// when it cannot.
using Disconnect = std::function<void()>;

// The record, its identity checked, or nothing when the file does not
// exist. Read with the capped reader (1,100,000 bytes); every failure
// passes through.
std::optional<NativeDeletionRecord> loadRecord(const std::filesystem::path& directory);
// Replaces the record durably through ".delete-account-<UUID>"; above the
// cap: validation kRecordTooLarge; a failed rename: kRecordRename.
void writeRecord(const NativeDeletionRecord& record, const std::filesystem::path& directory);
// Writes {identity, "requested"}.
void recordRequested(const NativeAccountIdentity& identity, const std::filesystem::path& directory);
// Removes the record (a missing one is fine) and syncs the directory.
void removeRecord(const std::filesystem::path& directory);

// Whether the account still answers discovery: true when it does, false
// when the service refuses it (NativeStorageFailure authentication),
// nothing for any other failure. Never throws.
std::optional<bool> probeAccount(const NativeAccountIdentity& identity, NativeAccountClient& client);

// Removes every credential item of the installation, then every entry of
// the state directory but the configuration, the lock files and the
// record, then the record. The first failure stops it.
void wipe(const NativeCredentialStore& store, const std::filesystem::path& directory);

// Removes the local account after an accepted deletion: no record, or one
// still "requested": unavailable; a record of another account than the
// stored device, draft or recovery attempt: validation kForeignRecord (the
// stores' read failures pass through). Then `disconnect`, the two locks and
// the wipe.
void removeLocalData(NativeAccountClient& client, const NativeCredentialStore& store, const Disconnect& disconnect);

// Resolves a record left by an earlier attempt: true when the local account
// was removed, false when nothing was pending or the account is alive (the
// record is then removed). A "requested" record the probe cannot judge:
// NativeDeletionUnconfirmed. A record of another account is refused as
// removeLocalData refuses it, before anything is asked or changed.
bool completeInterruptedDeletion(NativeAccountClient& client, const NativeCredentialStore& store,
                                 const Disconnect& disconnect);

// Removes the local account of a machine the service refuses: no stored
// device: unavailable; `disconnect`; the record {identity, "accepted",
// refused}; then removeLocalData.
void removeRefusedInstallation(NativeAccountClient& client, const NativeCredentialStore& store,
                               const Disconnect& disconnect);

}  // namespace NativeDeletion

}  // namespace riduve

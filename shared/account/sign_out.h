// The sign-out record ("sign-out.json"), its removal receipts, and the two
// checks every request and every use of device credentials pass.
//
// Signing out is resumable: its progress lives in "sign-out.json" in the
// installation's state directory, replaced as a whole (temporary file and
// rename), so a reader sees the old or the new record, never a mixture.
// While the record exists with a phase other than "complete", no request
// may leave the machine: the account transport, the storage client and the
// signed HTTP transport (after reading an account answer) call the gate
// requireNoSignOutInProgress, which decodes only the phase, so a record
// that is damaged or unreadable blocks every request too. After a
// completed sign-out, requireNotSignedOut refuses the credentials that
// signed out.
//
// Both programs read the record; only the sign-out writes it. Nothing here
// takes a lock or retries.
//
// Failures (NativeFailure unless said otherwise):
//   - the capped reader's refusals (a link, not a regular file, above
//     1,100,000 bytes): validation ("NativeProfile", ...);
//   - JSON that does not decode, an unknown phase or a missing key:
//     invalidInput;
//   - an identity that fails its check, or a checkpoint that does not
//     verify: their own failures;
//   - deviceID not 32 bytes: validation ("NativeSignOut", kDeviceIDLength);
//   - the gate with an unfinished record: validation (kSignOutInProgress);
//   - the signed-out check: validation (kSignedOut);
//   - writing a record above the cap: validation (kRecordTooLarge); a failed
//     rename: validation (kRecordRename); the previous record stays;
//   - a receipt without a record in phase "disconnecting": unavailable; an
//     existing receipt: PosixError EEXIST from the create-only write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto/secret.h"
#include "shared/account/account_identity.h"
#include "shared/account/device_access.h"
#include "shared/foundation/account_records.h"
#include "shared/foundation/signed_http.h"
#include "shared/foundation/uuid.h"

namespace riduve {

struct NativeSignOutRecord {
  enum class Phase { disconnecting, domainRemoved, complete };

  NativeAccountIdentity identity;  // the account signed out of
  crypto::Bytes deviceID;          // 32 bytes: the signing-out device
  NativeCheckpoint checkpoint;     // verified state when the sign-out began
  Uuid archiveID;                  // names "signed-out-<id>" and the receipt
  std::optional<std::filesystem::path> finderRoot;
  Phase phase = Phase::disconnecting;
  // Where the system kept local files when volumes were removed; carried
  // from one sign-out to the next.
  std::vector<std::filesystem::path> preservedLocations;

  // Keys "identity", "deviceID", "checkpoint", "archiveID" (upper-case
  // UUID), "finderRoot" (left out when absent), "phase",
  // "preservedLocations" (always present). Locations are file URL texts.
  nlohmann::ordered_json toJson() const;
  static NativeSignOutRecord fromJson(const nlohmann::json& json);

  friend bool operator==(const NativeSignOutRecord&, const NativeSignOutRecord&) = default;
};

// "disconnecting", "domainRemoved", "complete".
std::string_view to_string(NativeSignOutRecord::Phase phase);

// What the volume's removal reported: where the system kept its local
// files, if it named a place. JSON: {"location": URL} or {}.
struct NativeRemovalReceipt {
  std::optional<std::filesystem::path> location;

  nlohmann::ordered_json toJson() const;
  static NativeRemovalReceipt fromJson(const nlohmann::json& json);
  friend bool operator==(const NativeRemovalReceipt&, const NativeRemovalReceipt&) = default;
};

namespace NativeSignOut {

inline constexpr const char* kUnit = "NativeSignOut";
inline constexpr unsigned kDeviceIDLength = 1611;
inline constexpr unsigned kRecordTooLarge = 1618;
inline constexpr unsigned kRecordRename = 1621;
inline constexpr unsigned kSignOutInProgress = 1628;
inline constexpr unsigned kSignedOut = 1634;

inline constexpr std::size_t kMaxRecordBytes = 1'100'000;
inline constexpr std::size_t kMaxReceiptBytes = 16384;
inline constexpr std::string_view kRecordName = "sign-out.json";

// The record in `directory`, checked (identity, device id, checkpoint), or
// nothing when "sign-out.json" does not exist.
std::optional<NativeSignOutRecord> loadRecord(const std::filesystem::path& directory);

// Replaces "sign-out.json" durably: a create-only ".sign-out-<UUID>",
// renamed over the record, then the directory synced. No temporary is left.
void writeRecord(const NativeSignOutRecord& record, const std::filesystem::path& directory);

// The request gate: returns when no record exists or its phase is
// "complete"; otherwise, and for any record that cannot be read, throws.
void requireNoSignOutInProgress(const std::filesystem::path& directory);

// The gate in the form the signed HTTP transport takes.
NativeSignedHTTP::SignOutGate requestGate();

// Returns when `access` may be used: no record, or a completed sign-out of
// other credentials.
void requireNotSignedOut(const NativeDeviceAccess& access, const std::filesystem::path& directory);

// Writes "removal-<archiveID>.json" for the unfinished sign-out, once.
void recordRemoval(const std::optional<std::filesystem::path>& location, const std::filesystem::path& directory);

// The receipt of `archiveID`, or nothing when none was written. Reads at
// most 16384 bytes.
std::optional<NativeRemovalReceipt> loadRemoval(const Uuid& archiveID, const std::filesystem::path& directory);

// "removal-" + upper-case UUID + ".json".
std::string receiptName(const Uuid& archiveID);

}  // namespace NativeSignOut

// File URL text of an absolute path ("file:///a/b%20c") and back. The
// reader accepts "file://" or "file://localhost" followed by an absolute,
// percent-encoded path without a zero byte; anything else is invalidInput.
std::string fileURLText(const std::filesystem::path& path);
std::filesystem::path pathOfFileURL(std::string_view text);

}  // namespace riduve

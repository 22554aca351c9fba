/*
 * Converts sign-out records and removal receipts between structs and JSON, and answers from the
 * files in a state directory whether requests may be sent or credentials used. A record passes the
 * size-capped reader, then fromJson for its form, then loadRecord's checks of its content; the
 * request gate stops after the phase. recordRemoval loads the record first and files the receipt
 * under its archiveID, the name loadRemoval later looks up. Nothing is cached here, so a record
 * written between two calls is noticed by the second.
 */
#include "shared/account/sign_out.h"

#include <array>

#include "shared/account/checkpoint_verification.h"
#include "shared/account/record_file.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/json_fields.h"
#include "shared/foundation/json_writer.h"
#include "shared/foundation/native_failure.h"

namespace riduve {

namespace {

namespace fs = std::filesystem;
using Phase = NativeSignOutRecord::Phase;

// Read in both directions, by phaseOf and to_string. The texts are stored in records, so changing
// one makes records already on disk undecodable.
constexpr std::array<std::pair<Phase, std::string_view>, 3> kPhases = {{
    {Phase::disconnecting, "disconnecting"},
    {Phase::domainRemoved, "domainRemoved"},
    {Phase::complete, "complete"},
}};

// Throws for an unknown text instead of falling back, which keeps the request gate shut on a phase
// it does not know.
Phase phaseOf(const nlohmann::json& value) {
  auto text = jsonfield::text(value);
  for (const auto& [phase, known] : kPhases) {
    if (known == text) return phase;
  }
  throw NativeFailure::invalidInput();
}

nlohmann::ordered_json locationValue(const fs::path& path) { return fileURLText(path); }
fs::path locationOf(const nlohmann::json& value) { return pathOfFileURL(jsonfield::text(value)); }

// The slash is let through so that path separators stay as they are. Bytes from 0x80 up match no
// range and get encoded.
bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string fileURLText(const fs::path& path) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Unsigned bytes keep both digit indexes within 0 to 15; a negative char would give a negative
  // index. A space (0x20) becomes "%20", the byte 0xC3 becomes "%C3".
  for (unsigned char c : path.string()) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

fs::path pathOfFileURL(std::string_view text) {
  for (std::string_view prefix : {"file://localhost/", "file:///"}) {
    if (!text.starts_with(prefix)) continue;
    text.remove_prefix(prefix.size() - 1);
    std::string path;
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c == '%') {
        // Both digits must lie inside the text: in "/a%2" the percent sign is at 2, and 2 + 2
        // reaches the size 4, so it is refused.
        if (i + 2 >= text.size()) throw NativeFailure::invalidInput();
        int high = hexValue(text[i + 1]);
        int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) throw NativeFailure::invalidInput();
        c = static_cast<char>(high * 16 + low);
        i += 2;
      } else if (c == '?' || c == '#' || static_cast<unsigned char>(c) < 0x21) {
        throw NativeFailure::invalidInput();
      }
      // Catches a decoded "%00"; a raw zero byte has already failed above. System calls would end
      // the path there.
      if (c == '\0') throw NativeFailure::invalidInput();
      path.push_back(c);
    }
    return path;
  }
  throw NativeFailure::invalidInput();
}

std::string_view to_string(Phase phase) {
  for (const auto& [known, text] : kPhases) {
    if (known == phase) return text;
  }
  return "disconnecting";
}

nlohmann::ordered_json NativeSignOutRecord::toJson() const {
  nlohmann::ordered_json json;
  json["identity"] = identity.toJson();
  json["deviceID"] = jsonfield::bytesValue(deviceID);
  json["checkpoint"] = checkpoint.toJson();
  json["archiveID"] = archiveID.text();
  if (finderRoot) json["finderRoot"] = locationValue(*finderRoot);
  json["phase"] = std::string(to_string(phase));
  // Created as an array because a default JSON value is null, which fromJson would refuse when the
  // list is empty.
  auto locations = nlohmann::ordered_json::array();
  for (const auto& location : preservedLocations) locations.push_back(locationValue(location));
  json["preservedLocations"] = std::move(locations);
  return json;
}

// Checks the form only. The length of deviceID, the identity and the checkpoint are left to
// loadRecord.
NativeSignOutRecord NativeSignOutRecord::fromJson(const nlohmann::json& json) {
  NativeSignOutRecord record;
  record.identity = NativeAccountIdentity::fromJson(jsonfield::required(json, "identity"));
  record.deviceID = jsonfield::bytes(jsonfield::required(json, "deviceID"));
  record.checkpoint = NativeCheckpoint::fromJson(jsonfield::required(json, "checkpoint"));
  record.archiveID = jsonfield::uuid(jsonfield::required(json, "archiveID"));
  if (auto* root = jsonfield::member(json, "finderRoot")) record.finderRoot = locationOf(*root);
  record.phase = phaseOf(jsonfield::required(json, "phase"));
  const auto& locations = jsonfield::required(json, "preservedLocations");
  if (!locations.is_array()) throw NativeFailure::invalidInput();
  for (const auto& location : locations) record.preservedLocations.push_back(locationOf(location));
  return record;
}

nlohmann::ordered_json NativeRemovalReceipt::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  if (location) json["location"] = locationValue(*location);
  return json;
}

NativeRemovalReceipt NativeRemovalReceipt::fromJson(const nlohmann::json& json) {
  NativeRemovalReceipt receipt;
  if (auto* location = jsonfield::member(json, "location")) receipt.location = locationOf(*location);
  return receipt;
}

namespace NativeSignOut {

std::optional<NativeSignOutRecord> loadRecord(const fs::path& directory) {
  auto path = directory / kRecordName;
  if (!NativeRecordFile::isPresent(path)) return std::nullopt;
  auto record = NativeSignOutRecord::fromJson(NativeRecordFile::read(path, kMaxRecordBytes));
  record.identity.validate();
  if (record.deviceID.size() != 32) throw NativeFailure::validation(kUnit, kDeviceIDLength);
  NativeCheckpointVerification::verify(record.checkpoint, record.identity);
  return record;
}

void writeRecord(const NativeSignOutRecord& record, const fs::path& directory) {
  auto bytes = platformJson(record.toJson(), JsonKeyOrder::asGiven);
  // The same cap as the reader's, tested before the old record is touched, so a record too large
  // to load again is not written.
  if (bytes.size() > kMaxRecordBytes) throw NativeFailure::validation(kUnit, kRecordTooLarge);
  NativeRecordFile::replace(crypto::bytes_of(bytes), directory, ".sign-out-", kRecordName,
                            NativeFailure::validation(kUnit, kRecordRename));
}

void requireNoSignOutInProgress(const fs::path& directory) {
  auto path = directory / kRecordName;
  if (!NativeRecordFile::isPresent(path)) return;
  auto json = NativeRecordFile::read(path, kMaxRecordBytes);
  if (phaseOf(jsonfield::required(json, "phase")) != Phase::complete) {
    throw NativeFailure::validation(kUnit, kSignOutInProgress);
  }
}

NativeSignedHTTP::SignOutGate requestGate() { return requireNoSignOutInProgress; }

void requireNotSignedOut(const NativeDeviceAccess& access, const fs::path& directory) {
  auto record = loadRecord(directory);
  if (!record) return;
  // Only a completed sign-out of another device lets the credentials pass; an unfinished record
  // refuses them whatever device it names.
  if (record->phase == Phase::complete && record->deviceID != access.deviceID()) return;
  throw NativeFailure::validation(kUnit, kSignedOut);
}

std::string receiptName(const Uuid& archiveID) { return "removal-" + archiveID.text() + ".json"; }

void recordRemoval(const std::optional<fs::path>& location, const fs::path& directory) {
  auto record = loadRecord(directory);
  // The receipt has to precede the move to domainRemoved, since the sign-out flow consults it only
  // while disconnecting.
  if (!record || record->phase != Phase::disconnecting) throw NativeFailure::unavailable();
  // Without a location the receipt is still written, as {}, and its existence alone shows that the
  // removal was done.
  auto bytes = platformJson(NativeRemovalReceipt{location}.toJson(), JsonKeyOrder::asGiven);
  NativeProfile::createFile(crypto::bytes_of(bytes), directory / receiptName(record->archiveID));
}

std::optional<NativeRemovalReceipt> loadRemoval(const Uuid& archiveID, const fs::path& directory) {
  auto path = directory / receiptName(archiveID);
  if (!NativeRecordFile::isPresent(path)) return std::nullopt;
  return NativeRemovalReceipt::fromJson(NativeRecordFile::read(path, kMaxReceiptBytes));
}

}  // namespace NativeSignOut

}  // namespace riduve

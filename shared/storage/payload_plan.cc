// The check of a payload plan against the manifest of the file version
// that names it.
#include <algorithm>

#include "platform/crypto/sha256.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/core_services.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/json_writer.h"
#include "shared/foundation/native_failure.h"
#include "shared/storage/byte_checks.h"
#include "shared/foundation/payload_entry.h"
#include "shared/storage/manifest.h"

namespace riduve {

namespace {

constexpr std::string_view kPlanUnit = "NativeCollection";
constexpr unsigned kPlanDigest = 320;
constexpr unsigned kPayloadID = 322;
constexpr unsigned kPartsForm = 324;
constexpr unsigned kPrefix = 326;
constexpr unsigned kRowWidth = 328;
constexpr unsigned kRowContent = 330;
constexpr unsigned kPartLengths = 332;

// An empty array passes, as it has no row to refuse; verifyPayloadPlan then accepts it only for a
// manifest with no digests.
bool isRows(const nlohmann::json& parts) {
  if (!parts.is_array()) return false;
  return std::all_of(parts.begin(), parts.end(), [](const nlohmann::json& row) {
    return row.is_array() &&
           std::all_of(row.begin(), row.end(), [](const nlohmann::json& cell) { return cell.is_string(); });
  });
}

}  // namespace

// Returns the plan's prefix and parts only once every check has passed; a failure throws, so a
// caller never holds a partly checked result.
NativePayloadPlan NativeManifest::verifyPayloadPlan(crypto::ByteView plan) const {
  // The hash comes first, so that no byte is parsed before the plan is known to be the one the
  // manifest names.
  if (!crypto::constant_time_equal(crypto::sha256(plan), planDigest)) {
    throw NativeFailure::validation(kPlanUnit, kPlanDigest);
  }
  const auto entry = NativePayloadEntry::fromStatement(plan);
  if (!crypto::constant_time_equal(entry.id, payloadID)) throw NativeFailure::validation(kPlanUnit, kPayloadID);
  const auto parts = readJson(entry.parts);
  if (!isRows(parts) || parts.size() != digests.size()) throw NativeFailure::invalidInput();
  // JSON can spell the same rows in several ways, with extra spaces for instance, so the text must
  // also equal its own re-encoding, byte for byte.
  const std::string canonical = canonicalJson(parts);
  if (!std::equal(canonical.begin(), canonical.end(), entry.parts.begin(), entry.parts.end())) {
    throw NativeFailure::validation(kPlanUnit, kPartsForm);
  }
  if (static_cast<std::uint64_t>(entry.entry.prefixLength) != layout.prefixLength ||
      !crypto::constant_time_equal(entry.entry.digest, prefixDigest)) {
    throw NativeFailure::validation(kPlanUnit, kPrefix);
  }
  NativePayloadPlan result;
  std::set<crypto::Bytes, BytesOrder> seen;
  // Rows and manifest digests are paired by position, so the order of the rows matters. The one
  // set handed to every call is what finds an object id repeated between rows.
  for (std::size_t i = 0; i < parts.size(); ++i) result.parts.push_back(verifyPlanPart(parts[i], i, seen));
  // With both end iterators given, a differing number of lengths fails here as well as a differing
  // length.
  if (!std::equal(result.parts.begin(), result.parts.end(), layout.partLengths.begin(), layout.partLengths.end(),
                  [](const NativePayloadPlan::Part& part, std::uint64_t length) { return part.length == length; })) {
    throw NativeFailure::validation(kPlanUnit, kPartLengths);
  }
  result.prefix = entry.entry.prefix;
  return result;
}

// A row is object id, digest and length, in that order, as three strings.
NativePayloadPlan::Part NativeManifest::verifyPlanPart(const nlohmann::json& row, std::size_t index,
                                                       std::set<crypto::Bytes, BytesOrder>& seen) const {
  if (!row.is_array() || row.size() != 3 ||
      !std::all_of(row.begin(), row.end(), [](const nlohmann::json& cell) { return cell.is_string(); })) {
    throw NativeFailure::validation(kPlanUnit, kRowWidth);
  }
  // The length must be in canonical decimal: "7" is read, while "07" or "+7" gives no value and
  // ends as invalidInput, not as kRowContent.
  const auto length = NativeProfile::canonicalUInt64(row[2].get_ref<const std::string&>());
  if (!length) throw NativeFailure::invalidInput();
  NativePayloadPlan::Part part;
  part.objectID = NativeProfile::data(row[0].get_ref<const std::string&>(), 32);
  part.digest = NativeProfile::data(row[1].get_ref<const std::string&>(), NativeCrypto::payloadLimits().digestLength);
  part.length = *length;
  // The order of the tests counts: insert reports a repeated id by returning false in second, and
  // the index is tested before digests[index] is read.
  if (storagebytes::allZero(part.objectID) || !seen.insert(part.objectID).second || index >= digests.size() ||
      !crypto::constant_time_equal(part.digest, digests[index])) {
    throw NativeFailure::validation(kPlanUnit, kRowContent);
  }
  return part;
}

}  // namespace riduve

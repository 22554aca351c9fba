// The check of a payload plan against a manifest. The manifest is made to
// agree with whatever the plan says that can be read (digest, payload id,
// prefix, row digests and lengths), so the checks behind the first ones are
// reached; an accepted plan must return one part per manifest digest.
#include <cstdint>

#include "platform/crypto/sha256.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/payload_entry.h"
#include "shared/storage/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace riduve;
  const crypto::ByteView plan(data, size);
  NativeManifest manifest;
  const auto digest = crypto::sha256(plan);
  manifest.planDigest.assign(digest.begin(), digest.end());
  try {
    const auto entry = NativePayloadEntry::fromStatement(plan);
    manifest.payloadID = entry.id;
    manifest.prefixDigest = entry.entry.digest;
    manifest.layout.prefixLength = static_cast<std::uint64_t>(entry.entry.prefixLength);
    const auto rows = readJson(entry.parts);
    if (rows.is_array()) {
      for (const auto& row : rows) {
        crypto::Bytes rowDigest(32, 0);
        std::uint64_t length = 0;
        if (row.is_array() && row.size() == 3 && row[1].is_string() && row[2].is_string()) {
          try {
            rowDigest = NativeProfile::data(row[1].get<std::string>(), 32);
          } catch (const NativeFailure&) {
          }
          length = NativeProfile::canonicalUInt64(row[2].get<std::string>()).value_or(0);
        }
        manifest.digests.push_back(rowDigest);
        manifest.layout.partLengths.push_back(length);
      }
    }
  } catch (const NativeFailure&) {
  } catch (const JsonReadError&) {
  }
  try {
    const auto result = manifest.verifyPayloadPlan(plan);
    if (result.parts.size() != manifest.digests.size()) __builtin_trap();
  } catch (const NativeFailure&) {
  } catch (const JsonReadError&) {
  }
  return 0;
}

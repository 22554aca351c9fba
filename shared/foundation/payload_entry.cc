/*
 * Decodes a payload statement into an id, a part table and a prefix. fromStatement() compares the
 * stated length with the decoded bytes, then hands the prefix to NativePrefixEntry. That
 * constructor checks the size against the core's limits and derives the length and digest from the
 * bytes themselves.
 */
#include "shared/foundation/payload_entry.h"

#include "platform/crypto/sha256.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/core_services.h"
#include "shared/foundation/native_failure.h"

namespace riduve {

NativePrefixEntry::NativePrefixEntry(crypto::Bytes bytes) {
  const auto& limits = NativeCrypto::payloadLimits();
  if (limits.minPrefix > limits.maxPrefix || bytes.size() < limits.minPrefix ||
      bytes.size() > limits.maxPrefix) {
    throw NativeFailure::validation("NativeProfile", 47);
  }
  prefixLength = static_cast<std::int64_t>(bytes.size());
  auto hash = crypto::sha256(bytes);
  digest.assign(hash.begin(), hash.end());
  // Moved last, because the length and the digest are still read from bytes above.
  prefix = std::move(bytes);
}

NativePayloadEntry NativePayloadEntry::fromStatement(crypto::ByteView statement) {
  auto elements =
      NativeProfile::parseStatement(statement, "riduve-transfer-v1", "payload", 7, 65536);
  auto length = NativeProfile::canonicalInt64(elements[4]);
  if (!length) throw NativeFailure::invalidInput();
  auto id = NativeProfile::data(elements[3], 32);
  auto parts = NativeProfile::data(elements[6]);
  auto prefix = NativeProfile::data(elements[5]);
  // The sign is tested first, since the cast would turn -1 into 2^64 - 1.
  if (*length < 0 || static_cast<std::uint64_t>(*length) != prefix.size()) {
    throw NativeFailure::validation("NativeProfile", 39);
  }
  return NativePayloadEntry{std::move(id), std::move(parts), NativePrefixEntry(std::move(prefix))};
}

}  // namespace riduve

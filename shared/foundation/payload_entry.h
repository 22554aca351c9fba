// The payload statement and the two records read from it: an encrypted
// payload as the service knows it.
//
// Payload statement, 7 elements, at most 65,536 bytes:
//   ["riduve-transfer-v1", origin, "payload", hex id (32 bytes),
//    prefix length (canonical decimal), hex prefix, hex part table]
#pragma once

#include <cstdint>

#include "platform/crypto/secret.h"

namespace riduve {

// The plaintext-independent prefix of an encrypted payload.
struct NativePrefixEntry {
  std::int64_t prefixLength = 0;
  crypto::Bytes prefix;
  crypto::Bytes digest;  // SHA-256 of prefix

  // Throws validation ("NativeProfile", 47) unless the prefix length lies
  // within the payload core's prefix limits.
  explicit NativePrefixEntry(crypto::Bytes prefix);

  friend bool operator==(const NativePrefixEntry&, const NativePrefixEntry&) = default;
};

struct NativePayloadEntry {
  crypto::Bytes id;     // 32 bytes
  crypto::Bytes parts;  // the decoded part table
  NativePrefixEntry entry;

  // Reads a payload statement. Statement and hex failures pass through; a
  // prefix length that is not a canonical signed decimal is invalidInput;
  // one that differs from the prefix's byte count is validation
  // ("NativeProfile", 39); then the prefix entry's own check.
  static NativePayloadEntry fromStatement(crypto::ByteView statement);

  friend bool operator==(const NativePayloadEntry&, const NativePayloadEntry&) = default;
};

}  // namespace riduve

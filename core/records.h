// The records that cross the payload core's boundary. They are plain values:
// the core copies what it is given and keeps no reference to caller memory
// after a call returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypto/secret.h"

namespace riduve {

// The version of this interface; callers check it once at start-up.
constexpr int kCoreInterfaceVersion = 1;

// Everything needed to read or decrypt one payload apart from its ciphertext.
// `identity` is the payload's secret key in the age identity text form:
// whoever holds it can decrypt the payload. Never log it.
//
// Who wipes the identity: the operations that take a descriptor by value
// (PayloadReader::open, decrypt_payload) wipe their own copy on every way
// out. Every other copy, including the one in a CreatedPayload, belongs to
// whoever holds it, who wipes it with core::wipe_string (identity.h) before
// letting it go. A descriptor copies like any value, so pass it on by move
// where no copy is needed.
struct PayloadDescriptor {
  std::string identity;
  std::uint64_t size = 0;          // plaintext bytes, at most 1,000,000,000
  crypto::Bytes plainDigest;       // SHA-256 of the plaintext (32 bytes)
  std::uint64_t cipherSize = 0;    // bytes of the whole age file
  crypto::Bytes prefixDigest;      // SHA-256 of the first prefixLength bytes
};

// Where the header ends and how long each part is (see payload_layout.h).
struct PayloadLayout {
  std::uint64_t prefixLength = 0;
  std::vector<std::uint64_t> partLengths;

  friend bool operator==(const PayloadLayout&, const PayloadLayout&) = default;
};

// The fixed limits, in this order (values in payload_layout.h).
struct PayloadLimits {
  std::uint64_t fileAllowance;
  std::uint64_t partSize;
  std::uint64_t maxParts;
  std::uint64_t minPrefix;
  std::uint64_t maxPrefix;
  std::uint64_t chunkSize;
  std::uint64_t digestLength;
  std::uint64_t maxHeldCiphertext;
  std::uint64_t maxRangeLength;

  friend bool operator==(const PayloadLimits&, const PayloadLimits&) = default;
};

// One part file of a payload.
struct PayloadPart {
  std::string path;          // absolute path of the part file
  std::uint64_t length = 0;  // bytes in the file
  crypto::Bytes digest;      // SHA-256 of the file's bytes

  friend bool operator==(const PayloadPart&, const PayloadPart&) = default;
};

// A range of ciphertext inside one part.
struct PartExtent {
  std::uint32_t part = 0;     // part index, from 0
  std::uint64_t offset = 0;   // offset inside that part
  std::uint64_t length = 0;

  friend bool operator==(const PartExtent&, const PartExtent&) = default;
};

// Ciphertext a caller fetched for a PartExtent.
struct CipherPart {
  std::uint32_t part = 0;
  std::uint64_t offset = 0;   // where `bytes` begin inside the part
  crypto::Bytes bytes;
};

// The result of creating a payload.
struct CreatedPayload {
  PayloadDescriptor descriptor;
  crypto::Bytes prefix;             // also the first bytes of part 0
  std::vector<PayloadPart> parts;   // part 0 first
};

}  // namespace riduve

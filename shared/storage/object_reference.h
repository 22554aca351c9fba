// A reference to one sealed metadata object on the service: what the object
// is, where it is, what its bytes must hash to, and the key material that
// opens it.
//
// Byte forms (integers big-endian):
//   typed, 101 bytes:   type (1) | id (32) | digest (32) | length (4) | secret (32)
//   untyped, 68 bytes:  id (32) | digest (32) | length (4)
// The untyped form is the entry of an object reference page and of the
// catalog statement's root reference; its type is 1 and its secret is known
// to the reader from elsewhere. The typed form occurs inside catalog pages
// and records.
//
// Object types: 1 root directory record, 2 inner page, 3 leaf page, 4 folder
// record, 5 file record, 6 manifest.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "platform/crypto/secret.h"
#include "shared/foundation/native_byte_reader.h"

namespace riduve {

struct NativeObjectReference {
  static constexpr std::size_t typedSize = 101;
  static constexpr std::size_t untypedSize = 68;
  // The smallest and the largest sealed metadata envelope.
  static constexpr std::int64_t minLength = 146;
  static constexpr std::int64_t maxLength = 65536;

  std::uint8_t type = 0;
  crypto::Bytes id;      // 32 bytes in every reference read from bytes
  crypto::Bytes digest;  // SHA-256 of the stored object
  std::int64_t length = 0;
  crypto::Bytes secret;  // 32 bytes; wiped when the reference is released

  NativeObjectReference() = default;
  NativeObjectReference(std::uint8_t type, crypto::Bytes id, crypto::Bytes digest, std::int64_t length,
                        crypto::Bytes secret);
  NativeObjectReference(const NativeObjectReference&) = default;
  NativeObjectReference(NativeObjectReference&&) noexcept = default;
  NativeObjectReference& operator=(const NativeObjectReference&);
  NativeObjectReference& operator=(NativeObjectReference&&) noexcept;
  ~NativeObjectReference();

  // Reads one record from `reader`: the typed form when `typed` (then
  // `secret` is ignored), else the untyped form with type 1 and `secret`.
  // The reader is left after the record. A short read is the reader's
  // failure; then the type must be 1..6, the id 32 bytes with a non-zero
  // byte, the secret 32 bytes and the length 146..65536, else validation
  // ("NativeCollection", 120).
  static NativeObjectReference fromReader(NativeByteReader& reader, bool typed, crypto::ByteView secret = {});

  // Appends the typed or the untyped form. The length must lie in
  // 0..2^32-1 and id, digest and (typed) secret must be 32 bytes, else
  // validation ("NativeCollection", 130): nothing is appended then.
  void appendTyped(NativeByteWriter& writer) const;
  void appendUntyped(NativeByteWriter& writer) const;
  crypto::Bytes typedRecord() const;
  crypto::Bytes untypedRecord() const;

  // {"type", "id", "digest", "length", "secret"}; bytes in Base64. fromJson
  // throws NativeFailure::invalidInput for a missing key or a value of the
  // wrong form (a type outside 0..255, a length outside the signed 64-bit
  // range).
  nlohmann::ordered_json toJson() const;
  static NativeObjectReference fromJson(const nlohmann::json& json);

  friend bool operator==(const NativeObjectReference&, const NativeObjectReference&) = default;
};

}  // namespace riduve

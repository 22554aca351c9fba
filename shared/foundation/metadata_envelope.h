// Sealed metadata objects ("OMBXMD01") and their 68-byte reference entries.
//
// Envelope (integers big-endian, L the plaintext length, 1..65,391):
//   magic "OMBXMD01" (8) | kind (1) | record id (32) | record number (8) |
//   object id (32) | salt (32) | nonce (12) | L (4) | ciphertext (L) | tag (16)
// The first 129 bytes are the header and the associated data. The object
// key is HKDF-SHA256(key, salt, "riduve-metadata-v1/key\0" || bytes 8..80),
// so the ciphertext is bound to its record, revision and object twice.
//
// Reference entry: object id (32) | SHA-256 of the stored object (32) |
// object length (4).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/crypto/secret.h"

namespace riduve::NativeCrypto {

inline constexpr std::size_t metadataMaxPlaintext = 65391;
inline constexpr std::size_t metadataOverhead = 145;
inline constexpr std::size_t referenceEntrySize = 68;

struct SealedMetadata {
  crypto::Bytes objectID;  // 32 fresh bytes
  crypto::Bytes envelope;
};

// Seals `plaintext` as revision `number` of record `recordID`. Throws
// validation ("NativeCrypto", 18) unless recordID and key are 32 bytes, the
// kind is 1 or (2 with number 0), and the plaintext is 1..65,391 bytes;
// nothing is drawn or written then. With a reservation directory, the
// marker "<hex object id>.reserved" (one byte 0x01) is created there durably
// before anything is encrypted; its PosixError (EEXIST included) ends the
// sealing, and the marker stays in every later outcome.
SealedMetadata sealMetadata(crypto::ByteView plaintext, crypto::ByteView recordID,
                            std::uint64_t number, crypto::ByteView key, std::uint8_t kind,
                            const std::optional<std::filesystem::path>& reservationDirectory);

// id || SHA-256(object) || length of object as 4 bytes. `object` is the
// envelope as stored, never its plaintext.
crypto::Bytes referenceEntry(crypto::ByteView id, crypto::ByteView object);

// Opens a stored envelope named by `reference` (a 68-byte entry). The length
// and digest must match the entry: validation ("NativeCatalog", 8); magic,
// kind, record id, number and object id must be the expected ones: 10; L
// must be 1..65,391 with the object exactly L + 145 bytes: 12. A wrong key
// or altered bytes fail authentication: crypto::CryptoError.
crypto::Bytes openMetadata(crypto::ByteView object, crypto::ByteView reference, std::uint8_t kind,
                           crypto::ByteView recordID, std::uint64_t number, crypto::ByteView key);

}  // namespace riduve::NativeCrypto

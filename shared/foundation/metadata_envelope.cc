/*
 * Seals a plaintext into an envelope under a key derived for that one object, and opens such an
 * envelope against its reference entry. Both directions derive the key through objectKey from the
 * same header bytes, so they must agree on the layout exactly. Opening checks the reference's
 * length and digest, then the identifying fields, then the length field, and decrypts last;
 * plaintext is returned only once authentication succeeds.
 */
#include "shared/foundation/metadata_envelope.h"

#include "platform/crypto/aead.h"
#include "platform/crypto/error.h"
#include "platform/crypto/hkdf.h"
#include "platform/crypto/sha256.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/native_failure.h"

namespace riduve::NativeCrypto {

namespace {

constexpr std::string_view kMagic = "OMBXMD01";
// The key label is hashed with its trailing zero byte (23 bytes).
constexpr std::string_view kKeyLabel{"riduve-metadata-v1/key\0", 23};
// 8 + 1 + 32 + 8 + 32 + 32 + 12 + 4 = 129; the 16-byte tag brings the overhead to 145.
constexpr std::size_t kHeaderSize = 129;
constexpr std::size_t kBindingStart = 8;
// Kind, record id, number and object id: 1 + 32 + 8 + 32 = 73. The salt follows them and enters
// the derivation separately.
constexpr std::size_t kBindingSize = 73;

crypto::SecretBytes objectKey(crypto::ByteView key, crypto::ByteView salt, crypto::ByteView binding) {
  NativeByteWriter info;
  info.append(kKeyLabel);
  info.append(binding);
  return crypto::hkdf_sha256(key, salt, info.bytes(), 32);
}

// The sizes are compared first because this form of std::equal would read past the end of a
// shorter `b`.
bool equalBytes(crypto::ByteView a, crypto::ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

SealedMetadata sealMetadata(crypto::ByteView plaintext, crypto::ByteView recordID,
                            std::uint64_t number, crypto::ByteView key, std::uint8_t kind,
                            const std::optional<std::filesystem::path>& reservationDirectory) {
  // The plaintext cap makes the largest envelope 65,391 + 145 = 65,536 bytes.
  if (recordID.size() != 32 || key.size() != 32 || !(kind == 1 || (kind == 2 && number == 0)) ||
      plaintext.empty() || plaintext.size() > metadataMaxPlaintext) {
    throw NativeFailure::validation("NativeCrypto", 18);
  }
  // Fresh values on each call give every envelope its own key, even for the same plaintext and
  // record.
  auto objectID = NativeProfile::randomBytes(32);
  auto salt = NativeProfile::randomBytes(32);
  auto nonce = NativeProfile::randomBytes(12);
  if (reservationDirectory) {
    // The identifier is recorded before the object exists, so a caller that
    // stops early can still tell which identifiers it drew.
    const crypto::Bytes marker{0x01};
    NativeProfile::createFile(marker, *reservationDirectory / (NativeProfile::hex(objectID) + ".reserved"));
  }
  NativeByteWriter envelope;
  envelope.append(kMagic);
  envelope.appendByte(kind);
  envelope.append(recordID);
  envelope.appendInteger(number, 8);
  envelope.append(objectID);
  envelope.append(salt);
  envelope.append(nonce);
  envelope.appendInteger(plaintext.size(), 4);
  auto sealed = envelope.take();
  // This view points into `sealed`, so it may be used only until the insert below, which can
  // reallocate the buffer.
  auto header = crypto::ByteView(sealed).first(kHeaderSize);
  auto derived = objectKey(key, salt, header.subspan(kBindingStart, kBindingSize));
  auto ciphertext = crypto::aead_seal(crypto::AeadAlgorithm::aes_256_gcm, derived, nonce, header, plaintext);
  sealed.insert(sealed.end(), ciphertext.begin(), ciphertext.end());
  return SealedMetadata{std::move(objectID), std::move(sealed)};
}

crypto::Bytes referenceEntry(crypto::ByteView id, crypto::ByteView object) {
  NativeByteWriter entry;
  entry.append(id);
  entry.append(crypto::sha256(object));
  entry.appendInteger(object.size(), 4);
  return entry.take();
}

crypto::Bytes openMetadata(crypto::ByteView object, crypto::ByteView reference, std::uint8_t kind,
                           crypto::ByteView recordID, std::uint64_t number, crypto::ByteView key) {
  if (reference.size() != referenceEntrySize) throw NativeFailure::validation("NativeCatalog", 8);
  NativeByteReader entry(reference);
  auto expectedID = entry.readView(32);
  auto expectedDigest = entry.readView(32);
  auto expectedLength = entry.readInteger(4);
  // The length is compared first, so an object of the wrong size is refused without being hashed.
  if (object.size() != expectedLength ||
      !crypto::constant_time_equal(crypto::sha256(object), expectedDigest)) {
    throw NativeFailure::validation("NativeCatalog", 8);
  }
  NativeByteReader reader(object);
  auto magic = reader.readView(8);
  // Each read advances the reader, so the order of these operands is the field order of the
  // envelope and cannot be changed. When all match, the reader stands at byte 81, the start of the
  // salt. For kind 2 the caller's `number` is ignored and zero is expected.
  if (!equalBytes(magic, crypto::bytes_of(kMagic)) || reader.readInteger(1) != kind ||
      !equalBytes(reader.readView(32), recordID) || reader.readInteger(8) != (kind == 2 ? 0 : number) ||
      !equalBytes(reader.readView(32), expectedID)) {
    throw NativeFailure::validation("NativeCatalog", 10);
  }
  auto salt = reader.readView(32);
  auto nonce = reader.readView(12);
  auto length = reader.readInteger(4);
  // This bounds the length before it sizes the plaintext buffer; a length of 100 requires an
  // object of exactly 245 bytes.
  if (length < 1 || length > metadataMaxPlaintext || object.size() != length + metadataOverhead) {
    throw NativeFailure::validation("NativeCatalog", 12);
  }
  auto sealed = reader.readView(static_cast<std::int64_t>(length + crypto::kAeadTagSize));
  reader.requireEnd();
  // The whole header is the associated data, so a change to the magic or the length, which the key
  // derivation does not cover, also fails authentication.
  auto header = object.first(kHeaderSize);
  auto derived = objectKey(key, salt, header.subspan(kBindingStart, kBindingSize));
  crypto::Aead aead(crypto::AeadAlgorithm::aes_256_gcm, derived);
  crypto::Bytes plaintext(length);
  if (!aead.open(nonce, header, sealed, plaintext.data())) {
    // Whatever was written to the buffer has not been authenticated, so it is wiped before the
    // exception releases it.
    crypto::wipe(plaintext.data(), plaintext.size());
    throw crypto::CryptoError("authentication failure");
  }
  return plaintext;
}

}  // namespace riduve::NativeCrypto

// Temporary: the account identity record until the foundation's record lands.
#pragma once

#include <stdexcept>

#include "platform/crypto/secret.h"
#include "platform/crypto/sha256.h"
#include "shared/foundation/native_failure.h"

namespace riduve {

struct NativeAccountIdentity {
  crypto::Bytes account;
  crypto::Bytes recoverySigningPublic;
  crypto::Bytes recoveryWrappingPublic;

  void validate() const {
    if (account.size() != 32 || recoverySigningPublic.size() != 32 || recoveryWrappingPublic.size() != 32) {
      throw NativeFailure::validation("NativeAccountIdentity", 1);
    }
    crypto::Bytes input = {'R', 'i', 'd', 'u', 'v', 'e', ' ', 'a', 'c', 'c', 'o', 'u', 'n', 't', ' ', 'v', '1', ' ', 'i', 'd', 0};
    input.insert(input.end(), recoverySigningPublic.begin(), recoverySigningPublic.end());
    const crypto::Digest digest = crypto::sha256(input);
    if (!std::equal(digest.begin(), digest.end(), account.begin())) throw NativeFailure::validation("NativeAccountIdentity", 2);
  }
};

}  // namespace riduve

#include <optional>
#include <vector>
namespace riduve {
struct NativeCheckpoint {
  crypto::Bytes authorityFrame;
  crypto::Bytes catalogFrame;
  std::optional<std::vector<crypto::Bytes>> authorityHistory;
  std::optional<std::vector<crypto::Bytes>> catalogHistory;
  std::optional<crypto::Bytes> projection;
};
}  // namespace riduve

#include "platform/crypto/aead.h"
#include "platform/crypto/hkdf.h"
#include "platform/crypto/random.h"
#include "shared/foundation/native_byte_reader.h"
namespace riduve::NativeCrypto {
inline std::pair<crypto::Bytes, crypto::Bytes> sealMetadata(crypto::ByteView plaintext, crypto::ByteView recordID,
                                                            std::uint64_t number, crypto::ByteView key,
                                                            std::uint8_t kind) {
  crypto::Bytes id = crypto::random_bytes(32), salt = crypto::random_bytes(32), nonce = crypto::random_bytes(12);
  NativeByteWriter binding;
  binding.appendByte(kind);
  binding.append(recordID);
  binding.appendInteger(number, 8);
  binding.append(id);
  NativeByteWriter header;
  header.append(std::string_view("OMBXMD01"));
  header.append(binding.bytes());
  header.append(salt);
  header.append(nonce);
  header.appendInteger(plaintext.size(), 4);
  NativeByteWriter info;
  info.append(std::string_view("riduve-metadata-v1/key"));
  info.appendByte(0);
  info.append(binding.bytes());
  const crypto::SecretBytes derived = crypto::hkdf_sha256(key, salt, info.bytes(), 32);
  crypto::Bytes sealed =
      crypto::aead_seal(crypto::AeadAlgorithm::aes_256_gcm, derived, nonce, header.bytes(), plaintext);
  crypto::Bytes envelope = header.take();
  envelope.insert(envelope.end(), sealed.begin(), sealed.end());
  return {id, envelope};
}
inline crypto::Bytes referenceEntry(crypto::ByteView id, crypto::ByteView object) {
  NativeByteWriter out;
  out.append(id);
  const crypto::Digest digest = crypto::sha256(object);
  out.append(digest);
  out.appendInteger(object.size(), 4);
  return out.take();
}
}  // namespace riduve::NativeCrypto

// Ed25519 signatures with raw keys: the 32-byte private seed and the 32-byte
// public key.
#pragma once

#include <array>

#include "platform/crypto/secret.h"
#include "platform/crypto/x25519.h"

namespace riduve::crypto {

using Signature64 = std::array<std::uint8_t, 64>;

struct Ed25519KeyPair {
  SecretBytes private_key;  // 32-byte seed
  PublicKey32 public_key;
};

Ed25519KeyPair ed25519_generate();
// Throws std::invalid_argument when `private_key` is not 32 bytes.
PublicKey32 ed25519_public_key(ByteView private_key);
Signature64 ed25519_sign(ByteView private_key, ByteView message);
// False for a key or signature of the wrong length, a non-canonical
// encoding or a signature that does not verify.
[[nodiscard]] bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace riduve::crypto

// X25519 key agreement with raw 32-byte keys.
#pragma once

#include <array>
#include <optional>

#include "platform/crypto/secret.h"

namespace riduve::crypto {

using PublicKey32 = std::array<std::uint8_t, 32>;

struct X25519KeyPair {
  SecretBytes private_key;  // 32 bytes
  PublicKey32 public_key;
};

X25519KeyPair x25519_generate();
// Throws std::invalid_argument when `private_key` is not 32 bytes.
PublicKey32 x25519_public_key(ByteView private_key);
// The shared secret, or nothing when `peer_public` is not 32 bytes or the
// result is all zeros (a low-order point).
std::optional<SecretBytes> x25519(ByteView private_key, ByteView peer_public);

}  // namespace riduve::crypto

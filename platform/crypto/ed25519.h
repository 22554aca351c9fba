// Ed25519 signatures with raw keys: the 32-byte private seed and the 32-byte
// public key.
#pragma once

#include <array>
#include <memory>

#include "platform/crypto/secret.h"
#include "platform/crypto/x25519.h"

struct evp_pkey_st;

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

// A raw public key decoded once, for checking many signatures by one
// signer. verify() answers as ed25519_verify would with the raw key; a key
// that does not load verifies nothing. verify() may be called from many
// threads at once.
class Ed25519PublicKey {
 public:
  explicit Ed25519PublicKey(ByteView public_key);
  ~Ed25519PublicKey();
  Ed25519PublicKey(Ed25519PublicKey&&) noexcept;
  Ed25519PublicKey& operator=(Ed25519PublicKey&&) noexcept;
  Ed25519PublicKey(const Ed25519PublicKey&) = delete;
  Ed25519PublicKey& operator=(const Ed25519PublicKey&) = delete;

  [[nodiscard]] bool verify(ByteView message, ByteView signature) const;

 private:
  evp_pkey_st* key_ = nullptr;  // owned; null when the key did not load
};

}  // namespace riduve::crypto

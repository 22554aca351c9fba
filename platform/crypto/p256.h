// ECDSA over P-256 with SHA-256 (COSE ES256), for passkeys: checking a
// public key before it is enrolled, and the keys of the development
// passkey authenticator.
#pragma once

#include "platform/crypto/secret.h"

namespace riduve::crypto {

struct P256KeyPair {
  SecretBytes private_key;  // the key in OpenSSL's DER form
  Bytes public_key;         // 65 bytes: 0x04, x, y
};

P256KeyPair p256_generate();
// The DER signature of SHA-256(message). A private key that does not load:
// CryptoError.
Bytes p256_sign(ByteView private_key, ByteView message);
// True when `public_key` is 65 bytes, 0x04, x, y, of a point on the curve.
[[nodiscard]] bool p256_valid_point(ByteView public_key);

}  // namespace riduve::crypto

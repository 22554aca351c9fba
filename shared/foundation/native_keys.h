// The account's key hierarchy. Everything an account owns is rooted in 16
// bytes of recovery entropy: HKDF derives the recovery signing (Ed25519)
// and wrapping (X25519) keys from it, and the account identifier is a
// digest of the recovery signing public key. Each device adds fresh device
// keys, and the first epoch key and root directory identifier are drawn
// fresh at creation.
//
// Private keys are held as their raw 32 bytes (the Ed25519 seed, the X25519
// scalar) in wiping buffers.
#pragma once

#include "platform/crypto/secret.h"

namespace riduve::NativeKeys {

struct RecoveryKeys {
  crypto::SecretBytes signing;   // raw Ed25519 private key
  crypto::SecretBytes wrapping;  // raw X25519 private key
};

// The recovery keys of `entropy`. Throws validation ("NativeKeys", 28)
// unless the entropy is 16 bytes. The same entropy always gives the same
// keys: recovery on another machine relies on this.
RecoveryKeys recoveryKeys(crypto::ByteView entropy);

// SHA-256 of "Riduve account v1 id" and one zero byte, then the raw public
// key of `signing` (an Ed25519 private key). Throws std::invalid_argument
// for a key that is not 32 bytes.
crypto::Bytes accountID(crypto::ByteView signing);
// The same from the public key itself.
crypto::Bytes accountIDFromPublic(crypto::ByteView signingPublic);

// The device identifier: SHA-256 of the device statement
// ["riduve-account-v1", origin, "device", hex account, hex signing public,
//  hex wrapping public].
crypto::Bytes deviceStatementDigest(crypto::ByteView account, crypto::ByteView signingPublic,
                                    crypto::ByteView wrappingPublic);

// The six values an account is created, recovered or deleted with.
// Move-only; never persisted whole, never printed.
class Material {
 public:
  // Recovery keys from `entropy`; fresh device keys, then 32 random bytes of
  // epoch key and 32 of root directory identifier. Failures as
  // recoveryKeys() and as random bytes.
  explicit Material(crypto::ByteView entropy);

  // Rebuilds material from stored values without drawing anything: the
  // recovery keys from `entropy`, the device keys loaded from their raw
  // bytes (std::invalid_argument when one does not load), epoch key and
  // root directory identifier copied unchecked.
  static Material restore(crypto::ByteView entropy, crypto::ByteView deviceSigning,
                          crypto::ByteView deviceWrapping, crypto::ByteView epochKey,
                          crypto::ByteView rootDirectoryID);

  Material(Material&&) = default;
  Material& operator=(Material&&) = default;
  Material(const Material&) = delete;
  Material& operator=(const Material&) = delete;

  const crypto::SecretBytes& recoverySigning() const { return recoverySigning_; }
  const crypto::SecretBytes& recoveryWrapping() const { return recoveryWrapping_; }
  const crypto::SecretBytes& deviceSigning() const { return deviceSigning_; }
  const crypto::SecretBytes& deviceWrapping() const { return deviceWrapping_; }
  const crypto::SecretBytes& epochKey() const { return epochKey_; }
  const crypto::Bytes& rootDirectoryID() const { return rootDirectoryID_; }

  // accountID(recoverySigning()).
  crypto::Bytes accountID() const;
  // The device identifier of these keys.
  crypto::Bytes deviceStatementDigest() const;

 private:
  Material() = default;

  crypto::SecretBytes recoverySigning_;
  crypto::SecretBytes recoveryWrapping_;
  crypto::SecretBytes deviceSigning_;
  crypto::SecretBytes deviceWrapping_;
  crypto::SecretBytes epochKey_;
  crypto::Bytes rootDirectoryID_;
};

}  // namespace riduve::NativeKeys

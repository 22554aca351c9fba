// A passkey sign-in as the account client sends it: what one assertion
// returned, bound to a fresh nonce and the time it was made, the challenge
// the assertion signs, and the "passkey-unlock" statement that carries it to
// the account service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/crypto/secret.h"

namespace riduve {

// Move-only (through its PRF output): that output opens the account's
// recovery lock, so it lives in a wiping buffer, is never copied and is
// compared, where at all, in constant time.
struct NativePasskeySignIn {
  crypto::Bytes credential;         // the credential identifier that answered
  crypto::Bytes userHandle;
  crypto::Bytes authenticatorData;  // raw
  crypto::Bytes clientData;         // the raw client data JSON
  crypto::Bytes signature;          // the assertion signature
  std::optional<crypto::SecretBytes> prf;  // the first PRF output, when evaluated
  bool securityKey = false;
};

struct NativePasskeyProof {
  NativePasskeySignIn signIn;
  crypto::Bytes nonce;      // 16 random bytes made for this ceremony
  std::uint64_t issued = 0; // whole seconds since 1970 when the nonce was made

  // The 32-byte assertion challenge: SHA-256 of the canonical statement
  // ["riduve-account-v1", origin, "passkey-get", hex nonce, decimal issued].
  // A nonce that is not 16 bytes: NativeFailure validation
  // ("NativePasskey", kChallengeNonce).
  static crypto::Bytes challenge(crypto::ByteView nonce, std::uint64_t issued);
  static constexpr unsigned kChallengeNonce = 133;
};

namespace NativePasskey {

// The canonical statement ["riduve-account-v1", origin, "passkey-unlock",
// hex account, hex credential, hex nonce, decimal issued, hex authenticator
// data, hex client data, hex signature]. Lengths are not checked.
std::string unlockStatement(crypto::ByteView account, const NativePasskeyProof& proof);

}  // namespace NativePasskey
}  // namespace riduve

// What answers a passkey ceremony behind the passkey sheets: a security key
// over USB or NFC, or (in the development flavour) the software
// authenticator. The sheets write the client data, hash it, choose the
// providers and turn their answers into the passkey layer's values; a
// provider only talks to its authenticator.
//
// Contract of every provider:
//   - Both operations block until the authenticator answers. `stop` is
//     requested when the user cancels; the provider then ends as soon as it
//     can with PasskeyProviderClosed.
//   - A ceremony the user closed, or one the authenticator gave up on
//     because nobody answered in time, ends with PasskeyProviderClosed (the
//     sheets tell the two apart by the time since the start).
//   - Any other failure of the authenticator is NativePasskeySheetFailed
//     with a code of passkey_failures.h; answers that are not what was
//     asked for are NativeFailure::invalidInput.
#pragma once

#include <array>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/crypto/secret.h"
#include "platform/crypto/sha256.h"

namespace riduve {

// The ceremony ended without an answer: closed by the user, or timed out by
// the authenticator.
struct PasskeyProviderClosed : std::exception {
  const char* what() const noexcept override { return "passkey ceremony closed"; }
};

struct PasskeyProviderRegistration {
  crypto::Digest clientDataHash;
  crypto::Bytes userID;
  std::string userName;
};

struct PasskeyProviderCredential {
  crypto::Bytes attestationObject;  // {"fmt", "attStmt", "authData"}
  crypto::Bytes id;
};

struct PasskeyProviderAssertion {
  crypto::Digest clientDataHash;
  // The authenticator's HMAC secret salt that gives the WebAuthn PRF's
  // first output (see NativePasskey::hmacSecretSalt).
  crypto::Digest prfSalt;
  // Empty: any discoverable credential of the relying party.
  std::vector<crypto::Bytes> allowedCredentials;
};

// Move-only: the PRF output is the key material of the recovery lock.
struct PasskeyProviderSignature {
  crypto::Bytes credential;
  crypto::Bytes userHandle;
  crypto::Bytes authenticatorData;
  crypto::Bytes signature;
  std::optional<crypto::SecretBytes> prf;  // absent when the authenticator has none
};

class PasskeyProvider {
 public:
  virtual ~PasskeyProvider() = default;

  // True for hardware security keys.
  virtual bool securityKey() const = 0;
  virtual PasskeyProviderCredential makeCredential(const PasskeyProviderRegistration& request,
                                                   std::stop_token stop) = 0;
  virtual PasskeyProviderSignature getAssertion(const PasskeyProviderAssertion& request, std::stop_token stop) = 0;
};

}  // namespace riduve

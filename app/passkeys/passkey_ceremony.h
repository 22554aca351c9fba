// The passkey ceremony: registering a new passkey and asking one for an
// assertion with the PRF extension. The setup model holds one (or none,
// which turns every passkey path off); the passkey settings and account
// deletion reach the authenticator through the same object.
//
// Contract of every implementation:
//   - The operations block until the ceremony ends; callers run them on a
//     worker thread, never on the main thread. An implementation that
//     shows a window or asks for a PIN arranges that on the main thread
//     itself.
//   - One ceremony at a time: a call while another runs fails at once with
//     NativeFailure validation ("RiduvePasskeySheets", kCeremonyRunning) and
//     leaves the running one undisturbed.
//   - A ceremony the user closes ends with NativePasskeyCancelled, one that
//     ran out of time (115 s) with NativePasskeySheetTimedOut, any other
//     failure of the authenticator with NativePasskeySheetFailed
//     (passkey_failures.h). cancel() ends a running ceremony as closed by
//     the user; with none running it does nothing. It may be called from
//     any thread.
//   - Every request names the service's relying-party identifier.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/passkeys/passkey_credential.h"
#include "platform/crypto/secret.h"
#include "shared/account/passkey_proof.h"

namespace riduve {

// What a registration asks for.
struct NativePasskeyRegistration {
  crypto::Bytes challenge;  // 32 random bytes
  crypto::Bytes userID;     // NativePasskey::newUserHandle of the account
  std::string userName;     // "Riduve account " + the first 8 hex digits of the account id
};

// What an assertion asks for.
struct NativePasskeyAssertion {
  crypto::Bytes challenge;  // NativePasskeyProof::challenge
  crypto::Bytes prfSalt;    // NativePasskey::prfSalt, the first and only PRF salt
  // Empty: any discoverable passkey of the relying party.
  std::vector<crypto::Bytes> allowedCredentials;
  // false: platform passkey providers only; true: security keys only;
  // nothing: both.
  std::optional<bool> securityKey;
};

class NativePasskeyCeremony {
 public:
  static constexpr unsigned kCeremonyRunning = 69;

  virtual ~NativePasskeyCeremony() = default;

  // Registers a passkey; registration only asks whether PRF is supported
  // (the confirming assertion finds out). Fails as the contract says, and
  // with the attestation's parsing failures.
  virtual NativePasskeyCredential registerPasskey(const NativePasskeyRegistration& request) = 0;

  // Asks a passkey to sign the challenge and evaluate PRF with the salt. A
  // missing PRF output is no failure here; callers refuse it
  // (NativePasskeyNoPRF).
  virtual NativePasskeySignIn assertPasskey(const NativePasskeyAssertion& request) = 0;

  // Ends the running ceremony as cancelled by the user.
  virtual void cancel() = 0;

  // Tells the system's credential store, one by one, that the relying party
  // no longer knows these passkeys (after the account is deleted). Never
  // fails; a failed report is dropped and the next one follows.
  virtual void reportRemoved(const std::vector<crypto::Bytes>& credentials) = 0;
};

}  // namespace riduve

// The calls the security-key provider makes to a FIDO2 device, apart from
// the provider so that everything around them (choosing the algorithm,
// asking for the PIN, cancelling, mapping errors) runs in tests without a
// key. The libfido2 implementation (libfido2Devices) is only a translation
// of these structures to and from libfido2's objects.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/secret.h"
#include "platform/crypto/sha256.h"

namespace riduve {

struct SecurityKeyMakeRequest {
  crypto::Digest clientDataHash;
  std::string relyingParty;
  crypto::Bytes userID;
  std::string userName;
  int coseAlgorithm = -7;  // ES256 (-7) or EdDSA (-8)
  // The PIN that verifies the user, when the key asks for one; null
  // otherwise. Valid during the call only.
  const char* pin = nullptr;
};

struct SecurityKeyMade {
  crypto::Bytes authenticatorData;  // raw, as signed
  crypto::Bytes id;
};

struct SecurityKeyGetRequest {
  crypto::Digest clientDataHash;
  std::string relyingParty;
  std::vector<crypto::Bytes> allowedCredentials;
  crypto::Digest hmacSalt;
  const char* pin = nullptr;  // as for registrations
};

struct SecurityKeyGot {
  crypto::Bytes id;
  crypto::Bytes userID;
  crypto::Bytes authenticatorData;  // raw
  crypto::Bytes signature;
  // The first output: it opens the account's recovery lock, so it is kept
  // in a wiping buffer from the moment it leaves the library.
  std::optional<crypto::SecretBytes> hmacSecret;
};

// One opened device. Registrations ask for a resident key, user
// verification and the hmac-secret extension; assertions ask for user
// verification and hmac-secret with one salt. Both return libfido2's
// result code (FIDO_OK is 0) and block until the device answers.
class SecurityKeyDevice {
 public:
  virtual ~SecurityKeyDevice() = default;
  // True when the device verifies its user by PIN only (a PIN is set and
  // it has no built-in verification such as a fingerprint).
  virtual bool needsPin() = 0;
  virtual int makeCredential(const SecurityKeyMakeRequest& request, SecurityKeyMade& made) = 0;
  virtual int getAssertion(const SecurityKeyGetRequest& request, SecurityKeyGot& got) = 0;
  // Asks the device to abandon the running request; from any thread.
  virtual void cancel() = 0;
};

class SecurityKeyDevices {
 public:
  virtual ~SecurityKeyDevices() = default;
  // Paths of the FIDO2 devices present now.
  virtual std::vector<std::string> present() = 0;
  // The device at `path`, or null when it cannot be opened (it was pulled
  // out since).
  virtual std::unique_ptr<SecurityKeyDevice> open(const std::string& path) = 0;
};

// The devices libfido2 finds (USB HID, and NFC where the library has it).
std::unique_ptr<SecurityKeyDevices> libfido2Devices();

}  // namespace riduve

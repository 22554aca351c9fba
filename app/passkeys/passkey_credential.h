// A passkey as its registration returned it: what the setup and the passkey
// settings store and send to the service. The attestation object it is read
// from, and the display names of known providers, belong to the credential
// parser.
#pragma once

#include <string>

#include "platform/crypto/secret.h"

namespace riduve {

struct NativePasskeyCredential {
  crypto::Bytes id;          // the credential id
  std::string algorithm;     // "ed25519" or "es256"
  crypto::Bytes publicKey;
  crypto::Bytes aaguid;      // 16 bytes: the authenticator's model
  bool securityKey = false;  // a hardware security key answered

  friend bool operator==(const NativePasskeyCredential&, const NativePasskeyCredential&) = default;
};

}  // namespace riduve

// A passkey as its registration returned it: what the setup and the passkey
// settings store and send to the service, read from the authenticator's
// attestation object, and the display name of the provider that made it.
#pragma once

#include <map>
#include <string>

#include "platform/crypto/secret.h"

namespace riduve {

struct NativePasskeyCredential {
  crypto::Bytes id;          // the credential id
  std::string algorithm;     // "ed25519" or "es256"
  crypto::Bytes publicKey;   // 32 bytes (Ed25519), or 65: 0x04, x, y (P-256)
  crypto::Bytes aaguid;      // 16 bytes: the authenticator's model
  bool securityKey = false;  // a hardware security key answered

  // Reads a registration's attestation object, checked against the
  // credential id the authenticator reported:
  //   - the authenticator data must be for NativePasskey::kRelyingParty,
  //     show that a user was present, and carry attested credential data
  //     for exactly `id`;
  //   - the key must be Ed25519 (COSE OKP, EdDSA) or P-256 (COSE EC2, ES256,
  //     a point on the curve);
  //   - `id` must be 1 to 1,023 bytes (longer ids would not fit the
  //     service's passkey list).
  // The attestation statement is not verified (no attestation is asked).
  // Throws NativeFailure: validation (NativePasskey::kUnit, the lines below
  // and those of CBORReader) or invalidInput (no authenticator data, data
  // under 55 bytes, a map key that is not UTF-8, a tag, an unsupported or
  // incomplete key, an id of 0 or more than 1,023 bytes).
  static NativePasskeyCredential fromAttestation(crypto::ByteView attestationObject, crypto::ByteView id,
                                                 bool securityKey);

  static constexpr unsigned kSecondAuthData = 159;
  static constexpr unsigned kNotForRelyingParty = 166;  // rp hash differs, no user-present or attested data flag
  static constexpr unsigned kCredentialMismatch = 168;  // id too long for the data, or another id
  static constexpr unsigned kNotAMap = 325;             // object or key not a map of at most 64 entries
  static constexpr unsigned kNotBytes = 330;            // "authData", x or y not a byte string
  static constexpr unsigned kKeyNotText = 335;          // an attestation-object key not a text string
  static constexpr unsigned kNotAnInteger = 341;        // a COSE label or integer value not below 2^32
  static constexpr unsigned kTrailingBytes = 356;

  static constexpr std::size_t kMaxIdLength = 1023;

  // The provider's name for this credential's AAGUID; otherwise "Security
  // key" for a security key and "Passkey" for anything else.
  std::string providerName() const;

  // Lower-case hex AAGUID → provider name, of the providers this product
  // knows by name.
  static const std::map<std::string, std::string>& knownProviders();

  friend bool operator==(const NativePasskeyCredential&, const NativePasskeyCredential&) = default;
};

}  // namespace riduve

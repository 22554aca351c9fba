// Passkey display names, sealed so the storage service never reads them, and
// the passkey records the service lists.
//
// A name is 1 to 64 UTF-8 bytes without a zero byte. Sealed, it is 92 bytes:
// a 12-byte random nonce, the AES-256-GCM ciphertext of the name padded with
// zero bytes to 64, and the 16-byte tag. The key is derived from the
// account's epoch key of the epoch the name was sealed in; the associated
// data binds the account, the credential and that epoch, so a sealed name
// moved to another record, account or epoch does not open.
//
// Failures: NativeFailure validation ("NativePasskey", line) with the lines
// below; invalidInput for an opened name that is not a valid name; a sealed
// name that does not authenticate is crypto::CryptoError, as the cipher
// layer reports every failed opening. Nothing
// here keeps state; every function may run on any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/secret.h"

namespace riduve {

// One passkey registered on the account, as the service lists it.
struct NativePasskeyEntry {
  crypto::Bytes credential;  // the credential identifier: the entry's identity
  double created = 0;        // when it was added, seconds since 1970
  std::uint64_t epoch = 0;   // the key epoch its name was sealed in
  crypto::Bytes sealedName;  // 92 bytes
  std::optional<std::string> name;  // absent when the name does not open here

  friend bool operator==(const NativePasskeyEntry&, const NativePasskeyEntry&) = default;
};

// The service refused a passkey request; `reason` is its word ("exists",
// "unknown", "limit", ...).
class NativePasskeyRefused : public std::exception {
 public:
  explicit NativePasskeyRefused(std::string reason) : reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }
  const char* what() const noexcept override { return "passkey request refused"; }

 private:
  std::string reason_;
};

namespace NativePasskey {

inline constexpr std::string_view kUnit = "NativePasskey";
inline constexpr unsigned kKeyMaterial = 79;          // input key material not 32 bytes
inline constexpr unsigned kSealedLength = 90;         // sealed name not 92 bytes
inline constexpr unsigned kInvalidName = 112;         // name to seal is not a valid name
inline constexpr unsigned kPadding = 119;             // a non-zero byte after the padding began

inline constexpr std::size_t kSealedNameSize = 92;
inline constexpr std::size_t kNameCapacity = 64;

// The labels of the name key: the salt label is hashed into the HKDF salt,
// the info label is the HKDF info.
inline constexpr std::string_view kNameLabel = "Riduve passkey v1 name";
inline constexpr std::string_view kNameKeyLabel = "Alqmqq ngzexrt k5 qwhu ubk";

// HKDF-SHA256 of 32 bytes of key material with salt SHA-256(salt label) and
// the info label, 32 bytes out. Other key material: validation kKeyMaterial.
crypto::SecretBytes hkdfKey(crypto::ByteView keyMaterial, std::string_view salt, std::string_view info);

// The canonical statement ["riduve-account-v1", origin, "passkey-name", hex
// account, hex credential, decimal epoch]: the associated data of a name.
std::string nameContext(crypto::ByteView account, crypto::ByteView credential, std::uint64_t epoch);

// 1 to 64 UTF-8 bytes holding no zero byte. The bytes are not checked for
// being UTF-8 here; opening a name does that.
bool isValidName(std::string_view name);

// The 92-byte sealed name under a fresh nonce. An invalid name: validation
// kInvalidName, checked first; an epoch key that is not 32 bytes:
// kKeyMaterial.
crypto::Bytes sealName(std::string_view name, crypto::ByteView account, crypto::ByteView credential,
                       std::uint64_t epoch, crypto::ByteView epochKey);

// The name sealed in `sealed`. Checks, in order: the epoch key (kKeyMaterial),
// the length (kSealedLength), authentication (crypto::CryptoError), the
// padding (kPadding), then UTF-8 and isValidName (invalidInput).
std::string openName(crypto::ByteView sealed, crypto::ByteView account, crypto::ByteView credential,
                     std::uint64_t epoch, crypto::ByteView epochKey);

}  // namespace NativePasskey
}  // namespace riduve

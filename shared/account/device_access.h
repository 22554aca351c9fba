// This device's credentials for one account (the keychain item "device").
// Holds private keys: move-only, wiped on release, never printed.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/crypto/secret.h"
#include "shared/account/account_identity.h"
#include "shared/foundation/json_secrets.h"

namespace riduve {

struct NativeDeviceAccess {
  NativeAccountIdentity identity;
  crypto::SecretBytes deviceSigning;   // raw Ed25519 private key, 32 bytes
  crypto::SecretBytes deviceWrapping;  // raw X25519 private key, 32 bytes
  std::uint64_t epoch = 0;
  crypto::SecretBytes epochKey;        // 32 bytes
  crypto::Bytes rootDirectoryID;       // 32 bytes
  std::optional<crypto::SecretBytes> journalKey;  // 32 bytes when present

  NativeDeviceAccess() = default;
  NativeDeviceAccess(NativeDeviceAccess&&) = default;
  NativeDeviceAccess& operator=(NativeDeviceAccess&&) = default;
  NativeDeviceAccess(const NativeDeviceAccess&) = delete;
  NativeDeviceAccess& operator=(const NativeDeviceAccess&) = delete;
  NativeDeviceAccess copy() const;

  // journalKey when present, otherwise epochKey.
  const crypto::SecretBytes& effectiveJournalKey() const;

  // The identity's check (its failure passes through); then 32-byte
  // deviceSigning, deviceWrapping, epochKey, rootDirectoryID and journalKey
  // when present, else validation ("NativeAccount", 69); then both private
  // keys must load (the crypto layer's std::invalid_argument otherwise).
  void validate() const;

  // SHA-256 of the device statement of these keys; the same bytes as
  // NativeKeys::Material::deviceStatementDigest for the same keys. Throws
  // std::invalid_argument when a device key does not load.
  crypto::Bytes deviceID() const;

  // Same identity, device keys, root directory and effective journal key.
  bool sharesJournal(const NativeDeviceAccess& other) const;
  // sharesJournal, and a later epoch, or the same epoch with the same key.
  bool supersedes(const NativeDeviceAccess& other) const;

  // JSON object keyed by the field names; bytes in Base64, epoch a number,
  // journalKey left out when absent. fromJson throws
  // NativeFailure::invalidInput for a missing key or a value of the wrong form.
  nlohmann::ordered_json toJson() const;
  static NativeDeviceAccess fromJson(const nlohmann::json& json);

  // The same form kept out of the JSON library: toJson with an empty
  // string for each of the four keys, which `secrets` lends at `at` plus
  // the member's name; expectSecrets marks them to be moved out when read;
  // fromJson then takes them from `secrets` (invalidInput when one is
  // missing or not Base64).
  nlohmann::ordered_json toJson(JsonSecrets& secrets, const JsonPath& at) const;
  static void expectSecrets(JsonSecrets& secrets, const JsonPath& at);
  // Lends the keys to `secrets` at `at` as toJson does, for a value that
  // already holds their empty strings.
  void lendSecrets(JsonSecrets& secrets, const JsonPath& at) const;
  static NativeDeviceAccess fromJson(const nlohmann::json& json, JsonSecrets& secrets, const JsonPath& at);

  friend bool operator==(const NativeDeviceAccess& a, const NativeDeviceAccess& b);
};

}  // namespace riduve

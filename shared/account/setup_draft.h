// An unfinished account setup (the keychain item "setup-draft"), the passkey
// chosen during it, and the two in-memory enumerations the setup presents.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/crypto/secret.h"
#include "shared/account/device_access.h"
#include "shared/foundation/native_keys.h"
#include "shared/foundation/uuid.h"

namespace riduve {

// A passkey registered during setup. The passkey flow fills and reads it;
// this layer stores and compares it only.
struct NativeSetupPasskey {
  crypto::Bytes credential;
  std::string algorithm;  // "ed25519" or "es256"
  crypto::Bytes publicKey;
  bool securityKey = false;
  std::string name;
  std::optional<crypto::Bytes> locked;
  std::optional<crypto::Bytes> sealedName;

  nlohmann::ordered_json toJson() const;
  static NativeSetupPasskey fromJson(const nlohmann::json& json);

  friend bool operator==(const NativeSetupPasskey&, const NativeSetupPasskey&) = default;
};

// While set, the draft's device cannot be installed. JSON: its text.
enum class NativeSetupGate { phrase, passkey };
std::string_view to_string(NativeSetupGate gate);
// The gate named exactly `text`, or nothing.
std::optional<NativeSetupGate> setupGateFromText(std::string_view text);

// In memory only.
enum class NativeSetupState {
  welcome,
  backupRequired,
  passkeyRequired,
  recoveryRequired,
  creating,
  finalizing,
  ready,
  providerDisabled,
  signedOut,
  unavailable,
};
enum class NativeBackupStep { savePhrase, verifyWords };

// Holds the recovery entropy and the device's private keys: move-only.
struct NativeSetupDraft {
  Uuid installationID;
  crypto::SecretBytes entropy;  // 16 bytes
  NativeDeviceAccess access;
  bool backupConfirmed = false;
  std::optional<crypto::Bytes> creationFrame;  // kind-1 package of 12 items
  std::optional<std::string> voucherCode;      // normalised
  std::optional<NativeSetupPasskey> passkey;
  std::optional<NativeSetupGate> gate;

  NativeSetupDraft() = default;
  NativeSetupDraft(NativeSetupDraft&&) = default;
  NativeSetupDraft& operator=(NativeSetupDraft&&) = default;
  NativeSetupDraft(const NativeSetupDraft&) = delete;
  NativeSetupDraft& operator=(const NativeSetupDraft&) = delete;
  NativeSetupDraft copy() const;

  // The key material rebuilt from the entropy and the access, drawing
  // nothing. Failures as NativeKeys::Material::restore.
  NativeKeys::Material keyMaterial() const;

  // JSON object keyed by the field names: the UUID upper-case, bytes in
  // Base64, absent optionals left out. fromJson throws
  // NativeFailure::invalidInput for a missing key (backupConfirmed
  // included) or a value of the wrong form.
  nlohmann::ordered_json toJson() const;
  static NativeSetupDraft fromJson(const nlohmann::json& json);

  // The same with the entropy and the access's keys kept out of the JSON
  // library, as NativeDeviceAccess does it (the access's under "access").
  nlohmann::ordered_json toJson(JsonSecrets& secrets) const;
  static void expectSecrets(JsonSecrets& secrets);
  static NativeSetupDraft fromJson(const nlohmann::json& json, JsonSecrets& secrets);

  friend bool operator==(const NativeSetupDraft& a, const NativeSetupDraft& b);
};

}  // namespace riduve

// A recovery attempt: one signed change of the account (operation "recover",
// or "recover-replace" when this installation takes the place of a device
// that signed out here), built offline and stored before anything is sent,
// so that a crash, a quit or a lost connection can be followed by finishing,
// repeating or abandoning exactly the same change.
//
// The attempt carries the change whole:
//   preparePayload      OMBXPK01 kind 6: prepare statement, publication
//                       package, plan statement
//   publication package OMBXPK01 kind 2: begin statement, candidate catalog
//                       frame, re-sealed root object, new reference page, an
//                       empty objects list (u32 0), the commitment byte 0,
//                       authority-change package
//   authority-change    OMBXPK01 kind 3: candidate authority statement, its
//                       signature, envelope list, enroll-request statement,
//                       its signature, enroll-accept statement, its signature
//   publicationPayload  the unsigned publish statement
//
// validate() re-derives every statement and package from the record and the
// keys it holds and compares byte for byte. An attempt that passes is
// internally consistent, belongs to the device access it carries and can
// only publish the change it describes. Nothing is cached: every call
// repeats every check.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "platform/crypto/secret.h"
#include "shared/account/device_access.h"
#include "shared/foundation/account_records.h"
#include "shared/foundation/uuid.h"

namespace riduve {

// One sealed metadata object: its 32-byte identifier and its OMBXMD01 bytes.
struct NativeMetadataObjectRecord {
  crypto::Bytes id;
  crypto::Bytes bytes;

  // {"id", "bytes"}, both Base64. fromJson throws NativeFailure::invalidInput
  // for a missing key or a value that is not Base64.
  nlohmann::ordered_json toJson() const;
  static NativeMetadataObjectRecord fromJson(const nlohmann::json& json);
};

struct NativeRecoveryAttempt {
  // Failure locations: validation ("NativeAccountClient", line).
  static constexpr std::string_view kUnit = "NativeAccountClient";
  static constexpr unsigned kChange = 102;        // operation id, operation, subject or epochs
  static constexpr unsigned kPublication = 115;   // prepare, begin, plan, catalog, root or zero items
  static constexpr unsigned kAuthorityItems = 128;  // authority-change items 0 and 1
  static constexpr unsigned kGrantedKey = 132;    // the device's grant holds another key
  static constexpr unsigned kEnrolment = 137;     // enrolment statements or device signatures
  static constexpr unsigned kAcceptance = 159;    // envelope does not commit to the acceptance value
  static constexpr unsigned kCatalog = 163;       // catalog names another page or root object
  static constexpr unsigned kPublish = 170;       // publish statement
  static constexpr unsigned kEnvelopeCount = 187;
  static constexpr unsigned kEnvelopeLength = 191;

  static constexpr std::size_t kMaxEnvelopes = 17;
  static constexpr std::size_t kMaxEnvelopeBytes = 65536;

  Uuid installationID;          // the installation that made the attempt
  NativeDeviceAccess access;    // the access this installation has after the change
  NativeCheckpoint before;      // the head the change is built on, with histories
  NativeCheckpoint candidate;   // the head after the change, with histories and page
  crypto::Bytes operationID;    // 16 bytes: reservation and publication
  crypto::Bytes preparePayload;
  crypto::Bytes publicationPayload;
  NativeMetadataObjectRecord root;  // the re-sealed root directory record
  std::uint64_t currentSize = 0;    // total size of the account's files when made

  NativeRecoveryAttempt() = default;
  NativeRecoveryAttempt(NativeRecoveryAttempt&&) = default;
  NativeRecoveryAttempt& operator=(NativeRecoveryAttempt&&) = default;
  NativeRecoveryAttempt(const NativeRecoveryAttempt&) = delete;
  NativeRecoveryAttempt& operator=(const NativeRecoveryAttempt&) = delete;
  NativeRecoveryAttempt copy() const;

  // The full re-derivation check. In order: the access's own check; both
  // authority frames parse (candidate first); both checkpoints verify with
  // their histories (candidate first); then kChange, package unpacking
  // (the package reader's failures), kPublication, kAuthorityItems, the
  // envelope list (kEnvelopeCount, kEnvelopeLength, the byte reader's
  // failures), the grant set opened for this device (its failures) and
  // kGrantedKey, the enrolment statements (the statement reader's failures)
  // and kEnrolment, this device's envelope (invalidInput when the list is
  // empty or none is addressed to it), kAcceptance, kCatalog, the root
  // record opened with the epoch key (its failures), kPublish.
  void validate() const;

  // The enroll request's expiry (seconds since 1970). Package and statement
  // reader failures pass through; an expiry that is not canonical unsigned
  // decimal throws NativeFailure::invalidInput.
  std::uint64_t enrollmentExpiry() const;

  // The JSON object keyed by the field names: the UUID as text, bytes as
  // Base64, access and checkpoints as their own objects, currentSize a
  // number. fromJson requires every key (unknown keys are ignored) and
  // throws NativeFailure::invalidInput otherwise; it does not validate.
  nlohmann::ordered_json toJson() const;
  static NativeRecoveryAttempt fromJson(const nlohmann::json& json);

  // The same form with the access's keys kept out of the JSON library, as
  // NativeDeviceAccess does it, at {"access", <member>}: toJson lends them
  // to `secrets`; expectSecrets marks them to be moved out when read;
  // fromJson takes them from `secrets`.
  nlohmann::ordered_json toJson(JsonSecrets& secrets) const;
  static void expectSecrets(JsonSecrets& secrets);
  static NativeRecoveryAttempt fromJson(const nlohmann::json& json, JsonSecrets& secrets);
};

}  // namespace riduve

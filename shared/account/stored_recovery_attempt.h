// A recovery attempt as the credential store keeps it in the keychain item
// "recovery-attempt": the record's JSON object, whole, with the fields the
// store's rules read taken out. The device's keys never enter the JSON
// library: the record holds empty strings in their place, and they are
// read from and written into wiping text straight from `access`. The store compares attempts by their
// sorted-key encodings; every attempt it reads or is handed has passed the
// record's full check (NativeRecoveryAttempt::validate), so the keychain
// never holds an attempt that could publish anything but its own change.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/crypto/secret.h"
#include "shared/account/device_access.h"
#include "shared/account/recovery_attempt.h"
#include "shared/foundation/uuid.h"

namespace riduve {

struct NativeStoredRecoveryAttempt {
  nlohmann::json record;    // the whole JSON object, its access keys empty
  Uuid installationID;      // the installation that made the attempt
  NativeDeviceAccess access;  // the device access the recovery installs

  NativeStoredRecoveryAttempt() = default;
  NativeStoredRecoveryAttempt(NativeStoredRecoveryAttempt&&) = default;
  NativeStoredRecoveryAttempt& operator=(NativeStoredRecoveryAttempt&&) = default;
  NativeStoredRecoveryAttempt copy() const;

  // Reads the record from its text, moving the keys out of `text` (they
  // are blanked there): JSON (readJson's failures) holding an object with
  // every key of an attempt ("installationID", "access", "before",
  // "candidate", "operationID", "preparePayload", "publicationPayload",
  // "root", "currentSize"), else NativeFailure invalidInput; then it must
  // decode as a NativeRecoveryAttempt and pass its validate() (their
  // failures pass through).
  static NativeStoredRecoveryAttempt decode(crypto::SecretText& text);
  // The stored form of `attempt`, which must pass validate().
  static NativeStoredRecoveryAttempt of(const NativeRecoveryAttempt& attempt);

  // The platform encoder's compact form with every object's keys sorted:
  // the bytes the keychain item holds and attempts are compared by.
  crypto::SecretText sortedJson() const;
};

}  // namespace riduve

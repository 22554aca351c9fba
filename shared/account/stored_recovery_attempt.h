// A recovery attempt as the credential store keeps it in the keychain item
// "recovery-attempt": the record's JSON object, whole, with the fields the
// store's rules read taken out. The store compares attempts by their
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
  nlohmann::json record;    // the whole JSON object
  Uuid installationID;      // the installation that made the attempt
  NativeDeviceAccess access;  // the device access the recovery installs

  NativeStoredRecoveryAttempt() = default;
  NativeStoredRecoveryAttempt(NativeStoredRecoveryAttempt&&) = default;
  NativeStoredRecoveryAttempt& operator=(NativeStoredRecoveryAttempt&&) = default;
  NativeStoredRecoveryAttempt copy() const;

  // Reads the record: a JSON object holding every key of an attempt
  // ("installationID", "access", "before", "candidate", "operationID",
  // "preparePayload", "publicationPayload", "root", "currentSize"), else
  // NativeFailure invalidInput; then it must decode as a
  // NativeRecoveryAttempt and pass its validate() (their failures pass
  // through).
  static NativeStoredRecoveryAttempt fromJson(const nlohmann::json& record);
  // The stored form of `attempt`, which must pass validate().
  static NativeStoredRecoveryAttempt of(const NativeRecoveryAttempt& attempt);

  // The platform encoder's compact form with every object's keys sorted:
  // the bytes the keychain item holds and attempts are compared by. Wipe
  // the text when done: it holds private keys.
  std::string sortedJson() const;
};

}  // namespace riduve

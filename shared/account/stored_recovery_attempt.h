// A recovery attempt as the credential store keeps it in the keychain item
// "recovery-attempt": the record's JSON object, whole, with the fields the
// store's rules read taken out. The store compares attempts by their
// sorted-key encodings, so it never needs the rest of the record; the
// recovery that builds attempts decodes and checks them fully.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/crypto/secret.h"
#include "shared/account/device_access.h"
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
  // NativeFailure invalidInput; the UUID, the access and both checkpoints
  // must decode (their own failures pass through) and the access must pass
  // validate().
  static NativeStoredRecoveryAttempt fromJson(const nlohmann::json& record);

  // The platform encoder's compact form with every object's keys sorted:
  // the bytes the keychain item holds and attempts are compared by. Wipe
  // the text when done: it holds private keys.
  std::string sortedJson() const;
};

}  // namespace riduve

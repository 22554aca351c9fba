// The state of one recovery of the account, as the recovery flow keeps it
// between its steps: the new device's access, the checkpoint the account
// stood on before and the one the recovery publishes, the operation and
// its reservation and publication bodies, the new root object and the
// account's current stored size (which the committed answer repeats).
//
// The storage client commits and settles an attempt; it trusts none of it
// before validate() passed.
#pragma once

#include <cstdint>

#include "platform/crypto/secret.h"
#include "shared/account/device_access.h"
#include "shared/foundation/account_records.h"
#include "shared/foundation/uuid.h"

namespace riduve {

struct NativeRecoveryAttempt {
  struct Root {
    crypto::Bytes id;      // 32-byte object id
    crypto::Bytes sealed;  // the OMBXMD01 envelope
  };

  Uuid installationID;
  NativeDeviceAccess access;     // the new device
  NativeCheckpoint before;       // the account before the recovery
  NativeCheckpoint candidate;    // what the recovery publishes
  crypto::Bytes operationID;
  crypto::Bytes preparePayload;      // the reservation request's body
  crypto::Bytes publicationPayload;  // "riduve-publication-v1"/"publish", 7 elements
  Root root;
  std::uint64_t currentSize = 0;

  NativeRecoveryAttempt() = default;
  NativeRecoveryAttempt(NativeRecoveryAttempt&&) = default;
  NativeRecoveryAttempt& operator=(NativeRecoveryAttempt&&) = default;
  NativeRecoveryAttempt(const NativeRecoveryAttempt&) = delete;
  NativeRecoveryAttempt& operator=(const NativeRecoveryAttempt&) = delete;

  // Throws unless the attempt is consistent: the access passes its own
  // check; both checkpoints verify for the identity; the new device is a
  // row of the candidate's roster (validation ("NativeRecoveryAttempt",
  // kDeviceNotInRoster)); the reservation body is an OMBXPK01 package of
  // kind 6 and three items whose first is the reservation statement of this
  // account and operation (kPrepareStatement); the publication body is a
  // 7-element publication statement of this account and operation naming
  // the reservation body's digest (kPublication). Failures of the readers
  // pass through.
  void validate() const;

  // Element 6 of the enroll-request statement inside the reservation body
  // (kinds 6, 2 and 3 down to it): the enrollment's expiry in seconds since
  // 1970. A body that does not unpack, or a number that is not canonical
  // decimal: NativeFailure (the readers' failures, invalidInput).
  std::uint64_t enrollmentExpiry() const;

  static constexpr const char* kUnit = "NativeRecoveryAttempt";
  static constexpr unsigned kDeviceNotInRoster = 20;
  static constexpr unsigned kPrepareStatement = 30;
  static constexpr unsigned kPublication = 40;
};

}  // namespace riduve

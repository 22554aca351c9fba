// Temporary: the account identity record until the foundation's record lands.
#pragma once

#include <stdexcept>

#include "platform/crypto/secret.h"
#include "platform/crypto/sha256.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_keys.h"

namespace riduve {

struct NativeAccountIdentity {
  crypto::Bytes account;
  crypto::Bytes recoverySigningPublic;
  crypto::Bytes recoveryWrappingPublic;

  // The sizes are checked before the derivation, so the identifier is computed only from a 32-byte
  // signing key. A wrong length gives code 1 and a mismatched identifier code 2, where
  // account_identity.cc throws 52 and 55 under "NativeAccount".
  void validate() const {
    if (account.size() != 32 || recoverySigningPublic.size() != 32 || recoveryWrappingPublic.size() != 32) {
      throw NativeFailure::validation("NativeAccountIdentity", 1);
    }
    if (NativeKeys::accountIDFromPublic(recoverySigningPublic) != account) throw NativeFailure::validation("NativeAccountIdentity", 2);
  }
};

}  // namespace riduve

#include "shared/foundation/account_records.h"


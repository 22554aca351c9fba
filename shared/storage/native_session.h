// A session of the account service as the storage client holds it: the
// session statement exactly as the service issued it. The storage client
// reads it again for every request (signed_request.h), so a session that
// ran out is noticed at the next one.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/crypto/secret.h"

namespace riduve {

struct NativeSession {
  crypto::Bytes record;

  // {"record": standard Base64}. fromJson: a missing key or a value that is
  // not Base64 is NativeFailure invalidInput.
  nlohmann::ordered_json toJson() const;
  static NativeSession fromJson(const nlohmann::json& json);

  friend bool operator==(const NativeSession&, const NativeSession&) = default;
};

}  // namespace riduve

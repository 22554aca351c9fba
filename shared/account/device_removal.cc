#include <algorithm>

#include "platform/crypto/ed25519.h"
#include "shared/account/account_client.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/native_failure.h"

namespace riduve {

bool NativeAccountClient::deviceRemoved(const NativeDeviceAccess& access) {
  try {
    const std::string deviceHex = NativeProfile::hex(access.deviceID());
    const std::string signingHex = NativeProfile::hex(crypto::ed25519_public_key(access.deviceSigning.view()));
    const std::vector<crypto::Bytes> history = discover(access.identity);
    if (history.empty()) return false;
    const NativeAuthority current(history.back());
    const bool listed = std::any_of(current.roster.begin(), current.roster.end(), [&](const NativeAuthority::Row& row) {
      return row[0] == deviceHex && row[1] == signingHex;
    });
    if (!listed) return true;
    refreshAccess(access);
    return false;
  } catch (const NativeStorageFailure& failure) {
    return failure.value() == NativeStorageFailure::Case::authentication;
  } catch (...) {
    // Only a refusal of the device's credentials tells that it was removed;
    // anything else (the network, a busy service, a malformed answer) says
    // nothing either way, and the caller asks again.
    return false;
  }
}

}  // namespace riduve

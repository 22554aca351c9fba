// Test support: an account standing where a recovery starts. A chain with
// its first device (and, on request, enrolled devices up to a full roster),
// the view a recovery reads with the recovery credential, the current
// authority, the recovery keys, and a new device access one epoch ahead.
#pragma once

#include <cstdint>
#include <optional>

#include "shared/account/account_client.h"
#include "shared/account/recovery_attempt.h"
#include "shared/account/testing/chain_builder.h"
#include "shared/foundation/native_keys.h"

namespace riduve::testing {

class RecoveryScene {
 public:
  // `devices` rostered devices (1 to 16), seeds 1 onward. `pageIdentifiers`
  // payload identifiers named by the reference page (and as payload entries
  // of the view's checkpoint); the page holds the current root entry between
  // two other entries, in order.
  explicit RecoveryScene(std::size_t devices = 2, std::size_t pageIdentifiers = 1, std::uint8_t accountSeed = 7);

  ChainBuilder chain;
  NativeAccountClient::View view;
  NativeKeys::RecoveryKeys keys;
  TestDevice newDevice;  // seed kNewDevice
  // The page's other entries, ordered below and above every object id.
  crypto::Bytes lowEntry;
  crypto::Bytes highEntry;
  Uuid installationID;

  NativeAuthority authority() const;
  // A new access: the keys of device `deviceSeed`, epoch + 1, the scene's
  // new epoch key.
  NativeDeviceAccess access(std::uint8_t deviceSeed = kNewDevice) const;
  // makeRecoveryAttempt over this scene at `now`, for the new device.
  NativeRecoveryAttempt attempt(const std::optional<crypto::Bytes>& replacing = std::nullopt,
                                std::uint64_t now = kNow) const;
  // makeRecoveryAttempt for `access` (of this account) by `installation`.
  NativeRecoveryAttempt attemptFor(const NativeDeviceAccess& access, std::uint64_t currentSize,
                                   const Uuid& installation) const;
  // A reference page: magic, account, the identifiers, u32 0, the entries.
  crypto::Bytes page(const std::vector<crypto::Bytes>& identifiers, const std::vector<crypto::Bytes>& entries) const;
  // The 68-byte root entry of the current catalog.
  crypto::Bytes currentRoot() const;

  static constexpr std::uint64_t kNow = 1'800'000'000;
  static constexpr std::uint8_t kNewDevice = 200;

 private:
  crypto::SecretBytes epochKey_;
};

}  // namespace riduve::testing

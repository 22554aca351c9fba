// Test support: the account layer's run hooks for tests that only open
// account clients and read local state. The connected account's snapshot
// and the sign-out and deletion refusals belong to the layers above; asking
// for them here fails as NativeFailure unavailable.
#pragma once

#include "shared/account/account_run_hooks.h"
#include "shared/foundation/native_failure.h"

namespace riduve::testing {

class LocalRunHooks final : public NativeAccountRunHooks {
 public:
  using NativeAccountRunHooks::NativeAccountRunHooks;
  [[noreturn]] void throwRemovalUncertain() override { throw NativeFailure::unavailable(); }
  [[noreturn]] void throwDeletionBlocked() override { throw NativeFailure::unavailable(); }

 protected:
  const NativeDeviceAccess& snapshotAccess(const NativeAccountSnapshot&) const override {
    throw NativeFailure::unavailable();
  }
};

}  // namespace riduve::testing

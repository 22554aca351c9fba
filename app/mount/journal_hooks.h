// The mount manager's hooks over the installation's real local state: the
// file-system context binds the volume's resource, the journal store runs
// the clean check, and the keychain says whether the installation has a
// device.
#pragma once

#include "app/mount/fskit_mount.h"
#include "shared/account/account_run_hooks.h"
#include "shared/foundation/run_configuration.h"

namespace riduve {

class FSKitJournalHooks final : public FSKitMountHooks {
 public:
  // `run` must have been built with `account`; both must outlive the hooks.
  FSKitJournalHooks(const NativeRun& run, const NativeAccountRunHooks& account) : run_(run), account_(account) {}

  // NativeFSContext::bindResource.
  std::filesystem::path bindResource(const Uuid& installationID) override;
  // NativeFSJournalStore::requireClean for the installation's own journal.
  void requireClean(const Uuid& installationID) override;
  // Whether the installation's credential store holds a device access.
  bool hasDeviceAccess(const Uuid& installationID) override;
  // NativeSignOutError pendingChanges.
  [[noreturn]] void throwPendingChanges() override;

 private:
  const NativeRun& run_;
  const NativeAccountRunHooks& account_;
};

}  // namespace riduve

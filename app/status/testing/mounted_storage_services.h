// What the application gives the storage model for an installation whose
// volume is really mounted: the mount manager, the keychain and the account
// service. Shared by the tests that run the model against the development
// service.
#pragma once

#include <filesystem>
#include <optional>

#include "app/mount/fskit_mount.h"
#include "app/status/storage_model.h"
#include "shared/account/testing/connected_account.h"
#include "shared/storage/account_operations.h"

namespace riduve::testing {

class MountedStorageServices final : public StorageServices {
 public:
  MountedStorageServices(ConnectedInstallation& installation, FSKitMount& mount)
      : installation_(installation), mount_(mount) {}

  std::optional<std::filesystem::path> mountedVolume() override { return mount_.mountedVolume(id()); }
  std::filesystem::path mount() override { return mount_.mount(id()); }
  NativeFSStatus status(bool refresh) override { return NativeFSStatus::fromJson(mount_.status(id(), refresh)); }
  void sync() override { mount_.sync(id()); }
  void setQuitPaused(bool paused) override { mount_.setQuitPaused(id(), paused); }
  std::optional<NativeDeviceAccess> loadDevice() override { return installation_.store().loadDevice(); }
  std::filesystem::path stateDirectory() override { return installation_.stateDirectory(); }
  std::optional<NativeStorageTimeline> serviceTimeline() override {
    std::optional<NativeDeviceAccess> device = installation_.store().loadDevice();
    if (!device) return std::nullopt;
    auto [access, checkpoint] = installation_.client().refreshAccess(*device);
    return NativeAccountOperations::makeStorageClient(installation_.client(), access)->storageTimeline(checkpoint);
  }
  void reveal(const std::filesystem::path&) override {}

 private:
  const Uuid& id() const { return installation_.installationID(); }

  ConnectedInstallation& installation_;
  FSKitMount& mount_;
};

}  // namespace riduve::testing

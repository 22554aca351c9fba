// Test support: an installation's volume mounted as the application mounts
// it, on the development flavour: the flavour's bundle values, the account
// layer's run hooks over the real local state, the run configuration and
// the mount manager starting the flavour's file-system daemon (the one
// built for riduve-account) at <home>/Riduve Dev.
//
// The installation (state directory, configuration, keychain items in the
// file keychain of $XDG_DATA_HOME) is the caller's; the constructor makes
// it this computer's current one (the marker in the app-group container).
// The daemon inherits the environment: build this after anything that sets
// XDG_DATA_HOME, and tests that mount skip first with
// RIDUVE_SKIP_WITHOUT_FUSE(). The destructor unmounts what is mounted.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "app/mount/fskit_mount.h"
#include "app/mount/journal_hooks.h"
#include "platform/bundle/bundle.h"
#include "platform/fs/testing/build_tree.h"
#include "platform/fskit/fuse_connection.h"
#include "platform/fskit/testing/mounted_volume.h"
#include "shared/account/account_run_hooks.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/run_configuration.h"
#include "shared/storage/account_snapshot.h"

namespace riduve::testing {

class DevelopmentMount {
 public:
  DevelopmentMount(const Uuid& installationID, const std::filesystem::path& container)
      : installationID_(installationID) {
    NativeProfile::createFile(crypto::bytes_of(installationID.text()), container / "account-installation");
    char pattern[] = "/tmp/riduve-home-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    home_ = pattern;
    FSKitMount::Configuration configuration{bundle_, buildDirectory() / "tools" / "fs" / "riduve-fs", home_};
    mount_ = std::make_unique<FSKitMount>(run_, journalHooks_, std::move(configuration));
  }
  ~DevelopmentMount() {
    try {
      if (std::optional<std::filesystem::path> mounted = mount_->mountedVolume(installationID_)) {
        try {
          mount_->unmount(*mounted);
        } catch (...) {
          fskit::unmountFuse(*mounted, true);
        }
      }
    } catch (const std::exception& error) {
      ADD_FAILURE() << "unmount: " << error.what();
    }
    mount_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
    if (sessionBus_) ::setenv("DBUS_SESSION_BUS_ADDRESS", sessionBus_->c_str(), 1);
  }
  DevelopmentMount(const DevelopmentMount&) = delete;
  DevelopmentMount& operator=(const DevelopmentMount&) = delete;

  const Uuid& installationID() const { return installationID_; }
  const std::shared_ptr<const Bundle>& bundle() const { return bundle_; }
  NativeAccountRunHooks& accountHooks() { return accountHooks_; }
  NativeRun& run() { return run_; }
  FSKitMount& mount() { return *mount_; }
  const std::filesystem::path& home() const { return home_; }
  // Where the volume mounts.
  std::filesystem::path volume() const { return home_ / "Riduve Dev"; }

 private:
  class RunHooks final : public NativeAccountRunHooks {
   public:
    using NativeAccountRunHooks::NativeAccountRunHooks;

   protected:
    const NativeDeviceAccess& snapshotAccess(const NativeAccountSnapshot& snapshot) const override {
      return snapshot.access;
    }
  };
  // The run reaches the mount manager, which is built after it, through this.
  class MountHandle final : public NativeVolumeMount {
   public:
    explicit MountHandle(std::unique_ptr<FSKitMount>& mount) : mount_(mount) {}
    std::filesystem::path mount(const Uuid& installationID) override { return mount_->mount(installationID); }
    std::optional<std::filesystem::path> mountedVolume(const Uuid& installationID) override {
      return mount_->mountedVolume(installationID);
    }
    void setQuitPaused(const Uuid& installationID, bool paused) override {
      mount_->setQuitPaused(installationID, paused);
    }
    void unmount(const std::filesystem::path& mountPoint) override { mount_->unmount(mountPoint); }

   private:
    std::unique_ptr<FSKitMount>& mount_;
  };

  // Without a session bus the keychain is the file keychain, in this
  // process and in the daemon alike.
  static std::optional<std::string> withoutSessionBus() {
    std::optional<std::string> saved;
    if (const char* value = ::getenv("DBUS_SESSION_BUS_ADDRESS")) saved = value;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    return saved;
  }

  std::optional<std::string> sessionBus_ = withoutSessionBus();
  Uuid installationID_;
  std::shared_ptr<const Bundle> bundle_ = std::make_shared<Bundle>(
      Bundle::load(buildDirectory() / "bundles" / "development" / "app" / "riduve-bundle.json"));
  RunHooks accountHooks_{bundle_};
  std::unique_ptr<FSKitMount> mount_;
  MountHandle mountHandle_{mount_};
  NativeRun run_{&accountHooks_, &mountHandle_, bundle_};
  FSKitJournalHooks journalHooks_{run_, accountHooks_};
  std::filesystem::path home_;
};

}  // namespace riduve::testing

// Test support: the setup over a real mount. The application's hooks over
// the development flavour's mount manager, and another computer of the
// account's owner with its own data directory, home and volume.
//
// Tests that use these skip first with RIDUVE_SKIP_WITHOUT_FUSE(). The
// mount manager and the stores refuse the main actor: build, use and
// destroy these off it.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/fs/mount_table.h"
#include "app/mount/testing/development_mount.h"
#include "app/onboarding/account_setup.h"
#include "app/onboarding/setup_hooks.h"
#include "shared/account/testing/connected_account.h"
#include "shared/account/testing/credential_scratch.h"

namespace riduve::testing {

// Replaces the stand-ins for the application's hooks with its own over
// `mounted`, which outlives the setup: connecting mounts the volume, the
// Finder hooks unmount it, a deletion unmounts it first, and a recovery
// stops the installation's file system before it starts.
inline void useMount(AccountSetupHooks& hooks, DevelopmentMount& mounted) {
  const Uuid id = mounted.installationID();
  hooks.connect = [&mounted, id](const NativeAccountSnapshot& snapshot) {
    try {
      mounted.run().resumeInstallation(snapshot, id);
    } catch (const FSKitMount::MountDisappeared&) {
    }
  };
  hooks.finderRoot = [&mounted, id]() -> std::optional<std::filesystem::path> {
    mounted.mount().unmount(id, false);
    return std::nullopt;
  };
  hooks.removeFinderDomain = [&mounted, id]() -> std::optional<std::filesystem::path> {
    mounted.run().confirmVolumeRemoval(id);
    return std::nullopt;
  };
  hooks.disconnectForDeletion = [&mounted, id] { mounted.run().unmountVolume(id); };
  hooks.prepareRecovery = [&mounted](const Uuid& installationID) {
    SetupHooks::prepareRecovery(mounted.mount(), installationID);
  };
}

// The text of `file`, or nothing when it cannot be opened.
inline std::optional<std::string> readText(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether anything is mounted at `path` in this process's mount table.
inline bool mountedAt(const std::filesystem::path& path) {
  for (const MountRecord& record : readMountTable())
    if (record.mountPoint == path) return true;
  return false;
}

// Another computer: XDG_DATA_HOME points at a data directory of its own
// while this lives (its app-group container and file keychain), with one
// new installation of nothing stored there and its volume's mount manager.
// Destroy it before anything of the first computer runs again, and before
// `account`.
class OtherComputer {
 public:
  explicit OtherComputer(ConnectedAccount& account)
      : installation_(account.newInstallationIn(scratch_)),
        mounted_(installation_->installationID(), scratch_.container()) {}
  OtherComputer(const OtherComputer&) = delete;
  OtherComputer& operator=(const OtherComputer&) = delete;

  ConnectedInstallation& installation() { return *installation_; }
  DevelopmentMount& mounted() { return mounted_; }
  std::optional<std::filesystem::path> mountedVolume() {
    return mounted_.mount().mountedVolume(installation_->installationID());
  }

 private:
  CredentialScratch scratch_;
  std::unique_ptr<ConnectedInstallation> installation_;
  DevelopmentMount mounted_;
};

}  // namespace riduve::testing

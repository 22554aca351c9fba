// The daemon's file system: the resource it is given is the installation's
// "fskit-resource.json", holding exactly the installation's UUID in its
// canonical upper-case text and lying in that installation's own state
// directory. Probe and load check that under a shared hold on
// "replacement.lock" (so not while an update is being prepared) and open
// the installation's file-system context; load then makes the volume.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/fskit/unary_file_system.h"
#include "shared/account/account_run_hooks.h"
#include "shared/foundation/run_configuration.h"
#include "shared/foundation/uuid.h"

namespace riduve {

// The UUID a resource file names. The file is read with a cap of 36 bytes
// (the capped read's failures pass through); anything but the canonical
// upper-case text of a UUID is NativeFailure invalidInput; a file other
// than "fskit-resource.json" in that UUID's state directory is validation
// ("NativeFSContext", 39), so a copy elsewhere is refused.
Uuid fskitResourceIdentifier(const std::filesystem::path& resource, const NativeRun& run);

class RiduveFileSystem : public fskit::UnaryFileSystem {
 public:
  // What probe and load do with a checked installation: open its context
  // (a probe drops it at once) and, for load, make the volume over it.
  struct Installation {
    std::function<void(const Uuid&)> openContext;
    std::function<std::shared_ptr<fskit::Volume>(const Uuid&)> makeVolume;
  };

  // `run` must outlive the file system; `bundle` (null: the program's)
  // names the app group.
  RiduveFileSystem(const NativeRun& run, Installation installation, std::shared_ptr<const Bundle> bundle = nullptr)
      : run_(run), installation_(std::move(installation)), bundle_(bundle ? std::move(bundle) : Bundle::main()) {}

  // The checks: the app-group container (PosixError EINVAL without one),
  // the shared hold on its "replacement.lock", the resource file, the
  // context. The hold is released before returning, whatever the outcome.
  Uuid context(const fskit::Resource& resource) const;

  void probeResource(const fskit::Resource& resource) override;
  std::shared_ptr<fskit::Volume> loadResource(const fskit::Resource& resource) override;
  // Nothing: the volume's own unmount has ended it.
  void unloadResource(const fskit::Resource&) override {}

 private:
  const NativeRun& run_;
  Installation installation_;
  std::shared_ptr<const Bundle> bundle_;
};

// The account layer over the installation's own keychain items and
// sign-out record, as the daemon (and its benchmark tools) use it: they
// never sign out or delete an account, so both refusals are unavailable.
class DaemonRunHooks final : public NativeAccountRunHooks {
 public:
  [[noreturn]] void throwRemovalUncertain() override;
  [[noreturn]] void throwDeletionBlocked() override;

 protected:
  const NativeDeviceAccess& snapshotAccess(const NativeAccountSnapshot& snapshot) const override;
};

// What the daemon does with a checked installation: opens its file-system
// context with `run` and `account` (both must outlive the result) and, for
// load, makes the volume over the context's journal in the app-group
// container of `bundle` (null: the program's). Remote reads and uploads are
// not joined to the daemon: files held only remotely fail to read (EIO)
// rather than serving wrong bytes, and changes stay pending in the journal.
RiduveFileSystem::Installation journalInstallation(const NativeRun& run, const NativeAccountRunHooks& account,
                                                   std::shared_ptr<const Bundle> bundle = nullptr);

}  // namespace riduve

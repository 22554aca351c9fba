// riduve-fs: the file-system daemon the application starts to mount the
// installation's volume (see platform/fskit/daemon.h for its arguments).
//
//   riduve-fs --probe <state directory>/fskit-resource.json
//   riduve-fs <mount point> -o fsname=<resource>,subtype=<type>
#include "extension/volume/riduve_file_system.h"
#include "platform/fskit/daemon.h"
#include "platform/log/log.h"
#include "shared/account/account_run_hooks.h"
#include "shared/foundation/native_failure.h"
#include "shared/storage/account_snapshot.h"

namespace {

// The account layer over the installation's own keychain items and
// sign-out record. The daemon never signs out or deletes an account.
class RunHooks final : public riduve::NativeAccountRunHooks {
 public:
  [[noreturn]] void throwRemovalUncertain() override { throw riduve::NativeFailure::unavailable(); }
  [[noreturn]] void throwDeletionBlocked() override { throw riduve::NativeFailure::unavailable(); }

 protected:
  const riduve::NativeDeviceAccess& snapshotAccess(const riduve::NativeAccountSnapshot& snapshot) const override {
    return snapshot.access;
  }
};

}  // namespace

int main(int argc, char** argv) {
  riduve::Logger::configure("riduve-fs", false);
  RunHooks hooks;
  const riduve::NativeRun run{&hooks};
  riduve::RiduveFileSystem fileSystem(run, riduve::journalInstallation(run, hooks));
  return riduve::fskit::daemonMain(argc, argv, fileSystem);
}

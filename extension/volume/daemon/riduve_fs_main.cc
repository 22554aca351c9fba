// riduve-fs: the file-system daemon the application starts to mount the
// installation's volume (see platform/fskit/daemon.h for its arguments).
//
//   riduve-fs --probe <state directory>/fskit-resource.json
//   riduve-fs <mount point> -o fsname=<resource>,subtype=<type>
#include "extension/volume/riduve_file_system.h"
#include "platform/fskit/daemon.h"
#include "platform/log/log.h"

int main(int argc, char** argv) {
  riduve::Logger::configure("riduve-fs", false);
  riduve::DaemonRunHooks hooks;
  const riduve::NativeRun run{&hooks};
  riduve::RiduveFileSystem fileSystem(run, riduve::journalInstallation(run, hooks));
  return riduve::fskit::daemonMain(argc, argv, fileSystem);
}

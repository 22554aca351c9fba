// riduve-fs: the file-system daemon the application starts to mount the
// installation's volume (see platform/fskit/daemon.h for its arguments).
//
//   riduve-fs --probe <state directory>/fskit-resource.json
//   riduve-fs <mount point> -o fsname=<resource>,subtype=<type>
#include <malloc.h>

#include "extension/volume/riduve_file_system.h"
#include "platform/fskit/daemon.h"
#include "platform/log/log.h"

int main(int argc, char** argv) {
  // One heap for all threads. Request threads and tasks come and go, and
  // with a heap per thread each kept what its threads had freed (tens of
  // MB each after a large copy); one heap reuses what any thread freed,
  // and the volume hands its free pages back once quiet, which only
  // reaches all of them in this heap (memory_release.h).
  mallopt(M_ARENA_MAX, 1);
  riduve::Logger::configure("riduve-fs", false);
  riduve::DaemonRunHooks hooks;
  const riduve::NativeRun run{&hooks};
  riduve::RiduveFileSystem fileSystem(run, riduve::journalInstallation(run, hooks));
  return riduve::fskit::daemonMain(argc, argv, fileSystem);
}

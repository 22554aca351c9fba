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
  // MB each after a large copy), much of it at the end of those heaps,
  // where handing free pages back does not reach; one heap reuses what any
  // thread freed, and the volume hands all its free pages back once quiet
  // (memory_release.h).
  //
  // Its thresholds are fixed, where the allocator would adjust them as it
  // goes: with those, the one heap gave its end back and took it again
  // over and over while a large file was rewritten (twenty times the page
  // faults, a quarter more CPU time). Blocks below 32 MiB (as far as its
  // own adjusting goes) come from the heap, and up to 64 MiB free at its
  // end stays there while work goes on; the release once quiet gives it
  // back.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  riduve::Logger::configure("riduve-fs", false);
  riduve::DaemonRunHooks hooks;
  const riduve::NativeRun run{&hooks};
  riduve::RiduveFileSystem fileSystem(run, riduve::journalInstallation(run, hooks));
  return riduve::fskit::daemonMain(argc, argv, fileSystem);
}

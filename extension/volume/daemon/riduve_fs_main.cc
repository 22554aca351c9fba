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
  // with a heap per thread each kept what its threads had freed, much of
  // it at the end of those heaps, where handing free pages back does not
  // reach: 200 to 360 MB resident once quiet after a 1 GiB write, against
  // 27 MB with one heap, which reuses what any thread freed and hands all
  // its free pages back once the volume is quiet (memory_release.h).
  //
  // Its thresholds are fixed, where the allocator would adjust them as it
  // goes: blocks below 32 MiB (as far as its own adjusting goes) come from
  // the heap, and up to 64 MiB free at its end stays there while work goes
  // on; the release once quiet gives it back. Measured side by side with
  // the adjusting ones (six alternating rounds on one machine, medians of
  // the ratios; docs/benchmarks.md), these do as well or better: with the
  // adjusting ones a 200 MiB rewrite took 1.17 times the time, 1.22 times
  // the CPU and 2.9 times the page faults (the heap's end given back and
  // faulted in again), the 1 GiB write 1.16 times the CPU and 2.8 times
  // the page faults in 0.92 of the time (0.81 to 1.77: within the noise);
  // the peak while working and the level once quiet were the same.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  riduve::Logger::configure("riduve-fs", false);
  riduve::DaemonRunHooks hooks;
  const riduve::NativeRun run{&hooks};
  riduve::RiduveFileSystem fileSystem(run, riduve::journalInstallation(run, hooks));
  return riduve::fskit::daemonMain(argc, argv, fileSystem);
}

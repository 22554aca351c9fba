// riduve-fs: the file-system daemon the application starts to mount the
// installation's volume (see platform/fskit/daemon.h for its arguments).
//
//   riduve-fs --probe <state directory>/fskit-resource.json
//   riduve-fs <mount point> -o fsname=<resource>,subtype=<type>
#include "extension/volume/riduve_file_system.h"
#include "platform/fskit/daemon.h"
#include "platform/log/log.h"
#include "shared/foundation/native_failure.h"

namespace {

// The installation named by the resource must be this computer's current
// one: the marker names it.
constexpr std::string_view kContextUnit = "NativeFSContext";
constexpr unsigned kMarkerLine = 43;

}  // namespace

int main(int argc, char** argv) {
  riduve::Logger::configure("riduve-fs", false);
  const riduve::NativeRun run;
  riduve::RiduveFileSystem fileSystem(
      run, {[&run](const riduve::Uuid& installation) {
              if (run.installationMarker() != installation) {
                throw riduve::NativeFailure::validation(kContextUnit, kMarkerLine);
              }
            },
            [](const riduve::Uuid&) -> std::shared_ptr<riduve::fskit::Volume> {
              // The volume over the installation's journal is not part of
              // this build yet: loading refuses rather than serving nothing.
              throw riduve::NativeFailure::unavailable();
            }});
  return riduve::fskit::daemonMain(argc, argv, fileSystem);
}

// The application's mount manager as the run configuration drives it: mount
// the installation's volume, find it, unmount it, and pause or resume the
// file-system daemon's quit handling over its control socket. The
// file-system layer supplies the real one; the operations block until done.
#pragma once

#include <filesystem>
#include <optional>

#include "shared/foundation/uuid.h"

namespace riduve {

class NativeVolumeMount {
 public:
  virtual ~NativeVolumeMount() = default;

  // Binds the installation's journal to its resource and mounts the volume;
  // returns the mount point. Mount failures are thrown.
  virtual std::filesystem::path mount(const Uuid& installationID) = 0;
  // The mount point of the installation's mounted volume, or nothing when
  // none is mounted. Failures of the mount-table scan are thrown.
  virtual std::optional<std::filesystem::path> mountedVolume(const Uuid& installationID) = 0;
  // Sends "pause-quit" (true) or "resume-quit" (false) to the daemon serving
  // the installation's volume; socket and reply failures are thrown.
  virtual void setQuitPaused(const Uuid& installationID, bool paused) = 0;
  // Unmounts the volume at `mountPoint` without user interface and waits
  // until it is gone; failures are thrown.
  virtual void unmount(const std::filesystem::path& mountPoint) = 0;
};

}  // namespace riduve

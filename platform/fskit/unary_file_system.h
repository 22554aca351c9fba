// The daemon's file system: it probes a resource, loads it into the one
// volume it serves, and unloads it. The resource is a path (the daemon is
// handed the path of the file that names what to serve).
#pragma once

#include <filesystem>
#include <memory>

#include "platform/fskit/volume.h"

namespace riduve::fskit {

struct Resource {
  std::filesystem::path path;
};

class UnaryFileSystem {
 public:
  virtual ~UnaryFileSystem() = default;

  // Checks that the resource can be served; throws the reason when not.
  virtual void probeResource(const Resource& resource) = 0;
  // Checks the resource again and makes its volume; throws when either fails
  // (nothing stays held then).
  virtual std::shared_ptr<Volume> loadResource(const Resource& resource) = 0;
  // Called once the volume is no longer served; the volume's own unmount
  // has already run.
  virtual void unloadResource(const Resource& resource) = 0;
};

}  // namespace riduve::fskit

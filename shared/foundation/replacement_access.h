// A running program's shared hold on "replacement.lock" in the app-group
// container. Every program of the installation holds it shared while it
// runs; update preparation takes it exclusively, so while an update is being
// prepared no program can start, and while one runs no update proceeds.
#pragma once

#include <filesystem>

#include "platform/fs/file_descriptor.h"

namespace riduve {

class NativeReplacementAccess {
 public:
  // Takes the shared hold, in this order: `root` must be a directory of the
  // user; "replacement.lock" there is opened for reading and writing
  // (created with mode 0600, close-on-exec, never through a link); it must
  // be a regular file of the user with mode exactly 0600; then a shared,
  // non-blocking lock. Each refusal is a PosixError (EWOULDBLOCK while an
  // update preparation holds the lock). `checkMarker` must be false: the
  // update markers are the application's to examine before it holds this.
  NativeReplacementAccess(const std::filesystem::path& root, bool checkMarker);
  // Closing the descriptor drops the hold.
  ~NativeReplacementAccess() = default;
  NativeReplacementAccess(NativeReplacementAccess&&) noexcept = default;
  NativeReplacementAccess& operator=(NativeReplacementAccess&&) noexcept = default;
  NativeReplacementAccess(const NativeReplacementAccess&) = delete;
  NativeReplacementAccess& operator=(const NativeReplacementAccess&) = delete;

 private:
  posix::FileDescriptor lock_;
};

}  // namespace riduve

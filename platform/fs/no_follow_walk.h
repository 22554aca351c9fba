// Opening without following symbolic links. A directory is opened by walking
// its absolute path from "/" one component at a time, each step relative to
// the descriptor of the one before, so a link anywhere on the path fails the
// walk and a rename elsewhere cannot redirect it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/fs/file_descriptor.h"

namespace riduve::posix {

// openat(directory, name, flags | O_NOFOLLOW | O_CLOEXEC, 0600), repeated when
// interrupted. -1 with errno set on failure; a name holding a zero byte
// fails with EINVAL before any system call.
int openAtNoFollow(int directory, std::string_view name, int flags);

// The outcome of a walk: the open directory, or the errno of the step that
// failed (step 0 is "/", step i + 1 the component i).
struct Walk {
  FileDescriptor directory;
  int error = 0;
  std::size_t failedStep = 0;
};

// Opens "/" and then each of `components` in turn, each a directory that is
// not a link. Every step is search-only (O_PATH) but the last when
// `readable`, which is opened for reading so it can be listed and synced.
// A component that is empty, "." or "..", or holds a "/" or a zero byte,
// fails its step with EINVAL. No descriptor but the result stays open.
Walk walkNoFollow(std::span<const std::string_view> components, bool readable);

}  // namespace riduve::posix

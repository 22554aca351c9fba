/*
 * Opens names without following a final link, and builds on that a walk down from "/". The walk
 * holds one directory and opens the next relative to it, so each step passes a single checked
 * component.
 */
#include "platform/fs/no_follow_walk.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace riduve::posix {

int openAtNoFollow(int directory, std::string_view name, int flags) {
  if (holdsZeroByte(name)) {
    errno = EINVAL;
    return -1;
  }
  // A string_view need not end in a zero byte, which openat requires.
  const std::string text(name);
  int fd;
  do {
    fd = ::openat(directory, text.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Walk walkNoFollow(std::span<const std::string_view> components, bool readable) {
  // O_DIRECTORY makes a link fail: with O_PATH alone, O_NOFOLLOW would open
  // the link itself.
  constexpr int kSearch = O_PATH | O_DIRECTORY;
  constexpr int kRead = O_RDONLY | O_DIRECTORY;
  Walk walk;
  walk.directory = FileDescriptor(openAtNoFollow(AT_FDCWD, "/", readable && components.empty() ? kRead : kSearch));
  if (!walk.directory.valid()) {
    walk.error = errno;
    return walk;
  }
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string_view name = components[i];
    const bool last = i + 1 == components.size();
    int next = -1;
    // "." and ".." would leave the path the walk was asked for.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
      errno = EINVAL;
    } else {
      next = openAtNoFollow(walk.directory.get(), name, last && readable ? kRead : kSearch);
    }
    if (next < 0) {
      // errno is saved before reset(), whose close may change it.
      walk.error = errno;
      walk.failedStep = i + 1;
      walk.directory.reset();
      return walk;
    }
    // The parent is closed only now, after the child was opened through it.
    walk.directory = FileDescriptor(next);
  }
  return walk;
}

}  // namespace riduve::posix

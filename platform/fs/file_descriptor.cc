/*
 * Move assignment closes the descriptor held so far, then takes over the other's and leaves that
 * at -1.
 */
#include "platform/fs/file_descriptor.h"

#include <unistd.h>

namespace riduve::posix {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileDescriptor::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace riduve::posix

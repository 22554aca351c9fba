// The one owner of a POSIX file descriptor, and the check that a text can go
// to the kernel as a C string.
#pragma once

#include <string_view>
#include <utility>

namespace riduve::posix {

// An owned file descriptor, closed on destruction. The result of close is
// not reported: whoever needs data on disk syncs before.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() noexcept;
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// True when `text` holds a zero byte: as a C string it would name something
// shorter than what was meant.
inline bool holdsZeroByte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace riduve::posix

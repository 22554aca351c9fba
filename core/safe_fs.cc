/*
 * Wraps POSIX file calls so that text input is checked first and most failures become exceptions.
 * A directory is opened once by walking its checked components; its descriptor, device and inode
 * then serve the functions that work on names inside it. Two status helpers, one by name and one
 * by descriptor, supply the facts for the identity checks. File data goes through write_all, may
 * be hurried along by the writeback hints, and is made durable by full_flush.
 */
#include "core/safe_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/core_error.h"
#include "platform/fs/no_follow_walk.h"

namespace riduve::core::fs {
namespace {

// Names go to the kernel as C strings; a zero byte would cut them short and
// a "/" would make them paths.
std::string checked_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.find('/') != std::string_view::npos) {
    throw IoError::without_errno();
  }
  return std::string(name);
}

}  // namespace

// A doubled or trailing slash shows up as an empty component: "/a/b/" splits into "a", "b" and ""
// and is refused. The length test refuses "/" itself.
bool check_path(std::string_view path) {
  if (path.size() < 2 || path.front() != '/') return false;
  const auto parts = components(path);
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty() || part == "." || part == "..") return false;
    joined += '/';
    joined += part;
  }
  return joined == path;
}

// The views point into the caller's text, which must outlive them. A path without a leading slash
// gives no components.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty() || path.front() != '/') return parts;
  path.remove_prefix(1);
  for (;;) {
    const std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

HeldDirectory open_directory(std::string_view path, bool readable) {
  if (!check_path(path)) throw CoreError(CoreError::Code::InvalidInput);
  const auto parts = components(path);
  posix::Walk walk = posix::walkNoFollow(parts, readable);
  if (!walk.directory.valid()) throw from_open_error(IoError::from_errno(walk.error));
  HeldDirectory held;
  held.descriptor = std::move(walk.directory);
  // Taken from the open descriptor, so device and inode belong to the directory the walk reached,
  // even if the path is renamed meanwhile.
  const struct stat status = converting_io_errors([&] { return stat_of(held.descriptor.get()); }, from_io_error);
  held.path = std::string(path);
  held.device = status.st_dev;
  held.inode = status.st_ino;
  return held;
}

FileDescriptor open_file_at(int directory, std::string_view name, int flags) {
  const int fd = posix::openAtNoFollow(directory, checked_name(name), flags);
  if (fd < 0) throw IoError::from_errno(errno);
  return FileDescriptor(fd);
}

struct stat stat_at(int directory, std::string_view name) {
  const std::string text = checked_name(name);
  struct stat status {};
  if (::fstatat(directory, text.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) throw IoError::from_errno(errno);
  return status;
}

bool entry_exists(const HeldDirectory& directory, std::string_view name) {
  try {
    stat_at(directory.descriptor.get(), name);
    return true;
  } catch (const IoError& error) {
    return error.error_number() != ENOENT;
  }
}

void remove_if_same(const HeldDirectory& directory, std::string_view name, dev_t device, ino_t inode) noexcept {
  try {
    const struct stat status = stat_at(directory.descriptor.get(), name);
    // stat_at does not follow links, so a symbolic link now standing under this name fails the
    // regular-file test and stays.
    if (!S_ISREG(status.st_mode) || status.st_dev != device || status.st_ino != inode) return;
    ::unlinkat(directory.descriptor.get(), std::string(name).c_str(), 0);
  } catch (...) {
  }
}

namespace {
bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
}  // namespace

// The name is checked for identity, the descriptor also for changes since `opened`. The
// status-change time catches a write whose modification time was set back afterwards; a chmod
// makes the answer false too.
bool still_same_file(int directory, std::string_view name, int fd, const struct stat& opened) noexcept {
  try {
    const struct stat named = stat_at(directory, name);
    const struct stat now = stat_of(fd);
    return S_ISREG(named.st_mode) && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino &&
           S_ISREG(now.st_mode) && now.st_dev == opened.st_dev && now.st_ino == opened.st_ino &&
           now.st_size == opened.st_size && same_time(now.st_mtim, opened.st_mtim) &&
           same_time(now.st_ctim, opened.st_ctim);
  } catch (...) {
    return false;
  }
}

struct stat stat_of(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw IoError::from_errno(errno);
  return status;
}

void full_flush(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) throw IoError::from_errno(errno);
  }
}

// The call covers neither the file's metadata nor the disk's own cache, so full_flush is still
// needed. A length of 0 means through the end of the file.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept {
  ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

void await_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept {
  ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
}

void write_all(int fd, const std::uint8_t* data, std::size_t size) {
  // If a write of 10 bytes takes 4, the next round starts at byte 4 with 6 left. A size of 0 makes
  // no system call.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::from_errno(errno);
    }
    if (n == 0) throw IoError::without_errno();
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace riduve::core::fs

// The core's only way to the file system. A directory is opened by walking
// its absolute path from "/" one component at a time without following
// symbolic links; from then on the core works through the directory's
// descriptor, never through a path, so a link or a rename elsewhere in the
// path cannot redirect it.
//
// Names passed to these functions are single path components. A name that
// holds a zero byte or a "/" fails as IoError::without_errno() before any
// system call.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/file_descriptor.h"

namespace riduve::core::fs {

// The descriptor owner the whole tree shares.
using FileDescriptor = posix::FileDescriptor;

// An open directory. `path` is the text given to open_directory; device and
// inode are those of the opened directory, so a user can check later that
// the path still names it.
struct HeldDirectory {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  FileDescriptor descriptor;
};

// True for an absolute path of normal components ("." and ".." refused)
// that joins back to exactly the same text (no doubled or trailing "/") and
// has a parent ("/" refused).
bool check_path(std::string_view path);

// The components of a path that passes check_path.
std::vector<std::string_view> components(std::string_view path);

// Opens `path` by the no-follow walk. Search-only (O_PATH) unless
// `readable`, in which case the directory itself is opened for reading so
// its descriptor can be synced and listed. Throws CoreError: InvalidInput for
// a path that fails check_path, a symbolic link, a component that is not a
// directory or any other refusal; NotFound for a missing component;
// from_io_error of a failing fstat.
HeldDirectory open_directory(std::string_view path, bool readable);

// openat(directory, name, flags | O_NOFOLLOW | O_CLOEXEC, 0600). Throws
// IoError.
FileDescriptor open_file_at(int directory, std::string_view name, int flags);

// The status of the name itself (links not followed). Throws IoError.
struct stat stat_at(int directory, std::string_view name);

// False only when the name certainly does not exist (ENOENT); a dangling
// link, any other entry and any other failure answer true.
bool entry_exists(const HeldDirectory& directory, std::string_view name);

// Unlinks `name` when it is still the regular file (device, inode). Every
// failure is ignored.
void remove_if_same(const HeldDirectory& directory, std::string_view name, dev_t device,
                    ino_t inode) noexcept;

// True when `name` in `directory` still leads to the regular file open as
// `fd`, and that file still has the device, inode, size, modification and
// status-change times recorded in `opened`. Any failure answers false.
bool still_same_file(int directory, std::string_view name, int fd, const struct stat& opened) noexcept;

// fstat that throws IoError.
struct stat stat_of(int fd);

// Flushes a file or directory to stable storage, repeating when interrupted.
// Throws IoError.
void full_flush(int fd);

// Starts writing [offset, offset + length) of a file back to disk without
// waiting. Only a hint, so that a later full_flush finds most of the bytes
// already on their way; failures are left for that flush to report.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept;
// Waits until [offset, offset + length) has been written back (starting it
// first if needed). Also only a hint: a long file written this way step by
// step keeps the disk busy while it is written and its final flush short.
void await_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept;

// Writes all of `size` bytes, repeating short and interrupted writes. A
// write that makes no progress fails as IoError::without_errno().
void write_all(int fd, const std::uint8_t* data, std::size_t size);

}  // namespace riduve::core::fs

/*
 * Makes and syncs directories, reporting failures as errno values; a newly made directory is
 * finished by running the same sync on its parent.
 */
#include "platform/fs/directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/file_descriptor.h"

namespace riduve::posix {

int syncDirectory(const std::filesystem::path& path) {
  // The system call would read the path only up to that byte and act on a different, shorter one.
  if (holdsZeroByte(path.native())) return EINVAL;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return errno;
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int makeDirectoryDurably(const std::filesystem::path& path) {
  if (holdsZeroByte(path.native())) return EINVAL;
  if (::mkdir(path.c_str(), 0700) == 0) {
    // For "a/b" this is "a"; for a bare "b" it is empty, so "." is synced.
    std::filesystem::path parent = path.parent_path();
    return syncDirectory(parent.empty() ? std::filesystem::path(".") : parent);
  }
  if (errno != EEXIST) return errno;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

}  // namespace riduve::posix

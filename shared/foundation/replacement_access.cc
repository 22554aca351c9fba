#include "shared/foundation/replacement_access.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/no_follow_walk.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"

namespace riduve {

NativeReplacementAccess::NativeReplacementAccess(const std::filesystem::path& root, bool checkMarker) {
  if (checkMarker) throw NativeFailure::unavailable();
  struct stat st {};
  if (lstat(root.c_str(), &st) != 0) throwErrno("lstat replacement root");
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) throw PosixError(EPERM, "replacement root");
  const int directory = open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory < 0) throwErrno("open replacement root");
  const posix::FileDescriptor rootDescriptor(directory);
  lock_ = posix::FileDescriptor(posix::openAtNoFollow(directory, "replacement.lock", O_RDWR | O_CREAT));
  if (!lock_.valid()) throwErrno("open replacement.lock");
  if (fstat(lock_.get(), &st) != 0) throwErrno("fstat replacement.lock");
  if (!S_ISREG(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 07777) != 0600) {
    throw PosixError(EPERM, "replacement.lock");
  }
  while (flock(lock_.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno != EINTR) throwErrno("flock replacement.lock");
  }
}

}  // namespace riduve

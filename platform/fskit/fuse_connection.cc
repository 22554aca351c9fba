#include "platform/fskit/fuse_connection.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fs/bounded_ask.h"
#include "platform/fs/mount_info.h"
#include "platform/fs/resolved_path.h"

extern char** environ;

namespace riduve::fskit {

namespace {

// `mountPoint` as the mount table shows it, with the links on its way
// resolved. Only its parent is resolved: the mount point itself is not
// looked at, since the file system there may not answer.
std::filesystem::path tablePathOf(const std::filesystem::path& mountPoint) {
  std::filesystem::path normal = mountPoint.lexically_normal();
  if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
  if (!normal.has_relative_path()) return normal;
  return posix::resolvedPath(normal.parent_path()) / normal.filename();
}

// The kernel names a FUSE connection by the device number of its mounts
// (major << 20 | minor); nothing for a mount of another kind.
std::optional<std::uint64_t> connectionOf(const posix::MountRecord& record) {
  if (record.type != "fuse" && !record.type.starts_with("fuse.") && record.type != "fuseblk") return std::nullopt;
  return (std::uint64_t{record.deviceMajor} << 20) | record.deviceMinor;
}

// Where the connections' control file system is mounted, when it is.
constexpr const char* kControlFiles = "/sys/fs/fuse/connections";
// How long a child mounting that file system for itself is waited for.
// Neither the mount nor the abort waits for a daemon: the bound only keeps
// a caller from hanging on a system where they would.
constexpr std::chrono::seconds kPrivateControlWait{30};

// Writes to a connection's abort file; 0 or the errno. Async-signal-safe.
int writeAbort(const char* abort) {
  const int control = open(abort, O_WRONLY | O_CLOEXEC);
  if (control < 0) return errno;
  const int written = write(control, "1", 1) == 1 ? 0 : errno;
  close(control);
  return written;
}

// Writes to the abort file of a control file system mounted for this
// alone, in a mount namespace of a child process: nothing of it is seen
// outside that child, nothing is left behind however the child ends, and
// the system's own mounts are not changed. 0 or the errno of the step that
// failed (EPERM without privileges, ENODEV where the kernel has no such
// file system).
int abortThroughPrivateControlFiles(const std::string& abort) {
  try {
    posix::BoundedAsk ask([&abort] {
      if (unshare(CLONE_NEWNS) != 0) return errno;
      // Else the mount below could spread to the namespace this came from.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
      if (mount("fusectl", kControlFiles, "fusectl", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return errno;
      return writeAbort(abort.c_str());
    });
    return ask.answerWithin(kPrivateControlWait).value_or(ETIMEDOUT);
  } catch (const std::system_error& failure) {
    return failure.code().value();
  }
}

// Ends `connection` through its abort file: the mounted control file
// system's, else, when privileged, that of one mounted for it alone. Empty
// when ended, else why not.
std::string abortThroughControlFiles(std::uint64_t connection) {
  const std::string abort = std::string(kControlFiles) + "/" + std::to_string(connection) + "/abort";
  const int mounted = writeAbort(abort.c_str());
  if (mounted == 0) return {};
  const std::string why = abort + " cannot be written (" + std::strerror(mounted) + ")";
  if (geteuid() != 0) return why;
  const int own = abortThroughPrivateControlFiles(abort);
  if (own == 0) return {};
  return why + ", nor that of a control file system mounted for it (" + std::strerror(own) + ")";
}

}  // namespace

std::optional<std::uint64_t> fuseConnectionAt(const std::filesystem::path& mountPoint) {
  const std::vector<posix::MountRecord> records = posix::readMountInfo();
  const posix::MountRecord* topmost = posix::topmostMountAt(records, tablePathOf(mountPoint));
  if (topmost == nullptr) return std::nullopt;
  return connectionOf(*topmost);
}

ConnectionAbort abortFuseConnection(std::uint64_t connection, const std::filesystem::path& mountPoint) {
  const std::vector<posix::MountRecord> records = posix::readMountInfo();
  if (records.empty()) return {false, "the mount table cannot be read"};
  const std::filesystem::path point = tablePathOf(mountPoint);
  bool serves = false;
  for (const posix::MountRecord& record : records) {
    if (record.mountPoint == point && connectionOf(record) == connection) serves = true;
  }
  // A number freed with its connection may soon name another.
  if (!serves) return {false, "its connection no longer serves the mount point"};
  const std::string noControl = abortThroughControlFiles(connection);
  if (noControl.empty()) return {true, {}};
  if (geteuid() != 0) return {false, noControl + ", and ending it otherwise needs privileges"};
  // A forced unmount acts on the mount seen at the path: only while that
  // is the volume's own does it end the connection.
  const posix::MountRecord* topmost = posix::topmostMountAt(records, point);
  if (topmost == nullptr || connectionOf(*topmost) != connection) {
    return {false, noControl + ", and another mount covers the volume's"};
  }
  // It ends the connection before it finds the mount busy.
  if (umount2(point.c_str(), MNT_FORCE | UMOUNT_NOFOLLOW) == 0 || errno == EBUSY) return {true, {}};
  return {false, noControl + ", and a forced unmount failed (" + std::strerror(errno) + ")"};
}

void unmountFuse(const std::filesystem::path& mountPoint, bool lazy) {
  if (geteuid() == 0) {
    if (umount2(mountPoint.c_str(), lazy ? MNT_DETACH : 0) != 0) {
      throw std::system_error(errno, std::generic_category(), "umount2");
    }
    return;
  }
  std::vector<std::string> words = {"fusermount3", "-u"};
  if (lazy) words.push_back("-z");
  words.push_back(mountPoint.string());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, "fusermount3", nullptr, nullptr, argv.data(), environ);
  if (spawned != 0) throw std::system_error(spawned, std::generic_category(), "posix_spawnp fusermount3");
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::system_error(EBUSY, std::generic_category(), "fusermount3 -u");
  }
}

}  // namespace riduve::fskit

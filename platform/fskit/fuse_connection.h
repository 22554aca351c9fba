// Control of a FUSE mount's kernel connection from outside the session
// that serves it: which connection a mount point has, ending a connection
// whose daemon is gone or cannot answer, and unmounting. Reads only the
// mount table and the connections' control files, never the mounted file
// system, so a connection nobody serves cannot make a caller wait.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace riduve::fskit {

// The kernel connection of the FUSE mount seen at `mountPoint` (absolute;
// links on its way are resolved, the mount point itself is not looked at),
// as the mount table shows it, or nothing when the mount seen there is not
// a FUSE mount. Reads only the table: a connection nobody serves cannot
// make it wait.
std::optional<std::uint64_t> fuseConnectionAt(const std::filesystem::path& mountPoint);

// What an attempt to end a connection came to: ended, or why not.
struct ConnectionAbort {
  bool ended = false;
  std::string why;
};

// Ends `connection` as the kernel does when its device closes: every
// request waiting for an answer fails, so no process waits for a daemon
// that is gone, and a thread of that daemon waiting for such a process
// goes on and ends. Only while `connection` still serves `mountPoint`: the
// number goes with the mount's file system, not with its device, and the
// next mount anywhere may be given it (one at `mountPoint` too, which is
// for the caller to rule out). Through its abort file,
// /sys/fs/fuse/connections/<connection>/abort (where that file system is
// not mounted and the caller is privileged, that of one mounted for this
// alone in a mount namespace of a child process, which leaves the
// system's mounts as they were), which reaches the connection whatever is
// mounted over it; else, when privileged, with a forced unmount, tried
// only while the mount seen at `mountPoint` is the connection's (it acts
// on whatever mount is seen there). Without privileges and without the
// mounted control file system, nothing ends it.
ConnectionAbort abortFuseConnection(std::uint64_t connection, const std::filesystem::path& mountPoint);

// Unmounts the FUSE mount at `mountPoint`: umount2 when privileged, else
// "fusermount3 -u" (lazily with `lazy`: the mount leaves the namespace at
// once and goes when no longer busy). Throws std::system_error on failure.
void unmountFuse(const std::filesystem::path& mountPoint, bool lazy);

}  // namespace riduve::fskit

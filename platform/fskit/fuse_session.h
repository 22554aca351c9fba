// Serves a `Volume` through the kernel's FUSE interface (libfuse3 low-level
// API, multi-threaded). This is the one place that knows FUSE: it maps
// requests to volume operations and failures to error numbers.
//
// Mapping:
//   - inode 1 is the root item (id 2); every other id is its own inode;
//   - the session's start (FUSE init) activates and mounts the volume, its
//     end (FUSE destroy) unmounts it;
//   - a volume failure of EAGAIN is retried 3 times before the kernel sees
//     it (the volume's state changed while the operation waited);
//   - a directory is listed once, when it is read from offset 0; later
//     offsets are served from that listing, so a listing stays complete and
//     free of repeats while entries are added or removed;
//   - a name longer than kMaxNameLength bytes, in any call that takes one,
//     is ENAMETOOLONG before the volume sees it;
//   - an open with O_TRUNC asks the volume to empty the file (the kernel
//     sends no size change for it);
//   - rename looks the destination up first and names what it holds as the
//     replaced item; RENAME_EXCHANGE is refused (EINVAL) and RENAME_NOREPLACE
//     is EEXIST when the destination exists;
//   - extended attributes answer size probes (size 0) with the length and
//     ERANGE when the caller's buffer is too small;
//   - reads and writes are at most 1 MiB each (max_read, max_write); a read
//     the volume fails is an error, never a short count;
//   - the kernel caches writes (writeback caching): it sends them later
//     (Volume::writeBack), merged into larger requests and through any
//     handle of the file (one opened read-only included), and keeps the size
//     and modification time of a file it caches writes for itself; every
//     close and fsync first sends the file's cached writes, then asks the
//     volume to make them durable (Volume::synchronize) before it returns; a
//     file whose size the volume changed by itself
//     (KernelCache::invalidateSize) is answered with a new generation at its
//     next lookup while it is not open, so the kernel replaces the inode
//     whose size it kept (while it is open, with a name the kernel asks for
//     again at its next use, and its name is dropped at its last release);
//     no request waits for another program's close or release meanwhile;
//   - the kernel keeps the pages of a file across opens when the volume's
//     open says its contents are unchanged (keep_cache); the volume drops
//     the kernel's pages, attributes and names of items it changed by
//     itself through the KernelCache handed to it before activation; the
//     pages of a file open for writing are dropped once its last writer
//     closed (its attributes at once), so that no notification waits for
//     cached writes only this daemon can take, but for those of a file
//     whose writes were refused, dropped at once (KernelCache::dropPages),
//     and those of a write-back the volume refused, once it is answered;
//   - an open the volume answers with direct I/O bypasses the kernel's
//     cache: each read and write is a request of its own (Volume::write).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fskit/volume.h"

struct fuse_session;

namespace riduve::fskit {

// The largest read or write the kernel sends in one request.
inline constexpr std::size_t kMaxTransfer = 1 << 20;

struct MountOptions {
  std::filesystem::path source;  // shown as the mount's source (fsname)
  std::string subtype;           // the mount's type is "fuse." + subtype
};

// `value` with "," and "\" escaped by a "\", as the option parser expects,
// so that a value can never end its option or start another.
std::string escapeOptionValue(std::string_view value);

// The mount option list: fsname, subtype, default_permissions, auto_unmount
// and max_read. Never allow_other: only the mounting user reaches the volume.
std::string mountOptionList(const MountOptions& options);

// Why this process cannot mount FUSE volumes (the device, normally
// /dev/fuse, cannot be opened; "fusermount3 is missing"), or empty when it
// can.
std::string fuseUnavailableReason(const std::filesystem::path& device = "/dev/fuse");

// Blocks the stop signals (SIGHUP, SIGINT, SIGTERM) in the calling thread,
// so every thread it starts afterwards inherits the blocked mask and a stop
// signal stays pending until FuseSession::stopOnSignals reads it. A child
// process forked afterwards (libfuse forks to run fusermount3) starts with
// the mask the process had before: the blocking is this process's own
// arrangement, not one for what its children run. Call before any thread
// starts; later calls change nothing. Throws std::system_error.
void blockStopSignals();

class FuseSession {
 public:
  // Makes the session; throws std::system_error when libfuse refuses the
  // options. The volume is shared with the caller and outlives the session.
  // `clock` times the requests under way (Volume::attachRequests).
  FuseSession(std::shared_ptr<Volume> volume, const MountOptions& options, Clock& clock = Clock::system());
  // Makes the session with no volume yet, so that it can be mounted while
  // the process has no other thread: libfuse forks to run fusermount3, and
  // a forked child that allocates can wait forever for a lock another
  // thread held at the fork (the sanitizers' allocators take no care of
  // forks). `attach` gives the volume, before `serve`.
  explicit FuseSession(const MountOptions& options, Clock& clock = Clock::system());
  // Ends the session: the volume is unmounted when it had been started and
  // not yet unmounted, then the kernel connection is closed, then the
  // signal watch (see `stopOnSignals`) is stopped. A notification of the
  // volume's changes still waiting in the kernel (for a request the ended
  // loop no longer reads) is ended with the connection first.
  ~FuseSession();
  FuseSession(const FuseSession&) = delete;
  FuseSession& operator=(const FuseSession&) = delete;

  // Mounts at `mountPoint` (a directory); throws std::system_error when the
  // mount fails. The volume is started by the first request the kernel
  // sends, before any other is answered.
  void mount(const std::filesystem::path& mountPoint);

  // Gives the session its volume (once, before `serve`; the constructor
  // with a volume calls it), with the kernel's caches and the requests
  // under way. Starts the thread that sends the kernel's cache
  // notifications.
  void attach(std::shared_ptr<Volume> volume);

  // From now on (one session per process), a stop signal ends serving, so
  // the volume is unmounted in order, and SIGPIPE is ignored. Requires the
  // stop signals blocked in every thread (blockStopSignals): a thread of
  // the session reads them from a signalfd, asks the loop to end and then
  // wakes it with a request of its own (a lookup of an unused name under
  // the mount point), because the loop only sees the ending between
  // requests. A stop signal that came earlier, even before this call,
  // makes `serve` return at once. Called before mounting, no moment is
  // left where a stop signal ends the process with its volume mounted.
  // Throws std::system_error: EINVAL when the calling thread does not
  // block the stop signals, else the failure to start the watch.
  void stopOnSignals();

  // Serves requests on several threads until the file system is unmounted
  // (or `exit` is called and a request arrives). With `stopOnSignals`,
  // first calls `stopOnSignals()`, so a stop signal ends serving too.
  // Returns 0, or the error number of the loop or of `stopOnSignals()`.
  int serve(bool stopOnSignals = false);

  // Asks the loop to end after the request it is reading.
  void exit();

  // Waits until `item` is not open for writing and the pages the kernel
  // kept of it while it was (the volume changed it by itself meanwhile)
  // have been dropped, with its name when its size changed meanwhile:
  // from then on a descriptor that read those pages reads the volume's
  // bytes, and a lookup finds the size the volume holds. Waits at most
  // `limit`; false when that passed
  // first (a writer keeps it open).
  bool awaitPagesDropped(ItemID item, std::chrono::milliseconds limit);

  // Waits until `item` is not open and the kernel has been told what its
  // last release left to tell (its name, when its size changed by itself
  // meanwhile, and the pages kept while it was written): from then on a
  // lookup finds the file as the volume holds it. Waits at most `limit`;
  // false when that passed first (a program keeps it open).
  bool awaitReleased(ItemID item, std::chrono::milliseconds limit);
  // Waits until the kernel has been told what the session queued for
  // `item` (see awaitReleased; a write-back refused: its pages dropped),
  // whoever holds it open. At most `limit`; false when that passed first.
  bool awaitTold(ItemID item, std::chrono::milliseconds limit);

  // The request handlers' view of the session (defined in the .cc).
  struct Adapter;

 private:
  class SignalWatch;

  std::unique_ptr<Adapter> adapter_;
  fuse_session* session_ = nullptr;
  void endConnection();

  std::filesystem::path mountPoint_;  // empty until mounted
  std::optional<std::uint64_t> connection_;  // the kernel's, once mounted
  std::unique_ptr<SignalWatch> watch_;  // from stopOnSignals on
};

}  // namespace riduve::fskit

// RiduveVolume: the mounted volume, serving every file-system operation from
// the installation's journal. Item ids are journal entry ids; the root is
// id 2 and has no journal entry (its attributes are fixed).
//
// What the volume adds to the journal:
// - attributes: mode 0o400 for an immutable entry, otherwise the owner's
//   three permission bits only; the process's own uid and gid; link count
//   2 for a linked folder, 1 for a linked file, 0 once unlinked; times in
//   whole seconds; birth and access times the volume's creation time;
// - statistics from the journal's capacity snapshot, 4096-byte blocks and
//   20,001 files, never touching the journal's mutex;
// - listings sorted by id with a verifier over the listing's ids and names,
//   so that a continuation after a change is refused;
// - the refusals of what it does not have: symbolic and hard links, the
//   root's attributes and extended attributes.
//
// Failures reach the kernel adapter as std::system_error of the generic
// category: the journal's errno values unchanged, frozen contents EACCES,
// every other failure EIO. A refused listing continuation is errno
// kStaleListing.
//
// Writes: the kernel caches them and sends them later; the volume gathers
// each file's (pending_writes.h) and installs them in the journal as one
// durable change when a descriptor of the file opened for writing is
// closed or one is synced, when the file is removed or its size or time
// changed by name, before the control socket's "sync" and "pause-quit",
// at unmount, and when more has gathered than the journal takes at once.
// A rewrite (the cut of a truncating open, or of a size change through a
// descriptor, and a new file's first writes) is gathered with the writes
// that follow it and installed with them at the release of the file's
// last open for writing, or an fsync: until then the journal keeps the
// version the file had. Reads and attributes show the gathered writes and
// cuts meanwhile. A write is checked against the journal's entry (ENOENT,
// EROFS, EISDIR, EFBIG) when it arrives; the failure of its installation
// reaches the writer's close or fsync, never another operation on the
// file (a rename, a removal, a replacement, a change of its attributes).
//
// The kernel's caches: an open lets the kernel keep the pages it cached of
// a file while the file's generation is the one it had at the last open;
// changes the journal makes by itself reach the kernel through the kernel
// cache watch (kernel_cache_watch.h) of a volume made by make().
//
// Memory: a volume made by make() counts every kernel request and every
// change of the journal as work, and once it has been quiet for a few
// seconds it drops the ciphertext its readers keep for later reads and
// the content stores of the files it touched, and hands the allocator's
// free pages back (memory_release.h).
//
// Thread-safe: the journal serializes changes; the volume's own state is
// set once at construction, bar the replacement hold dropped at unmount and
// the generations seen at opens.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "extension/journal/journal.h"
#include "extension/volume/kernel_cache_watch.h"
#include "extension/volume/pending_writes.h"
#include "platform/bundle/bundle.h"
#include "platform/fskit/volume.h"
#include "platform/runtime/clock.h"
#include "shared/foundation/replacement_access.h"
#include "shared/fs/fs_context.h"

namespace riduve {

class RiduveChangeNotice;
class RiduveControlServer;
class RiduveJournalControl;
class RiduveMemoryRelease;

class RiduveVolume : public fskit::Volume {
 public:
  // The error a listing continuation gets when the directory changed since
  // the verifier it carries was given, or when its cookie is past the end.
  static constexpr int kStaleListing = 4506;

  static constexpr std::uint64_t kBlockSize = 4096;
  static constexpr std::uint64_t kIOSize = 1048576;
  static constexpr std::uint64_t kTotalFiles = 20001;
  static constexpr std::size_t kMaxRead = NativeFSJournal::kMaxTransfer;
  static constexpr std::uint32_t kFileMode = 0644;
  static constexpr std::uint32_t kFolderMode = 0700;

  // Serves `journal` (never null). `replacementAccess`, when given, is the
  // process's shared hold on the replacement lock, kept until unmount.
  // `clock` gives the volume's creation time. `analytics` is told how
  // reads end (may be empty).
  // `watch`, when given, must be told the journal's changes (see make());
  // it runs while the volume is mounted. `notice`, when given, is the
  // change notice the journal's changes post (see make()); it is stopped
  // at unmount and when the volume goes, so that none goes out after.
  // `memory`, when given, is told of every kernel request (and, see
  // make(), of the journal's changes); it is stopped like the notice.
  explicit RiduveVolume(std::shared_ptr<NativeFSJournal> journal,
                        std::optional<NativeReplacementAccess> replacementAccess = std::nullopt,
                        Clock& clock = Clock::system(), RiduveAnalyticsHook analytics = {},
                        std::shared_ptr<RiduveKernelCacheWatch> watch = nullptr,
                        std::shared_ptr<RiduveChangeNotice> notice = nullptr,
                        std::shared_ptr<RiduveMemoryRelease> memory = nullptr);
  ~RiduveVolume() override;

  // The volume of an opened installation, in this order: the shared hold
  // on the replacement lock in the app-group `container` (without marker
  // checks: the application examines those before it mounts); the control
  // socket path "<container>/fs.sock" (PosixError ENAMETOOLONG beyond 103
  // bytes); the change notice named after the installation (the bundle's
  // "RiduveGroup"), posted to the container's notices; the journal over
  // the context, with `hooks` (whose `changed` is replaced by the notice's
  // post, the memory release's note of work and, for a change not made in
  // answer to a kernel request, the kernel cache watch's), taking its
  // writer lease; the control server on that socket,
  // answering for the installation (a failure to start it stops the journal
  // again). A failure releases what was made and passes through. The
  // recorder of `hooks` hears both the journal's operation events and the
  // volume's read events.
  static std::shared_ptr<RiduveVolume> make(const NativeFSContext& context, const std::filesystem::path& container,
                                            const Bundle& bundle, NativeFSJournal::Hooks hooks,
                                            Clock& clock = Clock::system());

  RiduveVolume(const RiduveVolume&) = delete;
  RiduveVolume& operator=(const RiduveVolume&) = delete;

  // The control server, stopped at unmount (before the journal).
  void setServer(std::unique_ptr<RiduveControlServer> server);
  // What the control server's commands act on; the server holds it only
  // weakly, so a command that outlives the volume is ENODEV.
  std::weak_ptr<RiduveJournalControl> control() const { return control_; }

  NativeFSJournal& journal() { return *writes_; }

  fskit::ItemAttributes attributes(const NativeFSJournal::Entry& entry) const;
  fskit::ItemAttributes rootAttributes() const;
  // The root's fixed attributes for id 2, otherwise the entry's (ENOENT
  // when the journal has none).
  fskit::ItemAttributes attributes(fskit::ItemID id) const;
  // The free bytes: the allowance less what is used, never below 0.
  std::uint64_t freeSpace() const;
  static std::uint64_t freeBytes(const NativeFSJournal::Capacity::Snapshot& capacity);
  // The statistics a capacity snapshot gives.
  static fskit::StatFSResult statistics(const NativeFSJournal::Capacity::Snapshot& capacity);
  // The verifier of a listing (never 0).
  static std::uint64_t listingVerifier(fskit::ItemID directory, std::uint64_t parent, bool withAttributes,
                                       const std::vector<NativeFSJournal::Entry>& children);

  // Whether the calling thread is answering a kernel request now.
  static bool answeringKernel();
  // Whether a writer's open of `entry` starts its writes from nothing (a
  // new, empty file; see RiduvePendingWrites::Opening::fresh).
  static bool startsFromNothing(const NativeFSJournal::Entry& entry);
  // Returns once the kernel was told of every change the journal made by
  // itself before the call (at once without a running watch).
  void settleKernelCache();

  void attachKernelCache(std::shared_ptr<fskit::KernelCache> cache) override;
  // The status names the oldest of them once it waits too long.
  void attachRequests(std::shared_ptr<const fskit::RequestsUnderWay> requests) override;
  void activate() override {}
  // Starts the kernel cache watch, then the journal's background work: a
  // remote refresh at once and every 10 s after, and retries of pending
  // uploads.
  void mount() override;
  // Stops the kernel cache watch and the control server (its socket file
  // removed), stops the journal (its tasks ended, its writer lease
  // released; control commands that still arrive are EBADF), stops the
  // change notice (one pending is dropped: the application learns of the
  // unmount from the mount table) and the memory release, and drops the
  // replacement hold; may be repeated.
  void unmount() override;

  fskit::StatFSResult statistics() override;
  fskit::ItemAttributes getAttributes(fskit::ItemID item) override;
  fskit::ItemResult lookup(fskit::ItemID directory, std::string_view name) override;
  std::uint64_t enumerate(fskit::ItemID directory, std::uint64_t cookie, std::uint64_t verifier,
                          bool withAttributes, fskit::DirectoryPacker& packer) override;

  // A truncating open cuts the file for the kernel, the cut gathered with
  // the writes that follow (EROFS for an immutable file, EISDIR for a
  // folder, the open then taken back). The first open for writing of a
  // new file (empty, never published) starts its writes from nothing, so
  // that an upload meanwhile does not publish it empty.
  // Below the space kept for removals, an open only to write bypasses the
  // kernel's cache, and each of its writes is refused (ENOSPC) when it
  // comes, what the file gathered dropped with it (a truncating open's
  // cut too: the file keeps its version); an open to read and write is
  // cached, so that it can be mapped, and its writes are refused at its
  // fsync or close; an open that writes nothing, or only empties the
  // file, goes on.
  fskit::OpenAnswer open(fskit::ItemID item, fskit::OpenID open, fskit::Access access, bool truncating) override;
  // A program's close and the release of an open to write, and an fsync,
  // install the file's writes as pending_writes.h says; a reader's only
  // ends its open. When they report writes that were dropped, the kernel's
  // pages of the file go before the answer: its reads then reach the
  // volume, which refuses them until the file's writers are done.
  void release(fskit::ItemID item, fskit::OpenID open) override;
  void close(fskit::ItemID item, fskit::OpenID open) override;
  void synchronize(fskit::ItemID item, fskit::OpenID open) override;
  // Usage data: a read that returns bytes reports the fetch "succeeded"; a
  // failed one the fetch outcome of its failure (operation_outcome.h); a
  // read of no bytes, or one refused for a negative offset, nothing.
  std::size_t read(fskit::ItemID item, std::int64_t offset, std::span<std::byte> buffer) override;
  // A program's write through an open made below the space kept for
  // removals (see open) is refused as it comes. The kernel's write-back
  // never is: the close or synchronize of its open refuses those bytes and
  // drops the kernel's pages of them, where a refusal here would reach the
  // program through the kernel alone, its pages still readable.
  fskit::ItemAttributes write(fskit::ItemID item, std::int64_t offset, std::span<const std::byte> data) override;
  fskit::ItemAttributes writeBack(fskit::ItemID item, std::int64_t offset,
                                  std::span<const std::byte> data) override;

  fskit::ItemResult create(fskit::ItemID directory, std::string_view name, fskit::ItemType type,
                           std::optional<std::uint32_t> mode) override;
  fskit::ItemAttributes setAttributes(fskit::ItemID item, fskit::SetAttributesRequest& request) override;
  void rename(fskit::ItemID item, fskit::ItemID sourceDirectory, std::string_view sourceName,
              fskit::ItemID destinationDirectory, std::string_view destinationName,
              std::optional<fskit::ItemID> over) override;
  void remove(fskit::ItemID item, std::string_view name, fskit::ItemID directory) override;

  std::string readSymbolicLink(fskit::ItemID item) override;
  void createSymbolicLink(fskit::ItemID directory, std::string_view name, std::string_view contents) override;
  void createLink(fskit::ItemID item, fskit::ItemID directory, std::string_view name) override;

  std::vector<std::string> listXattrs(fskit::ItemID item) override;
  std::vector<std::byte> getXattr(fskit::ItemID item, std::string_view name) override;
  void setXattr(fskit::ItemID item, std::string_view name, std::optional<std::span<const std::byte>> value,
                fskit::XattrPolicy policy) override;

 private:
  const std::shared_ptr<NativeFSJournal> writes_;
  const std::shared_ptr<RiduvePendingWrites> pending_;
  const timespec namespaceTime_;
  const std::shared_ptr<RiduveJournalControl> control_;
  const RiduveAnalyticsHook analytics_;
  std::mutex itemsLock_;  // guards replacementAccess_ and server_
  std::optional<NativeReplacementAccess> replacementAccess_;
  std::unique_ptr<RiduveControlServer> server_;
  const std::shared_ptr<RiduveKernelCacheWatch> watch_;
  const std::shared_ptr<RiduveChangeNotice> notice_;
  const std::shared_ptr<RiduveMemoryRelease> memory_;
  mutable std::mutex openedLock_;
  std::unordered_map<fskit::ItemID, std::uint64_t> openedGeneration_;  // guarded by openedLock_
  // The opens answered with direct I/O, by file.
  std::unordered_map<fskit::ItemID, std::set<fskit::OpenID>> directOpens_;  // guarded by openedLock_
  std::shared_ptr<fskit::KernelCache> cache_;                                // guarded by openedLock_

  // Runs a kernel request's `body`, its failure turned into an errno.
  template <class Body>
  auto mapped(const char* call, Body&& body) const -> decltype(body());
  // `attributes` with the file's gathered writes counted in.
  fskit::ItemAttributes withPending(fskit::ItemAttributes attributes) const;
  // Drops the kernel's pages of the file (dropPages), when a cache is attached.
  void dropKernelPages(fskit::ItemID item) const noexcept;
  // write and writeBack; `asMade`: a write the program makes as it comes.
  fskit::ItemAttributes writeBytes(fskit::ItemID item, std::int64_t offset, std::span<const std::byte> data,
                                   bool asMade);
  // Runs `body`, which ends writes of the file; its failure drops the
  // kernel's pages of the file first.
  template <class Body>
  void endingWrites(fskit::ItemID item, Body&& body) const;
  void reportFetch(RiduveAnalyticsEvent::FetchOutcome outcome) const noexcept;
};

}  // namespace riduve

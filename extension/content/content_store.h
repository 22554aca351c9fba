// The local content chunk store of one file of the volume.
//
// A file's locally written bytes are a copy-on-write radix tree of sealed
// pages in the entry's "chunks/collection-pages" directory (the page store
// of shared/storage). Content is cut into chunks of 32768 bytes; above the
// leaves lie exactly seven levels of index pages (6, the root, down to 0),
// each with 128 slots, so a tree addresses the whole 64-bit byte range. The
// slot leading to chunk c at level L is (c >> 7L) & 127. An empty slot (or
// an absent root) is a hole that reads as zeros and costs no page; no leaf
// is stored for an all-zero chunk and no index page whose slots are all
// empty.
//
// One version of the content is a Snapshot: its size and root. A write or a
// truncation never changes a page: it saves the pages of the paths it
// touches and returns a new snapshot sharing every other page with the old
// one. The pages one write or truncation saves are one batch, durable
// together (their syncs in parallel, one directory sync); "chunk-durable"
// is reported for each of them once the batch is, before the call returns.
// The snapshot is only as durable as the state that records it. Space
// comes back by releasing one snapshot (collectGarbage) or by a
// mark-and-sweep of the whole page directory (collectChunks), which
// survives a crash at any point: marks are hard links in "gc-marks",
// rebuilt on the next run, and nothing is swept before marking has
// finished. Marking reads index pages only; a leaf is linked, not read.
//
// Index pages once read and checked are kept decoded, a bounded number
// for the whole process, keyed by the store and the page id: a read walks
// them without opening their files again, and a page id names one content
// for good. Leaves are read and checked on every read; the leaves of one
// read are read and decrypted on several threads at once, each copied to
// its place, and a failure is that of the first failing leaf in order.
// "chunk-read" is told for every page a call uses, in the order of the
// walk, decoded lately or not.
//
// The store has no lock for its pages; its owner (the journal) calls it one
// operation at a time. The exceptions are reads, which may run alongside
// other operations on snapshots pinned meanwhile, and the sweep, which its
// owner may split: planSweep() under the owner's lock, where no operation
// runs, and sweep() without it, alongside reads, writes and releases, with
// the kept snapshots pinned until it returns. The plan names only pages
// that existed when it was made, so a page saved after it is never swept,
// and pages released meanwhile are passed over. Sweeps of one store run
// one at a time.
//
// Failures:
//   - read count above 8 MiB: PosixError EINVAL; write data above 8 MiB, a
//     negative offset, offset + length above 2^63 - 1, a negative truncation
//     size: PosixError EFBIG;
//   - a page that does not fit its place (index page with bytes, without 128
//     children, a child neither empty nor 32 bytes; leaf with children or
//     not 32768 bytes) while reading, writing, truncating, releasing or
//     marking: NativeFailure invalidInput; a sweep candidate that is not a
//     regular file of this user: validation ("NativeFSContentStore",
//     kSweepRefused); a page directory that does not list: PosixError EIO;
//   - the page store's failures, the file system's errors, the boundary
//     callback's failure, and Cancelled (writes check before every node).
// No operation changes a snapshot, so a failed one leaves the caller's
// snapshot valid; pages it saved stay until swept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto/secret.h"
#include "shared/account/device_access.h"
#include "shared/foundation/uuid.h"
#include "shared/storage/collection_store.h"

namespace riduve {

class NativeFSContentStore {
 public:
  static constexpr const char* kUnit = "NativeFSContentStore";
  static constexpr unsigned kSweepRefused = 166;

  static constexpr std::uint64_t kChunkSize = 32768;
  static constexpr std::uint64_t kMaxTransfer = 0x800000;  // per read or write call
  static constexpr int kIndexLevels = 7;
  static constexpr std::size_t kSlots = 128;
  static constexpr std::uint64_t kReadAhead = 64;  // chunks asked of the disk ahead of a sequential read

  // One version of a file's content.
  struct Snapshot {
    std::uint64_t size = 0;
    std::optional<crypto::Bytes> root;  // 32-byte page id; absent: all hole

    // {"size": n, "root": Base64} with "root" left out when absent.
    nlohmann::ordered_json toJson() const;
    static Snapshot fromJson(const nlohmann::json& json);
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  // Told "chunk-read" before every page read and "chunk-durable" for every
  // page saved, once its batch is durable; a throw stops the running
  // operation with that failure.
  using Boundary = std::function<void(std::string_view label)>;

  // Opens the store in the entry's existing content `directory`: creates
  // "chunks" and its page directory (0700) when missing and opens the page
  // store there with `access`'s keys. No pins, nothing held. The new
  // directories' names, and those of `unsynced` (directories whose new
  // entries lead here, such as `directory` itself in a new journal entry's
  // case), are made durable in the directory round of the store's first
  // batch of pages, not on their own.
  NativeFSContentStore(const std::filesystem::path& directory, const NativeDeviceAccess& access,
                       Boundary boundary, std::vector<std::filesystem::path> unsynced = {});
  NativeFSContentStore(const NativeFSContentStore&) = delete;
  NativeFSContentStore& operator=(const NativeFSContentStore&) = delete;

  // Snapshots under construction that collections must keep (set by the
  // journal while it copies content in steps), and the one held for open
  // handles. Read at the start of every collection.
  std::map<Uuid, Snapshot> pins;
  std::optional<Snapshot> held;

  // Every pinned snapshot, then the held one.
  std::vector<Snapshot> liveSnapshots() const;
  // Whether the directories leading to the store's pages are durable
  // (NativeCollectionStore::pathDurable).
  bool pathDurable() const { return pages_.pathDurable(); }

  // The page directory ("chunks/collection-pages").
  const std::filesystem::path& pageDirectory() const { return pages_.directory(); }

  // At most `count` bytes from `offset`, ending no later than the size.
  crypto::Bytes read(const Snapshot& snapshot, std::uint64_t offset, std::uint64_t count) const;
  // `data` written at `offset` into `snapshot`: the new snapshot. Empty data
  // returns `snapshot` unchanged (the size does not grow).
  Snapshot write(crypto::ByteView data, std::int64_t offset, const Snapshot& snapshot) const;
  // `snapshot` cut or extended to `size`; extension adds a hole.
  Snapshot truncate(const Snapshot& snapshot, std::int64_t size) const;

  // write() and truncate() with the pages they save added to `batch`
  // (one of newBatch()) and not made durable: the owner commits the batch
  // together with what names the new snapshot, then calls reportDurable.
  // Until then the snapshot's new pages exist only as temporaries.
  NativeCollectionStore::Batch newBatch() const { return NativeCollectionStore::Batch(pages_); }
  Snapshot write(crypto::ByteView data, std::int64_t offset, const Snapshot& snapshot,
                 NativeCollectionStore::Batch& batch) const;
  Snapshot truncate(const Snapshot& snapshot, std::int64_t size, NativeCollectionStore::Batch& batch) const;
  // Several writes at once, each index page on their paths saved once:
  // `extents` in increasing order of offset, none overlapping another
  // (PosixError EINVAL otherwise), together at most kMaxTransfer bytes
  // (EFBIG), each as write() checks it.
  struct Extent {
    std::int64_t offset = 0;
    crypto::ByteView data;
  };
  Snapshot write(std::span<const Extent> extents, const Snapshot& snapshot, NativeCollectionStore::Batch& batch) const;
  // The most room on a disk whose files take whole blocks of `block` bytes
  // that the pages write(extents) saves into a snapshot of `size` bytes
  // take: a leaf for every chunk the extents reach and every index page on
  // their paths, each page as large as its place allows (an index page can
  // fill only the slots that lead below the content's end). The pages they
  // replace stay until the old snapshot is released. `extents` as write()
  // takes them.
  static std::uint64_t writeBytes(std::span<const Extent> extents, std::uint64_t size, std::uint64_t block);
  // The same of extents known by where they lie alone.
  struct Range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  static std::uint64_t writeBytes(std::span<const Range> ranges, std::uint64_t size, std::uint64_t block);
  // Reports "chunk-durable" for each page of a committed batch.
  void reportDurable(const NativeCollectionStore::Batch& batch) const;

  // Removes the pages of `givenUp` that neither `keeping` nor a live
  // snapshot shares, children before parents, then syncs the directory
  // when it removed one. Call it only when no durable state names
  // `givenUp`.
  void collectGarbage(const Snapshot& givenUp, const std::vector<Snapshot>& keeping);
  // collectGarbage in two steps, so the removals can wait for the disk
  // elsewhere. planRelease() runs where no operation of the store runs, as
  // collectGarbage would, and is empty when nothing is to be removed.
  // release() may then run alongside reads, writes and sweeps, with no
  // boundary told: a snapshot made after the plan shares pages only with
  // the snapshots the plan keeps, and page ids are never reused. Releases
  // of one store run one at a time, in the order they were planned, so a
  // plan's survivors are still there when it runs.
  struct ReleasePlan {
    Snapshot givenUp;
    std::vector<std::optional<crypto::Bytes>> survivors;
  };
  std::optional<ReleasePlan> planRelease(const Snapshot& givenUp, const std::vector<Snapshot>& keeping) const;
  void release(const ReleasePlan& plan);
  // Deletes every page that neither `keeping` nor a live snapshot reaches,
  // and every leftover temporary of a page save. `keeping` must hold every
  // snapshot that durable or in-memory state still names.
  void collectChunks(const std::vector<Snapshot>& keeping);

  // collectChunks in two steps. The plan holds the roots to keep (`keeping`
  // and the live snapshots) and the names in the page directory now; make
  // it where no operation of the store runs and every snapshot that can
  // still be used is among the roots, and pin the snapshots of `keeping`
  // until sweep() returns, so no release takes their pages meanwhile.
  // sweep() then marks from the roots and deletes the planned names left
  // unmarked, passing over pages that are gone meanwhile; `boundary` is
  // told "chunk-read" for each index page it reads. A failure of marking
  // deletes nothing.
  struct SweepPlan {
    std::vector<std::optional<crypto::Bytes>> roots;
    std::vector<std::string> names;
  };
  SweepPlan planSweep(const std::vector<Snapshot>& keeping) const;
  void sweep(const SweepPlan& plan, const Boundary& boundary);

 private:
  using Slot = std::optional<crypto::Bytes>;
  using Index = std::vector<Slot>;
  using IndexPage = std::shared_ptr<const Index>;
  // The index pages last read on the way down, per level: consecutive
  // chunks of one read share them, and pages never change.
  struct IndexPath {
    std::optional<crypto::Bytes> ids[7];
    IndexPage pages[7];
  };

  // What one operation holds: the page directory, open for all its reads,
  // and, for a write or truncation, the batch of the pages it saves.
  struct Pass;

  // The index page of `id` (all slots empty when none): decoded lately,
  // or read, checked and kept among the decoded pages. Tells "chunk-read"
  // either way.
  IndexPage indexPage(Pass& pass, const Slot& id) const;
  Index readIndex(Pass& pass, const Slot& id) const;
  // The leaf of `id`, read and checked; the first form tells "chunk-read",
  // the second tells nothing and may run on any thread.
  crypto::Bytes readLeaf(Pass& pass, const crypto::Bytes& id) const;
  crypto::Bytes loadLeaf(const Pass& pass, const crypto::Bytes& id) const;
  // The leaf holding `chunk`; none for a hole.
  Slot leafOf(Pass& pass, const Slot& root, std::uint64_t chunk, IndexPath& path) const;
  // For a read of chunks [first, last] of `snapshot` that goes on where
  // the reads of it went: the leaves of the chunks after it not asked for
  // yet, at most kReadAhead ahead and never past the size, found without
  // telling any page; none otherwise, or where the walk fails.
  std::vector<crypto::Bytes> leavesAhead(Pass& pass, const Snapshot& snapshot, std::uint64_t first,
                                         std::uint64_t last) const;
  Slot saveIndex(Pass& pass, const Index& index) const;
  Slot saveLeaf(Pass& pass, const crypto::Bytes& bytes) const;
  // Makes `batch` durable, then reports "chunk-durable" per page.
  void commit(NativeCollectionStore::Batch& batch) const;
  Slot rewrite(Pass& pass, const Slot& node, int level, std::uint64_t base, std::span<const Extent> extents) const;
  crypto::Bytes rewriteChunk(Pass& pass, const Slot& leaf, std::uint64_t chunk, std::span<const Extent> extents) const;
  Slot cut(Pass& pass, const Slot& node, int level, std::uint64_t base, std::uint64_t remaining,
           std::uint64_t tail) const;
  // Returns whether it removed a page file.
  bool release(Pass& pass, const Slot& node, const std::vector<Slot>& survivors, int level);
  void release(const ReleasePlan& plan, const Boundary& boundary);
  void mark(Pass& pass, const Slot& node, int level, const std::filesystem::path& marks);
  std::vector<Slot> survivorRoots(const std::vector<Snapshot>& keeping) const;

  NativeCollectionStore pages_;
  Boundary boundary_;
  // This store's key among the decoded index pages of the process.
  const std::uint64_t cacheKey_;
  // Where the last read of the content ended (the chunk after it), and up
  // to which chunk its leaves were asked for ahead.
  struct Sequence {
    Slot root;
    std::uint64_t next = 0;
    std::uint64_t fetched = 0;
  };
  mutable std::mutex sequenceMutex_;
  mutable Sequence sequence_;  // guarded by sequenceMutex_
  // One sweep at a time: sweeps share the mark directory.
  std::mutex sweeping_;
};

}  // namespace riduve

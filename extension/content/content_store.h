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
// one. Every saved page is durable before "chunk-durable" is reported and
// before the call returns; the snapshot is only as durable as the state
// that records it. Space comes back by releasing one snapshot
// (collectGarbage) or by a mark-and-sweep of the whole page directory
// (collectChunks), which survives a crash at any point: marks are hard
// links in "gc-marks", rebuilt on the next run, and nothing is swept before
// marking has finished.
//
// The store has no lock; its owner (the journal) calls it one operation at
// a time, never two at once: a save during a sweep could lose its page.
//
// Failures:
//   - read count above 8 MiB: PosixError EINVAL; write data above 8 MiB, a
//     negative offset, offset + length above 2^63 - 1, a negative truncation
//     size: PosixError EFBIG;
//   - a page that does not fit its place (index page with bytes, without 128
//     children, a child neither empty nor 32 bytes; leaf with children or
//     not 32768 bytes) while reading, writing, truncating or releasing:
//     NativeFailure invalidInput; a bad leaf while marking: validation
//     ("NativeFSContentStore", kBadLeafMarked); a sweep candidate that is
//     not a regular file of this user: validation (kSweepRefused); a page
//     directory that does not list: PosixError EIO;
//   - the page store's failures, the file system's errors, the boundary
//     callback's failure, and Cancelled (writes check before every node).
// No operation changes a snapshot, so a failed one leaves the caller's
// snapshot valid; pages it saved stay until swept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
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
  static constexpr unsigned kBadLeafMarked = 155;
  static constexpr unsigned kSweepRefused = 166;

  static constexpr std::uint64_t kChunkSize = 32768;
  static constexpr std::uint64_t kMaxTransfer = 0x800000;  // per read or write call
  static constexpr int kIndexLevels = 7;
  static constexpr std::size_t kSlots = 128;

  // One version of a file's content.
  struct Snapshot {
    std::uint64_t size = 0;
    std::optional<crypto::Bytes> root;  // 32-byte page id; absent: all hole

    // {"size": n, "root": Base64} with "root" left out when absent.
    nlohmann::ordered_json toJson() const;
    static Snapshot fromJson(const nlohmann::json& json);
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  // Told "chunk-read" before every page read and "chunk-durable" after every
  // page save; a throw stops the running operation with that failure.
  using Boundary = std::function<void(std::string_view label)>;

  // Opens the store in the entry's existing content `directory`: creates
  // "chunks" (0700, directory synced) when missing and opens the page store
  // there with `access`'s keys. No pins, nothing held.
  NativeFSContentStore(const std::filesystem::path& directory, const NativeDeviceAccess& access,
                       Boundary boundary);
  NativeFSContentStore(const NativeFSContentStore&) = delete;
  NativeFSContentStore& operator=(const NativeFSContentStore&) = delete;

  // Snapshots under construction that collections must keep (set by the
  // journal while it copies content in steps), and the one held for open
  // handles. Read at the start of every collection.
  std::map<Uuid, Snapshot> pins;
  std::optional<Snapshot> held;

  // Every pinned snapshot, then the held one.
  std::vector<Snapshot> liveSnapshots() const;

  // The page directory ("chunks/collection-pages").
  const std::filesystem::path& pageDirectory() const { return pages_.directory(); }

  // At most `count` bytes from `offset`, ending no later than the size.
  crypto::Bytes read(const Snapshot& snapshot, std::uint64_t offset, std::uint64_t count) const;
  // `data` written at `offset` into `snapshot`: the new snapshot. Empty data
  // returns `snapshot` unchanged (the size does not grow).
  Snapshot write(crypto::ByteView data, std::int64_t offset, const Snapshot& snapshot) const;
  // `snapshot` cut or extended to `size`; extension adds a hole.
  Snapshot truncate(const Snapshot& snapshot, std::int64_t size) const;

  // Removes the pages of `givenUp` that neither `keeping` nor a live
  // snapshot shares, children before parents, then syncs the directory.
  // Call it only when no durable state names `givenUp`.
  void collectGarbage(const Snapshot& givenUp, const std::vector<Snapshot>& keeping);
  // Deletes every page that neither `keeping` nor a live snapshot reaches,
  // and every leftover temporary of a page save. `keeping` must hold every
  // snapshot that durable or in-memory state still names.
  void collectChunks(const std::vector<Snapshot>& keeping);

 private:
  using Slot = std::optional<crypto::Bytes>;
  using Index = std::vector<Slot>;
  // The index pages last read on the way down, per level: consecutive
  // chunks of one read share them, and pages never change.
  struct IndexPath {
    std::optional<crypto::Bytes> ids[7];
    Index pages[7];
  };

  Index readIndex(const Slot& id) const;
  crypto::Bytes readLeaf(const crypto::Bytes& id) const;
  crypto::Bytes readChunk(const Slot& root, std::uint64_t chunk, IndexPath& path) const;
  Slot saveIndex(const Index& index) const;
  Slot saveLeaf(const crypto::Bytes& bytes) const;
  Slot rewrite(const Slot& node, int level, std::uint64_t base, crypto::ByteView data, std::uint64_t offset) const;
  Slot cut(const Slot& node, int level, std::uint64_t base, std::uint64_t remaining, std::uint64_t tail) const;
  void release(const Slot& node, const std::vector<Slot>& survivors, int level);
  void mark(const Slot& node, int level, const std::filesystem::path& marks);
  std::vector<Slot> survivorRoots(const std::vector<Snapshot>& keeping) const;

  NativeCollectionStore pages_;
  Boundary boundary_;
};

}  // namespace riduve

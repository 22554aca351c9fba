#include "extension/content/content_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "platform/runtime/task.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/helper_pool.h"
#include "shared/foundation/json_fields.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"

namespace riduve {

namespace {

namespace fs = std::filesystem;
using crypto::ByteView;
using crypto::Bytes;
using Page = NativeCollectionStore::Page;

constexpr std::uint64_t kChunk = NativeFSContentStore::kChunkSize;
constexpr int kRootLevel = NativeFSContentStore::kIndexLevels - 1;
constexpr int kLeafLevel = -1;
constexpr std::string_view kChunkRead = "chunk-read";
constexpr std::string_view kChunkDurable = "chunk-durable";

// Chunks under one slot of an index page of `level`: 128^level.
std::uint64_t span(int level) { return std::uint64_t{1} << (7 * level); }

std::size_t slotOf(std::uint64_t chunk, int level) { return (chunk >> (7 * level)) & 127; }

bool allZero(ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool isPageName(std::string_view name) {
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isPresent(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// Creates "chunks" in the entry's directory when missing; returns
// `unsynced` with the entry's directory added then (its new entry is made
// durable with the first pages).
std::vector<fs::path> withChunksDirectory(const fs::path& directory, std::vector<fs::path> unsynced) {
  const auto chunks = directory / "chunks";
  if (::mkdir(chunks.c_str(), 0700) == 0) {
    unsynced.push_back(directory);
  } else if (errno != EEXIST) {
    throwErrno("mkdir");
  }
  return unsynced;
}

// The names in `directory`, "." and ".." left out; EIO when it does not list.
std::vector<std::string> listNames(const fs::path& directory) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), ::closedir);
  if (!listing) throw PosixError(EIO, "opendir");
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) throw PosixError(EIO, "readdir");
      return names;
    }
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
}

// Index pages decoded lately, by (store, page id), the least recently used
// dropped past the capacity. A saved page never changes and its id is the
// digest of its file, so what was decoded from it stays right for as long
// as its id names it; a page enters only once it was read and checked. The
// lock is held only to look up or add, never while a page is read.
class DecodedIndexPages {
 public:
  using Page = std::shared_ptr<const std::vector<std::optional<Bytes>>>;

  static DecodedIndexPages& shared() {
    // About 10 KB each, and one lowest index page maps 4 MiB of content.
    static auto* const pages = new DecodedIndexPages(512);
    return *pages;
  }

  explicit DecodedIndexPages(std::size_t capacity) : capacity_(capacity) {}

  Page find(std::uint64_t store, ByteView id) {
    const auto key = keyOf(store, id);
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) return nullptr;
    order_.splice(order_.begin(), order_, found->second.place);
    return found->second.page;
  }

  void add(std::uint64_t store, ByteView id, Page page) {
    const auto key = keyOf(store, id);
    const std::lock_guard lock(mutex_);
    const auto [entry, added] = entries_.try_emplace(key, Entry{std::move(page), order_.end()});
    if (!added) return;
    order_.push_front(key);
    entry->second.place = order_.begin();
    if (entries_.size() > capacity_) {
      entries_.erase(order_.back());
      order_.pop_back();
    }
  }

 private:
  using Key = std::pair<std::uint64_t, crypto::Digest>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
      // The page id is a digest: any eight of its bytes spread well.
      std::size_t hash = 0;
      for (std::size_t i = 0; i < sizeof hash; ++i) hash = (hash << 8) | key.second[i];
      return hash ^ std::hash<std::uint64_t>()(key.first);
    }
  };
  struct Entry {
    Page page;
    std::list<Key>::iterator place;
  };
  // Callers pass ids the page store has accepted: 32 bytes.
  static Key keyOf(std::uint64_t store, ByteView id) {
    Key key{store, {}};
    std::copy_n(id.begin(), std::min(id.size(), key.second.size()), key.second.begin());
    return key;
  }

  const std::size_t capacity_;
  std::mutex mutex_;
  std::list<Key> order_;  // most recently used first
  std::unordered_map<Key, Entry, KeyHash> entries_;
};

// Each store's key in the cache, never reused in the process, so a store
// opened later (at the same address or on a recreated directory) never
// sees pages decoded for another.
std::uint64_t newCacheKey() {
  static std::atomic<std::uint64_t> next{1};
  return next++;
}

// Threads that read and decrypt the leaves of one read at once: a read of
// many chunks otherwise waits on each page in turn.
HelperPool& leafReaders() {
  static auto* const pool = new HelperPool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4) - 1);
  return *pool;
}

}  // namespace

nlohmann::ordered_json NativeFSContentStore::Snapshot::toJson() const {
  nlohmann::ordered_json json{{"size", size}};
  if (root) json["root"] = jsonfield::bytesValue(*root);
  return json;
}

NativeFSContentStore::Snapshot NativeFSContentStore::Snapshot::fromJson(const nlohmann::json& json) {
  return Snapshot{jsonfield::unsigned64(jsonfield::required(json, "size")), jsonfield::optionalBytes(json, "root")};
}

struct NativeFSContentStore::Pass {
  Pass(const NativeCollectionStore& pages, const Boundary& told) : directory(pages), boundary(told) {}
  NativeCollectionStore::Directory directory;
  const Boundary& boundary;
  NativeCollectionStore::Batch* batch = nullptr;
  // Set while a read looks ahead: the pages it walks then are not the
  // operation's own and are not told.
  bool quiet = false;
};

NativeFSContentStore::NativeFSContentStore(const fs::path& directory, const NativeDeviceAccess& access,
                                           Boundary boundary, std::vector<fs::path> unsynced)
    : pages_(directory / "chunks", access, withChunksDirectory(directory, std::move(unsynced))),
      boundary_(std::move(boundary)),
      cacheKey_(newCacheKey()) {}

std::vector<NativeFSContentStore::Snapshot> NativeFSContentStore::liveSnapshots() const {
  std::vector<Snapshot> live;
  for (const auto& [id, snapshot] : pins) live.push_back(snapshot);
  if (held) live.push_back(*held);
  return live;
}

NativeFSContentStore::IndexPage NativeFSContentStore::indexPage(Pass& pass, const Slot& id) const {
  if (!id) {
    static const auto* const empty = new IndexPage(std::make_shared<const Index>(kSlots));
    return *empty;
  }
  if (pass.boundary && !pass.quiet) pass.boundary(kChunkRead);
  if (id->size() == std::tuple_size_v<crypto::Digest>) {
    if (auto cached = DecodedIndexPages::shared().find(cacheKey_, *id)) return cached;
  }
  auto page = pages_.readPage(*id, pass.directory);
  if (page.bytes || !page.children || page.children->size() != kSlots) throw NativeFailure::invalidInput();
  auto index = std::make_shared<Index>(kSlots);
  for (std::size_t i = 0; i < kSlots; ++i) {
    auto& child = (*page.children)[i];
    if (child.empty()) continue;
    if (child.size() != 32) throw NativeFailure::invalidInput();
    (*index)[i] = std::move(child);
  }
  DecodedIndexPages::shared().add(cacheKey_, *id, index);
  return index;
}

NativeFSContentStore::Index NativeFSContentStore::readIndex(Pass& pass, const Slot& id) const {
  return *indexPage(pass, id);
}

Bytes NativeFSContentStore::readLeaf(Pass& pass, const Bytes& id) const {
  if (pass.boundary) pass.boundary(kChunkRead);
  return loadLeaf(pass, id);
}

Bytes NativeFSContentStore::loadLeaf(const Pass& pass, const Bytes& id) const {
  auto page = pages_.readPage(id, pass.directory);
  if (page.children || !page.bytes || page.bytes->size() != kChunk) throw NativeFailure::invalidInput();
  return std::move(*page.bytes);
}

NativeFSContentStore::Slot NativeFSContentStore::leafOf(Pass& pass, const Slot& root, std::uint64_t chunk,
                                                        IndexPath& path) const {
  Slot id = root;
  for (int level = kRootLevel; level >= 0 && id; --level) {
    if (path.ids[level] != id) {
      path.pages[level] = indexPage(pass, id);
      path.ids[level] = id;
    }
    id = (*path.pages[level])[slotOf(chunk, level)];
  }
  return id;
}

NativeFSContentStore::Slot NativeFSContentStore::saveIndex(Pass& pass, const Index& index) const {
  if (std::none_of(index.begin(), index.end(), [](const Slot& slot) { return slot.has_value(); })) {
    return std::nullopt;
  }
  std::vector<Bytes> children;
  children.reserve(kSlots);
  for (const auto& slot : index) children.push_back(slot.value_or(Bytes{}));
  return pass.batch->add(Page{std::nullopt, std::move(children)});
}

NativeFSContentStore::Slot NativeFSContentStore::saveLeaf(Pass& pass, const Bytes& bytes) const {
  if (allZero(bytes)) return std::nullopt;
  return pass.batch->add(Page{bytes, std::nullopt});
}

void NativeFSContentStore::commit(NativeCollectionStore::Batch& batch) const {
  if (batch.size() == 0) return;
  batch.commit();
  reportDurable(batch);
}

void NativeFSContentStore::reportDurable(const NativeCollectionStore::Batch& batch) const {
  if (!boundary_) return;
  for (std::size_t i = 0; i < batch.size(); ++i) boundary_(kChunkDurable);
}

Bytes NativeFSContentStore::read(const Snapshot& snapshot, std::uint64_t offset, std::uint64_t count) const {
  if (count > kMaxTransfer) throw PosixError(EINVAL, "read");
  if (offset >= snapshot.size) return {};
  const auto wanted = std::min(snapshot.size - offset, count);
  const auto first = offset / kChunk;
  const std::size_t chunks = (offset + wanted - 1) / kChunk - first + 1;
  Pass pass(pages_, boundary_);
  // The index pages are walked first, in order, and every page is told as
  // a page-by-page read would tell it; the leaves they lead to are then
  // read and decrypted at once, each copied to its place.
  IndexPath path;
  std::vector<Slot> leaves(chunks);
  for (std::size_t i = 0; i < chunks; ++i) {
    leaves[i] = leafOf(pass, snapshot.root, first + i, path);
    if (leaves[i] && pass.boundary) pass.boundary(kChunkRead);
  }
  const auto ahead = leavesAhead(pass, snapshot, first, first + chunks - 1);
  Bytes out(wanted);
  std::vector<std::exception_ptr> failures(chunks);
  // The leaves ahead come last: those of this read are wanted first.
  leafReaders().run(chunks + ahead.size(), [&](std::size_t i) {
    if (i >= chunks) {
      pages_.prefetchPage(ahead[i - chunks], pass.directory);
      return;
    }
    if (!leaves[i]) return;  // a hole: the zeros are there
    try {
      const Bytes leaf = loadLeaf(pass, *leaves[i]);
      const std::uint64_t start = (first + i) * kChunk;
      const std::uint64_t from = std::max(offset, start);
      const std::uint64_t to = std::min(offset + wanted, start + kChunk);
      std::copy(leaf.begin() + static_cast<std::ptrdiff_t>(from - start),
                leaf.begin() + static_cast<std::ptrdiff_t>(to - start),
                out.begin() + static_cast<std::ptrdiff_t>(from - offset));
    } catch (...) {
      failures[i] = std::current_exception();
    }
  });
  // The failure of the first page that failed, as a page-by-page read
  // would report it.
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return out;
}

std::vector<Bytes> NativeFSContentStore::leavesAhead(Pass& pass, const Snapshot& snapshot, std::uint64_t first,
                                                     std::uint64_t last) const {
  const std::uint64_t end = (snapshot.size + kChunk - 1) / kChunk;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  {
    const std::lock_guard lock(sequenceMutex_);
    if (sequence_.root != snapshot.root) sequence_ = Sequence{snapshot.root, 0, 0};
    // A sequence starts at the start. The kernel sends its reads on several
    // threads, so they may arrive a little out of order, and one may end
    // inside a chunk that the next goes on in.
    constexpr std::uint64_t kSlack = 8;
    const bool sequential = first + kSlack >= sequence_.next && first <= sequence_.next + kSlack;
    sequence_.next = std::max(sequence_.next, last + 1);
    // Topped up in batches, so each read asks for a few leaves at most.
    if (!sequential || sequence_.fetched + kReadAhead / 4 >= last + 1 + kReadAhead) return {};
    from = std::max(sequence_.fetched, last + 1);
    to = std::max(from, std::min(end, last + 1 + kReadAhead));
    sequence_.fetched = to;
  }
  std::vector<Bytes> ahead;
  pass.quiet = true;
  try {
    IndexPath path;
    for (std::uint64_t chunk = from; chunk < to; ++chunk) {
      if (auto leaf = leafOf(pass, snapshot.root, chunk, path)) ahead.push_back(std::move(*leaf));
    }
  } catch (...) {
    // Left to the reads that come to it, which fail as they should.
  }
  pass.quiet = false;
  return ahead;
}

NativeFSContentStore::Snapshot NativeFSContentStore::write(ByteView data, std::int64_t offset,
                                                           const Snapshot& snapshot) const {
  NativeCollectionStore::Batch batch(pages_);
  auto next = write(data, offset, snapshot, batch);
  commit(batch);
  return next;
}

NativeFSContentStore::Snapshot NativeFSContentStore::write(ByteView data, std::int64_t offset,
                                                           const Snapshot& snapshot,
                                                           NativeCollectionStore::Batch& batch) const {
  const Extent extent{offset, data};
  return write(std::span(&extent, 1), snapshot, batch);
}

namespace {

std::uint64_t extentStart(const NativeFSContentStore::Extent& extent) {
  return static_cast<std::uint64_t>(extent.offset);
}
std::uint64_t extentEnd(const NativeFSContentStore::Extent& extent) {
  return static_cast<std::uint64_t>(extent.offset) + extent.data.size();
}

}  // namespace

NativeFSContentStore::Snapshot NativeFSContentStore::write(std::span<const Extent> extents,
                                                           const Snapshot& snapshot,
                                                           NativeCollectionStore::Batch& batch) const {
  std::uint64_t total = 0;
  std::uint64_t end = 0;
  std::vector<Extent> written;
  for (const Extent& extent : extents) {
    if (extent.data.size() > kMaxTransfer) throw PosixError(EFBIG, "write");
    if (extent.offset < 0 || static_cast<std::uint64_t>(INT64_MAX - extent.offset) < extent.data.size()) {
      throw PosixError(EFBIG, "write");
    }
    if (!written.empty() && extentStart(extent) < extentEnd(written.back())) throw PosixError(EINVAL, "write");
    total += extent.data.size();
    if (total > kMaxTransfer) throw PosixError(EFBIG, "write");
    // Empty extents change nothing and do not grow the size.
    if (extent.data.empty()) continue;
    written.push_back(extent);
    end = std::max(end, extentEnd(extent));
  }
  if (written.empty()) return snapshot;
  Pass pass(pages_, boundary_);
  pass.batch = &batch;
  auto root = rewrite(pass, snapshot.root, kRootLevel, 0, written);
  return Snapshot{std::max(snapshot.size, end), std::move(root)};
}

std::uint64_t NativeFSContentStore::writeBytes(std::span<const Extent> extents, std::uint64_t size,
                                              std::uint64_t block) {
  std::vector<Range> ranges;
  ranges.reserve(extents.size());
  for (const Extent& extent : extents) ranges.push_back({extentStart(extent), extent.data.size()});
  return writeBytes(std::span<const Range>(ranges), size, block);
}

std::uint64_t NativeFSContentStore::writeBytes(std::span<const Range> ranges, std::uint64_t size,
                                              std::uint64_t block) {
  std::uint64_t end = size;
  for (const Range& range : ranges) {
    if (range.length != 0) end = std::max(end, range.offset + range.length);
  }
  if (end == 0) return 0;
  const std::uint64_t lastOfContent = (end - 1) / kChunk;
  std::uint64_t bytes = 0;
  // The extents come in order: a chunk or an index page that two of them
  // reach is counted once, by the first.
  std::optional<std::uint64_t> counted[kIndexLevels + 1];
  for (const Range& range : ranges) {
    if (range.length == 0) continue;
    const std::uint64_t first = range.offset / kChunk;
    const std::uint64_t last = (range.offset + range.length - 1) / kChunk;
    // Level -1 holds the leaves; level L the index pages above them, each
    // of which leads to 128^(L + 1) chunks.
    for (int level = kLeafLevel; level < kIndexLevels; ++level) {
      const int shift = 7 * (level + 1);
      auto& seen = counted[level + 1];
      const std::uint64_t from = seen && *seen >= (first >> shift) ? *seen + 1 : first >> shift;
      const std::uint64_t to = last >> shift;
      for (std::uint64_t node = from; node <= to; ++node) {
        if (level == kLeafLevel) {
          bytes += NativeProfile::roomOnDisk(NativeCollectionStore::leafFileBytes(kChunk), block);
        } else {
          const std::uint64_t filled =
              std::min<std::uint64_t>(kSlots, (lastOfContent >> (7 * level)) - node * kSlots + 1);
          bytes += NativeProfile::roomOnDisk(NativeCollectionStore::innerFileBytes(filled, kSlots - filled), block);
        }
      }
      if (from <= to) seen = to;
    }
  }
  return bytes;
}

// Rewrites the subtree at `node` (an index page of `level`) whose first
// chunk is `base`, for `extents` (in order, each reaching into the subtree)
// written into it.
NativeFSContentStore::Slot NativeFSContentStore::rewrite(Pass& pass, const Slot& node, int level,
                                                         std::uint64_t base, std::span<const Extent> extents) const {
  throwIfCancelled();
  auto index = readIndex(pass, node);
  auto width = span(level);
  const auto firstChunk = [](const Extent& extent) { return extentStart(extent) / kChunk; };
  const auto lastChunk = [](const Extent& extent) { return (extentEnd(extent) - 1) / kChunk; };
  const std::uint64_t nodeLast = base + kSlots * width - 1;
  // The leaves of the lowest index level are saved together at the end.
  std::vector<std::size_t> leafSlots;
  std::vector<NativeCollectionStore::Page> leaves;
  // Slot by slot, the run of extents reaching into it; an extent crossing
  // into the next slot is passed on to that one too.
  std::uint64_t cursor = base;
  std::size_t first = 0;
  while (first < extents.size()) {
    const std::uint64_t from = std::max(cursor, firstChunk(extents[first]));
    if (from > nodeLast) break;
    const std::uint64_t slot = (from - base) / width;
    const std::uint64_t slotFirst = base + slot * width;
    const std::uint64_t slotLast = slotFirst + width - 1;
    std::size_t past = first;
    while (past < extents.size() && firstChunk(extents[past]) <= slotLast) ++past;
    const auto reaching = extents.subspan(first, past - first);
    if (level - 1 == kLeafLevel) {
      auto bytes = rewriteChunk(pass, index[slot], slotFirst, reaching);
      index[slot] = std::nullopt;
      // No leaf is stored for an all-zero chunk.
      if (!allZero(bytes)) {
        leafSlots.push_back(slot);
        leaves.push_back(NativeCollectionStore::Page{std::move(bytes), std::nullopt});
      }
    } else {
      index[slot] = rewrite(pass, index[slot], level - 1, slotFirst, reaching);
    }
    cursor = slotLast + 1;
    first = lastChunk(extents[past - 1]) > slotLast ? past - 1 : past;
  }
  if (!leaves.empty()) {
    auto ids = pass.batch->addAll(leaves);
    for (std::size_t i = 0; i < ids.size(); ++i) index[leafSlots[i]] = std::move(ids[i]);
  }
  return saveIndex(pass, index);
}

// The bytes of `chunk` (stored at `leaf`) with `extents` written into it.
Bytes NativeFSContentStore::rewriteChunk(Pass& pass, const Slot& leaf, std::uint64_t chunk,
                                         std::span<const Extent> extents) const {
  throwIfCancelled();
  auto chunkStart = chunk * kChunk;
  auto chunkEnd = chunkStart + kChunk;
  const bool covered = std::any_of(extents.begin(), extents.end(), [&](const Extent& extent) {
    return extentStart(extent) <= chunkStart && extentEnd(extent) >= chunkEnd;
  });
  Bytes bytes;
  if (covered) {
    bytes.assign(kChunk, 0);
  } else {
    bytes = leaf ? readLeaf(pass, *leaf) : Bytes(kChunk);
  }
  for (const Extent& extent : extents) {
    auto from = std::max(extentStart(extent), chunkStart);
    auto to = std::min(extentEnd(extent), chunkEnd);
    if (from >= to) continue;
    std::copy(extent.data.begin() + static_cast<std::ptrdiff_t>(from - extentStart(extent)),
              extent.data.begin() + static_cast<std::ptrdiff_t>(to - extentStart(extent)),
              bytes.begin() + static_cast<std::ptrdiff_t>(from - chunkStart));
  }
  return bytes;
}

NativeFSContentStore::Snapshot NativeFSContentStore::truncate(const Snapshot& snapshot, std::int64_t size) const {
  NativeCollectionStore::Batch batch(pages_);
  auto next = truncate(snapshot, size, batch);
  commit(batch);
  return next;
}

NativeFSContentStore::Snapshot NativeFSContentStore::truncate(const Snapshot& snapshot, std::int64_t size,
                                                              NativeCollectionStore::Batch& batch) const {
  if (size < 0) throw PosixError(EFBIG, "truncate");
  auto newSize = static_cast<std::uint64_t>(size);
  if (newSize >= snapshot.size) return Snapshot{newSize, snapshot.root};
  auto remaining = newSize / kChunk + (newSize % kChunk != 0 ? 1 : 0);
  Pass pass(pages_, boundary_);
  pass.batch = &batch;
  auto root = cut(pass, snapshot.root, kRootLevel, 0, remaining, newSize % kChunk);
  return Snapshot{newSize, std::move(root)};
}

// Cuts the subtree at `node` so that only `remaining` chunks stay, the last
// of them zeroed from `tail` on (tail 0: the last chunk stays whole).
NativeFSContentStore::Slot NativeFSContentStore::cut(Pass& pass, const Slot& node, int level, std::uint64_t base,
                                                     std::uint64_t remaining, std::uint64_t tail) const {
  if (!node || base >= remaining) return std::nullopt;
  if (level == kLeafLevel) {
    if (tail == 0) return node;
    auto bytes = readLeaf(pass, *node);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(tail), bytes.end(), 0);
    return saveLeaf(pass, bytes);
  }
  auto width = span(level);
  auto covered = base + kSlots * width;
  if (covered < remaining || (covered == remaining && tail == 0)) return node;
  auto index = readIndex(pass, node);
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (!index[i]) continue;
    auto slotBase = base + i * width;
    if (slotBase >= remaining) {
      index[i].reset();
    } else if (slotBase + width >= remaining) {
      index[i] = cut(pass, index[i], level - 1, slotBase, remaining, tail);
    }
  }
  return saveIndex(pass, index);
}

std::vector<NativeFSContentStore::Slot> NativeFSContentStore::survivorRoots(const std::vector<Snapshot>& keeping) const {
  std::vector<Slot> roots;
  for (const auto& snapshot : keeping) roots.push_back(snapshot.root);
  for (const auto& snapshot : liveSnapshots()) roots.push_back(snapshot.root);
  return roots;
}

void NativeFSContentStore::collectGarbage(const Snapshot& givenUp, const std::vector<Snapshot>& keeping) {
  // Nothing to open the directory for: the common release of the content
  // just installed, or of a hole.
  if (const auto plan = planRelease(givenUp, keeping)) release(*plan, boundary_);
}

std::optional<NativeFSContentStore::ReleasePlan> NativeFSContentStore::planRelease(
    const Snapshot& givenUp, const std::vector<Snapshot>& keeping) const {
  auto survivors = survivorRoots(keeping);
  if (!givenUp.root || std::find(survivors.begin(), survivors.end(), givenUp.root) != survivors.end()) {
    return std::nullopt;
  }
  return ReleasePlan{givenUp, std::move(survivors)};
}

void NativeFSContentStore::release(const ReleasePlan& plan) { release(plan, {}); }

void NativeFSContentStore::release(const ReleasePlan& plan, const Boundary& boundary) {
  Pass pass(pages_, boundary);
  // Removals need no sync to be safe (a page that comes back is swept
  // again); one is made only to keep the directory as the call left it.
  if (release(pass, plan.givenUp.root, plan.survivors, kRootLevel) &&
      !NativeProfile::syncDirectory(pass.directory.descriptor())) {
    throwErrno("sync directory");
  }
}

// Removes the subtree at `node` except what a survivor's node at the same
// position shares.
bool NativeFSContentStore::release(Pass& pass, const Slot& node, const std::vector<Slot>& survivors, int level) {
  if (!node) return false;
  if (std::find(survivors.begin(), survivors.end(), node) != survivors.end()) return false;
  if (level != kLeafLevel) {
    auto index = readIndex(pass, node);
    std::vector<Index> survivorIndexes;
    survivorIndexes.reserve(survivors.size());
    for (const auto& survivor : survivors) survivorIndexes.push_back(readIndex(pass, survivor));
    for (std::size_t i = 0; i < kSlots; ++i) {
      if (!index[i]) continue;
      std::vector<Slot> below;
      below.reserve(survivors.size());
      for (const auto& survivorIndex : survivorIndexes) below.push_back(survivorIndex[i]);
      release(pass, index[i], below, level - 1);
    }
  }
  if (::unlinkat(pass.directory.descriptor(), NativeProfile::hex(*node).c_str(), 0) != 0) throwErrno("unlink");
  return true;
}

void NativeFSContentStore::collectChunks(const std::vector<Snapshot>& keeping) {
  sweep(planSweep(keeping), boundary_);
}

NativeFSContentStore::SweepPlan NativeFSContentStore::planSweep(const std::vector<Snapshot>& keeping) const {
  return SweepPlan{survivorRoots(keeping), listNames(pageDirectory())};
}

void NativeFSContentStore::sweep(const SweepPlan& plan, const Boundary& boundary) {
  const std::lock_guard one(sweeping_);
  auto marks = pageDirectory().parent_path() / "gc-marks";
  std::error_code error;
  fs::remove_all(marks, error);
  if (error) throw PosixError(error.value(), "remove");
  if (::mkdir(marks.c_str(), 0700) != 0) throwErrno("mkdir");
  struct RemoveMarks {
    const fs::path& path;
    ~RemoveMarks() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{marks};

  Pass pass(pages_, boundary);
  for (const auto& root : plan.roots) mark(pass, root, kRootLevel, marks);

  const int directory = pass.directory.descriptor();
  const uid_t owner = ::geteuid();
  for (const auto& name : plan.names) {
    bool leftover = NativeProfile::isTemporaryName(name);
    bool unreachable = !leftover && isPageName(name) && !isPresent(marks / name);
    if (!leftover && !unreachable) continue;
    struct stat status {};
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // released since the plan was made
      throw NativeFailure::validation(kUnit, kSweepRefused);
    }
    if (!S_ISREG(status.st_mode) || status.st_uid != owner) throw NativeFailure::validation(kUnit, kSweepRefused);
    if (::unlinkat(directory, name.c_str(), 0) != 0 && errno != ENOENT) throwErrno("unlink");
  }
  if (!NativeProfile::syncDirectory(directory)) throwErrno("sync directory");
}

// Marks the subtree at `node`: its children first, then the node itself, so
// a mark stands only for a wholly marked subtree. A leaf is only linked:
// reads check its contents.
void NativeFSContentStore::mark(Pass& pass, const Slot& node, int level, const fs::path& marks) {
  if (!node) return;
  auto name = NativeProfile::hex(*node);
  if (isPresent(marks / name)) return;
  if (level != kLeafLevel) {
    for (const auto& child : readIndex(pass, node)) mark(pass, child, level - 1, marks);
  }
  if (::linkat(pass.directory.descriptor(), name.c_str(), AT_FDCWD, (marks / name).c_str(), 0) != 0) {
    // A page released since the plan was made is not swept: it is gone.
    if (errno != ENOENT) throwErrno("link");
  }
}

}  // namespace riduve

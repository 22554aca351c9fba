#include "extension/content/content_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "platform/runtime/task.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/durable_file.h"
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
};

NativeFSContentStore::NativeFSContentStore(const fs::path& directory, const NativeDeviceAccess& access,
                                           Boundary boundary, std::vector<fs::path> unsynced)
    : pages_(directory / "chunks", access, withChunksDirectory(directory, std::move(unsynced))),
      boundary_(std::move(boundary)) {}

std::vector<NativeFSContentStore::Snapshot> NativeFSContentStore::liveSnapshots() const {
  std::vector<Snapshot> live;
  for (const auto& [id, snapshot] : pins) live.push_back(snapshot);
  if (held) live.push_back(*held);
  return live;
}

NativeFSContentStore::Index NativeFSContentStore::readIndex(Pass& pass, const Slot& id) const {
  Index index(kSlots);
  if (!id) return index;
  if (pass.boundary) pass.boundary(kChunkRead);
  auto page = pages_.readPage(*id, pass.directory);
  if (page.bytes || !page.children || page.children->size() != kSlots) throw NativeFailure::invalidInput();
  for (std::size_t i = 0; i < kSlots; ++i) {
    auto& child = (*page.children)[i];
    if (child.empty()) continue;
    if (child.size() != 32) throw NativeFailure::invalidInput();
    index[i] = std::move(child);
  }
  return index;
}

Bytes NativeFSContentStore::readLeaf(Pass& pass, const Bytes& id) const {
  if (pass.boundary) pass.boundary(kChunkRead);
  auto page = pages_.readPage(id, pass.directory);
  if (page.children || !page.bytes || page.bytes->size() != kChunk) throw NativeFailure::invalidInput();
  return std::move(*page.bytes);
}

Bytes NativeFSContentStore::readChunk(Pass& pass, const Slot& root, std::uint64_t chunk, IndexPath& path) const {
  Slot id = root;
  for (int level = kRootLevel; level >= 0 && id; --level) {
    if (path.ids[level] != id) {
      path.pages[level] = readIndex(pass, id);
      path.ids[level] = id;
    }
    id = path.pages[level][slotOf(chunk, level)];
  }
  if (!id) return Bytes(kChunk);
  return readLeaf(pass, *id);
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
  auto wanted = std::min(snapshot.size - offset, count);
  Bytes out;
  out.reserve(wanted);
  IndexPath path;
  Pass pass(pages_, boundary_);
  while (out.size() < wanted) {
    auto chunk = readChunk(pass, snapshot.root, offset / kChunk, path);
    auto at = offset % kChunk;
    auto take = std::min(kChunk - at, wanted - out.size());
    out.insert(out.end(), chunk.begin() + static_cast<std::ptrdiff_t>(at),
               chunk.begin() + static_cast<std::ptrdiff_t>(at + take));
    offset += take;
  }
  return out;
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

// Test support: a small volume held in memory, to drive the kernel adapter
// with ordinary POSIX calls. Folders and files with permission bits,
// contents and extended attributes; a rename must name the item it replaces.
// It records what the adapter asked of it, and can fail chosen operations.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/fskit/volume.h"

namespace riduve::fskit::testing {

class MemoryVolume : public Volume {
 public:
  struct Item {
    ItemID parent = kRootItemID;
    std::string name;
    ItemType type = ItemType::file;
    std::uint32_t mode = 0644;
    std::vector<std::byte> contents;
    std::map<std::string, std::vector<std::byte>> xattrs;
    // Changes of the contents, and their count at the last open.
    std::uint64_t version = 0;
    std::optional<std::uint64_t> openedVersion;
  };

  // What the adapter asked.
  std::atomic<int> activations{0}, mounts{0}, unmounts{0};
  std::atomic<std::size_t> largestWrite{0}, largestRead{0};
  std::atomic<int> reads{0};

  void attachKernelCache(std::shared_ptr<KernelCache> cache) override {
    std::lock_guard lock(mutex_);
    cache_ = std::move(cache);
  }
  void attachRequests(std::shared_ptr<const RequestsUnderWay> requests) override {
    std::lock_guard lock(mutex_);
    requests_ = std::move(requests);
  }
  // The requests the adapter is answering, as it told the volume.
  std::shared_ptr<const RequestsUnderWay> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Replaces a file's contents as a change from elsewhere would, and tells
  // the kernel to drop what it cached of the file (and its name, when the
  // size changed).
  void replaceContents(ItemID id, std::vector<std::byte> contents) {
    std::shared_ptr<KernelCache> cache;
    bool resized = false;
    ItemID parent = 0;
    std::string name;
    {
      std::lock_guard lock(mutex_);
      Item& item = itemLocked(id);
      resized = item.contents.size() != contents.size();
      parent = item.parent;
      name = item.name;
      item.contents = std::move(contents);
      ++item.version;
      cache = cache_;
    }
    if (cache && resized) {
      // The kernel takes a new size only from a fresh lookup.
      cache->invalidateSize(id, parent, name);
    } else if (cache) {
      cache->invalidateItem(id);
    }
  }
  // Renames an item as a change from elsewhere would, and tells the kernel
  // to forget the old name.
  void moveByItself(ItemID id, const std::string& name) {
    std::shared_ptr<KernelCache> cache;
    ItemID parent = 0;
    std::string old;
    {
      std::lock_guard lock(mutex_);
      Item& item = itemLocked(id);
      parent = item.parent;
      old = std::exchange(item.name, name);
      cache = cache_;
    }
    if (cache) cache->invalidateName(parent, old);
  }

  // The item the last rename replaced.
  std::optional<ItemID> lastRenameOver() {
    std::lock_guard lock(mutex_);
    return lastRenameOver_;
  }
  // When set, called at the start of every lookup and getAttributes; it
  // may throw to fail the operation.
  void setBeforeQuery(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    beforeQuery_ = std::move(hook);
  }

  // When set, called at the start of every lookup with the folder and the
  // name looked up, after the query hook.
  void setBeforeLookup(std::function<void(ItemID, std::string_view)> hook) {
    std::lock_guard lock(mutex_);
    beforeLookup_ = std::move(hook);
  }

  // When set, called at the start of every read with the file read.
  void setBeforeRead(std::function<void(ItemID)> hook) {
    std::lock_guard lock(mutex_);
    beforeRead_ = std::move(hook);
  }

  static constexpr std::uint64_t kTotalFiles = 20001;

  ItemID add(ItemID parent, const std::string& name, ItemType type) {
    std::lock_guard lock(mutex_);
    const ItemID id = nextID_++;
    items_[id] = Item{parent, name, type, type == ItemType::directory ? 0700u : 0644u, {}, {}, 0, std::nullopt};
    return id;
  }

  void activate() override { ++activations; }
  void mount() override { ++mounts; }
  void unmount() override { ++unmounts; }

  StatFSResult statistics() override {
    std::lock_guard lock(mutex_);
    StatFSResult result;
    result.blockSize = 4096;
    result.ioSize = 1 << 20;
    result.totalBlocks = 100;
    result.freeBlocks = result.availableBlocks = 60;
    result.totalFiles = kTotalFiles;
    result.freeFiles = kTotalFiles - 1 - items_.size();
    return result;
  }

  ItemAttributes getAttributes(ItemID id) override {
    runBeforeQuery();
    std::lock_guard lock(mutex_);
    return attributesLocked(id);
  }

  ItemResult lookup(ItemID directory, std::string_view name) override {
    runBeforeQuery();
    std::function<void(ItemID, std::string_view)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = beforeLookup_;
    }
    if (hook) hook(directory, name);
    std::lock_guard lock(mutex_);
    requireDirectory(directory);
    const ItemID id = find(directory, name);
    if (id == 0) fail(ENOENT);
    return {id, attributesLocked(id)};
  }

  std::uint64_t enumerate(ItemID directory, std::uint64_t cookie, std::uint64_t, bool withAttributes,
                          DirectoryPacker& packer) override {
    std::vector<DirectoryRow> rows;
    {
      std::lock_guard lock(mutex_);
      requireDirectory(directory);
      if (!withAttributes) {
        rows.push_back({".", directory, ItemType::directory, std::nullopt});
        rows.push_back({"..", directory == kRootItemID ? kRootItemID : items_.at(directory).parent,
                        ItemType::directory, std::nullopt});
      }
      for (const auto& [id, item] : items_) {
        if (item.parent == directory) rows.push_back({item.name, id, item.type, std::nullopt});
      }
    }
    for (std::uint64_t k = cookie; k < rows.size(); ++k) {
      if (!packer.pack(rows[k], k + 1)) break;
    }
    return 1;
  }

  OpenAnswer open(ItemID id, OpenID open, Access access, bool truncating) override {
    std::lock_guard lock(mutex_);
    Item& item = itemLocked(id);
    if (truncating) {
      item.contents.clear();
      ++item.version;
    }
    const bool unchanged = item.openedVersion == item.version;
    item.openedVersion = item.version;
    calls_.push_back({"open", id, open, access != Access::read || truncating, std::nullopt});
    return OpenAnswer{unchanged, false};
  }
  void release(ItemID id, OpenID open) override {
    {
      std::unique_lock lock(mutex_);
      called_.wait(lock, [&] { return !holdReleases_; });
    }
    record("release", id, open);
  }
  // Each keeps the item's contents as the call found them; fails with the
  // code failSynchronize() set, if any.
  void close(ItemID id, OpenID open) override { record("flush", id, open); }
  void synchronize(ItemID id, OpenID open) override { record("fsync", id, open); }

  // One call of the open's life, as the adapter made it.
  struct Call {
    std::string kind;  // "open", "flush", "fsync" or "release"
    ItemID item = 0;
    OpenID open = 0;
    bool writing = false;  // an open's: for writing or truncating
    std::optional<std::string> contents;  // the item's when called (but at an open)
    friend bool operator==(const Call&, const Call&) = default;
  };
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits until the volume has been told of the open's release, at most
  // `limit` (only against a hang: the kernel sends it when it pleases).
  bool awaitRelease(OpenID open, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return called_.wait_for(lock, limit, [&] {
      return std::any_of(calls_.begin(), calls_.end(),
                         [&](const Call& call) { return call.kind == "release" && call.open == open; });
    });
  }
  void failSynchronize(int code) {
    std::lock_guard lock(mutex_);
    synchronizeFailure_ = code;
  }
  // From now on the file's writes, flushes and fsyncs are refused with
  // `code` (0: none is), as a volume out of room refuses them: the writes
  // it took are dropped, so that it holds `kept` again, and the kernel
  // cache is told that its size changed before the refusal is answered.
  void refuseWrites(ItemID id, int code, const std::string& kept) {
    const auto* bytes = reinterpret_cast<const std::byte*>(kept.data());
    std::lock_guard lock(mutex_);
    refusal_.reset();
    if (code != 0) refusal_ = Refusal{id, code, std::vector<std::byte>(bytes, bytes + kept.size())};
  }
  // While held, each release waits before the volume takes it.
  void holdReleases(bool hold) {
    {
      std::lock_guard lock(mutex_);
      holdReleases_ = hold;
    }
    called_.notify_all();
  }

  std::size_t read(ItemID id, std::int64_t offset, std::span<std::byte> buffer) override {
    largestRead = std::max(largestRead.load(), buffer.size());
    ++reads;
    std::function<void(ItemID)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = beforeRead_;
    }
    if (hook) hook(id);
    std::lock_guard lock(mutex_);
    const Item& item = itemLocked(id);
    if (item.type == ItemType::directory) fail(EISDIR);
    const auto start = static_cast<std::size_t>(offset);
    if (start >= item.contents.size()) return 0;
    const std::size_t count = std::min(buffer.size(), item.contents.size() - start);
    std::memcpy(buffer.data(), item.contents.data() + start, count);
    return count;
  }

  ItemAttributes write(ItemID id, std::int64_t offset, std::span<const std::byte> data) override {
    largestWrite = std::max(largestWrite.load(), data.size());
    refuseIfRefusing(id);
    std::lock_guard lock(mutex_);
    Item& item = itemLocked(id);
    const auto start = static_cast<std::size_t>(offset);
    if (item.contents.size() < start + data.size()) item.contents.resize(start + data.size());
    std::copy(data.begin(), data.end(), item.contents.begin() + static_cast<std::ptrdiff_t>(start));
    ++item.version;
    return attributesLocked(id);
  }

  ItemResult create(ItemID directory, std::string_view name, ItemType type,
                    std::optional<std::uint32_t> mode) override {
    std::lock_guard lock(mutex_);
    requireDirectory(directory);
    if (find(directory, name) != 0) fail(EEXIST);
    const ItemID id = nextID_++;
    items_[id] = Item{directory, std::string(name), type, mode.value_or(0644) & 0777, {}, {}, 0, std::nullopt};
    return {id, attributesLocked(id)};
  }

  ItemAttributes setAttributes(ItemID id, SetAttributesRequest& request) override {
    std::lock_guard lock(mutex_);
    Item& item = itemLocked(id);
    if (request.size) {
      item.contents.resize(*request.size);
      ++item.version;
      request.consumed |= SetAttributesRequest::kSize;
    }
    if (request.mode) {
      item.mode = *request.mode & 0777;
      request.consumed |= SetAttributesRequest::kMode;
    }
    return attributesLocked(id);
  }

  void rename(ItemID id, ItemID sourceDirectory, std::string_view sourceName, ItemID destinationDirectory,
              std::string_view destinationName, std::optional<ItemID> over) override {
    std::lock_guard lock(mutex_);
    lastRenameOver_ = over;
    Item& item = itemLocked(id);
    if (item.parent != sourceDirectory || item.name != sourceName) fail(EAGAIN);
    requireDirectory(destinationDirectory);
    const ItemID present = find(destinationDirectory, destinationName);
    if (present != (over ? *over : 0)) fail(EAGAIN);
    if (over) {
      if (hasChildren(*over)) fail(ENOTEMPTY);
      items_.erase(*over);
    }
    item.parent = destinationDirectory;
    item.name = std::string(destinationName);
  }

  void remove(ItemID id, std::string_view name, ItemID directory) override {
    std::lock_guard lock(mutex_);
    const Item& item = itemLocked(id);
    if (item.parent != directory || item.name != name) fail(EROFS);
    if (hasChildren(id)) fail(ENOTEMPTY);
    items_.erase(id);
  }

  std::string readSymbolicLink(ItemID) override { fail(EINVAL); }
  void createSymbolicLink(ItemID, std::string_view, std::string_view) override { fail(EROFS); }
  void createLink(ItemID, ItemID, std::string_view) override { fail(EROFS); }

  std::vector<std::string> listXattrs(ItemID id) override {
    if (id == kRootItemID) return {};
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, value] : itemLocked(id).xattrs) names.push_back(name);
    return names;
  }
  std::vector<std::byte> getXattr(ItemID id, std::string_view name) override {
    if (id == kRootItemID) fail(ENODATA);
    std::lock_guard lock(mutex_);
    const auto& xattrs = itemLocked(id).xattrs;
    const auto found = xattrs.find(std::string(name));
    if (found == xattrs.end()) fail(ENODATA);
    return found->second;
  }
  void setXattr(ItemID id, std::string_view name, std::optional<std::span<const std::byte>> value,
                XattrPolicy policy) override {
    if (id == kRootItemID) fail(EOPNOTSUPP);
    std::lock_guard lock(mutex_);
    auto& xattrs = itemLocked(id).xattrs;
    const bool present = xattrs.contains(std::string(name));
    if (present && policy == XattrPolicy::create) fail(EEXIST);
    if (!present && (policy == XattrPolicy::replace || policy == XattrPolicy::remove || !value)) fail(ENODATA);
    if (value) {
      xattrs[std::string(name)].assign(value->begin(), value->end());
    } else {
      xattrs.erase(std::string(name));
    }
  }

 private:
  void runBeforeQuery() {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = beforeQuery_;
    }
    if (hook) hook();
  }
  [[noreturn]] static void fail(int code) { throw std::system_error(code, std::generic_category()); }
  void record(const char* kind, ItemID id, OpenID open) {
    {
      std::lock_guard lock(mutex_);
      Call call{kind, id, open, false, std::nullopt};
      if (const auto found = items_.find(id); found != items_.end()) {
        const std::vector<std::byte>& contents = found->second.contents;
        call.contents = std::string(reinterpret_cast<const char*>(contents.data()), contents.size());
      }
      calls_.push_back(std::move(call));
    }
    called_.notify_all();
    if (std::string_view(kind) == "release") return;
    refuseIfRefusing(id);
    std::lock_guard lock(mutex_);
    if (synchronizeFailure_ != 0) fail(synchronizeFailure_);
  }
  // See refuseWrites.
  void refuseIfRefusing(ItemID id) {
    std::shared_ptr<KernelCache> cache;
    ItemID parent = 0;
    std::string name;
    int code = 0;
    {
      std::lock_guard lock(mutex_);
      if (!refusal_ || refusal_->item != id) return;
      Item& item = itemLocked(id);
      item.contents = refusal_->kept;
      ++item.version;
      parent = item.parent;
      name = item.name;
      code = refusal_->code;
      cache = cache_;
    }
    if (cache) cache->invalidateSize(id, parent, name);
    fail(code);
  }

  Item& itemLocked(ItemID id) {
    const auto found = items_.find(id);
    if (found == items_.end()) fail(ENOENT);
    return found->second;
  }
  void requireDirectory(ItemID id) {
    if (id != kRootItemID && itemLocked(id).type != ItemType::directory) fail(ENOTDIR);
  }
  ItemID find(ItemID directory, std::string_view name) const {
    for (const auto& [id, item] : items_) {
      if (item.parent == directory && item.name == name) return id;
    }
    return 0;
  }
  bool hasChildren(ItemID id) const {
    return std::any_of(items_.begin(), items_.end(), [id](const auto& entry) { return entry.second.parent == id; });
  }
  ItemAttributes attributesLocked(ItemID id) {
    ItemAttributes attributes;
    attributes.uid = getuid();
    attributes.gid = getgid();
    attributes.fileID = id;
    if (id == kRootItemID) {
      attributes.type = ItemType::directory;
      attributes.mode = 0700;
      attributes.linkCount = 2;
      attributes.parentID = 1;
      return attributes;
    }
    const Item& item = itemLocked(id);
    attributes.type = item.type;
    attributes.mode = item.mode;
    attributes.linkCount = item.type == ItemType::directory ? 2 : 1;
    attributes.parentID = item.parent;
    attributes.size = item.contents.size();
    return attributes;
  }

  std::mutex mutex_;
  std::optional<ItemID> lastRenameOver_;   // guarded by mutex_
  std::vector<Call> calls_;                // guarded by mutex_
  std::condition_variable called_;
  int synchronizeFailure_ = 0;             // guarded by mutex_
  struct Refusal {
    ItemID item = 0;
    int code = 0;
    std::vector<std::byte> kept;
  };
  std::optional<Refusal> refusal_;         // guarded by mutex_
  bool holdReleases_ = false;              // guarded by mutex_
  std::shared_ptr<const RequestsUnderWay> requests_;  // guarded by mutex_
  std::function<void()> beforeQuery_;      // guarded by mutex_
  std::function<void(ItemID)> beforeRead_;  // guarded by mutex_
  std::function<void(ItemID, std::string_view)> beforeLookup_;  // guarded by mutex_
  std::shared_ptr<KernelCache> cache_;     // guarded by mutex_
  std::map<ItemID, Item> items_;
  ItemID nextID_ = 3;
};

}  // namespace riduve::fskit::testing

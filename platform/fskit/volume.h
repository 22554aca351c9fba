// The file-system side of a mounted volume, free of any kernel interface:
// items, names, attributes and the operations of a unary file system's one
// volume. The kernel adapter (fuse_session.h) translates requests into calls
// of `Volume` and failures into error numbers; a volume implementation never
// sees the kernel.
//
// Items are named by 64-bit ids. Id 2 is the root folder; the adapter shows
// it to the kernel as inode 1 and every other id unchanged.
//
// Failures: an operation throws std::system_error of the generic (or system)
// category to answer that errno; any other exception is answered with EIO.
// Operations are called from many threads at once and may block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/runtime/clock.h"

namespace riduve::fskit {

using ItemID = std::uint64_t;

// The id of the root folder.
inline constexpr ItemID kRootItemID = 2;

// One open of an item: what one open (or create) made, shared by every
// descriptor that dup, dup2 or fork makes of it and by the mappings made
// through it. The adapter names each open it hands the volume; an id is
// never given to two opens of one mount.
using OpenID = std::uint64_t;

// The longest name, in bytes, of an item. The adapter answers ENAMETOOLONG
// for a longer one before the volume sees it, whatever the call.
inline constexpr std::size_t kMaxNameLength = 255;

enum class ItemType : std::uint8_t { file = 1, directory = 2 };

struct ItemAttributes {
  ItemType type = ItemType::file;
  std::uint32_t mode = 0;  // permission bits only
  uid_t uid = 0;
  gid_t gid = 0;
  std::uint32_t linkCount = 0;
  ItemID fileID = 0;
  ItemID parentID = 0;
  std::uint64_t size = 0;
  std::uint64_t allocatedSize = 0;
  timespec birthTime{};
  timespec modifyTime{};
  timespec changeTime{};
  timespec accessTime{};
};

// The volume statistics (statfs).
struct StatFSResult {
  std::uint64_t blockSize = 0;
  std::uint64_t ioSize = 0;
  std::uint64_t totalBlocks = 0;
  std::uint64_t freeBlocks = 0;
  std::uint64_t availableBlocks = 0;
  std::uint64_t totalFiles = 0;
  std::uint64_t freeFiles = 0;
  std::uint64_t maximumNameLength = kMaxNameLength;
};

// An item found or made in a directory.
struct ItemResult {
  ItemID id = 0;
  ItemAttributes attributes;
};

// A set-attributes request: the attributes it carries, and the bits of those
// the volume applied (`consumed`, written by the volume).
struct SetAttributesRequest {
  static constexpr std::uint32_t kMode = 0x2;
  static constexpr std::uint32_t kSize = 0x40;
  static constexpr std::uint32_t kModifyTime = 0x800;

  std::optional<std::uint32_t> mode;
  std::optional<std::uint64_t> size;
  std::optional<timespec> modifyTime;
  std::optional<timespec> accessTime;
  // The open whose descriptor the request names (an ftruncate), which a
  // close or fsync will end; none for the item alone (a truncate).
  std::optional<OpenID> descriptor;
  std::uint32_t consumed = 0;
};

// How a set-extended-attribute request treats an existing attribute.
enum class XattrPolicy : std::uint8_t { set = 0, create = 1, replace = 2, remove = 3 };

// One row of a directory listing.
struct DirectoryRow {
  std::string name;
  ItemID id = 0;
  ItemType type = ItemType::file;
  std::optional<ItemAttributes> attributes;
};

// Takes the rows of a listing in order; returns false when it takes no more
// (the refused row is not packed).
class DirectoryPacker {
 public:
  virtual ~DirectoryPacker() = default;
  virtual bool pack(const DirectoryRow& row, std::uint64_t nextCookie) = 0;
};

// The kernel's caches of a mounted volume, as the adapter offers them to
// the volume: a volume that changes items by itself (not in answer to a
// request) tells it, so the kernel drops what it holds of them. Calls come
// from any thread but never from one answering a request (the kernel may
// wait for such requests before it drops a page); they never fail, and do
// nothing before the volume is mounted or once it is unmounted.
class KernelCache {
 public:
  virtual ~KernelCache() = default;
  // The item's cached contents and attributes.
  virtual void invalidateItem(ItemID item) = 0;
  // The name `name` in `directory`, as the kernel resolved it.
  virtual void invalidateName(ItemID directory, const std::string& name) = 0;
  // The size of the file named `name` in `directory` changed: as
  // invalidateItem and invalidateName. The kernel keeps the size of a file
  // it caches writes for, whatever the volume answers later, so the file
  // it holds is given up for a fresh one at the first lookup that comes
  // while no descriptor of it is open (its name is dropped again when the
  // last one closes). A descriptor open across the change reads the new
  // bytes within the old size. Unlike the calls above, it may come from a
  // thread answering one of the file's own requests (writes of it refused
  // there) while the file is open for writing: then only its attributes
  // and name go at once, its pages once its last writer is released.
  virtual void invalidateSize(ItemID item, ItemID directory, const std::string& name) {
    invalidateItem(item);
    invalidateName(directory, name);
  }
  // The file's writes were refused: the pages the kernel cached of it go
  // now, even while it is open for writing, so that its next read asks the
  // volume instead of answering bytes the volume did not keep. Returns
  // once they are gone. Unlike the calls above, it may come from a thread
  // answering the file's flush, fsync or release (after those the kernel
  // holds no page of it under writeback), never its write.
  virtual void dropPages(ItemID item) { invalidateItem(item); }
};

// What an open may do with the item's bytes (its O_ACCMODE).
enum class Access : std::uint8_t { read, write, readWrite };

// What an open answers, besides its success.
struct OpenAnswer {
  // The kernel may keep the pages it cached of the item at earlier opens.
  bool keepCache = false;
  // The open's reads and writes bypass the kernel's cache: each write
  // reaches the volume when the program makes it, and fails there, where
  // a cached write would fail only at a close the program may not check.
  // The kernel refuses any shared mapping of such an open ("No such
  // device"), so a volume answers it only to an open of Access::write,
  // which no program can map.
  bool directIO = false;
};

// The requests the adapter has taken from the kernel and not yet answered,
// as it offers them to the volume, whose status tells of one that waits
// too long (a program is then stuck on it). Thread-safe.
class RequestsUnderWay {
 public:
  struct Oldest {
    std::string operation;  // "lookup", "write", ...
    Instant since;          // when the adapter took it
    std::size_t count = 0;  // every request not yet answered
  };
  virtual ~RequestsUnderWay() = default;
  // The request taken first of those not yet answered; nothing when none.
  virtual std::optional<Oldest> oldest() const = 0;
};

class Volume {
 public:
  virtual ~Volume() = default;

  // The adapter hands over the kernel's caches once, before activation; it
  // outlives the volume's use of it. A volume that changes nothing by itself
  // may ignore it.
  virtual void attachKernelCache(std::shared_ptr<KernelCache>) {}
  // Likewise the requests it is answering, once, before activation.
  virtual void attachRequests(std::shared_ptr<const RequestsUnderWay>) {}

  // Lifecycle: activation hands over the root, mounting starts the volume's
  // own work, unmounting ends it. Called once each, in this order, by the
  // adapter (unmount may follow without a mount when mounting failed).
  virtual void activate() = 0;
  virtual void mount() = 0;
  virtual void unmount() = 0;

  virtual StatFSResult statistics() = 0;
  virtual ItemAttributes getAttributes(ItemID item) = 0;

  virtual ItemResult lookup(ItemID directory, std::string_view name) = 0;
  // Rows from `cookie` on; returns the listing's verifier. A non-zero cookie
  // comes with the verifier of the page before.
  virtual std::uint64_t enumerate(ItemID directory, std::uint64_t cookie, std::uint64_t verifier,
                                  bool withAttributes, DirectoryPacker& packer) = 0;

  // `truncating` (an open with O_TRUNC, which the kernel hands to the open
  // instead of a size change): the file is empty for the kernel when the
  // open returns; a volume may keep the cut with the writes that follow
  // until the open's writes end (release, close or synchronize). An open
  // whose access is not Access::read, or truncating, writes. A truncation
  // refused leaves the item not opened. Answers whether the kernel may
  // keep the pages it cached of the item at earlier opens (only when the
  // item's contents have not changed since the last open; a change from
  // elsewhere while the item is cached is also told through KernelCache),
  // and whether the open bypasses the kernel's cache.
  virtual OpenAnswer open(ItemID item, OpenID open, Access access, bool truncating) = 0;
  // The open's last reference went (its last descriptor closed, its last
  // mapping gone): the kernel sent every write of it before. Comes once
  // per open, after the close of that last descriptor; the kernel does
  // not wait for it, so it may come after the program's close() returned
  // (and the program opened the item again), and its failure reaches
  // nobody.
  virtual void release(ItemID item, OpenID open) = 0;
  // A program closed one descriptor of the open (each close of each
  // descriptor, a reader's too; the kernel's flush): the kernel sent the
  // item's cached writes before, and the program's close() returns this
  // call's failure. A volume that makes each write durable before it
  // returns has nothing to do.
  virtual void close(ItemID, OpenID) {}
  // A descriptor of the open is synced: returns once every byte the
  // kernel sent for the item before the call is durable, or throws when
  // some of them could not be made so.
  virtual void synchronize(ItemID, OpenID) {}
  // Fills the start of `buffer`; returns how many bytes (fewer only at the
  // end of the file).
  virtual std::size_t read(ItemID item, std::int64_t offset, std::span<std::byte> buffer) = 0;
  // Writes all of `data`; returns the item's attributes after the write.
  // A write a program makes as it comes (an open that bypasses the kernel's
  // cache, O_DIRECT): its failure is the program's write()'s.
  virtual ItemAttributes write(ItemID item, std::int64_t offset, std::span<const std::byte> data) = 0;
  // The same for pages the kernel cached and sends later (write-back),
  // through any open of the item that writes. A failure here reaches the
  // program through the kernel alone, which answers the next fsync or
  // close with it without asking the volume and keeps the pages of the
  // refused bytes readable: a volume refuses such bytes at that close or
  // synchronize instead, where the kernel's pages of them can go.
  virtual ItemAttributes writeBack(ItemID item, std::int64_t offset, std::span<const std::byte> data) {
    return write(item, offset, data);
  }

  // `mode` absent: the volume's default for the type.
  virtual ItemResult create(ItemID directory, std::string_view name, ItemType type,
                            std::optional<std::uint32_t> mode) = 0;
  virtual ItemAttributes setAttributes(ItemID item, SetAttributesRequest& request) = 0;
  // `over`: the item the destination name holds and the rename replaces.
  virtual void rename(ItemID item, ItemID sourceDirectory, std::string_view sourceName,
                      ItemID destinationDirectory, std::string_view destinationName,
                      std::optional<ItemID> over) = 0;
  virtual void remove(ItemID item, std::string_view name, ItemID directory) = 0;

  virtual std::string readSymbolicLink(ItemID item) = 0;
  virtual void createSymbolicLink(ItemID directory, std::string_view name, std::string_view contents) = 0;
  virtual void createLink(ItemID item, ItemID directory, std::string_view name) = 0;

  // Names in the volume's order.
  virtual std::vector<std::string> listXattrs(ItemID item) = 0;
  virtual std::vector<std::byte> getXattr(ItemID item, std::string_view name) = 0;
  // `value` absent: removal.
  virtual void setXattr(ItemID item, std::string_view name, std::optional<std::span<const std::byte>> value,
                        XattrPolicy policy) = 0;
};

}  // namespace riduve::fskit

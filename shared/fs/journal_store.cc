#include "shared/fs/journal_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/safe_fs.h"
#include "shared/account/account_client.h"
#include "shared/account/frame_verification.h"
#include "shared/account/sign_out_error.h"
#include "shared/foundation/account_records.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_source.h"
#include "shared/foundation/posix_error.h"
#include "shared/fs/namespace_index.h"
#include "shared/fs/native_name.h"
#include "platform/runtime/main_actor.h"

namespace riduve {

namespace fs = std::filesystem;

namespace {

using Entry = NativeFSJournalRecords::Entry;
using Descriptor = core::fs::FileDescriptor;

[[noreturn]] void refuse(unsigned line) { throw NativeFailure::validation(NativeFSJournalStore::kUnit, line); }

constexpr std::uint32_t kFolderMode = 0755;
constexpr std::uint32_t kFileMode = 0644;

bool entryIsValid(const Entry& entry) {
  if (!NativeProfile::isValidName(entry.name) || entry.size > NativeFSJournalStore::kMaxSize) return false;
  if (entry.content &&
      (entry.content->size != entry.size || (entry.content->root && entry.content->root->size() != 32))) {
    return false;
  }
  if (entry.xattrs.size() > NativeFSJournalStore::kMaxAttributes) return false;
  std::size_t bytes = 0;
  for (const auto& [name, value] : entry.xattrs) bytes += name.size() + value.size();
  return bytes <= NativeFSJournalStore::kMaxAttributeBytes;
}

Entry seededEntry(std::uint64_t id, std::string name, std::uint64_t parentID, NativeReferenceSeconds now) {
  Entry entry;
  entry.id = id;
  entry.name = std::move(name);
  entry.linked = true;
  entry.modified = now;
  entry.parentID = parentID;
  return entry;
}

constexpr int kListFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// What changes the allocation below a watched directory: entries made,
// removed or moved there, a file there written, truncated or allocated
// (fallocate) in place, the directory itself removed or moved. Files
// unlinked from it no longer count, nor tell.
constexpr std::uint32_t kChangeMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// Adds `bytes` to `total`, saturating at the largest int64.
void addSaturating(std::int64_t bytes, std::int64_t& total) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  total = bytes > kMax - total ? kMax : total + bytes;
}

// Adds the blocks of the regular file described by `status` to `total`,
// saturating at the largest int64.
void addBlocks(const struct stat& status, std::int64_t& total) {
  constexpr std::int64_t kMaxBlocks = (std::int64_t{1} << 54) - 1;
  addSaturating(std::clamp<std::int64_t>(status.st_blocks, 0, kMaxBlocks) * 512, total);
}

// Adds the file `name` in `directory` when it is a regular file; returns
// its type (S_IFMT bits), 0 when it vanished.
mode_t addItem(const Descriptor& directory, const char* name, std::int64_t& total) {
  struct stat status {};
  if (::fstatat(directory.get(), name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return 0;
    throw PosixError(EIO, "lstat journal");
  }
  if (S_ISREG(status.st_mode)) addBlocks(status, total);
  return status.st_mode & S_IFMT;
}

}  // namespace

// The listings of the watched directories, kept from one measuring to the
// next, and the queue of notices that tells which of them changed.
struct NativeFSJournalStore::AllocationCache::Tree {
  struct Folder {
    std::string name;
    std::uint64_t entryInode = 0;  // the inode number the listing gave
    int watch = -1;                // -1: not watched
  };
  struct Listing {
    std::int64_t bytes = 0;  // the regular files right inside
    std::vector<Folder> folders;
    bool changed = false;    // a notice came since it was listed
  };

  // The inotify instance: non-blocking, so that reading stops at the last
  // notice queued.
  Descriptor notices;
  // The listings of the watched directories, by watch.
  std::unordered_map<int, Listing> listings;
  // The journal directory: its watch, and its device and inode when it was
  // listed.
  int root = -1;
  std::uint64_t rootDevice = 0;
  std::uint64_t rootInode = 0;

  // Marks the listings of the directories changed since the notices were
  // last read; forgets those of directories no longer watched (removed).
  void readNotices() {
    alignas(struct inotify_event) std::array<char, 16 * 1024> buffer;
    for (;;) {
      const ssize_t got = ::read(notices.get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // Any failure but an empty queue leaves nothing to trust.
        if (got < 0 && errno != EAGAIN) changeAll();
        return;
      }
      for (ssize_t offset = 0; offset < got;) {
        const auto* notice = reinterpret_cast<const struct inotify_event*>(buffer.data() + offset);
        offset += static_cast<ssize_t>(sizeof(struct inotify_event) + notice->len);
        if ((notice->mask & IN_Q_OVERFLOW) != 0) {
          changeAll();
        } else if ((notice->mask & IN_IGNORED) != 0) {
          listings.erase(notice->wd);
        } else if (const auto found = listings.find(notice->wd); found != listings.end()) {
          found->second.changed = true;
        }
      }
    }
  }

  void changeAll() {
    for (auto& [watch, listing] : listings) listing.changed = true;
  }

  // Watches the directory open as `directory` (through its descriptor, so
  // the watch is on what was opened); -1 when it cannot be watched.
  int watch(const Descriptor& directory) const {
    const std::string path = "/proc/self/fd/" + std::to_string(directory.get());
    return ::inotify_add_watch(notices.get(), path.c_str(), kChangeMask);
  }

  // Gives the folders of a new listing of the directory watched as
  // `watch` the watches of the same folders (same name, same inode) in
  // its earlier listing.
  void carryWatches(int watch, Listing& listing) const {
    const auto found = listings.find(watch);
    if (found == listings.end()) return;
    std::unordered_map<std::string_view, const Folder*> earlier;
    earlier.reserve(found->second.folders.size());
    for (const auto& folder : found->second.folders) earlier.emplace(folder.name, &folder);
    for (auto& folder : listing.folders) {
      const auto match = earlier.find(folder.name);
      if (match != earlier.end() && match->second->entryInode == folder.entryInode) folder.watch = match->second->watch;
    }
  }
};

namespace {

using Tree = NativeFSJournalStore::AllocationCache::Tree;

// One measuring: the buffer its listings share, and the cache's listings
// when it has them.
struct Walk {
  std::vector<char> buffer = std::vector<char>(32 * 1024);
  Tree* tree = nullptr;
};

// A directory of the walk, opened only when its listing is read: the
// journal directory by its path, any other by its name in its parent. An
// unchanged directory of a cached walk is never opened.
struct Place {
  Place(Place* above, const char* named) : parent(above), name(named) {}

  Place* parent;
  const char* name;
  Descriptor descriptor;
  bool opened = false;

  // The directory, opened without following links; invalid when it
  // vanished (or, below the journal directory, is no directory any more).
  // Any other failure is EIO.
  const Descriptor& open() {
    if (opened) return descriptor;
    opened = true;
    if (parent == nullptr) {
      const int fd = ::open(name, kListFlags);
      if (fd < 0 && errno != ENOENT) throw PosixError(EIO, "list journal");
      descriptor = Descriptor(fd);
      return descriptor;
    }
    const Descriptor& above = parent->open();
    if (!above.valid()) return descriptor;
    const int fd = ::openat(above.get(), name, kListFlags);
    if (fd < 0 && errno != ENOENT && errno != ENOTDIR && errno != ELOOP) throw PosixError(EIO, "list journal");
    descriptor = Descriptor(fd);
    return descriptor;
  }
};

// The allocation of the regular files in the directory open as
// `directory`, and its folders. The walk goes by descriptors and entry
// names only: with thousands of pending files a path per entry made each
// status request cost a lookup of every component. The listing's type
// spares a stat for all but regular files; links are never followed. The
// listing is read to its end before the walk goes below it, so one buffer
// serves the whole walk. An entry that vanishes meanwhile is skipped; any
// other failure is EIO.
Tree::Listing list(const Descriptor& directory, std::vector<char>& buffer) {
  Tree::Listing listing;
  for (;;) {
    const ssize_t got = ::getdents64(directory.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == ENOENT) break;
      throw PosixError(EIO, "list journal");
    }
    if (got == 0) break;
    for (ssize_t offset = 0; offset < got;) {
      const auto* item = reinterpret_cast<const dirent64*>(buffer.data() + offset);
      offset += item->d_reclen;
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      mode_t type = item->d_type == DT_DIR ? S_IFDIR : 0;
      if (item->d_type == DT_REG || item->d_type == DT_UNKNOWN) type = addItem(directory, item->d_name, listing.bytes);
      if (type == S_IFDIR) listing.folders.push_back({std::string(name), item->d_ino, -1});
    }
  }
  return listing;
}

// Adds the allocation of the tree at `place` to `total`; `watch` is the
// directory's watch as its parent's listing knows it (-1: none). With the
// cache's listings, an unchanged directory adds its recorded allocation,
// and a listed one is watched first and recorded after its folders.
// Returns the directory's watch (-1 when it has none, or vanished).
int addTree(Place& place, int watch, std::int64_t& total, Walk& walk) {
  Tree* const tree = walk.tree;
  if (tree != nullptr && watch >= 0) {
    // References to the listings stay valid while the walk below adds
    // others; none is removed during a walk.
    const auto found = tree->listings.find(watch);
    if (found != tree->listings.end() && !found->second.changed) {
      Tree::Listing& listing = found->second;
      addSaturating(listing.bytes, total);
      for (auto& folder : listing.folders) {
        Place below{&place, folder.name.c_str()};
        folder.watch = addTree(below, folder.watch, total, walk);
      }
      return watch;
    }
  }
  const Descriptor& directory = place.open();
  if (!directory.valid()) return -1;
  // Watched before it is listed: a change from here on is noticed.
  const int watched = tree != nullptr ? tree->watch(directory) : -1;
  Tree::Listing listing = list(directory, walk.buffer);
  addSaturating(listing.bytes, total);
  if (watched >= 0) tree->carryWatches(watched, listing);
  for (auto& folder : listing.folders) {
    Place below{&place, folder.name.c_str()};
    folder.watch = addTree(below, folder.watch, total, walk);
  }
  if (watched >= 0) tree->listings[watched] = std::move(listing);
  return watched;
}

std::int64_t measure(const fs::path& path, Walk& walk) {
  std::int64_t total = 0;
  Place root{nullptr, path.c_str()};
  Tree* const tree = walk.tree;
  if (tree == nullptr) {
    addTree(root, -1, total, walk);
    return total;
  }
  tree->readNotices();
  // The journal directory's listing stands for what is at its path only
  // while the same directory is there.
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) status = {};
  const bool same = status.st_ino != 0 && static_cast<std::uint64_t>(status.st_dev) == tree->rootDevice &&
                    static_cast<std::uint64_t>(status.st_ino) == tree->rootInode;
  tree->root = addTree(root, same ? tree->root : -1, total, walk);
  tree->rootDevice = static_cast<std::uint64_t>(status.st_dev);
  tree->rootInode = static_cast<std::uint64_t>(status.st_ino);
  return total;
}

[[noreturn]] void pendingChanges() { throw NativeSignOutError(NativeSignOutError::Case::pendingChanges); }

// The lease of a journal the application checks: taken without creating
// "writer.lock" and without waiting; any failure means the journal may be
// in use and is not clean.
NativeFSJournalStore::Lease checkLease(const fs::path& directory) {
  try {
    return NativeFSJournalStore::Lease(directory, false);
  } catch (...) {
    pendingChanges();
  }
}

// The paths in `directory`. The store's failures are PosixError: a
// listing that fails is one with the listing's errno.
std::vector<fs::path> listing(const fs::path& directory, const char* what) {
  std::vector<fs::path> items;
  std::error_code error;
  for (fs::directory_iterator it(directory, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    items.push_back(it->path());
  }
  if (error) throw PosixError(error.value(), what);
  return items;
}

void makePrivateDirectory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) throwErrno("mkdir");
}

bool nothingAt(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

}  // namespace

std::int64_t NativeFSJournalStore::allocatedBytes() const {
  Walk walk;
  return measure(directory_, walk);
}

std::int64_t NativeFSJournalStore::allocatedBytes(AllocationCache& cache) const {
  std::unique_ptr<Tree> tree = cache.take();
  if (!tree) return allocatedBytes();
  Walk walk;
  if (tree->notices.valid()) walk.tree = tree.get();
  try {
    const std::int64_t total = measure(directory_, walk);
    cache.keep(std::move(tree));
    return total;
  } catch (...) {
    cache.keep(std::move(tree));
    throw;
  }
}

NativeFSJournalStore::AllocationCache::AllocationCache() = default;
NativeFSJournalStore::AllocationCache::~AllocationCache() = default;

std::unique_ptr<Tree> NativeFSJournalStore::AllocationCache::take() {
  std::unique_ptr<Tree> tree;
  {
    const std::lock_guard lock(mutex_);
    if (taken_) return nullptr;
    taken_ = true;
    tree = std::move(tree_);
  }
  if (!tree) tree = std::make_unique<Tree>();
  // Opened again after a failure: instances may have been used up for a while.
  if (!tree->notices.valid()) tree->notices = Descriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  return tree;
}

void NativeFSJournalStore::AllocationCache::keep(std::unique_ptr<Tree> tree) {
  const std::lock_guard lock(mutex_);
  taken_ = false;
  tree_ = std::move(tree);
}

NativeFSJournalStore::Lease::Lease(const fs::path& directory, bool create) {
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
  descriptor_ = ::open((directory / kLockName).c_str(), flags, 0600);
  if (descriptor_ < 0) throw PosixError(EIO, "open writer.lock");
  // Only a regular file is a lock file: a FIFO or device opened in its
  // place would be locked (or read) as if it were one.
  struct stat status {};
  if (::fstat(descriptor_, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(descriptor_);
    throw PosixError(EIO, "open writer.lock");
  }
  if (::flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
    ::close(descriptor_);
    throw PosixError(EBUSY, "flock writer.lock");
  }
}

NativeFSJournalStore::Lease::~Lease() {
  ::flock(descriptor_, LOCK_UN);
  ::close(descriptor_);
}

crypto::Bytes NativeFSJournalStore::store(const NativeCollectionStore& pages, const State& state) {
  return pages.storeText(state.encode());
}

NativeFSJournalStore::State NativeFSJournalStore::load(const NativeCollectionStore& pages, crypto::ByteView root) {
  crypto::SecretText text = pages.loadText(root);
  try {
    return State::decodeWiping(text);
  } catch (const JsonReadError&) {
    throw NativeFailure::invalidInput();
  }
}

crypto::Bytes NativeFSJournalStore::readAnchor() const {
  mainActor::enterOffMainActor("journal store");
  auto anchor = NativeProfile::readFile(directory_ / kAnchorName, kAnchorBytes);
  if (anchor.size() != kAnchorBytes) refuse(kAnchorSize);
  return anchor;
}

NativeFSJournalStore::State NativeFSJournalStore::readState(const Uuid& installationID,
                                                            const NativeDeviceAccess& access,
                                                            const NativeCollectionStore& pages) const {
  mainActor::enterOffMainActor("journal store");
  auto state = load(pages, readAnchor());
  validate(state, installationID, access);
  return state;
}

NativeFSJournalStore::State NativeFSJournalStore::loadState(const Uuid& installationID,
                                                            const NativeDeviceAccess& access) const {
  mainActor::enterOffMainActor("journal store");
  { Descriptor journal(NativeSource::openDirectory(directory_, false)); }
  { Descriptor pages(NativeSource::openDirectory(directory_ / "collection-pages", false)); }
  readAnchor();
  NativeCollectionStore pages(directory_, access);
  return readState(installationID, access, pages);
}

void NativeFSJournalStore::validate(const State& state, const Uuid& installationID, const NativeDeviceAccess& access) {
  if (state.run != installationID || state.entries.size() > kMaxEntries || state.nextID < 3) refuse(kStateShape);
  std::unordered_set<std::uint64_t> ids;
  ids.reserve(state.entries.size());
  for (const auto& entry : state.entries) {
    if (entry.id < 3 || entry.id >= state.nextID || !ids.insert(entry.id).second) refuse(kStateShape);
  }
  if (state.upload && (!state.prepared || !ids.contains(state.upload->id) || !ids.contains(state.upload->owner))) {
    refuse(kUploadShape);
  }
  state.access.validate();
  if (!access.sharesJournal(state.access)) refuse(kForeignAccess);
  NativeCrypto::verifyCheckpoint(state.collection.checkpoint, state.access);
  for (const auto& entry : state.entries) {
    if (!entryIsValid(entry)) refuse(kEntryShape);
  }
}

NativeFSJournalStore::State NativeFSJournalStore::writeSeed(const NativeCollection& collection,
                                                            const Uuid& installationID,
                                                            const NativeDeviceAccess& access,
                                                            const NativeCollectionStore& pages,
                                                            const Clock& clock) const {
  for (const fs::path& item : listing(directory_, "list journal")) {
    const fs::path name = item.filename();
    if (name != kLockName && name != "collection-pages") refuse(kSeedDirectoryNotEmpty);
  }
  if (!listing(pages.directory(), "list collection pages").empty()) refuse(kSeedDirectoryNotEmpty);

  std::vector<const NativeCatalogEntry::Folder*> folders;
  for (const auto& item : collection.entries) {
    if (const auto* folder = item.asFolder()) folders.push_back(folder);
  }
  std::stable_sort(folders.begin(), folders.end(),
                   [](const auto* a, const auto* b) { return BytesOrder{}(a->id, b->id); });
  std::map<crypto::Bytes, std::uint64_t, BytesOrder> journalIDs{{access.rootDirectoryID, NativeFSJournalRecords::kRootID}};
  for (std::size_t i = 0; i < folders.size(); ++i) journalIDs.try_emplace(folders[i]->id, 3 + i);
  auto parentOf = [&](const crypto::Bytes& id) {
    auto it = journalIDs.find(id);
    if (it == journalIDs.end()) throw NativeFailure::invalidInput();
    return it->second;
  };

  State state;
  state.run = installationID;
  state.collection = collection;
  state.access = access.copy();
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const auto* folder = folders[i];
    auto entry = seededEntry(3 + i, folder->name, parentOf(folder->parentID), referenceSeconds(clock.wallNow()));
    entry.mode = kFolderMode;
    entry.folderID = folder->id;
    state.entries.push_back(std::move(entry));
  }
  auto files = collection.files();
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return NativeName::less(a.name, b.name); });
  for (auto& file : files) {
    auto entry = seededEntry(3 + state.entries.size(), file.name, parentOf(file.parentID),
                             referenceSeconds(clock.wallNow()));
    entry.mode = kFileMode;
    entry.size = file.version.size;
    entry.file = std::move(file);
    state.entries.push_back(std::move(entry));
  }
  if (state.entries.size() > kMaxSeedEntries) refuse(kSeedTooManyEntries);
  state.nextID = state.entries.size() + 3;

  auto root = store(pages, state);
  NativeProfile::createFile(root, directory_ / kAnchorName);
  NativeProfile::syncDirectory(directory_);
  return state;
}

NativeFSStatus NativeFSJournalStore::status(const Uuid& installationID, const NativeDeviceAccess& access) const {
  auto state = loadState(installationID, access);
  NativeFSNamespace index(state);
  return NativeFSStatus(*this, state, index, Observed{});
}

void NativeFSJournalStore::requireClean(const Uuid& installationID, const NativeDeviceAccess& access) const {
  mainActor::enterOffMainActor("journal store");
  loadState(installationID, access);
  requireCleanUnderLease(installationID, access);
}

void NativeFSJournalStore::requireCleanUnderLease(const Uuid& installationID, const NativeDeviceAccess& access) const {
  mainActor::enterOffMainActor("journal store");
  auto lease = checkLease(directory_);
  if (status(installationID, access).pendingCount != 0) pendingChanges();
}

void NativeFSJournalStore::seed(const NativeCheckpoint& checkpoint, const NativeDeviceAccess& access,
                                const NativeCollection& collection, const NativeAccountClient& client) const {
  mainActor::enterOffMainActor("journal store");
  if (collection.checkpoint != checkpoint) refuse(kSeedCheckpoint);
  if (nothingAt(directory_)) {
    recover(collection, client.installationID(), access, nullptr);
    return;
  }
  auto stored = client.localState().loadDevice();
  const NativeDeviceAccess& device = stored ? *stored : access;
  auto state = loadState(client.installationID(), device);
  const auto& current = state.collection.checkpoint;
  if (access.sharesJournal(device) && current.authorityFrame == checkpoint.authorityFrame &&
      current.catalogFrame == checkpoint.catalogFrame) {
    return;
  }
  checkpoint.requireDescends({current});
  recover(collection, client.installationID(), access, &device);
}

void NativeFSJournalStore::recover(const NativeCollection& collection, const Uuid& installationID,
                                   const NativeDeviceAccess& access, const NativeDeviceAccess* previous) const {
  mainActor::enterOffMainActor("journal store");
  NativeCrypto::verifyCheckpoint(collection.checkpoint, access);
  if (!collection.checkpoint.projection || *collection.checkpoint.projection != collection.projection()) {
    refuse(kSeedProjection);
  }
  const fs::path parent = directory_.parent_path();
  // Seed directories are only ever left by an interrupted recovery; the
  // journals kept before a recovery are never touched here.
  for (const fs::path& item : listing(parent, "list journal parent")) {
    if (!item.filename().string().starts_with(kSeedPrefix)) continue;
    std::error_code error;
    fs::remove_all(item, error);
    if (error) throw PosixError(error.value(), "remove seed directory");
  }

  const fs::path work =
      parent / (std::string(previous ? kBeforeRecoveryPrefix : kSeedPrefix) + Uuid::random().text());
  makePrivateDirectory(work);
  bool kept = false;
  try {
    const fs::path seeded = work / directory_.filename();
    makePrivateDirectory(seeded);
    NativeProfile::createFile({}, seeded / kLockName);
    NativeCollectionStore pages(seeded, access);
    NativeFSJournalStore(seeded).writeSeed(collection, installationID, access, pages);
    if (previous) {
      auto lease = checkLease(directory_);
      if (status(installationID, *previous).pendingCount != 0) pendingChanges();
      collection.checkpoint.requireDescends({loadState(installationID, *previous).collection.checkpoint});
      if (::renameat2(AT_FDCWD, seeded.c_str(), AT_FDCWD, directory_.c_str(), RENAME_EXCHANGE) != 0) {
        throw PosixError(EIO, "exchange journal");
      }
      kept = true;
    } else if (::renameat2(AT_FDCWD, seeded.c_str(), AT_FDCWD, directory_.c_str(), RENAME_NOREPLACE) != 0) {
      throw PosixError(EEXIST, "move journal");
    }
  } catch (...) {
    removeItemQuietly(work);
    throw;
  }
  try {
    NativeProfile::syncDirectory(parent);
  } catch (...) {
    if (!kept) removeItemQuietly(work);
    throw;
  }
  if (!kept) removeItemQuietly(work);
}

}  // namespace riduve

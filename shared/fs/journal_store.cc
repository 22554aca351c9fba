#include "shared/fs/journal_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include <algorithm>
#include <limits>
#include <optional>
#include <map>
#include <string>
#include <string_view>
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

constexpr std::string_view kPageDirectoryName = "collection-pages";

using AllocationCache = NativeFSJournalStore::AllocationCache;

std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

AllocationCache::Key keyOf(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
          nanoseconds(status.st_ctim), nanoseconds(status.st_mtim), static_cast<std::int64_t>(status.st_size)};
}

// One measuring: the buffer its listings share, and with a cache the
// listings of the walk before and those of this one. A directory changed
// after `settledBefore` (ns since the epoch, on the clock file times come
// from) is neither reused nor recorded.
struct Walk {
  std::vector<char> buffer = std::vector<char>(32 * 1024);
  bool caching = false;
  AllocationCache::Listings earlier;
  AllocationCache::Listings met;
  std::int64_t settledBefore = 0;

  bool settled(const struct stat& status) const {
    return caching && nanoseconds(status.st_ctim) < settledBefore && nanoseconds(status.st_mtim) < settledBefore;
  }

  // The earlier listing of the directory described by `status`, taken out
  // and kept for the next walk; null when there is none or it changed.
  const AllocationCache::Listing* reuse(const struct stat& status) {
    if (!settled(status)) return nullptr;
    const auto key = keyOf(status);
    auto found = earlier.find({key.device, key.inode});
    if (found == earlier.end() || found->second.key != key) return nullptr;
    return &met.insert(earlier.extract(found)).position->second;
  }
};

void addDirectory(const Descriptor& directory, const struct stat& before, bool pageName, std::int64_t& total,
                  Walk& walk);

// Adds the allocation of the folder `name` in `directory`; an unchanged
// page directory is not opened.
void addFolder(const Descriptor& directory, const std::string& name, std::int64_t& total, Walk& walk) {
  const bool pageName = name == kPageDirectoryName;
  if (pageName && walk.caching) {
    struct stat status {};
    if (::fstatat(directory.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return;
      throw PosixError(EIO, "lstat journal");
    }
    if (!S_ISDIR(status.st_mode)) return;
    const auto* listing = walk.reuse(status);
    if (listing != nullptr && listing->pages) {
      addSaturating(listing->bytes, total);
      return;
    }
    if (listing != nullptr) walk.earlier.insert(walk.met.extract({listing->key.device, listing->key.inode}));
  }
  const Descriptor below(::openat(directory.get(), name.c_str(), kListFlags));
  struct stat before {};
  if (!below.valid() || (walk.caching && ::fstat(below.get(), &before) != 0)) {
    // Gone, or replaced by something that is no directory since listed.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return;
    throw PosixError(EIO, "list journal");
  }
  addDirectory(below, before, pageName, total, walk);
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

// Adds the allocation of the regular files in the directory open as
// `directory` (whose status before the listing is `before`), and in the
// directories below it, to `total`. The walk goes by descriptors and
// entry names only: with thousands of pending files a path per entry made
// each status request cost a lookup of every component. The listing's
// type spares a stat for all but regular files; links are never followed.
// A directory's listing is read to its end into the walk's buffer before
// the walk goes below it, so one buffer serves the whole walk and only one
// directory per level is open. An entry that vanishes during the walk is
// skipped; any other failure is EIO.
void addDirectory(const Descriptor& directory, const struct stat& before, bool pageName, std::int64_t& total,
                  Walk& walk) {
  if (const auto* listing = walk.reuse(before)) {
    if (listing->pages) {
      addSaturating(listing->bytes, total);
      return;
    }
    for (const auto& name : listing->files) addItem(directory, name.c_str(), total);
    for (const auto& name : listing->folders) addFolder(directory, name, total, walk);
    return;
  }
  AllocationCache::Listing listing;
  for (;;) {
    const ssize_t got = ::getdents64(directory.get(), walk.buffer.data(), walk.buffer.size());
    if (got < 0) {
      if (errno == ENOENT) break;
      throw PosixError(EIO, "list journal");
    }
    if (got == 0) break;
    for (ssize_t offset = 0; offset < got;) {
      const auto* item = reinterpret_cast<const dirent64*>(walk.buffer.data() + offset);
      offset += item->d_reclen;
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      mode_t type = item->d_type == DT_DIR ? S_IFDIR : 0;
      if (item->d_type == DT_REG || item->d_type == DT_UNKNOWN) type = addItem(directory, item->d_name, listing.bytes);
      if (type == S_IFREG) listing.files.emplace_back(name);
      if (type == S_IFDIR) listing.folders.emplace_back(name);
    }
  }
  addSaturating(listing.bytes, total);
  // Recorded only when what was listed is the directory as it was before
  // the listing: a change during the listing shows in its times.
  struct stat after {};
  const bool record = walk.settled(before) && ::fstat(directory.get(), &after) == 0 && keyOf(after) == keyOf(before);
  for (const auto& name : listing.folders) addFolder(directory, name, total, walk);
  if (!record) return;
  listing.key = keyOf(before);
  listing.pages = pageName && listing.folders.empty();
  if (listing.pages) listing.files.clear();
  walk.met[{listing.key.device, listing.key.inode}] = std::move(listing);
}

std::int64_t measure(const fs::path& path, Walk& walk) {
  std::int64_t total = 0;
  Descriptor directory(::open(path.c_str(), kListFlags));
  struct stat before {};
  if (!directory.valid() || (walk.caching && ::fstat(directory.get(), &before) != 0)) {
    if (errno == ENOENT) return 0;
    throw PosixError(EIO, "list journal");
  }
  addDirectory(directory, before, false, total, walk);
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
  // File times come from the kernel's real-time clock, whatever clock the
  // caller runs on.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  Walk walk;
  walk.caching = true;
  walk.earlier = cache.take();
  walk.settledBefore = nanoseconds(now) - cache.settle().count();
  try {
    const std::int64_t total = measure(directory_, walk);
    cache.keep(std::move(walk.met));
    return total;
  } catch (...) {
    cache.keep(std::move(walk.met));
    throw;
  }
}

NativeFSJournalStore::AllocationCache::Listings NativeFSJournalStore::AllocationCache::take() {
  const std::lock_guard lock(mutex_);
  return std::exchange(listings_, {});
}

void NativeFSJournalStore::AllocationCache::keep(Listings listings) {
  const std::lock_guard lock(mutex_);
  listings_ = std::move(listings);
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

/*
 * Keeps metadata objects in memory and, when a directory is given, on disk as well. A lookup tries
 * memory, then disk, and copies a disk hit into memory; persist writes a batch to disk without
 * touching memory. Disk entries are served only after their length and SHA-256 match the
 * reference, and a disk failure shows up as a miss or as nothing written. lock_ guards the map and
 * its byte count, while persistenceLock_ and a lock file keep persistence passes from overlapping.
 */
#include "shared/storage/metadata_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/safe_fs.h"
#include "platform/crypto/sha256.h"
#include "platform/runtime/task.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_source.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/uuid.h"

namespace riduve {

namespace {

constexpr std::string_view kCacheUnit = "NativeMetadataCache";
constexpr unsigned kBadEntry = 60;
constexpr unsigned kBadListing = 80;

constexpr std::string_view kTemporaryPrefix = ".cache-";

std::size_t rounded(std::size_t length) {
  // Rounds up to whole blocks: one byte counts as a full block, an exact multiple stays as it is,
  // and one byte beyond it adds another block.
  return (length + NativeMetadataCache::blockSize - 1) / NativeMetadataCache::blockSize *
         NativeMetadataCache::blockSize;
}

bool storableLength(std::int64_t length) {
  return length >= NativeObjectReference::minLength && length <= NativeObjectReference::maxLength;
}

// The account comes first, so the same object id under two accounts gives two separate entries.
crypto::Bytes keyOf(crypto::ByteView account, crypto::ByteView id) {
  crypto::Bytes key(account.begin(), account.end());
  key.insert(key.end(), id.begin(), id.end());
  return key;
}

bool ownRegularFile(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_uid == geteuid();
}

// Ends a pass: the reason does not matter, the cache reports nothing.
struct PassEnded {};

void require(bool condition) {
  if (!condition) throw PassEnded{};
}

}  // namespace

void NativeMetadataCache::Batch::append(crypto::ByteView id, crypto::ByteView data) {
  const std::size_t size = rounded(data.size());
  // An object that does not qualify is dropped without a report, and a smaller one appended later
  // may still fit. byteCount adds rounded sizes because runPass starts its disk total from it.
  if (id.size() != 32 || !storableLength(static_cast<std::int64_t>(data.size())) || byteCount + size > maxBytes) {
    return;
  }
  objects.emplace_back(crypto::Bytes(id.begin(), id.end()), crypto::Bytes(data.begin(), data.end()));
  byteCount += size;
}

NativeMetadataCache::NativeMetadataCache(std::optional<std::filesystem::path> directory)
    : directory_(directory ? std::optional(*directory / directoryName) : std::nullopt) {}

std::optional<crypto::Bytes> NativeMetadataCache::lookup(const NativeObjectReference& reference,
                                                         crypto::ByteView account) {
  {
    std::lock_guard guard(lock_);
    const auto found = objects_.find(keyOf(account, reference.id));
    // The whole reference has to match, not just the key, so a known id with another digest or
    // length falls through to the disk. The lock ends with this block: disk reads do not hold up
    // other callers, and insert below takes it again.
    if (found != objects_.end() && found->second.reference == reference) return found->second.bytes;
  }
  if (isCancelled() || !directory_) return std::nullopt;
  try {
    const core::fs::FileDescriptor directory(NativeSource::openDirectory(*directory_, true));
    crypto::Bytes bytes =
        readEntry(entryName(reference.id, account), reference.length, reference.digest, directory.get());
    insert(bytes, reference, account);
    return bytes;
  } catch (...) {
    // Whatever cannot be served from disk is fetched from the service.
    return std::nullopt;
  }
}

void NativeMetadataCache::insert(crypto::Bytes bytes, const NativeObjectReference& reference,
                                 crypto::ByteView account) {
  if (bytes.size() > maxBytes) return;
  const std::size_t size = bytes.size();
  std::lock_guard guard(lock_);
  auto key = keyOf(account, reference.id);
  // A replaced entry is taken out of the count first; otherwise its bytes would be counted twice
  // and could trigger the clearing below needlessly.
  if (const auto found = objects_.find(key); found != objects_.end()) {
    byteCount_ -= found->second.bytes.size();
    objects_.erase(found);
  }
  // There is no eviction by age: when the new object does not fit, the whole map goes. With 90% of
  // maxBytes in use, adding an object of 20% leaves only that object. Unlike the disk total, this
  // one uses exact sizes.
  if (byteCount_ + size > maxBytes) {
    objects_.clear();
    byteCount_ = 0;
  }
  objects_.emplace(std::move(key), Stored{reference, std::move(bytes)});
  byteCount_ += size;
}

void NativeMetadataCache::purge() {
  {
    std::lock_guard guard(lock_);
    objects_.clear();
    byteCount_ = 0;
  }
  if (!directory_) return;
  try {
    const core::fs::FileDescriptor directory(NativeSource::openDirectory(*directory_, true));
    for (const auto& name : listDirectory(directory.get())) {
      // Only names this cache could have written, entries and temporaries, are deleted. Other
      // names, such as "." and "..", are left alone, and a failed unlink does not stop the loop.
      if (classifyEntryName(name)) unlinkat(directory.get(), name.c_str(), 0);
    }
  } catch (...) {
    // A cache that cannot be emptied on disk still checks every object it
    // serves; stale entries are only wasted space.
  }
}

std::size_t NativeMetadataCache::memoryByteCount() const {
  std::lock_guard guard(lock_);
  return byteCount_;
}

void NativeMetadataCache::persist(const Batch& batch) {
  if (!directory_ || isCancelled()) return;
  // A caller that finds a pass running gives up its batch instead of waiting for the lock.
  std::unique_lock pass(persistenceLock_, std::try_to_lock);
  if (!pass.owns_lock()) return;
  try {
    runPass(batch);
  } catch (...) {
    // A pass that cannot finish leaves only complete entries behind.
  }
}

void NativeMetadataCache::runPass(const Batch& batch) {
  require(batch.account.size() == 32);
  const core::fs::FileDescriptor parent(NativeSource::openDirectory(directory_->parent_path(), true));
  const std::string name(directoryName);
  // A directory that already exists is fine. The open that follows refuses a symbolic link in its
  // place, and later steps work relative to that descriptor rather than to the path.
  require(mkdirat(parent.get(), name.c_str(), 0700) == 0 || errno == EEXIST);
  const core::fs::FileDescriptor directory(
      openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  require(directory.valid());
  const std::string lockFile(lockName);
  const core::fs::FileDescriptor writerLock(openat(directory.get(), lockFile.c_str(),
                                                   O_RDWR | O_NONBLOCK | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  require(writerLock.valid());
  require(ownRegularFile(core::fs::stat_of(writerLock.get())));
  // Keeps other processes out, which persistenceLock_ cannot do. If one holds the lock the pass
  // ends at once; otherwise the lock lasts until this descriptor is closed.
  require(flock(writerLock.get(), LOCK_EX | LOCK_NB) == 0);

  // Entries the batch is about to write are left out of the old ones: their size is already in
  // batch.byteCount, and deleting them would defeat the check below that skips unchanged files.
  std::set<std::string> batchNames;
  for (const auto& [id, data] : batch.objects) batchNames.insert(entryName(id, batch.account));

  struct Old {
    std::string name;
    std::int64_t modified;
    std::int64_t size;
  };
  std::vector<Old> old;
  for (auto& listed : listDirectory(directory.get())) {
    if (batchNames.count(listed) || !classifyEntryName(listed)) continue;
    struct stat status {};
    require(fstatat(directory.get(), listed.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0);
    require(ownRegularFile(status));
    old.push_back({std::move(listed), static_cast<std::int64_t>(status.st_mtim.tv_sec),
                   static_cast<std::int64_t>(status.st_size)});
  }
  // Newest first, so that the oldest entries lose out when space runs short.
  std::stable_sort(old.begin(), old.end(), [](const Old& a, const Old& b) { return a.modified > b.modified; });
  const std::string ownPrefix = "v1-" + NativeProfile::hex(batch.account) + "-";
  std::size_t total = batch.byteCount;
  for (const auto& entry : old) {
    // Temporaries and entries of other accounts lack ownPrefix and are always removed. An entry
    // that does not fit does not end the loop: with 5 blocks free and entries of 3, 4 and 2
    // blocks, the first and third stay and the second goes.
    const bool survives = entry.name.starts_with(ownPrefix) && storableLength(entry.size) &&
                          total + rounded(static_cast<std::size_t>(entry.size)) <= maxBytes;
    if (survives) {
      total += rounded(static_cast<std::size_t>(entry.size));
    } else {
      require(unlinkat(directory.get(), entry.name.c_str(), 0) == 0);
    }
  }

  for (const auto& [id, data] : batch.objects) {
    require(!isCancelled());
    const std::string entry = entryName(id, batch.account);
    const auto digest = crypto::sha256(data);
    try {
      // An entry that already holds the same bytes is not written again.
      if (readEntry(entry, static_cast<std::int64_t>(data.size()), digest, directory.get()) == data) continue;
    } catch (const NativeFailure&) {
      // Missing or different: written below.
    }
    // The data is written and flushed under a temporary name and only then renamed, so the entry
    // name refers to the old content or to the complete new one. If a step fails, the temporary is
    // removed and the pass ends, with the objects already renamed left in place.
    const std::string temporary = std::string(kTemporaryPrefix) + Uuid::random().text();
    try {
      const core::fs::FileDescriptor file =
          core::fs::open_file_at(directory.get(), temporary, O_WRONLY | O_CREAT | O_EXCL);
      core::fs::write_all(file.get(), data.data(), data.size());
      core::fs::full_flush(file.get());
      if (renameat(directory.get(), temporary.c_str(), directory.get(), entry.c_str()) != 0) throw PassEnded{};
    } catch (...) {
      unlinkat(directory.get(), temporary.c_str(), 0);
      throw;
    }
  }
  // The renames change the directory, not the files, so it gets a flush of its own, once for the
  // whole batch.
  core::fs::full_flush(directory.get());
}

std::string NativeMetadataCache::entryName(crypto::ByteView id, crypto::ByteView account) {
  // For 32-byte values the name is 3 + 64 + 1 + 64 = 132 characters. Hex contains no dash, which
  // lets classifyEntryName split on it.
  return "v1-" + NativeProfile::hex(account) + "-" + NativeProfile::hex(id);
}

crypto::Bytes NativeMetadataCache::readEntry(std::string_view name, std::int64_t length, crypto::ByteView digest,
                                             int directory) {
  core::fs::FileDescriptor file;
  try {
    // Without O_NONBLOCK, opening a named pipe for reading would wait for a writer before the file
    // type could be checked.
    file = core::fs::open_file_at(directory, name, O_RDONLY | O_NONBLOCK);
  } catch (...) {
    throw NativeFailure::validation(kCacheUnit, kBadEntry);
  }
  struct stat status {};
  // The size is settled before the buffer is allocated, so length is known to be in range and
  // equal to what the file reports.
  if (fstat(file.get(), &status) != 0 || !ownRegularFile(status) || !storableLength(length) ||
      status.st_size != length) {
    throw NativeFailure::validation(kCacheUnit, kBadEntry);
  }
  crypto::Bytes bytes(static_cast<std::size_t>(length));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = read(file.get(), bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    // A zero means the file became shorter after fstat, which counts as a bad entry just like a
    // read error.
    if (got <= 0) throw NativeFailure::validation(kCacheUnit, kBadEntry);
    done += static_cast<std::size_t>(got);
  }
  if (!crypto::constant_time_equal(crypto::sha256(bytes), digest)) throw NativeFailure::validation(kCacheUnit, kBadEntry);
  return bytes;
}

std::vector<std::string> NativeMetadataCache::listDirectory(int directory) {
  // closedir also closes the descriptor it was given, so the stream gets a copy and the caller's
  // stays open.
  const int copy = dup(directory);
  DIR* stream = copy >= 0 ? fdopendir(copy) : nullptr;
  if (stream == nullptr) {
    if (copy >= 0) close(copy);
    throw PosixError(EIO, "fdopendir");
  }
  // The copy shares the position of `directory`; start from the first name
  // however far an earlier listing read.
  rewinddir(stream);
  std::vector<std::string> names;
  bool failed = false;
  while (true) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = readdir(stream);
    if (entry == nullptr) {
      failed = errno != 0;
      break;
    }
    // Exactly maxNames names are accepted. One more fails the listing, so callers do not act on a
    // partial one.
    if (names.size() == maxNames) {
      failed = true;
      break;
    }
    names.emplace_back(entry->d_name);
  }
  closedir(stream);
  if (failed) throw NativeFailure::validation(kCacheUnit, kBadListing);
  return names;
}

std::optional<NativeMetadataCache::EntryKind> NativeMetadataCache::classifyEntryName(std::string_view name) {
  // Handled before the split, since the dashes in a UUID would break it into too many pieces.
  if (name.starts_with(kTemporaryPrefix)) {
    if (Uuid::parse(name.substr(kTemporaryPrefix.size()))) return EntryKind::temporary;
    return std::nullopt;
  }
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= name.size()) {
    // Without another dash, find returns npos and min turns it into the end of the name; start
    // then lies past the end and the loop stops. Empty pieces are skipped.
    const std::size_t end = std::min(name.find('-', start), name.size());
    if (end > start) pieces.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  if (pieces.size() != 3 || pieces[0] != "v1") return std::nullopt;
  try {
    // Called only for the failure it throws when a piece is not the hex of 32 bytes; the decoded
    // value is dropped.
    NativeProfile::data(pieces[1], 32);
    NativeProfile::data(pieces[2], 32);
  } catch (const NativeFailure&) {
    return std::nullopt;
  }
  return EntryKind::entry;
}

}  // namespace riduve

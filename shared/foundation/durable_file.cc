#include "shared/foundation/durable_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <utility>

#include "core/safe_fs.h"
#include "platform/fs/directories.h"
#include "platform/fs/file_descriptor.h"
#include "shared/foundation/failure_class.h"
#include "shared/foundation/helper_pool.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/uuid.h"

namespace riduve::NativeProfile {

namespace {

std::atomic<std::uint64_t> syncs{0};

int countedSync(int fd) {
  syncs.fetch_add(1, std::memory_order_relaxed);
  return ::fsync(fd);
}

std::function<void(int)>& readFileHook() {
  static std::function<void(int)> hook;
  return hook;
}

// Removes the temporary name on every exit, quietly.
class TemporaryName {
 public:
  explicit TemporaryName(std::filesystem::path path) : path_(std::move(path)) {}
  ~TemporaryName() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // Leaves the name to another owner.
  void release() { path_.clear(); }
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::function<void(std::string_view, const std::filesystem::path&)>& durableStepHook() {
  static std::function<void(std::string_view, const std::filesystem::path&)> hook;
  return hook;
}

void reportStep(std::string_view step, const std::filesystem::path& path) {
  if (durableStepHook()) durableStepHook()(step, path);
}

// A fresh temporary name beside the final names in `directory`.
std::filesystem::path temporaryPath(const std::filesystem::path& directory) {
  // Appended piecewise: g++ 12 at -O3 misreads "." + text + "..." (-Wrestrict).
  std::string name = ".";
  name += Uuid::random().text();
  name += ".preparing";
  return directory / name;
}

// Creates `path` exclusively and writes all of `bytes` to it, unsynced.
posix::FileDescriptor writeNew(const std::filesystem::path& path, crypto::ByteView bytes) {
  posix::FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) throwErrno("open");
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t put = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) throwErrno("write");
    if (put == 0) throw PosixError(EIO, "write");
    written += static_cast<std::size_t>(put);
  }
  return fd;
}

bool sameStatus(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

namespace {

crypto::Bytes readWholeFile(const std::filesystem::path& path, std::size_t maxBytes, bool tellSystemErrors) {
  // A failure that says more of this computer (out of descriptors, memory
  // or buffers) than of the file passes once the system recovers; anything
  // else, a failing disk's EIO included, is the file's.
  const auto refuse = [&](unsigned line, const char* call) {
    if (tellSystemErrors && errnoClass(errno) == FailureClass::passing) throwErrno(call);
    throw NativeFailure::validation("NativeProfile", line);
  };
  if (posix::holdsZeroByte(path.native())) throw NativeFailure::validation("NativeProfile", 146);
  // Non-blocking, so a FIFO or device at the path cannot hold the open
  // before the regular-file check refuses it; reads of a regular file are
  // not affected.
  posix::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) refuse(146, "open");
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) refuse(148, "fstat");
  if (!S_ISREG(before.st_mode) || before.st_size < 0 || static_cast<std::uint64_t>(before.st_size) > maxBytes) {
    throw NativeFailure::validation("NativeProfile", 148);
  }
  if (readFileHook()) readFileHook()(fd.get());
  crypto::Bytes bytes(static_cast<std::size_t>(before.st_size));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) refuse(155, "read");
    if (got == 0) throw NativeFailure::validation("NativeProfile", 155);
    filled += static_cast<std::size_t>(got);
  }
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) refuse(158, "fstat");
  if (!sameStatus(before, after)) throw NativeFailure::validation("NativeProfile", 158);
  return bytes;
}

}  // namespace

crypto::Bytes readFile(const std::filesystem::path& path, std::size_t maxBytes) {
  return readWholeFile(path, maxBytes, false);
}

crypto::Bytes readFileTellingSystemErrors(const std::filesystem::path& path, std::size_t maxBytes) {
  return readWholeFile(path, maxBytes, true);
}

void syncDirectory(const std::filesystem::path& directory) {
  syncs.fetch_add(1, std::memory_order_relaxed);
  if (int error = posix::syncDirectory(directory); error != 0) throw PosixError(error, "sync directory");
}

bool syncDirectory(int directory) {
  for (;;) {
    if (countedSync(directory) == 0) return true;
    if (errno != EINTR) return false;
  }
}

std::uint64_t syncCount() { return syncs.load(std::memory_order_relaxed); }

void createFile(crypto::ByteView bytes, const std::filesystem::path& path) {
  if (posix::holdsZeroByte(path.native())) throw PosixError(EINVAL, "open");
  auto directory = path.parent_path();
  if (directory.empty()) directory = ".";
  TemporaryName temporary(temporaryPath(directory));
  auto fd = writeNew(temporary.path(), bytes);
  if (countedSync(fd.get()) != 0) throwErrno("fsync");
  reportStep("file-synced", path);
  if (::link(temporary.path().c_str(), path.c_str()) != 0) throwErrno("link");
  reportStep("linked", path);
  syncDirectory(directory);
  reportStep("directory-synced", directory);
}

struct FileBatch::Held {
  posix::FileDescriptor fd;
  std::filesystem::path temporary;
  std::filesystem::path path;
};

FileBatch::FileBatch(std::filesystem::path directory, Names names)
    : directory_(std::move(directory)), names_(names) {
  if (directory_.empty()) directory_ = ".";
}

FileBatch::~FileBatch() {
  for (const auto& held : held_) {
    if (!held.temporary.empty()) ::unlink(held.temporary.c_str());
  }
  for (const auto& path : linked_) ::unlink(path.c_str());
}

void FileBatch::add(crypto::ByteView bytes, const std::string& name) {
  auto path = directory_ / name;
  if (posix::holdsZeroByte(path.native())) throw PosixError(EINVAL, "open");
  auto temporary = temporaryPath(directory_);
  TemporaryName owner(temporary);
  auto fd = writeNew(temporary, bytes);
  // The writes of the whole batch go to the disk together; the syncs
  // that follow then mostly wait for what is already on its way.
  core::fs::start_writeback(fd.get(), 0, 0);
  held_.push_back(Held{std::move(fd), std::move(temporary), std::move(path)});
  owner.release();
  if (held_.size() >= kOpenFiles) linkHeld();
}

namespace {

// errno of `sync(i)` for every i below `count` (0 for success), spread over
// threads kept while the process runs, so the file system can commit them
// together: starting threads for every batch cost more processor time than
// the syncs of a small batch, and delayed each round by their start.
std::vector<int> inParallel(std::size_t count, const std::function<int(std::size_t)>& sync) {
  static auto* const pool = new HelperPool(FileBatch::kSyncThreads - 1);
  std::vector<int> errors(count, 0);
  pool->run(count, [&](std::size_t i) { errors[i] = sync(i); });
  return errors;
}

}  // namespace

void FileBatch::linkHeld() { linkHeld({this}); }

void FileBatch::linkHeld(const std::vector<FileBatch*>& batches) {
  // All syncs first: the links, which change the directories, then do not
  // start a new journal transaction between two syncs.
  std::vector<Held*> all;
  for (auto* batch : batches) {
    for (auto& held : batch->held_) all.push_back(&held);
  }
  const auto errors = inParallel(all.size(), [&](std::size_t i) {
    return countedSync(all[i]->fd.get()) == 0 ? 0 : (errno != 0 ? errno : EIO);
  });
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (errors[i] != 0) throw PosixError(errors[i], "fsync");
    reportStep("file-synced", all[i]->path);
  }
  for (auto* batch : batches) {
    for (auto& held : batch->held_) {
      if (::link(held.temporary.c_str(), held.path.c_str()) != 0) throwErrno("link");
      batch->linked_.push_back(held.path);
      reportStep("linked", held.path);
      ::unlink(held.temporary.c_str());
      held.temporary.clear();
    }
  }
  for (auto* batch : batches) batch->held_.clear();
}

void FileBatch::commit() { commitTogether({this}); }

void FileBatch::syncAlso(std::vector<std::filesystem::path> directories, std::function<void()> synced) {
  alsoSynced_ = std::move(directories);
  synced_ = std::move(synced);
}

void FileBatch::commitTogether(const std::vector<FileBatch*>& batches) {
  linkHeld(batches);
  std::vector<const std::filesystem::path*> directories;
  const auto addDirectory = [&](const std::filesystem::path& path) {
    const bool seen =
        std::any_of(directories.begin(), directories.end(), [&](const auto* directory) { return *directory == path; });
    if (!seen) directories.push_back(&path);
  };
  for (const auto* batch : batches) {
    if (batch->names_ == Names::durable) addDirectory(batch->directory_);
    for (const auto& also : batch->alsoSynced_) addDirectory(also);
  }
  syncs.fetch_add(directories.size(), std::memory_order_relaxed);
  const auto errors =
      inParallel(directories.size(), [&](std::size_t i) { return posix::syncDirectory(*directories[i]); });
  for (std::size_t i = 0; i < directories.size(); ++i) {
    if (errors[i] != 0) throw PosixError(errors[i], "sync directory");
    reportStep("directory-synced", *directories[i]);
  }
  for (auto* batch : batches) {
    batch->linked_.clear();
    batch->alsoSynced_.clear();
    if (auto synced = std::exchange(batch->synced_, {})) synced();
  }
}

bool isTemporaryName(std::string_view name) {
  constexpr std::string_view suffix = ".preparing";
  return name.size() == 1 + 36 + suffix.size() && name.front() == '.' && name.ends_with(suffix) &&
         Uuid::parse(name.substr(1, 36)).has_value();
}

crypto::Bytes randomBytes(std::size_t count) {
  crypto::Bytes bytes(count);
  std::size_t filled = 0;
  while (filled < count) {
    ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw NativeFailure::validation("NativeProfile", 67);
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

void setReadFileHookForTesting(std::function<void(int)> hook) { readFileHook() = std::move(hook); }

void setDurableStepHookForTesting(std::function<void(std::string_view, const std::filesystem::path&)> hook) {
  durableStepHook() = std::move(hook);
}

}  // namespace riduve::NativeProfile

#include "shared/storage/request_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/safe_fs.h"
#include "platform/runtime/task.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/lock_busy.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"

namespace riduve {

namespace {

namespace fs = std::filesystem;
using Descriptor = core::fs::FileDescriptor;
using namespace std::chrono_literals;

constexpr auto kLockWait = 35s;
constexpr auto kLockPoll = 10ms;
constexpr std::size_t kPrefixLength = 8;

// An exclusive flock on an open descriptor, released before the descriptor
// closes.
class HeldLock {
 public:
  explicit HeldLock(Descriptor fd) : fd_(std::move(fd)) {}
  ~HeldLock() { ::flock(fd_.get(), LOCK_UN); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  Descriptor fd_;
};

// The lock that allocations through one lock file take in this process
// before its flock. A thread waiting for it takes over as soon as the
// allocation before it ends, where polling the flock would keep it waiting a
// whole poll interval; readers with several requests in flight allocate ids
// at once. The flock still keeps other processes out.
class ProcessLock {
 public:
  // Takes the lock of `path` before `limit`: unavailable after it (naming
  // the time waited since `start`), Cancelled when the task is cancelled
  // while it waits.
  ProcessLock(const fs::path& path, Clock& clock, Instant start, Instant limit) : state_(stateOf(path)) {
    std::unique_lock lock(state_.mutex);
    while (state_.held) {
      state_.released.wait_for(lock, kLockPoll);
      if (!state_.held) break;
      throwIfCancelled();
      if (const Instant now = clock.now(); now >= limit) throwLockBusy(path, now - start);
    }
    state_.held = true;
  }
  ~ProcessLock() {
    {
      const std::lock_guard lock(state_.mutex);
      state_.held = false;
    }
    state_.released.notify_one();
  }
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
  };

  // Never destroyed: a task may still allocate while the process exits.
  static State& stateOf(const fs::path& path) {
    static auto* const guard = new std::mutex;
    static auto* const states = new std::map<std::string, std::unique_ptr<State>>;
    const std::lock_guard lock(*guard);
    auto& slot = (*states)[path.string()];
    if (!slot) slot = std::make_unique<State>();
    return *slot;
  }

  State& state_;
};

// The descriptor of `path`, exclusively locked before `limit`; a wait that
// gives up names the time waited since `start`.
Descriptor acquire(const fs::path& path, Clock& clock, Instant start, Instant limit) {
  Descriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) throw NativeFailure::validation(NativeRequestJournal::kUnit, NativeRequestJournal::kLockOpen);
  for (;;) {
    int result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    int error = errno;
    if (result == 0) {
      if (isCancelled()) {
        ::flock(fd.get(), LOCK_UN);
        throw Cancelled();
      }
      return fd;
    }
    throwIfCancelled();
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK) throwLockFailed(path, error);
    if (const Instant now = clock.now(); now >= limit) throwLockBusy(path, now - start);
    clock.sleepFor(kLockPoll);
  }
}

// The counters named in "requests", after removing leftover temporaries.
std::vector<std::uint64_t> listCounters(const fs::path& requests) {
  Descriptor fd(::open(requests.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) throwErrno("open");
  DIR* listing = ::fdopendir(fd.get());
  if (listing == nullptr) throwErrno("fdopendir");
  fd.release();
  std::unique_ptr<DIR, int (*)(DIR*)> owner(listing, ::closedir);
  std::vector<std::uint64_t> counters;
  std::vector<std::string> leftovers;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) throwErrno("readdir");
      break;
    }
    std::string name = entry->d_name;
    if (name.starts_with(".")) {
      if (NativeProfile::isTemporaryName(name)) leftovers.push_back(std::move(name));
      continue;
    }
    auto counter = NativeProfile::canonicalUInt64(name);
    if (!counter || *counter == 0) throw NativeFailure::invalidInput();
    counters.push_back(*counter);
  }
  // Only allocations write here, and they hold the lock: nobody is still
  // writing these.
  for (const auto& name : leftovers) ::unlinkat(::dirfd(listing), name.c_str(), 0);
  return counters;
}

crypto::Bytes readPrefix(const fs::path& path) {
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    auto fresh = NativeProfile::randomBytes(kPrefixLength);
    NativeProfile::createFile(fresh, path);
  }
  auto prefix = NativeProfile::readFile(path, kPrefixLength);
  if (prefix.size() != kPrefixLength || std::all_of(prefix.begin(), prefix.end(), [](auto b) { return b == 0; })) {
    throw NativeFailure::validation(NativeRequestJournal::kUnit, NativeRequestJournal::kPrefixShape);
  }
  return prefix;
}

}  // namespace

NativeRequestJournal::NativeRequestJournal(fs::path stateDirectory, Clock& clock)
    : directory_(std::move(stateDirectory)), clock_(clock) {}

crypto::Bytes NativeRequestJournal::nextRequestID() const {
  const fs::path lockPath = directory_ / "requests.lock";
  const Instant start = clock_.now();
  const Instant limit = start + kLockWait;
  const ProcessLock inProcess(lockPath, clock_, start, limit);
  HeldLock lock(acquire(lockPath, clock_, start, limit));
  auto requests = directory_ / "requests";
  if (::mkdir(requests.c_str(), 0700) != 0 && errno != EEXIST) throwErrno("mkdir");
  auto counters = listCounters(requests);
  std::uint64_t last = counters.empty() ? 0 : *std::max_element(counters.begin(), counters.end());
  if (last == UINT64_MAX) throw NativeFailure::validation(kUnit, kCounterExhausted);
  auto prefix = readPrefix(directory_ / "request-prefix");

  std::uint64_t counter = last + 1;
  NativeByteWriter id;
  id.append(prefix);
  id.appendInteger(counter, 8);
  NativeProfile::createFile(id.bytes(), requests / NativeProfile::decimal(counter));
  // The new counter is durable and keeps the next one above every earlier
  // id, so the lower files carry nothing any more. A removal that fails
  // leaves a file the next allocation removes.
  for (auto old : counters) ::unlink((requests / NativeProfile::decimal(old)).c_str());
  return id.take();
}

}  // namespace riduve

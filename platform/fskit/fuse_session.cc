#define FUSE_USE_VERSION 312
#include "platform/fskit/fuse_session.h"

#include "platform/fskit/fuse_connection.h"

#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <initializer_list>
#include <map>
#include <set>
#include <unordered_map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fs/error_number.h"
#include "platform/fs/file_descriptor.h"
#include "platform/log/log.h"

namespace riduve::fskit {
namespace {

const Logger& fuseLog() {
  static const Logger logger("Riduve", "fuse");
  return logger;
}

// How long the kernel may keep names and attributes: other processes on
// other machines change the volume too, so only briefly.
constexpr double kCacheSeconds = 1.0;

// The most requests answered at once (see FuseSession::serve).
constexpr unsigned kMaxRequestThreads = 64;

// How often an operation is repeated after the volume answered EAGAIN.
constexpr int kAgainRetries = 3;

// Whether the calling thread is answering a request: then it must not
// wait for a notification (see SessionCache).
thread_local bool answeringRequest = false;

// The slice a thread answering requests asks the scheduler for: 0.1 ms,
// the shortest it grants.
constexpr std::uint64_t kRequestSliceNanoseconds = 100'000;

// Asks the scheduler to run the calling thread in short slices. Woken for
// a request, a thread with the default slice waits until whatever runs on
// its processor has used up its own (on a machine where programs append to
// a file, the shell loop's next echo starting): up to a few milliseconds
// for a look that takes a few microseconds to answer. Where the scheduler
// grants slices (Linux 6.12 on), a shorter one lets the woken thread run
// first; elsewhere the call is refused or its slice ignored, and nothing
// changes. The thread's nice value is kept.
void askForShortSlices() {
  // The kernel's struct sched_attr, as first defined; the C library has no
  // call for it.
  struct {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
  } attributes{};
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (nice == -1 && errno != 0) return;
  attributes.size = sizeof attributes;
  attributes.policy = SCHED_OTHER;
  attributes.nice = nice;
  attributes.runtime = kRequestSliceNanoseconds;
  syscall(SYS_sched_setattr, 0, &attributes, 0);
}

fuse_ino_t inodeOf(ItemID id) { return id == kRootItemID ? FUSE_ROOT_ID : id; }
ItemID itemOf(fuse_ino_t inode) { return inode == FUSE_ROOT_ID ? kRootItemID : inode; }

int errnoOf(const std::exception_ptr& error) { return posix::errorNumberOf(error); }

bool isAgain(const std::exception_ptr& error) { return errnoOf(error) == EAGAIN; }

template <class F>
auto withRetries(F&& operation) -> decltype(operation()) {
  for (int attempt = 0;; ++attempt) {
    try {
      return operation();
    } catch (...) {
      if (attempt >= kAgainRetries || !isAgain(std::current_exception())) throw;
    }
  }
}

struct stat statOf(const ItemAttributes& attributes) {
  struct stat st {};
  st.st_ino = inodeOf(attributes.fileID);
  st.st_mode = (attributes.type == ItemType::directory ? S_IFDIR : S_IFREG) | (attributes.mode & 07777);
  st.st_nlink = attributes.linkCount;
  st.st_uid = attributes.uid;
  st.st_gid = attributes.gid;
  st.st_size = static_cast<off_t>(attributes.size);
  st.st_blksize = 4096;
  st.st_blocks = static_cast<blkcnt_t>((attributes.allocatedSize + 511) / 512);
  st.st_atim = attributes.accessTime;
  st.st_mtim = attributes.modifyTime;
  st.st_ctim = attributes.changeTime;
  return st;
}

// How a lookup answers a file (SessionCache::answerLookup).
struct LookupAnswer {
  std::uint64_t generation = 0;
  // The kernel goes on with the file it holds, whose size it keeps: it
  // asks for the name again at its next use, by when the open that holds
  // the file may be gone.
  bool askAgain = false;
};

fuse_entry_param entryOf(const ItemResult& item, const LookupAnswer& answer) {
  fuse_entry_param entry{};
  entry.ino = inodeOf(item.id);
  entry.generation = answer.generation;
  entry.attr = statOf(item.attributes);
  entry.attr_timeout = kCacheSeconds;
  entry.entry_timeout = answer.askAgain ? 0 : kCacheSeconds;
  return entry;
}

timespec wallNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// Collects a whole listing.
class AllRows : public DirectoryPacker {
 public:
  bool pack(const DirectoryRow& row, std::uint64_t) override {
    rows.push_back(row);
    return true;
  }
  std::vector<DirectoryRow> rows;
};

struct DirectoryHandle {
  std::mutex mutex;
  bool listed = false;
  std::vector<DirectoryRow> rows;
};

// The kernel's caches of one session. Detached before the session is
// destroyed, so a late call from the volume reaches nothing.
//
// What the kernel keeps of the volume:
//   - names, for kCacheSeconds (none, for a file whose size changed by
//     itself while a descriptor holds it: see below);
//   - attributes, for kCacheSeconds; but with writeback caching it keeps
//     the size and modification time of a regular file for as long as it
//     holds its inode, whatever a lookup or getattr answers later. It
//     takes another size only with a fresh inode, which it makes when a
//     lookup answers a new generation for the id, marking the inode it
//     held bad: every descriptor still open on that inode fails from then
//     on;
//   - file pages across opens (keep_cache), and the writes it caches until
//     it sends them (at memory pressure, or before a flush, an fsync or a
//     release).
//
// What the volume tells it, and when:
//   - invalidateItem and invalidateName come from the volume's own threads
//     (its changes from elsewhere), never from one answering a request, and
//     are passed on there;
//   - invalidateSize may come from a thread answering one of the file's
//     requests (its writes refused): the file is retired and the kernel is
//     told on the notifier's thread, which the request does not wait for
//     (from the volume's own threads, on the calling thread). While a descriptor holds the file, a lookup answers the generation
//     the kernel holds, with no time to keep the name, so the kernel asks
//     again at its next use; the last release of the file then has the
//     notifier drop the name, and the next lookup answers a new
//     generation: the kernel takes the file as the volume holds it. Until
//     that release a program may see the size the kernel kept;
//   - the pages of a file changed by itself while open for writing are not
//     dropped while it is (the kernel would first write back cached writes
//     only this daemon can take), but once its last writer's release is
//     answered, on the notifier's thread;
//   - the pages of a write-back the volume refused are dropped on the
//     notifier's thread, once the refusal is answered (the kernel keeps
//     them readable, and tells only the next close or fsync);
//   - dropPages (writes refused) drops a file's pages from the calling
//     thread, which may be one answering the file's flush, fsync or
//     release; the kernel then locks each page, and a page is locked only
//     while a read or write of it waits for this daemon's own answer, which
//     another request thread gives without waiting for anything.
//
// Which thread may block on what. A request thread answers from what the
// volume holds: it never waits for another request, for a program's close,
// release or next write, nor for a notification. A notification may wait:
// one of a name takes the folder's lock, which a program holds while its
// own request (a lookup, a create, a rename) waits for its answer, and one
// of pages waits for the reads and writes of those pages in flight. Only
// the notifier's thread and the volume's own threads notify, and no
// request waits for them, so every lock a notification waits for is let go
// once the requests under it are answered. So no request of the volume
// waits for another program.
class SessionCache : public KernelCache {
 public:
  explicit SessionCache(fuse_session* session)
      : session_(session), notifier_([this](std::stop_token stop) { notify(stop); }) {}
  ~SessionCache() override {
    notifier_.request_stop();
    notifier_.join();
  }

  void invalidateItem(ItemID item) override {
    bool pages = true;
    {
      const std::lock_guard lock(filesMutex_);
      if (const auto found = files_.find(item); found != files_.end() && found->second.writers > 0) {
        found->second.pagesStale = true;
        pages = false;
      }
    }
    invalidateInode(item, pages);
  }
  void dropPages(ItemID item) override { invalidateInode(item, true); }
  // From the thread answering a write-back the volume refused: the kernel
  // keeps the refused pages readable, and tells only the file's next close
  // or fsync, without asking the volume. They are dropped on the
  // notifier's thread, which waits for that write's answer to be taken.
  void dropRefusedPages(ItemID item) {
    {
      const std::lock_guard lock(filesMutex_);
      ++files_[item].jobs;
    }
    queue(Job{item, std::nullopt, false, true});
  }
  void invalidateName(ItemID directory, const std::string& name) override {
    withSession([&](fuse_session* session) {
      fuse_lowlevel_notify_inval_entry(session, inodeOf(directory), name.data(), name.size());
    });
  }
  // From a thread answering a request (of the file: its writes refused),
  // the kernel is told from the notifier's thread, which the request does
  // not wait for; from any other, on the calling thread.
  void invalidateSize(ItemID item, ItemID directory, const std::string& name) override {
    bool told = false;
    {
      const std::lock_guard lock(filesMutex_);
      File& file = files_[item];
      // Retired under that name already: every lookup since had the
      // kernel ask again, so it keeps no name of it.
      told = file.retired && file.directory == directory && file.name == name;
      if (!told) {
        file.retired = true;
        file.directory = directory;
        file.name = name;
      }
      if (answeringRequest) ++file.jobs;
    }
    std::optional<std::pair<ItemID, std::string>> drop;
    if (!told) drop.emplace(directory, name);
    if (answeringRequest) {
      queue(Job{item, std::move(drop)});
      return;
    }
    invalidateItem(item);
    if (drop) invalidateName(drop->first, drop->second);
  }

  // Ids are never reused, so an item's generation is 0 until its size
  // changed by itself; the next lookup while nothing has it open then
  // answers a new one, and the kernel drops the file it held (with the
  // size it kept) for a fresh one. Never waits.
  LookupAnswer answerLookup(ItemID item) {
    const std::lock_guard lock(filesMutex_);
    const auto found = files_.find(item);
    if (found == files_.end()) return {};
    File& file = found->second;
    if (file.retired && file.opens == 0) {
      file.retired = false;
      ++file.generation;
    }
    return {file.generation, file.retired};
  }
  void opened(ItemID item, bool forWriting) {
    const std::lock_guard lock(filesMutex_);
    File& file = files_[item];
    ++file.opens;
    if (forWriting) ++file.writers;
  }
  // Call after the release is answered: a lookup made while the file was
  // still open kept the file the kernel holds, so its name goes now, and
  // pages kept while it was written go too.
  void released(ItemID item, bool forWriting) {
    bool queued = false;
    {
      const std::lock_guard lock(filesMutex_);
      const auto found = files_.find(item);
      if (found == files_.end()) return;
      File& file = found->second;
      if (file.opens > 0) --file.opens;
      if (forWriting && file.writers > 0) --file.writers;
      const bool renamed = file.opens == 0 && file.retired;
      const bool pages = file.writers == 0 && file.pagesStale;
      if (renamed || pages) {
        ++file.jobs;
        queued = true;
      } else {
        forgetIfIdle(found);
      }
    }
    if (queued) queue(Job{item, std::nullopt, true});
    changed_.notify_all();
  }
  // Waits until `item` is not open for writing and the pages kept while it
  // was (it changed by itself meanwhile) have been dropped, at most `limit`.
  bool awaitPagesDropped(ItemID item, std::chrono::milliseconds limit) {
    std::unique_lock lock(filesMutex_);
    return changed_.wait_for(lock, limit, [&] {
      const auto found = files_.find(item);
      return found == files_.end() ||
             (found->second.writers == 0 && !found->second.pagesStale && !found->second.dropping);
    });
  }
  // Waits until `item` is not open (with `released`) and the kernel has
  // been told all that is queued for it, at most `limit`.
  bool awaitTold(ItemID item, bool released, std::chrono::milliseconds limit) {
    std::unique_lock lock(filesMutex_);
    return changed_.wait_for(lock, limit, [&] {
      const auto found = files_.find(item);
      return found == files_.end() || ((!released || found->second.opens == 0) && found->second.jobs == 0);
    });
  }
  // No notification starts from now on. Returns whether one is still in
  // flight: it may wait for a request nobody serves once the loop has
  // ended, until the connection is ended.
  bool detach() {
    const std::lock_guard lock(mutex_);
    session_ = nullptr;
    return inFlight_ > 0;
  }
  // Waits until the notifications in flight at `detach` have returned.
  void awaitNotifications() {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [&] { return inFlight_ == 0; });
  }

 private:
  struct File {
    std::uint64_t opens = 0;
    std::uint64_t writers = 0;  // opens for writing
    std::uint64_t generation = 0;
    std::uint64_t jobs = 0;  // notifications queued for it and not yet done
    bool retired = false;
    bool pagesStale = false;  // changed by itself while written
    bool dropping = false;    // its stale pages are being dropped
    ItemID directory = 0;     // where it was named when retired
    std::string name;
  };
  using Files = std::unordered_map<ItemID, File>;

  // A notification for the notifier's thread: what a release left to do,
  // or a file whose size changed by itself (with its name to drop).
  struct Job {
    ItemID item = 0;
    std::optional<std::pair<ItemID, std::string>> name;
    bool released = false;
    bool refusedPages = false;  // a write-back of it was refused
  };

  // Erases the file's record while it holds nothing a later request needs.
  void forgetIfIdle(Files::iterator found) {
    const File& file = found->second;
    if (file.opens == 0 && file.generation == 0 && !file.retired && file.jobs == 0 && !file.pagesStale) {
      files_.erase(found);
    }
  }

  void queue(Job job) {
    {
      const std::lock_guard lock(queueMutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
  }

  // Runs `notify` with the session unless detached. The mutex is held only
  // to take the session and count the call: a notification may wait in the
  // kernel for as long as a request it needs is unanswered.
  template <class F>
  void withSession(F&& notify) {
    fuse_session* session = nullptr;
    {
      const std::lock_guard lock(mutex_);
      if (session_ == nullptr) return;
      session = session_;
      ++inFlight_;
    }
    notify(session);
    {
      const std::lock_guard lock(mutex_);
      --inFlight_;
    }
    returned_.notify_all();
  }

  void invalidateInode(ItemID item, bool pages) {
    // A negative answer (the kernel holds nothing of it, or no connection
    // yet) leaves nothing to drop. A negative offset drops the attributes
    // only.
    withSession([&](fuse_session* session) {
      fuse_lowlevel_notify_inval_inode(session, inodeOf(item), pages ? 0 : -1, 0);
    });
  }

  // The notifier thread: what releases left to do, and the files whose
  // size changed by itself to tell the kernel of.
  void notify(const std::stop_token& stop) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(queueMutex_);
        if (!wake_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (job.released) {
        afterRelease(job.item);
      } else if (job.refusedPages) {
        dropPages(job.item);
      } else {
        invalidateItem(job.item);
        if (job.name) invalidateName(job.name->first, job.name->second);
      }
      {
        const std::lock_guard lock(filesMutex_);
        if (const auto found = files_.find(job.item); found != files_.end()) {
          if (found->second.jobs > 0) --found->second.jobs;
          forgetIfIdle(found);
        }
      }
      changed_.notify_all();
    }
  }

  // What the release of `item` left to do.
  void afterRelease(ItemID item) {
    std::optional<std::pair<ItemID, std::string>> name;
    bool pages = false;
    {
      const std::lock_guard lock(filesMutex_);
      const auto found = files_.find(item);
      if (found == files_.end()) return;
      File& file = found->second;
      if (file.opens == 0 && file.retired) name.emplace(file.directory, file.name);
      // Opened for writing again meanwhile: its release comes later.
      if (file.writers == 0 && file.pagesStale) {
        file.pagesStale = false;
        file.dropping = true;
        pages = true;
      }
    }
    if (pages) invalidateInode(item, true);
    // Before a waiter hears that the pages went: the file's next lookup
    // then finds the file the volume holds.
    if (name) invalidateName(name->first, name->second);
    if (pages) {
      const std::lock_guard lock(filesMutex_);
      if (const auto found = files_.find(item); found != files_.end()) found->second.dropping = false;
    }
  }

  std::mutex mutex_;
  std::condition_variable returned_;
  fuse_session* session_;  // guarded by mutex_; null once detached
  int inFlight_ = 0;       // guarded by mutex_: notifications under way
  std::mutex filesMutex_;
  Files files_;                      // guarded by filesMutex_
  std::condition_variable changed_;  // a file's opens, writers, stale pages or jobs changed
  std::mutex queueMutex_;
  std::condition_variable_any wake_;  // a job was queued
  std::deque<Job> jobs_;              // guarded by queueMutex_
  std::jthread notifier_;             // last: started once the rest is made
};

// The requests being answered, for the volume's status.
class RequestTable : public RequestsUnderWay {
 public:
  explicit RequestTable(Clock& clock) : clock_(clock) {}

  // A request taken by the calling thread, until the handle goes (once it
  // is answered).
  class Taken {
   public:
    Taken(RequestTable& table, const char* operation)
        : table_(table), outer_(std::exchange(answeringRequest, true)) {
      static thread_local const bool sliced = (askForShortSlices(), true);
      (void)sliced;
      const std::lock_guard lock(table_.mutex_);
      id_ = ++table_.taken_;
      table_.underWay_.emplace(id_, Request{operation, table_.clock_.now()});
    }
    ~Taken() {
      answeringRequest = outer_;
      const std::lock_guard lock(table_.mutex_);
      table_.underWay_.erase(id_);
    }
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;

   private:
    RequestTable& table_;
    const bool outer_;
    std::uint64_t id_ = 0;
  };

  std::optional<Oldest> oldest() const override {
    const std::lock_guard lock(mutex_);
    if (underWay_.empty()) return std::nullopt;
    const Request& first = underWay_.begin()->second;
    return Oldest{first.operation, first.since, underWay_.size()};
  }

 private:
  struct Request {
    const char* operation;
    Instant since;
  };
  Clock& clock_;
  mutable std::mutex mutex_;
  std::uint64_t taken_ = 0;                    // guarded by mutex_
  std::map<std::uint64_t, Request> underWay_;  // guarded by mutex_; by id, so the first was taken first
};

}  // namespace

struct FuseSession::Adapter {
  explicit Adapter(Clock& clock) : requests(std::make_shared<RequestTable>(clock)) {}
  std::shared_ptr<Volume> volume;
  std::shared_ptr<SessionCache> cache;
  const std::shared_ptr<RequestTable> requests;
  // The id the next open of a file gets: its handle, which the kernel
  // hands back with each request on it.
  std::atomic<OpenID> nextOpen{1};
  // Open directories. The kernel may end the connection before it sends
  // the release of each, so the session owns them.
  std::mutex directoriesMutex;
  std::map<DirectoryHandle*, std::unique_ptr<DirectoryHandle>> directories;
  std::mutex lifecycle;
  bool started = false;
  bool stopped = false;
  // Set by mount(), before the kernel's first request.
  std::filesystem::path mountPoint;

  static Adapter& of(fuse_req_t request) { return *static_cast<Adapter*>(fuse_req_userdata(request)); }

  void stop() {
    {
      std::lock_guard lock(lifecycle);
      if (!started || stopped) return;
      stopped = true;
    }
    // Called from libfuse's C frames: nothing may pass through them.
    try {
      volume->unmount();
    } catch (const std::exception& error) {
      fuseLog().error("Volume unmount failed: %s", error.what());
    } catch (...) {
      fuseLog().error("Volume unmount failed");
    }
  }
};

namespace {

using Adapter = FuseSession::Adapter;

// Runs `body` (which replies on success) and replies the failure otherwise;
// the request counts as under way until then.
template <class F>
void answer(fuse_req_t request, const char* operation, F&& body) {
  Adapter& adapter = Adapter::of(request);
  const RequestTable::Taken taken(*adapter.requests, operation);
  try {
    body(adapter.volume);
  } catch (...) {
    fuse_reply_err(request, errnoOf(std::current_exception()));
  }
}

// Linux passes names of up to 1024 bytes to the daemon, where a local file
// system's own lookup would have refused them: a name longer than the
// volume's limit is answered ENAMETOOLONG here, before any other check.
bool refusedName(fuse_req_t request, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (std::strlen(name) > kMaxNameLength) {
      fuse_reply_err(request, ENAMETOOLONG);
      return true;
    }
  }
  return false;
}

void onInit(void* userdata, fuse_conn_info* connection) {
  auto& adapter = *static_cast<Adapter*>(userdata);
  connection->max_write = kMaxTransfer;
  connection->max_read = kMaxTransfer;
  // The kernel gathers writes in its page cache and sends them in large
  // requests; close and fsync still wait for the volume (onFlush, onFsync).
  if (connection->capable & FUSE_CAP_WRITEBACK_CACHE) connection->want |= FUSE_CAP_WRITEBACK_CACHE;
  {
    std::lock_guard lock(adapter.lifecycle);
    adapter.started = true;
  }
  try {
    adapter.volume->activate();
    adapter.volume->mount();
    fuseLog().info("Volume mounted at %s", adapter.mountPoint.c_str());
  } catch (const std::exception& error) {
    fuseLog().error("Volume activation failed: %s", error.what());
  } catch (...) {
    fuseLog().error("Volume activation failed");
  }
}

void onDestroy(void* userdata) { static_cast<Adapter*>(userdata)->stop(); }

void onLookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
  if (refusedName(request, {name})) return;
  SessionCache& cache = *Adapter::of(request).cache;
  answer(request, "lookup", [&](const std::shared_ptr<Volume>& volume) {
    const ItemResult item = withRetries([&] { return volume->lookup(itemOf(parent), name); });
    const fuse_entry_param entry = entryOf(item, cache.answerLookup(item.id));
    fuse_reply_entry(request, &entry);
  });
}

void onForget(fuse_req_t request, fuse_ino_t, uint64_t) { fuse_reply_none(request); }

void onGetattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
  answer(request, "getattr", [&](const std::shared_ptr<Volume>& volume) {
    const ItemAttributes attributes = withRetries([&] { return volume->getAttributes(itemOf(inode)); });
    const struct stat st = statOf(attributes);
    fuse_reply_attr(request, &st, kCacheSeconds);
  });
}

void onSetattr(fuse_req_t request, fuse_ino_t inode, struct stat* wanted, int toSet, fuse_file_info* info) {
  answer(request, "setattr", [&](const std::shared_ptr<Volume>& volume) {
    // Every item belongs to the mounting user; another owner cannot be given.
    if (((toSet & FUSE_SET_ATTR_UID) && wanted->st_uid != getuid()) ||
        ((toSet & FUSE_SET_ATTR_GID) && wanted->st_gid != getgid())) {
      throw std::system_error(EPERM, std::generic_category(), "setattr owner");
    }
    const ItemAttributes attributes = withRetries([&] {
      SetAttributesRequest change;
      // The kernel names the descriptor of an ftruncate or a futimens.
      if (info != nullptr) change.descriptor = info->fh;
      if (toSet & FUSE_SET_ATTR_MODE) change.mode = wanted->st_mode & 07777;
      if (toSet & FUSE_SET_ATTR_SIZE) change.size = static_cast<std::uint64_t>(wanted->st_size);
      if (toSet & FUSE_SET_ATTR_MTIME_NOW) {
        change.modifyTime = wallNow();
      } else if (toSet & FUSE_SET_ATTR_MTIME) {
        change.modifyTime = wanted->st_mtim;
      }
      if (toSet & FUSE_SET_ATTR_ATIME_NOW) {
        change.accessTime = wallNow();
      } else if (toSet & FUSE_SET_ATTR_ATIME) {
        change.accessTime = wanted->st_atim;
      }
      return volume->setAttributes(itemOf(inode), change);
    });
    const struct stat st = statOf(attributes);
    fuse_reply_attr(request, &st, kCacheSeconds);
  });
}

void onReadlink(fuse_req_t request, fuse_ino_t inode) {
  answer(request, "readlink", [&](const std::shared_ptr<Volume>& volume) {
    const std::string target = withRetries([&] { return volume->readSymbolicLink(itemOf(inode)); });
    fuse_reply_readlink(request, target.c_str());
  });
}

void replyCreated(fuse_req_t request, ItemID directory, const char* name, ItemType type, mode_t mode) {
  answer(request, "create", [&](const std::shared_ptr<Volume>& volume) {
    const ItemResult item = withRetries([&] { return volume->create(directory, name, type, mode & 07777); });
    const fuse_entry_param entry = entryOf(item, Adapter::of(request).cache->answerLookup(item.id));
    fuse_reply_entry(request, &entry);
  });
}

void onMknod(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  if (refusedName(request, {name})) return;
  // Pipes, sockets and device nodes have no place in the volume.
  if (!S_ISREG(mode)) {
    fuse_reply_err(request, EOPNOTSUPP);
    return;
  }
  replyCreated(request, itemOf(parent), name, ItemType::file, mode);
}

void onMkdir(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode) {
  if (refusedName(request, {name})) return;
  replyCreated(request, itemOf(parent), name, ItemType::directory, mode);
}

void removeNamed(fuse_req_t request, fuse_ino_t parent, const char* name) {
  if (refusedName(request, {name})) return;
  answer(request, "remove", [&](const std::shared_ptr<Volume>& volume) {
    withRetries([&] {
      const ItemResult item = volume->lookup(itemOf(parent), name);
      volume->remove(item.id, name, itemOf(parent));
    });
    fuse_reply_err(request, 0);
  });
}

void onUnlink(fuse_req_t request, fuse_ino_t parent, const char* name) { removeNamed(request, parent, name); }
void onRmdir(fuse_req_t request, fuse_ino_t parent, const char* name) { removeNamed(request, parent, name); }

void onSymlink(fuse_req_t request, const char* link, fuse_ino_t parent, const char* name) {
  if (refusedName(request, {name})) return;
  answer(request, "symlink", [&](const std::shared_ptr<Volume>& volume) {
    const ItemResult item = withRetries([&] {
      volume->createSymbolicLink(itemOf(parent), name, link);
      return volume->lookup(itemOf(parent), name);
    });
    const fuse_entry_param entry = entryOf(item, Adapter::of(request).cache->answerLookup(item.id));
    fuse_reply_entry(request, &entry);
  });
}

void onLink(fuse_req_t request, fuse_ino_t inode, fuse_ino_t parent, const char* name) {
  if (refusedName(request, {name})) return;
  answer(request, "link", [&](const std::shared_ptr<Volume>& volume) {
    const ItemResult item = withRetries([&] {
      volume->createLink(itemOf(inode), itemOf(parent), name);
      return volume->lookup(itemOf(parent), name);
    });
    const fuse_entry_param entry = entryOf(item, Adapter::of(request).cache->answerLookup(item.id));
    fuse_reply_entry(request, &entry);
  });
}

std::optional<ItemID> destinationItem(Volume& volume, ItemID directory, const char* name) {
  try {
    return volume.lookup(directory, name).id;
  } catch (...) {
    if (errnoOf(std::current_exception()) == ENOENT) return std::nullopt;
    throw;
  }
}

void onRename(fuse_req_t request, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned int flags) {
  if (refusedName(request, {name, newName})) return;
  if (flags & RENAME_EXCHANGE || flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) {
    fuse_reply_err(request, EINVAL);
    return;
  }
  answer(request, "rename", [&](const std::shared_ptr<Volume>& volume) {
    withRetries([&] {
      const ItemID item = volume->lookup(itemOf(parent), name).id;
      const std::optional<ItemID> over = destinationItem(*volume, itemOf(newParent), newName);
      if (over && (flags & RENAME_NOREPLACE)) throw std::system_error(EEXIST, std::generic_category(), "rename");
      // Renaming a name onto itself changes nothing.
      if (over == item) return;
      volume->rename(item, itemOf(parent), name, itemOf(newParent), newName, over);
    });
    fuse_reply_err(request, 0);
  });
}

Access accessOf(const fuse_file_info& info) {
  switch (info.flags & O_ACCMODE) {
    case O_RDONLY:
      return Access::read;
    case O_WRONLY:
      return Access::write;
    default:
      return Access::readWrite;
  }
}

void answerOpen(fuse_file_info& info, const OpenAnswer& answer) {
  info.keep_cache = answer.keepCache ? 1 : 0;
  info.direct_io = answer.directIO ? 1 : 0;
}

void onOpen(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
  answer(request, "open", [&](const std::shared_ptr<Volume>& volume) {
    Adapter& adapter = Adapter::of(request);
    const Access access = accessOf(*info);
    // With atomic O_TRUNC (libfuse's default) the kernel sends no size
    // change for O_TRUNC: the open itself must empty the file.
    const bool truncating = (info->flags & O_TRUNC) != 0;
    const OpenID open = adapter.nextOpen++;
    // Pages cached at earlier opens are kept while the contents stay as
    // they were; otherwise the kernel drops them now. (A truncating open
    // cuts the kernel's pages itself.)
    answerOpen(*info, withRetries([&] { return volume->open(itemOf(inode), open, access, truncating); }));
    info->fh = open;
    adapter.cache->opened(itemOf(inode), access != Access::read);
    fuse_reply_open(request, info);
  });
}

void onRelease(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
  // The request is gone once answered.
  const std::shared_ptr<SessionCache> cache = Adapter::of(request).cache;
  const bool forWriting = accessOf(*info) != Access::read;
  answer(request, "release", [&](const std::shared_ptr<Volume>& volume) {
    volume->release(itemOf(inode), info->fh);
    fuse_reply_err(request, 0);
  });
  cache->released(itemOf(inode), forWriting);
}

void onRead(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info*) {
  answer(request, "read", [&](const std::shared_ptr<Volume>& volume) {
    std::vector<std::byte> buffer(std::min(size, kMaxTransfer));
    const std::size_t count = withRetries([&] { return volume->read(itemOf(inode), offset, buffer); });
    fuse_reply_buf(request, reinterpret_cast<const char*>(buffer.data()), std::min(count, buffer.size()));
  });
}

void onWrite(fuse_req_t request, fuse_ino_t inode, const char* bytes, size_t size, off_t offset,
             fuse_file_info* info) {
  SessionCache& cache = *Adapter::of(request).cache;
  answer(request, "write", [&](const std::shared_ptr<Volume>& volume) {
    const std::span<const std::byte> data(reinterpret_cast<const std::byte*>(bytes), size);
    try {
      withRetries([&] {
        if (info->writepage) {
          volume->writeBack(itemOf(inode), offset, data);
        } else {
          volume->write(itemOf(inode), offset, data);
        }
      });
    } catch (...) {
      if (info->writepage) cache.dropRefusedPages(itemOf(inode));
      throw;
    }
    fuse_reply_write(request, size);
  });
}

// The kernel sends a file's cached writes before it sends the flush of a
// close or an fsync, so the volume has them all when it is asked.
void onFlush(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
  answer(request, "flush", [&](const std::shared_ptr<Volume>& volume) {
    withRetries([&] { volume->close(itemOf(inode), info->fh); });
    fuse_reply_err(request, 0);
  });
}

void onFsync(fuse_req_t request, fuse_ino_t inode, int, fuse_file_info* info) {
  answer(request, "fsync", [&](const std::shared_ptr<Volume>& volume) {
    withRetries([&] { volume->synchronize(itemOf(inode), info->fh); });
    fuse_reply_err(request, 0);
  });
}

void onOpendir(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
  answer(request, "opendir", [&](const std::shared_ptr<Volume>&) {
    Adapter& adapter = Adapter::of(request);
    auto handle = std::make_unique<DirectoryHandle>();
    DirectoryHandle* const raw = handle.get();
    {
      std::lock_guard lock(adapter.directoriesMutex);
      adapter.directories.emplace(raw, std::move(handle));
    }
    info->fh = reinterpret_cast<uint64_t>(raw);
    fuse_reply_open(request, info);
  });
}

void onReaddir(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info* info) {
  answer(request, "readdir", [&](const std::shared_ptr<Volume>& volume) {
    auto& handle = *reinterpret_cast<DirectoryHandle*>(info->fh);
    std::vector<char> buffer(size);
    std::size_t used = 0;
    {
      // Released before the reply: once the kernel has it, the directory
      // may be closed and its handle freed by another thread.
      std::lock_guard lock(handle.mutex);
      if (offset == 0 || !handle.listed) {
        AllRows all;
        withRetries([&] {
          all.rows.clear();
          volume->enumerate(itemOf(inode), 0, 0, false, all);
        });
        handle.rows = std::move(all.rows);
        handle.listed = true;
      }
      for (std::size_t index = static_cast<std::size_t>(std::max<off_t>(offset, 0)); index < handle.rows.size();
           ++index) {
        const DirectoryRow& row = handle.rows[index];
        struct stat st {};
        st.st_ino = inodeOf(row.id);
        st.st_mode = row.type == ItemType::directory ? S_IFDIR : S_IFREG;
        const std::size_t needed = fuse_add_direntry(request, buffer.data() + used, size - used, row.name.c_str(),
                                                     &st, static_cast<off_t>(index + 1));
        if (needed > size - used) break;
        used += needed;
      }
    }
    fuse_reply_buf(request, buffer.data(), used);
  });
}

void onReleasedir(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
  answer(request, "releasedir", [&](const std::shared_ptr<Volume>&) {
    Adapter& adapter = Adapter::of(request);
    {
      std::lock_guard lock(adapter.directoriesMutex);
      adapter.directories.erase(reinterpret_cast<DirectoryHandle*>(info->fh));
    }
    fuse_reply_err(request, 0);
  });
}

void onStatfs(fuse_req_t request, fuse_ino_t) {
  answer(request, "statfs", [&](const std::shared_ptr<Volume>& volume) {
    const StatFSResult result = volume->statistics();
    struct statvfs st {};
    st.f_bsize = result.blockSize;
    st.f_frsize = result.blockSize;
    st.f_blocks = result.totalBlocks;
    st.f_bfree = result.freeBlocks;
    st.f_bavail = result.availableBlocks;
    st.f_files = result.totalFiles;
    st.f_ffree = result.freeFiles;
    st.f_favail = result.freeFiles;
    st.f_namemax = result.maximumNameLength;
    fuse_reply_statfs(request, &st);
  });
}

void onSetxattr(fuse_req_t request, fuse_ino_t inode, const char* name, const char* value, size_t size, int flags) {
  answer(request, "setxattr", [&](const std::shared_ptr<Volume>& volume) {
    const XattrPolicy policy = (flags & XATTR_CREATE)    ? XattrPolicy::create
                               : (flags & XATTR_REPLACE) ? XattrPolicy::replace
                                                         : XattrPolicy::set;
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(value), size);
    withRetries([&] { volume->setXattr(itemOf(inode), name, bytes, policy); });
    fuse_reply_err(request, 0);
  });
}

// Answers a size probe (size 0) with the length, a short buffer with ERANGE.
void replySized(fuse_req_t request, size_t size, const char* bytes, std::size_t length) {
  if (size == 0) {
    fuse_reply_xattr(request, length);
  } else if (size < length) {
    fuse_reply_err(request, ERANGE);
  } else {
    fuse_reply_buf(request, bytes, length);
  }
}

void onGetxattr(fuse_req_t request, fuse_ino_t inode, const char* name, size_t size) {
  answer(request, "getxattr", [&](const std::shared_ptr<Volume>& volume) {
    const std::vector<std::byte> value = withRetries([&] { return volume->getXattr(itemOf(inode), name); });
    replySized(request, size, reinterpret_cast<const char*>(value.data()), value.size());
  });
}

void onListxattr(fuse_req_t request, fuse_ino_t inode, size_t size) {
  answer(request, "listxattr", [&](const std::shared_ptr<Volume>& volume) {
    const std::vector<std::string> names = withRetries([&] { return volume->listXattrs(itemOf(inode)); });
    std::string list;
    for (const std::string& name : names) {
      list += name;
      list.push_back('\0');
    }
    replySized(request, size, list.data(), list.size());
  });
}

void onRemovexattr(fuse_req_t request, fuse_ino_t inode, const char* name) {
  answer(request, "removexattr", [&](const std::shared_ptr<Volume>& volume) {
    withRetries([&] { volume->setXattr(itemOf(inode), name, std::nullopt, XattrPolicy::remove); });
    fuse_reply_err(request, 0);
  });
}

void onCreate(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* info) {
  if (refusedName(request, {name})) return;
  answer(request, "create", [&](const std::shared_ptr<Volume>& volume) {
    const ItemResult item =
        withRetries([&] { return volume->create(itemOf(parent), name, ItemType::file, mode & 07777); });
    // A new file is empty: O_TRUNC has nothing to cut.
    Adapter& adapter = Adapter::of(request);
    const Access access = accessOf(*info);
    const OpenID open = adapter.nextOpen++;
    answerOpen(*info, withRetries([&] { return volume->open(item.id, open, access, false); }));
    info->fh = open;
    adapter.cache->opened(item.id, access != Access::read);
    const fuse_entry_param entry = entryOf(item, Adapter::of(request).cache->answerLookup(item.id));
    fuse_reply_create(request, &entry, info);
  });
}

const fuse_lowlevel_ops& operations() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.init = onInit;
    o.destroy = onDestroy;
    o.lookup = onLookup;
    o.forget = onForget;
    o.getattr = onGetattr;
    o.setattr = onSetattr;
    o.readlink = onReadlink;
    o.mknod = onMknod;
    o.mkdir = onMkdir;
    o.unlink = onUnlink;
    o.rmdir = onRmdir;
    o.symlink = onSymlink;
    o.rename = onRename;
    o.link = onLink;
    o.open = onOpen;
    o.read = onRead;
    o.write = onWrite;
    o.flush = onFlush;
    o.release = onRelease;
    o.fsync = onFsync;
    o.opendir = onOpendir;
    o.readdir = onReaddir;
    o.releasedir = onReleasedir;
    o.statfs = onStatfs;
    o.setxattr = onSetxattr;
    o.getxattr = onGetxattr;
    o.listxattr = onListxattr;
    o.removexattr = onRemovexattr;
    o.create = onCreate;
    return o;
  }();
  return ops;
}

bool executableOnPath(const char* name) {
  const char* path = std::getenv("PATH");
  std::string directories = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= directories.size()) {
    const std::size_t end = std::min(directories.find(':', start), directories.size());
    const std::string candidate = directories.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGTERM};

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int number : kStopSignals) sigaddset(&set, number);
  return set;
}

// The signal mask the process had before blockStopSignals; forked children
// start with it again.
sigset_t maskBeforeBlocking;

void restoreMaskInChild() { pthread_sigmask(SIG_SETMASK, &maskBeforeBlocking, nullptr); }

}  // namespace

std::string escapeOptionValue(std::string_view value) {
  std::string escaped;
  for (const char c : value) {
    if (c == ',' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

std::string mountOptionList(const MountOptions& options) {
  return "fsname=" + escapeOptionValue(options.source.string()) + ",subtype=" + escapeOptionValue(options.subtype) +
         ",default_permissions,auto_unmount,max_read=" + std::to_string(kMaxTransfer);
}

std::string fuseUnavailableReason(const std::filesystem::path& device) {
  const int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return device.string() + " cannot be opened: " + std::strerror(errno);
  close(fd);
  if (!executableOnPath("fusermount3")) return "fusermount3 is missing";
  return {};
}

void blockStopSignals() {
  static const int failure = [] {
    const sigset_t set = stopSignalSet();
    if (const int error = pthread_sigmask(SIG_BLOCK, &set, &maskBeforeBlocking); error != 0) return error;
    return pthread_atfork(nullptr, nullptr, restoreMaskInChild);
  }();
  if (failure != 0) throw std::system_error(failure, std::generic_category(), "blockStopSignals");
}

// Ends the session's loop at a stop signal. The signals are blocked in
// every thread and read here from a signalfd, so none can come between the
// loop's check of its end flag and its wait for the next request (a
// signal handler setting the flag there would be lost until a request
// came). The loop sees the flag after its next request, so the watch makes
// one itself.
class FuseSession::SignalWatch {
 public:
  // Throws std::system_error when the descriptors cannot be made.
  SignalWatch(fuse_session* session, std::filesystem::path mountPoint)
      : session_(session), mountPoint_(std::move(mountPoint)) {
    const sigset_t set = stopSignalSet();
    signals_ = posix::FileDescriptor(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals_.valid()) throw std::system_error(errno, std::generic_category(), "signalfd");
    stop_ = posix::FileDescriptor(eventfd(0, EFD_CLOEXEC));
    if (!stop_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  // Stops watching (a later stop signal stays pending) and joins the
  // thread, which may be waiting for its lookup: destroy the session first,
  // so the closed connection answers it.
  ~SignalWatch() = default;
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  void mounted(const std::filesystem::path& mountPoint) {
    const std::lock_guard lock(mutex_);
    mountPoint_ = mountPoint;
  }
  // Before the session is destroyed: a later signal reaches nothing.
  void detach() {
    const std::lock_guard lock(mutex_);
    session_ = nullptr;
  }

 private:
  void run(const std::stop_token& stop) {
    const std::stop_callback wake(stop, [this] {
      const std::uint64_t one = 1;
      while (write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
      }
    });
    while (!stop.stop_requested()) {
      pollfd ready[] = {{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        fuseLog().error("Stop signals no longer watched: %s", std::strerror(errno));
        return;
      }
      signalfd_siginfo info{};
      int number = 0;
      while (read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        number = static_cast<int>(info.ssi_signo);
      }
      if (number != 0) endServing(number);
    }
  }

  void endServing(int number) {
    std::filesystem::path mountPoint;
    {
      const std::lock_guard lock(mutex_);
      if (session_ == nullptr) return;
      fuse_session_exit(session_);
      mountPoint = mountPoint_;
    }
    fuseLog().notice("Serving ends at signal %d", number);
    // Not mounted yet: the loop sees the flag before its first request.
    if (mountPoint.empty()) return;
    // A lookup of a name nobody uses reaches the loop (the kernel answers
    // no failed name from its cache); a name that exists could be answered
    // from the cache, so the next is tried. Before the session's first
    // request the lookup waits until the connection is closed; after the
    // unmount it looks into the directory below and changes nothing.
    const std::string prefix = ".stop-" + std::to_string(getpid()) + "-";
    struct stat st {};
    while (lstat((mountPoint / (prefix + std::to_string(++lookups_))).c_str(), &st) == 0) {
    }
  }

  std::mutex mutex_;
  fuse_session* session_;             // guarded by mutex_; null once detached
  std::filesystem::path mountPoint_;  // guarded by mutex_; empty until mounted
  std::uint64_t lookups_ = 0;         // the watch thread's own
  posix::FileDescriptor signals_;     // the signalfd
  posix::FileDescriptor stop_;        // an eventfd, written to stop the thread
  std::jthread thread_;               // last: joined before the descriptors close
};

FuseSession::FuseSession(std::shared_ptr<Volume> volume, const MountOptions& options, Clock& clock)
    : FuseSession(options, clock) {
  attach(std::move(volume));
}

FuseSession::FuseSession(const MountOptions& options, Clock& clock) : adapter_(std::make_unique<Adapter>(clock)) {
  const std::string list = mountOptionList(options);
  std::string program = "riduve-fs";
  std::string dashO = "-o";
  std::string listCopy = list;
  char* argv[] = {program.data(), dashO.data(), listCopy.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, argv);
  session_ = fuse_session_new(&args, &operations(), sizeof(fuse_lowlevel_ops), adapter_.get());
  fuse_opt_free_args(&args);
  if (session_ == nullptr) throw std::system_error(EINVAL, std::generic_category(), "fuse_session_new");
}

void FuseSession::attach(std::shared_ptr<Volume> volume) {
  adapter_->volume = std::move(volume);
  adapter_->cache = std::make_shared<SessionCache>(session_);
  adapter_->volume->attachKernelCache(adapter_->cache);
  adapter_->volume->attachRequests(adapter_->requests);
}

FuseSession::~FuseSession() {
  // Once the loop has ended, a notification under way may wait for a
  // request no thread will read (a read that holds the page it drops):
  // ending the connection fails that request, so the notification returns
  // and the session can go.
  // A session that was never given its volume has no cache.
  if (adapter_->cache) {
    if (adapter_->cache->detach() && !mountPoint_.empty()) endConnection();
    adapter_->cache->awaitNotifications();
  }
  if (!mountPoint_.empty()) fuse_session_unmount(session_);
  if (watch_) watch_->detach();
  fuse_session_destroy(session_);  // runs destroy when init ran
  adapter_->stop();
  watch_.reset();
}

void FuseSession::mount(const std::filesystem::path& mountPoint) {
  if (fuse_session_mount(session_, mountPoint.c_str()) != 0) {
    throw std::system_error(EIO, std::generic_category(), "fuse_session_mount");
  }
  mountPoint_ = mountPoint;
  connection_ = fuseConnectionAt(mountPoint_);
  adapter_->mountPoint = mountPoint;
  if (watch_) watch_->mounted(mountPoint_);
}

void FuseSession::endConnection() {
  if (!connection_) {
    fuseLog().error("Connection of %s cannot be ended: its number is not known; the end waits for the requests a "
                    "notification needs",
                    mountPoint_.c_str());
    return;
  }
  // Only while the mount is still there: the device held here does not
  // keep the number, which goes with the mount's file system, and an
  // unmount has ended the connection already. Another mount, anywhere,
  // may have been given that number since.
  const ConnectionAbort abort = abortFuseConnection(*connection_, mountPoint_);
  if (abort.ended) {
    fuseLog().notice("Connection of %s ended for a notification under way", mountPoint_.c_str());
    return;
  }
  fuseLog().error("Connection of %s not ended (%s): the end waits for the requests a notification needs",
                  mountPoint_.c_str(), abort.why.c_str());
}

void FuseSession::stopOnSignals() {
  if (watch_) return;
  // An unblocked stop signal would be delivered (ending the process)
  // instead of waiting for the watch.
  sigset_t blocked;
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  for (const int number : kStopSignals) {
    if (sigismember(&blocked, number) != 1) {
      throw std::system_error(EINVAL, std::generic_category(), "stop signals not blocked");
    }
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGPIPE, &ignore, nullptr) != 0) throw std::system_error(errno, std::generic_category(), "sigaction");
  watch_ = std::make_unique<SignalWatch>(session_, mountPoint_);
}

int FuseSession::serve(bool stopOnSignals) {
  if (stopOnSignals) {
    try {
      this->stopOnSignals();
    } catch (const std::system_error& failure) {
      return failure.code().value();
    }
  }
  const std::unique_ptr<fuse_loop_config, void (*)(fuse_loop_config*)> config(fuse_loop_cfg_create(),
                                                                              fuse_loop_cfg_destroy);
  if (!config) return ENOMEM;
  fuse_loop_cfg_set_clone_fd(config.get(), 0);
  fuse_loop_cfg_set_idle_threads(config.get(), 10);
  // A request the kernel has sent waits until a thread reads it, and a
  // request thread may wait for the answers of others (a drop of a file's
  // pages waits for the reads of those pages in flight): with as many
  // threads as libfuse starts by default (10), that many requests waiting
  // so would leave the ones they wait for unread.
  fuse_loop_cfg_set_max_threads(config.get(), kMaxRequestThreads);
  const int result = fuse_session_loop_mt(session_, config.get());
  return result < 0 ? -result : 0;
}

void FuseSession::exit() { fuse_session_exit(session_); }

bool FuseSession::awaitReleased(ItemID item, std::chrono::milliseconds limit) {
  return !adapter_->cache || adapter_->cache->awaitTold(item, true, limit);
}

bool FuseSession::awaitTold(ItemID item, std::chrono::milliseconds limit) {
  return !adapter_->cache || adapter_->cache->awaitTold(item, false, limit);
}

bool FuseSession::awaitPagesDropped(ItemID item, std::chrono::milliseconds limit) {
  return !adapter_->cache || adapter_->cache->awaitPagesDropped(item, limit);
}

}  // namespace riduve::fskit

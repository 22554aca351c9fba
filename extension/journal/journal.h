// The journal of one mounted volume: the single owner of everything the
// volume knows about its files.
//
// The journal holds the journal state and its namespace index in memory,
// writes every change durably through the journal directory's writer lease
// before it takes effect, keeps the open counts and the content stores of
// files held locally, and reads remote contents through two ranged readers
// (one for the volume's reads, one for reads made by the journal's own
// background work).
//
// Threads. The journal is an actor: one mutex guards all of its state, and
// every caller (a FUSE or control-socket thread, a background task) runs
// the operation on its own thread. An operation keeps the mutex through
// every step that does not wait on the service, local file work included,
// so a check, the durable installation of the new state and the switch to
// it form one step. It releases the mutex while it waits for a remote read
// or a remote adapter call and, after the wait, re-checks what it decided
// (entry generation, content, remote record, linked flag, device access,
// writer), failing with EAGAIN when something changed. Nothing the journal
// calls under its mutex (`changed`, `boundary`, `scheduleRetry`) may call back
// into it. The capacity snapshot and the admitted value have locks of
// their own and may be read from any thread.
//
// Background work. The journal runs three kinds of tasks on threads of
// their own: the refresh loop, the retry task, and one upload or refresh
// task at a time (the slot that sync() and refresh() share). The refresh
// loop and the retry task hold the journal weakly, so they never keep a
// dropped journal alive; they therefore need the journal to be owned by a
// std::shared_ptr (without one, no background task starts). Their sleeps
// are on the journal's clock, named kRefreshSleeper and kRetrySleeper
// (see Clock::sleepUntil). Destroying the journal cancels its tasks and
// waits for them, so no task outlives it.
//
// Garbage. A change returns once it is durable; the content pages and
// state pages it left unreachable are removed afterwards by the journal's
// collector thread, which takes the mutex only to pick up its work and
// waits for the disk without it. What a crash leaves behind is found by
// the next collection or content sweep. stop() and destruction let the
// collector finish what it was given.
//
// Failures are PosixError with Linux errno values (ENODATA where a missing
// extended attribute is meant), NativeContentsFrozen when the account's
// contents can no longer be read, Cancelled when the calling task is
// cancelled, and the failures of the layers below, unchanged.
//
// Limits. A state is refused (ENOSPC) above 40000 entries or 20000 linked
// ones, and when the catalog that would publish it could not be read back:
// more than max(n, m) + n = 20000 catalog objects (n for the next revision,
// m metadata references now) or 8 MiB. With two catalog objects per file,
// that caps a volume at about 4,980 published files.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <utility>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <stop_token>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "extension/content/content_store.h"
#include "extension/journal/journal_writer.h"
#include "extension/journal/range_reading.h"
#include "extension/journal/remote.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "shared/account/device_access.h"
#include "shared/foundation/analytics_event.h"
#include "shared/foundation/shared_failure.h"
#include "shared/fs/fs_status.h"
#include "shared/fs/journal_records.h"
#include "shared/fs/journal_store.h"
#include "shared/fs/namespace_index.h"
#include "shared/storage/collection.h"

namespace riduve {

class NativeStorageClient;

// A remote read met an account whose contents are frozen (HTTP 403 on the
// transfer endpoint); the volume answers EACCES.
class NativeContentsFrozen : public std::exception {
 public:
  const char* what() const noexcept override { return "contents frozen"; }
};

class NativeFSJournal : public std::enable_shared_from_this<NativeFSJournal> {
 public:
  using State = NativeFSJournalRecords::State;
  using Entry = NativeFSJournalRecords::Entry;
  using Upload = NativeFSJournalRecords::Upload;
  using Capacity = NativeFSJournalRecords::Capacity;
  using Snapshot = NativeFSContentStore::Snapshot;
  using Boundary = std::function<void(std::string_view label)>;

  static constexpr std::uint64_t kRootID = NativeFSJournalRecords::kRootID;
  static constexpr std::size_t kMaxEntries = 40000;
  static constexpr std::int64_t kMaxLinked = 20000;
  static constexpr std::uint64_t kMaxCatalogObjects = 20000;
  static constexpr std::uint64_t kMaxCatalogBytes = 8388608;
  static constexpr int kMaxDepth = 128;
  static constexpr std::size_t kMaxPathBytes = 4096;
  static constexpr std::size_t kMaxTransfer = 0x800000;
  static constexpr std::uint64_t kCopyChunk = 0x100000;
  static constexpr std::size_t kMaxAttributes = 32;
  static constexpr std::size_t kMaxAttributeBytes = 0x8000;
  static constexpr std::uint64_t kFileAllowance = 1000000000;
  static constexpr Duration kTimelinePacing = std::chrono::seconds(300);
  // The names of the refresh loop's and the retry task's sleeps.
  static constexpr std::string_view kRefreshSleeper = "journal refresh";
  static constexpr std::string_view kRetrySleeper = "journal retry";

  // The store's unit: a stored state whose access does not share the
  // journal with the installation's.
  static constexpr const char* kStoreUnit = "NativeFSJournalStore";
  static constexpr unsigned kForeignAccess = 83;

  // The installation the journal serves.
  struct Context {
    Uuid run;                                 // the installation
    NativeDeviceAccess access;                // its device access
    NativeCollection collection;              // the collection a new journal is seeded from
    std::filesystem::path journalDirectory;   // ".../fskit-journal"
  };

  // What one persisted state changed, as the change notice tells it.
  struct Change {
    // The ids of the entries added, changed or dropped; none when only
    // what the journal reports changed (frozen contents, the timeline).
    std::vector<std::uint64_t> entries;
    // The journal changed the entries of its own accord while answering a
    // caller, beyond what the caller asked for: a file written after the
    // service replaced it became a conflict copy under another name.
    bool unasked = false;
  };

  // What the volume supplies. Every function may be called with the
  // journal's mutex held and must not call back into the journal. (Usage
  // events join these with the upload pipeline, their only sender.)
  struct Hooks {
    // Told each durable step (see the labels in journal.cc); a throw ends
    // the running operation there.
    Boundary boundary;
    // A change notice for the volume; called after every persisted state.
    std::function<void(const Change&)> changed;
    // The storage client signing with `access` (may be null in tests),
    // a ranged reader on a client (60 s read time-out), and a fresh remote
    // adapter on a client.
    std::function<std::shared_ptr<NativeStorageClient>(const NativeDeviceAccess& access)> makeClient;
    std::function<std::shared_ptr<NativeRangeReading>(const std::shared_ptr<NativeStorageClient>&)> makeReader;
    std::function<std::unique_ptr<NativeFSRemote>(const std::shared_ptr<NativeStorageClient>&)> makeRemote;
    // Told each time the journal asks for a retry pass (after every
    // persisted state and every close), whether or not a retry task then
    // starts; an observer for tests, may be empty.
    std::function<void()> scheduleRetry;
    // Told of each confirmed create, update or delete (usage data); may be
    // empty.
    RiduveAnalyticsHook analytics;
    // Purges the metadata cache of the installation's account client, once
    // a storage reset made its contents obsolete; may be empty.
    std::function<void()> purgeMetadataCache;
    // Told on the collector's thread, without the mutex, before it removes
    // the garbage it picked up; an observer for tests, may be empty.
    std::function<void()> collecting;
    // Installs the writes the volume holds for a file and has not yet
    // installed, before an upload pass that would publish the file starts
    // (never from inside a pass): the upload then sends them, instead of a
    // version that the file's close replaces at once and that goes out
    // again. Called without the mutex; it never fails (a failed
    // installation is the file's close or fsync to report). May be empty.
    std::function<void(std::uint64_t id)> installGathered;
  };

  // Creates the journal directory when missing (0700), takes its writer
  // lease (PosixError EBUSY when another process holds it), then loads the
  // stored state or, without an anchor, seeds one from the context's
  // collection. A stored state whose access does not share the journal
  // with the context's: validation (kStoreUnit, kForeignAccess). Builds the
  // storage client and both readers; contacts no service. `clock` gives
  // wall time and the continuous clock of the timeline pacing.
  NativeFSJournal(Context context, Hooks hooks, Clock& clock = Clock::system());
  ~NativeFSJournal();
  NativeFSJournal(const NativeFSJournal&) = delete;
  NativeFSJournal& operator=(const NativeFSJournal&) = delete;

  // ---- Queries -------------------------------------------------------

  // Copies of the state, and of one entry (linked or not).
  State state() const;
  std::optional<Entry> entry(std::uint64_t id) const;
  bool hasPendingWork() const;
  bool needsRetirement() const;
  bool reclamationSafe() const;
  // The capacity snapshot; any thread.
  const Capacity& capacity() const { return capacity_; }
  // Index of `id` in the state's entries: ENOENT when missing, or
  // unlinked with `linkedOnly`.
  std::size_t position(std::uint64_t id, bool linkedOnly) const;
  // Linked entries whose parent is `folder`, in state order.
  std::vector<Entry> children(std::uint64_t folder) const;
  struct Listing {
    std::uint64_t parent = kRootID;
    std::vector<Entry> children;
  };
  // ENOENT for an unknown id, ENOTDIR for a file or an unlinked folder.
  Listing directoryContents(std::uint64_t folder) const;
  // The linked child of `folder` named `name` (canonical equivalence,
  // case-sensitive). ENOENT / ENOTDIR for the folder as directoryContents,
  // ENOENT for a missing name.
  Entry lookup(std::string_view name, std::uint64_t folder) const;

  // ---- Reads and writes ----------------------------------------------

  // At most `count` bytes from `offset` (zeros for holes). EINVAL for a
  // count above 8 MiB (before anything else), ENOENT, EISDIR; a
  // remote-only entry without a remote record: ESTALE when it is a stale
  // open, EIO otherwise. An open remote file read whole from offset 0 is
  // kept locally until its last close. A remote read refused as
  // unavailable (the service's answer to an authority another computer
  // replaced) is tried once more after one refresh, joined or run; when
  // that refresh fails, or the second try fails, its failure is thrown.
  crypto::Bytes read(std::uint64_t id, std::uint64_t offset, std::size_t count);
  // ENOENT, EROFS (immutable), EISDIR; EFBIG above 8 MiB, for a negative
  // offset or an end beyond 2^63 - 1. Remote content is first copied in
  // (in reads of 1 MiB) unless the write starts at 0 and covers it all.
  // EAGAIN when the entry or the access changed while copying.
  void write(std::uint64_t id, std::int64_t offset, crypto::ByteView bytes);
  // Writes gathered by the caller, installed as one change: `extents` in
  // increasing order of offset, none overlapping another (EINVAL), at most
  // 8 MiB together (EFBIG), each checked as write() checks it. `modified`
  // is the modification time the change records (the current time when
  // absent).
  using Extent = NativeFSContentStore::Extent;
  void write(std::uint64_t id, std::span<const Extent> extents, std::optional<WallTime> modified);
  // EFBIG for a negative size, then as write().
  void truncate(std::uint64_t id, std::int64_t size);

  // ---- Attributes and opens ------------------------------------------

  // ENOENT, EROFS; mode keeps its nine permission bits.
  void setAttributes(std::uint64_t id, std::optional<std::uint32_t> mode, std::optional<WallTime> modified);
  // policy 0 sets, 1 creates only (EEXIST), 2 replaces or removes
  // (ENODATA when missing); no value removes (ENODATA when missing).
  // E2BIG above 32 attributes or 32768 bytes of names and values.
  void setXattr(const std::string& name, const std::optional<crypto::Bytes>& value, std::uint64_t id, int policy);
  // ENOENT; EROFS for write access to an immutable entry.
  void open(std::uint64_t id, bool forWriting);
  void close(std::uint64_t id);

  // ---- Namespace changes ---------------------------------------------

  // Checks in order: parent ENOENT, ENOTDIR; name EINVAL; EEXIST; ENOSPC.
  Entry create(const std::string& name, bool folder, std::uint64_t parent, std::uint32_t mode);
  // ENOENT; EROFS (immutable, unlinked, other name or folder); ENOTEMPTY;
  // EAGAIN when the file changed while its open content was pinned.
  void remove(std::uint64_t id, const std::string& name, std::uint64_t from);
  // Moves item `id`, now named `name` in folder `from`, to `newName` in
  // folder `to`, replacing `over` when given: it must name exactly the
  // linked entry holding `newName` there (EAGAIN otherwise). Checks in
  // order: EINVAL (name); ENOENT / ENOTDIR (destination); ENOENT (item);
  // EINVAL (a folder into its own subtree); EROFS (immutable, unlinked, or
  // not `name` in `from`). The same name and folder succeed at once. Every
  // remote-only file being moved is made local first (frozen contents, or
  // a service out of reach, leave it remote). EOPNOTSUPP for a folder
  // entering ".TemporaryItems", ".fseventsd" or "(A Document Being Saved
  // By ...)"; a remote-only file entering them needs its content
  // (NativeContentsFrozen, or the failure of its read, otherwise).
  // Against the target: EROFS, EISDIR, ENOTDIR, ENOTEMPTY; an open target
  // file keeps its content for its handles. EAGAIN when anything checked
  // changed while waiting. A file replacing a file takes over the
  // target's remote record (atomic save); a moved file that is still
  // remote-only cannot (NativeContentsFrozen, or the TransportError of the
  // service out of reach; nothing changes).
  void rename(std::uint64_t id, std::uint64_t from, const std::string& name, const std::string& newName,
              std::uint64_t to, std::optional<std::uint64_t> over);

  // ---- Failures and usage --------------------------------------------

  // The word of the last recorded failure, and whether it was an
  // authentication refusal.
  void recordFailure(std::exception_ptr error);
  std::optional<std::string> lastFailure() const;
  bool authenticationRejected() const;
  void recordUsage(const NativeUsage& usage, const NativeDeviceAccess& access, const NativeCheckpoint& checkpoint);
  // Reads usage through the adapter (and the timeline at most every 300 s
  // while the usage stays the same); failures are thrown unchanged.
  void refreshUsage();
  void refreshTimeline();
  std::optional<NativeUsage> remoteUsage() const;
  std::optional<NativeStorageTimeline> remoteTimeline() const;
  std::optional<WallTime> frozenReadAt() const;
  std::optional<WallTime> lastRefresh() const;
  // The report answering the control command "status": the state, its
  // namespace and the observed remote values, with the allocation measured
  // below the journal directory (whose failure is thrown).
  NativeFSStatus status() const;
  // The running upload's admitted fraction; any thread.
  std::optional<double> admitted() const;
  void setAdmitted(std::optional<double> value);

  // Rebuilds the client and both readers when the state's access differs
  // from the one they were built with.
  void refreshReaders();

  // ---- Remote life ---------------------------------------------------
  //
  // Each of these blocks its calling thread while it waits for the
  // service; the journal's mutex is released for every wait, and every
  // decision taken before a wait is checked again after it.

  // Brings the journal onto the account's current state on the service:
  // settles or retires a prepared attempt, merges the remote catalog into
  // the namespace, and invalidates the readers when the authority or the
  // device access changed (stage "authority-adopted"). EAGAIN when the
  // catalog checkpoint or the prepared attempt changed while the service
  // was asked (the next pass starts over).
  void reconcileWithRemote();

  // Publishes the pending local changes, one attempt at a time, until no
  // linked file outside the system folders holds local content and the
  // namespace matches the remote catalog. A file's growth is admitted
  // against the account's free allowance (over capacity, local deletions
  // go out first); the committed catalog and the file's bytes are read
  // back and compared before its local copy is dropped. A file too large
  // for a payload (NativeFSNamespace::isTooLarge) is passed over: the
  // others go out, and the call then ends with NativeStorageFailure
  // capacity.
  void upload();

  // When the account's storage is deleted: settles a pending attempt of
  // the old storage, resets the entries and publishes the begin revision,
  // then purges the caches that held the old storage's data.
  //
  // Reads the storage timeline first; a failed read goes on with the last
  // stage known, and any stage but "deleted" ends the check there. An
  // attempt of the old storage is asked about, its reservation cancelled
  // and asked about again; a committed one's catalog is adopted first.
  // An attempt with no expected file and an empty expected catalog has
  // the begin revision's shape and is published as it is, without a new
  // one being prepared. Each step is durable before the next, so a check
  // that ended anywhere resumes on the next call. Every other failure is
  // thrown: the adapter's, the reconciliation's, persistence's, the
  // revision builder's, the staging directory's as PosixError; EAGAIN when
  // the prepared attempt changed while the service was asked about it;
  // NativeFailure uncertain when a committed answer carries no catalog.
  void checkStorageTimeline();

  // Runs the upload task until nothing is pending (joining a running
  // upload or refresh task first). EBADF stopping or without a writer,
  // EBUSY while paused for quitting; otherwise the task's failure. A
  // joined task's failure is thrown unchanged; an own task's failure is
  // recorded first. Cancelling the caller cancels its own upload task,
  // and the call still returns only once that task has ended.
  void sync();
  // Runs the remote-refresh task (or joins the running task, whatever its
  // kind); `force` makes the next usage refresh read the storage timeline
  // again, even when the call only joins. Refusals as sync(). Without
  // `joinUpload`, an upload task in the slot is not waited for (it
  // reconciles as it goes): the usage, and with `force` the timeline, are
  // read beside it (refreshUsage(), whose failure is thrown), so that a
  // status read after the call is not held for the whole upload.
  void refresh(bool force, bool joinUpload = true);
  // The body of the refresh task: reconciliation, usage, and the
  // storage-timeline check when the storage is deleted.
  void refreshRemote();

  // Once per process (the first background pass): deletes the pages and
  // leftover temporaries of every local content store that nothing
  // reaches, one store at a time. Each store's plan is made under the
  // mutex; marking and deleting run without it. Nothing while the stored
  // state is uncertain; a failed sweep is logged and left.
  void sweepContentStores();
  // Returns once the garbage of every change made so far is collected (or
  // the collector has ended). The collection itself runs on a thread of
  // the journal's own, after the change that left the garbage returned:
  // a change waits only for what makes it durable. State pages alone are
  // collected in batches (NativeFSJournalWriter::kGarbageBatch), at once
  // when this waits for them, and whatever is left when the journal stops.
  void awaitCollection();

  // ---- Background work -----------------------------------------------

  // Enables retries, schedules the retry task and starts the refresh loop
  // (at once, then 10 s after each pass). Nothing once stopping, while
  // paused for quitting or without a writer.
  void startBackgroundWork();
  // Starts the retry task when retries are enabled, nothing stops them,
  // none runs and work is pending. Never fails. The task's first pass is
  // 1 s after it starts; then 1 s after a success that leaves work
  // pending, and 1, 2, 4, 8, 8, ... s after consecutive failures.
  void scheduleRetry();
  // One pass of the retry task, on its thread: (delay in seconds before
  // the next pass, finished). Never fails.
  std::pair<std::uint64_t, bool> retryOnce();
  // Cancels the refresh loop, the retry task and the upload or refresh
  // task, and returns once they have ended. Never fails.
  void pauseForQuit();
  // Ends a quit pause: background work starts again when it had been
  // started. Nothing when not paused or once stopping.
  void resumeQuit();
  bool quitPaused() const;
  // Ends the journal's work: the quit pause, the readers invalidated, the
  // writer dropped (every later change is EBADF) and its lease released.
  // Never fails.
  void stop();

  // ---- Upload preparation --------------------------------------------

  static constexpr std::uint64_t kPreparationBlock = 0x40000;
  // The catalog name a file never published first goes out under, in the
  // root folder, followed by a new UUID.
  static constexpr std::string_view kStagingNamePrefix = ".riduve-upload-";

  // The next catalog revision publishing the local content of entry
  // `entry.id` (looked up again): the content is encrypted, in blocks of
  // 256 KiB, into a new UUID-named staging directory (0700) of the journal
  // directory, and the revision is built off the journal's mutex. The
  // mutex is released after every block; then, and after the revision is
  // built, a stopped journal, a changed access or catalog checkpoint is
  // EAGAIN and a changed entry is what ensureUnchanged throws. ENOENT for
  // an unknown id, EIO for content that is only remote (before anything is
  // written); storage failures of the payload as ENOSPC, EACCES, EROFS or
  // EIO; Cancelled. Any failure after the staging directory exists removes
  // it; the state is never changed.
  NativePreparedMutation preparePayload(const Entry& entry);

  // Removes what the journal no longer needs: unlinked entries that have
  // no remote record, no open handle and no part in the upload; the
  // "content-<id>" directories of entries that are gone and whose stores
  // hold no live snapshot; and every UUID-named staging directory except
  // the one holding the prepared attempt's objects. Then syncs the journal
  // directory and clears needsRetirement. A "content-" name whose rest is
  // not a decimal id is EIO (its name logged; later names stay unexamined).
  // Failures (persistence, listing, removal, sync) are thrown and leave
  // the earlier effects in place; a later call redoes the rest.
  void pruneContentDirectories();

  // ---- Persistence ---------------------------------------------------

  // Checks `next` against the limits, installs it durably and makes it the
  // state; then hands the local content and state pages it no longer
  // reaches to the collector and asks for a retry pass. EBADF once stopped; the limit
  // failures of checkLimits; the installation's failures (the state stays
  // as it was; after an uncertain installation no local content is
  // released until a later persistence succeeds); a failing
  // "snapshot-durable" hook leaves `next` in force. Failing to collect
  // state pages is logged and not reported.
  void persistState(State next);
  // ENOSPC above 40000 entries or 20000 linked ones, or when the catalog
  // publishing the namespace would exceed 20000 objects (counting the
  // current metadata references) or 8 MiB (and the catalog estimate's own
  // ENOSPC); EINVAL for a linked entry whose parents do not lead to the
  // root through linked folders; ENAMETOOLONG above 128 path components or
  // 4096 bytes of path.
  static void checkLimits(const NativeFSNamespace& index);

  // The failure word of `error`: "authentication", "capacity",
  // "maintenance", "local-space", "network" or "unavailable".
  static std::string failureWord(std::exception_ptr error);
  // A core storage failure as ENOSPC, EACCES, EROFS or EIO; any other
  // failure of `body` becomes `fallback`.
  static void mapStorageFailure(std::exception_ptr fallback, const std::function<void()>& body);

 private:
  // Tests read the background tasks' slots and back-off through it.
  friend struct NativeFSJournalProbe;

  using Lock = std::unique_lock<std::mutex>;

  // Releases the mutex for a wait and takes it back, on every path.
  class Unlocked {
   public:
    explicit Unlocked(Lock& lock) : lock_(lock) { lock_.unlock(); }
    ~Unlocked() { lock_.lock(); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

   private:
    Lock& lock_;
  };

  using Body = std::function<void(Lock&, NativeFSContentStore&, const Snapshot& base)>;

  // A fresh remote adapter over the current client (EIO without one).
  std::unique_ptr<NativeFSRemote> remote(const Lock&) const;

  const Entry* find(std::uint64_t id) const;
  const Entry& require(std::uint64_t id) const;
  void hook(std::string_view label);
  NativeReferenceSeconds now() const;

  // Content stores.
  NativeFSContentStore& contentStore(std::uint64_t id);
  std::shared_ptr<NativeFSContentStore> sharedContentStore(std::uint64_t id);
  crypto::Bytes readLocal(Lock& lock, std::uint64_t id, const Snapshot& snapshot, std::uint64_t offset,
                          std::size_t count);
  std::vector<Snapshot> retainedSnapshots(std::uint64_t id) const;
  // Plans the release of `snapshot` of entry `id` now and hands it to the
  // collector.
  void release(std::uint64_t id, const Snapshot& snapshot);

  // Garbage collection, on collector_'s thread. It holds the mutex only to
  // take the work and to decide which state pages go; removals and their
  // directory syncs run without it.
  void collectLoop(std::stop_token stop);
  void collectOnce(Lock& lock);
  // Whether the collector has work worth a pass: content to release, a
  // sweep, or state pages that are due (all of them with `everything`).
  bool collectionDue(bool everything) const;
  // Hands the state pages the last installation left to the collector;
  // wakes it when they make a pass due.
  void wakeCollector(const Lock&);
  // Ends the collector once it has done what it was given.
  void endCollector();

  // Background work (journal_background.cc).
  bool pendingWork(const Lock&) const;
  void refuseRemoteWork(const Lock&, const char* what) const;
  // Puts `task` (an upload or a refresh) into the upload slot and waits for
  // it without the mutex; then clears the slot unless somebody replaced it
  // meanwhile. A success clears the recorded failure (and, for a
  // refresh, notes the refresh time); a failure is recorded and thrown.
  void runOwnTask(Lock& lock, Task<SharedFailure> task, bool refreshing);
  void scheduleRetry(const Lock&);
  // One pass of the refresh loop; a failure is recorded.
  void refreshPass();
  static void refreshLoop(const std::weak_ptr<NativeFSJournal>& weak, Clock& clock);
  static void retryLoop(const std::weak_ptr<NativeFSJournal>& weak, Clock& clock);
  // Moves the task out of `slot`, and ends its handle without the mutex.
  template <class R>
  void dropTask(Lock& lock, std::optional<Task<R>>& slot);

  // Persistence.
  // `companion`: new content pages `next` names, made durable with the
  // state's pages.
  void persist(Lock& lock, State next, const NativeFSJournalWriter::Companion& companion);
  void persist(Lock& lock, State next) { persist(lock, std::move(next), {}); }
  // A change of a few entries, made on state_ in place instead of on a
  // copy of the whole state: each entry is saved before it is first
  // changed, and unless persist() installs the edit, everything is put
  // back when it goes. Entries are changed where they stand or added at
  // the end; of the state's own members only nextID, conflictCopies and
  // upload may change. References from entry() last until append().
  class Edit {
   public:
    explicit Edit(NativeFSJournal& journal);
    ~Edit() { undo(); }
    Edit(const Edit&) = delete;
    Edit& operator=(const Edit&) = delete;

    Entry& entry(std::uint64_t id);
    Entry& append(Entry entry);
    State& state() { return state_; }
    // The change goes beyond what the caller asked for (see Change).
    void markUnasked() { unasked_ = true; }

   private:
    friend class NativeFSJournal;
    void undo();
    // Positions changed or added.
    std::vector<std::size_t> positions() const;
    // A changed entry differs in what the limits and the capacity count.
    bool reshaped() const;

    NativeFSJournal& journal_;
    State& state_;
    std::vector<std::pair<std::size_t, Entry>> saved_;  // position, entry before
    std::size_t size_;
    std::uint64_t nextID_;
    std::int64_t conflictCopies_;
    std::optional<Upload> upload_;
    bool unasked_ = false;
    bool done_ = false;
  };
  // persist() for an edit: the index follows the changed entries alone,
  // the limits and the capacity are counted again only when a change can
  // move them, and the installation is told which entries changed.
  void persist(Lock& lock, Edit& edit, const NativeFSJournalWriter::Companion& companion = {});
  // The rest of a persistence once the state installed is state_: `olds`
  // are the entries it replaced or dropped (whose content may go), and
  // `change` what the volume is told.
  void persisted(Lock& lock, bool wasSafe, const std::vector<const Entry*>& olds, const Change& change);
  void noteStateReplaced(const State& previous);
  // Sets the capacity snapshot from tally_ and the remote usage.
  void updateCapacity();

  // What the limits and the capacity count of each entry of a state, by
  // position, kept for the current state: a change of a few files then
  // counts again only the entries it changed, instead of every entry and
  // its parents.
  struct Counted {
    // A linked entry outside the system folders that the catalog lacks: a
    // file's size, or a folder.
    std::optional<std::uint64_t> newFile;
    bool newFolder = false;
    // A linked file outside the system folders held locally: its size.
    std::uint64_t local = 0;
  };
  struct Tally {
    std::vector<Counted> entries;
    // Linked files with local content and a remote record: the largest
    // local size of each published file.
    std::unordered_map<crypto::Bytes, std::uint64_t, NativeBytesHash> replaced;
    // Linked files outside the system folders held only remotely.
    std::unordered_set<NativeConfirmedVersion> kept;
    // The counted state has passed checkLimits.
    bool checked = false;
  };
  static Counted counted(const NativeFSNamespace& index, const Entry& entry);
  static Tally tally(const NativeFSNamespace& index);
  // The parts of checkLimits: the numbers of entries and the catalog's
  // size, from the counts; one linked entry's path (`seen` is scratch).
  static void checkCounts(const NativeFSNamespace& index, const std::vector<Counted>& entries,
                          const std::unordered_map<crypto::Bytes, std::uint64_t, NativeBytesHash>& replaced);
  static void checkPath(const NativeFSNamespace& index, const Entry& entry, std::vector<std::uint64_t>& seen);
  // checkLimits, returning the counts it made (checked).
  static Tally checkedTally(const NativeFSNamespace& index);

  // Remote reads. readRemote tries a read refused as unavailable once more
  // after one refresh (see refreshedForRead); readRemoteOnce is one try.
  crypto::Bytes readRemote(Lock& lock, const NativeConfirmedVersion& version, const NativeCollection& collection,
                           std::uint64_t offset, std::size_t count);
  crypto::Bytes readRemoteOnce(Lock& lock, const NativeConfirmedVersion& version,
                               const NativeCollection& collection, std::uint64_t offset, std::size_t count);
  // Joins or runs one refresh with the mutex released; false when it
  // failed or when the caller is a task of the slot itself. Cancelled
  // passes through.
  bool refreshedForRead(Lock& lock);
  std::optional<NativeCollection> readVersion(const NativeConfirmedVersion& version) const;
  std::optional<NativeCollection> recoverReadCollection(const NativeCheckpoint& failed,
                                                        const NativeConfirmedVersion& version,
                                                        const NativeDeviceAccess& access);
  void ensureUnchanged(const Entry& copy) const;

  // Local content.
  void withLocalContent(Lock& lock, const Entry& entry, bool replacing, const Body& body);
  // `pages`: the snapshot's new pages, not yet durable (committed with the
  // state that names them).
  // `modified` absent: the current time.
  void commitContent(Lock& lock, std::uint64_t id, const Snapshot& snapshot, std::uint64_t generation,
                     NativeFSContentStore& store, NativeCollectionStore::Batch& pages,
                     std::optional<NativeReferenceSeconds> modified = std::nullopt);
  // `change` adds the pages it saves to the batch it is given.
  void changeContent(
      Lock& lock, std::uint64_t id, bool replacing,
      const std::function<Snapshot(NativeFSContentStore&, const Snapshot&, NativeCollectionStore::Batch&)>& change,
      std::optional<NativeReferenceSeconds> modified = std::nullopt);
  void pinOpenContent(Lock& lock, const Entry& entry);
  // The commit step of a rename: installs the content made local.
  void localize(Lock& lock, const Entry& entry);
  std::optional<Snapshot> heldSnapshot(std::uint64_t id) const;

  // The upload pipeline. Each step takes the held mutex, releases it for
  // every wait, and ends its pass with one of these outcomes; `run` holds
  // what lives for one call of upload().
  struct UploadRun;
  enum class PassEnd { complete, confirmed, restart };
  // Has the volume install what it holds for the file the next pass
  // would publish; false when that changed the file (the pass restarts).
  bool gatherHeldWrites(Lock& lock);
  PassEnd uploadPass(Lock& lock, UploadRun& run);
  PassEnd admitContent(Lock& lock, UploadRun& run, const Entry& chosen);
  // After a capacity answer: a deletion-only attempt when files were
  // deleted locally, otherwise `capacity` is thrown.
  PassEnd capacityFallback(Lock& lock, UploadRun& run, std::exception_ptr capacity);
  // A metadata-only attempt: the namespace's placements or, with
  // `survivors`, those of the remote files that survive and every folder.
  PassEnd prepareMetadata(Lock& lock, UploadRun& run, const std::optional<std::vector<NativeRemoteFile>>& survivors);
  // Persists `attempt` as the prepared one and publishes it.
  PassEnd adoptAttempt(Lock& lock, UploadRun& run, NativePreparedMutation attempt, std::optional<Upload> upload);
  PassEnd publish(Lock& lock, UploadRun& run);
  PassEnd retireClosedAttempt(Lock& lock, UploadRun& run);
  // Persists the state without its prepared attempt and upload record.
  void dropAttempt(Lock& lock);
  NativeCollection readBack(Lock& lock, const NativePreparedMutation& attempt, const NativeCollection& committed);
  void verifyContent(Lock& lock, const NativeConfirmedVersion& expected, const NativeCollection& collection);
  PassEnd confirm(Lock& lock, const NativePreparedMutation& attempt, const NativeCollection& readBack,
                  std::optional<RiduveAnalyticsEvent::Operation> operation);

  const Context context_;
  const Hooks hooks_;
  Clock& clock_;
  const Uuid readRecoveryOwner_ = Uuid::random();
  Capacity capacity_;

  mutable std::mutex mutex_;
  std::unique_ptr<NativeFSJournalWriter> writer_;
  State state_;
  std::unique_ptr<NativeFSNamespace> namespace_;
  // The counts of state_ (see Tally).
  Tally tally_;
  NativeDeviceAccess transportAccess_;
  std::shared_ptr<NativeStorageClient> client_;
  std::shared_ptr<NativeRangeReading> reader_;
  std::shared_ptr<NativeRangeReading> backgroundReader_;
  std::optional<NativeCollection> publicationReadCollection_;
  std::map<std::uint64_t, int> opens_;
  // Shared, so a sweep or a read that runs without the mutex keeps its
  // store even when pruning drops it meanwhile.
  std::map<std::uint64_t, std::shared_ptr<NativeFSContentStore>> chunks_;
  bool contentSwept_ = false;
  // Content directories a pruning is removing with the mutex released.
  std::set<std::string> pruning_;
  std::map<std::uint64_t, std::uint64_t> pinning_;
  std::optional<WallTime> lastRefresh_;
  std::optional<NativeUsage> remoteUsage_;
  std::optional<NativeStorageTimeline> remoteTimeline_;
  struct TimelineRead {
    Instant at;
    std::optional<NativeUsage> usage;
  };
  std::optional<TimelineRead> timelineRead_;
  std::optional<WallTime> frozenReadAt_;
  std::optional<std::string> lastFailure_;
  bool authenticationRejected_ = false;
  // The background tasks (each with the serial number that tells it apart
  // from a later one in the same slot) and the retry back-off.
  // Several threads wait for the upload slot's task at once: its failure
  // reaches each of them as a copy of its own.
  std::optional<Task<SharedFailure>> uploading_;
  std::optional<Task<void>> refreshing_;
  std::optional<Task<void>> retrying_;
  std::uint64_t uploadingSerial_ = 0;
  bool uploadingRefresh_ = false;  // the upload slot's task is a refresh
  std::uint64_t retryingSerial_ = 0;
  std::uint64_t taskSerial_ = 0;
  int retryFailures_ = 0;
  std::uint64_t retryDelaySeconds_ = 1;
  bool retryEnabled_ = false;
  bool quitPaused_ = false;
  bool stopping_ = false;
  bool needsRetirement_ = false;
  bool reclamationSafe_ = true;

  mutable std::mutex admittedLock_;
  std::optional<double> admitted_;

  // The journal directory's listings, watched for changes, from one status
  // to the next.
  mutable NativeFSJournalStore::AllocationCache allocation_;

  // The collector's work: content releases in the order they were
  // planned, whether the state pages are to be collected, whether the
  // content stores are to be swept again (a state became safe to reclaim
  // after an uncertain installation).
  struct PendingRelease {
    std::shared_ptr<NativeFSContentStore> store;
    NativeFSContentStore::ReleasePlan plan;
  };
  std::vector<PendingRelease> releases_;
  bool statePagesLeft_ = false;
  bool sweepLeft_ = false;
  bool collecting_ = false;
  bool collectorEnded_ = false;
  // Callers of awaitCollection() waiting: every state page is due.
  int awaitingCollection_ = 0;
  std::condition_variable_any collection_;
  std::jthread collector_;
};

}  // namespace riduve

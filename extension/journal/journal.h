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
// Parts. The journal is the thin actor that owns the mutex and its parts,
// each a class of its own whose header states its contract, each calling
// only the parts below it: the background work (journal_background.h)
// runs the upload pipeline (journal_upload.h), which reconciles
// (journal_reconcile.h) and changes local content (journal_content.h)
// and the state (journal_state.h); remote reads (journal_reads.h) serve
// both. Two things a lower part needs from the whole it asks through a
// small interface of its own header, which the journal answers: after
// every persisted state, the content it left goes and a retry pass is
// asked for (NativeFSJournalState::Observer); a read refused as
// unavailable joins or runs one refresh (NativeFSRemoteReads::Refresher).
// This header shows what the volume and the control socket call.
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
// into it. The looks at the state (state(), entry(), position(),
// children(), directoryContents(), lookup(), and open(), which only counts
// the open) take only the mutex's view
// (NativeFSJournalMutex): they wait while an operation edits the state
// in memory, not while it writes the edited state to disk. The capacity
// snapshot and the admitted value have locks of their own and may be read
// from any thread.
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

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extension/content/content_store.h"
#include "extension/journal/journal_context.h"
#include "extension/journal/journal_lock.h"
#include "platform/runtime/clock.h"
#include "shared/fs/fs_status.h"
#include "shared/fs/journal_records.h"
#include "shared/fs/journal_store.h"
#include "shared/fs/namespace_index.h"

namespace riduve {

class NativeFSJournalState;
class NativeFSRemoteReads;
class NativeFSLocalContent;
class NativeFSReconcile;
class NativeFSUpload;
class NativeFSBackground;

class NativeFSJournal : public std::enable_shared_from_this<NativeFSJournal> {
 public:
  using State = NativeFSJournalRecords::State;
  using Entry = NativeFSJournalRecords::Entry;
  using Upload = NativeFSJournalRecords::Upload;
  using Capacity = NativeFSJournalRecords::Capacity;
  using Snapshot = NativeFSContentStore::Snapshot;
  using Boundary = NativeFSJournalHooks::Boundary;
  using Context = NativeFSJournalContext;
  using Change = NativeFSJournalChange;
  using Cut = NativeFSContentCut;
  using Hooks = NativeFSJournalHooks;

  static constexpr std::uint64_t kRootID = NativeFSJournalRecords::kRootID;
  static constexpr std::uint64_t kMaxCatalogObjects = journal::kMaxCatalogObjects;
  static constexpr std::size_t kMaxTransfer = journal::kMaxTransfer;
  // The most bytes of an item's extended attributes, names and values
  // together: what the store keeps of one entry.
  static constexpr std::size_t kMaxAttributeBytes = NativeFSJournalStore::kMaxAttributeBytes;
  static constexpr std::uint64_t kFileAllowance = journal::kFileAllowance;
  // The names of the refresh loop's, the retry task's and a settling
  // sync's sleeps.
  static constexpr std::string_view kRefreshSleeper = journal::kRefreshSleeper;
  static constexpr std::string_view kRetrySleeper = journal::kRetrySleeper;
  static constexpr std::string_view kSettleSleeper = journal::kSettleSleeper;
  // The store's unit: a stored state whose access does not share the
  // journal with the installation's.
  static constexpr const char* kStoreUnit = journal::kStoreUnit;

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
  const Capacity& capacity() const;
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
  // A remote read during which the journal took up another authority or
  // device access is tried once more under the new ones, from the entry
  // as it stands then when its version was replaced meanwhile (EAGAIN
  // when that too meets another such change).
  crypto::Bytes read(std::uint64_t id, std::uint64_t offset, std::size_t count);
  // ENOENT, EROFS (immutable), EISDIR; EFBIG above 8 MiB, for a negative
  // offset or an end beyond 2^63 - 1. Remote content is first copied in
  // (in reads of 1 MiB) unless the write starts at 0 and covers it all.
  // EAGAIN when the entry or the access changed while copying. ENOSPC when
  // the pages of the new bytes, or of the remote content copied in, with
  // the state's that follow, would take the space kept for removals
  // (journal::kSpaceReserve).
  void write(std::uint64_t id, std::int64_t offset, crypto::ByteView bytes);
  // Writes gathered by the caller, installed as one change: the batch's
  // extents in increasing order of offset, none overlapping another
  // (EINVAL), at most 8 MiB together (EFBIG), each checked as write()
  // checks it, after its cut, the size change they follow (EINVAL for a
  // `keep` past its size, EFBIG for a size beyond 2^63 - 1); a cut alone
  // is installed as a truncate is.
  //
  // Without `finished`, the writes are installed ahead of the close or
  // fsync that ends them, more may follow, and the file's content is
  // marked unfinished: it is not published until a `finished` change (the
  // close's or fsync's, which may install nothing more) takes the mark
  // off. Such a change may hold nothing but a cut that changes nothing: a
  // new file's writes begun, so that the empty file is not published. A
  // file marked before by no writer of this process, or whose writer's
  // writes were lost since (writesLost), is damaged: it keeps the mark
  // through every write until it is emptied (truncate to 0, or a cut
  // keeping nothing), and refuses (EIO) writes that would leave a hole
  // before them, so that it stays a beginning of what was written.
  // Unfinished content records where the beginning of what was written
  // ends (WriteBatch::beginningAfter): a journal opened after its process
  // ended cuts the file there, so that a crash leaves no hole, nor zeros a
  // cut set ahead of the writes, with later bytes after it.
  using Extent = NativeFSContentStore::Extent;
  using WriteBatch = NativeFSWriteBatch;
  void write(std::uint64_t id, const WriteBatch& batch);
  // Writes of the file that the caller gathered after its last change were
  // lost (refused), from `firstMissing` on as far as the caller knows. A
  // file part of whose writes went in (its content unfinished) stays
  // damaged, cut to what came before `firstMissing`, so that it is a
  // beginning of what was written; so does a new file that holds nothing
  // (empty, never published). Any other file keeps the version it has.
  // Never fails (a failure to record it is logged).
  void writesLost(std::uint64_t id, std::optional<std::uint64_t> firstMissing = std::nullopt);
  // EFBIG for a negative size, then as write(). Emptying a file takes the
  // unfinished mark off.
  void truncate(std::uint64_t id, std::int64_t size);
  // NativeFSNoRoom (ENOSPC) when the pages of writes over `ranges` of a
  // file of `size` bytes, with the state's that follow, would take the
  // space kept for removals, as a write() of them would be refused; with
  // no ranges, when the disk is below that space already.
  using Range = NativeFSContentStore::Range;
  void requireRoom(std::span<const Range> ranges, std::uint64_t size) const;
  // NativeFSNoRoom (ENOSPC) when a write() of the file `id` with writes
  // over `ranges` after `cut` would be refused for room: the remote
  // content it copies in first (a cut or writes that keep bytes of a file
  // held only remotely) counted with the pages of the writes. A cut alone
  // that does not grow the file and copies nothing in may take that
  // space, but not more than the disk holds: the state's pages and those
  // of the content's last kept piece.
  // Once it passes, the room is taken for every other change's check,
  // and on the disk itself where the journal measures it, so that no
  // other program takes it either, until the change is written (each
  // write() of it spends its share, the one that ends it all that is
  // left) or writesLost(); asked again, it is what is asked then, and
  // the room it holds is its own. NativeFSNoRoom as well when the disk
  // cannot hold that room.
  void requireRoom(std::uint64_t id, std::span<const Range> ranges, const std::optional<Cut>& cut);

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
  // EAGAIN when the file changed while its open content was pinned. The
  // local content of a file no handle holds open goes with the removal.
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
  // target's remote record (atomic save), and the target's local content
  // goes unless a handle holds it open; a moved file that is still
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
  // below the journal directory (whose failure is thrown). Files still
  // being written are not named damaged; those the volume holds back for
  // their writers (hooks' stillWriting) are named in `writing`, the other
  // files open for writing (hooks' openToWrite) in `appending`, and their
  // pending changes counted in `pendingOpen`.
  NativeFSStatus status() const;
  // The running upload's admitted fraction; any thread.
  std::optional<double> admitted() const;
  void setAdmitted(std::optional<double> value);

  // Rebuilds the client and both readers when the state's access differs
  // from the one they were built with.
  void refreshReaders();
  // Drops what both readers keep for later reads (their ciphertext caches,
  // what they read ahead), which later reads fetch again: the memory of a
  // volume gone quiet. Waits for the fetches ahead under way to end.
  void reclaimReads();
  // Closes the content stores of the files that no open, read, write,
  // sweep or collection uses now; the next use opens its store again. A
  // volume gone quiet otherwise keeps one for every file it touched.
  // Returns how many stay open.
  std::size_t reclaimContentStores();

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
  // capacity. So is a file whose content is unfinished
  // (NativeFSNamespace::isUnfinished), without a failure: it waits for its
  // close, or, damaged, to be written anew or removed.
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
  // sync() for somebody waiting on it (the control command), which
  // publishes what was pending when it began, each file at a version at
  // least that new, and ends: a file whose content it sent is not sent
  // again by it, and a file its program changes while it is prepared goes
  // out as the preparation found it, the newer content staying pending for
  // the next sync or the retry task (NativeFSUpload::Settling). A file that
  // keeps changing thus neither fails the call nor keeps it going, and
  // costs it one publication. A joined task's failure that clears by
  // itself is left to the call's own upload. A failure
  // that a later pass may settle by itself (of class passing or answer
  // unknown, failure_class.h: the account moved on under this pass, the
  // service busy, an answer not known yet) is not handed over at once, nor
  // is any failure while the service has yet to say what became of the
  // prepared attempt (the status names it unconfirmed); sync() runs again
  // after 1, 2, 4, 8, 8, ... seconds on the journal's clock (sleeps named
  // kSettleSleeper) until it succeeds, its failure is final and no answer
  // is awaited, or the next pass would start more than kSettleBound after
  // the call began: that failure is thrown then, as it is. A quit pause or
  // stop ends a wait at once, with the last failure. Cancelling the caller
  // cancels the running pass or the wait (Cancelled).
  void syncSettling();
  static constexpr std::chrono::seconds kSettleBound = journal::kSettleBound;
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
  // task, and returns once they have ended. Never fails. A resume that
  // came while it waited starts the background work again once they have
  // ended.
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

  // The next catalog revision publishing the local content of entry
  // `entry.id` (looked up again): the content is encrypted, in blocks of
  // 256 KiB, into a new UUID-named staging directory (0700) of the journal
  // directory, and the revision is built off the journal's mutex. The
  // mutex is released after every block; then, and after the revision is
  // built, a stopped journal, a changed access or catalog checkpoint is
  // EAGAIN and a changed entry is what ensureUnchanged throws; with
  // `settling` (a settling sync's upload, NativeFSUpload::Settling) the
  // version it began with is prepared whatever is written meanwhile: only
  // an entry removed (ENOENT), unlinked or given another published record
  // fails it (EAGAIN), as does one written again between the caller's look
  // and the preparation's start. ENOENT for
  // an unknown id, EIO for content that is only remote, ENOSPC when the
  // payload, with room for the revision and the state recording it, would
  // take the space kept for removals (both before anything is written);
  // storage failures of the payload as ENOSPC, EACCES, EROFS or EIO;
  // Cancelled. Any failure after the staging directory exists removes
  // it; the state is never changed. An ENOSPC names the file and the room
  // it lacks in the status (waitingForSpace) until a preparation succeeds
  // or nothing is left to publish.
  //
  // Room: the checks of writes, copies and preparations count what the
  // disk will hold (content pages and payload parts in whole blocks, the
  // next state's pages, the room a running preparation has yet to take).
  NativePreparedMutation preparePayload(const Entry& entry, bool settling = false);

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
  // The parts, in the order they are made, and the journal's answers to
  // what they ask of it (see journal.cc).
  struct Parts;

  using Lock = NativeFSJournalLock;

  // What an entry being unlinked keeps of its content (mutex held).
  void keepOnlyOpenContent(Entry& unlinked) const;
  // The room a change of `entry` with writes over `ranges` after `cut`
  // takes on a disk of `block`-byte blocks, but for the state installed
  // with it: the remote content it copies in first (`copying`) and its
  // writes; installed in several batches, each one's state and the
  // pages the batches share as well (mutex held). `batch` is what each
  // batch past the first adds.
  struct ChangeRoom {
    std::uint64_t copying = 0;
    std::uint64_t total = 0;
    std::uint64_t batch = 0;
  };
  ChangeRoom changeRoom(const Entry& entry, std::span<const Range> ranges, const std::optional<Cut>& cut,
                        std::uint64_t block) const;

  const Context context_;
  const Hooks hooks_;
  Clock& clock_;
  mutable NativeFSJournalMutex mutex_;
  std::unique_ptr<Parts> parts_;
  NativeFSJournalState& state_;
  NativeFSLocalContent& content_;
  NativeFSReconcile& reconcile_;
  NativeFSUpload& upload_;
  NativeFSBackground& background_;
  // The journal directory's listings, watched for changes, from one status
  // to the next.
  mutable NativeFSJournalStore::AllocationCache allocation_;
};

}  // namespace riduve

// The journal's state: the current journal state, its namespace index, the
// writer that installs every change durably, the limits a state must keep,
// and what the journal last observed of the service. Synchronous: it never
// calls the service and never waits on anything but the disk.
//
// Threads. Not locked itself: every member is guarded by the journal's
// mutex, which the caller holds (operations that install a state take the
// journal's Lock to say so), except capacity(), whose snapshot has a lock
// of its own and may be read from any thread. An edit's installation lets
// the journal's looks read the edited state while it writes it to disk
// (NativeFSJournalShown); nothing changes the state meanwhile.
//
// After every persisted state it tells, in this order and with the mutex
// held: the volume (Hooks::changed), the boundary ("snapshot-durable"),
// then its Observer, with the local content the new state no longer
// reaches. None of them may call back into the state.
//
// Failures are PosixError with Linux errno values and the failures of the
// writer and the store, unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "extension/content/content_store.h"
#include "extension/journal/journal_context.h"
#include "extension/journal/journal_support.h"
#include "extension/journal/journal_writer.h"
#include "platform/fs/file_descriptor.h"
#include "platform/runtime/clock.h"
#include "shared/fs/journal_records.h"
#include "shared/fs/journal_store.h"
#include "shared/fs/namespace_index.h"

namespace riduve {

class NativeFSJournalState {
 public:
  using State = NativeFSJournalRecords::State;
  using Entry = NativeFSJournalRecords::Entry;
  using Upload = NativeFSJournalRecords::Upload;
  using Capacity = NativeFSJournalRecords::Capacity;
  using Snapshot = NativeFSContentStore::Snapshot;
  using Lock = NativeFSJournalLock;

  static constexpr std::uint64_t kRootID = NativeFSJournalRecords::kRootID;
  // The store loads no state with more entries.
  static constexpr std::size_t kMaxEntries = NativeFSJournalStore::kMaxEntries;
  static constexpr std::int64_t kMaxLinked = 20000;
  static constexpr std::uint64_t kMaxCatalogBytes = 8388608;
  static constexpr int kMaxDepth = 128;
  static constexpr std::size_t kMaxPathBytes = 4096;
  // With journal::kStoreUnit: a stored state whose access does not share
  // the journal with the installation's.
  static constexpr unsigned kForeignAccess = 83;
  // The file in the journal's directory that holds the room promised to
  // changes (see promise()).
  static constexpr const char* kPromisedRoomName = "promised-room";

  // Told after every persisted state, with the mutex held: `released` is
  // the local content (entry id, snapshot) the state no longer names, and
  // `becameSafe` says that the disk is known again after an uncertain
  // installation.
  class Observer {
   public:
    virtual void persisted(const Lock& lock, const std::vector<std::pair<std::uint64_t, Snapshot>>& released,
                           bool becameSafe) = 0;

   protected:
    ~Observer() = default;
  };

  // What a change adds to the disk, in bytes, for a file system whose
  // files take whole blocks of the given size.
  using SpaceNeed = std::function<std::uint64_t(std::uint64_t block)>;

  // What the journal last observed of the service, for the status and the
  // capacity; the refresh, the upload and the reads record it.
  struct Observed {
    std::optional<NativeUsage> usage;
    std::optional<NativeStorageTimeline> timeline;
    // When the timeline was last read, and the usage it was read with.
    struct TimelineRead {
      Instant at;
      std::optional<NativeUsage> usage;
    };
    std::optional<TimelineRead> timelineRead;
    std::optional<WallTime> frozenReadAt;
    std::optional<WallTime> lastRefresh;
    std::optional<std::string> lastFailure;
    bool authenticationRejected = false;
    // The prepared attempt whose last question to the service (its commit,
    // or the result query before a refresh) went unanswered, and the paths
    // of what it holds, for the status. Held in memory: after a restart the
    // first question asked sets it again.
    struct Unanswered {
      crypto::Bytes operationID;
      std::vector<std::string> paths;
    };
    std::optional<Unanswered> unanswered;
    // The complete file whose upload waits for room on this computer's
    // disk, and what its preparation takes of the disk (the status counts
    // the bytes still missing from it as the disk stands then): set when
    // a preparation is refused for room, cleared when one is prepared or a
    // pass finds nothing left to publish.
    struct SpaceWait {
      std::uint64_t id = 0;
      SpaceNeed need;
    };
    std::optional<SpaceWait> spaceWait;
  };

  // Creates the journal directory when missing (0700), takes its writer
  // lease (PosixError EBUSY when another process holds it), then loads the
  // stored state or, without an anchor, seeds one from the context's
  // collection. A stored state whose access does not share the journal
  // with the context's: validation (kStoreUnit, kForeignAccess). `context`,
  // `hooks`, `clock` and `observer` must outlive the state.
  NativeFSJournalState(const NativeFSJournalContext& context, const NativeFSJournalHooks& hooks, Clock& clock,
                       Observer& observer);
  NativeFSJournalState(const NativeFSJournalState&) = delete;
  NativeFSJournalState& operator=(const NativeFSJournalState&) = delete;

  const State& current() const { return state_; }
  const NativeFSNamespace& index() const { return *namespace_; }
  // Null once the journal stopped.
  NativeFSJournalWriter* writer() const { return writer_.get(); }
  std::unique_ptr<NativeFSJournalWriter> takeWriter() { return std::move(writer_); }
  // The capacity snapshot; any thread.
  const Capacity& capacity() const { return capacity_; }
  Observed& observed() { return observed_; }
  const Observed& observed() const { return observed_; }
  // Records the usage the service reported; the capacity follows it.
  void setUsage(const NativeUsage& usage);
  // Notes whether the service answered a question about `attempt`, the
  // prepared one when it was asked.
  void noteAnswer(const Lock& lock, const NativePreparedMutation& attempt, bool answered);
  // The unanswered question noted for the prepared attempt, while that is
  // still the prepared one; null otherwise.
  const Observed::Unanswered* awaitedAnswer(const Lock& lock) const;
  // The committed catalog a publication was read back as, while its
  // attempt is the prepared one (reads of the new version use it); dropped
  // whenever the attempt, the access or the catalog changes.
  std::optional<NativeCollection>& publicationRead() { return publicationRead_; }

  // ---- Room on the disk ------------------------------------------------
  //
  // New files (a change's content pages, remote content copied in, an
  // upload's payload) never take the last journal::kSpaceReserve bytes of
  // the journal directory's disk: removals, which only install a smaller
  // state, need that room.

  // Throws NativeFSNoRoom unless the disk holds what `need` adds, the
  // pages of the state installation that follows (installBytes) and what
  // work running without the mutex still claims or changes were promised,
  // with the reserve left free after them. Room the journal holds on the
  // disk for promises counts as free, once: as promised. A change whose
  // own room (OwnRoom) the disk holds, checked for no more than it, needs
  // only the disk to hold it. Where the disk cannot say (diskRoom),
  // nothing is checked. Returns what `need` counted (0 unchecked).
  std::uint64_t requireSpace(const SpaceNeed& need);
  // requireSpace() for a change that frees room (a cut): it may take the
  // reserve, but the disk must still hold its pages and the state's.
  std::uint64_t requireSpaceFreeing(const SpaceNeed& need);
  // The bytes that would have to be freed for requireSpace(need) to pass:
  // 0 when it passes.
  std::uint64_t missingSpace(const SpaceNeed& need) const;
  // The most room the pages of the next state installation take: a whole
  // new tree for a state text one leaf longer than the last one stored.
  std::uint64_t installBytes(std::uint64_t block) const;
  // Room that work running without the mutex (an upload's payload as it
  // is written) will still take, held from its own check until it ends:
  // the checks of other changes count it as taken. Mutex held for every
  // call, the destructor's included.
  class SpaceClaim {
   public:
    explicit SpaceClaim(NativeFSJournalState& state) : state_(state) {}
    ~SpaceClaim() { state_.claimed_ -= held_; }
    SpaceClaim(const SpaceClaim&) = delete;
    SpaceClaim& operator=(const SpaceClaim&) = delete;
    // The room still to be taken is `bytes` now.
    void hold(std::uint64_t bytes) {
      state_.claimed_ = state_.claimed_ - held_ + bytes;
      held_ = bytes;
    }

   private:
    NativeFSJournalState& state_;
    std::uint64_t held_ = 0;
  };

  // Room a file's change found when its program asked, held for it until
  // the change is written or lost (keepPromise()): the checks of other
  // changes count it as taken. Asked again, the file's change holds what
  // is asked then. Where the room comes from the disk itself (no
  // freeSpace hook) it is taken there too, in a private file of the
  // journal's directory grown to what is promised, so that another
  // program filling the disk cannot take it either: NativeFSNoRoom (the
  // promise ended) when the disk no longer holds it. Where the file
  // system cannot reserve room, the count alone holds it.
  void promise(std::uint64_t id, std::uint64_t bytes);
  void keepPromise(std::uint64_t id);
  // Ends the file's promise and returns the bytes it held (0: none).
  std::uint64_t takePromise(std::uint64_t id);
  // The bytes promised to the file's change (0: none).
  std::uint64_t promised(std::uint64_t id) const;
  // The journal stops: every promise ends, and the disk gets its room
  // back.
  void endPromises();

  // A file's promised room, counted as its own by the checks made on this
  // thread while it lives (see requireSpace): the change it was promised
  // to is asked for again, or installed. Where the disk holds it for the
  // file, a check that needs no more than it takes it, the space kept for
  // removals included, whatever else took the disk meanwhile. Mutex held
  // for every call, the destructor's included; the installation may
  // release it meanwhile (to read remote content), and only the checks
  // of its own thread count the room as theirs.
  class OwnRoom {
   public:
    // `share` of the file's promise, at most all of it.
    OwnRoom(NativeFSJournalState& state, std::uint64_t id, std::uint64_t share);
    ~OwnRoom();
    OwnRoom(const OwnRoom&) = delete;
    OwnRoom& operator=(const OwnRoom&) = delete;
    // Its installation begins: the share goes back to the disk now, but
    // for `later` bytes of it that the checks give back as they ask (the
    // remote content copied in first, read with the mutex released).
    void release(std::uint64_t later);
    // It was written: the share is spent, and the rest stays promised.
    // Otherwise (a failure) the whole promise stays until it is kept.
    void spent() { spent_ = true; }

   private:
    friend class NativeFSJournalState;
    NativeFSJournalState& state_;
    std::uint64_t id_;
    std::thread::id thread_ = std::this_thread::get_id();
    std::uint64_t bytes_ = 0;
    // The share is held on the disk, and how much of it still is.
    bool held_ = false;
    std::uint64_t kept_ = 0;
    // Given back to the disk by release() and the checks.
    std::uint64_t released_ = 0;
    bool spent_ = false;
  };

  // The journal is stopping: remote work ends and nothing new starts.
  bool stopping() const { return stopping_; }
  void setStopping() { stopping_ = true; }
  // Leftovers of an earlier process wait for pruning.
  bool needsRetirement() const { return needsRetirement_; }
  void setRetired() { needsRetirement_ = false; }
  // The disk holds what the state says: pages may be reclaimed.
  bool reclamationSafe() const { return reclamationSafe_; }

  // The entry `id`, linked or not; require() throws ENOENT for none.
  const Entry* find(std::uint64_t id) const;
  const Entry& require(std::uint64_t id) const;
  // EAGAIN when the entry's generation, remote record, content or linked
  // flag differ from `copy` now; ENOENT when it is gone.
  void ensureUnchanged(const Entry& copy) const;
  // Tells the boundary hook `label`; its throw passes through.
  void hook(std::string_view label) const;
  NativeReferenceSeconds now() const;

  // A change of a few entries, made on the current state in place instead
  // of on a copy of the whole state: each entry is saved before it is
  // first changed, and unless persist() installs the edit, everything is
  // put back when it goes. Entries are changed where they stand or added
  // at the end; of the state's own members only nextID, conflictCopies and
  // upload may change. References from entry() last until append().
  class Edit {
   public:
    explicit Edit(NativeFSJournalState& state);
    ~Edit() { undo(); }
    Edit(const Edit&) = delete;
    Edit& operator=(const Edit&) = delete;

    Entry& entry(std::uint64_t id);
    Entry& append(Entry entry);
    State& state() { return state_; }
    // The change goes beyond what the caller asked for (see Change).
    void markUnasked() { unasked_ = true; }

   private:
    friend class NativeFSJournalState;
    void undo();
    // Positions changed or added.
    std::vector<std::size_t> positions() const;
    // A changed entry differs in what the limits and the capacity count.
    bool reshaped() const;

    NativeFSJournalState& journal_;
    State& state_;
    std::vector<std::pair<std::size_t, Entry>> saved_;  // position, entry before
    std::size_t size_;
    std::uint64_t nextID_;
    std::int64_t conflictCopies_;
    std::optional<Upload> upload_;
    bool unasked_ = false;
    bool done_ = false;
  };

  // Checks `next` against the limits, installs it durably and makes it the
  // state; then tells the volume, the boundary and the observer (see
  // above). EBADF once stopped; the limit failures of checkLimits; the
  // installation's failures (the state stays as it was; after an uncertain
  // installation no local content is released until a later persistence
  // succeeds); a failing "snapshot-durable" hook leaves `next` in force.
  // `companion`: new content pages `next` names, made durable with the
  // state's pages.
  void persist(Lock& lock, State next, const NativeFSJournalWriter::Companion& companion = {});
  // persist() for an edit: the index follows the changed entries alone,
  // the limits and the capacity are counted again only when a change can
  // move them, and the volume is told which entries changed.
  void persist(Lock& lock, Edit& edit, const NativeFSJournalWriter::Companion& companion = {});

  // ENOSPC above 40000 entries or 20000 linked ones, or when the catalog
  // publishing the namespace would exceed 20000 objects (counting the
  // current metadata references) or 8 MiB (and the catalog estimate's own
  // ENOSPC); EINVAL for a linked entry whose parents do not lead to the
  // root through linked folders; ENAMETOOLONG above 128 path components or
  // 4096 bytes of path.
  static void checkLimits(const NativeFSNamespace& index);

 private:
  // missingSpace() with `reserve` bytes left free; `needed` is set to what
  // `need` counted, `taken` to it with the state's pages.
  std::uint64_t missingSpace(const SpaceNeed& need, std::uint64_t reserve, std::uint64_t& needed,
                             std::uint64_t& taken) const;
  // requireSpace() with `reserve`; a check of a change's own room gives
  // back to the disk what it takes of the part still held.
  std::uint64_t requireSpace(const SpaceNeed& need, std::uint64_t reserve);
  // The OwnRoom of this thread, if any.
  OwnRoom* ownRoom() const;

  // The room promised to changes, taken on the journal's disk: a file of
  // the journal's directory whose blocks are that room, grown and shrunk
  // as promises come and go. Nothing where the file system cannot
  // reserve room (fallocate) or the journal does not measure the disk.
  class Reservation {
   public:
    // Removes what an earlier process left, then, when `hold`, makes the
    // file anew (0600); holds nothing on any failure, which is logged.
    void start(const std::filesystem::path& path, bool hold);
    // Gives all back and removes the file.
    void end();
    ~Reservation() { end(); }
    // Holds `bytes` more: false where it cannot (nothing held);
    // NativeFSNoRoom when the disk lacks them.
    bool grow(std::uint64_t bytes);
    void shrink(std::uint64_t bytes);
    // The disk's room its blocks take.
    std::uint64_t allocated() const { return allocated_; }

   private:
    void measure();
    std::filesystem::path path_;
    // The file system cannot reserve room.
    bool unsupported_ = false;
    posix::FileDescriptor file_;
    std::uint64_t length_ = 0;
    std::uint64_t allocated_ = 0;
  };
  // A promise's bytes, and what of them the reservation holds.
  struct Promised {
    std::uint64_t bytes = 0;
    std::uint64_t held = 0;
  };
  // Gives `bytes` of the file's held promise back to the disk.
  void giveBack(Promised& promised, std::uint64_t bytes);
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

  // The rest of a persistence once the state installed is state_: `olds`
  // are the entries it replaced or dropped (whose content may go), and
  // `change` what the volume is told (its recordsOnly found here).
  void persisted(const Lock& lock, bool wasSafe, const std::vector<const Entry*>& olds,
                 NativeFSJournalChange change);
  // Installs state_, in force for looks while it goes to disk (the view
  // let go); on a failure `takeBack` restores what was in force before,
  // with the view held again, and an installation that may have taken
  // effect leaves reclamation unsafe.
  void installShown(Lock& lock, const NativeFSJournalWriter::Companion& companion,
                    const std::unordered_set<std::uint64_t>* changed, const std::function<void()>& takeBack);
  void noteStateReplaced(const State& previous);
  // Sets the capacity snapshot from tally_ and the remote usage.
  void updateCapacity();

  const NativeFSJournalContext& context_;
  const NativeFSJournalHooks& hooks_;
  Clock& clock_;
  Observer& observer_;
  Capacity capacity_;
  std::unique_ptr<NativeFSJournalWriter> writer_;
  State state_;
  std::unique_ptr<NativeFSNamespace> namespace_;
  // The counts of state_ (see Tally).
  Tally tally_;
  Observed observed_;
  std::optional<NativeCollection> publicationRead_;
  bool stopping_ = false;
  bool needsRetirement_ = false;
  bool reclamationSafe_ = true;
  // See SpaceClaim and promise(): held and promised together.
  std::uint64_t claimed_ = 0;
  std::unordered_map<std::uint64_t, Promised> promised_;
  Reservation reservation_;
  // The OwnRoom objects alive, one per thread at most.
  std::vector<OwnRoom*> own_;
  // The length of the stored state's text until the writer installs one
  // and knows it (installBytes).
  mutable std::optional<std::size_t> loadedTextBytes_;
};

}  // namespace riduve

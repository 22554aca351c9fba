// The journal's local content: the content store of each file held
// locally, the open counts and the snapshots kept for open handles, reads
// and writes of content, and the work that frees what nothing needs any
// more (releases and state pages on the collector's thread, the sweep of
// every store, the pruning of stores and staging directories that are
// over).
//
// Threads. Members are guarded by the journal's mutex. Operations that
// take a Lock& hold it on entry and on return, and release it only where
// they say so (a remote copy, a read of a pinned snapshot); operations
// without one take it themselves. The collector runs on a thread of its
// own, takes the mutex only to pick up its work and to decide which state
// pages go, and waits for the disk without it.
//
// Failures are PosixError with Linux errno values, NativeContentsFrozen and
// the reads' failures when content must be copied in, Cancelled, and the
// content stores' failures, unchanged.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "extension/content/content_store.h"
#include "extension/journal/journal_context.h"
#include "extension/journal/journal_support.h"
#include "extension/journal/journal_reads.h"
#include "extension/journal/journal_state.h"

namespace riduve {

class NativeFSLocalContent {
 public:
  using Lock = NativeFSJournalLock;
  using Entry = NativeFSJournalState::Entry;
  using Snapshot = NativeFSContentStore::Snapshot;
  using Extent = NativeFSContentStore::Extent;
  using Cut = NativeFSContentCut;
  // What a change does with the entry's content: `base` is the content it
  // starts from, pinned; the store is the entry's.
  using Body = std::function<void(Lock&, NativeFSContentStore&, const Snapshot& base)>;

  static constexpr std::uint64_t kCopyChunk = 0x100000;

  // Starts the collector. Everything given must outlive the content.
  NativeFSLocalContent(const NativeFSJournalContext& context, const NativeFSJournalHooks& hooks, NativeFSJournalMutex& mutex,
                       NativeFSJournalState& state, NativeFSRemoteReads& reads);
  NativeFSLocalContent(const NativeFSLocalContent&) = delete;
  NativeFSLocalContent& operator=(const NativeFSLocalContent&) = delete;

  // ---- Opens (mutex held; open() with its view alone) ------------------

  void open(std::uint64_t id);
  // Drops the snapshot kept for the file's handles at its last close.
  void close(std::uint64_t id);
  bool isOpen(std::uint64_t id) const;
  // The ids of the open files.
  std::unordered_set<std::uint64_t> openIDs() const;

  // ---- Reads and writes ----------------------------------------------

  // The journal's read(), write() and truncate() with the mutex held
  // (their checks and failures are stated there), except the count check
  // of a read, which comes before the mutex is taken.
  crypto::Bytes read(Lock& lock, std::uint64_t id, std::uint64_t offset, std::size_t count);
  void write(Lock& lock, std::uint64_t id, const NativeFSWriteBatch& batch);
  void truncate(Lock& lock, std::uint64_t id, std::int64_t size);
  // The journal's writesLost(), and the files being written (mutex held).
  void writesLost(Lock& lock, std::uint64_t id, std::optional<std::uint64_t> firstMissing);
  const std::set<std::uint64_t>& writing() const { return writing_; }
  // Once, as the journal opens: cuts each file a process of the volume
  // left unfinished where the beginning of what was written ends
  // (NativeFSContentSnapshot::beginning), so that what a crash leaves of
  // it is a beginning of what its program wrote, never bytes after a hole
  // or after zeros a size change set ahead of them. It stays unfinished
  // (damaged). A cut that fails is logged, and made at the next opening.
  void cutToBeginnings(Lock& lock);
  // Runs `body` on the entry's local content: none with `replacing`, else
  // the local content or the snapshot kept for open handles, else the
  // remote content copied in (in reads of 1 MiB; ESTALE or EIO without a
  // remote record, EAGAIN when the entry or the access changed while
  // copying).
  void withLocalContent(Lock& lock, const Entry& entry, bool replacing, const Body& body);
  // Whether writes whose first one is `first`, after `cut`, need none of
  // the entry's bytes (write() then starts from nothing).
  static bool replaces(const Entry& entry, std::optional<NativeFSContentStore::Range> first,
                       const std::optional<Cut>& cut);
  // The bytes of remote content that write() of writes whose first one is
  // `first`, after `cut`, copies in before it makes its change: the whole
  // remote version when the change keeps bytes of a file the journal
  // holds no local content of (nor a snapshot for its handles); none
  // otherwise (mutex held).
  std::uint64_t copiedIn(const Entry& entry, std::optional<NativeFSContentStore::Range> first,
                         const std::optional<Cut>& cut) const;
  // The commit step of a rename: installs the content made local.
  void localize(Lock& lock, const Entry& entry);
  // Keeps the content of an open file for its handles before the file is
  // removed or replaced; frozen contents leave it remote. EAGAIN when the
  // file changed meanwhile or another pin of it runs.
  void pinOpenContent(Lock& lock, const Entry& entry);

  // ---- Held snapshots and releases (mutex held) ----------------------

  std::optional<Snapshot> heldSnapshot(std::uint64_t id) const;
  // Takes the snapshot kept for the handles of `id` (none when there is
  // none); putHeld() gives it back while nothing replaced it.
  std::optional<Snapshot> takeHeld(std::uint64_t id);
  void putHeld(std::uint64_t id, const Snapshot& snapshot);
  // Plans the release of `snapshot` of entry `id` now and hands it to the
  // collector.
  void release(std::uint64_t id, const Snapshot& snapshot);
  // What a persisted state left: `released` snapshots go, and with
  // `becameSafe` every store is swept again by the collector.
  void afterPersist(const Lock& lock, const std::vector<std::pair<std::uint64_t, Snapshot>>& released,
                    bool becameSafe);
  // Closes the content stores nothing uses now (the journal's
  // reclaimContentStores()); returns how many stay open.
  std::size_t reclaimStores(const Lock& lock);

  // ---- Sweeps --------------------------------------------------------

  // Once per process (the first background pass): deletes the pages and
  // leftover temporaries of every local content store that nothing
  // reaches, one store at a time. Each store's plan is made under the
  // mutex; marking and deleting run without it. Nothing while the stored
  // state is uncertain; a failed sweep is logged and left.
  void sweepContentStores();
  // Removes what the journal no longer needs: unlinked entries that have
  // no remote record, no open handle and no part in the upload; the
  // "content-<id>" directories of entries that are gone and whose stores
  // hold no live snapshot; and every UUID-named staging directory except
  // the one holding the prepared attempt's objects. Then syncs the journal
  // directory and clears needsRetirement. A "content-" name whose rest is
  // not a decimal id is EIO (its name logged; later names stay unexamined).
  // Failures (persistence, listing, removal, sync) are thrown and leave
  // the earlier effects in place; a later call redoes the rest.
  void prune();
  // Returns once the garbage of every change made so far is collected (or
  // the collector has ended). State pages alone are collected in batches
  // (NativeFSJournalWriter::kGarbageBatch), at once when this waits for
  // them, and whatever is left when the journal stops.
  void awaitCollection();
  // Ends the collector once it has done what it was given.
  void endCollector();

 private:
  using Unlocked = NativeFSJournalUnlocked;
  using State = NativeFSJournalState::State;
  using Edit = NativeFSJournalState::Edit;
  static constexpr std::uint64_t kRootID = NativeFSJournalState::kRootID;

  NativeFSContentStore& contentStore(std::uint64_t id);
  // Shared, so a sweep or a read that runs without the mutex keeps its
  // store even when pruning drops it meanwhile.
  std::shared_ptr<NativeFSContentStore> sharedContentStore(std::uint64_t id);
  // One read of the entry as it stands (read() tries it once more after
  // EAGAIN).
  crypto::Bytes readEntry(Lock& lock, std::uint64_t id, std::uint64_t offset, std::size_t count);
  crypto::Bytes readLocal(Lock& lock, std::uint64_t id, const Snapshot& snapshot, std::uint64_t offset,
                          std::size_t count);
  std::vector<Snapshot> retainedSnapshots(std::uint64_t id) const;
  // The mark of a file's content that is not what was written
  // (NativeFSContentSnapshot::unfinished and refused).
  struct Mark {
    bool unfinished = false;
    bool refused = false;
    // With `unfinished`: where the beginning of what was written ends
    // (NativeFSContentSnapshot::beginning; absent: the whole content).
    std::optional<std::uint64_t> beginning = std::nullopt;
  };
  static Mark markOf(const Entry& entry);
  // Records `mark` in `content`, whose size is set.
  static void applyMark(NativeFSContentSnapshot& content, const Mark& mark);
  // Installs what `change` makes of the entry's content as one change:
  // EROFS (immutable), EAGAIN when the entry changed meanwhile. `change`
  // (Snapshot(NativeFSContentStore&, const Snapshot& base, Batch& pages))
  // adds the pages it saves to the batch it is given. `modified` absent:
  // the current time. `mark`: the new content's (absent: the entry's is
  // kept).
  template <class Change>
  void changeContent(Lock& lock, std::uint64_t id, bool replacing, const Change& change,
                     std::optional<NativeReferenceSeconds> modified = std::nullopt,
                     std::optional<Mark> mark = std::nullopt);
  // `pages`: the snapshot's new pages, not yet durable (committed with the
  // state that names them). `modified` absent: the current time.
  // `durable`, when given, is set once the pages are on disk, whether or
  // not the state then installs.
  void commitContent(Lock& lock, std::uint64_t id, const Snapshot& snapshot, std::uint64_t generation,
                     NativeFSContentStore& store, NativeCollectionStore::Batch& pages,
                     std::optional<NativeReferenceSeconds> modified = std::nullopt,
                     std::optional<Mark> mark = std::nullopt, bool* durable = nullptr);
  // Persists `mark` as the entry's content's, nothing else changing (no
  // new generation: the bytes are the same).
  void persistMark(Lock& lock, std::uint64_t id, Mark mark);

  // Garbage collection, on collector_'s thread.
  void collectLoop(std::stop_token stop);
  void collectOnce(Lock& lock);
  // Whether the collector has work worth a pass: content to release, a
  // sweep, or state pages that are due (all of them with `everything`).
  bool collectionDue(bool everything) const;
  // Hands the state pages the last installation left to the collector;
  // wakes it when they make a pass due.
  void wakeCollector(const Lock&);

  const NativeFSJournalContext& context_;
  const NativeFSJournalHooks& hooks_;
  NativeFSJournalMutex& mutex_;
  NativeFSJournalState& state_;
  NativeFSRemoteReads& reads_;

  // Changed with the mutex's view held: an open counts itself as a look
  // does (NativeFSJournal::open), never read while the view is let go.
  std::map<std::uint64_t, int> opens_;
  // Files whose content this process marked unfinished as it installed
  // part of their writes, and whose close or fsync has not come yet. A
  // marked file outside it is damaged: its writer's later writes were
  // lost (refused), or the process that wrote it ended first.
  std::set<std::uint64_t> writing_;
  std::map<std::uint64_t, std::shared_ptr<NativeFSContentStore>> chunks_;
  bool contentSwept_ = false;
  // Content directories a pruning is removing with the mutex released.
  std::set<std::string> pruning_;
  std::map<std::uint64_t, std::uint64_t> pinning_;

  // The collector's work: content releases in the order they were
  // planned, whether the state pages are to be collected, whether the
  // content stores are to be swept again (a state became safe to reclaim
  // after an uncertain installation).
  struct PendingRelease {
    std::uint64_t id;
    std::shared_ptr<NativeFSContentStore> store;
    NativeFSContentStore::ReleasePlan plan;
  };
  std::vector<PendingRelease> releases_;
  // The entries whose releases the collector runs now, with the mutex
  // released: pruning lets them finish before it removes a store.
  std::set<std::uint64_t> releasing_;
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

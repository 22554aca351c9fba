#include "extension/journal/journal_content.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "extension/journal/conflict_name.h"
#include "extension/publication/collection_file.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_local.h"
#include "shared/account/sign_out.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/posix_error.h"
#include "shared/fs/journal_store.h"

namespace riduve {

namespace fs = std::filesystem;

namespace {

// The names in `directory`, in listing order.
std::vector<std::string> directoryNames(const fs::path& directory) {
  std::error_code error;
  fs::directory_iterator it(directory, error);
  std::vector<std::string> names;
  for (; !error && it != fs::directory_iterator(); it.increment(error)) names.push_back(it->path().filename().string());
  if (error) throw PosixError(error.value(), "list journal directory");
  return names;
}

// Removes `path` and, for a directory, everything below it; a symbolic
// link is removed itself, never followed. Something below it that goes
// meanwhile (the collector removing pages of a store) only means less to
// remove: the walk starts again.
void removeItem(const fs::path& path) {
  for (;;) {
    std::error_code error;
    fs::remove_all(path, error);
    if (!error) return;
    if (error != std::errc::no_such_file_or_directory) {
      throw PosixError(error.value(), "remove " + path.filename().string());
    }
  }
}

constexpr std::string_view kContentPrefix = "content-";

// The id of a "content-" directory: the rest of its name as a decimal
// unsigned 64-bit number (no sign, no spaces, nothing after the digits).
std::optional<std::uint64_t> contentID(std::string_view rest) {
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
  if (rest.empty() || error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return id;
}

}  // namespace

NativeFSLocalContent::NativeFSLocalContent(const NativeFSJournalContext& context, const NativeFSJournalHooks& hooks,
                                           NativeFSJournalMutex& mutex, NativeFSJournalState& state, NativeFSRemoteReads& reads)
    : context_(context), hooks_(hooks), mutex_(mutex), state_(state), reads_(reads) {
  collector_ = std::jthread([this](std::stop_token stop) { collectLoop(std::move(stop)); });
}

// ---- Opens -------------------------------------------------------------

void NativeFSLocalContent::open(std::uint64_t id) { ++opens_[id]; }

void NativeFSLocalContent::close(std::uint64_t id) {
  const auto open = opens_.find(id);
  if (open != opens_.end() && --open->second > 0) return;
  // Not kept at 0: every file a volume ever opened would stay here.
  if (open != opens_.end()) opens_.erase(open);
  if (const auto found = chunks_.find(id); found != chunks_.end() && found->second->held) {
    const Snapshot held = *found->second->held;
    found->second->held.reset();
    release(id, held);
  }
}

bool NativeFSLocalContent::isOpen(std::uint64_t id) const {
  const auto open = opens_.find(id);
  return open != opens_.end() && open->second >= 1;
}

std::unordered_set<std::uint64_t> NativeFSLocalContent::openIDs() const {
  std::unordered_set<std::uint64_t> open;
  for (const auto& [id, count] : opens_) {
    if (count >= 1) open.insert(id);
  }
  return open;
}

std::optional<NativeFSLocalContent::Snapshot> NativeFSLocalContent::takeHeld(std::uint64_t id) {
  const auto found = chunks_.find(id);
  if (found == chunks_.end()) return std::nullopt;
  return std::exchange(found->second->held, std::nullopt);
}

void NativeFSLocalContent::putHeld(std::uint64_t id, const Snapshot& snapshot) {
  if (const auto found = chunks_.find(id); found != chunks_.end() && !found->second->held) {
    found->second->held = snapshot;
  }
}

void NativeFSLocalContent::afterPersist(const Lock& lock,
                                        const std::vector<std::pair<std::uint64_t, Snapshot>>& released,
                                        bool becameSafe) {
  if (becameSafe) {
    // Pages kept while the disk might have named them may go now: each
    // store is swept again, by the collector, with the mutex released.
    contentSwept_ = false;
    if (!collectorEnded_) sweepLeft_ = true;
  }
  for (const auto& [id, snapshot] : released) release(id, snapshot);
  wakeCollector(lock);
}

// ---- Content stores ----------------------------------------------------

// A store kept open costs about 2.8 KB (its paths, its key), so a volume
// that wrote 4,000 small files kept 11 MB for them for good. Only the
// mutex hands a store out, so with it held a store that only chunks_
// holds is in no read, sweep or planned release; its pins and held
// snapshot live only in it, and a store whose directories are not yet
// durable would be opened again as if they were.
std::size_t NativeFSLocalContent::reclaimStores(const Lock&) {
  std::erase_if(chunks_, [&](const auto& item) {
    const auto& [id, store] = item;
    return store.use_count() == 1 && !isOpen(id) && store->liveSnapshots().empty() && store->pathDurable() &&
           !pinning_.contains(id) && !releasing_.contains(id);
  });
  return chunks_.size();
}

NativeFSContentStore& NativeFSLocalContent::contentStore(std::uint64_t id) { return *sharedContentStore(id); }

// Opening a store does not sweep it: the background pass sweeps each store
// once per process, off the mutex (sweepContentStores).
std::shared_ptr<NativeFSContentStore> NativeFSLocalContent::sharedContentStore(std::uint64_t id) {
  if (const auto found = chunks_.find(id); found != chunks_.end()) return found->second;
  const fs::path directory = context_.journalDirectory / ("content-" + std::to_string(id));
  // A new content directory's name is made durable with the store's first
  // pages, before any anchor can name them.
  std::vector<fs::path> unsynced;
  if (!pathExists(directory)) {
    if (::mkdir(directory.c_str(), 0700) != 0) throwErrno("mkdir content");
    unsynced.push_back(context_.journalDirectory);
  }
  auto store = std::make_shared<NativeFSContentStore>(
      directory, state_.current().access, [this](std::string_view label) { state_.hook(label); }, std::move(unsynced));
  return chunks_.emplace(id, std::move(store)).first->second;
}

void NativeFSLocalContent::sweepContentStores() {
  {
    const Lock lock(mutex_);
    if (contentSwept_) return;
    contentSwept_ = true;
  }
  std::vector<std::uint64_t> ids;
  try {
    for (const std::string& name : directoryNames(context_.journalDirectory)) {
      if (!name.starts_with(kContentPrefix)) continue;
      if (const auto id = contentID(std::string_view(name).substr(kContentPrefix.size()))) ids.push_back(*id);
    }
  } catch (const std::exception& error) {
    journalLog().error("Content sweep could not list the journal: %s", error.what());
    return;
  }
  Lock lock(mutex_);
  for (const std::uint64_t id : ids) {
    if (state_.stopping() || isCancelled()) return;
    // Only a state known to be on disk says which pages may go; the stores
    // of entries that are gone are pruning's.
    if (!state_.reclamationSafe() || !state_.writer() || !state_.find(id)) continue;
    const std::vector<Snapshot> kept = retainedSnapshots(id);
    std::shared_ptr<NativeFSContentStore> store;
    NativeFSContentStore::SweepPlan plan;
    try {
      store = sharedContentStore(id);
      plan = store->planSweep(kept);
    } catch (...) {
      continue;
    }
    // Pinned while the sweep marks from them: a write meanwhile releases
    // the entry's old content, which the sweep is walking.
    const Uuid pin = Uuid::random();
    for (const auto& snapshot : kept) store->pins[pin] = snapshot;
    {
      const Unlocked unlocked(lock);
      try {
        state_.hook("content-sweep");
        store->sweep(plan, {});
      } catch (const std::exception& error) {
        // Left for the next process; nothing depends on the sweep.
        journalLog().error("Content sweep of entry %llu failed: %s", static_cast<unsigned long long>(id),
                           error.what());
      }
    }
    store->pins.erase(pin);
    for (const auto& snapshot : kept) release(id, snapshot);
  }
}

std::vector<NativeFSLocalContent::Snapshot> NativeFSLocalContent::retainedSnapshots(std::uint64_t id) const {
  const Entry* entry = state_.index().entry(id);
  if (!entry || !entry->content) return {};
  return {toStore(*entry->content)};
}

// The plan is made here, under the mutex, where it sees every snapshot
// still in use; the pages go on the collector's thread.
void NativeFSLocalContent::release(std::uint64_t id, const Snapshot& snapshot) {
  if (!state_.reclamationSafe() || collectorEnded_) return;
  try {
    auto store = sharedContentStore(id);
    auto plan = store->planRelease(snapshot, retainedSnapshots(id));
    if (!plan) return;
    releases_.push_back({id, std::move(store), std::move(*plan)});
  } catch (...) {
    // Pages left behind are found again by the next chunk collection.
    return;
  }
  collection_.notify_all();
}

// ---- Garbage collection --------------------------------------------------

void NativeFSLocalContent::collectLoop(std::stop_token stop) {
  Lock lock(mutex_);
  for (;;) {
    // Once asked to end, it ends when nothing is left to do.
    collection_.wait(lock, stop, [&] { return collectionDue(awaitingCollection_ > 0); });
    if (!collectionDue(awaitingCollection_ > 0 || stop.stop_requested())) {
      if (stop.stop_requested()) break;
      continue;
    }
    collecting_ = true;
    collectOnce(lock);
    collecting_ = false;
    collection_.notify_all();
  }
  collectorEnded_ = true;
  releases_.clear();
  statePagesLeft_ = sweepLeft_ = false;
  collection_.notify_all();
}

void NativeFSLocalContent::collectOnce(Lock& lock) {
  if (hooks_.collecting) {
    const Unlocked unlocked(lock);
    hooks_.collecting();
  }
  const std::vector<PendingRelease> releases = std::exchange(releases_, {});
  for (const auto& pending : releases) releasing_.insert(pending.id);
  const bool sweep = std::exchange(sweepLeft_, false);
  bool listing = false;
  std::vector<std::string> garbage;
  fs::path pageDirectory;
  if (std::exchange(statePagesLeft_, false) && state_.writer()) {
    garbage = state_.writer()->takeGarbage(&listing);
    pageDirectory = state_.writer()->pages().directory();
  }
  bool failed = false;
  const auto removeGarbage = [&] {
    try {
      NativeJournalPages::remove(pageDirectory, garbage);
    } catch (const std::exception& error) {
      // The state is in force; what is left is found by the next listing.
      journalLog().error("Journal page collection failed: %s", error.what());
      failed = true;
    }
  };
  std::vector<std::string> names;
  {
    const Unlocked unlocked(lock);
    // Planned in this order, released in this order: an earlier plan's
    // survivors are only given up by a later one.
    for (const auto& pending : releases) {
      try {
        pending.store->release(pending.plan);
      } catch (const std::exception& error) {
        // Pages left behind are found again by the next chunk collection.
        journalLog().error("Content release failed: %s", error.what());
      }
    }
    if (!listing) {
      removeGarbage();
    } else {
      try {
        names = NativeJournalPages::pageNames(pageDirectory);
      } catch (const std::exception& error) {
        journalLog().error("Journal page collection failed: %s", error.what());
        failed = true;
      }
    }
  }
  releasing_.clear();
  collection_.notify_all();
  if (listing) {
    // No installation runs while the mutex is held: what the last
    // installed tree does not reach now, no later installation reaches
    // either.
    if (state_.writer()) {
      std::set<std::string> known(garbage.begin(), garbage.end());
      for (auto& name : state_.writer()->unreachable(names)) {
        if (!known.contains(name)) garbage.push_back(std::move(name));
      }
    }
    const Unlocked unlocked(lock);
    removeGarbage();
  }
  if (failed && state_.writer()) state_.writer()->noteStrays();
  if (sweep) {
    const Unlocked unlocked(lock);
    sweepContentStores();
  }
}

bool NativeFSLocalContent::collectionDue(bool everything) const {
  if (sweepLeft_ || !releases_.empty()) return true;
  if (!statePagesLeft_) return false;
  return everything || !state_.writer() || state_.writer()->garbageDue();
}

void NativeFSLocalContent::wakeCollector(const Lock&) {
  if (collectorEnded_) return;
  statePagesLeft_ = true;
  if (collectionDue(awaitingCollection_ > 0)) collection_.notify_all();
}

void NativeFSLocalContent::awaitCollection() {
  Lock lock(mutex_);
  ++awaitingCollection_;
  collection_.notify_all();
  collection_.wait(lock, [&] {
    return collectorEnded_ || (!collecting_ && !statePagesLeft_ && !sweepLeft_ && releases_.empty());
  });
  --awaitingCollection_;
}

void NativeFSLocalContent::endCollector() {
  if (!collector_.joinable()) return;
  collector_.request_stop();
  collector_.join();
}

std::optional<NativeFSLocalContent::Snapshot> NativeFSLocalContent::heldSnapshot(std::uint64_t id) const {
  const auto found = chunks_.find(id);
  if (found == chunks_.end()) return std::nullopt;
  return found->second->held;
}

// ---- Reads -------------------------------------------------------------

crypto::Bytes NativeFSLocalContent::read(Lock& lock, std::uint64_t id, std::uint64_t offset, std::size_t count) {
  try {
    return readEntry(lock, id, offset, count);
  } catch (const PosixError& error) {
    // The journal took up another authority or device access while a
    // remote read waited, and no longer stands on the version it began
    // with: the entry, as that change left it, is read once more.
    if (error.errnoValue() != EAGAIN) throw;
  }
  return readEntry(lock, id, offset, count);
}

crypto::Bytes NativeFSLocalContent::readEntry(Lock& lock, std::uint64_t id, std::uint64_t offset,
                                              std::size_t count) {
  const Entry& entry = state_.require(id);
  if (entry.isFolder()) fail(EISDIR, "read of a folder");
  if (count == 0) return {};
  std::optional<Snapshot> local = entry.content ? std::optional<Snapshot>(toStore(*entry.content)) : heldSnapshot(id);
  if (local) return readLocal(lock, id, *local, offset, count);
  if (offset >= entry.size) return {};
  if (!entry.file) fail(entry.staleOpen ? ESTALE : EIO, "no remote record");
  const Entry copy = entry;
  const NativeCollection collection = state_.current().collection;
  crypto::Bytes bytes = reads_.read(lock, copy.file->version, collection, offset, count);
  if (offset == 0 && bytes.size() == copy.size && isOpen(id) && !heldSnapshot(id)) {
    try {
      state_.ensureUnchanged(copy);
      auto& store = contentStore(id);
      store.held = store.write(bytes, 0, Snapshot{});
    } catch (...) {
      // Keeping a local copy is an optimisation; the read has its bytes.
    }
  }
  return bytes;
}

// Reads run on the snapshot, pinned, without the mutex: a write or a
// persistence meanwhile does not hold them up, and a release meanwhile
// keeps the pinned pages. Once unpinned, what nothing else keeps goes.
crypto::Bytes NativeFSLocalContent::readLocal(Lock& lock, std::uint64_t id, const Snapshot& snapshot,
                                         std::uint64_t offset, std::size_t count) {
  const std::shared_ptr<NativeFSContentStore> store = sharedContentStore(id);
  const Uuid pin = Uuid::random();
  store->pins[pin] = snapshot;
  const auto unpin = [&] {
    store->pins.erase(pin);
    const auto kept = retainedSnapshots(id);
    if (std::find(kept.begin(), kept.end(), snapshot) == kept.end() && store->held != snapshot) {
      release(id, snapshot);  // replaced while it was read
    }
  };
  crypto::Bytes bytes;
  try {
    const Unlocked unlocked(lock);
    bytes = store->read(snapshot, offset, count);
  } catch (...) {
    unpin();
    throw;
  }
  unpin();
  return bytes;
}


// ---- Local content and writes ------------------------------------------

void NativeFSLocalContent::withLocalContent(Lock& lock, const Entry& entry, bool replacing, const Body& body) {
  NativeFSContentStore& store = contentStore(entry.id);
  std::optional<Snapshot> base;
  if (replacing) {
    base = Snapshot{};
  } else if (entry.content) {
    base = toStore(*entry.content);
  } else {
    base = store.held;
  }
  const Uuid pin = Uuid::random();
  store.pins[pin] = base.value_or(Snapshot{});
  std::optional<Snapshot> current = base;
  const auto cleanUp = [&] {
    store.pins.erase(pin);
    if (current) release(entry.id, *current);
  };
  try {
    if (!base) {
      if (!entry.file) fail(entry.staleOpen ? ESTALE : EIO, "no remote record");
      const NativeCollection collection = state_.current().collection;
      const NativeDeviceAccess access = state_.current().access.copy();
      const NativeConfirmedVersion version = entry.file->version;
      Snapshot copied;
      current = copied;
      while (copied.size < version.size) {
        if (isCancelled()) throw Cancelled();
        const std::uint64_t count = std::min(kCopyChunk, version.size - copied.size);
        const crypto::Bytes bytes = reads_.read(lock, version, collection, copied.size, count);
        state_.ensureUnchanged(entry);
        if (!state_.writer() || !(state_.current().access == access) || bytes.size() != count) fail(EAGAIN, "changed while copying");
        // Checked where nothing else can take the room before the copy does.
        const Extent copy{static_cast<std::int64_t>(copied.size), bytes};
        state_.requireSpace([&](std::uint64_t block) {
          return NativeFSContentStore::writeBytes(std::span(&copy, 1), copied.size, block);
        });
        const Snapshot next = store.write(bytes, static_cast<std::int64_t>(copied.size), copied);
        store.pins[pin] = next;
        release(entry.id, copied);
        copied = next;
        current = copied;
      }
      state_.hook("base-content");
      base = copied;
    }
    body(lock, store, *base);
  } catch (...) {
    cleanUp();
    throw;
  }
  cleanUp();
}

bool NativeFSLocalContent::replaces(const Entry& entry, std::optional<NativeFSContentStore::Range> first,
                                    const std::optional<Cut>& cut) {
  // Content cut away, or written over from the start, needs none of the
  // old bytes. A size change alone (no write after it) keeps what lies
  // before its cut.
  const std::uint64_t kept = cut ? std::min(cut->keep, entry.size) : entry.size;
  return kept == 0 || (first && first->offset == 0 && first->length >= kept);
}

std::uint64_t NativeFSLocalContent::copiedIn(const Entry& entry, std::optional<NativeFSContentStore::Range> first,
                                             const std::optional<Cut>& cut) const {
  // As withLocalContent() finds the content to start from.
  if (replaces(entry, first, cut) || entry.content || heldSnapshot(entry.id) || !entry.file) return 0;
  return entry.file->version.size;
}

NativeFSLocalContent::Mark NativeFSLocalContent::markOf(const Entry& entry) {
  if (!entry.content || !entry.content->unfinished) return {};
  return {true, entry.content->refused, entry.content->beginning};
}

void NativeFSLocalContent::applyMark(NativeFSContentSnapshot& content, const Mark& mark) {
  content.unfinished = mark.unfinished;
  content.refused = mark.unfinished && mark.refused;
  // Only where it ends before the content does: absent, it is all of it.
  content.beginning.reset();
  if (mark.unfinished && mark.beginning && *mark.beginning < content.size) content.beginning = mark.beginning;
}

void NativeFSLocalContent::persistMark(Lock& lock, std::uint64_t id, Mark mark) {
  Edit edit(state_);
  applyMark(edit.entry(id).content.value(), mark);
  state_.persist(lock, edit);
}

void NativeFSLocalContent::commitContent(Lock& lock, std::uint64_t id, const Snapshot& snapshot, std::uint64_t generation,
                                    NativeFSContentStore& store, NativeCollectionStore::Batch& pages,
                                    std::optional<NativeReferenceSeconds> modified, std::optional<Mark> mark,
                                    bool* durable) {
  const Entry& entry = state_.require(id);
  if (entry.immutable) fail(EROFS, "immutable");
  if (entry.generation != generation) fail(EAGAIN, "entry changed");
  const Mark marked = mark.value_or(markOf(entry));
  Edit edit(state_);
  Entry& changed = edit.entry(id);
  if (changed.staleOpen) {
    edit.markUnasked();
    changed.name = NativeConflictName::make(changed.name, state_.current().entries, kRootID);
    changed.parentID = kRootID;
    changed.linked = true;
    changed.file.reset();
    changed.staleOpen = false;
    ++edit.state().conflictCopies;
  }
  changed.content = toRecord(snapshot);
  applyMark(*changed.content, marked);
  changed.size = snapshot.size;
  ++changed.generation;
  changed.modified = modified.value_or(state_.now());
  // The content's pages become durable with the state's, in one round.
  state_.persist(lock, edit, {&pages, [&] {
                        if (durable) *durable = true;
                        store.reportDurable(pages);
                        state_.hook("content-durable");
                      }});
}


template <class Change>
void NativeFSLocalContent::changeContent(Lock& lock, std::uint64_t id, bool replacing, const Change& change,
                                         std::optional<NativeReferenceSeconds> modified,
                                         std::optional<Mark> mark) {
  const Entry copy = state_.require(id);
  const NativeDeviceAccess access = state_.current().access.copy();
  withLocalContent(lock, copy, replacing, [&](Lock& held, NativeFSContentStore& store, const Snapshot& base) {
    if (!(state_.current().access == access)) fail(EAGAIN, "access changed");
    NativeCollectionStore::Batch pages = store.newBatch();
    std::optional<Snapshot> changed;
    {
      // The content's pages go to disk with looks at the state let in:
      // they see the file as it was until the change is installed.
      const NativeFSJournalShown shown(held);
      changed = change(store, base, pages);
    }
    const Snapshot next = *changed;
    bool durable = false;
    try {
      commitContent(held, id, next, copy.generation, store, pages, modified, mark, &durable);
    } catch (...) {
      // Pages of a batch that never became durable were never written
      // under their names (the batch removes its temporaries): there is
      // nothing to release, and a release would fail on the first of them.
      if (durable) release(id, next);
      throw;
    }
    release(id, next);
  });
}

void NativeFSLocalContent::write(Lock& lock, std::uint64_t id, const NativeFSWriteBatch& batch) {
  const std::span<const Extent> extents = batch.extents;
  const std::optional<Cut>& cut = batch.cut;
  const bool finished = batch.finished;
  const Entry& entry = state_.require(id);
  if (entry.immutable) fail(EROFS, "immutable");
  if (entry.isFolder()) fail(EISDIR, "write to a folder");
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < extents.size(); ++k) {
    const Extent& extent = extents[k];
    const auto length = static_cast<std::int64_t>(extent.data.size());
    total += extent.data.size();
    if (extent.data.size() > journal::kMaxTransfer || total > journal::kMaxTransfer || extent.offset < 0 ||
        extent.offset > std::numeric_limits<std::int64_t>::max() - length) {
      fail(EFBIG, "write out of range");
    }
    if (k > 0 && extent.offset < extents[k - 1].offset + static_cast<std::int64_t>(extents[k - 1].data.size())) {
      fail(EINVAL, "overlapping writes");
    }
  }
  if (cut && cut->size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    fail(EFBIG, "size out of range");
  }
  if (cut && cut->keep > cut->size) fail(EINVAL, "a cut past the size");
  // Writes installed ahead of their close or fsync leave the content
  // unfinished until it comes. A file marked before by no writer of this
  // process is damaged, and stays marked whatever is written into it,
  // unless the writes start from nothing: emptied, a file holds exactly
  // what is written into it.
  const bool ours = writing_.contains(id);
  const Mark before = markOf(entry);
  const bool emptied = cut && cut->keep == 0;
  const bool damaged = before.unfinished && !ours && !emptied;
  Mark after{damaged || !finished, damaged && before.refused};
  // What a crash would leave of unfinished content is the beginning of
  // what was written: past a gap, or past zeros a cut set ahead of the
  // writes, it holds no write of the program's yet. A damaged file's
  // writes ended by a close or fsync are all its program's, the zeros its
  // size changes set included: answered for, the whole of it stays.
  if (after.unfinished && !finished) {
    after.beginning = batch.beginningAfter(entry.content ? entry.content->beginningEnd() : entry.size);
  }
  if (damaged) {
    // A damaged file stays a beginning of what was written: writes that
    // would leave a hole before them are refused, as the disk refused the
    // writes that would have filled it.
    std::uint64_t end = cut ? cut->size : entry.size;
    for (const Extent& extent : extents) {
      if (static_cast<std::uint64_t>(extent.offset) > end) fail(EIO, "writes past a damaged file's end");
      end = std::max(end, static_cast<std::uint64_t>(extent.offset) + extent.data.size());
    }
  }
  const bool resized = cut && (cut->keep < entry.size || cut->size != entry.size);
  if (total == 0 && !resized) {
    // Nothing to install but the mark: a close or fsync ending writes
    // installed before, or a new file's writes begun and installed ahead
    // of them (an upload then passes the empty file over).
    if ((!finished && !cut) || !entry.content) return;
    if (after.unfinished != before.unfinished || after.refused != before.refused) persistMark(lock, id, after);
  } else {
    std::optional<NativeFSContentStore::Range> first;
    if (!extents.empty()) {
      first = NativeFSContentStore::Range{static_cast<std::uint64_t>(extents.front().offset),
                                          extents.front().data.size()};
    }
    const bool replacing = replaces(entry, first, cut);
    const std::uint64_t held = entry.size;
    std::optional<NativeReferenceSeconds> recorded;
    if (batch.modified) recorded = referenceSeconds(*batch.modified);
    // The pages of a cut cannot be read back before they are durable, and
    // the writes read them: a cut that drops bytes goes to disk first, on
    // its own, pinned until the change that names it is in.
    std::optional<Snapshot> shortened;
    const Uuid pin = Uuid::random();
    const auto unpin = [&] {
      if (!shortened) return;
      contentStore(id).pins.erase(pin);
      release(id, *shortened);
    };
    try {
      changeContent(
          lock, id, replacing,
          [&](NativeFSContentStore& store, const Snapshot& base, NativeCollectionStore::Batch& pages) {
            // New pages never take the space kept for removals; checked
            // where nothing else can take the room before they do. A cut
            // alone that does not grow the file frees room, as a removal
            // does, and may use that space: one that empties it and sizes
            // it anew (a save's truncating open, then its size change)
            // grows only the empty content it starts from, and frees
            // room unless it passes what the file held.
            if (!extents.empty() || !cut || cut->size > std::max(base.size, held)) {
              state_.requireSpace([&](std::uint64_t block) {
                return NativeFSContentStore::writeBytes(extents, cut ? cut->size : base.size, block);
              });
            }
            Snapshot from = base;
            if (cut) {
              if (cut->keep < from.size) {
                shortened = store.truncate(from, static_cast<std::int64_t>(cut->keep));
                store.pins[pin] = *shortened;
                from = *shortened;
              }
              // Only extends: nothing to save.
              from = store.truncate(from, static_cast<std::int64_t>(cut->size), pages);
            }
            return store.write(extents, from, pages);
          },
          recorded, after);
    } catch (...) {
      unpin();
      throw;
    }
    unpin();
  }
  if (finished) {
    writing_.erase(id);
  } else if (!damaged) {
    writing_.insert(id);
  }
}

void NativeFSLocalContent::writesLost(Lock& lock, std::uint64_t id, std::optional<std::uint64_t> firstMissing) {
  const bool ours = writing_.erase(id) != 0;
  const Entry* entry = state_.find(id);
  const auto told = [&] {
    // Nothing stored changed; the status did (the file is damaged now).
    if (ours && hooks_.changed) hooks_.changed(NativeFSJournalChange{});
  };
  if (entry == nullptr || entry->isFolder() || !entry->content) return told();
  const Mark before = markOf(*entry);
  // A file none of whose writes went in keeps the version it had, unless
  // it never had one: a new file left empty would be published as a
  // version nobody wrote.
  if (!before.unfinished && (entry->size != 0 || entry->file)) return told();
  // Nor past where the beginning of what was installed ends.
  const std::uint64_t beginning = entry->content->beginningEnd();
  const std::uint64_t keep = std::min(firstMissing.value_or(beginning), beginning);
  try {
    if (before.unfinished && keep < entry->size) {
      // What follows the first byte missing from the writes is not kept,
      // so that a damaged file is always a beginning of what was written,
      // never a hole where later writes were dropped.
      const auto size = static_cast<std::int64_t>(keep);
      changeContent(
          lock, id, size == 0,
          [&](NativeFSContentStore& store, const Snapshot& base, NativeCollectionStore::Batch& pages) {
            return store.truncate(base, size, pages);
          },
          std::nullopt, Mark{true, true});
    } else if (!before.refused) {
      persistMark(lock, id, Mark{true, true});
    } else {
      return told();
    }
    // The size only: names are the user's, and the log is not encrypted.
    journalLog().error("A file is damaged: writes to it were refused; it holds %llu bytes, the beginning of "
                       "what was written, and is not published until written anew",
                       static_cast<unsigned long long>(state_.require(id).size));
  } catch (const std::exception& error) {
    journalLog().error("A file whose writes were refused could not be marked damaged: %s", error.what());
    told();
  }
}

void NativeFSLocalContent::cutToBeginnings(Lock& lock) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cuts;  // id, where it is cut
  for (const Entry& entry : state_.current().entries) {
    // A stale open's content is written only through its handle.
    if (entry.isFolder() || entry.staleOpen || !entry.content || !entry.content->unfinished) continue;
    const std::uint64_t keep = entry.content->beginningEnd();
    if (keep < entry.content->size) cuts.emplace_back(entry.id, keep);
  }
  for (const auto& [id, keep] : cuts) {
    try {
      const Entry& entry = state_.require(id);
      const auto size = static_cast<std::int64_t>(keep);
      // Damaged as it was, with the time of its last write.
      changeContent(
          lock, id, size == 0,
          [&](NativeFSContentStore& store, const Snapshot& base, NativeCollectionStore::Batch& pages) {
            return store.truncate(base, size, pages);
          },
          entry.modified, Mark{true, markOf(entry).refused});
    } catch (const std::exception& error) {
      journalLog().error("A file left unfinished could not be cut to the beginning of what was written: %s",
                         error.what());
    }
  }
}

void NativeFSLocalContent::truncate(Lock& lock, std::uint64_t id, std::int64_t size) {
  const Entry& entry = state_.require(id);
  if (entry.immutable) fail(EROFS, "immutable");
  if (entry.isFolder()) fail(EISDIR, "truncate of a folder");
  // Emptied, a file holds exactly what was written into it: nothing.
  // Otherwise the size change is durable when it returns, made on what
  // was installed: a refusal or a crash after it leaves the file that
  // long, with what it held then (zeros a cut set ahead of the writes
  // included), never the beginning it held before.
  std::optional<Mark> mark;
  if (size == 0) {
    mark = Mark{};
  } else if (Mark before = markOf(entry); before.unfinished) {
    before.beginning.reset();
    mark = before;
  }
  changeContent(
      lock, id, size == 0,
      [&](NativeFSContentStore& store, const Snapshot& base, NativeCollectionStore::Batch& pages) {
        return store.truncate(base, size, pages);
      },
      std::nullopt, mark);
  if (size == 0) writing_.erase(id);
}


// ---- Open-file pinning -------------------------------------------------

void NativeFSLocalContent::pinOpenContent(Lock& lock, const Entry& entry) {
  if (!isOpen(entry.id)) return;
  if (heldSnapshot(entry.id)) return;
  if (pinning_.contains(entry.id)) fail(EAGAIN, "pin running");
  pinning_[entry.id] = entry.generation;
  const NativeDeviceAccess access = state_.current().access.copy();
  try {
    withLocalContent(lock, entry, false, [&](Lock&, NativeFSContentStore& store, const Snapshot& snapshot) {
      const Entry* current = state_.find(entry.id);
      if (!current) fail(ENOENT, "entry gone");
      if (!(state_.current().access == access) || current->generation != entry.generation || current->file != entry.file ||
          current->linked != entry.linked) {
        fail(EAGAIN, "entry changed while pinning");
      }
      if (isOpen(entry.id) && !store.held) store.held = snapshot;
    });
  } catch (const NativeContentsFrozen&) {
    pinning_.erase(entry.id);
    return;
  } catch (...) {
    pinning_.erase(entry.id);
    throw;
  }
  pinning_.erase(entry.id);
}


void NativeFSLocalContent::localize(Lock& lock, const Entry& entry) {
  const NativeDeviceAccess access = state_.current().access.copy();
  withLocalContent(lock, entry, false, [&](Lock& held, NativeFSContentStore& store, const Snapshot& snapshot) {
    if (!(state_.current().access == access)) fail(EAGAIN, "journal re-seeded");
    NativeCollectionStore::Batch none = store.newBatch();  // the content is durable already
    commitContent(held, entry.id, snapshot, entry.generation, store, none);
  });
}


// ---- Pruning -----------------------------------------------------------

void NativeFSLocalContent::prune() {
  Lock lock(mutex_);
  const fs::path& directory = context_.journalDirectory;

  // Entries nothing refers to any more. The state (its catalog too) is
  // copied only when there is one to drop.
  const auto dead = [&](const Entry& entry) {
    if (entry.linked || entry.file) return false;
    if (const auto open = opens_.find(entry.id); open != opens_.end() && open->second != 0) return false;
    return !state_.current().upload || (state_.current().upload->id != entry.id && state_.current().upload->owner != entry.id);
  };
  if (std::any_of(state_.current().entries.begin(), state_.current().entries.end(), dead)) {
    State next = state_.current();
    std::erase_if(next.entries, dead);
    state_.persist(lock, std::move(next));
  }

  // Content directories of entries that are gone. The journal directory
  // is listed, and they are removed, with the mutex released: the store
  // of a large file is many page files. No entry comes back under a gone
  // id, so nothing opens those stores again meanwhile.
  std::vector<std::string> names;
  {
    const Unlocked unlocked(lock);
    names = directoryNames(directory);
  }
  // The releases of a store pruning removes would meet its directory
  // missing or half removed: one the collector runs now is let finish,
  // and those still queued are dropped, their pages going with the
  // directory.
  collection_.wait(lock, [&] { return releasing_.empty(); });
  std::vector<std::string> gone;
  bool unreadable = false;
  for (const std::string& name : names) {
    if (!name.starts_with(kContentPrefix)) continue;
    const auto id = contentID(std::string_view(name).substr(kContentPrefix.size()));
    if (!id) {
      // Only a hand-made name looks like this; stop rather than guess.
      journalLog().error("Content directory with an unreadable id: %s", name.c_str());
      unreadable = true;
      break;
    }
    // Pins and held snapshots live only in open stores: a store that is
    // not open holds none, and is not opened to find that out.
    if (state_.index().entry(*id)) continue;
    if (const auto open = chunks_.find(*id); open != chunks_.end() && !open->second->liveSnapshots().empty()) {
      continue;
    }
    // Another pruning may be removing it already.
    if (!pruning_.insert(name).second) continue;
    chunks_.erase(*id);
    std::erase_if(releases_, [&](const PendingRelease& pending) { return pending.id == *id; });
    gone.push_back(name);
  }
  std::exception_ptr failure;
  {
    const Unlocked unlocked(lock);
    try {
      for (const std::string& name : gone) {
        state_.hook("content-prune");
        removeItem(directory / name);
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  for (const std::string& name : gone) pruning_.erase(name);
  if (failure) std::rethrow_exception(failure);
  if (unreadable) fail(EIO, "content directory name");

  // Staging directories of attempts that are over. Only the upload slot's
  // task makes and adopts attempts, and it is the one pruning now: none
  // of these becomes the current attempt while the mutex is released.
  std::set<std::string> staging;
  if (state_.current().prepared) {
    for (const std::string& url : state_.current().prepared->immutableFiles) {
      staging.insert(pathOfFileURL(url).parent_path().filename().string());
    }
  }
  {
    const Unlocked unlocked(lock);
    for (const std::string& name : names) {
      if (Uuid::parse(name) && !staging.contains(name)) removeItem(directory / name);
    }
    NativeProfile::syncDirectory(directory);
  }
  state_.setRetired();
}

}  // namespace riduve

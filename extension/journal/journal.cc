// Stage labels told to the boundary hook, in the order an operation can
// reach them: "chunk-read", "chunk-durable" (content stores),
// "base-content" (remote content copied into a local store),
// "content-durable" (new content written, before it is installed),
// "snapshot-pages", "snapshot-installed" (state installation),
// "snapshot-durable" (the new state installed and in force),
// "preparation-block" (one block of an upload's payload encrypted);
// "content-sweep" (told without the mutex, before the background pass
// sweeps one content store); "content-prune" (told without the mutex,
// before pruning removes the content directory of an entry that is gone).
#include "extension/journal/journal.h"
#include "extension/journal/journal_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/core_error.h"
#include "extension/content/payload_preparation.h"
#include "extension/journal/conflict_name.h"
#include "extension/publication/catalog_revision.h"
#include "extension/publication/collection_file.h"
#include "extension/publication/namespace_placement.h"
#include "extension/publication/recent_deletions.h"
#include "platform/http/transport_error.h"
#include "platform/crypto/sha256.h"
#include "platform/log/log.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_local.h"
#include "shared/account/sign_out.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_source.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/signed_http.h"
#include "shared/foundation/transfer_budget.h"
#include "shared/fs/native_name.h"

namespace riduve {

namespace fs = std::filesystem;

namespace {

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool isTransferStatus(const NativeSignedHTTP::Status& status, int code) {
  return status.path() == "v3/transfer" && status.code() == code;
}

bool pathExists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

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

// The ids of the entries added, changed or dropped from `before` to
// `after`, for a state that replaced the whole list.
std::vector<std::uint64_t> changedIDs(const std::vector<NativeFSJournalRecords::Entry>& before,
                                      const std::vector<NativeFSJournalRecords::Entry>& after) {
  std::unordered_map<std::uint64_t, const NativeFSJournalRecords::Entry*> previous;
  previous.reserve(before.size());
  for (const auto& entry : before) previous.try_emplace(entry.id, &entry);
  std::vector<std::uint64_t> ids;
  for (const auto& entry : after) {
    const auto found = previous.find(entry.id);
    if (found == previous.end()) {
      ids.push_back(entry.id);
      continue;
    }
    if (!(*found->second == entry)) ids.push_back(entry.id);
    previous.erase(found);
  }
  for (const auto& [id, entry] : previous) ids.push_back(id);
  return ids;
}

}  // namespace

const Logger& journalLog() {
  static const Logger log("app.riduve.Riduve.fs", "journal");
  return log;
}

void fail(int code, const char* what) { throw PosixError(code, what); }

NativeFSContentStore::Snapshot toStore(const NativeFSContentSnapshot& snapshot) {
  return {snapshot.size, snapshot.root};
}
NativeFSContentSnapshot toRecord(const NativeFSContentStore::Snapshot& snapshot) {
  return {snapshot.size, snapshot.root};
}

bool sameOperation(const std::optional<NativePreparedMutation>& a, const std::optional<NativePreparedMutation>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || a->operationID == b->operationID;
}

bool storageDeleted(const std::optional<NativeStorageTimeline>& timeline) {
  return timeline && timeline->stage == NativeStorageTimeline::Stage::deleted;
}

// ---- Construction ------------------------------------------------------

NativeFSJournal::NativeFSJournal(Context context, Hooks hooks, Clock& clock)
    : context_(std::move(context)), hooks_(std::move(hooks)), clock_(clock) {
  capacity_.setValue({kMaxLinked, kFileAllowance, 0});
  const fs::path& directory = context_.journalDirectory;
  if (!pathExists(directory) && ::mkdir(directory.c_str(), 0700) != 0) throwErrno("mkdir journal");
  ::close(NativeSource::openDirectory(directory, true));
  auto lease = std::make_unique<NativeFSJournalStore::Lease>(directory, true);
  auto pages = std::make_unique<NativeCollectionStore>(directory, context_.access);
  NativeFSJournalStore store(directory);
  const bool anchored = pathExists(directory / NativeFSJournalStore::kAnchorName);
  State loaded = anchored ? store.readState(context_.run, context_.access, *pages)
                          : store.writeSeed(context_.collection, context_.run, context_.access, *pages, clock_);
  if (!context_.access.sharesJournal(loaded.access)) throw NativeFailure::validation(kStoreUnit, kForeignAccess);

  writer_ = std::make_unique<NativeFSJournalWriter>(std::move(store), std::move(lease), std::move(pages));
  needsRetirement_ = anchored;
  state_ = std::move(loaded);
  namespace_ = std::make_unique<NativeFSNamespace>(state_);
  tally_ = tally(*namespace_);
  transportAccess_ = state_.access.copy();
  client_ = hooks_.makeClient ? hooks_.makeClient(state_.access) : nullptr;
  if (hooks_.makeReader) {
    reader_ = hooks_.makeReader(client_);
    backgroundReader_ = hooks_.makeReader(client_);
  }
  updateCapacity();
  collector_ = std::jthread([this](std::stop_token stop) { collectLoop(std::move(stop)); });
}

// ---- Small helpers -----------------------------------------------------

const NativeFSJournal::Entry* NativeFSJournal::find(std::uint64_t id) const { return namespace_->entry(id) ? &state_.entries[namespace_->positions().at(id)] : nullptr; }

const NativeFSJournal::Entry& NativeFSJournal::require(std::uint64_t id) const {
  const Entry* entry = find(id);
  if (!entry) fail(ENOENT, "no such entry");
  return *entry;
}

void NativeFSJournal::hook(std::string_view label) {
  if (hooks_.boundary) hooks_.boundary(label);
}

NativeReferenceSeconds NativeFSJournal::now() const { return referenceSeconds(clock_.wallNow()); }

NativeFSJournal::State NativeFSJournal::state() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

std::optional<NativeFSJournal::Entry> NativeFSJournal::entry(std::uint64_t id) const {
  const std::lock_guard lock(mutex_);
  const Entry* found = find(id);
  return found ? std::optional<Entry>(*found) : std::nullopt;
}

bool NativeFSJournal::needsRetirement() const {
  const std::lock_guard lock(mutex_);
  return needsRetirement_;
}

bool NativeFSJournal::reclamationSafe() const {
  const std::lock_guard lock(mutex_);
  return reclamationSafe_;
}

bool NativeFSJournal::hasPendingWork() const {
  const Lock lock(mutex_);
  return pendingWork(lock);
}

bool NativeFSJournal::pendingWork(const Lock&) const {
  if (needsRetirement_ || state_.prepared) return true;
  if (!matchesRemoteCatalog(*namespace_) || nextContentUpload(*namespace_)) return true;
  for (const auto& entry : state_.entries) {
    if (entry.linked) continue;
    const auto open = opens_.find(entry.id);
    if (open == opens_.end() || open->second == 0) return true;
  }
  return false;
}

void NativeFSJournal::updateCapacity() {
  const NativeFSNamespace& index = *namespace_;
  const std::optional<NativeUsage>& usage = remoteUsage_;
  const std::unordered_set<NativeConfirmedVersion>& kept = tally_.kept;
  std::uint64_t local = 0;
  for (const Counted& counted : tally_.entries) local = saturatingAdd(local, counted.local);
  std::uint64_t base = usage ? usage->current : 0;
  std::uint64_t total = 0;
  for (const auto& file : index.collection().files()) total = saturatingAdd(total, file.version.size);
  base = std::max(base, total);
  for (const auto& file : index.collection().files()) {
    if (kept.contains(file.version)) continue;
    base = base > file.version.size ? base - file.version.size : 0;
  }
  const std::uint64_t used = saturatingAdd(base, local);
  NativeFSJournalRecords::Capacity::Snapshot value;
  value.usedBytes = saturatingAdd(usage ? usage->reserved : 0, used);
  value.allowance = usage ? usage->allowance : saturatingAdd(kFileAllowance, value.usedBytes);
  const std::int64_t byEntries = static_cast<std::int64_t>(kMaxEntries) - static_cast<std::int64_t>(index.entries().size());
  const std::int64_t byLinked = kMaxLinked - index.linkedCount();
  value.freeFiles = static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::min(byEntries, byLinked)));
  capacity_.setValue(value);
}

void NativeFSJournal::ensureUnchanged(const Entry& copy) const {
  const Entry* current = find(copy.id);
  if (!current) fail(ENOENT, "entry gone");
  if (current->generation != copy.generation || current->file != copy.file || current->content != copy.content ||
      current->linked != copy.linked) {
    fail(EAGAIN, "entry changed");
  }
}

// ---- Content stores ----------------------------------------------------

NativeFSContentStore& NativeFSJournal::contentStore(std::uint64_t id) { return *sharedContentStore(id); }

// Opening a store does not sweep it: the background pass sweeps each store
// once per process, off the mutex (sweepContentStores).
std::shared_ptr<NativeFSContentStore> NativeFSJournal::sharedContentStore(std::uint64_t id) {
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
      directory, state_.access, [this](std::string_view label) { hook(label); }, std::move(unsynced));
  return chunks_.emplace(id, std::move(store)).first->second;
}

void NativeFSJournal::sweepContentStores() {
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
    if (stopping_ || isCancelled()) return;
    // Only a state known to be on disk says which pages may go; the stores
    // of entries that are gone are pruning's.
    if (!reclamationSafe_ || !writer_ || !find(id)) continue;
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
        hook("content-sweep");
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

std::vector<NativeFSJournal::Snapshot> NativeFSJournal::retainedSnapshots(std::uint64_t id) const {
  const Entry* entry = namespace_->entry(id);
  if (!entry || !entry->content) return {};
  return {toStore(*entry->content)};
}

// The plan is made here, under the mutex, where it sees every snapshot
// still in use; the pages go on the collector's thread.
void NativeFSJournal::release(std::uint64_t id, const Snapshot& snapshot) {
  if (!reclamationSafe_ || collectorEnded_) return;
  try {
    auto store = sharedContentStore(id);
    auto plan = store->planRelease(snapshot, retainedSnapshots(id));
    if (!plan) return;
    releases_.push_back({std::move(store), std::move(*plan)});
  } catch (...) {
    // Pages left behind are found again by the next chunk collection.
    return;
  }
  collection_.notify_all();
}

// ---- Garbage collection --------------------------------------------------

void NativeFSJournal::collectLoop(std::stop_token stop) {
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

void NativeFSJournal::collectOnce(Lock& lock) {
  const std::vector<PendingRelease> releases = std::exchange(releases_, {});
  const bool sweep = std::exchange(sweepLeft_, false);
  bool listing = false;
  std::vector<std::string> garbage;
  fs::path pageDirectory;
  if (std::exchange(statePagesLeft_, false) && writer_) {
    garbage = writer_->takeGarbage(&listing);
    pageDirectory = writer_->pages().directory();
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
    if (hooks_.collecting) hooks_.collecting();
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
  if (listing) {
    // No installation runs while the mutex is held: what the last
    // installed tree does not reach now, no later installation reaches
    // either.
    if (writer_) {
      std::set<std::string> known(garbage.begin(), garbage.end());
      for (auto& name : writer_->unreachable(names)) {
        if (!known.contains(name)) garbage.push_back(std::move(name));
      }
    }
    const Unlocked unlocked(lock);
    removeGarbage();
  }
  if (failed && writer_) writer_->noteStrays();
  if (sweep) {
    const Unlocked unlocked(lock);
    sweepContentStores();
  }
}

bool NativeFSJournal::collectionDue(bool everything) const {
  if (sweepLeft_ || !releases_.empty()) return true;
  if (!statePagesLeft_) return false;
  return everything || !writer_ || writer_->garbageDue();
}

void NativeFSJournal::wakeCollector(const Lock&) {
  if (collectorEnded_) return;
  statePagesLeft_ = true;
  if (collectionDue(awaitingCollection_ > 0)) collection_.notify_all();
}

void NativeFSJournal::awaitCollection() {
  Lock lock(mutex_);
  ++awaitingCollection_;
  collection_.notify_all();
  collection_.wait(lock, [&] {
    return collectorEnded_ || (!collecting_ && !statePagesLeft_ && !sweepLeft_ && releases_.empty());
  });
  --awaitingCollection_;
}

void NativeFSJournal::endCollector() {
  if (!collector_.joinable()) return;
  collector_.request_stop();
  collector_.join();
}

std::optional<NativeFSJournal::Snapshot> NativeFSJournal::heldSnapshot(std::uint64_t id) const {
  const auto found = chunks_.find(id);
  if (found == chunks_.end()) return std::nullopt;
  return found->second->held;
}

// ---- Persistence -------------------------------------------------------

NativeFSJournal::Counted NativeFSJournal::counted(const NativeFSNamespace& index, const Entry& entry) {
  Counted out;
  if (!entry.linked || index.isUnderSystemFolder(entry)) return out;
  const crypto::Bytes* key = NativeFSNamespace::catalogKey(entry);
  if (!key || !index.remote(*key)) {
    if (entry.isFolder()) {
      out.newFolder = true;
    } else {
      out.newFile = entry.size;
    }
  }
  if (!entry.isFolder() && entry.content) out.local = entry.size;
  return out;
}

NativeFSJournal::Tally NativeFSJournal::tally(const NativeFSNamespace& index) {
  Tally out;
  out.entries.reserve(index.entries().size());
  for (const auto& entry : index.entries()) {
    out.entries.push_back(counted(index, entry));
    if (!entry.linked || !entry.file) continue;
    if (entry.content) {
      auto [slot, inserted] = out.replaced.emplace(entry.file->version.fileID, entry.size);
      if (!inserted) slot->second = std::max(slot->second, entry.size);
    } else if (!entry.isFolder() && !index.isUnderSystemFolder(entry)) {
      out.kept.insert(entry.file->version);
    }
  }
  return out;
}

void NativeFSJournal::checkCounts(const NativeFSNamespace& index, const std::vector<Counted>& entries,
                                  const std::unordered_map<crypto::Bytes, std::uint64_t, NativeBytesHash>& replaced) {
  if (index.entries().size() > kMaxEntries || index.linkedCount() > kMaxLinked) fail(ENOSPC, "too many entries");
  std::vector<std::uint64_t> newSizes;
  std::uint64_t newFolders = 0;
  for (const Counted& counted : entries) {
    if (counted.newFile) newSizes.push_back(*counted.newFile);
    if (counted.newFolder) ++newFolders;
  }
  const auto capacity = NativeCatalogRevision::checkCapacity(index.collection(), newSizes, newFolders, replaced);
  const std::uint64_t metadata = index.collection().metadata.size();
  if (std::max(capacity.objects, metadata) + capacity.objects > kMaxCatalogObjects ||
      capacity.bytes > kMaxCatalogBytes) {
    fail(ENOSPC, "catalog would be too large");
  }
}

void NativeFSJournal::checkPath(const NativeFSNamespace& index, const Entry& entry, std::vector<std::uint64_t>& seen) {
  const auto& positions = index.positions();
  // At most kMaxDepth ids: a list is cheaper to clear and search than a set.
  seen.assign(1, entry.id);
  int depth = 1;
  std::size_t length = entry.name.size();
  std::uint64_t parent = entry.parentID;
  while (parent != kRootID) {
    if (std::find(seen.begin(), seen.end(), parent) != seen.end()) fail(EINVAL, "parent cycle");
    seen.push_back(parent);
    const auto position = positions.find(parent);
    if (position == positions.end()) fail(EINVAL, "parent missing");
    const Entry& folder = index.entries()[position->second];
    if (!folder.linked || !folder.isFolder()) fail(EINVAL, "parent not a linked folder");
    length += folder.name.size() + 1;
    if (depth == kMaxDepth) fail(ENAMETOOLONG, "path too deep");
    ++depth;
    if (length > kMaxPathBytes) fail(ENAMETOOLONG, "path too long");
    parent = folder.parentID;
  }
}

NativeFSJournal::Tally NativeFSJournal::checkedTally(const NativeFSNamespace& index) {
  Tally counts = tally(index);
  checkCounts(index, counts.entries, counts.replaced);
  std::vector<std::uint64_t> seen;
  for (const auto& entry : index.entries()) {
    if (entry.linked) checkPath(index, entry, seen);
  }
  counts.checked = true;
  return counts;
}

void NativeFSJournal::checkLimits(const NativeFSNamespace& index) { checkedTally(index); }

void NativeFSJournal::noteStateReplaced(const State& previous) {
  updateCapacity();
  if (!sameOperation(state_.prepared, previous.prepared) || !(state_.access == previous.access) ||
      !(state_.collection.checkpoint == previous.collection.checkpoint)) {
    publicationReadCollection_.reset();
  }
}

void NativeFSJournal::persistState(State next) {
  Lock lock(mutex_);
  persist(lock, std::move(next));
}

void NativeFSJournal::persist(Lock& lock, State next, const NativeFSJournalWriter::Companion& companion) {
  if (!writer_) fail(EBADF, "journal stopped");
  // A change of a few entries moves the index along with it; anything
  // larger (a new catalog, entries pruned) builds a new one. Until the new
  // state is in force, a failure brings the index back to the old one.
  std::vector<std::size_t> changed;
  std::unique_ptr<NativeFSNamespace> rebuilt;
  const bool followed = namespace_->follow(next, &changed);
  if (!followed) rebuilt = std::make_unique<NativeFSNamespace>(next);
  const auto restoreIndex = [&] {
    if (followed && !namespace_->follow(state_)) namespace_ = std::make_unique<NativeFSNamespace>(state_);
  };
  const bool wasSafe = reclamationSafe_;
  Tally counts;
  try {
    const NativeFSNamespace& index = rebuilt ? *rebuilt : *namespace_;
    counts = checkedTally(index);
    // A new catalog always comes with a rebuilt index, so the old one is
    // still at hand here.
    if (!(next.collection.checkpoint == state_.collection.checkpoint)) {
      next.deletions = deletions(next.deletions, *namespace_, index);
    }
    writer_->install(next, hooks_.boundary, companion);
  } catch (const NativeFSJournalWriter::Uncertain& uncertain) {
    restoreIndex();
    reclamationSafe_ = false;
    std::rethrow_exception(uncertain.error);
  } catch (...) {
    restoreIndex();
    throw;
  }
  State previous = std::move(state_);
  state_ = std::move(next);
  if (rebuilt) namespace_ = std::move(rebuilt);
  tally_ = std::move(counts);
  noteStateReplaced(previous);
  std::vector<const Entry*> olds;
  Change change;
  if (!followed) {
    for (const auto& old : previous.entries) olds.push_back(&old);
    change.entries = changedIDs(previous.entries, state_.entries);
  } else {
    // Only the changed positions can hold content the new state dropped.
    std::unordered_set<std::uint64_t> ids;
    for (const std::size_t position : changed) {
      if (position < previous.entries.size()) {
        olds.push_back(&previous.entries[position]);
        ids.insert(previous.entries[position].id);
      }
      if (position < state_.entries.size()) ids.insert(state_.entries[position].id);
    }
    change.entries.assign(ids.begin(), ids.end());
  }
  persisted(lock, wasSafe, olds, change);
}

NativeFSJournal::Edit::Edit(NativeFSJournal& journal)
    : journal_(journal),
      state_(journal.state_),
      size_(state_.entries.size()),
      nextID_(state_.nextID),
      conflictCopies_(state_.conflictCopies),
      upload_(state_.upload) {}

NativeFSJournal::Entry& NativeFSJournal::Edit::entry(std::uint64_t id) {
  const std::size_t position = journal_.namespace_->positions().at(id);
  const bool saved = std::any_of(saved_.begin(), saved_.end(), [&](const auto& item) { return item.first == position; });
  if (!saved && position < size_) saved_.emplace_back(position, state_.entries[position]);
  return state_.entries[position];
}

NativeFSJournal::Entry& NativeFSJournal::Edit::append(Entry entry) {
  return state_.entries.emplace_back(std::move(entry));
}

void NativeFSJournal::Edit::undo() {
  if (done_) return;
  state_.entries.erase(state_.entries.begin() + static_cast<std::ptrdiff_t>(size_), state_.entries.end());
  for (auto& [position, entry] : saved_) state_.entries[position] = std::move(entry);
  saved_.clear();
  state_.nextID = nextID_;
  state_.conflictCopies = conflictCopies_;
  state_.upload = upload_;
  done_ = true;  // nothing left to put back
}

std::vector<std::size_t> NativeFSJournal::Edit::positions() const {
  std::vector<std::size_t> out;
  for (const auto& item : saved_) out.push_back(item.first);
  for (std::size_t position = size_; position < state_.entries.size(); ++position) out.push_back(position);
  return out;
}

bool NativeFSJournal::Edit::reshaped() const {
  if (state_.entries.size() != size_) return true;
  return std::any_of(saved_.begin(), saved_.end(), [&](const auto& item) {
    const Entry& before = item.second;
    const Entry& after = state_.entries[item.first];
    return before.linked != after.linked || before.parentID != after.parentID || before.name != after.name ||
           before.folderID != after.folderID || before.file != after.file ||
           before.content.has_value() != after.content.has_value() || before.size != after.size;
  });
}

void NativeFSJournal::persist(Lock& lock, Edit& edit, const NativeFSJournalWriter::Companion& companion) {
  if (!writer_) fail(EBADF, "journal stopped");
  const std::vector<std::size_t> positions = edit.positions();
  std::vector<std::size_t> changed;
  std::unique_ptr<NativeFSNamespace> rebuilt;
  // The index refuses to follow while an id or a name stands twice: the
  // entries' texts are then compared too.
  const bool followed = namespace_->followAt(state_, positions, &changed);
  if (!followed) rebuilt = std::make_unique<NativeFSNamespace>(state_);
  const bool reshaped = edit.reshaped();
  std::unordered_set<std::uint64_t> ids;
  for (const std::size_t position : positions) ids.insert(state_.entries[position].id);
  const auto undo = [&] {
    edit.undo();
    if (followed && !namespace_->followAt(state_, positions)) namespace_ = std::make_unique<NativeFSNamespace>(state_);
  };
  const bool wasSafe = reclamationSafe_;
  // A change of files without a remote record (a new file, its content, a
  // rename of it) moves no other entry's counts and no other path: only
  // its own entries are counted and walked again. Folders carry their
  // subtrees' paths and system-folder places, and remote records the
  // catalog's shared counts: a change of those counts everything again.
  const auto ownCount = [](const Entry& entry) { return !entry.isFolder() && !entry.file; };
  bool counting = reshaped && followed && tally_.checked && tally_.entries.size() == edit.size_;
  for (const auto& [position, before] : edit.saved_) {
    counting = counting && ownCount(before) && ownCount(state_.entries[position]);
  }
  for (std::size_t position = edit.size_; counting && position < state_.entries.size(); ++position) {
    counting = ownCount(state_.entries[position]);
  }
  std::optional<Tally> recounted;
  std::vector<Counted> counts;
  try {
    // The limits count names, places, sizes and catalog keys: a change of
    // none of them (a time, a mode, an attribute) cannot cross one.
    if (counting) {
      const NativeFSNamespace& index = *namespace_;
      counts = tally_.entries;
      counts.resize(state_.entries.size());
      for (const std::size_t position : positions) counts[position] = counted(index, state_.entries[position]);
      checkCounts(index, counts, tally_.replaced);
      std::vector<std::uint64_t> seen;
      for (const std::size_t position : positions) {
        if (state_.entries[position].linked) checkPath(index, state_.entries[position], seen);
      }
    } else if (reshaped) {
      recounted = checkedTally(rebuilt ? *rebuilt : *namespace_);
    }
    writer_->install(state_, hooks_.boundary, companion, followed ? &ids : nullptr);
  } catch (const NativeFSJournalWriter::Uncertain& uncertain) {
    undo();
    reclamationSafe_ = false;
    std::rethrow_exception(uncertain.error);
  } catch (...) {
    undo();
    throw;
  }
  edit.done_ = true;
  if (rebuilt) namespace_ = std::move(rebuilt);
  if (recounted) {
    tally_ = std::move(*recounted);
  } else if (counting) {
    tally_.entries = std::move(counts);
  }
  // An edit keeps the catalog, the access and the prepared mutation.
  if (reshaped) updateCapacity();
  std::vector<const Entry*> olds;
  for (const auto& item : edit.saved_) olds.push_back(&item.second);
  // An edit changes entries where they stand or adds them: their ids are
  // those of the state now.
  persisted(lock, wasSafe, olds, Change{{ids.begin(), ids.end()}, edit.unasked_});
}

void NativeFSJournal::persisted(Lock& lock, bool wasSafe, const std::vector<const Entry*>& olds,
                                const Change& change) {
  if (hooks_.changed) hooks_.changed(change);
  try {
    hook("snapshot-durable");
  } catch (...) {
    reclamationSafe_ = false;
    throw;
  }
  if (!wasSafe) {
    // Pages kept while the disk might have named them may go now: each
    // store is swept again, by the collector, with the mutex released.
    reclamationSafe_ = true;
    contentSwept_ = false;
    if (!collectorEnded_) sweepLeft_ = true;
  }
  for (const Entry* old : olds) {
    if (!old->content || !old->content->root) continue;  // nothing stored to free
    const Entry* now = namespace_->entry(old->id);
    if (now && now->content == old->content) continue;
    release(old->id, toStore(*old->content));
  }
  wakeCollector(lock);
  scheduleRetry(lock);
}

// ---- Reads -------------------------------------------------------------

std::size_t NativeFSJournal::position(std::uint64_t id, bool linkedOnly) const {
  const std::lock_guard lock(mutex_);
  const Entry& entry = require(id);
  if (linkedOnly && !entry.linked) fail(ENOENT, "entry unlinked");
  return namespace_->positions().at(id);
}

std::vector<NativeFSJournal::Entry> NativeFSJournal::children(std::uint64_t folder) const {
  const std::lock_guard lock(mutex_);
  std::vector<Entry> out;
  for (const auto& entry : state_.entries) {
    if (entry.linked && entry.parentID == folder) out.push_back(entry);
  }
  return out;
}

NativeFSJournal::Listing NativeFSJournal::directoryContents(std::uint64_t folder) const {
  std::uint64_t parent = kRootID;
  {
    const std::lock_guard lock(mutex_);
    if (folder != kRootID) {
      const Entry& entry = require(folder);
      if (!entry.linked || !entry.isFolder()) fail(ENOTDIR, "not a folder");
      parent = entry.parentID;
    }
  }
  return {parent, children(folder)};
}

NativeFSJournal::Entry NativeFSJournal::lookup(std::string_view name, std::uint64_t folder) const {
  const std::lock_guard lock(mutex_);
  if (folder != kRootID) {
    const Entry& entry = require(folder);
    if (!entry.linked || !entry.isFolder()) fail(ENOTDIR, "not a folder");
  }
  if (const Entry* child = namespace_->child(folder, name)) return *child;
  fail(ENOENT, "no such name");
}

crypto::Bytes NativeFSJournal::read(std::uint64_t id, std::uint64_t offset, std::size_t count) {
  if (count > kMaxTransfer) fail(EINVAL, "read too large");
  Lock lock(mutex_);
  const Entry& entry = require(id);
  if (entry.isFolder()) fail(EISDIR, "read of a folder");
  if (count == 0) return {};
  std::optional<Snapshot> local = entry.content ? std::optional<Snapshot>(toStore(*entry.content)) : heldSnapshot(id);
  if (local) return readLocal(lock, id, *local, offset, count);
  if (offset >= entry.size) return {};
  if (!entry.file) fail(entry.staleOpen ? ESTALE : EIO, "no remote record");
  const Entry copy = entry;
  const NativeCollection collection = state_.collection;
  crypto::Bytes bytes = readRemote(lock, copy.file->version, collection, offset, count);
  const auto open = opens_.find(id);
  if (offset == 0 && bytes.size() == copy.size && open != opens_.end() && open->second >= 1 && !heldSnapshot(id)) {
    try {
      ensureUnchanged(copy);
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
crypto::Bytes NativeFSJournal::readLocal(Lock& lock, std::uint64_t id, const Snapshot& snapshot,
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

std::optional<NativeCollection> NativeFSJournal::readVersion(const NativeConfirmedVersion& version) const {
  if (publicationReadCollection_ && state_.prepared &&
      publicationReadCollection_->checkpoint == state_.prepared->candidate) {
    const auto file = NativeCollectionFiles::file(*publicationReadCollection_, version.fileID);
    if (file && file->version == version) return publicationReadCollection_;
  }
  const auto file = NativeCollectionFiles::file(state_.collection, version.fileID);
  if (file && file->version == version) return state_.collection;
  return std::nullopt;
}

// The service opens no session on an authority that another installation
// replaced (by its recovery, an enrolment or a rotation) and answers with
// unavailability until this one takes up the new authority. The refresh
// loop does so within seconds, but a read that comes first need not fail
// for it: it joins or runs one refresh and is tried once more, with the
// reader of whatever access that refresh left. Never more than once, so a
// service that keeps refusing ends the read; a refresh that fails ends it
// with the read's own failure.
crypto::Bytes NativeFSJournal::readRemote(Lock& lock, const NativeConfirmedVersion& version,
                                          const NativeCollection& collection, std::uint64_t offset,
                                          std::size_t count) {
  try {
    return readRemoteOnce(lock, version, collection, offset, count);
  } catch (const NativeFailure& failure) {
    if (failure.kind() != NativeFailure::Kind::unavailable || !refreshedForRead(lock)) throw;
  }
  return readRemoteOnce(lock, version, collection, offset, count);
}

bool NativeFSJournal::refreshedForRead(Lock& lock) {
  // The slot's own tasks read with the background flag set; one of them
  // would wait here for itself.
  if (NativeTransferBudget::backgroundRead().get()) return false;
  const Unlocked unlocked(lock);
  try {
    refresh(false);
    return true;
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    return false;
  }
}

crypto::Bytes NativeFSJournal::readRemoteOnce(Lock& lock, const NativeConfirmedVersion& version,
                                              const NativeCollection& collection, std::uint64_t offset,
                                              std::size_t count) {
  const NativeDeviceAccess access = state_.access.copy();
  const auto reader = NativeTransferBudget::backgroundRead().get() ? backgroundReader_ : reader_;
  if (!reader) fail(EIO, "no reader");
  const NativeCollection source = readVersion(version).value_or(collection);
  NativeRangeReading::CollectionRecovery recovery{
      readRecoveryOwner_, [this, version, access = std::make_shared<const NativeDeviceAccess>(access.copy())](
                              const NativeCheckpoint& failed) { return recoverReadCollection(failed, version, *access); }};
  if (isCancelled()) throw Cancelled();
  const Uuid waiter = Uuid::random();
  crypto::Bytes bytes;
  try {
    const Unlocked unlocked(lock);
    const std::stop_callback onCancel(currentStopToken(), [reader, waiter] { reader->scheduleCancel(waiter); });
    bytes = reader->read(version, source, offset, count, recovery, waiter);
  } catch (const NativeSignedHTTP::Status& status) {
    if (!isTransferStatus(status, 403)) throw;
    frozenReadAt_ = clock_.wallNow();
    timelineRead_.reset();
    if (hooks_.changed) hooks_.changed(Change{});
    throw NativeContentsFrozen();
  }
  if (isCancelled()) throw Cancelled();
  return bytes;
}

std::optional<NativeCollection> NativeFSJournal::recoverReadCollection(const NativeCheckpoint& failed,
                                                                       const NativeConfirmedVersion& version,
                                                                       const NativeDeviceAccess& access) {
  Lock lock(mutex_);
  const auto lost = [&] { return stopping_ || !writer_ || !(state_.access == access); };
  for (;;) {
    if (isCancelled()) throw Cancelled();
    if (lost()) return std::nullopt;
    if (auto served = readVersion(version);
        served && !(served->checkpoint == failed) &&
        (!state_.prepared || served->checkpoint == state_.prepared->candidate)) {
      return served;
    }
    if (!state_.prepared) return std::nullopt;
    const NativePreparedMutation mutation = *state_.prepared;
    const NativeCheckpoint standing = state_.collection.checkpoint;
    const auto moved = [&] { return !state_.prepared || state_.prepared->operationID != mutation.operationID; };
    // A remote call: true with `out` set, false when the loop starts again,
    // none when recovery gives up.
    enum class Outcome { done, again, none };
    const auto ask = [&](auto&& call) -> Outcome {
      try {
        auto remote = hooks_.makeRemote ? hooks_.makeRemote(client_) : nullptr;
        if (!remote) return Outcome::none;
        const Unlocked unlocked(lock);
        call(*remote);
        return Outcome::done;
      } catch (const Cancelled&) {
        throw;
      } catch (const NativeSignedHTTP::Status& status) {
        if (isCancelled()) throw Cancelled();
        if (!isTransferStatus(status, 409) || lost()) return Outcome::none;
        return moved() || !(state_.collection.checkpoint == standing) ? Outcome::again : Outcome::none;
      } catch (...) {
        if (isCancelled()) throw Cancelled();
        return Outcome::none;
      }
    };
    NativeResolution resolution;
    Outcome outcome = ask([&](NativeFSRemote& remote) { resolution = remote.committedCollection(mutation); });
    if (outcome == Outcome::again) continue;
    if (outcome == Outcome::none || lost()) return std::nullopt;
    if (moved()) continue;
    if (resolution.kind == NativeResolution::Kind::unseen || !resolution.collection) {
      auto served = readVersion(version);
      if (served && !(served->checkpoint == failed)) return served;
      return std::nullopt;
    }
    const NativeCollection committed = *resolution.collection;
    const auto file = NativeCollectionFiles::file(committed, version.fileID);
    if (!file || !(file->version == version)) return std::nullopt;
    NativeCollection loaded;
    outcome = ask([&](NativeFSRemote& remote) { loaded = remote.collection(committed.checkpoint); });
    if (outcome == Outcome::again) continue;
    if (outcome == Outcome::none) return std::nullopt;
    auto sortedEntries = [](std::vector<NativeCatalogEntry> entries) {
      NativeCatalogEntry::sortByIdentifier(entries);
      return entries;
    };
    try {
      if (!(loaded.checkpoint == committed.checkpoint) || loaded.projection() != committed.projection() ||
          sortedEntries(loaded.entries) != sortedEntries(committed.entries)) {
        return std::nullopt;
      }
    } catch (...) {
      return std::nullopt;
    }
    if (lost()) return std::nullopt;
    if (moved()) continue;
    publicationReadCollection_ = loaded;
    return loaded;
  }
}

void NativeFSJournal::refreshReaders() {
  const std::lock_guard lock(mutex_);
  if (transportAccess_ == state_.access) return;
  publicationReadCollection_.reset();
  auto client = hooks_.makeClient ? hooks_.makeClient(state_.access) : nullptr;
  client_ = std::move(client);
  reader_ = hooks_.makeReader ? hooks_.makeReader(client_) : nullptr;
  transportAccess_ = state_.access.copy();
  backgroundReader_ = hooks_.makeReader ? hooks_.makeReader(client_) : nullptr;
}

// ---- Local content and writes ------------------------------------------

void NativeFSJournal::withLocalContent(Lock& lock, const Entry& entry, bool replacing, const Body& body) {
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
      const NativeCollection collection = state_.collection;
      const NativeDeviceAccess access = state_.access.copy();
      const NativeConfirmedVersion version = entry.file->version;
      Snapshot copied;
      current = copied;
      while (copied.size < version.size) {
        if (isCancelled()) throw Cancelled();
        const std::uint64_t count = std::min(kCopyChunk, version.size - copied.size);
        const crypto::Bytes bytes = readRemote(lock, version, collection, copied.size, count);
        ensureUnchanged(entry);
        if (!writer_ || !(state_.access == access) || bytes.size() != count) fail(EAGAIN, "changed while copying");
        const Snapshot next = store.write(bytes, static_cast<std::int64_t>(copied.size), copied);
        store.pins[pin] = next;
        release(entry.id, copied);
        copied = next;
        current = copied;
      }
      hook("base-content");
      base = copied;
    }
    body(lock, store, *base);
  } catch (...) {
    cleanUp();
    throw;
  }
  cleanUp();
}

void NativeFSJournal::commitContent(Lock& lock, std::uint64_t id, const Snapshot& snapshot, std::uint64_t generation,
                                    NativeFSContentStore& store, NativeCollectionStore::Batch& pages,
                                    std::optional<NativeReferenceSeconds> modified) {
  const Entry& entry = require(id);
  if (entry.immutable) fail(EROFS, "immutable");
  if (entry.generation != generation) fail(EAGAIN, "entry changed");
  Edit edit(*this);
  Entry& changed = edit.entry(id);
  if (changed.staleOpen) {
    edit.markUnasked();
    changed.name = NativeConflictName::make(changed.name, state_.entries, kRootID);
    changed.parentID = kRootID;
    changed.linked = true;
    changed.file.reset();
    changed.staleOpen = false;
    ++edit.state().conflictCopies;
  }
  changed.content = toRecord(snapshot);
  changed.size = snapshot.size;
  ++changed.generation;
  changed.modified = modified.value_or(now());
  // The content's pages become durable with the state's, in one round.
  persist(lock, edit, {&pages, [&] {
                        store.reportDurable(pages);
                        hook("content-durable");
                      }});
}

void NativeFSJournal::changeContent(
    Lock& lock, std::uint64_t id, bool replacing,
    const std::function<Snapshot(NativeFSContentStore&, const Snapshot&, NativeCollectionStore::Batch&)>& change,
    std::optional<NativeReferenceSeconds> modified) {
  const Entry copy = require(id);
  const NativeDeviceAccess access = state_.access.copy();
  withLocalContent(lock, copy, replacing, [&](Lock& held, NativeFSContentStore& store, const Snapshot& base) {
    if (!(state_.access == access)) fail(EAGAIN, "access changed");
    NativeCollectionStore::Batch pages = store.newBatch();
    const Snapshot next = change(store, base, pages);
    try {
      commitContent(held, id, next, copy.generation, store, pages, modified);
    } catch (...) {
      release(id, next);
      throw;
    }
    release(id, next);
  });
}

void NativeFSJournal::write(std::uint64_t id, std::int64_t offset, crypto::ByteView bytes) {
  const Extent extent{offset, bytes};
  write(id, std::span(&extent, 1), std::nullopt);
}

void NativeFSJournal::write(std::uint64_t id, std::span<const Extent> extents, std::optional<WallTime> modified) {
  Lock lock(mutex_);
  const Entry& entry = require(id);
  if (entry.immutable) fail(EROFS, "immutable");
  if (entry.isFolder()) fail(EISDIR, "write to a folder");
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < extents.size(); ++k) {
    const Extent& extent = extents[k];
    const auto length = static_cast<std::int64_t>(extent.data.size());
    total += extent.data.size();
    if (extent.data.size() > kMaxTransfer || total > kMaxTransfer || extent.offset < 0 ||
        extent.offset > std::numeric_limits<std::int64_t>::max() - length) {
      fail(EFBIG, "write out of range");
    }
    if (k > 0 && extent.offset < extents[k - 1].offset + static_cast<std::int64_t>(extents[k - 1].data.size())) {
      fail(EINVAL, "overlapping writes");
    }
  }
  if (total == 0) return;
  // Content written from the start over the whole old size needs none of
  // the old bytes.
  const bool replacing = extents.front().offset == 0 && extents.front().data.size() >= entry.size;
  std::optional<NativeReferenceSeconds> recorded;
  if (modified) recorded = referenceSeconds(*modified);
  changeContent(
      lock, id, replacing,
      [&](NativeFSContentStore& store, const Snapshot& base, NativeCollectionStore::Batch& pages) {
        return store.write(extents, base, pages);
      },
      recorded);
}

void NativeFSJournal::truncate(std::uint64_t id, std::int64_t size) {
  if (size < 0) fail(EFBIG, "negative size");
  Lock lock(mutex_);
  const Entry& entry = require(id);
  if (entry.immutable) fail(EROFS, "immutable");
  if (entry.isFolder()) fail(EISDIR, "truncate of a folder");
  changeContent(lock, id, size == 0,
                [&](NativeFSContentStore& store, const Snapshot& base, NativeCollectionStore::Batch& pages) {
                  return store.truncate(base, size, pages);
                });
}

// ---- Attributes and opens ----------------------------------------------

void NativeFSJournal::setAttributes(std::uint64_t id, std::optional<std::uint32_t> mode,
                                    std::optional<WallTime> modified) {
  Lock lock(mutex_);
  const Entry& entry = require(id);
  if (entry.immutable) fail(EROFS, "immutable");
  Edit edit(*this);
  Entry& changed = edit.entry(id);
  if (mode) changed.mode = *mode & 0777;
  if (modified) changed.modified = referenceSeconds(*modified);
  persist(lock, edit);
}

void NativeFSJournal::setXattr(const std::string& name, const std::optional<crypto::Bytes>& value, std::uint64_t id,
                               int policy) {
  Lock lock(mutex_);
  const Entry& entry = require(id);
  if (entry.immutable) fail(EROFS, "immutable");
  const bool present = entry.xattrs.contains(name);
  if (present && policy == 1) fail(EEXIST, "attribute exists");
  if (!present && (policy == 2 || !value)) fail(ENODATA, "no such attribute");
  Edit edit(*this);
  Entry& changed = edit.entry(id);
  if (value) {
    changed.xattrs[name] = *value;
  } else {
    changed.xattrs.erase(name);
  }
  std::size_t bytes = 0;
  for (const auto& [key, data] : changed.xattrs) bytes += key.size() + data.size();
  if (changed.xattrs.size() > kMaxAttributes || bytes > kMaxAttributeBytes) fail(E2BIG, "attributes too large");
  persist(lock, edit);
}

void NativeFSJournal::open(std::uint64_t id, bool forWriting) {
  const std::lock_guard lock(mutex_);
  const Entry& entry = require(id);
  if (forWriting && entry.immutable) fail(EROFS, "immutable");
  ++opens_[id];
}

void NativeFSJournal::close(std::uint64_t id) {
  const Lock lock(mutex_);
  int& count = opens_[id];
  count = std::max(0, count - 1);
  if (count == 0) {
    if (const auto found = chunks_.find(id); found != chunks_.end() && found->second->held) {
      const Snapshot held = *found->second->held;
      found->second->held.reset();
      release(id, held);
    }
  }
  scheduleRetry(lock);
}

// ---- Open-file pinning -------------------------------------------------

void NativeFSJournal::pinOpenContent(Lock& lock, const Entry& entry) {
  const auto open = opens_.find(entry.id);
  if (open == opens_.end() || open->second < 1) return;
  if (heldSnapshot(entry.id)) return;
  if (pinning_.contains(entry.id)) fail(EAGAIN, "pin running");
  pinning_[entry.id] = entry.generation;
  const NativeDeviceAccess access = state_.access.copy();
  try {
    withLocalContent(lock, entry, false, [&](Lock&, NativeFSContentStore& store, const Snapshot& snapshot) {
      const Entry* current = find(entry.id);
      if (!current) fail(ENOENT, "entry gone");
      if (!(state_.access == access) || current->generation != entry.generation || current->file != entry.file ||
          current->linked != entry.linked) {
        fail(EAGAIN, "entry changed while pinning");
      }
      const auto still = opens_.find(entry.id);
      if (still != opens_.end() && still->second >= 1 && !store.held) store.held = snapshot;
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

// ---- Create, remove, rename --------------------------------------------

NativeFSJournal::Entry NativeFSJournal::create(const std::string& name, bool folder, std::uint64_t parent,
                                               std::uint32_t mode) {
  Lock lock(mutex_);
  if (parent != kRootID) {
    const Entry& container = require(parent);
    if (!container.linked || !container.isFolder()) fail(ENOTDIR, "parent not a folder");
  }
  if (!NativeProfile::isValidName(name)) fail(EINVAL, "invalid name");
  if (namespace_->child(parent, name)) fail(EEXIST, "name taken");
  if (state_.entries.size() >= kMaxEntries || namespace_->linkedCount() >= kMaxLinked) fail(ENOSPC, "volume full");
  Edit edit(*this);
  Entry created;
  if (folder) {
    created.folderID = NativeProfile::randomBytes(32);
  } else {
    created.content = NativeFSContentSnapshot{0, std::nullopt};
  }
  created.id = state_.nextID;
  created.name = name;
  created.linked = true;
  created.mode = mode & 0777;
  created.modified = now();
  created.parentID = parent;
  edit.append(created);
  ++edit.state().nextID;
  persist(lock, edit);
  return created;
}

void NativeFSJournal::remove(std::uint64_t id, const std::string& name, std::uint64_t from) {
  Lock lock(mutex_);
  const Entry captured = require(id);
  if (captured.immutable || !captured.linked || captured.parentID != from || !NativeName::equal(captured.name, name)) {
    fail(EROFS, "not the named item");
  }
  if (captured.isFolder()) {
    for (const auto& entry : state_.entries) {
      if (entry.linked && entry.parentID == id) fail(ENOTEMPTY, "folder not empty");
    }
  } else {
    pinOpenContent(lock, captured);
  }
  const Entry& current = require(id);
  if (!current.linked || !NativeName::equal(current.name, name) || current.parentID != from ||
      current.generation != captured.generation) {
    fail(EAGAIN, "item changed");
  }
  Edit edit(*this);
  Entry& removed = edit.entry(id);
  removed.linked = false;
  if (!removed.content) {
    if (const auto held = heldSnapshot(id)) removed.content = toRecord(*held);
  }
  persist(lock, edit);
}

void NativeFSJournal::localize(Lock& lock, const Entry& entry) {
  const NativeDeviceAccess access = state_.access.copy();
  withLocalContent(lock, entry, false, [&](Lock& held, NativeFSContentStore& store, const Snapshot& snapshot) {
    if (!(state_.access == access)) fail(EAGAIN, "journal re-seeded");
    NativeCollectionStore::Batch none = store.newBatch();  // the content is durable already
    commitContent(held, entry.id, snapshot, entry.generation, store, none);
  });
}

void NativeFSJournal::rename(std::uint64_t id, std::uint64_t from, const std::string& name,
                             const std::string& newName, std::uint64_t to, std::optional<std::uint64_t> over) {
  Lock lock(mutex_);
  const auto requireDestination = [&] {
    if (to == kRootID) return;
    const Entry& destination = require(to);
    if (!destination.isFolder() || !destination.linked) fail(ENOTDIR, "destination not a folder");
  };
  const auto isCurrentItem = [&](const Entry& item) {
    return item.linked && item.parentID == from && NativeName::equal(item.name, name);
  };
  // Validation.
  if (!NativeProfile::isValidName(newName)) fail(EINVAL, "invalid name");
  requireDestination();
  const Entry& item = require(id);
  if (item.isFolder() && to != kRootID) {
    std::set<std::uint64_t> visited;
    for (std::uint64_t walk = to; walk != kRootID;) {
      if (walk == id || !visited.insert(walk).second) fail(EINVAL, "folder into its own subtree");
      walk = require(walk).parentID;
    }
  }
  if (item.immutable || !isCurrentItem(item)) fail(EROFS, "not the named item");
  if (NativeName::equal(newName, name) && to == from) return;

  // Every file of the moved subtree gets local content first.
  std::vector<std::uint64_t> remoteOnly;
  for (const auto& entry : state_.entries) {
    if (entry.linked && !entry.isFolder() && !entry.content && isInSubtree(*namespace_, entry, id)) {
      remoteOnly.push_back(entry.id);
    }
  }
  std::exception_ptr unreachable;
  for (const std::uint64_t file : remoteOnly) {
    const Entry* entry = find(file);
    if (!entry) fail(ENOENT, "entry gone");
    try {
      localize(lock, Entry(*entry));
    } catch (const NativeContentsFrozen&) {
      // Stays remote-only; the move itself needs no content.
    } catch (const TransportError&) {
      // The same while the service is out of reach: a move made offline
      // is published, metadata only, once the service is back.
      unreachable = std::current_exception();
    }
  }

  // Placement rules of the system folders.
  Entry moved = require(id);
  const bool intoSystemArea =
      to == kRootID ? moved.isFolder() && NativeFSNamespace::isSystemFolderName(newName)
                    : namespace_->isUnderSystemFolder(require(to));
  if (moved.isFolder() && intoSystemArea && !namespace_->isUnderSystemFolder(moved)) {
    fail(EOPNOTSUPP, "folder into the temporary area");
  }
  if (to != kRootID && intoSystemArea && moved.file && !moved.content) {
    localize(lock, moved);
    moved = require(id);
  }

  // Target checks.
  requireDestination();
  if (!isCurrentItem(moved)) fail(EAGAIN, "item changed");
  const auto findTarget = [&]() -> std::optional<Entry> {
    const Entry* entry = namespace_->child(to, newName);
    return entry ? std::optional<Entry>(*entry) : std::nullopt;
  };
  const std::optional<Entry> target = findTarget();
  if (target ? !over || *over != target->id : over.has_value()) fail(EAGAIN, "replaced item differs");
  if (target) {
    if (target->immutable) fail(EROFS, "target immutable");
    if (target->isFolder() && !moved.isFolder()) fail(EISDIR, "file over a folder");
    if (!target->isFolder() && moved.isFolder()) fail(ENOTDIR, "folder over a file");
    if (target->isFolder()) {
      for (const auto& entry : state_.entries) {
        if (entry.linked && entry.parentID == target->id) fail(ENOTEMPTY, "target folder not empty");
      }
    } else {
      pinOpenContent(lock, *target);
    }
  }

  // Final check and commit.
  const Entry item2 = require(id);
  const std::optional<Entry> target2 = findTarget();
  requireDestination();
  if (!isCurrentItem(item2) || item2.generation != moved.generation ||
      target.has_value() != target2.has_value() ||
      (target && (target->id != target2->id || target->generation != target2->generation))) {
    fail(EAGAIN, "changed while renaming");
  }
  if (target2 && !item2.isFolder() && item2.file && !item2.content) {
    // The moved file's content could not be fetched: swapping records now
    // would show the target's content under the new name and publish the
    // deletion of the moved file's own.
    if (unreachable) std::rethrow_exception(unreachable);
    throw NativeContentsFrozen();
  }
  Edit edit(*this);
  std::optional<Upload>& upload = edit.state().upload;
  Entry& renamed = edit.entry(id);
  if (target2) {
    Entry& replaced = edit.entry(target2->id);
    replaced.linked = false;
    if (!replaced.content) {
      if (const auto held = heldSnapshot(replaced.id)) replaced.content = toRecord(*held);
    }
    if (!item2.isFolder()) {
      renamed.file = target2->file;
      replaced.file = item2.file;
      replaced.replacementRetirement = true;
      if (upload) {
        if (upload->owner == target2->id) {
          upload->owner = id;
        } else if (upload->owner == id) {
          upload->owner = target2->id;
        }
      }
    }
  }
  renamed.name = newName;
  renamed.parentID = to;
  ++renamed.generation;
  persist(lock, edit);
}

// ---- Failures, usage and status ----------------------------------------

std::string NativeFSJournal::failureWord(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const NativeStorageFailure& failure) {
    switch (failure.value()) {
      case NativeStorageFailure::Case::authentication:
        return "authentication";
      case NativeStorageFailure::Case::capacity:
        return "capacity";
      case NativeStorageFailure::Case::maintenance:
        return "maintenance";
      default:
        return "unavailable";
    }
  } catch (const PosixError& failure) {
    return failure.errnoValue() == ENOSPC ? "local-space" : "unavailable";
  } catch (const TransportError&) {
    return "network";
  } catch (...) {
    return "unavailable";
  }
}

void NativeFSJournal::recordFailure(std::exception_ptr error) {
  std::string word = failureWord(error);
  const std::lock_guard lock(mutex_);
  authenticationRejected_ = word == "authentication";
  lastFailure_ = std::move(word);
}

std::optional<std::string> NativeFSJournal::lastFailure() const {
  const std::lock_guard lock(mutex_);
  return lastFailure_;
}

bool NativeFSJournal::authenticationRejected() const {
  const std::lock_guard lock(mutex_);
  return authenticationRejected_;
}

void NativeFSJournal::recordUsage(const NativeUsage& usage, const NativeDeviceAccess& access,
                                  const NativeCheckpoint& checkpoint) {
  const std::lock_guard lock(mutex_);
  if (isCancelled() || stopping_ || !writer_) return;
  if (!(state_.access == access) || !(state_.collection.checkpoint == checkpoint)) return;
  remoteUsage_ = usage;
  updateCapacity();
}

void NativeFSJournal::refreshUsage() {
  Lock lock(mutex_);
  const NativeCheckpoint checkpoint = state_.collection.checkpoint;
  auto remote = hooks_.makeRemote ? hooks_.makeRemote(client_) : nullptr;
  if (!remote) fail(EIO, "no remote adapter");
  NativeUsage usage;
  {
    const Unlocked unlocked(lock);
    usage = remote->storageState(checkpoint);
  }
  remoteUsage_ = usage;
  updateCapacity();
  lastRefresh_ = clock_.wallNow();
  lastFailure_.reset();
  authenticationRejected_ = false;
  if (timelineRead_ && timelineRead_->usage == remoteUsage_ && clock_.now() - timelineRead_->at < kTimelinePacing) {
    return;
  }
  lock.unlock();
  try {
    refreshTimeline();
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    // The timeline is read again on the next refresh.
  }
}

void NativeFSJournal::refreshTimeline() {
  Lock lock(mutex_);
  timelineRead_ = TimelineRead{clock_.now(), remoteUsage_};
  const NativeCheckpoint checkpoint = state_.collection.checkpoint;
  auto remote = hooks_.makeRemote ? hooks_.makeRemote(client_) : nullptr;
  if (!remote) fail(EIO, "no remote adapter");
  NativeStorageTimeline timeline;
  {
    const Unlocked unlocked(lock);
    timeline = remote->storageTimeline(checkpoint);
  }
  if (remoteTimeline_ && *remoteTimeline_ == timeline) return;
  remoteTimeline_ = timeline;
  if (hooks_.changed) hooks_.changed(Change{});
}

std::optional<NativeUsage> NativeFSJournal::remoteUsage() const {
  const std::lock_guard lock(mutex_);
  return remoteUsage_;
}

std::optional<NativeStorageTimeline> NativeFSJournal::remoteTimeline() const {
  const std::lock_guard lock(mutex_);
  return remoteTimeline_;
}

std::optional<WallTime> NativeFSJournal::frozenReadAt() const {
  const std::lock_guard lock(mutex_);
  return frozenReadAt_;
}

std::optional<WallTime> NativeFSJournal::lastRefresh() const {
  const std::lock_guard lock(mutex_);
  return lastRefresh_;
}

NativeFSStatus NativeFSJournal::status() const {
  NativeFSObserved observed;
  observed.admitted = admitted();
  // A walk of the journal directory: never under the mutex. The status is
  // asked for every second while the menu is open; directories in which
  // nothing changed since the last one are not listed again.
  const std::int64_t allocation = NativeFSJournalStore(context_.journalDirectory).allocatedBytes(allocation_);
  const std::lock_guard lock(mutex_);
  observed.usage = remoteUsage_;
  if (lastRefresh_) observed.lastRefresh = referenceSeconds(*lastRefresh_);
  observed.failure = lastFailure_;
  observed.authenticationRejected = authenticationRejected_;
  observed.timeline = remoteTimeline_;
  if (frozenReadAt_) observed.frozenReadAt = referenceSeconds(*frozenReadAt_);
  NativeFSStatus status(allocation, state_, *namespace_, observed);
  if (unanswered_ && state_.prepared && state_.prepared->operationID == unanswered_->operationID) {
    status.unconfirmed = unanswered_->paths;
  }
  return status;
}

std::optional<double> NativeFSJournal::admitted() const {
  const std::lock_guard lock(admittedLock_);
  return admitted_;
}

void NativeFSJournal::setAdmitted(std::optional<double> value) {
  const std::lock_guard lock(admittedLock_);
  admitted_ = value;
}

void NativeFSJournal::mapStorageFailure(std::exception_ptr fallback, const std::function<void()>& body) {
  try {
    body();
  } catch (const CoreError& error) {
    if (error.code() != CoreError::Code::StorageFailed) std::rethrow_exception(fallback);
    switch (error.kind()) {
      case StorageKind::noSpace:
        fail(ENOSPC, "no space");
      case StorageKind::permissionDenied:
        fail(EACCES, "permission denied");
      case StorageKind::readOnly:
        fail(EROFS, "read-only");
      default:
        fail(EIO, "storage failed");
    }
  } catch (...) {
    std::rethrow_exception(fallback);
  }
}

// ---- Upload preparation ------------------------------------------------

NativePreparedMutation NativeFSJournal::preparePayload(const Entry& requested) {
  Lock lock(mutex_);
  const Entry fresh = require(requested.id);
  if (!fresh.content && !heldSnapshot(fresh.id)) fail(EIO, "no local content");
  std::optional<NativePreparedMutation> mutation;
  withLocalContent(lock, fresh, false, [&](Lock& held, NativeFSContentStore& store, const Snapshot& base) {
    const NativeCollection collection = state_.collection;
    const NativeDeviceAccess access = state_.access.copy();
    const auto revalidate = [&] {
      if (stopping_ || !writer_ || !(state_.access == access) ||
          !(state_.collection.checkpoint == collection.checkpoint)) {
        fail(EAGAIN, "journal changed during preparation");
      }
      ensureUnchanged(fresh);
    };
    const fs::path staging = context_.journalDirectory / Uuid::random().text();
    if (::mkdir(staging.c_str(), 0700) != 0) throwErrno("mkdir staging");
    try {
      // The content is read, encrypted and written to the staging
      // directory with the mutex released: the snapshot is pinned, and
      // reads, writes and namespace changes of the volume go on meanwhile.
      // What they changed is checked after each block.
      const auto eio = std::make_exception_ptr(PosixError(EIO, "payload"));
      std::shared_ptr<CreateSession> session;
      {
        Unlocked unlocked(held);
        mapStorageFailure(eio, [&] { session = NativePreparedPayload::beginSession(base.size, staging); });
      }
      crypto::Sha256 digest;
      for (std::uint64_t offset = 0; offset < base.size;) {
        if (isCancelled()) throw Cancelled();
        const std::uint64_t count = std::min(base.size - offset, kPreparationBlock);
        {
          Unlocked unlocked(held);
          crypto::Bytes bytes = store.read(base, offset, count);
          if (bytes.size() < count) fail(EIO, "short content read");
          digest.update(bytes);
          appendMappingStorageErrors(eio, *session, std::move(bytes));
        }
        offset += count;
        hook("preparation-block");
        revalidate();
      }
      if (isCancelled()) throw Cancelled();
      const crypto::Digest sum = digest.finish();
      const NativeSourceDescriptor source{base.size, crypto::Bytes(sum.begin(), sum.end())};
      NativePreparedPayload payload;
      {
        Unlocked unlocked(held);
        payload = NativePreparedPayload::finish(*session, source, staging);
        NativeProfile::syncDirectory(staging);
        NativeProfile::syncDirectory(context_.journalDirectory);
      }
      revalidate();

      // Signing and sealing the revision runs off the mutex.
      auto task = startTask([file = fresh.file, access = access.copy(), payload = std::move(payload), collection,
                             staging] {
        if (isCancelled()) throw Cancelled();
        const crypto::Bytes parentID = file ? file->parentID : access.rootDirectoryID;
        const std::string name = file ? file->name : std::string(kStagingNamePrefix) + Uuid::random().text();
        const std::optional<NativeConfirmedVersion> base = file ? std::optional(file->version) : std::nullopt;
        using Change = NativeCatalogRevision::Change;
        return NativeCatalogRevision::prepare(Change::content(parentID, name, base, payload), collection, access,
                                              staging);
      });
      NativePreparedMutation built;
      std::exception_ptr failure;
      {
        Unlocked unlocked(held);
        try {
          built = task.wait();
        } catch (...) {
          // A cancelled wait: end the build here rather than under the mutex.
          failure = std::current_exception();
          task.cancel();
          try {
            task.join();
          } catch (...) {
          }
        }
      }
      if (failure) std::rethrow_exception(failure);
      if (isCancelled()) throw Cancelled();
      revalidate();
      mutation = std::move(built);
    } catch (...) {
      std::error_code ignored;
      fs::remove_all(staging, ignored);
      throw;
    }
  });
  return std::move(*mutation);
}

// ---- Pruning -----------------------------------------------------------

void NativeFSJournal::pruneContentDirectories() {
  Lock lock(mutex_);
  const fs::path& directory = context_.journalDirectory;

  // Entries nothing refers to any more. The state (its catalog too) is
  // copied only when there is one to drop.
  const auto dead = [&](const Entry& entry) {
    if (entry.linked || entry.file) return false;
    if (const auto open = opens_.find(entry.id); open != opens_.end() && open->second != 0) return false;
    return !state_.upload || (state_.upload->id != entry.id && state_.upload->owner != entry.id);
  };
  if (std::any_of(state_.entries.begin(), state_.entries.end(), dead)) {
    State next = state_;
    std::erase_if(next.entries, dead);
    persist(lock, std::move(next));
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
    if (namespace_->entry(*id)) continue;
    if (const auto open = chunks_.find(*id); open != chunks_.end() && !open->second->liveSnapshots().empty()) {
      continue;
    }
    // Another pruning may be removing it already.
    if (!pruning_.insert(name).second) continue;
    chunks_.erase(*id);
    gone.push_back(name);
  }
  std::exception_ptr failure;
  {
    const Unlocked unlocked(lock);
    try {
      for (const std::string& name : gone) {
        hook("content-prune");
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
  if (state_.prepared) {
    for (const std::string& url : state_.prepared->immutableFiles) {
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
  needsRetirement_ = false;
}

}  // namespace riduve

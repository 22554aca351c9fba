// Stage labels told to the boundary hook, in the order an operation can
// reach them: "chunk-read", "chunk-durable" (content stores),
// "base-content" (remote content copied into a local store),
// "content-durable" (new content written, before it is installed),
// "snapshot-pages", "snapshot-installed" (state installation),
// "snapshot-durable" (the new state installed and in force),
// "preparation-block" (one block of an upload's payload encrypted);
// "content-sweep" (told without the mutex, before the background pass
// sweeps one content store); "content-prune" (told without the mutex,
// before pruning removes the content directory of an entry that is gone);
// "sync-joined" (told without the mutex, once a sync has taken the task
// under way in the slot as the one it waits for).
#include "extension/journal/journal_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "extension/publication/catalog_revision.h"
#include "extension/publication/recent_deletions.h"
#include "platform/log/log.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_source.h"
#include "shared/foundation/posix_error.h"
#include "shared/fs/fs_status.h"
#include "shared/fs/journal_store.h"

namespace riduve {

namespace fs = std::filesystem;

namespace {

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

// What a file system shows of an entry is as it was: a change of its
// published record or of where its content is held.
bool showsAsBefore(const NativeFSJournalRecords::Entry& was, const NativeFSJournalRecords::Entry& now) {
  return was.name == now.name && was.parentID == now.parentID && was.linked == now.linked && was.size == now.size &&
         was.generation == now.generation && was.mode == now.mode && was.modified == now.modified &&
         was.immutable == now.immutable && was.xattrs == now.xattrs && was.isFolder() == now.isFolder();
}

}  // namespace



// ---- Construction ------------------------------------------------------

NativeFSJournalState::NativeFSJournalState(const NativeFSJournalContext& context, const NativeFSJournalHooks& hooks,
                                           Clock& clock, Observer& observer)
    : context_(context), hooks_(hooks), clock_(clock), observer_(observer) {
  capacity_.setValue({kMaxLinked, journal::kFileAllowance, 0});
  const fs::path& directory = context.journalDirectory;
  if (!pathExists(directory) && ::mkdir(directory.c_str(), 0700) != 0) throwErrno("mkdir journal");
  ::close(NativeSource::openDirectory(directory, true));
  auto lease = std::make_unique<NativeFSJournalStore::Lease>(directory, true);
  auto pages = std::make_unique<NativeCollectionStore>(directory, context.access);
  NativeFSJournalStore store(directory);
  const bool anchored = pathExists(directory / NativeFSJournalStore::kAnchorName);
  State loaded = anchored ? store.readState(context.run, context.access, *pages)
                          : store.writeSeed(context.collection, context.run, context.access, *pages, clock_);
  if (!context.access.sharesJournal(loaded.access)) throw NativeFailure::validation(journal::kStoreUnit, kForeignAccess);

  writer_ = std::make_unique<NativeFSJournalWriter>(std::move(store), std::move(lease), std::move(pages));
  // Room is taken on the disk only where the journal measures the disk
  // itself: a figure of the tests' own would not see it go.
  reservation_.start(directory / kPromisedRoomName, !hooks.freeSpace);
  needsRetirement_ = anchored;
  state_ = std::move(loaded);
  namespace_ = std::make_unique<NativeFSNamespace>(state_);
  tally_ = tally(*namespace_);
  updateCapacity();
}

// ---- Room on the disk --------------------------------------------------

std::uint64_t NativeFSJournalState::requireSpace(const SpaceNeed& need) {
  return requireSpace(need, journal::kSpaceReserve);
}

std::uint64_t NativeFSJournalState::requireSpaceFreeing(const SpaceNeed& need) { return requireSpace(need, 0); }

std::uint64_t NativeFSJournalState::requireSpace(const SpaceNeed& need, std::uint64_t reserve) {
  std::uint64_t needed = 0, taken = 0;
  if (const std::uint64_t missing = missingSpace(need, reserve, needed, taken)) throw NativeFSNoRoom(missing);
  // What the check passed goes back to the disk now, just before the
  // change writes it, from the part of its own room still held.
  OwnRoom* own = ownRoom();
  if (own != nullptr && own->kept_ > 0) {
    const std::uint64_t bytes = std::min(own->kept_, taken);
    if (const auto found = promised_.find(own->id_); found != promised_.end()) giveBack(found->second, bytes);
    own->kept_ -= bytes;
    own->released_ += bytes;
  }
  return needed;
}

std::uint64_t NativeFSJournalState::missingSpace(const SpaceNeed& need) const {
  std::uint64_t needed = 0, taken = 0;
  return missingSpace(need, journal::kSpaceReserve, needed, taken);
}

std::uint64_t NativeFSJournalState::missingSpace(const SpaceNeed& need, std::uint64_t reserve, std::uint64_t& needed,
                                                 std::uint64_t& taken) const {
  const std::optional<NativeFSDiskRoom> room = diskRoom(context_, hooks_);
  if (!room) return 0;
  needed = need(room->block);
  taken = saturatingAdd(needed, installBytes(room->block));
  // The room promised is counted as taken, once: the disk's own figure
  // leaves out what the reservation holds of it.
  const std::uint64_t have = saturatingAdd(room->available, reservation_.allocated());
  const OwnRoom* own = ownRoom();
  const std::uint64_t mine = own != nullptr ? std::min(own->bytes_, claimed_) : 0;
  std::uint64_t wanted = saturatingAdd(taken, claimed_ - mine);
  // Room the disk holds for this change was found with the reserve left
  // free: what took the reserve since is another program.
  if (own == nullptr || !own->held_ || taken > mine) wanted = saturatingAdd(wanted, reserve);
  return have < wanted ? wanted - have : 0;
}

// ---- Room promised -----------------------------------------------------

void NativeFSJournalState::promise(std::uint64_t id, std::uint64_t bytes) {
  Promised& promised = promised_[id];
  claimed_ = claimed_ - promised.bytes + bytes;
  promised.bytes = bytes;
  if (promised.held >= bytes) {
    giveBack(promised, promised.held - bytes);
    return;
  }
  try {
    if (reservation_.grow(bytes - promised.held)) promised.held = bytes;
  } catch (...) {
    keepPromise(id);
    throw;
  }
}

void NativeFSJournalState::keepPromise(std::uint64_t id) { takePromise(id); }

std::uint64_t NativeFSJournalState::takePromise(std::uint64_t id) {
  const auto found = promised_.find(id);
  if (found == promised_.end()) return 0;
  const std::uint64_t bytes = found->second.bytes;
  giveBack(found->second, found->second.held);
  claimed_ -= bytes;
  promised_.erase(found);
  return bytes;
}

std::uint64_t NativeFSJournalState::promised(std::uint64_t id) const {
  const auto found = promised_.find(id);
  return found != promised_.end() ? found->second.bytes : 0;
}

void NativeFSJournalState::endPromises() {
  for (const auto& [id, promised] : promised_) claimed_ -= promised.bytes;
  promised_.clear();
  reservation_.end();
}

void NativeFSJournalState::giveBack(Promised& promised, std::uint64_t bytes) {
  bytes = std::min(bytes, promised.held);
  if (bytes == 0) return;
  reservation_.shrink(bytes);
  promised.held -= bytes;
}

NativeFSJournalState::OwnRoom* NativeFSJournalState::ownRoom() const {
  const std::thread::id thread = std::this_thread::get_id();
  for (OwnRoom* own : own_) {
    if (own->thread_ == thread) return own;
  }
  return nullptr;
}

NativeFSJournalState::OwnRoom::OwnRoom(NativeFSJournalState& state, std::uint64_t id, std::uint64_t share)
    : state_(state), id_(id) {
  if (const auto found = state.promised_.find(id); found != state.promised_.end()) {
    bytes_ = std::min(share, found->second.bytes);
    held_ = bytes_ > 0 && found->second.held >= bytes_;
  }
  state.own_.push_back(this);
}

void NativeFSJournalState::OwnRoom::release(std::uint64_t later) {
  if (!held_) return;
  kept_ = std::min(later, bytes_);
  const std::uint64_t bytes = bytes_ - kept_ - released_;
  if (const auto found = state_.promised_.find(id_); found != state_.promised_.end()) {
    state_.giveBack(found->second, bytes);
  }
  released_ += bytes;
}

NativeFSJournalState::OwnRoom::~OwnRoom() {
  std::erase(state_.own_, this);
  const auto found = state_.promised_.find(id_);
  if (found == state_.promised_.end()) return;
  Promised& promised = found->second;
  if (!spent_) {
    // Not written: the change took back what it wrote, and its room is
    // held for it again, as far as the disk still has it, until it is
    // tried again or its writes are lost.
    try {
      if (released_ > 0 && state_.reservation_.grow(released_)) promised.held += released_;
    } catch (...) {
      // Held in the count alone.
    }
    return;
  }
  const std::uint64_t bytes = std::min(bytes_, promised.bytes);
  state_.claimed_ -= bytes;
  promised.bytes -= bytes;
  if (promised.bytes == 0) {
    state_.takePromise(id_);
  } else if (promised.held > promised.bytes) {
    state_.giveBack(promised, promised.held - promised.bytes);
  }
}

// ---- The reservation ---------------------------------------------------

void NativeFSJournalState::Reservation::start(const fs::path& path, bool hold) {
  // A process that ended while changes were promised room left it held.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    journalLog().error("The room promised when the volume last stopped could not be given back: %s",
                       std::strerror(errno));
    return;
  }
  if (!hold) return;
  file_ = posix::FileDescriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file_.valid()) {
    journalLog().error("Room for changes cannot be held on the disk: %s", std::strerror(errno));
    return;
  }
  path_ = path;
}

void NativeFSJournalState::Reservation::end() {
  if (!file_.valid()) return;
  file_.reset();
  ::unlink(path_.c_str());
  length_ = 0;
  allocated_ = 0;
}

bool NativeFSJournalState::Reservation::grow(std::uint64_t bytes) {
  if (!file_.valid() || unsupported_) return false;
  if (bytes == 0) return true;
  const auto length = static_cast<off_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<off_t>::max()));
  int result = 0;
  do {
    result = ::fallocate(file_.get(), 0, static_cast<off_t>(length_), length);
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    length_ += bytes;
    measure();
    return true;
  }
  const int error = errno;
  // Blocks a failed call took past the file's end go with it.
  if (::ftruncate(file_.get(), static_cast<off_t>(length_)) == 0) measure();
  if (error == ENOSPC || error == EDQUOT) throw NativeFSNoRoom(bytes);
  if (error == EOPNOTSUPP || error == ENOSYS) {
    unsupported_ = true;
  } else {
    journalLog().error("Room promised to a change could not be held on the disk: %s", std::strerror(error));
  }
  return false;
}

void NativeFSJournalState::Reservation::shrink(std::uint64_t bytes) {
  if (!file_.valid()) return;
  const std::uint64_t length = length_ - std::min(bytes, length_);
  if (::ftruncate(file_.get(), static_cast<off_t>(length)) != 0) {
    journalLog().error("Room promised to a change could not be given back: %s", std::strerror(errno));
    return;
  }
  length_ = length;
  measure();
}

void NativeFSJournalState::Reservation::measure() {
  struct stat figures {};
  if (::fstat(file_.get(), &figures) == 0) allocated_ = static_cast<std::uint64_t>(figures.st_blocks) * 512;
}

std::uint64_t NativeFSJournalState::installBytes(std::uint64_t block) const {
  std::optional<std::size_t> text = writer_ ? writer_->installedTextBytes() : std::nullopt;
  if (!text) {
    // Once, until the first installation: the state as it was loaded.
    if (!loadedTextBytes_) loadedTextBytes_ = state_.encode().size();
    text = loadedTextBytes_;
  }
  // The new anchor's file beside the tree.
  return saturatingAdd(NativeCollectionStore::treeBytes(*text + NativeCollectionStore::kLeafBytes, block), block);
}

// ---- Small helpers -----------------------------------------------------

const NativeFSJournalState::Entry* NativeFSJournalState::find(std::uint64_t id) const { return namespace_->entry(id) ? &state_.entries[namespace_->positions().at(id)] : nullptr; }

const NativeFSJournalState::Entry& NativeFSJournalState::require(std::uint64_t id) const {
  const Entry* entry = find(id);
  if (!entry) fail(ENOENT, "no such entry");
  return *entry;
}

void NativeFSJournalState::hook(std::string_view label) const {
  if (hooks_.boundary) hooks_.boundary(label);
}

NativeReferenceSeconds NativeFSJournalState::now() const { return referenceSeconds(clock_.wallNow()); }

void NativeFSJournalState::updateCapacity() {
  const NativeFSNamespace& index = *namespace_;
  const std::optional<NativeUsage>& usage = observed_.usage;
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
  value.allowance = usage ? usage->allowance : saturatingAdd(journal::kFileAllowance, value.usedBytes);
  const std::int64_t byEntries = static_cast<std::int64_t>(kMaxEntries) - static_cast<std::int64_t>(index.entries().size());
  const std::int64_t byLinked = kMaxLinked - index.linkedCount();
  value.freeFiles = static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::min(byEntries, byLinked)));
  capacity_.setValue(value);
}

void NativeFSJournalState::ensureUnchanged(const Entry& copy) const {
  const Entry* current = find(copy.id);
  if (!current) fail(ENOENT, "entry gone");
  if (current->generation != copy.generation || current->file != copy.file || current->content != copy.content ||
      current->linked != copy.linked) {
    fail(EAGAIN, "entry changed");
  }
}

// ---- Persistence -------------------------------------------------------

NativeFSJournalState::Counted NativeFSJournalState::counted(const NativeFSNamespace& index, const Entry& entry) {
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

NativeFSJournalState::Tally NativeFSJournalState::tally(const NativeFSNamespace& index) {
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

void NativeFSJournalState::checkCounts(const NativeFSNamespace& index, const std::vector<Counted>& entries,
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
  if (std::max(capacity.objects, metadata) + capacity.objects > journal::kMaxCatalogObjects ||
      capacity.bytes > kMaxCatalogBytes) {
    fail(ENOSPC, "catalog would be too large");
  }
}

void NativeFSJournalState::checkPath(const NativeFSNamespace& index, const Entry& entry, std::vector<std::uint64_t>& seen) {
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

NativeFSJournalState::Tally NativeFSJournalState::checkedTally(const NativeFSNamespace& index) {
  Tally counts = tally(index);
  checkCounts(index, counts.entries, counts.replaced);
  std::vector<std::uint64_t> seen;
  for (const auto& entry : index.entries()) {
    if (entry.linked) checkPath(index, entry, seen);
  }
  counts.checked = true;
  return counts;
}

void NativeFSJournalState::checkLimits(const NativeFSNamespace& index) { checkedTally(index); }

void NativeFSJournalState::noteStateReplaced(const State& previous) {
  updateCapacity();
  if (!sameOperation(state_.prepared, previous.prepared) || !(state_.access == previous.access) ||
      !(state_.collection.checkpoint == previous.collection.checkpoint)) {
    publicationRead_.reset();
  }
}

void NativeFSJournalState::persist(Lock& lock, State next, const NativeFSJournalWriter::Companion& companion) {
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
  } catch (...) {
    restoreIndex();
    throw;
  }
  // Looks see the new state while it goes to disk, as they see an edit; a
  // failure takes it back below, with the view held again.
  State previous = std::move(state_);
  state_ = std::move(next);
  std::unique_ptr<NativeFSNamespace> oldIndex;
  if (rebuilt) {
    oldIndex = std::move(namespace_);
    namespace_ = std::move(rebuilt);
  }
  const auto takeBack = [&] {
    state_ = std::move(previous);
    if (oldIndex) {
      namespace_ = std::move(oldIndex);
    } else {
      restoreIndex();
    }
  };
  installShown(lock, companion, nullptr, takeBack);
  tally_ = std::move(counts);
  noteStateReplaced(previous);
  std::vector<const Entry*> olds;
  NativeFSJournalChange change;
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

NativeFSJournalState::Edit::Edit(NativeFSJournalState& journal)
    : journal_(journal),
      state_(journal.state_),
      size_(state_.entries.size()),
      nextID_(state_.nextID),
      conflictCopies_(state_.conflictCopies),
      upload_(state_.upload) {}

NativeFSJournalState::Entry& NativeFSJournalState::Edit::entry(std::uint64_t id) {
  const std::size_t position = journal_.namespace_->positions().at(id);
  const bool saved = std::any_of(saved_.begin(), saved_.end(), [&](const auto& item) { return item.first == position; });
  if (!saved && position < size_) saved_.emplace_back(position, state_.entries[position]);
  return state_.entries[position];
}

NativeFSJournalState::Entry& NativeFSJournalState::Edit::append(Entry entry) {
  return state_.entries.emplace_back(std::move(entry));
}

void NativeFSJournalState::Edit::undo() {
  if (done_) return;
  state_.entries.erase(state_.entries.begin() + static_cast<std::ptrdiff_t>(size_), state_.entries.end());
  for (auto& [position, entry] : saved_) state_.entries[position] = std::move(entry);
  saved_.clear();
  state_.nextID = nextID_;
  state_.conflictCopies = conflictCopies_;
  state_.upload = upload_;
  done_ = true;  // nothing left to put back
}

std::vector<std::size_t> NativeFSJournalState::Edit::positions() const {
  std::vector<std::size_t> out;
  for (const auto& item : saved_) out.push_back(item.first);
  for (std::size_t position = size_; position < state_.entries.size(); ++position) out.push_back(position);
  return out;
}

bool NativeFSJournalState::Edit::reshaped() const {
  if (state_.entries.size() != size_) return true;
  return std::any_of(saved_.begin(), saved_.end(), [&](const auto& item) {
    const Entry& before = item.second;
    const Entry& after = state_.entries[item.first];
    return before.linked != after.linked || before.parentID != after.parentID || before.name != after.name ||
           before.folderID != after.folderID || before.file != after.file ||
           before.content.has_value() != after.content.has_value() || before.size != after.size;
  });
}

void NativeFSJournalState::persist(Lock& lock, Edit& edit, const NativeFSJournalWriter::Companion& companion) {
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
  } catch (...) {
    undo();
    throw;
  }
  // Looks see the edit while it goes to disk, as they see a program's
  // writes before they are installed.
  installShown(lock, companion, followed ? &ids : nullptr, undo);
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
  persisted(lock, wasSafe, olds, NativeFSJournalChange{{ids.begin(), ids.end()}, edit.unasked_, {}});
}


void NativeFSJournalState::installShown(Lock& lock, const NativeFSJournalWriter::Companion& companion,
                                        const std::unordered_set<std::uint64_t>* changed,
                                        const std::function<void()>& takeBack) {
  try {
    const NativeFSJournalShown shown(lock);
    writer_->install(state_, hooks_.boundary, companion, changed);
  } catch (const NativeFSJournalWriter::Uncertain& uncertain) {
    takeBack();
    reclamationSafe_ = false;
    std::rethrow_exception(uncertain.error);
  } catch (...) {
    takeBack();
    throw;
  }
}

void NativeFSJournalState::persisted(const Lock& lock, bool wasSafe, const std::vector<const Entry*>& olds,
                                     NativeFSJournalChange change) {
  if (hooks_.changed) {
    std::unordered_map<std::uint64_t, const Entry*> before;
    before.reserve(olds.size());
    for (const Entry* old : olds) before.try_emplace(old->id, old);
    for (const std::uint64_t id : change.entries) {
      const auto was = before.find(id);
      const Entry* now = namespace_->entry(id);
      if (was != before.end() && now != nullptr && showsAsBefore(*was->second, *now)) change.recordsOnly.push_back(id);
    }
    hooks_.changed(change);
  }
  try {
    hook("snapshot-durable");
  } catch (...) {
    reclamationSafe_ = false;
    throw;
  }
  // Pages kept while the disk might have named them may go now.
  if (!wasSafe) reclamationSafe_ = true;
  std::vector<std::pair<std::uint64_t, Snapshot>> released;
  for (const Entry* old : olds) {
    if (!old->content || !old->content->root) continue;  // nothing stored to free
    // The same pages under another mark are still held.
    const Entry* now = namespace_->entry(old->id);
    if (now && now->content && toStore(*now->content) == toStore(*old->content)) continue;
    released.emplace_back(old->id, toStore(*old->content));
  }
  observer_.persisted(lock, released, !wasSafe);
}

void NativeFSJournalState::noteAnswer(const Lock&, const NativePreparedMutation& attempt, bool answered) {
  std::optional<Observed::Unanswered>& unanswered = observed_.unanswered;
  const bool noted = unanswered && unanswered->operationID == attempt.operationID;
  if (answered) {
    if (noted) unanswered.reset();
    return;
  }
  if (noted || !state_.prepared || state_.prepared->operationID != attempt.operationID) return;
  std::vector<std::string> paths;
  try {
    paths = NativeFSStatus::attemptPaths(state_, *namespace_);
  } catch (...) {
    // An attempt whose catalog cannot be read is still waited for; it is
    // only not named.
  }
  unanswered = Observed::Unanswered{attempt.operationID, std::move(paths)};
}

const NativeFSJournalState::Observed::Unanswered* NativeFSJournalState::awaitedAnswer(const Lock&) const {
  const std::optional<Observed::Unanswered>& unanswered = observed_.unanswered;
  if (!unanswered || !state_.prepared || state_.prepared->operationID != unanswered->operationID) return nullptr;
  return &*unanswered;
}

void NativeFSJournalState::setUsage(const NativeUsage& usage) {
  observed_.usage = usage;
  updateCapacity();
}

}  // namespace riduve

// The journal as the volume and the control socket see it: the actor that
// owns the mutex and the parts, and the operations on files and folders
// that check the namespace, change the state and, where a file's content
// is concerned, ask the local content.
#include "extension/journal/journal.h"

#include <algorithm>
#include <limits>
#include <set>

#include "extension/journal/journal_background.h"
#include "extension/journal/journal_content.h"
#include "extension/journal/journal_support.h"
#include "extension/journal/journal_reads.h"
#include "extension/journal/journal_reconcile.h"
#include "extension/journal/journal_state.h"
#include "extension/journal/journal_upload.h"
#include "extension/publication/namespace_placement.h"
#include "platform/http/transport_error.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/posix_error.h"
#include "shared/fs/native_name.h"

namespace riduve {

namespace {

// The most extended attributes of one item.
constexpr std::size_t kMaxAttributes = 32;

}  // namespace

// The parts, made in the order each needs the ones before it, and the two
// things they ask of the journal as a whole: after every persisted state,
// the local content it left goes and a retry pass is asked for; a read
// refused as unavailable joins or runs one refresh.
struct NativeFSJournal::Parts final : NativeFSJournalState::Observer, NativeFSRemoteReads::Refresher {
  explicit Parts(NativeFSJournal& journal)
      : journal(journal),
        state(journal.context_, journal.hooks_, journal.clock_, *this),
        reads(journal.hooks_, journal.clock_, journal.mutex_, state, *this),
        content(journal.context_, journal.hooks_, journal.mutex_, state, reads),
        reconcile(journal.context_, journal.hooks_, journal.clock_, journal.mutex_, state, reads, content),
        upload(journal.context_, journal.hooks_, journal.mutex_, state, reads, content, reconcile),
        background(journal.hooks_, journal.clock_, journal.mutex_, state, content, reconcile, upload) {}

  void persisted(const NativeFSJournalLock& lock,
                 const std::vector<std::pair<std::uint64_t, NativeFSContentStore::Snapshot>>& released,
                 bool becameSafe) override {
    content.afterPersist(lock, released, becameSafe);
    background.scheduleRetry(lock, journal.weak_from_this());
  }
  void refreshForRead() override { background.refresh(false, true); }

  NativeFSJournal& journal;
  NativeFSJournalState state;
  NativeFSRemoteReads reads;
  NativeFSLocalContent content;
  NativeFSReconcile reconcile;
  NativeFSUpload upload;
  NativeFSBackground background;
};

NativeFSJournal::NativeFSJournal(Context context, Hooks hooks, Clock& clock)
    : context_(std::move(context)),
      hooks_(std::move(hooks)),
      clock_(clock),
      parts_(std::make_unique<Parts>(*this)),
      state_(parts_->state),
      content_(parts_->content),
      reconcile_(parts_->reconcile),
      upload_(parts_->upload),
      background_(parts_->background) {
  // Files a process of the volume was writing when it ended: damaged from
  // now on, each a beginning of what was written. The count only: names
  // are the user's, and the log is not encrypted.
  {
    Lock lock(mutex_);
    content_.cutToBeginnings(lock);
  }
  const auto stopped = std::count_if(state_.current().entries.begin(), state_.current().entries.end(),
                                     [&](const Entry& entry) {
                                       return state_.index().isUnfinished(entry) && !entry.content->refused;
                                     });
  if (stopped > 0) {
    journalLog().notice("Files still being written when the volume last stopped: %lld; damaged, not published "
                        "until written anew",
                        static_cast<long long>(stopped));
  }
}

NativeFSJournal::~NativeFSJournal() {
  background_.shutdown();
  content_.endCollector();
}

// ---- Queries -----------------------------------------------------------

const NativeFSJournal::Capacity& NativeFSJournal::capacity() const { return state_.capacity(); }

NativeFSJournal::State NativeFSJournal::state() const {
  const auto view = mutex_.looking();
  return state_.current();
}

std::optional<NativeFSJournal::Entry> NativeFSJournal::entry(std::uint64_t id) const {
  const auto view = mutex_.looking();
  const Entry* found = state_.find(id);
  return found ? std::optional<Entry>(*found) : std::nullopt;
}

bool NativeFSJournal::needsRetirement() const {
  const std::lock_guard lock(mutex_);
  return state_.needsRetirement();
}

bool NativeFSJournal::reclamationSafe() const {
  const std::lock_guard lock(mutex_);
  return state_.reclamationSafe();
}

bool NativeFSJournal::hasPendingWork() const {
  const Lock lock(mutex_);
  return upload_.pendingWork(lock);
}


std::size_t NativeFSJournal::position(std::uint64_t id, bool linkedOnly) const {
  const auto view = mutex_.looking();
  const Entry& entry = state_.require(id);
  if (linkedOnly && !entry.linked) fail(ENOENT, "entry unlinked");
  return state_.index().positions().at(id);
}

std::vector<NativeFSJournal::Entry> NativeFSJournal::children(std::uint64_t folder) const {
  const auto view = mutex_.looking();
  std::vector<Entry> out;
  for (const auto& entry : state_.current().entries) {
    if (entry.linked && entry.parentID == folder) out.push_back(entry);
  }
  return out;
}

NativeFSJournal::Listing NativeFSJournal::directoryContents(std::uint64_t folder) const {
  std::uint64_t parent = kRootID;
  {
    const auto view = mutex_.looking();
    if (folder != kRootID) {
      const Entry& entry = state_.require(folder);
      if (!entry.linked || !entry.isFolder()) fail(ENOTDIR, "not a folder");
      parent = entry.parentID;
    }
  }
  return {parent, children(folder)};
}

NativeFSJournal::Entry NativeFSJournal::lookup(std::string_view name, std::uint64_t folder) const {
  const auto view = mutex_.looking();
  if (folder != kRootID) {
    const Entry& entry = state_.require(folder);
    if (!entry.linked || !entry.isFolder()) fail(ENOTDIR, "not a folder");
  }
  if (const Entry* child = state_.index().child(folder, name)) return *child;
  fail(ENOENT, "no such name");
}

crypto::Bytes NativeFSJournal::read(std::uint64_t id, std::uint64_t offset, std::size_t count) {
  if (count > kMaxTransfer) fail(EINVAL, "read too large");
  Lock lock(mutex_);
  return content_.read(lock, id, offset, count);
}

void NativeFSJournal::write(std::uint64_t id, std::int64_t offset, crypto::ByteView bytes) {
  const Extent extent{offset, bytes};
  write(id, WriteBatch{.extents = std::span(&extent, 1)});
}

void NativeFSJournal::write(std::uint64_t id, const WriteBatch& batch) {
  Lock lock(mutex_);
  // What was promised to the file's change is spent by its installation,
  // batch by batch (a change takes more than one when it gathered more
  // than one takes): each spends its share, the batch that ends the
  // change all that is left, given back to the disk just before it
  // writes; the rest stays promised to the batches that follow.
  std::optional<NativeFSJournalState::OwnRoom> own;
  if (state_.promised(id) > 0) {
    std::uint64_t share = std::numeric_limits<std::uint64_t>::max(), later = 0;
    if (const Entry* entry = state_.find(id); entry != nullptr && !entry->isFolder()) {
      std::vector<Range> ranges;
      std::uint64_t bytes = 0;
      for (const Extent& extent : batch.extents) {
        ranges.push_back({static_cast<std::uint64_t>(extent.offset), extent.data.size()});
        bytes += extent.data.size();
      }
      const std::uint64_t block = diskRoom(context_, hooks_).value_or(NativeFSDiskRoom{}).block;
      const ChangeRoom room = changeRoom(*entry, ranges, batch.cut, block);
      const bool resizes = batch.cut && (batch.cut->keep < entry->size || batch.cut->size != entry->size);
      if (!batch.finished) {
        if (bytes > 0 || resizes) {
          share = room.total + state_.installBytes(block);
        } else {
          // An fsync or a sync before the last release found nothing that
          // continues the content without a gap: the batch installs at
          // most the content's mark, and leaves the writes' room to them.
          share = batch.cut && entry->content ? state_.installBytes(block) : 0;
        }
      }
      later = room.copying;
    }
    own.emplace(state_, id, share);
    own->release(later);
  }
  content_.write(lock, id, batch);
  if (own) own->spent();
}

void NativeFSJournal::writesLost(std::uint64_t id, std::optional<std::uint64_t> firstMissing) {
  Lock lock(mutex_);
  state_.keepPromise(id);
  content_.writesLost(lock, id, firstMissing);
}

void NativeFSJournal::truncate(std::uint64_t id, std::int64_t size) {
  if (size < 0) fail(EFBIG, "negative size");
  Lock lock(mutex_);
  content_.truncate(lock, id, size);
}

void NativeFSJournal::requireRoom(std::span<const Range> ranges, std::uint64_t size) const {
  const Lock lock(mutex_);
  state_.requireSpace([&](std::uint64_t block) { return NativeFSContentStore::writeBytes(ranges, size, block); });
}

NativeFSJournal::ChangeRoom NativeFSJournal::changeRoom(const Entry& entry, std::span<const Range> ranges,
                                                       const std::optional<Cut>& cut, std::uint64_t block) const {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  const std::optional<Range> first = ranges.empty() ? std::nullopt : std::optional<Range>(ranges.front());
  const std::uint64_t copied = content_.copiedIn(entry, first, cut);
  const std::uint64_t size = cut ? cut->size : entry.size;
  const Range copy{0, copied};
  ChangeRoom room;
  room.copying = NativeFSContentStore::writeBytes(std::span(&copy, 1), copied, block);
  room.total = saturatingAdd(room.copying, NativeFSContentStore::writeBytes(ranges, size, block));
  // Installed in several batches, each writes the state anew, and the
  // index pages on its path and the piece it shares with the next.
  std::uint64_t bytes = 0;
  std::uint64_t end = size;
  for (const Range& range : ranges) {
    bytes = saturatingAdd(bytes, range.length);
    end = std::max(end, saturatingAdd(range.offset, range.length));
  }
  const Range last{end > 0 ? end - 1 : 0, end > 0 ? 1u : 0u};
  room.batch = saturatingAdd(state_.installBytes(block), NativeFSContentStore::writeBytes(std::span(&last, 1), end, block));
  if (bytes > kMaxTransfer) {
    const std::uint64_t more = (bytes - 1) / kMaxTransfer;
    room.total = saturatingAdd(room.total, room.batch > most / more ? most : room.batch * more);
  }
  return room;
}

void NativeFSJournal::requireRoom(std::uint64_t id, std::span<const Range> ranges, const std::optional<Cut>& cut) {
  const Lock lock(mutex_);
  const Entry* entry = state_.find(id);
  // The write itself refuses what is no file.
  if (entry == nullptr || entry->isFolder()) {
    state_.keepPromise(id);
    return;
  }
  // Until the change is written (or its writes lost), the room it takes,
  // the pages of the state installed with it included, is taken for every
  // other change's check, and on the disk: a change that found room when
  // its program's close asked still finds it when it is installed, at
  // the last release, which reaches no program. Asked again, the file's
  // change is what is asked now, and the room it holds is its own.
  std::uint64_t block = 0;
  std::uint64_t needed = 0;
  // An fsync or a sync before the last release may install the change in
  // part ahead of it (what continues the content without a gap, or only
  // the mark that leaves it unfinished): its end is then one batch more.
  std::uint64_t ahead = 0;
  try {
    const NativeFSJournalState::OwnRoom own(state_, id, std::numeric_limits<std::uint64_t>::max());
    const std::optional<Range> first = ranges.empty() ? std::nullopt : std::optional<Range>(ranges.front());
    const std::uint64_t size = cut ? cut->size : entry->size;
    if (content_.copiedIn(*entry, first, cut) == 0 && ranges.empty() && size <= entry->size) {
      // A cut alone frees room, as a removal does, and may take the space
      // kept for removals; but it still writes the journal's new state and
      // the piece of content that holds its last kept byte, which a disk
      // filled to its end by another program has no room for.
      const std::uint64_t keep = cut ? std::min(cut->keep, size) : size;
      const Range last{keep > 0 ? keep - 1 : 0, keep > 0 ? 1u : 0u};
      needed = state_.requireSpaceFreeing([&](std::uint64_t disk) {
        block = disk;
        const std::uint64_t pages = NativeFSContentStore::writeBytes(std::span(&last, 1), keep, disk);
        ahead = pages + state_.installBytes(disk);
        return pages;
      });
    } else {
      needed = state_.requireSpace([&](std::uint64_t disk) {
        block = disk;
        const ChangeRoom room = changeRoom(*entry, ranges, cut, disk);
        ahead = room.batch;
        return room.total;
      });
    }
  } catch (...) {
    state_.keepPromise(id);
    throw;
  }
  // Unchecked where the disk cannot say: nothing to promise.
  if (block == 0) {
    state_.keepPromise(id);
    return;
  }
  state_.promise(id, saturatingAdd(saturatingAdd(needed, state_.installBytes(block)), ahead));
}

// ---- Attributes and opens ----------------------------------------------

void NativeFSJournal::setAttributes(std::uint64_t id, std::optional<std::uint32_t> mode,
                                    std::optional<WallTime> modified) {
  Lock lock(mutex_);
  const Entry& entry = state_.require(id);
  if (entry.immutable) fail(EROFS, "immutable");
  NativeFSJournalState::Edit edit(state_);
  Entry& changed = edit.entry(id);
  if (mode) changed.mode = *mode & 0777;
  if (modified) changed.modified = referenceSeconds(*modified);
  state_.persist(lock, edit);
}

void NativeFSJournal::setXattr(const std::string& name, const std::optional<crypto::Bytes>& value, std::uint64_t id,
                               int policy) {
  Lock lock(mutex_);
  const Entry& entry = state_.require(id);
  if (entry.immutable) fail(EROFS, "immutable");
  const bool present = entry.xattrs.contains(name);
  if (present && policy == 1) fail(EEXIST, "attribute exists");
  if (!present && (policy == 2 || !value)) fail(ENODATA, "no such attribute");
  NativeFSJournalState::Edit edit(state_);
  Entry& changed = edit.entry(id);
  if (value) {
    changed.xattrs[name] = *value;
  } else {
    changed.xattrs.erase(name);
  }
  std::size_t bytes = 0;
  for (const auto& [key, data] : changed.xattrs) bytes += key.size() + data.size();
  if (changed.xattrs.size() > kMaxAttributes || bytes > kMaxAttributeBytes) fail(E2BIG, "attributes too large");
  state_.persist(lock, edit);
}


void NativeFSJournal::open(std::uint64_t id, bool forWriting) {
  // A look: an open only counts itself, and no change reads the count
  // while it writes to disk.
  const auto view = mutex_.looking();
  const Entry& entry = state_.require(id);
  if (forWriting && entry.immutable) fail(EROFS, "immutable");
  content_.open(id);
}

void NativeFSJournal::close(std::uint64_t id) {
  const Lock lock(mutex_);
  content_.close(id);
  background_.scheduleRetry(lock, weak_from_this());
}

// ---- Create, remove, rename --------------------------------------------

NativeFSJournal::Entry NativeFSJournal::create(const std::string& name, bool folder, std::uint64_t parent,
                                               std::uint32_t mode) {
  Lock lock(mutex_);
  if (parent != kRootID) {
    const Entry& container = state_.require(parent);
    if (!container.linked || !container.isFolder()) fail(ENOTDIR, "parent not a folder");
  }
  if (!NativeProfile::isValidName(name)) fail(EINVAL, "invalid name");
  if (state_.index().child(parent, name)) fail(EEXIST, "name taken");
  if (state_.current().entries.size() >= NativeFSJournalState::kMaxEntries ||
      state_.index().linkedCount() >= NativeFSJournalState::kMaxLinked) fail(ENOSPC, "volume full");
  NativeFSJournalState::Edit edit(state_);
  Entry created;
  if (folder) {
    created.folderID = NativeProfile::randomBytes(32);
  } else {
    created.content = NativeFSContentSnapshot{0, std::nullopt};
  }
  created.id = state_.current().nextID;
  created.name = name;
  created.linked = true;
  created.mode = mode & 0777;
  created.modified = state_.now();
  created.parentID = parent;
  edit.append(created);
  ++edit.state().nextID;
  state_.persist(lock, edit);
  return created;
}

// An entry a removal or a replacement unlinks keeps local content only for
// its open handles (its own, or the snapshot they hold). Nothing else reads
// it again: publishing the removal needs none, so a closed file's pages go
// with the state that unlinks it, and removing files frees space at once.
void NativeFSJournal::keepOnlyOpenContent(Entry& unlinked) const {
  if (!content_.isOpen(unlinked.id)) {
    unlinked.content.reset();
  } else if (!unlinked.content) {
    if (const auto held = content_.heldSnapshot(unlinked.id)) unlinked.content = toRecord(*held);
  }
}

void NativeFSJournal::remove(std::uint64_t id, const std::string& name, std::uint64_t from) {
  Lock lock(mutex_);
  const Entry captured = state_.require(id);
  if (captured.immutable || !captured.linked || captured.parentID != from || !NativeName::equal(captured.name, name)) {
    fail(EROFS, "not the named item");
  }
  if (captured.isFolder()) {
    for (const auto& entry : state_.current().entries) {
      if (entry.linked && entry.parentID == id) fail(ENOTEMPTY, "folder not empty");
    }
  } else {
    content_.pinOpenContent(lock, captured);
  }
  const Entry& current = state_.require(id);
  if (!current.linked || !NativeName::equal(current.name, name) || current.parentID != from ||
      current.generation != captured.generation) {
    fail(EAGAIN, "item changed");
  }
  NativeFSJournalState::Edit edit(state_);
  Entry& removed = edit.entry(id);
  removed.linked = false;
  keepOnlyOpenContent(removed);
  state_.persist(lock, edit);
}


void NativeFSJournal::rename(std::uint64_t id, std::uint64_t from, const std::string& name,
                             const std::string& newName, std::uint64_t to, std::optional<std::uint64_t> over) {
  Lock lock(mutex_);
  const auto requireDestination = [&] {
    if (to == kRootID) return;
    const Entry& destination = state_.require(to);
    if (!destination.isFolder() || !destination.linked) fail(ENOTDIR, "destination not a folder");
  };
  const auto isCurrentItem = [&](const Entry& item) {
    return item.linked && item.parentID == from && NativeName::equal(item.name, name);
  };
  // Validation.
  if (!NativeProfile::isValidName(newName)) fail(EINVAL, "invalid name");
  requireDestination();
  const Entry& item = state_.require(id);
  if (item.isFolder() && to != kRootID) {
    std::set<std::uint64_t> visited;
    for (std::uint64_t walk = to; walk != kRootID;) {
      if (walk == id || !visited.insert(walk).second) fail(EINVAL, "folder into its own subtree");
      walk = state_.require(walk).parentID;
    }
  }
  if (item.immutable || !isCurrentItem(item)) fail(EROFS, "not the named item");
  if (NativeName::equal(newName, name) && to == from) return;

  // Every file of the moved subtree gets local content first.
  std::vector<std::uint64_t> remoteOnly;
  for (const auto& entry : state_.current().entries) {
    if (entry.linked && !entry.isFolder() && !entry.content && isInSubtree(state_.index(), entry, id)) {
      remoteOnly.push_back(entry.id);
    }
  }
  std::exception_ptr notCopied;
  for (const std::uint64_t file : remoteOnly) {
    const Entry* entry = state_.find(file);
    if (!entry) fail(ENOENT, "entry gone");
    try {
      content_.localize(lock, Entry(*entry));
    } catch (const NativeContentsFrozen&) {
      // Stays remote-only; the move itself needs no content.
    } catch (const TransportError&) {
      // The same while the service is out of reach: a move made offline
      // is published, metadata only, once the service is back.
      notCopied = std::current_exception();
    } catch (const NativeFSNoRoom&) {
      // And on a full disk: moving a file frees no room, but takes none.
      notCopied = std::current_exception();
    }
  }

  // Placement rules of the system folders.
  Entry moved = state_.require(id);
  const bool intoSystemArea =
      to == kRootID ? moved.isFolder() && NativeFSNamespace::isSystemFolderName(newName)
                    : state_.index().isUnderSystemFolder(state_.require(to));
  if (moved.isFolder() && intoSystemArea && !state_.index().isUnderSystemFolder(moved)) {
    fail(EOPNOTSUPP, "folder into the temporary area");
  }
  if (to != kRootID && intoSystemArea && moved.file && !moved.content) {
    content_.localize(lock, moved);
    moved = state_.require(id);
  }

  // Target checks.
  requireDestination();
  if (!isCurrentItem(moved)) fail(EAGAIN, "item changed");
  const auto findTarget = [&]() -> std::optional<Entry> {
    const Entry* entry = state_.index().child(to, newName);
    return entry ? std::optional<Entry>(*entry) : std::nullopt;
  };
  const std::optional<Entry> target = findTarget();
  if (target ? !over || *over != target->id : over.has_value()) fail(EAGAIN, "replaced item differs");
  if (target) {
    if (target->immutable) fail(EROFS, "target immutable");
    if (target->isFolder() && !moved.isFolder()) fail(EISDIR, "file over a folder");
    if (!target->isFolder() && moved.isFolder()) fail(ENOTDIR, "folder over a file");
    if (target->isFolder()) {
      for (const auto& entry : state_.current().entries) {
        if (entry.linked && entry.parentID == target->id) fail(ENOTEMPTY, "target folder not empty");
      }
    } else {
      content_.pinOpenContent(lock, *target);
    }
  }

  // Final check and commit.
  const Entry item2 = state_.require(id);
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
    if (notCopied) std::rethrow_exception(notCopied);
    throw NativeContentsFrozen();
  }
  NativeFSJournalState::Edit edit(state_);
  std::optional<Upload>& upload = edit.state().upload;
  Entry& renamed = edit.entry(id);
  if (target2) {
    Entry& replaced = edit.entry(target2->id);
    replaced.linked = false;
    keepOnlyOpenContent(replaced);
    if (!item2.isFolder()) {
      renamed.file = target2->file;
      replaced.file = item2.file;
      replaced.replacementRetirement = true;
      // Over a second file, the first replaced entry still holds the moved
      // file's own record; the record handed on now is the first one's.
      if (!renamed.swappedWith) renamed.swappedWith = target2->id;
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
  state_.persist(lock, edit);
}
// ---- Failures, usage and status ----------------------------------------

void NativeFSJournal::recordFailure(std::exception_ptr error) { background_.recordFailure(std::move(error)); }

std::optional<std::string> NativeFSJournal::lastFailure() const {
  const std::lock_guard lock(mutex_);
  return state_.observed().lastFailure;
}

bool NativeFSJournal::authenticationRejected() const {
  const std::lock_guard lock(mutex_);
  return state_.observed().authenticationRejected;
}

void NativeFSJournal::recordUsage(const NativeUsage& usage, const NativeDeviceAccess& access,
                                  const NativeCheckpoint& checkpoint) {
  reconcile_.recordUsage(usage, access, checkpoint);
}

void NativeFSJournal::refreshUsage() { reconcile_.refreshUsage(); }

void NativeFSJournal::refreshTimeline() { reconcile_.refreshTimeline(); }

std::optional<NativeUsage> NativeFSJournal::remoteUsage() const {
  const std::lock_guard lock(mutex_);
  return state_.observed().usage;
}

std::optional<NativeStorageTimeline> NativeFSJournal::remoteTimeline() const {
  const std::lock_guard lock(mutex_);
  return state_.observed().timeline;
}

std::optional<WallTime> NativeFSJournal::frozenReadAt() const {
  const std::lock_guard lock(mutex_);
  return state_.observed().frozenReadAt;
}

std::optional<WallTime> NativeFSJournal::lastRefresh() const {
  const std::lock_guard lock(mutex_);
  return state_.observed().lastRefresh;
}

NativeFSStatus NativeFSJournal::status() const {
  NativeFSObserved observed;
  observed.admitted = admitted();
  // A walk of the journal directory: never under the mutex. The status is
  // asked for every second while the menu is open; directories in which
  // nothing changed since the last one are not listed again.
  const std::int64_t allocation = NativeFSJournalStore(context_.journalDirectory).allocatedBytes(allocation_);
  // The volume's opens, asked before the mutex is taken: the volume's
  // writes look at the journal with their own lock held.
  const auto idsOf = [](const std::function<std::vector<std::uint64_t>()>& hook) {
    std::set<std::uint64_t> ids;
    if (hook) {
      for (const std::uint64_t id : hook()) ids.insert(id);
    }
    return ids;
  };
  const std::set<std::uint64_t> writing = idsOf(hooks_.stillWriting);
  const std::set<std::uint64_t> open = idsOf(hooks_.openToWrite);
  const Lock lock(mutex_);
  observed.uploadProgress = upload_.progress(lock);
  const NativeFSJournalState::Observed& seen = state_.observed();
  observed.usage = seen.usage;
  if (seen.lastRefresh) observed.lastRefresh = referenceSeconds(*seen.lastRefresh);
  observed.failure = seen.lastFailure;
  observed.authenticationRejected = seen.authenticationRejected;
  observed.timeline = seen.timeline;
  if (seen.frozenReadAt) observed.frozenReadAt = referenceSeconds(*seen.frozenReadAt);
  NativeFSStatus status(allocation, state_.current(), state_.index(), observed);
  if (const auto* awaited = state_.awaitedAnswer(lock)) status.unconfirmed = awaited->paths;
  // Room on the disk is told as it is now: a file waits for room while
  // some is still missing, and a full disk is the failure while the disk
  // is still short (where it can say). Once the room is there, the next
  // pass publishes, and no answer sends the user to free what is free.
  if (seen.spaceWait) {
    const Entry* entry = state_.index().entry(seen.spaceWait->id);
    if (entry != nullptr && entry->linked && state_.index().isPending(*entry)) {
      if (const std::uint64_t missing = state_.missingSpace(seen.spaceWait->need)) {
        status.waitingForSpace = NativeFSStatus::SpaceWait{state_.index().path(*entry), missing};
      }
    }
  }
  if (status.failure == "local-space" && !status.waitingForSpace && diskRoom(context_, hooks_) &&
      state_.missingSpace([](std::uint64_t) { return std::uint64_t{0}; }) == 0) {
    status.failure.reset();
  }
  for (const std::uint64_t id : content_.writing()) {
    const Entry* entry = state_.index().entry(id);
    if (entry != nullptr && state_.index().isUnfinished(*entry)) {
      const std::string path = state_.index().path(*entry);
      std::erase(status.damaged, path);
      std::erase(status.interrupted, path);
    }
  }
  for (const Entry& entry : state_.current().entries) {
    if (!entry.linked) continue;
    const bool held = writing.contains(entry.id);
    if (!held && !open.contains(entry.id)) continue;
    (held ? status.writing : status.appending).push_back(state_.index().path(entry));
    if (state_.index().isPending(entry)) ++status.pendingOpen;
  }
  return status;
}

std::optional<double> NativeFSJournal::admitted() const { return upload_.admitted(); }

void NativeFSJournal::setAdmitted(std::optional<double> value) { upload_.setAdmitted(value); }

void NativeFSJournal::refreshReaders() { parts_->reads.refreshReaders(); }

void NativeFSJournal::reclaimReads() { parts_->reads.reclaimReaders(); }

std::size_t NativeFSJournal::reclaimContentStores() {
  const Lock lock(mutex_);
  return content_.reclaimStores(lock);
}

// ---- Remote life -------------------------------------------------------

void NativeFSJournal::reconcileWithRemote() { reconcile_.reconcileWithRemote(); }

void NativeFSJournal::upload() { upload_.upload(); }

void NativeFSJournal::checkStorageTimeline() { reconcile_.checkStorageTimeline(); }

void NativeFSJournal::sync() { background_.sync(); }

void NativeFSJournal::syncSettling() { background_.syncSettling(); }

void NativeFSJournal::refresh(bool force, bool joinUpload) { background_.refresh(force, joinUpload); }

void NativeFSJournal::refreshRemote() { reconcile_.refresh(); }

void NativeFSJournal::sweepContentStores() { content_.sweepContentStores(); }

void NativeFSJournal::awaitCollection() { content_.awaitCollection(); }

// ---- Background work ---------------------------------------------------

void NativeFSJournal::startBackgroundWork() { background_.startBackgroundWork(weak_from_this()); }

void NativeFSJournal::scheduleRetry() {
  const Lock lock(mutex_);
  background_.scheduleRetry(lock, weak_from_this());
}

std::pair<std::uint64_t, bool> NativeFSJournal::retryOnce() { return background_.retryOnce(); }

void NativeFSJournal::pauseForQuit() { background_.pauseForQuit(weak_from_this()); }

void NativeFSJournal::resumeQuit() { background_.resumeQuit(weak_from_this()); }

bool NativeFSJournal::quitPaused() const { return background_.quitPaused(); }

void NativeFSJournal::stop() {
  {
    const Lock lock(mutex_);
    state_.setStopping();
    state_.publicationRead().reset();
  }
  pauseForQuit();
  std::shared_ptr<NativeRangeReading> reader, background;
  std::unique_ptr<NativeFSJournalWriter> writer;
  {
    const Lock lock(mutex_);
    reader = parts_->reads.reader();
    background = parts_->reads.backgroundReader();
  }
  if (reader) reader->invalidate();
  if (background) background->invalidate();
  // The collector finishes what it was given while the writer is there.
  content_.endCollector();
  {
    const Lock lock(mutex_);
    state_.endPromises();
    writer = state_.takeWriter();
  }
  // Closing the lease file releases "writer.lock".
  writer.reset();
}

// ---- Upload preparation, pruning and persistence -----------------------

NativePreparedMutation NativeFSJournal::preparePayload(const Entry& entry, bool settling) {
  return upload_.preparePayload(entry, settling);
}

void NativeFSJournal::pruneContentDirectories() { content_.prune(); }

void NativeFSJournal::persistState(State next) {
  Lock lock(mutex_);
  state_.persist(lock, std::move(next));
}

void NativeFSJournal::checkLimits(const NativeFSNamespace& index) { NativeFSJournalState::checkLimits(index); }

std::string NativeFSJournal::failureWord(std::exception_ptr error) {
  return NativeFSBackground::failureWord(std::move(error));
}

void NativeFSJournal::mapStorageFailure(std::exception_ptr fallback, const std::function<void()>& body) {
  NativeFSUpload::mapStorageFailure(std::move(fallback), body);
}

}  // namespace riduve

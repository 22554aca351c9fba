/*
 * Indexes a flat list of journal entries by id and by folder and name, and the catalog by
 * identifier, with each map holding positions into the copied lists. The constructor fills the
 * maps; follow() and followAt() check that a later state lines up with the indexed one and then
 * share replace(), which swaps only the differing entries and the tail. The queries climb from an
 * entry through parent ids until they reach the root, and the pending checks combine such walks
 * with a lookup in the catalog. Updating can reallocate or overwrite the entries, so pointers from
 * earlier lookups must not be kept across it.
 */
#include "shared/fs/namespace_index.h"

#include <algorithm>
#include <unordered_set>

#include "shared/foundation/core_services.h"
#include "shared/fs/native_name.h"

namespace riduve {

namespace {

constexpr std::uint64_t kRoot = NativeFSJournalRecords::kRootID;
constexpr std::string_view kSavingPrefix = "(A Document Being Saved By ";

// The key of a name in a folder: the folder id's eight bytes, then the
// name's canonical form.
std::string childKey(std::uint64_t folder, std::string_view name) {
  // The id has a fixed width of eight bytes, so where it ends and the name begins is never
  // ambiguous, and the explicit length keeps its zero bytes.
  std::string key(reinterpret_cast<const char*>(&folder), sizeof folder);
  key += NativeName::canonical(name);
  return key;
}

}  // namespace

NativeFSNamespace::NativeFSNamespace(const NativeFSJournalRecords::State& state)
    : entries_(state.entries),
      collection_(state.collection),
      rootDirectoryID_(state.access.rootDirectoryID),
      preparing_(state.prepared.has_value()) {
  positions_.reserve(entries_.size());
  children_.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) add(i);
  remote_.reserve(collection_.entries.size());
  for (std::size_t i = 0; i < collection_.entries.size(); ++i) {
    // An identifier that is already present is left alone, so the first catalog position wins.
    remote_.try_emplace(collection_.entries[i].identifier(), i);
  }
}

void NativeFSNamespace::add(std::size_t position) {
  const Entry& added = entries_[position];
  if (added.linked) {
    ++linkedCount_;
    const auto [slot, inserted] = children_.try_emplace(childKey(added.parentID, added.name), position);
    if (!inserted) {
      repeated_ = true;
      // Updates do not add positions in overall ascending order, so the smaller one is chosen
      // explicitly. If entry 5 holds a name and entry 2 is renamed to it, the slot moves from 5 to
      // 2.
      slot->second = std::min(slot->second, position);
    }
  }
  const auto [slot, inserted] = positions_.try_emplace(added.id, position);
  if (!inserted) {
    repeated_ = true;
    slot->second = std::min(slot->second, position);
  }
}

// Only called while nothing stands twice, so each key names one entry.
void NativeFSNamespace::drop(std::size_t position) {
  const Entry& dropped = entries_[position];
  if (dropped.linked) {
    --linkedCount_;
    children_.erase(childKey(dropped.parentID, dropped.name));
  }
  positions_.erase(dropped.id);
}

bool NativeFSNamespace::follow(const NativeFSJournalRecords::State& state, std::vector<std::size_t>* changed) {
  // The catalog must be equal because replace() does not rebuild the catalog map. All checks come
  // before the first write, so a refusal leaves the index intact.
  if (repeated_ || !(state.collection == collection_)) return false;
  const std::size_t kept = std::min(entries_.size(), state.entries.size());
  std::vector<std::size_t> differing;
  for (std::size_t i = 0; i < kept; ++i) {
    // A different id at the same position means entries were inserted, removed or reordered before
    // the end, which an in-place update does not cover.
    if (entries_[i].id != state.entries[i].id) return false;
    if (!(entries_[i] == state.entries[i])) differing.push_back(i);
  }
  replace(state, differing, changed);
  return true;
}

bool NativeFSNamespace::followAt(const NativeFSJournalRecords::State& state, std::vector<std::size_t> positions,
                                 std::vector<std::size_t>* changed) {
  if (repeated_) return false;
  const std::size_t kept = std::min(entries_.size(), state.entries.size());
  // Positions in the tail are handled by replace() itself; keeping them here would process them
  // twice or read past the shorter list.
  std::erase_if(positions, [&](std::size_t i) { return i >= kept; });
  std::sort(positions.begin(), positions.end());
  // A position listed twice would be dropped twice and lower the linked count once too often.
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  for (const std::size_t i : positions) {
    if (entries_[i].id != state.entries[i].id) return false;
  }
  replace(state, positions, changed);
  return true;
}

void NativeFSNamespace::replace(const NativeFSJournalRecords::State& state, const std::vector<std::size_t>& differing,
                                std::vector<std::size_t>* changed) {
  const std::size_t before = entries_.size();
  const std::size_t kept = std::min(entries_.size(), state.entries.size());
  // Every old key goes before any new one comes, so a name that moves
  // from one entry to another is not taken for a repeat.
  for (const std::size_t i : differing) drop(i);
  for (std::size_t i = kept; i < entries_.size(); ++i) drop(i);
  entries_.resize(kept);
  for (const std::size_t i : differing) entries_[i] = state.entries[i];
  entries_.insert(entries_.end(), state.entries.begin() + static_cast<std::ptrdiff_t>(kept), state.entries.end());
  for (const std::size_t i : differing) add(i);
  for (std::size_t i = kept; i < entries_.size(); ++i) add(i);
  rootDirectoryID_ = state.access.rootDirectoryID;
  preparing_ = state.prepared.has_value();
  if (changed) {
    changed->insert(changed->end(), differing.begin(), differing.end());
    // The tail covers both growth and shrinkage: going from 5 entries to 3 reports positions 3 and
    // 4, and so does going from 3 to 5.
    for (std::size_t i = kept; i < std::max(before, state.entries.size()); ++i) changed->push_back(i);
  }
}

const NativeFSNamespace::Entry* NativeFSNamespace::entry(std::uint64_t id) const {
  auto it = positions_.find(id);
  return it == positions_.end() ? nullptr : &entries_[it->second];
}

const NativeFSNamespace::Entry* NativeFSNamespace::child(std::uint64_t folder, std::string_view name) const {
  auto it = children_.find(childKey(folder, name));
  return it == children_.end() ? nullptr : &entries_[it->second];
}

const NativeCatalogEntry* NativeFSNamespace::remote(const crypto::Bytes& identifier) const {
  auto it = remote_.find(identifier);
  return it == remote_.end() ? nullptr : &collection_.entries[it->second];
}

// The result points into the given entry, so it is valid only while that entry lives unchanged.
const crypto::Bytes* NativeFSNamespace::catalogKey(const Entry& entry) {
  if (entry.folderID) return &*entry.folderID;
  if (entry.file) return &entry.file->version.fileID;
  return nullptr;
}

bool NativeFSNamespace::isSystemFolderName(std::string_view name) {
  return NativeName::equal(name, ".TemporaryItems") || NativeName::equal(name, ".fseventsd") ||
         (NativeName::hasPrefix(name, kSavingPrefix) && NativeName::hasSuffix(name, ")"));
}

bool NativeFSNamespace::isSystemFolder(const Entry& entry) {
  return entry.isFolder() && isSystemFolderName(entry.name);
}

// Walks that follow parents are asked about every entry of a state: they
// tell a repeat by their length instead of recording the ids they pass.
// A walk that takes more steps than there are entries (plus the start,
// which need not be one of them) has met an id twice, and from there it
// only goes round.
const NativeFSNamespace::Entry* NativeFSNamespace::topLevelAncestor(const Entry& start) const {
  const Entry* current = &start;
  for (std::size_t steps = 0; steps <= entries_.size(); ++steps) {
    if (current->parentID == kRoot) return current;
    current = entry(current->parentID);
    // A loop through the start ends here. One further up that misses it, such as start to B to C
    // and back to B, ends by the step limit.
    if (current == nullptr || current->id == start.id) return nullptr;
  }
  return nullptr;
}

std::string NativeFSNamespace::path(const Entry& start) const {
  std::vector<const std::string*> names{&start.name};
  // Ids are recorded here because the names gathered so far are still returned; a mere step limit
  // would let a loop repeat names in the path.
  std::unordered_set<std::uint64_t> visited{start.id};
  for (auto parent = start.parentID; parent != kRoot;) {
    const Entry* next = entry(parent);
    if (next == nullptr || !visited.insert(next->id).second) break;
    names.push_back(&next->name);
    parent = next->parentID;
  }
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    // The iterator test puts a separator after the first name even when that name is empty.
    if (!out.empty() || it != names.rbegin()) out += '/';
    out += **it;
  }
  return out;
}

std::optional<crypto::Bytes> NativeFSNamespace::parentFolderID(const Entry& start) const {
  if (start.parentID == kRoot) return rootDirectoryID_;
  const Entry* parent = entry(start.parentID);
  if (parent == nullptr) return std::nullopt;
  return parent->folderID;
}

bool NativeFSNamespace::isUnderSystemFolder(const Entry& start) const {
  // The ancestor can be the entry itself, so a system folder counts as lying under one.
  const Entry* top = topLevelAncestor(start);
  return top != nullptr && isSystemFolder(*top);
}

bool NativeFSNamespace::hasHiddenComponent(const Entry& start, bool insideTrash) const {
  const Entry* current = &start;
  for (std::size_t steps = 0; steps <= entries_.size(); ++steps) {
    // The exemption covers just the folder's own name; entries inside it are still tested on their
    // way up.
    bool trashFolder = insideTrash && current->folderID && current->parentID == kRoot && current->name == ".Trashes";
    if (!trashFolder && NativeName::isHiddenOrTemporary(current->name)) return true;
    if (current->parentID == kRoot) return false;
    current = entry(current->parentID);
    if (current == nullptr || current->id == start.id) return false;
  }
  return false;
}

bool NativeFSNamespace::isPending(const Entry& start) const {
  if (isUnderSystemFolder(start)) return false;
  // Local content on a linked entry is pending whatever the catalog says.
  if (start.linked && start.content) return true;
  const crypto::Bytes* key = catalogKey(start);
  // Without a catalog key or a catalog entry, a linked entry is a creation still to be published,
  // while an unlinked one leaves nothing to remove.
  if (key == nullptr) return start.linked;
  const NativeCatalogEntry* published = remote(*key);
  if (published == nullptr) return start.linked;
  // Still in the catalog but no longer linked: the removal is pending.
  if (!start.linked) return true;
  if (!NativeName::equal(published->name(), start.name)) return true;
  auto parent = parentFolderID(start);
  // A parent without a folder id cannot match the published one, so the entry counts as pending,
  // just like one moved to another folder.
  return !parent || *parent != published->parentID();
}

bool NativeFSNamespace::isTooLarge(const Entry& entry) const {
  // The comparison is strict, so content of exactly the allowed size still fits.
  return entry.linked && entry.content && !entry.isFolder() && !isUnderSystemFolder(entry) &&
         entry.size > NativeCrypto::payloadLimits().fileAllowance;
}

bool NativeFSNamespace::isUnfinished(const Entry& entry) const {
  return entry.linked && entry.content && entry.content->unfinished && !entry.isFolder() &&
         !isUnderSystemFolder(entry);
}

std::int64_t NativeFSNamespace::pendingCount() const {
  std::int64_t count = 0;
  bool linkedOutside = false;
  for (const auto& item : entries_) {
    if (isPending(item)) ++count;
    // Once one such entry is found, the flag spares the later entries this walk.
    if (item.linked && !linkedOutside && !isUnderSystemFolder(item)) linkedOutside = true;
  }
  if (preparing_) ++count;
  // This also counts when the entries are gone from the list altogether: a catalog with items and
  // an empty list gives 1, not 0. If three published entries outside the system folders are all
  // unlinked, the result is 3 + 1 = 4, before any prepared mutation.
  if (!collection_.entries.empty() && !linkedOutside) ++count;
  return count;
}

}  // namespace riduve

/*
 * Brings the local journal state together with a catalog published by the service. A merge
 * compares three sides: the entries here, the catalog last adopted (`base`) and the new one. It
 * runs on a copy in a fixed order: folders first, so that files can find their parents, then
 * files, then entries that no longer reach the root, and last the names that collide. The passes
 * share the index from catalog folder to local identifier and the counters in the state. Further
 * functions carry file records over after a commit, tell whether an upload still matches its
 * entry, and unlink what is no longer needed after a reset.
 */
#include "extension/publication/namespace_merge.h"

#include <string>
#include <unordered_map>

#include "extension/publication/collection_file.h"
#include "shared/fs/native_name.h"

namespace riduve {

namespace {

using State = NativeFSJournalRecords::State;
using Entry = NativeFSJournalRecords::Entry;
using FolderIndex = std::unordered_map<crypto::Bytes, std::uint64_t, NativeBytesHash>;
constexpr std::uint64_t kRootID = NativeFSJournalRecords::kRootID;

// A namespace over `entries` alone, for the questions asked of the state
// while it is being merged (system folders, local parent identifiers).
NativeFSNamespace indexOf(const std::vector<Entry>& entries, const crypto::Bytes& rootDirectoryID) {
  // Holds a copy of the entries, so the namespace does not see changes made to them afterwards.
  // The collection stays empty; questions about published items have to go to `base`.
  State view;
  view.entries = entries;
  view.access.rootDirectoryID = rootDirectoryID;
  return NativeFSNamespace(view);
}

std::uint64_t indexedParent(const FolderIndex& index, const crypto::Bytes& parent) {
  auto it = index.find(parent);
  // An unknown folder does not fail the merge. The entry gets the detached parent for now and is
  // left for attachToRoot to deal with.
  return it == index.end() ? kDetachedParentID : it->second;
}

// The first item of the catalog for each identifier, of any kind and among
// the files: what a folder entry and a file entry take their place from.
class FirstItems {
 public:
  // Keeps pointers into collection.entries, so the collection must outlive this object and stay
  // unchanged. try_emplace ignores later items with an identifier already seen.
  explicit FirstItems(const NativeCollection& collection) {
    for (const auto& item : collection.entries) {
      items_.try_emplace(item.identifier(), &item);
      if (item.asFile() != nullptr) files_.try_emplace(item.identifier(), &item);
    }
  }
  const NativeCatalogEntry* operator()(const crypto::Bytes& identifier) const { return find(items_, identifier); }
  // If a catalog lists a folder and then a file under one identifier, a file entry finds the file
  // here, while operator() would give it the folder.
  const NativeCatalogEntry* placing(const Entry& entry, const crypto::Bytes& identifier) const {
    return find(entry.folderID ? items_ : files_, identifier);
  }

 private:
  using Map = std::unordered_map<crypto::Bytes, const NativeCatalogEntry*, NativeBytesHash>;
  static const NativeCatalogEntry* find(const Map& map, const crypto::Bytes& identifier) {
    auto it = map.find(identifier);
    return it == map.end() ? nullptr : it->second;
  }
  Map items_;
  Map files_;
};

// The entry has been renamed, moved or removed here since `base` was adopted.
bool changedLocally(const NativeFSNamespace& base, const Entry& entry, const NativeCatalogEntry& published) {
  // A parent that cannot be resolved counts as a change. Parents are compared by catalog
  // identifier, since local numbers mean nothing to the published item.
  if (!entry.linked || !NativeName::equal(entry.name, published.name())) return true;
  auto parent = base.parentFolderID(entry);
  return !parent || *parent != published.parentID();
}

// Also links an entry again that had been removed here, so callers must first decide that the
// published place wins.
void adoptPlace(Entry& entry, const FolderIndex& index, const NativeCatalogEntry& theirs) {
  entry.linked = true;
  entry.name = theirs.name();
  entry.parentID = indexedParent(index, theirs.parentID());
}

// The raised generation makes currentUploadID reject an upload that was begun for the entry under
// its old name and place.
void makeConflictCopy(State& state, Entry& entry, std::uint64_t parent, const NativeMergeEnvironment& environment) {
  entry.name = environment.conflictName(entry.name, state.entries, parent);
  entry.parentID = parent;
  ++entry.generation;
  ++state.conflictCopies;
}

// Uses up an identifier but does not add the entry; the caller sets its kind, mode and parent and
// appends it.
Entry createdEntry(State& state, std::string name, const NativeMergeEnvironment& environment) {
  Entry entry;
  entry.id = state.nextID++;
  entry.name = std::move(name);
  entry.linked = true;
  entry.modified = environment.now;
  return entry;
}

// New remote folders, then every folder's name, place and linkage.
void mergeFolders(State& next, const NativeCollection& theirs, const FirstItems& firstItem,
                  const NativeFSNamespace& base, FolderIndex& index, const NativeMergeEnvironment& environment) {
  // Entries from this position on are the ones created by the loop below.
  const std::size_t existing = next.entries.size();
  for (const auto& item : theirs.entries) {
    const auto* folder = item.asFolder();
    // Skips folders already known here and, because new ones are indexed at once, repeated
    // identifiers in the catalog.
    if (folder == nullptr || index.contains(folder->id)) continue;
    Entry created = createdEntry(next, folder->name, environment);
    created.mode = kMergedFolderMode;
    // Provisional. A catalog may list a child before its parent, so real parents are set in the
    // second loop, when the index knows each folder.
    created.parentID = kRootID;
    created.folderID = folder->id;
    index.emplace(folder->id, created.id);
    next.entries.push_back(std::move(created));
  }
  for (std::size_t i = 0; i < next.entries.size(); ++i) {
    Entry& entry = next.entries[i];
    if (!entry.folderID) continue;
    const NativeCatalogEntry* published = base.remote(*entry.folderID);
    const NativeCatalogEntry* current = firstItem(*entry.folderID);
    if (current == nullptr) {
      // The folder was published and is now gone from the catalog. Items still linked inside it
      // are picked up by attachToRoot. A folder that was never published stays as it is.
      if (published != nullptr) entry.linked = false;
      continue;
    }
    // A folder created just now takes its catalog place whatever the base says.
    bool adopt = published == nullptr || i >= existing;
    if (!adopt) {
      bool remoteChanged = !NativeName::equal(current->name(), published->name()) ||
                           current->parentID() != published->parentID();
      // A local rename or move wins over a remote one: with "A" renamed to "B" here and to "C"
      // there, "B" stays. A local removal gives way, so a folder removed here returns if it was
      // renamed or moved there.
      adopt = !changedLocally(base, entry, *published) || (!entry.linked && remoteChanged);
    }
    if (adopt) adoptPlace(entry, index, *current);
  }
}

void refreshFile(Entry& entry, const NativeRemoteFile& theirs, bool localChanged, const FolderIndex& index) {
  // The generation moves just when the record differs, so a merge that brings nothing new for the
  // file leaves a running upload valid.
  if (entry.file != theirs) ++entry.generation;
  entry.file = theirs;
  // With content of its own, the entry keeps the size of that content, not the published one.
  if (!entry.content) entry.size = theirs.version.size;
  if (!localChanged) adoptPlace(entry, index, NativeCatalogEntry::file(theirs));
}

// A new version from another computer is a change of the file's content
// here too: tools that go by modification times (make, rsync, backups)
// would otherwise take the file for the one they saw before.
void refreshContent(Entry& entry, const NativeRemoteFile& theirs, bool localChanged, const FolderIndex& index,
                    const NativeMergeEnvironment& environment) {
  refreshFile(entry, theirs, localChanged, index);
  entry.modified = environment.now;
}

// New versions, renames, moves and removals of published files.
void mergeFiles(State& next, const NativeCollection& theirs, const NativeFSNamespace& base, const FolderIndex& index,
                const std::unordered_set<std::uint64_t>& open, const NativeMergeEnvironment& environment) {
  const NativeCollectionFiles::Index files(theirs);
  for (auto& entry : next.entries) {
    if (!entry.file) continue;
    const NativeCatalogEntry* published = base.remote(entry.file->version.fileID);
    if (published == nullptr || published->asFile() == nullptr) continue;
    const auto& was = published->asFile()->version;
    auto current = files.file(entry.file->version.fileID);
    bool localChanged = changedLocally(base, entry, *published);
    // Content is judged by digest and size, so a remote rename does not count as a new version. A
    // file missing from the catalog does count, which is why `current` can be dereferenced in the
    // branch below.
    bool contentChanged = !current || current->version.plaintextDigest != was.plaintextDigest ||
                          current->version.size != was.size;
    if (!contentChanged) {
      refreshFile(entry, *current, localChanged, index);
    } else if (entry.linked && !entry.content && open.contains(entry.id)) {
      // Kept only for the open handle; the service's version arrives as a new entry.
      entry.linked = false;
      entry.file.reset();
      ++entry.generation;
      entry.staleOpen = true;
    } else if (!entry.linked) {
      // Removed here but changed there. Without its record the entry no longer holds the file, so
      // the loop at the end brings the new version back as a fresh entry.
      entry.file.reset();
    } else if (entry.content) {
      // Edited here while the service changed it: the edit survives as a copy.
      entry.file.reset();
      // If the catalog still has the file, its version arrives beside this copy as a new entry.
      makeConflictCopy(next, entry, kRootID, environment);
    } else if (!current) {
      entry.linked = false;
      entry.file.reset();
    } else {
      refreshContent(entry, *current, localChanged, index, environment);
    }
  }
  // Includes unlinked entries that kept their record. A file removed here and unchanged there is
  // therefore not created again.
  std::unordered_set<crypto::Bytes, NativeBytesHash> held;
  for (const auto& entry : next.entries) {
    if (entry.file) held.insert(entry.file->version.fileID);
  }
  for (const auto& item : theirs.entries) {
    const auto* file = item.asFile();
    // insert() reports false both for files held here and for an identifier the catalog repeats,
    // so one file gives one new entry.
    if (file == nullptr || !held.insert(file->version.fileID).second) continue;
    Entry created = createdEntry(next, file->name, environment);
    created.mode = kMergedFileMode;
    created.file = *file;
    created.size = file->version.size;
    created.parentID = indexedParent(index, file->parentID);
    next.entries.push_back(std::move(created));
  }
}

// Whether the walk up from `entry` reaches the root through linked folders
// within the depth and length limits.
bool isAttached(const std::vector<Entry>& entries, const std::unordered_map<std::uint64_t, std::size_t>& positions,
                const Entry& entry) {
  // Starting with the entry itself lets the walk notice a loop of folders instead of running
  // forever.
  std::unordered_set<std::uint64_t> visited{entry.id};
  std::size_t length = entry.name.size();
  std::uint64_t ancestors = 0;
  for (std::uint64_t parent = entry.parentID; parent != kRootID;) {
    auto it = positions.find(parent);
    if (!visited.insert(parent).second || it == positions.end()) return false;
    const Entry& ancestor = entries[it->second];
    if (!ancestor.linked || !ancestor.folderID) return false;
    // One byte more for the separator. "c.txt" in "b" in "a" gives 5 + 2 + 2 = 9, the length of
    // "a/b/c.txt".
    length += ancestor.name.size() + 1;
    if (++ancestors >= kMergedAncestorLimit || length > kMergedPathBytes) return false;
    parent = ancestor.parentID;
  }
  return true;
}

void attachToRoot(State& next, const NativeMergeEnvironment& environment) {
  std::unordered_map<std::uint64_t, std::size_t> positions;
  for (std::size_t i = 0; i < next.entries.size(); ++i) positions.try_emplace(next.entries[i].id, i);
  const NativeFSNamespace view = indexOf(next.entries, next.access.rootDirectoryID);
  for (std::size_t i = 0; i < next.entries.size(); ++i) {
    Entry& entry = next.entries[i];
    if (!entry.linked || view.isUnderSystemFolder(entry)) continue;
    // Checks the entries as already repaired, so one move can be enough. If folders A and B lie in
    // each other, A is moved to the root first, and B, still inside A, then reaches the root and
    // stays.
    if (!isAttached(next.entries, positions, entry)) makeConflictCopy(next, entry, kRootID, environment);
  }
}

// A local item named like a remote item in the same folder yields its name.
// An entry stands for the catalog item it took its place from (a file entry
// from the first file record of its identifier), so a catalog that gives a
// folder and a file one identifier still leaves one name per folder.
void renameCollisions(State& next, const NativeCollection& theirs, const FirstItems& firstItem,
                      const NativeMergeEnvironment& environment) {
  const NativeFSNamespace view = indexOf(next.entries, next.access.rootDirectoryID);
  std::unordered_map<crypto::Bytes, std::vector<std::size_t>, NativeBytesHash> byIdentifier;
  std::unordered_map<std::string, std::vector<std::size_t>> byPlace;
  for (std::size_t i = 0; i < next.entries.size(); ++i) {
    const Entry& entry = next.entries[i];
    if (!entry.linked) continue;
    if (const auto* key = NativeFSNamespace::catalogKey(entry)) byIdentifier[*key].push_back(i);
    // The canonical name gathers spellings that may count as equal; the parent's number keeps
    // folders apart.
    byPlace[std::to_string(entry.parentID) + "/" + NativeName::canonical(entry.name)].push_back(i);
  }
  for (const auto& item : theirs.entries) {
    auto found = byIdentifier.find(item.identifier());
    if (found == byIdentifier.end()) continue;
    for (std::size_t i : found->second) {
      const Entry& holder = next.entries[i];
      const NativeCatalogEntry* placed = firstItem.placing(holder, item.identifier());
      // Only an entry that stands under its catalog name and parent may claim the name. One
      // renamed or moved here has no such right and can itself be the one that yields.
      if (placed == nullptr || !NativeName::equal(holder.name, placed->name())) continue;
      auto parent = view.parentFolderID(holder);
      if (!parent || *parent != placed->parentID()) continue;
      const std::uint64_t folder = holder.parentID;
      const std::string name = holder.name;
      const std::uint64_t holderID = holder.id;
      for (std::size_t j : byPlace[std::to_string(folder) + "/" + NativeName::canonical(name)]) {
        Entry& other = next.entries[j];
        // byPlace is not updated after a rename, so a listed entry may have another name by now
        // and has to be checked again.
        if (other.id == holderID || !other.linked || other.parentID != folder ||
            !NativeName::equal(other.name, name)) {
          continue;
        }
        other.name = environment.conflictName(other.name, next.entries, folder);
        ++other.generation;
        ++next.conflictCopies;
      }
    }
  }
}

}  // namespace

State merging(const NativeAccountSnapshot& remote, const State& state, const NativeFSNamespace& base,
              const std::unordered_set<std::uint64_t>& open, const NativeMergeEnvironment& environment) {
  State next = state;
  const NativeCollection& theirs = remote.collection;
  // The root is not among the catalog's folders here, so it is entered by hand; items placed
  // directly in it would otherwise end up detached.
  FolderIndex index{{state.access.rootDirectoryID, kRootID}};
  for (const auto& entry : next.entries) {
    if (entry.folderID) index.insert_or_assign(*entry.folderID, entry.id);
  }
  const FirstItems firstItem(theirs);
  mergeFolders(next, theirs, firstItem, base, index, environment);
  mergeFiles(next, theirs, base, index, open, environment);
  attachToRoot(next, environment);
  renameCollisions(next, theirs, firstItem, environment);
  // Replaced after the passes, because they still use the root identifier of the old access.
  next.collection = theirs;
  next.access = remote.access.copy();
  return next;
}

// The upload counts only while its entry is linked and its generation is unchanged: begun at
// generation 3, it is outdated once the entry is at 4. It must also belong to the entry whose
// content it carries.
std::optional<std::uint64_t> currentUploadID(const State& state) {
  if (!state.upload || state.upload->id != state.upload->owner) return std::nullopt;
  for (const auto& entry : state.entries) {
    if (entry.id != state.upload->id) continue;
    if (entry.linked && entry.generation == state.upload->generation) return entry.id;
    return std::nullopt;
  }
  return std::nullopt;
}

State updatingRemoteFiles(const State& state, const NativeCollection& committed,
                          const std::optional<crypto::Bytes>& expected, bool retire) {
  State next = state;
  next.collection = committed;
  const NativeCollectionFiles::Index files(next.collection);
  for (auto& entry : next.entries) {
    // A file missing from the committed collection loses its record, but the entry itself stays.
    if (entry.file) entry.file = files.file(entry.file->version.fileID);
  }
  if (!next.upload || !expected || next.entries.empty()) return next;
  const auto current = currentUploadID(state);
  for (auto& entry : next.entries) {
    if (entry.id != next.upload->owner) continue;
    entry.file = files.file(*expected);
    // Its own content now stands in the record it took over another file.
    if (next.upload->id == entry.id) entry.swappedWith.reset();
    // The content is dropped only if the upload still matches the entry. After a change in
    // between, it stays even with `retire` set, since the service does not hold that state.
    if (retire && current == next.upload->owner) entry.content.reset();
    break;
  }
  return next;
}

State entriesAfterReset(const State& state, const NativeFSNamespace& base, const std::unordered_set<std::uint64_t>& open) {
  // Tells what exists only on this computer: a folder the base catalog does not know, or a file
  // with content of its own.
  auto pending = [&](const Entry& entry) {
    if (!entry.linked || base.isUnderSystemFolder(entry)) return false;
    if (entry.folderID) return base.remote(*entry.folderID) == nullptr;
    return entry.content.has_value();
  };
  std::unordered_set<std::uint64_t> needed;
  for (const auto& entry : state.entries) {
    if (!pending(entry)) continue;
    // Stopping at a folder already marked is enough, as its ancestors were walked before, and it
    // also ends a loop of folders.
    for (std::uint64_t parent = entry.parentID; parent != kRootID && needed.insert(parent).second;) {
      const Entry* above = base.entry(parent);
      if (above == nullptr) break;
      parent = above->parentID;
    }
  }
  State next = state;
  for (auto& entry : next.entries) {
    // In a published folder with an edited file "a" and an unedited "b", "a" is pending and the
    // folder is needed, so just "b" is unlinked.
    if (!entry.linked || base.isUnderSystemFolder(entry) || pending(entry) || needed.contains(entry.id)) continue;
    entry.linked = false;
    ++entry.generation;
    if (!entry.folderID && open.contains(entry.id)) entry.staleOpen = true;
  }
  return next;
}

}  // namespace riduve

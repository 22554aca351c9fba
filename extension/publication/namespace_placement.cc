/*
 * Answers what publication asks of a namespace by scanning its entries in order, mostly through
 * one shared rule: an entry counts when it is linked and outside the system folders. Upload
 * queries narrow that rule to finished content of acceptable size, and picking and counting share
 * one predicate so that they agree. The catalog comparison checks entry by entry and settles the
 * rest with a count. The subtree walk applies no such filter and only follows parent ids.
 */
#include "extension/publication/namespace_placement.h"

#include <algorithm>
#include <unordered_set>

#include "shared/fs/native_name.h"

namespace riduve {

namespace {

using Entry = NativeFSNamespace::Entry;

bool isPublishable(const NativeFSNamespace& index, const Entry& entry) {
  return entry.linked && !index.isUnderSystemFolder(entry);
}

}  // namespace

bool awaitsContentUpload(const NativeFSNamespace& index, const Entry& entry) {
  return entry.content && isPublishable(index, entry) && !index.isTooLarge(entry) && !index.isUnfinished(entry);
}

bool isInSubtree(const NativeFSNamespace& index, const Entry& entry, std::uint64_t id) {
  std::unordered_set<std::uint64_t> visited;
  const Entry* current = &entry;
  while (current != nullptr) {
    // A repeated id means the parent chain loops, and without this stop the walk would never end.
    // Each id was compared with the target on its first visit, so nothing is missed.
    if (!visited.insert(current->id).second) return false;
    if (current->id == id) return true;
    if (current->parentID == NativeFSJournalRecords::kRootID) return false;
    current = index.entry(current->parentID);
  }
  return false;
}

bool matchesRemote(const NativeFSNamespace& index, const Entry& entry) {
  const crypto::Bytes* key = NativeFSNamespace::catalogKey(entry);
  if (key == nullptr) return false;
  const NativeCatalogEntry* remote = index.remote(*key);
  if (remote == nullptr || !NativeName::equal(remote->name(), entry.name)) return false;
  auto parent = index.parentFolderID(entry);
  return parent && *parent == remote->parentID();
}

bool matchesRemoteCatalog(const NativeFSNamespace& index) {
  std::size_t matched = 0;
  for (const auto& entry : index.entries()) {
    // A file not yet published is skipped, not taken as a mismatch, so waiting uploads alone do
    // not turn the answer false.
    if ((!entry.isFolder() && !entry.file) || !isPublishable(index, entry)) continue;
    if (!matchesRemote(index, entry)) return false;
    ++matched;
  }
  // The loop proves only that local items are in the catalog. The count finds a catalog item
  // without a local entry: three matches against four catalog entries give false.
  return matched == index.collection().entries.size();
}

const Entry* nextContentUpload(const NativeFSNamespace& index, const std::set<std::uint64_t>& passedOver) {
  for (const auto& entry : index.entries()) {
    if (awaitsContentUpload(index, entry) && !passedOver.contains(entry.id)) return &entry;
  }
  return nullptr;
}

std::int64_t contentUploadCount(const NativeFSNamespace& index) {
  const auto& entries = index.entries();
  return std::count_if(entries.begin(), entries.end(),
                       [&](const Entry& entry) { return awaitsContentUpload(index, entry); });
}

NativeFileIDMap pathsByFileID(const NativeFSNamespace& index) {
  NativeFileIDMap paths;
  for (const auto& entry : index.entries()) {
    if (entry.file && isPublishable(index, entry)) paths.try_emplace(entry.file->version.fileID, index.path(entry));
  }
  return paths;
}

NativePlacements placementsByID(const NativeFSNamespace& index) {
  NativePlacements placements;
  for (const auto& entry : index.entries()) {
    if (!isPublishable(index, entry)) continue;
    NativeCatalogRevision::Placement placement{index.parentFolderID(entry).value_or(crypto::Bytes{}), entry.name};
    // Copied here because the folder line may still need the value; only that last use moves it.
    if (entry.file) placements.files.try_emplace(entry.file->version.fileID, placement);
    if (entry.folderID) placements.folders.try_emplace(*entry.folderID, std::move(placement));
  }
  return placements;
}

}  // namespace riduve

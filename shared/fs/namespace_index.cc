#include "shared/fs/namespace_index.h"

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
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].linked) {
      ++linkedCount_;
      children_.try_emplace(childKey(entries_[i].parentID, entries_[i].name), i);
    }
    positions_.try_emplace(entries_[i].id, i);
  }
  remote_.reserve(collection_.entries.size());
  for (std::size_t i = 0; i < collection_.entries.size(); ++i) {
    remote_.try_emplace(collection_.entries[i].identifier(), i);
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

const NativeFSNamespace::Entry* NativeFSNamespace::topLevelAncestor(const Entry& start) const {
  std::unordered_set<std::uint64_t> visited;
  const Entry* current = &start;
  while (true) {
    if (!visited.insert(current->id).second) return nullptr;
    if (current->parentID == kRoot) return current;
    current = entry(current->parentID);
    if (current == nullptr) return nullptr;
  }
}

std::string NativeFSNamespace::path(const Entry& start) const {
  std::vector<const std::string*> names{&start.name};
  std::unordered_set<std::uint64_t> visited{start.id};
  for (auto parent = start.parentID; parent != kRoot;) {
    const Entry* next = entry(parent);
    if (next == nullptr || !visited.insert(next->id).second) break;
    names.push_back(&next->name);
    parent = next->parentID;
  }
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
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
  const Entry* top = topLevelAncestor(start);
  return top != nullptr && isSystemFolder(*top);
}

bool NativeFSNamespace::hasHiddenComponent(const Entry& start, bool insideTrash) const {
  std::unordered_set<std::uint64_t> visited{start.id};
  const Entry* current = &start;
  while (true) {
    bool trashFolder = insideTrash && current->folderID && current->parentID == kRoot && current->name == ".Trashes";
    if (!trashFolder && NativeName::isHiddenOrTemporary(current->name)) return true;
    if (current->parentID == kRoot) return false;
    current = entry(current->parentID);
    if (current == nullptr || !visited.insert(current->id).second) return false;
  }
}

bool NativeFSNamespace::isPending(const Entry& start) const {
  if (isUnderSystemFolder(start)) return false;
  if (start.linked && start.content) return true;
  const crypto::Bytes* key = catalogKey(start);
  if (key == nullptr) return start.linked;
  const NativeCatalogEntry* published = remote(*key);
  if (published == nullptr) return start.linked;
  if (!start.linked) return true;
  if (!NativeName::equal(published->name(), start.name)) return true;
  auto parent = parentFolderID(start);
  return !parent || *parent != published->parentID();
}

bool NativeFSNamespace::isTooLarge(const Entry& entry) const {
  return entry.linked && entry.content && !entry.isFolder() && !isUnderSystemFolder(entry) &&
         entry.size > NativeCrypto::payloadLimits().fileAllowance;
}

std::int64_t NativeFSNamespace::pendingCount() const {
  std::int64_t count = 0;
  bool linkedOutside = false;
  for (const auto& item : entries_) {
    if (isPending(item)) ++count;
    if (item.linked && !linkedOutside && !isUnderSystemFolder(item)) linkedOutside = true;
  }
  if (preparing_) ++count;
  if (!collection_.entries.empty() && !linkedOutside) ++count;
  return count;
}

}  // namespace riduve

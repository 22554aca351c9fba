/*
 * Derives deletion records by comparing two states of a volume. The places of linked files in the
 * new state are collected first, then each entry of the old state is judged and its record, if
 * there is one, appended to the current list. Two cases are told apart: a file whose catalog item
 * has moved into the trash folder, and one that has left both the volume and the catalog. The
 * first rests on paths walked through the catalog's parent ids.
 */
#include "extension/publication/recent_deletions.h"

#include <set>

#include "platform/crypto/sha256.h"
#include "shared/foundation/byte_coding.h"
#include "shared/fs/native_name.h"

namespace riduve {

namespace {

using Entry = NativeFSNamespace::Entry;
constexpr std::string_view kTrash = ".Trashes";

std::string placeOf(const Entry& entry) { return std::to_string(entry.parentID) + "/" + entry.name; }

bool topIsTrash(const NativeFSNamespace& index, const Entry& entry) {
  const Entry* top = index.topLevelAncestor(entry);
  return top != nullptr && top->name == kTrash;
}

}  // namespace

std::vector<NativeFSStatus::Deletion> deletions(const std::vector<NativeFSStatus::Deletion>& current,
                                                const NativeFSNamespace& before, const NativeFSNamespace& after) {
  std::unordered_set<std::string> places;
  for (const auto& entry : after.entries()) {
    if (entry.linked && !entry.folderID) places.insert(placeOf(entry));
  }
  std::vector<NativeFSStatus::Deletion> added;
  for (const auto& entry : before.entries()) {
    if (auto record = deletion(entry, before, after, places)) added.push_back(std::move(*record));
  }
  if (added.empty()) return current;
  auto out = current;
  out.insert(out.end(), added.begin(), added.end());
  // Trims from the front, where the oldest are: 20 kept and 3 added make 23, so the first 3 go.
  if (out.size() > kRecentDeletions) out.erase(out.begin(), out.end() - kRecentDeletions);
  return out;
}

std::optional<NativeFSStatus::Deletion> deletion(const Entry& entry, const NativeFSNamespace& before,
                                                 const NativeFSNamespace& after,
                                                 const std::unordered_set<std::string>& places) {
  if (entry.replacementRetirement || !entry.file) return std::nullopt;
  const auto& key = entry.file->version.fileID;
  const NativeCatalogEntry* old = before.remote(key);
  if (old == nullptr || old->asFile() == nullptr) return std::nullopt;
  if (before.isUnderSystemFolder(entry)) return std::nullopt;
  std::string id = "fskit/" + std::to_string(entry.id);
  const NativeCatalogEntry* now = after.remote(key);

  // A still linked entry whose catalog item is gone also comes this way and yields nothing.
  if (entry.linked || now != nullptr) {
    // A published move into the trash folder.
    if (now == nullptr || now->asFile() == nullptr) return std::nullopt;
    if (!topIsTrash(before, entry)) return std::nullopt;
    // The old catalog path includes the trash folder's own hidden name, so a file that was already
    // published in the trash gives no second record.
    for (const auto& component : remotePathComponents(before, *old->asFile())) {
      if (NativeName::isHiddenOrTemporary(component)) return std::nullopt;
    }
    auto newPath = remotePathComponents(after, *now->asFile());
    if (newPath.empty() || newPath.front() != kTrash) return std::nullopt;
    // A trash move takes the digest of the new catalog frame as its version text, where a removal
    // uses the file's version id.
    auto digest = crypto::sha256(after.collection().checkpoint.catalogFrame);
    return NativeFSStatus::Deletion{std::move(id), old->asFile()->name,
                                    NativeProfile::hex(crypto::ByteView(digest.data(), digest.size())), true};
  }

  // A published removal, unless a linked file took the same place.
  if (places.contains(placeOf(entry))) return std::nullopt;
  // The flag excuses the trash folder's own name, so emptying the trash is recorded while a hidden
  // file inside it is not.
  if (before.hasHiddenComponent(entry, topIsTrash(before, entry))) return std::nullopt;
  return NativeFSStatus::Deletion{std::move(id), entry.name, NativeProfile::hex(entry.file->versionID), false};
}

std::vector<std::string> remotePathComponents(const NativeFSNamespace& index, const NativeRemoteFile& file) {
  std::vector<std::string> reversed{file.name};
  std::set<crypto::Bytes> seen;
  for (auto next = file.parentID; next != index.rootDirectoryID();) {
    // A repeated id means the parents form a loop; stopping keeps the names gathered so far.
    if (!seen.insert(next).second || index.remoteIsEmpty()) break;
    const NativeCatalogEntry* parent = index.remote(next);
    if (parent == nullptr) break;
    reversed.push_back(parent->name());
    next = parent->parentID();
  }
  return {reversed.rbegin(), reversed.rend()};
}

}  // namespace riduve

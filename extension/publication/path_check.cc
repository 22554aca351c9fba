/*
 * Climbs from an item's parent to the root folder one lookup at a time, adding up folders and path
 * bytes, until it arrives or a loop, a gap or a limit ends the walk.
 */
#include "extension/publication/path_check.h"

#include <algorithm>
#include <set>

#include "shared/foundation/account_records.h"

namespace riduve::NativeCatalog {

namespace {

bool same(crypto::ByteView a, crypto::ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

}  // namespace

PathCheck pathCheck(std::string_view name, crypto::ByteView parentID, crypto::ByteView rootID,
                    const FolderLookup& parentOf) {
  std::size_t pathLength = name.size();
  crypto::Bytes current(parentID.begin(), parentID.end());
  std::set<crypto::Bytes, BytesOrder> visited;
  std::size_t level = 1;
  if (same(current, rootID)) return PathCheck::reachesRoot;
  for (;;) {
    if (!visited.insert(current).second) return PathCheck::cycle;
    auto folder = parentOf(current);
    if (!folder) return PathCheck::missingFolder;
    const std::size_t step = folder->second.size() + 1;
    // `level` is the number of the folder just found, counted from 1. The 127th passes and the
    // 128th fails even when its parent is the root, because the limits are tested before the step
    // up.
    if (level > kMaxFolderLevels || pathLength + step > kMaxPathBytes) return PathCheck::tooDeepOrLong;
    current = std::move(folder->first);
    if (same(current, rootID)) return PathCheck::reachesRoot;
    ++level;
    pathLength += step;
  }
}

}  // namespace riduve::NativeCatalog

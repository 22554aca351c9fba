// Whether an item placed in a folder stays reachable from the root folder
// within the depth and path length every reader accepts: at most 127
// folders between the item and the root folder, and at most 4,096 bytes of
// path (the names joined by one separator byte each).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/crypto/secret.h"

namespace riduve::NativeCatalog {

enum class PathCheck : int {
  reachesRoot = 0,
  cycle = 1,
  missingFolder = 2,
  tooDeepOrLong = 3,
};

inline constexpr std::size_t kMaxFolderLevels = 127;
inline constexpr std::size_t kMaxPathBytes = 4096;

// A folder's parent id and name, or nothing for an id that is no folder.
using FolderLookup = std::function<std::optional<std::pair<crypto::Bytes, std::string>>(crypto::ByteView folderID)>;

// Walks from `parentID` towards `rootID`. A parent that is the root folder
// needs no lookup. Never throws on its own; the lookup's failures pass
// through.
PathCheck pathCheck(std::string_view name, crypto::ByteView parentID, crypto::ByteView rootID,
                    const FolderLookup& parentOf);

}  // namespace riduve::NativeCatalog

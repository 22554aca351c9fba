// The next catalog revision: where each item goes, and whether a catalog
// that holds the pending changes could still be read back.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/crypto/secret.h"
#include "shared/fs/namespace_index.h"
#include "shared/storage/collection.h"

namespace riduve {

struct NativeCatalogRevision {
  // An item's place in the next catalog.
  struct Placement {
    crypto::Bytes parentID;  // catalog id of the parent folder; empty when it has none
    std::string name;

    friend bool operator==(const Placement&, const Placement&) = default;
  };

  struct Capacity {
    std::uint64_t objects = 0;  // catalog objects of the next revision, at most
    std::uint64_t bytes = 0;    // their sealed bytes, at most
  };

  // Hard limits and upper estimates for a catalog holding `collection`
  // plus files of `newSizes` (plaintext sizes), `furtherEntries` folders,
  // and the files of `pendingSizes` (file id to planned size) grown to
  // those sizes (a smaller planned size never lowers the estimate).
  // Throws PosixError ENOSPC above 10000 new files, 20000 further entries,
  // 20000 collection entries, 10000 files or 20000 items after the change;
  // EIO for a published manifest reference whose length lies outside
  // 146..65536. Reads the collection only.
  static Capacity checkCapacity(
      const NativeCollection& collection, const std::vector<std::uint64_t>& newSizes,
      std::uint64_t furtherEntries,
      const std::unordered_map<crypto::Bytes, std::uint64_t, NativeBytesHash>& pendingSizes);
};

}  // namespace riduve

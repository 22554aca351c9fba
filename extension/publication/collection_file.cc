#include "extension/publication/collection_file.h"

#include <algorithm>

namespace riduve::NativeCollectionFiles {

std::optional<NativeRemoteFile> file(const NativeCollection& collection, crypto::ByteView id) {
  for (const auto& entry : collection.entries) {
    const auto* remote = entry.asFile();
    if (remote != nullptr && std::ranges::equal(remote->version.fileID, id)) return *remote;
  }
  return std::nullopt;
}

}  // namespace riduve::NativeCollectionFiles

/*
 * Finds files by id with a linear scan, or through a hash map filled once; either way the caller
 * gets a copy, or nullopt when no file matches.
 */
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

namespace {

// Keeps zero bytes too, and gives the map a key type with a standard hash.
std::string key(crypto::ByteView id) { return std::string(id.begin(), id.end()); }

}  // namespace

Index::Index(const NativeCollection& collection) {
  for (const auto& entry : collection.entries) {
    // The first of an id wins, as in file().
    if (const auto* remote = entry.asFile()) files_.emplace(key(remote->version.fileID), remote);
  }
}

std::optional<NativeRemoteFile> Index::file(crypto::ByteView id) const {
  const auto found = files_.find(key(id));
  if (found == files_.end()) return std::nullopt;
  return *found->second;
}

}  // namespace riduve::NativeCollectionFiles

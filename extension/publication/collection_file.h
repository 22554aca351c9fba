// Looking a file up in a collection by its catalog file id.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "platform/crypto/secret.h"
#include "shared/storage/collection.h"

namespace riduve::NativeCollectionFiles {

// The first file, in entry order, whose version's file id equals `id` byte
// for byte; folders never match. Never fails.
std::optional<NativeRemoteFile> file(const NativeCollection& collection, crypto::ByteView id);

// file() for many ids of one collection, without a scan of its entries per
// id: the first file of each id, found once. Refers to the collection,
// which must outlive it unchanged.
class Index {
 public:
  explicit Index(const NativeCollection& collection);
  std::optional<NativeRemoteFile> file(crypto::ByteView id) const;

 private:
  std::unordered_map<std::string, const NativeRemoteFile*> files_;
};

}  // namespace riduve::NativeCollectionFiles

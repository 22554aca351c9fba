// Looking a file up in a collection by its catalog file id.
#pragma once

#include <optional>

#include "platform/crypto/secret.h"
#include "shared/storage/collection.h"

namespace riduve::NativeCollectionFiles {

// The first file, in entry order, whose version's file id equals `id` byte
// for byte; folders never match. Never fails.
std::optional<NativeRemoteFile> file(const NativeCollection& collection, crypto::ByteView id);

}  // namespace riduve::NativeCollectionFiles

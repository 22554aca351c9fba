// What the publication side asks of a namespace: which items are
// publishable, where each goes in the next catalog, the paths of published
// files, whether the namespace already equals the adopted catalog, which
// content is uploaded next, and whether an entry lies inside another.
//
// Every query is a pure function of one namespace value and never throws.
// An entry whose parent chain breaks (a parent missing from the index, a
// cycle) has no top-level ancestor, is not under a system folder, has no
// local parent identifier where the parent is missing, and a partial path.
// The local parent identifier of an entry is the index's parentFolderID.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>

#include "extension/publication/catalog_revision.h"
#include "shared/fs/namespace_index.h"

namespace riduve {

using NativeFileIDMap = std::unordered_map<crypto::Bytes, std::string, NativeBytesHash>;
using NativePlacementMap = NativeCatalogRevision::PlacementMap;

struct NativePlacements {
  NativePlacementMap files;
  NativePlacementMap folders;
};

// True when `entry` itself or one of its ancestors has `id`; reaching the
// root, a missing parent or a repeated id ends false.
bool isInSubtree(const NativeFSNamespace& index, const NativeFSNamespace::Entry& entry, std::uint64_t id);

// The catalog holds the entry under its catalog id with an equal name and
// the same parent folder id.
bool matchesRemote(const NativeFSNamespace& index, const NativeFSNamespace::Entry& entry);

// Every published or folder entry that is linked and outside the system
// folders matches the catalog, and their number equals the catalog's.
bool matchesRemoteCatalog(const NativeFSNamespace& index);

// Whether `entry` is linked, holds local content to publish and is not
// under a system folder. Content too large to publish (isTooLarge) or
// unfinished (isUnfinished) does not count, so that it never holds back
// the files after it.
bool awaitsContentUpload(const NativeFSNamespace& index, const NativeFSNamespace::Entry& entry);

// The first entry, in state order, that awaits its content's upload and
// whose id is not in `passedOver`; nullptr when there is none. Points
// into index.entries().
const NativeFSNamespace::Entry* nextContentUpload(const NativeFSNamespace& index,
                                                  const std::set<std::uint64_t>& passedOver = {});

// How many entries nextContentUpload would hand out one after another: the
// files whose content still waits to be sent.
std::int64_t contentUploadCount(const NativeFSNamespace& index);

// Published file id to path, for linked published files outside the system
// folders. Should two entries share a file id (a broken invariant), the
// first in state order is kept.
NativeFileIDMap pathsByFileID(const NativeFSNamespace& index);

// Placements of the publishable items: files by file id (published files
// only), folders by folder id. A missing local parent becomes an empty
// parent id. A repeated id keeps the first entry's placement.
NativePlacements placementsByID(const NativeFSNamespace& index);

}  // namespace riduve

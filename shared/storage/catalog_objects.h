// The plaintexts of the catalog's sealed objects, decoded one at a time.
// The catalog reader fetches and opens each object and hands its plaintext
// here; everything one object can say about itself is checked here, and
// what needs the rest of the tree (key ranges of children, the namespace,
// the plans) is checked by the reader.
//
// Plaintexts (integers big-endian; a typed reference is the 101-byte
// record of NativeObjectReference):
//   root directory record  1 | root folder id (32) | page flag (0 or 1) |
//                          [typed reference of the root page] | 0
//   inner page (type 2)    2 | 1 | level (1..3) | count (2, 2..128) |
//                          count x (low key (32) | high key (32) | typed reference)
//   leaf page (type 3)     3 | 1 | count (2, 1..128) |
//                          count x (key (32) | typed reference)
//   folder record          4 | id (32) | parent id (32) | name length (2) | name
//   file record            5 | id (32) | parent id (32) | name length (2) | name |
//                          version id (32) | typed reference of the manifest
// Every form ends exactly after its last field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/secret.h"
#include "shared/storage/object_reference.h"

namespace riduve::NativeCatalogObjects {

inline constexpr std::uint8_t rootType = 1;
inline constexpr std::uint8_t innerPageType = 2;
inline constexpr std::uint8_t leafPageType = 3;
inline constexpr std::uint8_t folderType = 4;
inline constexpr std::uint8_t fileType = 5;
inline constexpr std::uint8_t manifestType = 6;

inline constexpr std::size_t maxPageEntries = 128;
inline constexpr std::uint8_t maxLevel = 3;

// The root page's reference, or nothing for a catalog without pages.
// Throws validation ("NativeCatalogReader", 40) for a format byte other
// than 1 or another root folder id, 42 for a page flag above 1, 44 for a
// trailer byte other than 0; the byte reader's and the reference record's
// failures pass through.
std::optional<NativeObjectReference> decodeRootRecord(crypto::ByteView plaintext, crypto::ByteView rootDirectoryID);

// Throws validation ("NativeCatalogReader", 60) unless `referenceType`
// names a page (2 or 3).
void requirePageReference(std::uint8_t referenceType);

struct PageEntry {
  crypto::Bytes low;   // a leaf entry's key
  crypto::Bytes high;  // equal to low on a leaf page
  NativeObjectReference child;
};

struct Page {
  std::uint8_t type = 0;
  std::uint8_t level = 0;  // 0 for a leaf page
  std::vector<PageEntry> entries;
};

// Decodes the plaintext of a page named by a reference of `referenceType`.
// A page that is not the root must have exactly `expectedLevel`. Throws
// validation ("NativeCatalogReader", 60) for a reference type other than 2
// or 3, 62 for a page type other than the reference's or a format byte
// other than 1, 64 for a level above 3, 0 on an inner page or not the
// expected one, 66 for a count outside 2..128 (inner) or 1..128 (leaf), 68
// for an all-zero low key, a low key above its high key or keys not
// strictly ascending, 70 for a child of the wrong type (inner: 2 above
// level 1, 3 at level 1; leaf: 4 or 5); the byte reader's and the
// reference record's failures pass through.
Page decodePage(crypto::ByteView plaintext, std::uint8_t referenceType, std::uint8_t expectedLevel, bool isRoot);

struct Record {
  std::uint8_t type = 0;
  crypto::Bytes id;
  crypto::Bytes parentID;
  std::string name;
  crypto::Bytes versionID;                         // file records only
  std::optional<NativeObjectReference> manifest;  // file records only
};

// Decodes a folder or file record named by a reference of `referenceType`
// from the leaf entry `key`. Throws validation ("NativeCatalogReader", 80)
// for a type byte other than the reference's or an id other than the key,
// 82 for a name length outside 1..255, invalidInput for a name that is not
// UTF-8 or not a valid name, validation 84 for a manifest reference of a
// type other than 6; the byte reader's and the reference record's failures
// pass through.
Record decodeRecord(crypto::ByteView plaintext, std::uint8_t referenceType, crypto::ByteView key);

}  // namespace riduve::NativeCatalogObjects

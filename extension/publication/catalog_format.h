// The writing side of the catalog: the plaintext of every catalog object,
// the payload plan, the identifiers a revision derives, the sealing of
// objects and the shape of the page tree. The catalog reader of
// shared/storage accepts exactly what this writes; the revision builder is
// its only user in the system.
//
// Plaintexts (integers big-endian; a reference is the 101-byte typed record
// of NativeObjectReference: type | id | digest | length (4) | secret):
//   root directory record  1 | root folder id (32) | 0                     35 bytes
//                          1 | root folder id (32) | 1 | root page ref | 0 136 bytes
//   leaf page (type 3)     3 | 1 | count (2, 1..128) | count x (id (32) | record ref)
//   inner page (type 2)    2 | 1 | level (1..3) | count (2, 2..128) |
//                          count x (low id (32) | high id (32) | child page ref)
//   folder record (4)      4 | id (32) | parent id (32) | name length (2) | name
//   file record (5)        5 | id (32) | parent id (32) | name length (2) | name |
//                          version id (32) | manifest ref
//   manifest (6)           6 | file id | version id | payload id | plan digest |
//                          1 | size (8) | cipher size (8) | prefix digest |
//                          plaintext digest | identity length (2, 1..256) |
//                          identity | part count (2) | part digests (32 each)
//
// Payload plan: the statement ["riduve-transfer-v1", origin, "payload",
// hex payload id, prefix length, hex prefix, hex parts JSON], the parts JSON
// being rows [hex object id, hex digest, decimal length] in part order.
//
// A writer never produces what the reader would refuse: every encoder
// checks its fields and throws validation (kUnit, line) before returning
// anything, so nothing half-formed reaches sealing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/secret.h"
#include "shared/account/device_access.h"
#include "shared/storage/collection.h"
#include "shared/storage/object_reference.h"

namespace riduve::NativeCatalogFormat {

inline constexpr std::string_view kUnit = "NativeCatalogFormat";
// An id, digest or key that is not 32 bytes, or an all-zero entry id.
inline constexpr unsigned kLineField = 10;
// A name outside the name rule, or an identity outside 1..256 ASCII bytes.
inline constexpr unsigned kLineName = 12;
// A page with too few or too many entries, ids not strictly ascending, a
// level outside 1..3, or a child reference of the wrong type.
inline constexpr unsigned kLinePage = 14;
// A manifest whose part count does not fit two bytes.
inline constexpr unsigned kLineManifest = 16;
// An object whose plaintext exceeds what one envelope can carry.
inline constexpr unsigned kLineSize = 18;

// The builder's failures for a tree the format cannot hold; the builder
// reports them under its own name.
inline constexpr std::string_view kTreeUnit = "NativeCatalogRevision";
inline constexpr unsigned kLineTooDeep = 146;       // more than three inner levels
inline constexpr unsigned kLineLonelyChild = 151;   // an inner page with one child

inline constexpr std::size_t kMaxPageEntries = 128;
inline constexpr std::uint8_t kMaxInnerLevel = 3;
inline constexpr std::size_t kIdSize = 32;

struct LeafEntry {
  crypto::Bytes id;               // the entry id
  NativeObjectReference record;   // type 4 or 5
};

struct InnerChild {
  crypto::Bytes low;              // first entry id of the child's subtree
  crypto::Bytes high;             // last entry id of the child's subtree
  NativeObjectReference page;     // type 3 under level 1, type 2 above
};

// 101 bytes; validation (kUnit, kLineField) for a type outside 1..6, a
// length outside 146..65536 or fields that are not 32 bytes.
crypto::Bytes encodeReference(const NativeObjectReference& reference);

// The root page must be a type 2 or 3 reference; nullptr for an empty
// catalog.
crypto::Bytes encodeRootRecord(crypto::ByteView rootDirectoryID, const NativeObjectReference* rootPage);
// Entries in strictly ascending id order, 1..128 of them, each naming a
// type 4 or 5 record.
crypto::Bytes encodeLeafPage(const std::vector<LeafEntry>& entries);
// 2..128 children in strictly ascending order, level 1..3.
crypto::Bytes encodeInnerPage(std::uint8_t level, const std::vector<InnerChild>& children);
crypto::Bytes encodeFolderRecord(crypto::ByteView id, crypto::ByteView parentID, std::string_view name);
crypto::Bytes encodeFileRecord(crypto::ByteView id, crypto::ByteView parentID, std::string_view name,
                               crypto::ByteView versionID, const NativeObjectReference& manifest);

struct ManifestContent {
  crypto::Bytes fileID, versionID, payloadID, planDigest;
  std::uint64_t size = 0;
  std::uint64_t cipherSize = 0;
  crypto::Bytes prefixDigest, plaintextDigest;
  std::string identity;               // the payload's secret identity, ASCII
  std::vector<crypto::Bytes> digests; // one per part, in part order
};
// The manifest bytes. They hold the payload identity: the caller wipes
// them (or seals and drops them) as it does the identity.
crypto::Bytes encodeManifest(const ManifestContent& manifest);

struct PlanPart {
  crypto::Bytes objectID;
  crypto::Bytes digest;
  std::uint64_t length = 0;
};
// The compact rows [hex object id, hex digest, decimal length].
std::string partsTable(const std::vector<PlanPart>& parts);
// The payload plan statement of a payload id, its prefix and its parts.
crypto::Bytes planStatement(crypto::ByteView payloadID, const std::vector<PlanPart>& parts, crypto::ByteView prefix);

// Identifiers of one revision (account id A, 32 bytes; operation id O, 16).
crypto::Bytes payloadID(crypto::ByteView account, crypto::ByteView operationID);
crypto::Bytes partObjectID(crypto::ByteView account, crypto::ByteView operationID, crypto::ByteView payloadID,
                           std::uint64_t index);
// SHA-256(file id ‖ version id ‖ plaintext digest).
crypto::Bytes catalogDigest(crypto::ByteView fileID, crypto::ByteView versionID, crypto::ByteView plaintextDigest);
// SHA-256 of the plan bytes.
crypto::Bytes planDigest(crypto::ByteView plan);

struct SealedObject {
  NativeObjectReference reference;
  crypto::Bytes envelope;  // the bytes stored on the service
};
// Seals an object of `type` 2..6 under a fresh random secret (kind 2,
// number 0, the account id as record id). With a reservation directory the
// envelope's marker is created there first (see sealMetadata).
SealedObject sealObject(crypto::ByteView plaintext, std::uint8_t type, const NativeDeviceAccess& access,
                        const std::optional<std::filesystem::path>& reservationDirectory = std::nullopt);
// Seals the root directory record under the epoch key (kind 1, the
// access's epoch as number); its reference carries the epoch key as secret.
SealedObject sealRoot(crypto::ByteView plaintext, const NativeDeviceAccess& access,
                      const std::optional<std::filesystem::path>& reservationDirectory = std::nullopt);

// The page tree over `entries` (sorted here by id; ids must be unique).
// `seal` turns a page body of type 2 or 3 into its reference (sealing it,
// or reusing an identical page). Pages are sealed leaves first, left to
// right, then each inner level; the root page comes last.
struct PageTree {
  std::optional<NativeObjectReference> root;  // none for an empty catalog
  std::vector<NativeCatalogPage> pages;       // in the order sealed
};
using PageSealer = std::function<NativeObjectReference(std::uint8_t type, const crypto::Bytes& body)>;
// Throws validation (kUnit, kLinePage) for a repeated id, (kTreeUnit,
// kLineLonelyChild) for an inner page that would hold one child and
// (kTreeUnit, kLineTooDeep) when three inner levels leave more than one
// page; nothing is sealed after the first failure.
PageTree buildPageTree(std::vector<LeafEntry> entries, const PageSealer& seal);

}  // namespace riduve::NativeCatalogFormat

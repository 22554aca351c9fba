// The catalog reader: turns the account's remote catalog, at the checkpoint
// it is given, into a verified, decrypted NativeCollection, or refuses it.
//
// The catalog is a tree of sealed metadata objects: the root directory
// record named by the signed catalog statement, a tree of inner and leaf
// pages, one folder or file record per entry and one manifest per file
// (their plaintexts in catalog_objects.h). Every object is fetched through
// the reference its parent holds, strictly one after another, and opened
// against that reference before anything in it is read.
//
// Limits of one read: at most 20,000 objects (the root directory record
// counted) of at most 33,554,432 bytes in all, counted from the reference
// lengths before each fetch; at most 128 entries a page and four page
// levels; at most 20,000 entries and 10,000 plans; no object id twice and no
// object whose secret is the secret of an object above it (or the epoch
// key); no two entries with one parent and name; every entry at most 127
// folders and 4,096 bytes of path below the root folder.
#pragma once

#include <cstdint>

#include "platform/crypto/secret.h"
#include "shared/account/device_access.h"
#include "shared/foundation/account_records.h"
#include "shared/storage/collection.h"
#include "shared/storage/object_reference.h"

namespace riduve {

// Where the reader's objects come from: the storage client's verified
// object reads (through the metadata cache) in the system, a table in
// tests.
class NativeObjectSource {
 public:
  virtual ~NativeObjectSource() = default;

  // The stored bytes of the object `reference` names. The reader checks the
  // bytes against the reference itself; whatever this throws ends the read
  // unchanged. Called from the reading thread only, one call at a time.
  virtual crypto::Bytes load(const NativeObjectReference& reference) = 0;
};

class NativeCatalogReader {
 public:
  static constexpr std::size_t maxObjects = 20000;
  static constexpr std::int64_t maxBytes = 33554432;
  static constexpr std::size_t maxEntries = 20000;
  static constexpr std::size_t maxPlans = 10000;
  static constexpr std::size_t maxFolderDepth = 127;
  static constexpr std::size_t maxPathBytes = 4096;

  // Reads the catalog of `checkpoint`: `rootBytes` are the stored bytes of
  // its root directory record (already fetched by the caller), `plans` the
  // payload statements by payload id that file entries may name, `source`
  // the fetch of every other object. Returns the collection with its
  // entries sorted by identifier and its checkpoint carrying the plans as
  // payload entries, the computed reference page as projection and no
  // single payload entry.
  //
  // Throws the checkpoint verification's failures, and validation
  // ("NativeCatalogReader", ...) with these lines, in the order of the read:
  //   10 the catalog statement's epoch is not the device's;
  //   40/42/44 root directory record (catalog_objects.h);
  //   12 the checkpoint's payload entries differ from the plans;
  //   60..70 pages, 80..84 records (catalog_objects.h);
  //   20 an object id fetched twice, 22 a secret on its own path, 24 more
  //   than 20,000 objects, 26 more than 32 MiB (both before the load);
  //   30 a child page's first or last key differs from its inner entry;
  //   32 a manifest of another file or version, 34 a payload id used twice;
  //   90 more than 20,000 entries, a repeated identifier or the root
  //   folder's; 92 one name twice in a folder; 94 a parent cycle; 96 more
  //   than 127 folders or 4,096 bytes of path;
  //   14 plans no manifest names (or more than 10,000);
  //   16 a reference page digest other than the statement's, or a
  //   checkpoint projection other than the computed page.
  // invalidInput: a name that is not UTF-8 or not a valid name, a payload id
  // without a plan, a parent that is missing or not a folder. The failures
  // of hex decoding, the byte reader, reference records, opening (an AES-GCM
  // failure is crypto::CryptoError), manifests, plan checks and `source`
  // pass through. Nothing is returned in part.
  static NativeCollection load(crypto::ByteView rootBytes, const NativeCheckpoint& checkpoint,
                               const NativeDeviceAccess& access, const BytesMap& plans, NativeObjectSource& source);

  // Opens one stored record against the reference that named it: a type-1
  // reference as the root directory record (kind 1, the access's epoch,
  // opened with the secret, the epoch key), any other type as kind 2 with
  // number 0. The record's size and SHA-256 must match the reference:
  // validation ("NativeCatalog", 8); magic, kind, account id, number and
  // object id: 10; the plaintext length 1..65,391 and 145 bytes more than
  // it the record's size: 12. Authentication failures throw
  // crypto::CryptoError. Keeps no state.
  static crypto::Bytes openMetadata(crypto::ByteView record, const NativeObjectReference& reference,
                                    const NativeDeviceAccess& access);
};

}  // namespace riduve

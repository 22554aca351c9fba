// The collection: the verified, decrypted view of an account's remote
// catalog at one checkpoint. It lists every file and folder with the
// references to its sealed objects, the payload plans of the file versions,
// the sealed metadata objects the view rests on and the catalog pages read.
//
// Collections are plain values: they are persisted as JSON inside the
// journal state and prepared mutations, compared field by field, and copied
// freely between threads.
//
// JSON forms (byte strings in standard Base64, integers as numbers; every
// key required when decoding, other keys ignored):
//   collection  {"checkpoint", "entries", "payloadPlans", "metadata", "pages"}
//               "payloadPlans" is one array alternating key and value.
//   entry       {"file": {"_0": file}} or {"folder": {"id", "parentID",
//               "name", "reference"}}
//   file        {"version", "name", "versionID", "parentID",
//               "manifestReference", "reference", "planDigest"}
//   page        {"reference", "body"}
// A decoding failure is NativeFailure::invalidInput, except an entry object
// with neither or both of "file" and "folder", which is
// NativeJsonTypeMismatch.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto/secret.h"
#include "shared/foundation/account_records.h"
#include "shared/storage/object_reference.h"

namespace riduve {

// A JSON value of the wrong shape for the type being decoded; what() is the
// decoder's text.
class NativeJsonTypeMismatch : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One file version as the catalog names it.
struct NativeRemoteFile {
  NativeConfirmedVersion version;  // file id, catalog digest, plaintext digest, size
  std::string name;
  crypto::Bytes versionID;
  crypto::Bytes parentID;
  NativeObjectReference manifestReference;  // the sealed manifest of this version
  NativeObjectReference reference;          // the sealed file record
  crypto::Bytes planDigest;                 // SHA-256 of the payload plan

  nlohmann::ordered_json toJson() const;
  static NativeRemoteFile fromJson(const nlohmann::json& json);

  friend bool operator==(const NativeRemoteFile&, const NativeRemoteFile&) = default;
};

struct NativeCatalogEntry {
  struct Folder {
    crypto::Bytes id;
    crypto::Bytes parentID;
    std::string name;
    NativeObjectReference reference;  // the sealed folder record

    friend bool operator==(const Folder&, const Folder&) = default;
  };

  std::variant<NativeRemoteFile, Folder> value;

  static NativeCatalogEntry file(NativeRemoteFile file) { return {std::move(file)}; }
  static NativeCatalogEntry folder(Folder folder) { return {std::move(folder)}; }

  const NativeRemoteFile* asFile() const { return std::get_if<NativeRemoteFile>(&value); }
  const Folder* asFolder() const { return std::get_if<Folder>(&value); }

  // The file id of a file, the id of a folder.
  const crypto::Bytes& identifier() const;
  const crypto::Bytes& parentID() const;
  const std::string& name() const;

  // Sorts by identifier, bytes compared as unsigned values (a proper prefix
  // first); entries with equal identifiers keep their order.
  static void sortByIdentifier(std::vector<NativeCatalogEntry>& entries);

  nlohmann::ordered_json toJson() const;
  static NativeCatalogEntry fromJson(const nlohmann::json& json);

  friend bool operator==(const NativeCatalogEntry&, const NativeCatalogEntry&) = default;
};

// A catalog page as read: its reference and its opened plaintext, which
// holds the keys of the objects it references and is wiped when released.
struct NativeCatalogPage {
  NativeObjectReference reference;
  crypto::Bytes body;

  NativeCatalogPage() = default;
  NativeCatalogPage(NativeObjectReference reference, crypto::Bytes body);
  NativeCatalogPage(const NativeCatalogPage&) = default;
  NativeCatalogPage(NativeCatalogPage&&) noexcept = default;
  NativeCatalogPage& operator=(const NativeCatalogPage& other);
  NativeCatalogPage& operator=(NativeCatalogPage&& other) noexcept;
  ~NativeCatalogPage();

  nlohmann::ordered_json toJson() const;
  static NativeCatalogPage fromJson(const nlohmann::json& json);

  friend bool operator==(const NativeCatalogPage&, const NativeCatalogPage&) = default;
};

struct NativeCollection {
  NativeCheckpoint checkpoint;
  std::vector<NativeCatalogEntry> entries;  // in the order the reader produced them
  BytesMap payloadPlans;                    // payload statement by 32-byte payload id
  std::vector<NativeObjectReference> metadata;
  std::vector<NativeCatalogPage> pages;

  // The file of every file entry, in entry order.
  std::vector<NativeRemoteFile> files() const;

  // The sum of the files' sizes. The sum is checked: an overflow, which no
  // catalog within the payload core's file allowance can reach, throws
  // std::overflow_error.
  std::uint64_t totalSize() const;

  // The 32-byte account id the checkpoint's catalog frame names, or empty
  // bytes when the frame is not a readable catalog statement. Never throws.
  crypto::Bytes accountID() const;

  // The object reference page ("OMBXRP01") of the collection: magic, account
  // id, u32 plan count, the payload ids ascending, u32 0, u32 reference
  // count, and each reference's untyped record ascending by id (stable).
  // Entries and pages take no part. Throws only for a reference that has no
  // byte form (see NativeObjectReference::appendUntyped), which nothing the
  // reader or the page rebuild produces can hold.
  crypto::Bytes projection() const;

  // The reduced collection a checkpoint implies: its payload entries as the
  // plans, the references of its page (type 1, a zero secret), no entries,
  // no pages. Throws NativeFailure: invalidInput when the checkpoint lacks
  // its page or its payload entries; the byte reader's failure for a short
  // page or bytes left over; validation ("NativeCollection", 210) for a
  // wrong magic, 214 for a non-zero reserved word, 222 when the page is not
  // exactly the one the rebuilt collection encodes to (account id, plan
  // ids, sort order).
  static NativeCollection fromCheckpoint(const NativeCheckpoint& checkpoint);

  nlohmann::ordered_json toJson() const;
  static NativeCollection fromJson(const nlohmann::json& json);

  friend bool operator==(const NativeCollection&, const NativeCollection&) = default;
};

}  // namespace riduve

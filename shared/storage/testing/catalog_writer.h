// Test support: writes an account's catalog objects for a device the test
// owns, and serves them from memory.
//
// The writer encodes every catalog object (root directory record, inner and
// leaf pages, folder and file records, manifests) and the payload plans,
// seals them as the catalog's publisher does, and signs a checkpoint whose
// catalog statement names the root and the reference page of everything
// written. A test breaks a catalog by editing plaintexts before they are
// sealed (the Edit hook), by building pages by hand with the encoders, or
// by tampering with the catalog statement before it is signed. Plaintexts
// are written with the same byte writer the reader's counterpart uses, but
// by separate code, so each side checks the other.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/secret.h"
#include "shared/account/device_access.h"
#include "shared/foundation/account_records.h"
#include "shared/foundation/native_keys.h"
#include "shared/storage/catalog_reader.h"
#include "shared/storage/object_reference.h"

namespace riduve::testing {

// Stored objects by id. A missing object throws NativeFailure::unavailable.
class MemoryObjectSource : public NativeObjectSource {
 public:
  crypto::Bytes load(const NativeObjectReference& reference) override;
  std::map<crypto::Bytes, crypto::Bytes, BytesOrder> objects;
  std::size_t loads = 0;
};

struct FolderSpec {
  crypto::Bytes id;
  crypto::Bytes parentID;
  std::string name;
};

struct FileSpec {
  crypto::Bytes id;
  crypto::Bytes parentID;
  std::string name;
  std::uint64_t size = 0;
};

// The fields of a manifest object, as the writer encodes them.
struct ManifestFields {
  std::uint8_t version = 6;
  crypto::Bytes fileID, versionID, payloadID, planDigest;
  std::uint8_t format = 1;
  std::uint64_t size = 0, cipherSize = 0;
  crypto::Bytes prefixDigest, plaintextDigest;
  std::string identity;
  std::vector<crypto::Bytes> digests;
};

// A file version's payload description: its plan and its manifest.
struct TestVersion {
  crypto::Bytes prefix;
  std::vector<std::array<std::string, 3>> rows;  // the plan's part rows
  crypto::Bytes plan;                            // the payload statement
  ManifestFields manifest;
};

// A payload of `size` plaintext bytes with a 184-byte prefix, random part
// object ids and digests, and a fresh identity. `rows` edits the part rows
// (and `partsJson` replaces their text) before the plan is written; the
// manifest follows the plan as written.
TestVersion makeVersion(crypto::ByteView fileID, crypto::ByteView versionID, std::uint64_t size,
                        const std::function<void(std::vector<std::array<std::string, 3>>&)>& rows = {},
                        const std::optional<std::string>& partsJson = std::nullopt);
// The plan statement of a payload id, prefix and parts text.
crypto::Bytes planStatement(crypto::ByteView payloadID, crypto::ByteView prefix, const std::string& partsJson);

// Plaintext encoders.
crypto::Bytes encodeManifest(const ManifestFields& fields);
crypto::Bytes encodeRootRecord(crypto::ByteView rootDirectoryID, const NativeObjectReference* page);
struct InnerChild {
  crypto::Bytes low, high;
  NativeObjectReference reference;
};
crypto::Bytes encodeInnerPage(std::uint8_t level, const std::vector<InnerChild>& children);
crypto::Bytes encodeLeafPage(const std::vector<std::pair<crypto::Bytes, NativeObjectReference>>& entries);
crypto::Bytes encodeFolderRecord(crypto::ByteView id, crypto::ByteView parentID, const std::string& name);
crypto::Bytes encodeFileRecord(crypto::ByteView id, crypto::ByteView parentID, const std::string& name,
                               crypto::ByteView versionID, const NativeObjectReference& manifest);

// A 32-byte id: `tag` in the first byte, `n` big-endian in the last four.
crypto::Bytes idOf(std::uint8_t tag, std::uint32_t n);

class CatalogWriter {
 public:
  // Edits the plaintext of an object of `type` before it is sealed.
  using Edit = std::function<void(std::uint8_t type, crypto::Bytes& plaintext)>;
  using Tamper = std::function<void(std::vector<std::string>&)>;

  // The account of the recovery entropy 16 x `accountSeed`, with fresh
  // device keys, epoch key and root folder.
  explicit CatalogWriter(std::uint8_t accountSeed = 0x11);
  // The account `material` made with `bootstrap` (one created on a service),
  // for its first device.
  CatalogWriter(NativeKeys::Material material, NativeBootstrap bootstrap);
  CatalogWriter(const CatalogWriter&) = delete;
  CatalogWriter& operator=(const CatalogWriter&) = delete;

  const NativeDeviceAccess& access() const { return access_; }
  const NativeBootstrap& bootstrap() const { return bootstrap_; }
  crypto::ByteView rootDirectoryID() const { return access_.rootDirectoryID; }
  MemoryObjectSource& source() { return source_; }
  BytesMap& plans() { return plans_; }
  const crypto::Bytes& rootBytes() const { return rootBytes_; }
  const NativeObjectReference& rootReference() const { return rootReference_; }

  // Seals `plaintext` as an object of `type` under a fresh secret (or the
  // given one) and stores it.
  NativeObjectReference seal(crypto::ByteView plaintext, std::uint8_t type,
                             const std::optional<crypto::Bytes>& secret = std::nullopt);
  // Seals the root directory record under the epoch key; it is not stored
  // in the source (the caller of the reader fetches it).
  const NativeObjectReference& sealRoot(crypto::ByteView plaintext);

  // A file's manifest and record, its plan added to plans(); returns the
  // record's reference.
  NativeObjectReference writeFile(const FileSpec& file, const Edit& edit = {});
  NativeObjectReference writeFolder(const FolderSpec& folder, const Edit& edit = {});

  // The whole catalog in the publisher's shape: entries sorted by id, leaves
  // of 128, balanced inner levels, the root record last.
  void writeTree(const std::vector<FolderSpec>& folders, const std::vector<FileSpec>& files, const Edit& edit = {});

  // Forgets every object and plan written, for another catalog of the same
  // account (making an account's keys takes a while).
  void clear();

  // The reference page of every object sealed so far (root included) and
  // the plans, as the reader will compute it.
  crypto::Bytes projection() const;

  // A checkpoint whose catalog frame (number 1, following the genesis
  // frame, signed by the device under the genesis authority) names the root
  // reference and the projection's digest; `tamper` edits the elements
  // before signing.
  NativeCheckpoint checkpoint(const Tamper& tamper = {}) const;

  // Every object sealed so far but the root, by id.
  const std::map<crypto::Bytes, crypto::Bytes, BytesOrder>& objects() const { return source_.objects; }

  NativeCollection read() { return NativeCatalogReader::load(rootBytes_, checkpoint(), access_, plans_, source_); }

 private:
  crypto::Bytes sealed(crypto::ByteView plaintext, std::uint8_t type, const Edit& edit);

  NativeKeys::Material material_;
  NativeBootstrap bootstrap_;
  NativeDeviceAccess access_;
  MemoryObjectSource source_;
  std::vector<NativeObjectReference> sealed_;
  BytesMap plans_;
  crypto::Bytes rootBytes_;
  NativeObjectReference rootReference_;
};

}  // namespace riduve::testing

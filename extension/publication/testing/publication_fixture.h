// Test and fuzz support: a metadata-only publication record of two folders,
// assembled from the formats with production sealing, that passes the
// record check; and edits that keep the rest of it consistent.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "extension/publication/catalog_format.h"
#include "platform/crypto/sha256.h"
#include "shared/account/creation_frame.h"
#include "shared/foundation/account_bootstrap.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/package.h"
#include "shared/foundation/signed_frame.h"
#include "shared/storage/collection.h"

namespace riduve::testing {

namespace F = NativeCatalogFormat;
using C = CatalogStatement;

// A fresh private directory, removed with its files.
class FixtureDirectory {
 public:
  // Under `base`, or the temporary directory when `base` is empty.
  explicit FixtureDirectory(const std::filesystem::path& base = {}) {
    // mkdtemp writes the chosen name over the six X characters, so it needs a mutable string of
    // its own.
    std::string templ =
        ((base.empty() ? std::filesystem::temp_directory_path() : base) / "riduve-record-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~FixtureDirectory() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the same directory a second time, while the other owner still uses it.
  // This also makes PublicationRecord uncopyable.
  FixtureDirectory(const FixtureDirectory&) = delete;
  FixtureDirectory& operator=(const FixtureDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string hexDigest(crypto::ByteView bytes) { return NativeProfile::hex(crypto::sha256(bytes)); }

inline crypto::Bytes bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Members are initialised in the order declared: `boot` and `access` derive from `material`, so it
// must stay above them. Several members hold copies or digests of one another, so a test that
// changes one should go through the helpers below to keep the others in step.
struct PublicationRecord {
  FixtureDirectory directory;
  NativeKeys::Material material{crypto::Bytes(16, 0x21)};
  NativeBootstrap boot = NativeCrypto::bootstrap(material, 1'760'000'000);
  NativeDeviceAccess access = firstDeviceAccess(material);
  NativePreparedMutation mutation;
  NativeCollection collection;
  std::vector<std::string> candidateElements;

  // The publication statement digests the reservation package: an edit of
  // the package behind that check keeps them matching.
  void republish() {
    // editBegin and resign rewrite the reservation package without calling this, so until it runs
    // the publication statement carries the digest of the earlier package. The elements must keep
    // the order the constructor uses.
    const std::string a = NativeProfile::hex(access.identity.account);
    mutation.publicationPayload = bytesOf(NativeProfile::statement(
        "riduve-publication-v1", "publish",
        {a, candidateElements[C::operationID], NativeProfile::hex(mutation.operationID),
         hexDigest(mutation.preparePayload)}));
  }

  // The file is named after the object's id in hex, so a second write of the same id replaces the
  // first. The temporary stream closes at the end of its statement, which means the file is
  // complete when the URL is returned.
  std::string write(const F::SealedObject& object) {
    const auto path = directory.path() / NativeProfile::hex(object.reference.id);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(object.envelope.data()),
                                                static_cast<std::streamsize>(object.envelope.size()));
    return "file://" + path.string();
  }

  std::string writeBytes(crypto::ByteView id, crypto::ByteView bytes) {
    const auto path = directory.path() / NativeProfile::hex(id);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return "file://" + path.string();
  }

  // Two folders under the root folder, as a metadata-only revision; with
  // `content`, also a new file whose payload has two parts of 300 and 7
  // bytes.
  explicit PublicationRecord(bool content = false) {
    // The build runs from the inside out, because each layer holds references to or digests of the
    // one before: objects, pages, root record, projection, signed candidate, begin package,
    // reservation package, publication statement.
    const crypto::Bytes root(access.rootDirectoryID.begin(), access.rootDirectoryID.end());
    std::vector<F::SealedObject> sealed;
    std::vector<F::LeafEntry> entries;
    // This id belongs to the mutation. The candidate statement gets a different operation id
    // further down, and the begin and publish statements carry both, so the two must not be
    // swapped.
    mutation.operationID = crypto::Bytes(16, 0x5a);
    const std::string a = NativeProfile::hex(access.identity.account);
    const std::string o = NativeProfile::hex(mutation.operationID);
    // A metadata-only record commits to a single zero byte; the content branch replaces it with
    // 0x01 followed by the operation digest, the payload id and the plan digest.
    crypto::Bytes commitment{0x00};
    std::string planList = "[]";
    if (content) {
      const crypto::Bytes fileID(32, 0x03);
      const crypto::Bytes payloadID = F::payloadID(access.identity.account, mutation.operationID);
      std::vector<F::PlanPart> parts;
      F::ManifestContent manifest;
      for (const std::uint64_t length : {300u, 7u}) {
        const crypto::Bytes bytes = NativeProfile::randomBytes(length);
        // parts.size() is read before the push, so the two parts get the indexes 0 and 1.
        const crypto::Bytes objectID = F::partObjectID(access.identity.account, mutation.operationID, payloadID,
                                                       parts.size());
        const auto digest = crypto::sha256(bytes);
        parts.push_back({objectID, crypto::Bytes(digest.begin(), digest.end()), length});
        manifest.digests.push_back(parts.back().digest);
        mutation.immutableFiles.push_back(writeBytes(objectID, bytes));
      }
      const crypto::Bytes plan = F::planStatement(payloadID, parts, NativeProfile::randomBytes(184));
      // Keyed by the same payload id the plan statement was built with; requirePlannedPart refuses
      // a plan whose key and id differ.
      collection.payloadPlans[payloadID] = plan;
      manifest.fileID = fileID;
      manifest.versionID = crypto::Bytes(32, 0x04);
      manifest.payloadID = payloadID;
      manifest.planDigest = F::planDigest(plan);
      manifest.size = 100;
      // The sum of the two part lengths, 300 + 7. The parts are random bytes, so the plaintext
      // size and the digests around this line are fixed values not computed from them.
      manifest.cipherSize = 307;
      manifest.prefixDigest = crypto::Bytes(32, 0x05);
      manifest.plaintextDigest = crypto::Bytes(32, 0x06);
      manifest.identity = "AGE-SECRET-KEY-TEST";
      // The manifest is sealed before the file record because the record contains the manifest's
      // reference.
      sealed.push_back(F::sealObject(F::encodeManifest(manifest), 6, access));
      // A copy, not a reference into `sealed`: the next push_back may move the vector's elements.
      const NativeObjectReference manifestReference = sealed.back().reference;
      sealed.push_back(F::sealObject(F::encodeFileRecord(fileID, root, "file", manifest.versionID, manifestReference),
                                     5, access));
      entries.push_back({fileID, sealed.back().reference});
      NativeRemoteFile file;
      // Repeats the manifest's file id, plaintext digest and size, since a reader compares the
      // file's version with the manifest field by field.
      file.version = {fileID, F::catalogDigest(fileID, manifest.versionID, manifest.plaintextDigest),
                      manifest.plaintextDigest, manifest.size};
      file.name = "file";
      file.versionID = manifest.versionID;
      file.parentID = root;
      file.manifestReference = manifestReference;
      file.reference = sealed.back().reference;
      file.planDigest = manifest.planDigest;
      mutation.expected = file.version;
      collection.entries.push_back(NativeCatalogEntry::file(file));
      planList = NativeProfile::canonicalArray({NativeProfile::hex(plan)});
      const auto operationDigest = crypto::sha256(bytesOf(NativeProfile::statement("riduve-reservation-v1", "operation-id", {a, o})));
      commitment = {0x01};
      commitment.insert(commitment.end(), operationDigest.begin(), operationDigest.end());
      commitment.insert(commitment.end(), payloadID.begin(), payloadID.end());
      commitment.insert(commitment.end(), manifest.planDigest.begin(), manifest.planDigest.end());
    }
    // The folder ids are 32 bytes of 0x01 and of 0x02, distinct from the file's 0x03.
    for (std::uint8_t n = 1; n <= 2; ++n) {
      const crypto::Bytes id(32, n);
      sealed.push_back(F::sealObject(F::encodeFolderRecord(id, root, "folder " + std::to_string(n)), 4, access));
      entries.push_back({id, sealed.back().reference});
      collection.entries.push_back(NativeCatalogEntry::folder({id, root, "folder " + std::to_string(n), sealed.back().reference}));
    }
    // Each page is sealed as the tree is built and joins `sealed`, so pages reach the metadata
    // list, the object list and the written files by the same route as the records. The lambda
    // returns its reference by value, so later growth of the vector does not affect it.
    const F::PageTree tree = F::buildPageTree(entries, [&](std::uint8_t type, const crypto::Bytes& body) {
      sealed.push_back(F::sealObject(body, type, access));
      return sealed.back().reference;
    });
    // The root object stays out of `sealed`: its envelope travels in the begin package, so it is
    // added by hand to the metadata and the files but not to the object list.
    const F::SealedObject rootObject = F::sealRoot(F::encodeRootRecord(root, &*tree.root), access);
    collection.pages = tree.pages;
    for (const auto& object : sealed) collection.metadata.push_back(object.reference);
    collection.metadata.push_back(rootObject.reference);
    // Must come before projection(), so that the projection is taken from the sorted list.
    std::sort(collection.metadata.begin(), collection.metadata.end(),
              [](const auto& a, const auto& b) { return BytesOrder{}(a.id, b.id); });
    collection.checkpoint = boot.checkpoint;
    const crypto::Bytes pack = collection.projection();

    mutation.predecessor = boot.checkpoint;
    // Starts from the predecessor's own statement, so elements not assigned below carry over
    // unchanged.
    auto elements = NativeProfile::parseStatement(signedBodyView(boot.checkpoint.catalogFrame), kMetadataLabel,
                                                  C::purpose, C::count, C::maxBytes);
    const std::string previousNumber = elements[C::number];
    // The successor's number is one higher, written back as decimal text: "1" becomes "2".
    elements[C::number] = NativeProfile::decimal(*NativeProfile::canonicalUInt64(previousNumber) + 1);
    // The predecessor is named by the digest of its whole catalog frame, the authority only by the
    // digest of its signed body.
    elements[C::previous] = hexDigest(boot.checkpoint.catalogFrame);
    elements[C::authority] = NativeProfile::hex(signedBodyDigest(boot.checkpoint.authorityFrame));
    elements[C::signerKind] = std::string(kSignerDevice);
    elements[C::signer] = NativeProfile::hex(access.deviceID());
    elements[C::operationID] = NativeProfile::hex(crypto::Bytes(16, 0x6b));
    elements[C::rootReference] = NativeProfile::hex(rootObject.reference.untypedRecord());
    elements[C::projectionDigest] = hexDigest(pack);
    // Kept for republish and resign. resign changes a copy and does not write it back, so every
    // call starts from these elements and not from an earlier resign.
    candidateElements = elements;
    // Copying the predecessor carries its authority frame over; only the catalog frame and the
    // projection are then replaced.
    mutation.candidate = boot.checkpoint;
    mutation.candidate.catalogFrame = signFrame(NativeProfile::canonicalArray(elements), access.deviceSigning);
    mutation.candidate.projection = pack;
    // Replaces the predecessor's checkpoint set earlier. It has to happen before toJson(), or the
    // expected collection would describe the old checkpoint.
    collection.checkpoint = mutation.candidate;
    mutation.expectedCollection = collection.toJson();

    std::vector<F::SealedObject> listed = sealed;
    // Sorts a copy by object id. The list is a 4-byte count, then the id, the digest and a 4-byte
    // length for each object.
    std::sort(listed.begin(), listed.end(),
              [](const auto& x, const auto& y) { return BytesOrder{}(x.reference.id, y.reference.id); });
    NativeByteWriter objects;
    objects.appendInteger(listed.size(), 4);
    for (const auto& object : listed) {
      objects.append(object.reference.id);
      objects.append(object.reference.digest);
      objects.appendInteger(static_cast<std::uint64_t>(object.reference.length), 4);
      mutation.immutableFiles.push_back(write(object));
    }
    mutation.immutableFiles.push_back(write(rootObject));
    const auto& authority = boot.checkpoint.authorityFrame;
    const std::string begin = NativeProfile::statement(
        "riduve-publication-v1", "begin",
        {a, o, elements[C::operationID], content ? "content" : "metadata-only",
         hexDigest(crypto::ByteView(authority.data(), authority.size() - 64)), elements[C::previous]});
    // The item order is what editBegin indexes: 0 statement, 1 catalog frame, 2 root envelope, 3
    // projection, 4 object list, 5 commitment, 6 empty.
    const crypto::Bytes beginPackage = NativeProfile::pack(
        2, {bytesOf(begin), mutation.candidate.catalogFrame, rootObject.envelope, pack, objects.take(), commitment, {}});
    // The begin package is item 1 of three, where editBegin looks for it. The transfer plan holds
    // the plan list as hex, which for a metadata-only record encodes "[]".
    mutation.preparePayload = NativeProfile::pack(
        6, {bytesOf(NativeProfile::statement("riduve-reservation-v1", "prepare", {a, o})), beginPackage,
            bytesOf(NativeProfile::statement("riduve-transfer-v1", "plan",
                                            {a, o, NativeProfile::hex(crypto::bytes_of(planList))}))});
    // Built last because it digests the finished reservation package.
    mutation.publicationPayload = bytesOf(NativeProfile::statement(
        "riduve-publication-v1", "publish", {a, elements[C::operationID], o, hexDigest(mutation.preparePayload)}));
  }
};


// Replaces item `index` of the begin package.
inline void editBegin(PublicationRecord& r, std::size_t index, const std::function<void(crypto::Bytes&)>& edit) {
  // Unpacks both layers, edits one item in place and packs them again, so the edit may change the
  // item's length. `index` must be below 7, and the numbers passed to unpack must match those used
  // when packing.
  auto items = NativeProfile::unpack(r.mutation.preparePayload, 6, 3, NativeProfile::packageMaxBytes);
  auto begin = NativeProfile::unpack(items[1], 2, 7, NativeProfile::packageMaxBytes);
  edit(begin[index]);
  items[1] = NativeProfile::pack(2, begin);
  r.mutation.preparePayload = NativeProfile::pack(6, items);
}

// Signs the candidate again with one element changed, everywhere it
// appears.
inline void resign(PublicationRecord& r, std::size_t element, const std::string& value) {
  // The signed frame appears in the candidate, the collection's checkpoint, the expected
  // collection's JSON and item 1 of the begin package, and all four are refreshed here. The new
  // signature is made with the device key, so the changed element is validly signed.
  auto elements = r.candidateElements;
  elements[element] = value;
  r.mutation.candidate.catalogFrame = signFrame(NativeProfile::canonicalArray(elements), r.access.deviceSigning);
  r.collection.checkpoint = r.mutation.candidate;
  r.mutation.expectedCollection = r.collection.toJson();
  editBegin(r, 1, [&](crypto::Bytes& frame) { frame = r.mutation.candidate.catalogFrame; });
}

}  // namespace riduve::testing

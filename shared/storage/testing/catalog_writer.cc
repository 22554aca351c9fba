/*
 * Builds a catalog in memory from the bottom up: records are encoded, passed to an optional edit
 * hook, sealed, and joined by references up to a root record sealed under the epoch key.
 * writeTree() drives the whole path. seal() puts each envelope in source_ and its reference in
 * sealed_, while the root is held apart in rootBytes_ and rootReference_. projection() and
 * checkpoint() read that shared state, so they come after the root is sealed. A child is sealed
 * before its parent because the parent's plaintext embeds the child's reference.
 */
#include "shared/storage/testing/catalog_writer.h"

#include <algorithm>

#include "core/identity.h"
#include "core/payload_layout.h"
#include "platform/crypto/sha256.h"
#include "shared/account/creation_frame.h"
#include "shared/foundation/account_bootstrap.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/metadata_envelope.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/signed_frame.h"
#include "shared/storage/collection.h"

namespace riduve::testing {

namespace {

// makeVersion() uses this both for the random prefix it generates and for the prefix's share of
// cipherSize, so the two stay in step.
constexpr std::uint64_t kPrefixLength = 184;

crypto::Bytes digestOf(crypto::ByteView bytes) {
  const auto digest = crypto::sha256(bytes);
  return {digest.begin(), digest.end()};
}

// The two-byte length counts bytes, not characters: "é" in UTF-8 is written with length 2.
void appendName(NativeByteWriter& writer, const std::string& name) {
  writer.appendInteger(name.size(), 2);
  writer.append(std::string_view(name));
}

}  // namespace

crypto::Bytes MemoryObjectSource::load(const NativeObjectReference& reference) {
  // Counted before the lookup, so a load that fails still shows up in the count.
  ++loads;
  const auto found = objects.find(reference.id);
  if (found == objects.end()) throw NativeFailure::unavailable();
  return found->second;
}

// The bytes between the tag and the number stay zero. For n = 300 (0x012C), id[31] becomes 0x2C
// and id[30] becomes 0x01.
crypto::Bytes idOf(std::uint8_t tag, std::uint32_t n) {
  crypto::Bytes id(32, 0);
  id[0] = tag;
  for (int i = 0; i < 4; ++i) id[31 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

// The parts text is hex-encoded byte for byte and not parsed here, so a test can put malformed
// JSON inside an otherwise well-formed statement.
crypto::Bytes planStatement(crypto::ByteView payloadID, crypto::ByteView prefix, const std::string& partsJson) {
  const std::string statement = NativeProfile::statement(
      "riduve-transfer-v1", "payload",
      {NativeProfile::hex(payloadID), NativeProfile::decimal(static_cast<std::uint64_t>(prefix.size())),
       NativeProfile::hex(prefix), NativeProfile::hex(crypto::bytes_of(partsJson))});
  return {statement.begin(), statement.end()};
}

TestVersion makeVersion(crypto::ByteView fileID, crypto::ByteView versionID, std::uint64_t size,
                        const std::function<void(std::vector<std::array<std::string, 3>>&)>& editRows,
                        const std::optional<std::string>& partsJson) {
  TestVersion version;
  const std::uint64_t cipherSize = kPrefixLength + core::stream_length(size);
  const PayloadLayout layout = payload_layout(size, cipherSize);
  version.prefix = NativeProfile::randomBytes(kPrefixLength);
  std::vector<crypto::Bytes> digests;
  for (const auto length : layout.partLengths) {
    // The raw digest goes to the manifest and its hex to the row, so before any edit both lists
    // have one entry per part in the same order.
    digests.push_back(NativeProfile::randomBytes(32));
    version.rows.push_back({NativeProfile::hex(NativeProfile::randomBytes(32)), NativeProfile::hex(digests.back()),
                            NativeProfile::decimal(length)});
  }
  // The digests were collected above, so an edit here changes the plan but not manifest.digests.
  // That lets a test make the two disagree.
  if (editRows) editRows(version.rows);
  const crypto::Bytes payloadID = NativeProfile::randomBytes(32);
  version.plan = planStatement(payloadID, version.prefix, partsJson ? *partsJson : rowsJson(version.rows));
  const crypto::Bytes identityKey = NativeProfile::randomBytes(32);
  ManifestFields& manifest = version.manifest;
  manifest.fileID.assign(fileID.begin(), fileID.end());
  manifest.versionID.assign(versionID.begin(), versionID.end());
  manifest.payloadID = payloadID;
  // Hashed after the edits, so the manifest still matches an altered plan by digest, and a reader
  // has to look at the plan's content to notice the change.
  manifest.planDigest = digestOf(version.plan);
  manifest.size = size;
  manifest.cipherSize = cipherSize;
  manifest.prefixDigest = digestOf(version.prefix);
  manifest.plaintextDigest = NativeProfile::randomBytes(32);
  manifest.identity = core::identity_text(identityKey);
  manifest.digests = std::move(digests);
  return version;
}

// The ids and digests carry no length of their own, so their sizes must be what the reader
// expects. Only the identity text and the digest list have a two-byte count in front.
crypto::Bytes encodeManifest(const ManifestFields& fields) {
  NativeByteWriter writer;
  writer.appendByte(fields.version);
  writer.append(fields.fileID);
  writer.append(fields.versionID);
  writer.append(fields.payloadID);
  writer.append(fields.planDigest);
  writer.appendByte(fields.format);
  writer.appendInteger(fields.size, 8);
  writer.appendInteger(fields.cipherSize, 8);
  writer.append(fields.prefixDigest);
  writer.append(fields.plaintextDigest);
  appendName(writer, fields.identity);
  writer.appendInteger(fields.digests.size(), 2);
  for (const auto& digest : fields.digests) writer.append(digest);
  return writer.take();
}

// A null page stands for an empty catalog: the flag is 0 and no reference follows it.
crypto::Bytes encodeRootRecord(crypto::ByteView rootDirectoryID, const NativeObjectReference* page) {
  NativeByteWriter writer;
  writer.appendByte(1);
  writer.append(rootDirectoryID);
  writer.appendByte(page ? 1 : 0);
  if (page) page->appendTyped(writer);
  writer.appendByte(0);
  return writer.take();
}

// The first byte, 2, is also the type writeTree() seals this page under; the other encoders follow
// the same pattern. Children are written in the order given, with no check of their ranges, so
// ordering is up to the caller.
crypto::Bytes encodeInnerPage(std::uint8_t level, const std::vector<InnerChild>& children) {
  NativeByteWriter writer;
  writer.appendByte(2);
  writer.appendByte(1);
  writer.appendByte(level);
  writer.appendInteger(children.size(), 2);
  for (const auto& child : children) {
    writer.append(child.low);
    writer.append(child.high);
    child.reference.appendTyped(writer);
  }
  return writer.take();
}

// Neither sorts nor removes duplicate keys; writeTree() sorts beforehand, and a test can pass a
// wrong order on purpose.
crypto::Bytes encodeLeafPage(const std::vector<std::pair<crypto::Bytes, NativeObjectReference>>& entries) {
  NativeByteWriter writer;
  writer.appendByte(3);
  writer.appendByte(1);
  writer.appendInteger(entries.size(), 2);
  for (const auto& [key, reference] : entries) {
    writer.append(key);
    reference.appendTyped(writer);
  }
  return writer.take();
}

crypto::Bytes encodeFolderRecord(crypto::ByteView id, crypto::ByteView parentID, const std::string& name) {
  NativeByteWriter writer;
  writer.appendByte(4);
  writer.append(id);
  writer.append(parentID);
  appendName(writer, name);
  return writer.take();
}

// Takes the manifest's reference, so the manifest has to be sealed before this record can be
// encoded.
crypto::Bytes encodeFileRecord(crypto::ByteView id, crypto::ByteView parentID, const std::string& name,
                               crypto::ByteView versionID, const NativeObjectReference& manifest) {
  NativeByteWriter writer;
  writer.appendByte(5);
  writer.append(id);
  writer.append(parentID);
  appendName(writer, name);
  writer.append(versionID);
  manifest.appendTyped(writer);
  return writer.take();
}

CatalogWriter::CatalogWriter(std::uint8_t accountSeed)
    : material_(crypto::Bytes(16, accountSeed)),
      bootstrap_(NativeCrypto::bootstrap(material_, 1'760'000'000)),
      access_(firstDeviceAccess(material_)) {}

// access_ is derived from the member material_, since the parameter has already been moved from by
// then.
CatalogWriter::CatalogWriter(NativeKeys::Material material, NativeBootstrap bootstrap)
    : material_(std::move(material)), bootstrap_(std::move(bootstrap)), access_(firstDeviceAccess(material_)) {}

// Passes epoch 0 and the object's own key, where sealRoot() passes the device's epoch and epoch
// key. The key travels in the returned reference, which is how whoever reads the parent can open
// the child.
NativeObjectReference CatalogWriter::seal(crypto::ByteView plaintext, std::uint8_t type,
                                          const std::optional<crypto::Bytes>& secret) {
  const crypto::Bytes key = secret ? *secret : NativeProfile::randomBytes(32);
  auto object = NativeCrypto::sealMetadata(plaintext, access_.identity.account, 0, key, 2, std::nullopt);
  // Digest and size are taken here, before the envelope is moved into source_ below.
  NativeObjectReference reference(type, object.objectID, digestOf(object.envelope),
                                  static_cast<std::int64_t>(object.envelope.size()), key);
  source_.objects[object.objectID] = std::move(object.envelope);
  sealed_.push_back(reference);
  return reference;
}

// Replaces the previous root instead of adding to sealed_, so sealing again leaves one root for
// projection() to append. The returned reference is to a member and changes with the next
// sealRoot() or clear().
const NativeObjectReference& CatalogWriter::sealRoot(crypto::ByteView plaintext) {
  auto object = NativeCrypto::sealMetadata(plaintext, access_.identity.account, access_.epoch, access_.epochKey, 1,
                                           std::nullopt);
  rootReference_ = NativeObjectReference(1, object.objectID, digestOf(object.envelope),
                                         static_cast<std::int64_t>(object.envelope.size()),
                                         crypto::Bytes(access_.epochKey.view().begin(), access_.epochKey.view().end()));
  rootBytes_ = std::move(object.envelope);
  return rootReference_;
}

NativeObjectReference CatalogWriter::writeFolder(const FolderSpec& folder, const Edit& edit) {
  crypto::Bytes record = encodeFolderRecord(folder.id, folder.parentID, folder.name);
  // The edit comes before sealing, so the reference's digest covers the altered bytes and the
  // fault lies in the record's content, not in its envelope.
  if (edit) edit(4, record);
  return seal(record, 4);
}

// Calls the hook twice, first with type 6 for the manifest and then with type 5 for the record,
// which by then embeds the reference of the edited manifest.
NativeObjectReference CatalogWriter::writeFile(const FileSpec& file, const Edit& edit) {
  const crypto::Bytes versionID = NativeProfile::randomBytes(32);
  TestVersion version = makeVersion(file.id, versionID, file.size);
  crypto::Bytes manifest = encodeManifest(version.manifest);
  if (edit) edit(6, manifest);
  const NativeObjectReference manifestReference = seal(manifest, 6);
  // Keyed by the payload id from the fields, not from the encoded bytes, so an edit of the
  // manifest's plaintext leaves the plan under its original id.
  plans_[version.manifest.payloadID] = version.plan;
  crypto::Bytes record = encodeFileRecord(file.id, file.parentID, file.name, versionID, manifestReference);
  if (edit) edit(5, record);
  return seal(record, 5);
}

void CatalogWriter::writeTree(const std::vector<FolderSpec>& folders, const std::vector<FileSpec>& files,
                              const Edit& edit) {
  std::vector<std::pair<crypto::Bytes, NativeObjectReference>> entries;
  for (const auto& folder : folders) entries.emplace_back(folder.id, writeFolder(folder, edit));
  for (const auto& file : files) entries.emplace_back(file.id, writeFile(file, edit));
  // Sorting makes the first and last entry of each leaf its lowest and highest id. Being stable,
  // it keeps duplicate ids in the order written, folders before files.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return BytesOrder{}(a.first, b.first); });

  // Leaves of 128 entries from the start; then levels of balanced inner
  // pages until one page remains.
  std::vector<InnerChild> level;
  // The last leaf takes the remainder: 300 entries give leaves of 128, 128 and 44.
  for (std::size_t start = 0; start < entries.size(); start += 128) {
    const std::size_t end = std::min(entries.size(), start + 128);
    std::vector<std::pair<crypto::Bytes, NativeObjectReference>> leaf(entries.begin() + start, entries.begin() + end);
    crypto::Bytes page = encodeLeafPage(leaf);
    if (edit) edit(3, page);
    // The range comes from the entries, not from the page's bytes, so an edited leaf can disagree
    // with the range its parent states.
    level.push_back({leaf.front().first, leaf.back().first, seal(page, 3)});
  }
  // Skipped when there is at most one leaf; the root then refers to that leaf directly.
  for (std::uint8_t height = 1; level.size() > 1; ++height) {
    // Both divisions round up, which spreads children evenly instead of leaving a small last page:
    // 129 children give 2 pages of at most 65, so 65 and 64.
    const std::size_t pages = (level.size() + 127) / 128;
    const std::size_t each = (level.size() + pages - 1) / pages;
    std::vector<InnerChild> next;
    for (std::size_t start = 0; start < level.size(); start += each) {
      const std::size_t end = std::min(level.size(), start + each);
      std::vector<InnerChild> children(level.begin() + start, level.begin() + end);
      crypto::Bytes page = encodeInnerPage(height, children);
      if (edit) edit(2, page);
      next.push_back({children.front().low, children.back().high, seal(page, 2)});
    }
    level = std::move(next);
  }
  crypto::Bytes root = encodeRootRecord(access_.rootDirectoryID, level.empty() ? nullptr : &level.front().reference);
  if (edit) edit(1, root);
  sealRoot(root);
}

// Keeps the keys, the bootstrap and the source's load count. A new root must be sealed before
// projection() or checkpoint() is used again.
void CatalogWriter::clear() {
  source_.objects.clear();
  sealed_.clear();
  plans_.clear();
  rootBytes_.clear();
  rootReference_ = NativeObjectReference();
}

// Carries the bootstrap's checkpoint because checkpoint() hashes this result before its own frame
// exists.
crypto::Bytes CatalogWriter::projection() const {
  NativeCollection collection;
  collection.checkpoint = bootstrap_.checkpoint;
  collection.payloadPlans = plans_;
  collection.metadata = sealed_;
  collection.metadata.push_back(rootReference_);
  return collection.projection();
}

// Starts from the bootstrap's catalog statement and overwrites the elements below; the rest carry
// over. Calls do not chain: each one follows the bootstrap frame again as number 1.
NativeCheckpoint CatalogWriter::checkpoint(const Tamper& tamper) const {
  using C = CatalogStatement;
  auto elements = NativeProfile::parseStatement(signedBodyView(bootstrap_.checkpoint.catalogFrame), kMetadataLabel,
                                                C::purpose, C::count, C::maxBytes);
  elements[C::number] = "1";
  // The previous link hashes the whole frame, while the authority link below takes the digest of
  // the signed body only.
  elements[C::previous] = NativeProfile::hex(crypto::sha256(bootstrap_.checkpoint.catalogFrame));
  elements[C::authority] = NativeProfile::hex(signedBodyDigest(bootstrap_.checkpoint.authorityFrame));
  elements[C::signerKind] = std::string(kSignerDevice);
  elements[C::signer] = NativeProfile::hex(access_.deviceID());
  elements[C::rootReference] = NativeProfile::hex(rootReference_.untypedRecord());
  elements[C::projectionDigest] = NativeProfile::hex(crypto::sha256(projection()));
  // Runs after the elements are filled in and before signing, so the signature covers the tampered
  // statement.
  if (tamper) tamper(elements);
  NativeCheckpoint checkpoint = bootstrap_.checkpoint;
  checkpoint.catalogFrame = signFrame(NativeProfile::canonicalArray(elements), access_.deviceSigning);
  return checkpoint;
}

}  // namespace riduve::testing

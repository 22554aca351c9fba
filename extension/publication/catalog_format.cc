/*
 * Encodes the catalog's records, pages and manifests to bytes, seals them into objects, and builds
 * the page tree that leads to the entries. Data flows from the bottom up: an object must be sealed
 * before its parent is encoded, because the parent embeds the reference holding the child's ID,
 * digest, length and secret. The encoders validate their input and throw a validation failure
 * rather than write a malformed record. The transfer helpers derive payload and part IDs by
 * hashing statements, so equal inputs give equal IDs.
 */
#include "extension/publication/catalog_format.h"

#include <algorithm>

#include "platform/crypto/sha256.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/metadata_envelope.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/storage/collection.h"

namespace riduve::NativeCatalogFormat {

namespace {

// Shared by the plan, payload ID and object ID statements; the second argument of each statement
// keeps the three kinds apart.
constexpr std::string_view kTransferLabel = "riduve-transfer-v1";
constexpr std::size_t kMaxIdentity = 256;

crypto::Bytes digestOf(crypto::ByteView bytes) {
  const auto digest = crypto::sha256(bytes);
  return {digest.begin(), digest.end()};
}

void requireField(crypto::ByteView field) {
  if (field.size() != kIdSize) throw NativeFailure::validation(kUnit, kLineField);
}

// Stricter than requireField, which lets an all-zero value through, as a parent ID may be.
void requireEntryID(crypto::ByteView id) {
  requireField(id);
  if (std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; }))
    throw NativeFailure::validation(kUnit, kLineField);
}

// The range is inclusive; passing the same type twice demands exactly that type.
void requireType(const NativeObjectReference& reference, std::uint8_t first, std::uint8_t last) {
  if (reference.type < first || reference.type > last) throw NativeFailure::validation(kUnit, kLinePage);
}

// Strict order, so callers that test for its absence refuse duplicates as well as disorder.
bool ascending(crypto::ByteView a, crypto::ByteView b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Every plaintext must fit one envelope.
crypto::Bytes finished(NativeByteWriter& writer) {
  if (writer.bytes().size() > NativeCrypto::metadataMaxPlaintext) throw NativeFailure::validation(kUnit, kLineSize);
  return writer.take();
}

// The two-byte length ahead of the name marks where it ends, since names vary in size and further
// fields follow in file records.
void appendName(NativeByteWriter& writer, std::string_view name) {
  if (!NativeProfile::isValidName(name)) throw NativeFailure::validation(kUnit, kLineName);
  writer.appendInteger(name.size(), 2);
  writer.append(name);
}

// id | parent id | name, shared by folder and file records.
void appendPlacement(NativeByteWriter& writer, std::uint8_t type, crypto::ByteView id, crypto::ByteView parentID,
                     std::string_view name) {
  requireEntryID(id);
  requireField(parentID);
  writer.appendByte(type);
  writer.append(id);
  writer.append(parentID);
  appendName(writer, name);
}

}  // namespace

// Checks every field before writing the record. The ID must be non-zero, while digest and secret
// need only have the right size.
crypto::Bytes encodeReference(const NativeObjectReference& reference) {
  if (reference.type < 1 || reference.type > 6 || reference.length < NativeObjectReference::minLength ||
      reference.length > NativeObjectReference::maxLength)
    throw NativeFailure::validation(kUnit, kLineField);
  requireEntryID(reference.id);
  requireField(reference.digest);
  requireField(reference.secret);
  return reference.typedRecord();
}

// A null page stands for a catalog without entries: the flag byte is then 0 and no reference
// follows. Otherwise the page may be an inner page (2) or, when one page holds everything, a leaf
// (3).
crypto::Bytes encodeRootRecord(crypto::ByteView rootDirectoryID, const NativeObjectReference* rootPage) {
  requireEntryID(rootDirectoryID);
  NativeByteWriter writer;
  writer.appendByte(1);
  writer.append(rootDirectoryID);
  writer.appendByte(rootPage ? 1 : 0);
  if (rootPage) {
    requireType(*rootPage, 2, 3);
    writer.append(encodeReference(*rootPage));
  }
  writer.appendByte(0);
  return finished(writer);
}

// Entries must come sorted by ID without duplicates, as nothing is sorted here. Each one points to
// a folder record (4) or a file record (5). An empty page is refused, so an empty catalog has no
// page at all.
crypto::Bytes encodeLeafPage(const std::vector<LeafEntry>& entries) {
  if (entries.empty() || entries.size() > kMaxPageEntries) throw NativeFailure::validation(kUnit, kLinePage);
  NativeByteWriter writer;
  writer.appendByte(3);
  writer.appendByte(1);
  writer.appendInteger(entries.size(), 2);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const LeafEntry& entry = entries[i];
    requireEntryID(entry.id);
    if (i > 0 && !ascending(entries[i - 1].id, entry.id)) throw NativeFailure::validation(kUnit, kLinePage);
    requireType(entry.record, 4, 5);
    writer.append(entry.id);
    writer.append(encodeReference(entry.record));
  }
  return finished(writer);
}

// Children must all be of one kind: leaves at level 1, inner pages above that. Fewer than two
// children is refused, since such a page would only add a step to the path.
crypto::Bytes encodeInnerPage(std::uint8_t level, const std::vector<InnerChild>& children) {
  if (level < 1 || level > kMaxInnerLevel || children.size() < 2 || children.size() > kMaxPageEntries)
    throw NativeFailure::validation(kUnit, kLinePage);
  const std::uint8_t childType = level == 1 ? 3 : 2;
  NativeByteWriter writer;
  writer.appendByte(2);
  writer.appendByte(1);
  writer.appendByte(level);
  writer.appendInteger(children.size(), 2);
  for (std::size_t i = 0; i < children.size(); ++i) {
    const InnerChild& child = children[i];
    requireEntryID(child.low);
    requireEntryID(child.high);
    // A child may have equal low and high, as a leaf with one entry does, but its range must start
    // after the previous one ends. Overlapping ranges would leave it unclear which child holds an
    // ID.
    if (ascending(child.high, child.low) || (i > 0 && !ascending(children[i - 1].high, child.low)))
      throw NativeFailure::validation(kUnit, kLinePage);
    requireType(child.page, childType, childType);
    writer.append(child.low);
    writer.append(child.high);
    writer.append(encodeReference(child.page));
  }
  return finished(writer);
}

crypto::Bytes encodeFolderRecord(crypto::ByteView id, crypto::ByteView parentID, std::string_view name) {
  NativeByteWriter writer;
  appendPlacement(writer, 4, id, parentID, name);
  return finished(writer);
}

// The manifest reference must already exist, so the manifest is sealed before this record is
// encoded.
crypto::Bytes encodeFileRecord(crypto::ByteView id, crypto::ByteView parentID, std::string_view name,
                               crypto::ByteView versionID, const NativeObjectReference& manifest) {
  requireField(versionID);
  if (manifest.type != 6) throw NativeFailure::validation(kUnit, kLineField);
  NativeByteWriter writer;
  appendPlacement(writer, 5, id, parentID, name);
  writer.append(versionID);
  writer.append(encodeReference(manifest));
  return finished(writer);
}

// Fixed-size fields are written without lengths, so their sizes are checked first. The identity
// and the list of part digests vary, and each is preceded by a two-byte length or count.
crypto::Bytes encodeManifest(const ManifestContent& manifest) {
  requireEntryID(manifest.fileID);
  requireEntryID(manifest.versionID);
  requireEntryID(manifest.payloadID);
  for (const auto* field : {&manifest.planDigest, &manifest.prefixDigest, &manifest.plaintextDigest})
    requireField(*field);
  for (const auto& digest : manifest.digests) requireField(digest);
  if (manifest.identity.empty() || manifest.identity.size() > kMaxIdentity ||
      std::any_of(manifest.identity.begin(), manifest.identity.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    throw NativeFailure::validation(kUnit, kLineName);
  // A larger count would not fit the two bytes written for it below.
  if (manifest.digests.size() > 0xFFFF) throw NativeFailure::validation(kUnit, kLineManifest);
  NativeByteWriter writer;
  writer.appendByte(6);
  writer.append(manifest.fileID);
  writer.append(manifest.versionID);
  writer.append(manifest.payloadID);
  writer.append(manifest.planDigest);
  writer.appendByte(1);
  writer.appendInteger(manifest.size, 8);
  writer.appendInteger(manifest.cipherSize, 8);
  writer.append(manifest.prefixDigest);
  writer.append(manifest.plaintextDigest);
  writer.appendInteger(manifest.identity.size(), 2);
  writer.append(std::string_view(manifest.identity));
  writer.appendInteger(manifest.digests.size(), 2);
  for (const auto& digest : manifest.digests) writer.append(digest);
  return finished(writer);
}

// Rows keep the order of the parts, so the same parts in another order give a different table and
// a different plan.
std::string partsTable(const std::vector<PlanPart>& parts) {
  std::vector<std::array<std::string, 3>> rows;
  rows.reserve(parts.size());
  for (const auto& part : parts) {
    requireField(part.objectID);
    requireField(part.digest);
    rows.push_back({NativeProfile::hex(part.objectID), NativeProfile::hex(part.digest),
                    NativeProfile::decimal(part.length)});
  }
  return rowsJson(rows);
}

// The table goes in as hex of its JSON text, which keeps its quotes and brackets out of the
// statement's fields.
crypto::Bytes planStatement(crypto::ByteView payloadID, const std::vector<PlanPart>& parts, crypto::ByteView prefix) {
  requireEntryID(payloadID);
  const std::string statement = NativeProfile::statement(
      kTransferLabel, "payload",
      {NativeProfile::hex(payloadID), NativeProfile::decimal(static_cast<std::uint64_t>(prefix.size())),
       NativeProfile::hex(prefix), NativeProfile::hex(crypto::bytes_of(partsTable(parts)))});
  return {statement.begin(), statement.end()};
}

// Depends on account and operation alone, so repeating an operation gives the same ID. The last
// field is the constant 0, which allows one payload ID per operation.
crypto::Bytes payloadID(crypto::ByteView account, crypto::ByteView operationID) {
  return digestOf(crypto::bytes_of(NativeProfile::statement(
      kTransferLabel, "payload-id", {NativeProfile::hex(account), NativeProfile::hex(operationID), "0"})));
}

// The index sets apart the parts of one payload; a repeated call for the same part yields the same
// ID.
crypto::Bytes partObjectID(crypto::ByteView account, crypto::ByteView operationID, crypto::ByteView payloadID,
                           std::uint64_t index) {
  return digestOf(crypto::bytes_of(NativeProfile::statement(
      kTransferLabel, "object-id",
      {NativeProfile::hex(account), NativeProfile::hex(operationID), NativeProfile::hex(payloadID),
       NativeProfile::decimal(index)})));
}

// The three values are joined without separators or lengths, so callers must pass values of fixed
// size for the digest to tell them apart.
crypto::Bytes catalogDigest(crypto::ByteView fileID, crypto::ByteView versionID, crypto::ByteView plaintextDigest) {
  crypto::Bytes joined(fileID.begin(), fileID.end());
  joined.insert(joined.end(), versionID.begin(), versionID.end());
  joined.insert(joined.end(), plaintextDigest.begin(), plaintextDigest.end());
  return digestOf(joined);
}

crypto::Bytes planDigest(crypto::ByteView plan) { return digestOf(plan); }

namespace {

// Length and digest describe the envelope, not the plaintext, and are taken before the envelope is
// moved into the result.
SealedObject sealed(NativeCrypto::SealedMetadata object, std::uint8_t type, crypto::Bytes secret) {
  const auto length = static_cast<std::int64_t>(object.envelope.size());
  SealedObject result{NativeObjectReference(type, std::move(object.objectID), digestOf(object.envelope), length,
                                            std::move(secret)),
                      std::move(object.envelope)};
  return result;
}

}  // namespace

// Every object gets a fresh random secret as its key, and the returned reference carries it.
// Whoever reads the parent record can therefore open the child. Type 1 is refused because roots go
// through sealRoot.
SealedObject sealObject(crypto::ByteView plaintext, std::uint8_t type, const NativeDeviceAccess& access,
                        const std::optional<std::filesystem::path>& reservationDirectory) {
  if (type < 2 || type > 6) throw NativeFailure::validation(kUnit, kLineField);
  crypto::Bytes secret = NativeProfile::randomBytes(kIdSize);
  auto object = NativeCrypto::sealMetadata(plaintext, access.identity.account, 0, secret, 2, reservationDirectory);
  return sealed(std::move(object), type, std::move(secret));
}

// No parent record holds a secret for the root, so it is sealed under the account's epoch key and
// with the epoch number. The returned reference contains a copy of that key.
SealedObject sealRoot(crypto::ByteView plaintext, const NativeDeviceAccess& access,
                      const std::optional<std::filesystem::path>& reservationDirectory) {
  const crypto::ByteView key = access.epochKey.view();
  auto object =
      NativeCrypto::sealMetadata(plaintext, access.identity.account, access.epoch, key, 1, reservationDirectory);
  return sealed(std::move(object), 1, crypto::Bytes(key.begin(), key.end()));
}

namespace {

// How many consecutive records each page of the next level takes: the
// level has ceil(n / 128) pages of ceil(n / pages) records, the last the
// remainder, so sibling pages differ by little.
std::size_t recordsPerPage(std::size_t records) {
  // For 129 records this gives 2 pages of 65 and 64, where filling pages to 128 would leave one
  // record alone. The count must not be zero, or the division below fails.
  const std::size_t pages = (records + kMaxPageEntries - 1) / kMaxPageEntries;
  return (records + pages - 1) / pages;
}

// Checks the whole shape before anything is sealed.
void requireShape(std::size_t leaves) {
  std::size_t records = leaves;
  for (std::uint8_t level = 1; records > 1; ++level) {
    if (level > kMaxInnerLevel) throw NativeFailure::validation(kTreeUnit, kLineTooDeep);
    const std::size_t each = recordsPerPage(records);
    // Evening out can still leave one record over: 16257 make 128 pages of 128, and the last gets
    // 16257 - 127 * 128 = 1. encodeInnerPage would refuse that page, but only after others had
    // been sealed.
    if (records % each == 1) throw NativeFailure::validation(kTreeUnit, kLineLonelyChild);
    records = (records + each - 1) / each;
  }
}

}  // namespace

// Works level by level until one page is left. With 16385 entries there are 129 leaves, the last
// holding one entry, then inner pages of 65 and 64 children, then a page over those two: 132
// pages. They are listed children first, so the top page comes last.
PageTree buildPageTree(std::vector<LeafEntry> entries, const PageSealer& seal) {
  std::stable_sort(entries.begin(), entries.end(), [](const LeafEntry& a, const LeafEntry& b) {
    return ascending(a.id, b.id);
  });
  // After sorting, equal IDs are neighbours, so comparing adjacent entries finds any duplicate.
  for (std::size_t i = 1; i < entries.size(); ++i)
    if (!ascending(entries[i - 1].id, entries[i].id)) throw NativeFailure::validation(kUnit, kLinePage);
  // Zero or one leaf passes at once, as no inner page is needed.
  requireShape((entries.size() + kMaxPageEntries - 1) / kMaxPageEntries);

  PageTree tree;
  // The reference exists only once the body is sealed, and the next level needs it.
  auto add = [&](std::uint8_t type, crypto::Bytes body) {
    NativeObjectReference reference = seal(type, body);
    tree.pages.push_back({reference, std::move(body)});
    return reference;
  };

  // Holds the finished pages of the current level with the ID range each covers.
  std::vector<InnerChild> level;
  for (std::size_t start = 0; start < entries.size(); start += kMaxPageEntries) {
    const std::size_t end = std::min(entries.size(), start + kMaxPageEntries);
    // Moves the entries out of the input, so the range below is read from the leaf and not from
    // there.
    std::vector<LeafEntry> leaf(std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(start)),
                                std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(end)));
    NativeObjectReference reference = add(3, encodeLeafPage(leaf));
    level.push_back({leaf.front().id, leaf.back().id, std::move(reference)});
  }
  for (std::uint8_t height = 1; level.size() > 1; ++height) {
    const std::size_t each = recordsPerPage(level.size());
    std::vector<InnerChild> next;
    for (std::size_t start = 0; start < level.size(); start += each) {
      const auto first = level.begin() + static_cast<std::ptrdiff_t>(start);
      const auto last = level.begin() + static_cast<std::ptrdiff_t>(std::min(level.size(), start + each));
      std::vector<InnerChild> children(first, last);
      NativeObjectReference reference = add(2, encodeInnerPage(height, children));
      // The first low and last high span all the children, so the next level is again in ascending
      // order.
      next.push_back({children.front().low, children.back().high, std::move(reference)});
    }
    level = std::move(next);
  }
  // A single leaf is itself the root. Without entries the root stays as it was constructed.
  if (!level.empty()) tree.root = level.front().page;
  return tree;
}

}  // namespace riduve::NativeCatalogFormat

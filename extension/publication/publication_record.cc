/*
 * Checks that a prepared mutation agrees with itself, returning quietly or throwing at the first
 * mismatch. The checkpoints are verified first, and their statement fields p and c then anchor the
 * comparison of the nested packages and statements. Along the way a map of announced objects
 * collects payload parts, listed metadata and the root with digest and length, and the object
 * files are matched against it last. The order matters: later steps use what earlier ones decoded,
 * and it decides which failure a caller sees.
 */
#include "extension/publication/publication_record.h"

#include <limits>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "core/payload_layout.h"
#include "platform/crypto/sha256.h"
#include "shared/account/frame_verification.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/package.h"
#include "shared/foundation/payload_entry.h"
#include "shared/storage/catalog_reader.h"
#include "shared/storage/collection.h"

namespace riduve::NativeCatalog {

namespace {

using C = CatalogStatement;

constexpr std::size_t kOperationIDSize = 16;
constexpr std::size_t kStatementMaxBytes = 4096;
constexpr std::size_t kSignatureSize = 64;
// Serves twice: as the largest length a parts row may claim and as the read limit for an object
// file.
constexpr std::uint64_t kPartSize = 8 * 1024 * 1024;
constexpr std::size_t kDigestLength = 32;

crypto::Bytes digestOf(crypto::ByteView bytes) {
  const auto digest = crypto::sha256(bytes);
  return {digest.begin(), digest.end()};
}

std::string hexDigest(crypto::ByteView bytes) { return NativeProfile::hex(crypto::sha256(bytes)); }

crypto::Bytes statementBytes(std::string_view label, std::string_view purpose, const std::vector<std::string>& fields) {
  const std::string text = NativeProfile::statement(label, purpose, fields);
  return {text.begin(), text.end()};
}

bool sameBytes(crypto::ByteView a, crypto::ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// For a disagreement between pieces of the record: the line argument, one of the header's kLine
// constants, tells the caller which check refused. requireInput below carries no such number.
void require(bool condition, unsigned line) {
  if (!condition) throw NativeFailure::validation(kUnit, line);
}

void requireInput(bool condition) {
  if (!condition) throw NativeFailure::invalidInput();
}

struct Announced {
  crypto::Bytes digest;
  std::uint64_t length = 0;
};

// The last path component of a "file://" URL text or a plain path.
std::string lastComponent(const std::string& url) {
  const auto slash = url.find_last_of('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

std::filesystem::path pathOf(const std::string& url) {
  constexpr std::string_view scheme = "file://";
  return url.rfind(scheme, 0) == 0 ? std::filesystem::path(url.substr(scheme.size())) : std::filesystem::path(url);
}

}  // namespace

void verifyPublicationRecord(const NativePreparedMutation& mutation, const NativeDeviceAccess& access) {
  // Checkpoints and chain.
  const std::vector<std::string> p = NativeCrypto::verifyCheckpoint(mutation.predecessor, access);
  const std::vector<std::string> c = NativeCrypto::verifyCheckpoint(mutation.candidate, access);
  const NativeCollection expected = NativeCollection::fromJson(mutation.expectedCollection);
  require(mutation.operationID.size() == kOperationIDSize &&
              mutation.predecessor.authorityFrame == mutation.candidate.authorityFrame &&
              expected.checkpoint == mutation.candidate && c[C::previous] == hexDigest(mutation.predecessor.catalogFrame),
          kLineChain);
  const auto sequence = NativeProfile::canonicalUInt64(p[C::number]);
  // The maximum is refused because adding 1 to it below would wrap to 0.
  requireInput(sequence && *sequence != std::numeric_limits<std::uint64_t>::max());
  require(c[C::number] == NativeProfile::decimal(*sequence + 1), kLineSequence);
  // The projection is recomputed from the expected collection and must equal the candidate's copy,
  // the digest in the candidate's statement and, further down, begin[3].
  const crypto::Bytes pack = expected.projection();
  require(mutation.candidate.projection == pack, kLineSequence);
  require(c[C::projectionDigest] == hexDigest(pack), kLineSequence);

  // Packages and statements.
  const std::string a = NativeProfile::hex(access.identity.account);
  const std::string o = NativeProfile::hex(mutation.operationID);
  const auto reservation = NativeProfile::unpack(mutation.preparePayload, 6, 3, NativeProfile::packageMaxBytes);
  // The begin package is nested as the second item of the reservation, so the publication digest
  // over preparePayload covers it too.
  const auto begin = NativeProfile::unpack(reservation[1], 2, 7, NativeProfile::packageMaxBytes);
  require(reservation[0] == statementBytes("riduve-reservation-v1", "prepare", {a, o}), kLineReservation);
  const auto beginStatement =
      NativeProfile::parseStatement(begin[0], "riduve-publication-v1", "begin", 9, kStatementMaxBytes);
  const auto& authorityFrame = mutation.predecessor.authorityFrame;
  // Drops the trailing signature. std::min keeps the subtraction from wrapping: a frame of 40
  // bytes gives an empty statement, not a huge length.
  const crypto::ByteView authorityStatement(authorityFrame.data(),
                                            authorityFrame.size() - std::min(authorityFrame.size(), kSignatureSize));
  const std::vector<std::string> beginFields = {a, o, c[C::operationID],
                                                mutation.expected ? "content" : "metadata-only",
                                                hexDigest(authorityStatement), c[C::previous]};
  // The first three of the nine elements are label, origin and purpose, so these six fields are
  // compared with elements 3 to 8.
  require(std::equal(beginFields.begin(), beginFields.end(), beginStatement.begin() + 3), kLineBegin);
  require(begin[1] == mutation.candidate.catalogFrame && begin[3] == pack && begin[6].empty(), kLineBegin);
  // The publication statement carries the digest of the whole reservation package, so any change
  // to preparePayload needs this statement rebuilt.
  require(mutation.publicationPayload ==
              statementBytes("riduve-publication-v1", "publish", {a, c[C::operationID], o, hexDigest(mutation.preparePayload)}),
          kLinePublication);

  // Root metadata object.
  const crypto::Bytes rootEntry = NativeProfile::data(c[C::rootReference], NativeObjectReference::untypedSize);
  const auto root = std::find_if(expected.metadata.begin(), expected.metadata.end(),
                                 [](const NativeObjectReference& reference) { return reference.type == 1; });
  requireInput(root != expected.metadata.end());
  require(root->untypedRecord() == rootEntry, kLineRoot);
  NativeCatalogReader::openMetadata(begin[2], *root, access);

  // Announced objects.
  std::map<crypto::Bytes, Announced, BytesOrder> announced;
  // A metadata-only record commits to the single byte 0x00 and an empty plan list; the content
  // branch replaces both.
  crypto::Bytes commitment{0x00};
  std::string planList = "[]";
  if (mutation.expected) {
    const NativeConfirmedVersion& version = *mutation.expected;
    const NativeRemoteFile* file = nullptr;
    for (const auto& entry : expected.entries)
      if (const auto* candidate = entry.asFile(); candidate && candidate->version.fileID == version.fileID) {
        file = candidate;
        break;
      }
    requireInput(file != nullptr && file->version == version);
    // Looked up by digest, not by key, so a plan kept under a wrong key is still found here and
    // refused as kLinePlanKey below.
    const auto plan = std::find_if(expected.payloadPlans.begin(), expected.payloadPlans.end(),
                                   [&](const auto& item) { return digestOf(item.second) == file->planDigest; });
    requireInput(plan != expected.payloadPlans.end());
    const crypto::Bytes payloadID = digestOf(statementBytes("riduve-transfer-v1", "payload-id", {a, o, "0"}));
    require(plan->first == payloadID, kLinePlanKey);
    const NativePayloadEntry entry = NativePayloadEntry::fromStatement(plan->second);
    const auto table = readJson(entry.parts);
    requireInput(table.is_array());
    // The shape of the whole table is settled before a row is decoded: a number in the last row
    // gives invalidInput even when the first row has only two cells.
    for (const auto& row : table) {
      requireInput(row.is_array());
      for (const auto& cell : row) requireInput(cell.is_string());
    }
    for (std::size_t i = 0; i < table.size(); ++i) {
      const auto& row = table[i];
      require(row.size() == 3, kLineRow);
      const auto length = NativeProfile::canonicalInt64(row[2].get<std::string>());
      requireInput(length && *length >= 1 && static_cast<std::uint64_t>(*length) <= kPartSize);
      // The id is derived from account, operation, payload and row index, so rows cannot be
      // reordered or borrowed from another operation; the second row hashes the index text "1".
      const crypto::Bytes objectID = digestOf(statementBytes(
          "riduve-transfer-v1", "object-id", {a, o, NativeProfile::hex(entry.id), NativeProfile::decimal(std::uint64_t{i})}));
      requireInput(row[0].get<std::string>() == NativeProfile::hex(objectID));
      crypto::Bytes digest = NativeProfile::data(row[1].get<std::string>(), kDigestLength);
      announced[objectID] = {std::move(digest), static_cast<std::uint64_t>(*length)};
    }
    planList = NativeProfile::canonicalArray({NativeProfile::hex(plan->second)});
    commitment = {0x01};
    // With three digests of 32 bytes each appended, the content commitment is 97 bytes long.
    const crypto::Bytes operationDigest =
        digestOf(statementBytes("riduve-reservation-v1", "operation-id", {a, o}));
    commitment.insert(commitment.end(), operationDigest.begin(), operationDigest.end());
    commitment.insert(commitment.end(), payloadID.begin(), payloadID.end());
    const crypto::Bytes planDigest = digestOf(plan->second);
    commitment.insert(commitment.end(), planDigest.begin(), planDigest.end());
  }
  // Without a content change the plan list is "[]", so the plan statement carries the hex of the
  // bytes 0x5b and 0x5d.
  require(begin[5] == commitment &&
              reservation[2] == statementBytes("riduve-transfer-v1", "plan",
                                               {a, o, NativeProfile::hex(crypto::bytes_of(planList))}),
          kLineCommitment);

  // Listed objects are looked up among the collection's references by id:
  // a list of 20,000 records must not cost 20,000 scans.
  std::multimap<crypto::Bytes, const NativeObjectReference*, BytesOrder> references;
  // A multimap keeps references that share an id side by side; a listed record has to match one of
  // them in digest and length. The root is left out because its envelope travels as begin[2] and
  // it is announced separately after the loop.
  for (const auto& reference : expected.metadata)
    if (reference.type != 1) references.emplace(reference.id, &reference);
  NativeByteReader objects(begin[4]);
  const std::uint64_t count = objects.readInteger(4);
  require(count <= kMaxListedObjects, kLineObjectCount);
  crypto::Bytes previous;
  for (std::uint64_t i = 0; i < count; ++i) {
    crypto::Bytes id = objects.read(32);
    crypto::Bytes digest = objects.read(32);
    const std::uint64_t length = objects.readInteger(4);
    const auto [first, last] = references.equal_range(id);
    const bool listed = std::any_of(first, last, [&](const auto& item) {
      return item.second->digest == digest && item.second->length == static_cast<std::int64_t>(length);
    });
    // Strictly ascending ids rule out repeats within the list, and the announced lookup rules out
    // an id already taken by a payload part. The first record has no predecessor to follow.
    require(length >= NativeObjectReference::minLength && length <= NativeObjectReference::maxLength &&
                (i == 0 || BytesOrder{}(previous, id)) && listed && !announced.contains(id),
            kLineObject);
    announced[id] = {std::move(digest), length};
    previous = std::move(id);
  }
  objects.requireEnd();
  announced[root->id] = {root->digest, static_cast<std::uint64_t>(root->length)};

  // Object files.
  require(announced.size() == mutation.immutableFiles.size(), kLineFileCount);
  std::set<crypto::Bytes, BytesOrder> seen;
  for (const std::string& url : mutation.immutableFiles) {
    const crypto::Bytes id = NativeProfile::data(lastComponent(url), 32);
    const auto found = announced.find(id);
    requireInput(found != announced.end() && seen.insert(id).second);
    const crypto::Bytes bytes = NativeProfile::readFileTellingSystemErrors(pathOf(url), kPartSize);
    require(bytes.size() == found->second.length && sameBytes(digestOf(bytes), found->second.digest), kLineFile);
  }
}

}  // namespace riduve::NativeCatalog

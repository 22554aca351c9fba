/*
 * Exercises NativeCatalogRevision::prepare, which turns a change and the current collection into a
 * prepared mutation and a directory of files. The fixture derives its keys, bootstrap checkpoint
 * and device access from one material, and build() prepares in a fresh directory and compares what
 * the reader loads with the expected collection. after() parses that expected collection, so a
 * test can chain revisions without a service, starting from genesis() and a reset. Refusal tests
 * call prepare directly and check the failure, and many also check which files were left behind,
 * which shows how far prepare got.
 */
#include "extension/publication/catalog_revision.h"

#include <sys/stat.h>

#include <openssl/evp.h>

#include <set>

#include <gtest/gtest.h>

#include "extension/publication/catalog_format.h"
#include "extension/publication/publication_record.h"
#include "extension/publication/testing/revision_scene.h"
#include "platform/crypto/ed25519.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/package.h"
#include "shared/foundation/signed_frame.h"
#include "shared/foundation/test_support.h"
#include "shared/storage/catalog_reader.h"

namespace riduve {
namespace {

using testing::expectFailure;
using testing::ObjectFiles;
using testing::RevisionScratch;
using R = NativeCatalogRevision;
using Change = NativeCatalogRevision::Change;

// Lists one directory level and throws if the directory is missing. The set makes comparisons
// independent of the iteration order, and an empty result means nothing was written.
std::set<std::string> namesIn(const std::filesystem::path& directory) {
  std::set<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(directory)) names.insert(item.path().filename().string());
  return names;
}

// Fixes the unit to the revision's own, so the line alone tells which check fired. Failures raised
// by another unit need testing::expectValidation directly.
void expectRevisionValidation(const std::function<void()>& call, unsigned line) {
  testing::expectValidation(call, std::string(R::kUnit), line);
}

// Ids differ only in their last byte, so they sort by n, and the 0x40 filler keeps them from being
// all zero even for n = 0.
crypto::Bytes idByte(std::uint8_t n) {
  crypto::Bytes id(32, 0x40);
  id[31] = n;
  return id;
}

class CatalogRevisionTest : public ::testing::Test {
 protected:
  // Must stay declared before boot and access: members are initialised in declaration order and
  // both are computed from it.
  NativeKeys::Material material{crypto::Bytes(16, 0x21)};
  NativeBootstrap boot = NativeCrypto::bootstrap(material, 1'760'000'000);
  NativeDeviceAccess access = firstDeviceAccess(material);
  RevisionScratch scratch;
  ObjectFiles objects;

  // Only the checkpoint is set; entries, metadata, pages and plans stay empty, so the first
  // revision on it is a reset.
  NativeCollection genesis() const {
    NativeCollection collection;
    collection.checkpoint = boot.checkpoint;
    return collection;
  }

  // Builds `change` on `collection`, and checks that the catalog reader
  // loads exactly the collection the revision expects.
  NativePreparedMutation build(const Change& change, const NativeCollection& collection,
                               std::filesystem::path* directory = nullptr) {
    const auto dir = scratch.fresh("operation");
    if (directory) *directory = dir;
    NativePreparedMutation mutation = R::prepare(change, collection, access, dir);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so needs a void
    // function. A mismatch is recorded and the mutation is still returned.
    EXPECT_EQ(objects.read(mutation, access), NativeCollection::fromJson(mutation.expectedCollection));
    return mutation;
  }

  static NativeCollection after(const NativePreparedMutation& mutation) {
    return NativeCollection::fromJson(mutation.expectedCollection);
  }

  // Each call runs a whole reset through build(), reader check included, so it is not a free
  // constant.
  NativeCollection empty() { return after(build(Change::reset(), genesis())); }

  crypto::Bytes root() const { return access.rootDirectoryID; }
};

// The prepare payload is a package whose second item is itself a package. The tests read three
// items of that inner one: 2 is the sealed root record, 4 the list of objects and 5 the payload
// commitment.
std::vector<crypto::Bytes> beginItems(const NativePreparedMutation& mutation) {
  const auto items = NativeProfile::unpack(mutation.preparePayload, 6, 3, NativeProfile::packageMaxBytes);
  return NativeProfile::unpack(items[1], 2, 7, NativeProfile::packageMaxBytes);
}

TEST_F(CatalogRevisionTest, ResetPublishesAnEmptyCatalogWithOnlyItsRootRecord) {
  std::filesystem::path directory;
  const auto mutation = build(Change::reset(), genesis(), &directory);
  const auto begin = beginItems(mutation);
  EXPECT_EQ(begin[4], crypto::Bytes({0, 0, 0, 0}));  // no objects listed
  EXPECT_EQ(begin[5], crypto::Bytes({0x00}));        // no payload committed
  const auto expected = after(mutation);
  // ASSERT stops the test here, since metadata[0] is indexed below.
  ASSERT_EQ(expected.metadata.size(), 1u);
  EXPECT_TRUE(expected.entries.empty() && expected.pages.empty() && expected.payloadPlans.empty());
  // Opening the record from the payload with the expected collection's metadata entry ties the two
  // together: they must describe the same sealed bytes.
  const auto plaintext = NativeCatalogReader::openMetadata(begin[2], expected.metadata[0], access);
  EXPECT_EQ(plaintext.size(), 35u);
  EXPECT_EQ(plaintext.back(), 0);  // no root page
  const std::string rootHex = NativeProfile::hex(expected.metadata[0].id);
  EXPECT_EQ(namesIn(directory), (std::set<std::string>{"identity", rootHex, rootHex + ".reserved"}));
  ASSERT_EQ(mutation.immutableFiles.size(), 1u);
  // A reset publishes no file, so there is no version to expect. A content change sets this to the
  // file's new version.
  EXPECT_FALSE(mutation.expected);
}

TEST_F(CatalogRevisionTest, ContentForANewFileLinksItsPartsAndSealsFileRecordManifestAndPages) {
  const NativeCollection base = empty();
  crypto::Bytes content(9 * 1024 * 1024);
  // The pattern shifts by one at each 4096-byte block: byte 0 is 0, while byte 4096 is 28672 + 1,
  // which is 1 modulo 256. Neighbouring blocks therefore differ, so swapped or repeated blocks
  // would change the digest.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  const NativePreparedPayload payload = scratch.payload(content);
  ASSERT_EQ(payload.parts.size(), 2u);

  std::filesystem::path directory;
  const auto mutation = build(Change::content(root(), "notes.txt", std::nullopt, payload), base, &directory);
  const auto expected = after(mutation);
  ASSERT_EQ(expected.files().size(), 1u);
  const NativeRemoteFile file = expected.files()[0];
  EXPECT_EQ(mutation.expected, file.version);
  EXPECT_EQ(file.version.size, content.size());
  EXPECT_EQ(file.version.plaintextDigest, testing::sha256Bytes(content));

  // The operation directory: identity, one hard link per part (the same
  // inode as the payload's file), and per sealed object its marker and file.
  std::set<std::string> names{"identity"};
  // immutableFiles lists the parts first, in payload order, and the sealed objects after them.
  // Both loops rely on that order, and the linked parts get no ".reserved" marker.
  for (std::size_t i = 0; i < payload.parts.size(); ++i) {
    const auto link = testing::pathOfURL(mutation.immutableFiles[i]);
    struct stat original {}, linked {};
    ASSERT_EQ(::stat(payload.parts[i].url.c_str(), &original), 0);
    ASSERT_EQ(::stat(link.c_str(), &linked), 0);
    EXPECT_EQ(original.st_ino, linked.st_ino);
    names.insert(link.filename().string());
  }
  for (std::size_t i = payload.parts.size(); i < mutation.immutableFiles.size(); ++i) {
    const auto name = testing::pathOfURL(mutation.immutableFiles[i]).filename().string();
    names.insert(name);
    names.insert(name + ".reserved");
  }
  // Compares the whole set, so a stray temporary file fails the test as surely as a missing one.
  EXPECT_EQ(namesIn(directory), names);
  // Manifest, file record, one leaf page and the root record.
  EXPECT_EQ(mutation.immutableFiles.size(), payload.parts.size() + 4);
  const auto begin = beginItems(mutation);
  // The commitment now starts with 0x01, where a reset carries the single byte 0x00.
  EXPECT_EQ(begin[5].size(), 97u);
  EXPECT_EQ(begin[5][0], 0x01);
}

TEST_F(CatalogRevisionTest, TheCatalogSignatureVerifiesWithTheDevicePublicKeyAlone) {
  const auto mutation = build(Change::reset(), genesis());
  const crypto::Bytes& frame = mutation.candidate.catalogFrame;
  const auto publicKey = crypto::ed25519_public_key(access.deviceSigning.view());
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
  ASSERT_NE(key, nullptr);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // The digest argument has to be null for Ed25519, which hashes the message itself, and OpenSSL
  // supports it only through the one-shot EVP_DigestVerify.
  ASSERT_EQ(EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key), 1);
  // A frame is its signed body followed by a 64-byte signature, so everything before the last 64
  // bytes is the message.
  const int verified = EVP_DigestVerify(context, frame.data() + frame.size() - 64, 64, frame.data(), frame.size() - 64);
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  EXPECT_EQ(verified, 1);
}

TEST_F(CatalogRevisionTest, ContentOnABaseKeepsTheFileIDAndReplacesItsPlan) {
  const auto first = after(build(Change::content(root(), "a", std::nullopt, scratch.payload(crypto::Bytes(1000, 1))),
                                 empty()));
  const NativeRemoteFile published = first.files().at(0);
  // Passing the published version as the base makes this a replacement of the file, where
  // std::nullopt would ask for a new file under a name already taken.
  const auto second = after(build(Change::content(root(), "a", published.version, scratch.payload(crypto::Bytes(50, 2))),
                                  first));
  ASSERT_EQ(second.files().size(), 1u);
  EXPECT_EQ(second.files()[0].version.fileID, published.version.fileID);
  EXPECT_EQ(second.files()[0].version.size, 50u);
  ASSERT_EQ(second.checkpoint.payloadEntries->size(), 1u);
  // Plans are keyed by payload, not by file, so new content gets a new key although the file id
  // stays the same.
  EXPECT_NE(second.payloadPlans.begin()->first, first.payloadPlans.begin()->first);
}

TEST_F(CatalogRevisionTest, AStaleBaseOrATakenNameConflictsBeforeAnythingIsSealed) {
  const auto collection = after(build(Change::content(root(), "a", std::nullopt, scratch.payload(crypto::Bytes(10, 1))),
                                      empty()));
  NativeConfirmedVersion stale = collection.files().at(0).version;
  // Only the size is off, 11 instead of 10, and the file id still matches. The conflict shows that
  // the whole version is compared, not just the id.
  stale.size += 1;
  const NativePreparedPayload payload = scratch.payload(crypto::Bytes(20, 3));
  const std::vector<Change> changes{
      Change::content(root(), "a", stale, payload),                                    // the base moved on
      Change::content(root(), "b", collection.files().at(0).version, payload),         // renamed meanwhile
      Change::content(root(), "a", std::nullopt, payload),                             // the name is taken
  };
  for (const auto& change : changes) {
    const auto directory = scratch.fresh("conflict");
    expectFailure([&] { R::prepare(change, collection, access, directory); }, NativeFailure::Kind::conflict);
    // The identity file is already there when a conflict is found, unlike with refused placements,
    // which leave the directory empty. No marker or object may follow it.
    EXPECT_EQ(namesIn(directory), std::set<std::string>{"identity"});
  }
}

TEST_F(CatalogRevisionTest, ContentWhosePayloadOrPlaceIsWrongIsRefused) {
  const NativeCollection collection = empty();
  const NativePreparedPayload good = scratch.payload(crypto::Bytes(5000, 9));
  using Edit = std::function<void(Change&)>;
  struct Case {
    std::string what;
    Edit edit;
    std::string unit;
    unsigned line;
  };
  const std::string profile{NativePreparedPayload::kProfileUnit};
  const std::string unit{R::kUnit};
  // Each edit breaks one thing in a change that is otherwise good, so the expected line can be
  // tied to it. The case with other part lengths raises the total and the first part by one
  // together, so the two still agree with each other, and the payload's own profile check refuses
  // them.
  const std::vector<Case> cases{
      {"a parent that is no folder", [](Change& c) { c.parentID = idByte(5); }, unit, R::kLineContent},
      {"a bad name", [](Change& c) { c.name = ".."; }, unit, R::kLineContent},
      {"a short plaintext digest", [](Change& c) { c.payload.source.plaintextDigest.pop_back(); }, unit,
       R::kLineContent},
      {"no layout for the sizes", [](Change& c) { c.payload.ciphertextLength = 1; }, unit, R::kLineLayout},
      {"parts of other lengths", [](Change& c) { c.payload.ciphertextLength += 1; c.payload.parts[0].length += 1; },
       profile, NativePreparedPayload::kLineAgreement},
      {"a short part digest", [](Change& c) { c.payload.parts[0].digest.pop_back(); }, unit, R::kLinePartDigest},
      {"a part file that is gone", [](Change& c) { c.payload.parts[0].url += "-gone"; }, unit, R::kLineLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilt from the good payload for each case, so one edit cannot leak into the next.
    Change change = Change::content(root(), "file", std::nullopt, good);
    c.edit(change);
    testing::expectValidation([&] { R::prepare(change, collection, access, scratch.fresh("refused")); }, c.unit,
                              c.line);
  }
}

TEST_F(CatalogRevisionTest, PlacementsRenameMoveAndCreateFolders) {
  auto collection = after(build(Change::content(root(), "a", std::nullopt, scratch.payload(crypto::Bytes(10, 1))),
                                empty()));
  collection = after(build(Change::content(root(), "b", std::nullopt, scratch.payload(crypto::Bytes(11, 2))),
                           collection));
  // Taken before the move and used as the reference afterwards. Nothing below depends on which
  // file comes first, because names and ids are read from these entries.
  const auto files = collection.files();
  const crypto::Bytes folder = idByte(1);
  const crypto::Bytes inner = idByte(2);
  R::PlacementMap filePlacements{{files[0].version.fileID, {folder, files[0].name}},      // moved
                                 {files[1].version.fileID, {root(), "renamed"}}};        // renamed
  // The caller chooses the ids of new folders: an id the catalog does not hold yet creates one. A
  // parent may be created in the same change, as inner's is.
  R::PlacementMap folders{{folder, {root(), "folder"}}, {inner, {folder, "inner"}}};    // new folders
  const auto moved = after(build(Change::placements(filePlacements, folders), collection));
  ASSERT_EQ(moved.entries.size(), 4u);
  for (const auto& file : moved.files()) {
    if (file.version == files[0].version) {
      EXPECT_EQ(file.parentID, folder);
    }
    if (file.version == files[1].version) {
      EXPECT_EQ(file.name, "renamed");
    }
  }
  // Moving and renaming touch records and pages only; the content plans carry over unchanged.
  EXPECT_EQ(moved.payloadPlans, collection.payloadPlans);

  // Dropping a file drops its plan too.
  filePlacements.erase(files[1].version.fileID);
  // The file map states the whole set of files, not a difference, so leaving a published file out
  // removes it.
  const auto dropped = after(build(Change::placements(filePlacements, folders), moved));
  EXPECT_EQ(dropped.files().size(), 1u);
  EXPECT_EQ(dropped.payloadPlans.size(), 1u);
}

TEST_F(CatalogRevisionTest, PlacementsThatChangeNothingSealOnlyTheRootRecord) {
  const auto collection =
      after(build(Change::placements({}, {{idByte(1), {root(), "x"}}, {idByte(2), {idByte(1), "y"}}}), empty()));
  const auto mutation = build(Change::placements({}, {{idByte(1), {root(), "x"}}, {idByte(2), {idByte(1), "y"}}}),
                              collection);
  // The root record is not counted in this list, since it travels as its own item. The list can
  // thus be empty while one immutable file is still written.
  EXPECT_EQ(beginItems(mutation)[4], crypto::Bytes({0, 0, 0, 0}));
  EXPECT_EQ(mutation.immutableFiles.size(), 1u);
  EXPECT_EQ(after(mutation).pages, collection.pages);
}

TEST_F(CatalogRevisionTest, ADecomposedNameIsARenameButTwoEquivalentNamesInOneFolderAreRefused) {
  // Both spellings are canonically equivalent in Unicode: this one ends in U+00E9 and takes 5
  // bytes, the next ends in e plus U+0301 and takes 6.
  const std::string composed = "caf\xc3\xa9";
  const std::string decomposed = "cafe\xcc\x81";
  const auto collection = after(build(Change::placements({}, {{idByte(1), {root(), decomposed}}}), empty()));
  // The id is the same in both revisions, so the new spelling does not clash with the old one, and
  // the differing bytes count as a change.
  const auto renamed = build(Change::placements({}, {{idByte(1), {root(), composed}}}), collection);
  EXPECT_EQ(after(renamed).entries.at(0).name(), composed);
  EXPECT_EQ(renamed.immutableFiles.size(), 3u);  // folder record, leaf page, root record
  expectRevisionValidation(
      [&] {
        R::prepare(Change::placements({}, {{idByte(1), {root(), composed}}, {idByte(2), {root(), decomposed}}}),
                   collection, access, scratch.fresh("refused"));
      },
      R::kLinePlacementName);
}

TEST_F(CatalogRevisionTest, PlacementsThatNoCatalogCouldHoldAreRefusedBeforeAnythingIsWritten) {
  const auto collection = after(build(Change::content(root(), "a", std::nullopt, scratch.payload(crypto::Bytes(10, 1))),
                                      empty()));
  const crypto::Bytes fileID = collection.files().at(0).version.fileID;
  crypto::Bytes shortID(31, 1);
  crypto::Bytes zeroID(32, 0);
  struct Case {
    std::string what;
    R::PlacementMap files;
    R::PlacementMap folders;
    unsigned line;  // 0: invalidInput
  };
  // Files and folders share one set of names per parent, hence the clash between a file x and a
  // folder x. In the cycle, folder 1 sits in 2 and folder 2 in 1, so neither path reaches the
  // root.
  const std::vector<Case> cases{
      {"a file key that is no published file", {{idByte(9), {root(), "x"}}}, {}, R::kLinePlacementKind},
      {"a folder key that is a published file", {}, {{fileID, {root(), "x"}}}, R::kLinePlacementKind},
      {"a short id", {}, {{shortID, {root(), "x"}}}, R::kLinePlacementID},
      {"an all-zero id", {}, {{zeroID, {root(), "x"}}}, R::kLinePlacementID},
      {"the root folder's id", {}, {{root(), {root(), "x"}}}, R::kLinePlacementName},
      {"a bad name", {}, {{idByte(1), {root(), "a/b"}}}, R::kLinePlacementName},
      {"one name twice in a folder", {{fileID, {root(), "x"}}}, {{idByte(1), {root(), "x"}}}, R::kLinePlacementName},
      {"a cycle", {}, {{idByte(1), {idByte(2), "x"}}, {idByte(2), {idByte(1), "y"}}}, R::kLinePlacementPath},
      {"a parent that is no folder", {}, {{idByte(1), {idByte(7), "x"}}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto directory = scratch.fresh("refused");
    const auto call = [&] { R::prepare(Change::placements(c.files, c.folders), collection, access, directory); };
    if (c.line == 0) {
      expectFailure(call, NativeFailure::Kind::invalidInput);
    } else {
      expectRevisionValidation(call, c.line);
    }
    // Not even the identity file may exist: placements are checked before the first write.
    EXPECT_TRUE(namesIn(directory).empty());
  }
}

TEST_F(CatalogRevisionTest, FoldersDeeperThanReadersAcceptAreRefused) {
  // A chain of folders: the deepest has one folder fewer above it than the
  // chain is long. 127 folders above an item pass; 128 do not.
  R::PlacementMap folders;
  crypto::Bytes parent = root();
  for (std::uint8_t level = 1; level <= 129; ++level) {
    // The name can repeat because each folder has a different parent. Level 1 sits in the root, so
    // level 129 has 128 folders above it.
    folders[idByte(level)] = {parent, "f"};
    parent = idByte(level);
  }
  auto passing = folders;
  // Without the last level 128 folders remain, and the deepest has 127 above it, the most that
  // passes.
  passing.erase(idByte(129));
  EXPECT_NO_THROW(build(Change::placements({}, passing), empty()));
  expectRevisionValidation([&] { R::prepare(Change::placements({}, folders), empty(), access, scratch.fresh("deep")); },
                   R::kLinePlacementPath);
}

TEST_F(CatalogRevisionTest, ACatalogTooLargeForAnyReaderIsRefusedBeforeSigningOrWritingObjects) {
  // 20,000 folders make 20,000 records plus their pages and the root record:
  // more objects than a reader loads.
  R::PlacementMap folders;
  for (std::uint32_t i = 0; i < 20000; ++i) {
    crypto::Bytes id(32, 0x11);
    // The counter fills the last four bytes, highest first, which keeps all ids distinct: i = 300
    // ends in 0x01, 0x2c.
    id[28] = static_cast<std::uint8_t>(i >> 24);
    id[29] = static_cast<std::uint8_t>(i >> 16);
    id[30] = static_cast<std::uint8_t>(i >> 8);
    id[31] = static_cast<std::uint8_t>(i);
    folders[id] = {root(), "f" + std::to_string(i)};
  }
  // Sealing writes one durable marker per object: on a memory file system
  // where there is one, so that 20,000 of them do not wait for a disk.
  RevisionScratch memory(std::filesystem::exists("/dev/shm") ? "/dev/shm" : "");
  const auto directory = memory.fresh("large");
  expectRevisionValidation([&] { R::prepare(Change::placements({}, folders), empty(), access, directory); },
                   R::kLineReaderLimits);
  // Markers may already be there when the limit is hit. A name without the suffix, other than
  // identity, would mean an object was written before the refusal.
  for (const auto& name : namesIn(directory))
    EXPECT_TRUE(name == "identity" || name.ends_with(".reserved")) << name;
}

TEST_F(CatalogRevisionTest, NoRevisionIsBuiltOnceTheHistoryWouldOutgrowWhatReadersAccept) {
  // Tests both sides of the limit: the last buildable sequence passes and the next one is refused.
  for (const std::uint64_t sequence : {R::kLastBuildableSequence, R::kLastBuildableSequence + 1}) {
    SCOPED_TRACE(sequence);
    NativeCollection collection = empty();
    auto elements = NativeProfile::parseStatement(signedBodyView(collection.checkpoint.catalogFrame), kMetadataLabel,
                                                  CatalogStatement::purpose, CatalogStatement::count,
                                                  CatalogStatement::maxBytes);
    elements[CatalogStatement::number] = NativeProfile::decimal(sequence);
    // The sequence number is part of the signed body, so the altered body is signed again with the
    // device key; the old signature would not match it.
    collection.checkpoint.catalogFrame = signFrame(NativeProfile::canonicalArray(elements), access.deviceSigning.view());
    // Clears the history that came with the frame just replaced, so the checkpoint does not pair
    // it with the new one.
    collection.checkpoint.catalogHistory.reset();
    const auto directory = scratch.fresh("sequence");
    if (sequence == R::kLastBuildableSequence) {
      EXPECT_NO_THROW(R::prepare(Change::reset(), collection, access, directory));
    } else {
      expectRevisionValidation([&] { R::prepare(Change::reset(), collection, access, directory); }, R::kLineHistory);
      EXPECT_TRUE(namesIn(directory).empty());
    }
  }
}

TEST_F(CatalogRevisionTest, AnInconsistentCollectionIsRefused) {
  auto collection = after(build(Change::placements({}, {{idByte(1), {root(), "x"}}}), empty()));
  // One metadata record is now missing while entries and pages are untouched. The change itself is
  // empty, so the refusal comes from the collection.
  collection.metadata.pop_back();
  expectRevisionValidation(
      [&] { R::prepare(Change::placements({}, {}), collection, access, scratch.fresh("inconsistent")); },
      R::kLineConsistency);
}

}  // namespace
}  // namespace riduve

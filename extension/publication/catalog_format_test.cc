// The catalog's writing side: each plaintext against bytes laid out by hand
// from the format's tables, the derived identifiers against digests
// computed elsewhere, whole trees loaded back by the storage layer's
// catalog reader, and the shapes of large trees.
#include "extension/publication/catalog_format.h"

#include <gtest/gtest.h>

#include <map>

#include "core/identity.h"
#include "core/payload_layout.h"
#include "platform/crypto/sha256.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/test_support.h"
#include "shared/storage/catalog_objects.h"
#include "shared/storage/catalog_reader.h"
#include "shared/storage/manifest.h"
#include "shared/storage/testing/catalog_writer.h"

namespace riduve {
namespace {

namespace F = NativeCatalogFormat;
using riduve::testing::CatalogWriter;
using riduve::testing::expectValidation;
using riduve::testing::idOf;

// The count is of bytes, not characters: rep("aa", 32) gives 64 hex digits, the text of one
// 32-byte field.
std::string rep(std::string_view hexByte, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += hexByte;
  return text;
}

// Stands for an id, digest or secret in which every byte is the same, so fill(0x55) prints as
// rep("55", 32). Giving neighbouring fields different bytes makes a swapped pair show up in the
// hex.
crypto::Bytes fill(std::uint8_t byte) { return crypto::Bytes(32, byte); }

// Digest and secret are fixed at 0x22 and 0x33 because referenceHex spells out the same values;
// change one helper and the other must follow. The default length 500 lies inside the accepted
// 146..65536.
NativeObjectReference reference(std::uint8_t type, std::uint8_t idByte, std::int64_t length = 500) {
  return NativeObjectReference(type, fill(idByte), fill(0x22), length, fill(0x33));
}

// The 101-byte form, laid out from the table: type | id | digest | u32 | secret.
std::string referenceHex(std::string_view type, std::string_view idByte, std::string_view length = "000001f4") {
  // The default length "000001f4" is 500 as a four-byte big-endian number, matching the default of
  // reference().
  return std::string(type) + rep(idByte, 32) + rep("22", 32) + std::string(length) + rep("33", 32);
}

std::string hexText(std::string_view text) { return NativeProfile::hex(crypto::bytes_of(text)); }

// Each row pairs an encoder's result with hex assembled by hand, never with output of another
// encoder, so an encoder cannot confirm its own mistake.
TEST(CatalogFormatTest, EncodesEachObjectAsLaidOut) {
  const crypto::Bytes root = fill(0xaa);
  const auto rootPage = reference(3, 0x44);
  const std::string ref4 = referenceHex("04", "11");
  struct Case {
    const char* name;
    crypto::Bytes bytes;
    std::string expected;
    std::size_t length;
  };
  // The lengths are summed from the field sizes. A leaf entry is 32 + 101 = 133 bytes after a
  // 4-byte head, an inner child 32 + 32 + 101 = 165 after a 5-byte head. A folder record has 1 +
  // 32 + 32 + 2 = 67 bytes before its name, and a file record has 99 + 101 around its name.
  const Case cases[] = {
      {"reference", F::encodeReference(reference(4, 0x11)), ref4, 101},
      {"empty root", F::encodeRootRecord(root, nullptr), "01" + rep("aa", 32) + "00" + "00", 35},
      {"root with page", F::encodeRootRecord(root, &rootPage),
       "01" + rep("aa", 32) + "01" + referenceHex("03", "44") + "00", 136},
      {"leaf", F::encodeLeafPage({{fill(0x55), reference(4, 0x11)}}), "030100 01" + rep("55", 32) + ref4,
       4 + 133},
      {"inner",
       F::encodeInnerPage(1, {{fill(0x01), fill(0x02), reference(3, 0x61)}, {fill(0x03), fill(0x04), reference(3, 0x62)}}),
       "020101 0002" + rep("01", 32) + rep("02", 32) + referenceHex("03", "61") + rep("03", 32) + rep("04", 32) +
           referenceHex("03", "62"),
       5 + 2 * 165},
      {"folder", F::encodeFolderRecord(fill(0x55), root, "Doc"),
       "04" + rep("55", 32) + rep("aa", 32) + "0003" + hexText("Doc"), 67 + 3},
      {"file", F::encodeFileRecord(fill(0x56), root, "a.txt", fill(0x77), reference(6, 0x66)),
       "05" + rep("56", 32) + rep("aa", 32) + "0005" + hexText("a.txt") + rep("77", 32) + referenceHex("06", "66"),
       99 + 5 + 101},
  };
  for (const auto& c : cases) {
    // Some expected strings hold spaces to set the head fields apart; they are dropped here, since
    // the hex of the encoded bytes has none.
    std::string expected;
    for (char ch : c.expected)
      if (ch != ' ') expected += ch;
    EXPECT_EQ(NativeProfile::hex(c.bytes), expected) << c.name;
    EXPECT_EQ(c.bytes.size(), c.length) << c.name;
  }
}

// Every 32-byte field has its own fill byte, so two digests written in the wrong order change the
// result.
TEST(CatalogFormatTest, EncodesTheManifestAsLaidOut) {
  F::ManifestContent manifest;
  manifest.fileID = fill(0x01);
  manifest.versionID = fill(0x02);
  manifest.payloadID = fill(0x03);
  manifest.planDigest = fill(0x04);
  // Both sizes use different values in their low bytes, so a little-endian encoding or an exchange
  // of size and cipher size would be seen.
  manifest.size = 0x0102;
  manifest.cipherSize = 0x0a0b0c;
  manifest.prefixDigest = fill(0x05);
  manifest.plaintextDigest = fill(0x06);
  manifest.identity = "ID";
  manifest.digests = {fill(0x07), fill(0x08)};
  const std::string expected = "06" + rep("01", 32) + rep("02", 32) + rep("03", 32) + rep("04", 32) + "01" +
                               "0000000000000102" + "00000000000a0b0c" + rep("05", 32) + rep("06", 32) + "0002" +
                               "4944" + "0002" + rep("07", 32) + rep("08", 32);
  const crypto::Bytes bytes = F::encodeManifest(manifest);
  EXPECT_EQ(NativeProfile::hex(bytes), expected);
  // The fixed part is 1 + 4 x 32 + 1 + 8 + 8 + 2 + 2 = 150 bytes. Added to it are the prefix and
  // plaintext digests (64), the identity "ID" (2) and two part digests (64), 280 in all.
  EXPECT_EQ(bytes.size(), 150u + 2 * 32 + 2 + 2 * 32);
}

TEST(CatalogFormatTest, WritesThePayloadPlanStatement) {
  const crypto::Bytes plan =
      F::planStatement(fill(0x03), {{fill(0x0a), fill(0x0b), 8388608}, {fill(0x0c), fill(0x0d), 17}},
                       crypto::Bytes{0xab, 0xcd});
  // Lengths are decimal text in quotes, not JSON numbers, and the table has no white space. The
  // digest of the plan is taken over these bytes, so another spelling of the same rows would be
  // another plan.
  const std::string parts = "[[\"" + rep("0a", 32) + "\",\"" + rep("0b", 32) + "\",\"8388608\"],[\"" + rep("0c", 32) +
                            "\",\"" + rep("0d", 32) + "\",\"17\"]]";
  // The parts table goes into the statement as hex of its JSON text, so its own quotes need no
  // escaping inside the outer array. The prefix length "2" counts bytes, while "abcd" has four
  // digits.
  const std::string expected = "[\"riduve-transfer-v1\",\"https://riduve.invalid\",\"payload\",\"" + rep("03", 32) +
                               "\",\"2\",\"abcd\",\"" + hexText(parts) + "\"]";
  EXPECT_EQ(std::string(plan.begin(), plan.end()), expected);
  // With neither prefix nor parts every field is still present: the length is "0", the prefix is
  // an empty string, and 5b5d is the hex of "[]".
  const crypto::Bytes empty = F::planStatement(fill(0x03), {}, {});
  EXPECT_EQ(std::string(empty.begin(), empty.end()), "[\"riduve-transfer-v1\",\"https://riduve.invalid\",\"payload\",\"" +
                                                         rep("03", 32) + "\",\"0\",\"\",\"5b5d\"]");
}

// The expected digests are literals, so a change to the derivation fails here even if every caller
// changes with it. Such a change would give the same account and operation other object ids.
TEST(CatalogFormatTest, DerivesIdentifiersOfARevision) {
  const crypto::Bytes account = fill(0xab);
  const crypto::Bytes operation(16, 0x0f);
  const crypto::Bytes payload = F::payloadID(account, operation);
  EXPECT_EQ(NativeProfile::hex(payload), "9b879cdf5d71635db281579ac67341528772f02105ff370255d4ce110b06887f");
  const char* parts[] = {"6a608f6aaa0577956d90895b783f99ec533d9b1fc3be888e7924f82542b32a98",
                         "520166f4be19d2672bcbe5f3ea03ea71e9c7b691ee30d6c159c4acc9e6398c6b",
                         "55888cfcd9682f3c275cb57875b4bc0661d40d32bbfba11b66509f63eabff84b"};
  // Only the index differs between the three calls, which shows that it enters the derivation and
  // that counting starts at 0.
  for (std::uint64_t i = 0; i < 3; ++i)
    EXPECT_EQ(NativeProfile::hex(F::partObjectID(account, operation, payload, i)), parts[i]) << i;
  EXPECT_EQ(NativeProfile::hex(F::catalogDigest(fill(0x11), fill(0x22), fill(0x33))),
            "8cfa0e55b092114ec1d274d633d317f8dbce497239ae76722c0add142278ff5e");
  const crypto::Bytes plan{'[', ']'};
  const auto digest = crypto::sha256(plan);
  EXPECT_EQ(F::planDigest(plan), crypto::Bytes(digest.begin(), digest.end()));
}

// The table only asks that each encoder throws NativeFailure; the calls after it also pin the unit
// and line for some of the rules.
TEST(CatalogFormatTest, RefusesWhatNoReaderAccepts) {
  const crypto::Bytes root = fill(0xaa);
  const std::string u(F::kUnit);
  const auto page2 = reference(2, 0x44);
  const auto record = reference(4, 0x11);
  std::vector<F::LeafEntry> tooMany;
  // 129 entries are one more than kMaxPageEntries.
  for (std::uint32_t i = 0; i < 129; ++i) tooMany.push_back({idOf(1, i), record});
  // The bad values sit next to the limits where there is one: lengths 145 and 65537 around
  // 146..65536, a name of 256 bytes, level 4 after 3. In "overlapping children" the first high id
  // equals the second low id, so touching ranges are refused as well as crossing ones.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"reference length 145", [&] { F::encodeReference(reference(4, 0x11, 145)); }},
      {"reference length 65537", [&] { F::encodeReference(reference(4, 0x11, 65537)); }},
      {"reference type 7", [&] { F::encodeReference(reference(7, 0x11)); }},
      {"reference zero id", [&] { F::encodeReference(reference(4, 0x00)); }},
      {"short root id", [&] { F::encodeRootRecord(crypto::Bytes(31, 1), nullptr); }},
      {"leaf naming a page", [&] { F::encodeLeafPage({{fill(1), page2}}); }},
      {"empty leaf", [&] { F::encodeLeafPage({}); }},
      {"129 leaf entries", [&] { F::encodeLeafPage(tooMany); }},
      {"repeated leaf id", [&] { F::encodeLeafPage({{fill(1), record}, {fill(1), record}}); }},
      {"descending leaf ids", [&] { F::encodeLeafPage({{fill(2), record}, {fill(1), record}}); }},
      {"inner with one child", [&] { F::encodeInnerPage(1, {{fill(1), fill(2), reference(3, 9)}}); }},
      {"inner level 4",
       [&] { F::encodeInnerPage(4, {{fill(1), fill(2), page2}, {fill(3), fill(4), page2}}); }},
      {"level 1 over inner pages",
       [&] { F::encodeInnerPage(1, {{fill(1), fill(2), page2}, {fill(3), fill(4), page2}}); }},
      {"overlapping children",
       [&] { F::encodeInnerPage(2, {{fill(1), fill(3), page2}, {fill(3), fill(4), page2}}); }},
      {"low above high", [&] { F::encodeInnerPage(2, {{fill(2), fill(1), page2}, {fill(3), fill(4), page2}}); }},
      {"name ..", [&] { F::encodeFolderRecord(fill(1), root, ".."); }},
      {"name with slash", [&] { F::encodeFolderRecord(fill(1), root, "a/b"); }},
      {"name of 256 bytes", [&] { F::encodeFolderRecord(fill(1), root, std::string(256, 'a')); }},
      {"file naming a record as manifest", [&] { F::encodeFileRecord(fill(1), root, "a", fill(2), record); }},
  };
  for (const auto& [name, action] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(action(), NativeFailure);
  }
  expectValidation([&] { F::encodeFolderRecord(fill(1), root, ""); }, u, F::kLineName);
  expectValidation([&] { F::encodeLeafPage({{fill(1), record}, {fill(1), record}}); }, u, F::kLinePage);

  // The initializers follow the field order of ManifestContent: four ids, both sizes, two digests,
  // then an empty identity and no parts. Only the identity changes below, so each refusal comes
  // from it.
  F::ManifestContent manifest{fill(1), fill(2), fill(3), fill(4), 0, 0, fill(5), fill(6), "", {}};
  expectValidation([&] { F::encodeManifest(manifest); }, u, F::kLineName);
  manifest.identity = std::string(257, 'a');
  expectValidation([&] { F::encodeManifest(manifest); }, u, F::kLineName);
  // One byte is an allowed length, so only the ASCII rule can refuse this identity.
  manifest.identity = "\x80";
  expectValidation([&] { F::encodeManifest(manifest); }, u, F::kLineName);
  // The upper limit itself is accepted, and so is a manifest without part digests: 150 + 64 + 256
  // = 470 bytes.
  manifest.identity = std::string(256, 'a');
  EXPECT_EQ(F::encodeManifest(manifest).size(), 150u + 64 + 256);
}

// Shows that a reference returned by sealing is enough, together with the account access, to open
// the envelope again and get the same plaintext.
TEST(CatalogFormatTest, SealedObjectsOpenWithTheirReferences) {
  CatalogWriter writer;
  const auto& access = writer.access();
  const crypto::Bytes body = F::encodeFolderRecord(fill(1), writer.rootDirectoryID(), "a");
  const F::SealedObject object = F::sealObject(body, 4, access);
  EXPECT_EQ(object.reference.type, 4);
  EXPECT_EQ(object.reference.length, static_cast<std::int64_t>(object.envelope.size()));
  EXPECT_EQ(NativeCatalogReader::openMetadata(object.envelope, object.reference, access), body);
  // Sealing equal plaintext again must give a new secret and a new id. This is why the revision
  // builder compares page bodies, not sealed objects, when it looks for pages to keep.
  const F::SealedObject other = F::sealObject(body, 4, access);
  EXPECT_NE(other.reference.secret, object.reference.secret);
  EXPECT_NE(other.reference.id, object.reference.id);

  const crypto::Bytes rootBody = F::encodeRootRecord(writer.rootDirectoryID(), nullptr);
  const F::SealedObject root = F::sealRoot(rootBody, access);
  EXPECT_EQ(root.reference.type, 1);
  EXPECT_EQ(NativeCatalogReader::openMetadata(root.envelope, root.reference, access), rootBody);
  // Type 1 is refused here because the root directory record is sealed under the epoch key, which
  // only sealRoot does.
  expectValidation([&] { F::sealObject(body, 1, access); }, std::string(F::kUnit), F::kLineField);
}

// Entry i gets an id whose first bytes scatter the entries, so sorting
// matters; every fourth entry is a file.
struct TreeShape {
  // The number of entries given to the builder; the other two fields are the shape expected from
  // it.
  std::uint32_t count;
  std::size_t leaves;
  std::vector<std::vector<std::size_t>> inner;  // child counts per inner page, level by level
};

crypto::Bytes scatteredID(std::uint32_t i) {
  crypto::Bytes id = idOf(0x10, i);
  // The first byte jumps about as i grows: entries 0, 1 and 2 get 1, 151 and 47, so entry 2 sorts
  // before entry 1. The final OR keeps the byte from being zero, so no id can be all zero.
  id[0] = static_cast<std::uint8_t>((i * 151u) & 0xff) | 1;
  id[1] = static_cast<std::uint8_t>((i * 7u) >> 8);
  return id;
}

// Writes `count` entries with the production encoders and tree builder,
// sealing through the test writer so its checkpoint names every object.
// Every fourth entry is a file when `withFiles`, else all are folders.
void writeCatalog(CatalogWriter& writer, std::uint32_t count, bool withFiles = true) {
  const crypto::Bytes root(writer.rootDirectoryID().begin(), writer.rootDirectoryID().end());
  std::vector<F::LeafEntry> entries;
  for (std::uint32_t i = 0; i < count; ++i) {
    const crypto::Bytes id = scatteredID(i);
    const std::string name = "entry " + std::to_string(i);
    // Entries 3, 7, 11 and so on are files, which makes count / 4 of them, rounded down; the
    // reader test relies on that number.
    if (!withFiles || i % 4 != 3) {
      entries.push_back({id, writer.seal(F::encodeFolderRecord(id, root, name), 4)});
      continue;
    }
    const std::uint64_t size = 1000 + i;
    const crypto::Bytes prefix = NativeProfile::randomBytes(184);
    const std::uint64_t cipherSize = prefix.size() + core::stream_length(size);
    // The part lengths come from the same layout function the builder uses, so the plan and the
    // manifest describe parts that fit the two sizes.
    const PayloadLayout layout = payload_layout(size, cipherSize);
    std::vector<F::PlanPart> parts;
    F::ManifestContent manifest;
    for (const auto length : layout.partLengths) {
      parts.push_back({NativeProfile::randomBytes(32), NativeProfile::randomBytes(32), length});
      // The digest must be the one in the plan row, in the same order, because the manifest and
      // the plan are matched part by part.
      manifest.digests.push_back(parts.back().digest);
    }
    const crypto::Bytes payload = NativeProfile::randomBytes(32);
    const crypto::Bytes plan = F::planStatement(payload, parts, prefix);
    // The plan is stored under the payload id that the manifest names; without it the reader would
    // have no plan for the manifest's plan digest.
    writer.plans()[payload] = plan;
    manifest.fileID = id;
    manifest.versionID = NativeProfile::randomBytes(32);
    manifest.payloadID = payload;
    manifest.planDigest = F::planDigest(plan);
    manifest.size = size;
    manifest.cipherSize = cipherSize;
    const auto prefixDigest = crypto::sha256(prefix);
    manifest.prefixDigest.assign(prefixDigest.begin(), prefixDigest.end());
    manifest.plaintextDigest = NativeProfile::randomBytes(32);
    manifest.identity = core::identity_text(NativeProfile::randomBytes(32));
    // Sealing goes from the bottom up: the file record holds the manifest's reference, and the
    // leaf page will hold the record's.
    const auto manifestReference = writer.seal(F::encodeManifest(manifest), 6);
    entries.push_back({id, writer.seal(F::encodeFileRecord(id, root, name, manifest.versionID, manifestReference), 5)});
  }
  const F::PageTree tree = F::buildPageTree(std::move(entries), [&](std::uint8_t type, const crypto::Bytes& body) {
    return writer.seal(body, type);
  });
  // The root record comes last since it names the root page; an empty tree passes nullptr and
  // gives the 35-byte form.
  writer.sealRoot(F::encodeRootRecord(root, tree.root ? &*tree.root : nullptr));
}

TEST(CatalogFormatTest, TheCatalogReaderLoadsWhatIsWritten) {
  // The counts cover no page, a leaf with one entry, one full leaf, two leaves under an inner
  // page, and three leaves of 128, 128 and 44.
  for (const std::uint32_t count : {0u, 1u, 128u, 129u, 300u}) {
    SCOPED_TRACE(count);
    CatalogWriter writer;
    writeCatalog(writer, count);
    const NativeCollection collection = writer.read();
    ASSERT_EQ(collection.entries.size(), count);
    // The entries were written in scattered order, so strictly ascending ids show that the tree
    // builder sorted them.
    for (std::size_t i = 1; i < collection.entries.size(); ++i)
      EXPECT_TRUE(BytesOrder{}(collection.entries[i - 1].identifier(), collection.entries[i].identifier()));
    std::size_t files = 0;
    for (const auto& entry : collection.entries) {
      if (const auto* file = entry.asFile()) {
        ++files;
        EXPECT_EQ(file->version.catalogDigest,
                  F::catalogDigest(file->version.fileID, file->versionID, file->version.plaintextDigest));
      }
    }
    EXPECT_EQ(files, count / 4);
    EXPECT_EQ(collection.payloadPlans.size(), count / 4);
    if (count == 0) {
      // The sealed root of an empty catalog has 180 bytes, 145 more than its plaintext.
      EXPECT_EQ(writer.rootBytes().size(), 35u + 145u);
    }
  }
}

// 16385 is 128 x 128 + 1, the first count that needs 129 leaves. One inner page cannot hold them,
// so a second inner level appears.
TEST(CatalogFormatTest, ALevelTwoTreeLoads) {
  CatalogWriter writer;
  // Folders only: with files every fourth entry the catalog passes the
  // reader's limit of 20,000 objects.
  writeCatalog(writer, 16385, false);
  EXPECT_EQ(writer.read().entries.size(), 16385u);
}

// The tree's shape, with references that are never sealed.
TEST(CatalogFormatTest, BuildsBalancedTreesOfTheDocumentedShapes) {
  // Leaves are filled to 128, but inner pages share their children evenly. For 16385 entries the
  // 129 leaves become 65 and 64, not 128 and 1, which would leave an inner page with one child.
  // For 20000 entries 157 leaves become 79 and 78.
  const TreeShape shapes[] = {
      {0, 0, {}},
      {128, 1, {}},
      {129, 2, {{2}}},
      {16384, 128, {{128}}},
      {16385, 129, {{65, 64}, {2}}},
      {20000, 157, {{79, 78}, {2}}},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.count);
    std::vector<F::LeafEntry> entries;
    for (std::uint32_t i = 0; i < shape.count; ++i) entries.push_back({scatteredID(i), reference(4, 0x11)});
    std::uint32_t sealed = 0;
    const F::PageTree tree = F::buildPageTree(entries, [&](std::uint8_t type, const crypto::Bytes&) {
      // The counter gives each page its own id, so parent pages refer to distinct children and the
      // last page can be told from the rest.
      return NativeObjectReference(type, idOf(0x70, ++sealed), fill(0x22), 500, fill(0x33));
    });
    ASSERT_EQ(tree.root.has_value(), shape.count > 0);
    std::size_t leaves = 0;
    std::map<std::uint8_t, std::vector<std::size_t>> inner;
    for (const auto& page : tree.pages) {
      const auto decoded = NativeCatalogObjects::decodePage(page.body, page.reference.type, 0, true);
      if (decoded.type == 3) {
        ++leaves;
        // Every leaf but the last must be full. With 129 entries the first leaf has 1 x 128 <= 129
        // and holds 128; the second has 256 > 129 and holds 129 % 128 = 1.
        EXPECT_EQ(decoded.entries.size(), leaves * 128 <= shape.count ? 128u : shape.count % 128);
      } else {
        inner[decoded.level].push_back(decoded.entries.size());
      }
    }
    EXPECT_EQ(leaves, shape.leaves);
    ASSERT_EQ(inner.size(), shape.inner.size());
    // Inner levels are counted from 1 and the shape's vector from 0. The size check above comes
    // first, as operator[] would quietly add a missing level.
    for (std::size_t level = 0; level < shape.inner.size(); ++level)
      EXPECT_EQ(inner[static_cast<std::uint8_t>(level + 1)], shape.inner[level]);
    if (!tree.pages.empty()) {
      EXPECT_EQ(tree.pages.back().reference, *tree.root);
    }
  }
}

// The two entries share an id but name different records, so it is the id alone that makes them a
// repeat. The flag shows that the check runs before the first call of the sealer, when no object
// has been made.
TEST(CatalogFormatTest, RefusesARepeatedEntryBeforeSealing) {
  std::vector<F::LeafEntry> entries{{fill(1), reference(4, 0x11)}, {fill(1), reference(4, 0x12)}};
  bool sealed = false;
  expectValidation(
      [&] {
        F::buildPageTree(entries, [&](std::uint8_t type, const crypto::Bytes&) {
          sealed = true;
          return reference(type, 0x44);
        });
      },
      std::string(F::kUnit), F::kLinePage);
  EXPECT_FALSE(sealed);
}

}  // namespace
}  // namespace riduve

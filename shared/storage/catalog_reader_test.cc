// The catalog reader against catalogs a test writes: whole trees in the
// publisher's shape, and one table of single faults, each refused at its
// own check.
#include "shared/storage/catalog_reader.h"

#include <gtest/gtest.h>

#include "platform/crypto/error.h"
#include "platform/crypto/sha256.h"
#include "shared/account/testing/chain_builder.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/test_support.h"
#include "shared/storage/catalog_objects.h"
#include "shared/storage/testing/catalog_writer.h"

namespace riduve {
namespace {

using riduve::testing::CatalogWriter;
using riduve::testing::FileSpec;
using riduve::testing::FolderSpec;
using riduve::testing::idOf;
using Kind = NativeFailure::Kind;
using C = CatalogStatement;

// `count` folders under the root folder, ids idOf(0x10, i).
std::vector<FolderSpec> flatFolders(const CatalogWriter& writer, std::uint32_t count) {
  // The loop index goes into each name because the reader refuses two entries of one name in one
  // folder, and these all share the root folder as parent. With a count of zero the list is empty.
  std::vector<FolderSpec> folders;
  for (std::uint32_t i = 0; i < count; ++i) {
    folders.push_back({idOf(0x10, i), crypto::Bytes(writer.rootDirectoryID().begin(), writer.rootDirectoryID().end()),
                       "folder " + std::to_string(i)});
  }
  return folders;
}

// Copies the writer's root folder id into the byte type that folder and file specs take as a
// parent. An entry with this parent sits at the top of the tree; the root folder itself has no
// entry of its own.
crypto::Bytes rootID(const CatalogWriter& writer) {
  return {writer.rootDirectoryID().begin(), writer.rootDirectoryID().end()};
}

// Writes a small nested tree, loads it and compares each part of the result: entries, files,
// metadata references, pages and checkpoint. The size assertions use ASSERT so that a short list
// stops the test before it is indexed.
TEST(CatalogReader, ReadsATreeOfFoldersAndFiles) {
  CatalogWriter writer;
  const auto root = rootID(writer);
  std::vector<FolderSpec> folders = {{idOf(0x20, 1), root, "Documents"}, {idOf(0x20, 2), idOf(0x20, 1), "Reports"}};
  // The second file gets the lowest id, 0x05, although it is neither first in the list nor at the
  // top of the tree. The read must therefore return entries by id, not in the order written or by
  // depth.
  std::vector<FileSpec> files = {{idOf(0x30, 1), root, "a.txt", 0},
                                 {idOf(0x05, 2), idOf(0x20, 2), "b.bin", 9'000'000},
                                 {idOf(0x40, 3), idOf(0x20, 1), "c", 65536}};
  writer.writeTree(folders, files);
  const NativeCheckpoint checkpoint = writer.checkpoint();
  const NativeCollection collection =
      NativeCatalogReader::load(writer.rootBytes(), checkpoint, writer.access(), writer.plans(), writer.source());

  ASSERT_EQ(collection.entries.size(), 5u);
  std::vector<crypto::Bytes> ids;
  for (const auto& entry : collection.entries) ids.push_back(entry.identifier());
  // Files and folders share one sequence here: 0x05, 0x20, 0x20, 0x30, 0x40. The file b.bin comes
  // first in the files list too, which is why the checks below use index 0 for it.
  EXPECT_EQ(ids, (std::vector<crypto::Bytes>{idOf(0x05, 2), idOf(0x20, 1), idOf(0x20, 2), idOf(0x30, 1), idOf(0x40, 3)}));
  const auto files_ = collection.files();
  ASSERT_EQ(files_.size(), 3u);
  EXPECT_EQ(files_[0].name, "b.bin");
  EXPECT_EQ(files_[0].version.size, 9'000'000u);
  EXPECT_EQ(files_[0].parentID, idOf(0x20, 2));
  // Only files count towards the total: 0 + 9,000,000 + 65,536 = 9,065,536.
  EXPECT_EQ(collection.totalSize(), 9'065'536u);
  // The catalog digest binds file id, version id and plaintext digest.
  crypto::Bytes joined = files_[0].version.fileID;
  joined.insert(joined.end(), files_[0].versionID.begin(), files_[0].versionID.end());
  joined.insert(joined.end(), files_[0].version.plaintextDigest.begin(), files_[0].version.plaintextDigest.end());
  const auto digest = crypto::sha256(joined);
  EXPECT_EQ(files_[0].version.catalogDigest, crypto::Bytes(digest.begin(), digest.end()));

  // Root record, one leaf page, two folder records, three file records and
  // three manifests, in fetch order: the root first, the page before its
  // entries, each manifest right after its file record.
  ASSERT_EQ(collection.metadata.size(), 10u);
  EXPECT_EQ(collection.metadata[0], writer.rootReference());
  EXPECT_EQ(collection.metadata[1].type, 3);
  std::vector<int> types;
  for (const auto& reference : collection.metadata) types.push_back(reference.type);
  // Reading the types against the sorted ids: 1 is the root record and 3 the leaf page, then 5, 6
  // for the file under 0x05, 4, 4 for the two folders, and 5, 6 twice for the files under 0x30 and
  // 0x40.
  EXPECT_EQ(types, (std::vector<int>{1, 3, 5, 6, 4, 4, 5, 6, 5, 6}));
  ASSERT_EQ(collection.pages.size(), 1u);
  EXPECT_EQ(collection.pages[0].reference, collection.metadata[1]);
  // A leaf page has a 4-byte header and 133 bytes for each entry, a 32-byte key followed by a
  // 101-byte reference. Five entries make 669 bytes.
  EXPECT_EQ(collection.pages[0].body.size(), 4u + 5 * 133);

  EXPECT_EQ(collection.payloadPlans, writer.plans());
  EXPECT_FALSE(collection.checkpoint.payloadEntry);
  EXPECT_EQ(collection.checkpoint.payloadEntries, writer.plans());
  EXPECT_EQ(collection.checkpoint.projection, writer.projection());
  EXPECT_EQ(collection.checkpoint.catalogFrame, checkpoint.catalogFrame);
  EXPECT_EQ(collection.accountID(), writer.access().identity.account);
  // Ten objects were read but only nine came from the source, because the root record is passed to
  // the reader as bytes.
  EXPECT_EQ(writer.source().loads, 9u);

  // The collection rebuilt from its own checkpoint keeps plans and
  // references (with zero secrets) and nothing else.
  const NativeCollection reduced = NativeCollection::fromCheckpoint(collection.checkpoint);
  // The rebuilt references have lost their secrets, so equal projections also show that the
  // projection does not depend on them.
  EXPECT_EQ(reduced.projection(), collection.projection());
  EXPECT_TRUE(reduced.entries.empty());
}

TEST(CatalogReader, AnEmptyCatalogHasNoPages) {
  CatalogWriter writer;
  writer.writeTree({}, {});
  // With no page the root record is 35 bytes long: a format byte, the 32-byte root folder id, the
  // page flag and the trailer. A tree with entries would add a page reference after the flag.
  EXPECT_EQ(writer.rootBytes().size(), 145u + 35);
  const NativeCollection collection = writer.read();
  EXPECT_TRUE(collection.entries.empty());
  EXPECT_TRUE(collection.pages.empty());
  EXPECT_EQ(collection.metadata.size(), 1u);
  EXPECT_EQ(collection.checkpoint.payloadEntries, BytesMap{});
  // Nothing is fetched, since the root record arrives as bytes and names no page.
  EXPECT_EQ(writer.source().loads, 0u);
}

// 128 entries fit the root leaf; 129 need an inner root of level 1 whose
// second leaf holds one entry; 16,385 need a level-2 root.
TEST(CatalogReader, ReadsEveryTreeShapeThePublisherWrites) {
  // The counts sit at the edges of the page capacity of 128. One level-1 page reaches 128 × 128 =
  // 16,384 entries, so 16,385 is the first count that needs another level.
  for (const std::uint32_t count : {128u, 129u, 16385u}) {
    SCOPED_TRACE(count);
    CatalogWriter writer;
    writer.writeTree(flatFolders(writer, count), {});
    const NativeCollection collection = writer.read();
    EXPECT_EQ(collection.entries.size(), count);
    // The first page in the list is the root of the tree. Its byte 0 is the page type, 3 for a
    // leaf and 2 for an inner page, and byte 2 of an inner page is its level.
    const auto& rootPage = collection.pages.front().body;
    if (count == 128) {
      EXPECT_EQ(collection.pages.size(), 1u);
      EXPECT_EQ(rootPage[0], 3);
    } else if (count == 129) {
      EXPECT_EQ(collection.pages.size(), 3u);
      EXPECT_EQ(rootPage[0], 2);
      EXPECT_EQ(rootPage[2], 1);
      EXPECT_EQ(collection.pages[2].body.size(), 4u + 133);
    } else {
      EXPECT_EQ(rootPage[0], 2);
      EXPECT_EQ(rootPage[2], 2);
      // 16,385 entries fill 128 leaves and put one entry in a 129th. Those leaves need two level-1
      // pages, and the root page above them brings the total to 132.
      EXPECT_EQ(collection.pages.size(), 1u + 2 + 129);
    }
  }
}

// One catalog input; a case changes what it needs before the read.
struct Attempt {
  // The writer holds the catalog, and the three optional fields replace a single input of the
  // read. An empty field means that the writer's own value is used.
  CatalogWriter writer;
  std::optional<NativeCheckpoint> checkpoint;
  std::optional<crypto::Bytes> rootBytes;
  std::optional<std::uint64_t> epoch;

  crypto::Bytes root() const { return rootID(writer); }

  // Two folders and two files: /F1, /F1/F2, /x, /F1/F2/y.
  void writeDefault(const CatalogWriter::Edit& edit = {}) {
    // The edit, if given, receives the plaintext of the objects as the tree is written. A case can
    // thus break the content of an object while its reference still matches what was stored, and
    // the read gets past the digest check to the check under test.
    writer.writeTree({{idOf(0x20, 1), root(), "F1"}, {idOf(0x20, 2), idOf(0x20, 1), "F2"}},
                     {{idOf(0x30, 1), root(), "x", 10}, {idOf(0x30, 2), idOf(0x20, 2), "y", 70000}}, edit);
  }

  // A root leaf page over `entries` (key, record reference) as given.
  void writeLeafRoot(const std::vector<std::pair<crypto::Bytes, NativeObjectReference>>& entries,
                     std::optional<crypto::Bytes> secret = std::nullopt) {
    // The page is sealed before the root record because the root record holds the page's
    // reference. Entries are encoded as given, without sorting or checking, so a case can write
    // unordered or repeated keys. A secret is passed only where a case needs a particular one.
    const auto page = writer.seal(riduve::testing::encodeLeafPage(entries), 3, secret);
    writer.sealRoot(riduve::testing::encodeRootRecord(writer.rootDirectoryID(), &page));
  }

  std::pair<crypto::Bytes, NativeObjectReference> folder(std::uint32_t n, crypto::Bytes parent, std::string name) {
    // Stores the record at once and returns its leaf entry, with the key equal to the id in the
    // record. Cases that want the two to disagree change the returned pair or edit the plaintext.
    return {idOf(0x20, n), writer.writeFolder({idOf(0x20, n), std::move(parent), std::move(name)})};
  }

  // A leaf page over folders `numbers` under the root folder.
  riduve::testing::InnerChild leaf(const std::vector<std::uint32_t>& numbers) {
    // The returned bounds are the first and last key in the order given, so the numbers must not
    // be empty and must ascend if the page is meant to be valid. For {1, 2} low is the id of
    // folder 1 and high that of folder 2.
    std::vector<std::pair<crypto::Bytes, NativeObjectReference>> entries;
    for (const auto n : numbers) entries.push_back(folder(n, root(), "f" + std::to_string(n)));
    const auto page = writer.seal(riduve::testing::encodeLeafPage(entries), 3);
    return {entries.front().first, entries.back().first, page};
  }

  riduve::testing::InnerChild inner(std::uint8_t level, const std::vector<riduve::testing::InnerChild>& children) {
    // The level and the children's bounds go into the page unchecked, which lets cases write wrong
    // levels or false bounds. The result spans from the first child's low key to the last child's
    // high key, so calls can be nested to build deeper trees.
    const auto page = writer.seal(riduve::testing::encodeInnerPage(level, children), 2);
    return {children.front().low, children.back().high, page};
  }

  void writeInnerRoot(std::uint8_t level, const std::vector<riduve::testing::InnerChild>& children) {
    // Only the reference is needed here, as a root record stores no key bounds for its page.
    const auto page = inner(level, children).reference;
    writer.sealRoot(riduve::testing::encodeRootRecord(writer.rootDirectoryID(), &page));
  }

  NativeCollection read() {
    // The epoch is overridden in a copy, so the writer keeps its own access and still signs the
    // checkpoint for the original epoch. Checkpoint and plans are taken at the time of the read,
    // which means that later changes to the writer's plans are seen by both.
    NativeDeviceAccess access = writer.access().copy();
    if (epoch) access.epoch = *epoch;
    return NativeCatalogReader::load(rootBytes ? *rootBytes : writer.rootBytes(),
                                     checkpoint ? *checkpoint : writer.checkpoint(), access, writer.plans(),
                                     writer.source());
  }
};

// Edits the first object of `type` (counting from 0: the `nth`) only.
CatalogWriter::Edit editOnce(std::uint8_t type, std::function<void(crypto::Bytes&)> change, int nth = 0) {
  // The count is held through a shared pointer because std::function copies its target, and copies
  // must go on counting together. Objects of another type do not advance it, as the second operand
  // is then not evaluated. With nth 1 the first match sees 0 and passes unchanged, and the second
  // sees 1 and is edited.
  auto seen = std::make_shared<int>(0);
  return [=](std::uint8_t objectType, crypto::Bytes& plaintext) {
    if (objectType == type && (*seen)++ == nth) change(plaintext);
  };
}

// One broken catalog and the failure it must give. The build step only prepares the attempt; the
// read comes later, so an exception thrown while building is not taken for the expected refusal.
struct RefusalCase {
  const char* name;
  std::function<void(Attempt&)> build;
  Kind kind;
  unsigned line = 0;  // a NativeCatalogReader line when not 0
  std::string unit = "NativeCatalogReader";
};

// Each case must pass the checks that run before its own, or it would be refused with another
// number. That is why many cases keep related values consistent and break just one. The table is
// built once, and its build functions run later on a fresh attempt each.
const std::vector<RefusalCase>& refusals() {
  // Offsets in the root record cases follow its layout: byte 0 is the format, bytes 1 to 32 the
  // root folder id, byte 33 the page flag, and the last byte the trailer. Changing byte 5
  // therefore alters the id.
  static const std::vector<RefusalCase> cases = {
      {"statement epoch is not the device's", [](Attempt& a) { a.writeDefault(); a.epoch = 1; },
       Kind::validation, 10},
      {"root record format", [](Attempt& a) { a.writeDefault(editOnce(1, [](auto& p) { p[0] = 2; })); },
       Kind::validation, 40},
      {"root record names another root folder",
       [](Attempt& a) { a.writeDefault(editOnce(1, [](auto& p) { p[5] ^= 1; })); }, Kind::validation, 40},
      {"root page flag 2", [](Attempt& a) { a.writeDefault(editOnce(1, [](auto& p) { p[33] = 2; })); },
       Kind::validation, 42},
      {"root trailer 1", [](Attempt& a) { a.writeDefault(editOnce(1, [](auto& p) { p.back() = 1; })); },
       Kind::validation, 44},
      {"root record with a byte after the trailer",
       [](Attempt& a) { a.writeDefault(editOnce(1, [](auto& p) { p.push_back(0); })); }, Kind::validation, 44,
       "NativeStorageClient"},
      {"checkpoint payload entries differ from the plans",
       [](Attempt& a) {
         a.writeDefault();
         NativeCheckpoint checkpoint = a.writer.checkpoint();
         // Only the checkpoint loses its entries. The plans passed beside it stay complete, so the
         // two no longer agree.
         checkpoint.payloadEntries = BytesMap{};
         a.checkpoint = checkpoint;
       },
       Kind::validation, 12},
      {"a plan that no manifest names",
       [](Attempt& a) {
         a.writeDefault();
         // The extra plan is well formed and is added before the read makes its checkpoint, so
         // checkpoint and plans agree and check 12 passes. It is refused because no manifest in
         // the tree uses its payload id.
         auto version = riduve::testing::makeVersion(idOf(0x30, 9), idOf(0x31, 9), 5);
         a.writer.plans()[version.manifest.payloadID] = version.plan;
       },
       Kind::validation, 14},
      {"statement names another reference page digest",
       [](Attempt& a) {
         a.writeDefault();
         // Here the statement changes and the projection stays, while the next case does the
         // reverse. Both must fail at the same comparison.
         a.checkpoint = a.writer.checkpoint([](auto& e) { e[C::projectionDigest] = std::string(64, 'a'); });
       },
       Kind::validation, 16},
      {"checkpoint carries another projection",
       [](Attempt& a) {
         a.writeDefault();
         NativeCheckpoint checkpoint = a.writer.checkpoint();
         checkpoint.projection = riduve::testing::flipByte(a.writer.projection(), -1);
         a.checkpoint = checkpoint;
       },
       Kind::validation, 16},
      {"one record named by two leaf entries",
       [](Attempt& a) {
         auto first = a.folder(1, a.root(), "a");
         // The keys differ and ascend, so the page itself is in order. The fault is the second use
         // of one reference.
         a.writeLeafRoot({first, {idOf(0x20, 2), first.second}});
       },
       Kind::validation, 20},
      {"root page sealed under the epoch key",
       [](Attempt& a) {
         // The page secret is set to the epoch key itself. A secret that is already in use
         // elsewhere is refused, even though it would open the object.
         a.writeLeafRoot({a.folder(1, a.root(), "a")},
                         crypto::Bytes(a.writer.access().epochKey.view().begin(), a.writer.access().epochKey.view().end()));
       },
       Kind::validation, 22},
      {"record sealed under its page's secret",
       [](Attempt& a) {
         // Page and record are sealed with the same 32 bytes. Their references are otherwise
         // distinct, so the repeated secret is what gets refused, not a repeated object.
         const crypto::Bytes secret(32, 0x5a);
         const auto record = a.writer.seal(riduve::testing::encodeFolderRecord(idOf(0x20, 1), a.root(), "a"), 4, secret);
         a.writeLeafRoot({{idOf(0x20, 1), record}}, secret);
       },
       Kind::validation, 22},
      {"root page reference of a folder type",
       [](Attempt& a) {
         auto page = a.writer.seal(riduve::testing::encodeLeafPage({a.folder(1, a.root(), "a")}), 3);
         // The page is stored correctly as type 3 and only the reference is relabelled, before the
         // root record encodes it.
         page.type = 4;
         a.writer.sealRoot(riduve::testing::encodeRootRecord(a.writer.rootDirectoryID(), &page));
       },
       Kind::validation, 60},
      {"page type other than its reference's",
       [](Attempt& a) { a.writeDefault(editOnce(3, [](auto& p) { p[0] = 2; })); }, Kind::validation, 62},
      {"page format 2", [](Attempt& a) { a.writeDefault(editOnce(3, [](auto& p) { p[1] = 2; })); },
       Kind::validation, 62},
      {"leaf page without entries",
       [](Attempt& a) { a.writeDefault(editOnce(3, [](auto& p) { p.resize(4); p[2] = p[3] = 0; })); },
       Kind::validation, 66},
      {"leaf page with 129 entries",
       [](Attempt& a) {
         std::vector<std::pair<crypto::Bytes, NativeObjectReference>> entries;
         // 129 is one more than a leaf may hold. Ids start at 1 and ascend, so the count is the
         // only fault.
         for (std::uint32_t i = 0; i < 129; ++i) entries.push_back(a.folder(i + 1, a.root(), std::to_string(i)));
         a.writeLeafRoot(entries);
       },
       Kind::validation, 66},
      {"inner page with one child",
       [](Attempt& a) { a.writeInnerRoot(1, {a.leaf({1, 2})}); }, Kind::validation, 66},
      {"inner page of level 4",
       [](Attempt& a) { a.writeInnerRoot(4, {a.leaf({1}), a.leaf({2})}); }, Kind::validation, 64},
      {"inner page of level 0",
       [](Attempt& a) { a.writeInnerRoot(0, {a.leaf({1}), a.leaf({2})}); }, Kind::validation, 64},
      {"child page of its parent's level",
       [](Attempt& a) {
         // Both the root and its first child have level 2, where a child must be lower. The first
         // child also has leaves directly below it, which check 70 would refuse, but its level is
         // checked first.
         const auto low = a.inner(2, {a.leaf({1}), a.leaf({2})});
         const auto high = a.inner(1, {a.leaf({3}), a.leaf({4})});
         a.writeInnerRoot(2, {low, high});
       },
       Kind::validation, 64},
      {"leaf page below a level-2 page",
       [](Attempt& a) { a.writeInnerRoot(2, {a.leaf({1}), a.leaf({2})}); }, Kind::validation, 70},
      {"inner page below a level-1 page",
       [](Attempt& a) { a.writeInnerRoot(1, {a.inner(1, {a.leaf({1}), a.leaf({2})}), a.leaf({3})}); },
       Kind::validation, 70},
      {"inner entry whose low key exceeds its high key",
       [](Attempt& a) {
         auto first = a.leaf({1, 2});
         // The leaf spans folders 1 to 2, so after the swap the entry claims low 2 and high 1.
         std::swap(first.low, first.high);
         a.writeInnerRoot(1, {first, a.leaf({3})});
       },
       Kind::validation, 68},
      {"inner entries out of order",
       [](Attempt& a) { a.writeInnerRoot(1, {a.leaf({3}), a.leaf({1, 2})}); }, Kind::validation, 68},
      {"inner entry whose keys still bound its child but are not its first",
       [](Attempt& a) {
         auto second = a.leaf({4, 5});
         // The entry claims 3 to 5 for a leaf that holds 4 and 5. It still follows the first
         // entry's 1 to 2, so the order check passes and the fault shows only when the child's
         // first key is compared with the claim.
         second.low = idOf(0x20, 3);
         a.writeInnerRoot(1, {a.leaf({1, 2}), second});
       },
       Kind::validation, 30},
      {"inner entry whose high key is not its child's last",
       [](Attempt& a) {
         auto first = a.leaf({1, 2});
         // The same at the other end: the entry claims 1 to 3 for a leaf ending at 2, which still
         // lies below the next entry's 4.
         first.high = idOf(0x20, 3);
         a.writeInnerRoot(1, {first, a.leaf({4})});
       },
       Kind::validation, 30},
      {"leaf keys repeated",
       [](Attempt& a) { a.writeLeafRoot({a.folder(1, a.root(), "a"), a.folder(1, a.root(), "b")}); },
       Kind::validation, 68},
      {"leaf keys descending",
       [](Attempt& a) { a.writeLeafRoot({a.folder(2, a.root(), "a"), a.folder(1, a.root(), "b")}); },
       Kind::validation, 68},
      {"all-zero leaf key",
       [](Attempt& a) {
         const crypto::Bytes zero(32, 0);
         a.writeLeafRoot({{zero, a.writer.writeFolder({zero, a.root(), "a"})}});
       },
       Kind::validation, 68},
      {"leaf entry naming a manifest",
       [](Attempt& a) {
         auto entry = a.folder(1, a.root(), "a");
         // A leaf may name folder and file records only. The type in the reference is refused
         // before the object behind it is loaded.
         entry.second.type = 6;
         a.writeLeafRoot({entry});
       },
       Kind::validation, 70},
      {"record type other than its reference's",
       [](Attempt& a) { a.writeDefault(editOnce(4, [](auto& p) { p[0] = 5; })); }, Kind::validation, 80},
      {"record id other than its leaf key",
       [](Attempt& a) { a.writeDefault(editOnce(4, [](auto& p) { p[32] ^= 1; })); }, Kind::validation, 80},
      {"name of 256 bytes",
       [](Attempt& a) { a.writeLeafRoot({a.folder(1, a.root(), std::string(256, 'n'))}); }, Kind::validation, 82},
      {"empty name", [](Attempt& a) { a.writeLeafRoot({a.folder(1, a.root(), "")}); }, Kind::validation, 82},
      {"name \".\"", [](Attempt& a) { a.writeLeafRoot({a.folder(1, a.root(), ".")}); }, Kind::invalidInput},
      {"name holding a slash", [](Attempt& a) { a.writeLeafRoot({a.folder(1, a.root(), "a/b")}); },
       Kind::invalidInput},
      {"name that is not UTF-8", [](Attempt& a) { a.writeLeafRoot({a.folder(1, a.root(), "caf\xc3")}); },
       Kind::invalidInput},
      {"manifest reference of a folder type",
       [](Attempt& a) {
         // A file record ends with its 101-byte manifest reference, whose first byte is the type.
         // Counting from the end finds it whatever the length of the name.
         a.writeDefault(editOnce(5, [](auto& p) { p[p.size() - 101] = 4; }));
       },
       Kind::validation, 84},
      {"manifest of another file",
       [](Attempt& a) { a.writeDefault(editOnce(6, [](auto& p) { p[31] ^= 1; })); }, Kind::validation, 32},
      {"manifest of another version",
       [](Attempt& a) { a.writeDefault(editOnce(6, [](auto& p) { p[63] ^= 1; })); }, Kind::validation, 32},
      {"two manifests naming one payload",
       [](Attempt& a) {
         // The first manifest's payload id, bytes 65 to 96, is remembered and written over the
         // second's. The holder is a shared pointer because the lambda's own captures are const
         // and copies of it must see the same value. Bytes 0 to 63 hold the file and version ids
         // and stay intact, so check 32 passes.
         auto first = std::make_shared<crypto::Bytes>();
         a.writeDefault([first](std::uint8_t type, crypto::Bytes& p) {
           if (type != 6) return;
           if (first->empty()) {
             first->assign(p.begin() + 65, p.begin() + 97);
           } else {
             std::copy(first->begin(), first->end(), p.begin() + 65);
           }
         });
       },
       Kind::validation, 34},
      {"a payload without a plan",
       [](Attempt& a) {
         a.writeDefault();
         // The checkpoint is made after this, so it lacks the same plan and the comparison of the
         // two passes. The gap appears only when a manifest asks for its plan.
         a.writer.plans().erase(a.writer.plans().begin());
       },
       Kind::invalidInput},
      {"a plan that does not match its manifest",
       [](Attempt& a) {
         a.writeDefault();
         auto& plan = a.writer.plans().begin()->second;
         // The altered plan goes into the checkpoint as well. The mismatch is therefore found
         // against the manifest and reported by NativeCollection.
         plan = riduve::testing::flipByte(plan, 10);
       },
       Kind::validation, 320, "NativeCollection"},
      {"an entry with the root folder's id",
       [](Attempt& a) {
         const crypto::Bytes root = a.root();
         // Key and record id agree and the parent is the root folder, so the id itself is what is
         // refused.
         a.writeLeafRoot({{root, a.writer.writeFolder({root, a.root(), "a"})}});
       },
       Kind::validation, 90},
      {"one name twice in a folder",
       [](Attempt& a) { a.writeLeafRoot({a.folder(1, a.root(), "same"), a.folder(2, a.root(), "same")}); },
       Kind::validation, 92},
      {"a parent cycle",
       [](Attempt& a) { a.writeLeafRoot({a.folder(1, idOf(0x20, 2), "a"), a.folder(2, idOf(0x20, 1), "b")}); },
       Kind::validation, 94},
      {"a folder that is its own parent",
       [](Attempt& a) { a.writeLeafRoot({a.folder(1, idOf(0x20, 1), "a")}); }, Kind::validation, 94},
      {"a missing parent", [](Attempt& a) { a.writeLeafRoot({a.folder(1, idOf(0x20, 9), "a")}); },
       Kind::invalidInput},
      {"a file as parent",
       [](Attempt& a) {
         // The parent id exists in the catalog but belongs to a file, so it must be treated like a
         // missing folder.
         a.writer.writeTree({{idOf(0x20, 2), idOf(0x30, 1), "under a file"}}, {{idOf(0x30, 1), a.root(), "x", 1}});
       },
       Kind::invalidInput},
      {"a stored object one byte off",
       [](Attempt& a) {
         a.writeDefault();
         // Unlike the plaintext edits above, this changes the stored bytes after their reference
         // was made, so the object no longer matches its reference.
         auto& stored = a.writer.source().objects.begin()->second;
         stored = riduve::testing::flipByte(stored, 200);
       },
       Kind::validation, 8, "NativeCatalog"},
      {"two stored objects swapped",
       [](Attempt& a) {
         a.writeDefault();
         auto& objects = a.writer.source().objects;
         // Both objects are intact but each is now found under the other's name. An object must
         // match the reference that asked for it, not merely be valid.
         std::swap(objects.begin()->second, std::next(objects.begin())->second);
       },
       Kind::validation, 8, "NativeCatalog"},
      {"a truncated stored object",
       [](Attempt& a) {
         a.writeDefault();
         a.writer.source().objects.begin()->second.pop_back();
       },
       Kind::validation, 8, "NativeCatalog"},
      {"the root record of another catalog",
       [](Attempt& a) {
         a.writeDefault();
         Attempt other;
         other.writeDefault();
         // The other catalog has the same folders and files, yet the checkpoint still belongs to
         // the first one, which binds the exact root record.
         a.rootBytes = other.writer.rootBytes();
       },
       Kind::validation, 8, "NativeCatalog"},
      {"the checkpoint of another account",
       [](Attempt& a) {
         a.writeDefault();
         // The argument gives the second writer another account. Its checkpoint is valid in itself
         // but does not fit the device access used for the read.
         CatalogWriter other(0x22);
         other.writeTree({}, {});
         a.checkpoint = other.checkpoint();
       },
       Kind::validation, 66, "NativeCrypto"},
  };
  return cases;
}

TEST(CatalogReader, RefusesARecordSealedUnderAnotherSecret) {
  Attempt attempt;
  auto entry = attempt.folder(1, attempt.root(), "a");
  // The secret in the reference is changed after sealing, so the stored bytes still match but
  // cannot be opened. The failure is a CryptoError from the crypto layer, not a NativeFailure,
  // which keeps this case out of the table.
  entry.second.secret[0] ^= 1;
  attempt.writeLeafRoot({entry});
  EXPECT_THROW(attempt.read(), crypto::CryptoError);
}

TEST(CatalogReader, RefusesEveryFaultAtItsCheck) {
  for (const auto& test : refusals()) {
    SCOPED_TRACE(test.name);
    Attempt attempt;
    test.build(attempt);
    // For a case without a number the unit is passed as an empty string too, and only the kind of
    // failure is named.
    riduve::testing::expectFailure([&] { attempt.read(); }, test.kind, test.line ? test.unit : "", test.line);
  }
}

// A chain of `depth` folders below the root folder, each name `nameBytes`
// long, and one folder in the deepest.
std::vector<FolderSpec> chain(const crypto::Bytes& root, std::size_t depth, std::size_t nameBytes) {
  std::vector<FolderSpec> folders;
  crypto::Bytes parent = root;
  // The bound is inclusive, so depth + 1 folders are made, each the parent of the next. Resizing
  // pads or cuts the number to the wanted length: with one byte, folder 12 is named "1". Repeated
  // names do no harm here because no two of these folders share a parent.
  for (std::uint32_t i = 0; i <= depth; ++i) {
    std::string name = std::to_string(i);
    name.resize(nameBytes, 'n');
    folders.push_back({idOf(0x20, i + 1), parent, name});
    parent = idOf(0x20, i + 1);
  }
  return folders;
}

TEST(CatalogReader, AcceptsNamesAndPathsUpToTheirLimits) {
  {
    Attempt attempt;
    // 255 bytes is the longest name allowed. "Readme" and "README" count as different names, so
    // the comparison of siblings respects case.
    attempt.writeLeafRoot({attempt.folder(1, attempt.root(), std::string(255, 'n')),
                           attempt.folder(2, attempt.root(), "Readme"), attempt.folder(3, attempt.root(), "README")});
    EXPECT_EQ(attempt.read().entries.size(), 3u);
  }
  // 127 folders between the last entry and the root folder pass, 128 fail.
  for (const std::size_t depth : {127u, 128u}) {
    Attempt attempt;
    attempt.writer.writeTree(chain(attempt.root(), depth, 1), {});
    if (depth == 127) {
      // Depth 127 gives 128 folders, the last of which has 127 above it.
      EXPECT_EQ(attempt.read().entries.size(), 128u);
    } else {
      riduve::testing::expectValidation([&] { attempt.read(); }, "NativeCatalogReader", 96);
    }
  }
  // Sixteen folders of 254 and 255 bytes joined by one byte each, and one
  // more byte, make 4,096 bytes of path; one more byte is refused.
  for (const std::size_t last : {1u, 2u}) {
    Attempt attempt;
    auto folders = chain(attempt.root(), 15, 255);
    // Shortening the first name leaves 254 + 15 × 255 = 4,079 bytes of names. Sixteen separators
    // bring that to 4,095, so a last name of one byte reaches 4,096 and one of two bytes passes
    // the limit.
    folders.front().name.pop_back();
    folders.push_back({idOf(0x21, 1), folders.back().id, std::string(last, 'z')});
    attempt.writer.writeTree(folders, {});
    if (last == 1) {
      EXPECT_EQ(attempt.read().entries.size(), 17u);
    } else {
      riduve::testing::expectValidation([&] { attempt.read(); }, "NativeCatalogReader", 96);
    }
  }
}

// 19,839 folders, one file, their pages and the root record make 20,000
// objects; one folder more makes 20,001, refused before its load.
TEST(CatalogReader, ReadsAtMostTwentyThousandObjects) {
  for (const std::uint32_t folders : {19839u, 19840u}) {
    SCOPED_TRACE(folders);
    CatalogWriter writer;
    // For the first count, 19,840 entries fill exactly 155 leaves, below two level-1 pages and a
    // root page, 158 pages in all. With 19,839 folder records, a file record, its manifest and the
    // root record that makes 20,000.
    writer.writeTree(flatFolders(writer, folders), {{idOf(0x70, 1), rootID(writer), "file", 1}});
    if (folders == 19839u) {
      EXPECT_EQ(writer.read().metadata.size(), 20000u);
    } else {
      riduve::testing::expectValidation([&] { writer.read(); }, "NativeCatalogReader", 24);
      // The 19,999 loads and the root record already make 20,000 objects, so the refusal comes
      // before another fetch.
      EXPECT_EQ(writer.source().loads, 19999u);
    }
  }
}

TEST(CatalogReader, TakesTheSinglePayloadEntryAsThePlans) {
  CatalogWriter writer;
  writer.writeTree({}, {{idOf(0x30, 1), rootID(writer), "x", 3}});
  NativeCheckpoint checkpoint = writer.checkpoint();
  // In this form the checkpoint carries one bare plan without a payload id beside it, and the
  // plans argument is empty. The result must still list the plan under its payload id and leave
  // the single field unset, as after an ordinary read.
  checkpoint.payloadEntry = writer.plans().begin()->second;
  const NativeCollection collection =
      NativeCatalogReader::load(writer.rootBytes(), checkpoint, writer.access(), BytesMap{}, writer.source());
  EXPECT_EQ(collection.payloadPlans, writer.plans());
  EXPECT_FALSE(collection.checkpoint.payloadEntry);
  EXPECT_EQ(collection.checkpoint.payloadEntries, writer.plans());
}

}  // namespace
}  // namespace riduve

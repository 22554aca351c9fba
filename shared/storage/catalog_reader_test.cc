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
  std::vector<FolderSpec> folders;
  for (std::uint32_t i = 0; i < count; ++i) {
    folders.push_back({idOf(0x10, i), crypto::Bytes(writer.rootDirectoryID().begin(), writer.rootDirectoryID().end()),
                       "folder " + std::to_string(i)});
  }
  return folders;
}

crypto::Bytes rootID(const CatalogWriter& writer) {
  return {writer.rootDirectoryID().begin(), writer.rootDirectoryID().end()};
}

TEST(CatalogReader, ReadsATreeOfFoldersAndFiles) {
  CatalogWriter writer;
  const auto root = rootID(writer);
  std::vector<FolderSpec> folders = {{idOf(0x20, 1), root, "Documents"}, {idOf(0x20, 2), idOf(0x20, 1), "Reports"}};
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
  EXPECT_EQ(ids, (std::vector<crypto::Bytes>{idOf(0x05, 2), idOf(0x20, 1), idOf(0x20, 2), idOf(0x30, 1), idOf(0x40, 3)}));
  const auto files_ = collection.files();
  ASSERT_EQ(files_.size(), 3u);
  EXPECT_EQ(files_[0].name, "b.bin");
  EXPECT_EQ(files_[0].version.size, 9'000'000u);
  EXPECT_EQ(files_[0].parentID, idOf(0x20, 2));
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
  EXPECT_EQ(types, (std::vector<int>{1, 3, 5, 6, 4, 4, 5, 6, 5, 6}));
  ASSERT_EQ(collection.pages.size(), 1u);
  EXPECT_EQ(collection.pages[0].reference, collection.metadata[1]);
  EXPECT_EQ(collection.pages[0].body.size(), 4u + 5 * 133);

  EXPECT_EQ(collection.payloadPlans, writer.plans());
  EXPECT_FALSE(collection.checkpoint.payloadEntry);
  EXPECT_EQ(collection.checkpoint.payloadEntries, writer.plans());
  EXPECT_EQ(collection.checkpoint.projection, writer.projection());
  EXPECT_EQ(collection.checkpoint.catalogFrame, checkpoint.catalogFrame);
  EXPECT_EQ(collection.accountID(), writer.access().identity.account);
  EXPECT_EQ(writer.source().loads, 9u);

  // The collection rebuilt from its own checkpoint keeps plans and
  // references (with zero secrets) and nothing else.
  const NativeCollection reduced = NativeCollection::fromCheckpoint(collection.checkpoint);
  EXPECT_EQ(reduced.projection(), collection.projection());
  EXPECT_TRUE(reduced.entries.empty());
}

TEST(CatalogReader, AnEmptyCatalogHasNoPages) {
  CatalogWriter writer;
  writer.writeTree({}, {});
  EXPECT_EQ(writer.rootBytes().size(), 145u + 35);
  const NativeCollection collection = writer.read();
  EXPECT_TRUE(collection.entries.empty());
  EXPECT_TRUE(collection.pages.empty());
  EXPECT_EQ(collection.metadata.size(), 1u);
  EXPECT_EQ(collection.checkpoint.payloadEntries, BytesMap{});
  EXPECT_EQ(writer.source().loads, 0u);
}

// 128 entries fit the root leaf; 129 need an inner root of level 1 whose
// second leaf holds one entry; 16,385 need a level-2 root.
TEST(CatalogReader, ReadsEveryTreeShapeThePublisherWrites) {
  for (const std::uint32_t count : {128u, 129u, 16385u}) {
    SCOPED_TRACE(count);
    CatalogWriter writer;
    writer.writeTree(flatFolders(writer, count), {});
    const NativeCollection collection = writer.read();
    EXPECT_EQ(collection.entries.size(), count);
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
      EXPECT_EQ(collection.pages.size(), 1u + 2 + 129);
    }
  }
}

}  // namespace
}  // namespace riduve

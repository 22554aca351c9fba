/*
 * Checks the capacity estimate against totals worked out by hand, and the lookup of a file by ID.
 * The estimate is tested from the empty catalog upwards: page levels, then manifests, then both
 * sides of the count limits. Refusals are compared by errno, with 0 expected where nothing is
 * thrown.
 */
#include <gtest/gtest.h>

#include "extension/publication/catalog_revision.h"
#include "extension/publication/collection_file.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/test_support.h"
#include "shared/fs/testing/namespace_fixture.h"

namespace riduve {
namespace {

using riduve::testing::errnoOf;

using namespace riduve::testing::namespace_fixture;

// The entries are all alike, because the estimate uses only the number of folders.
NativeCollection folders(std::size_t count) {
  NativeCollection collection;
  for (std::size_t i = 0; i < count; ++i) collection.entries.push_back(NativeCatalogEntry::folder({}));
  return collection;
}

TEST(CatalogCapacity, EmptyCatalogIsTheRootRecord) {
  auto estimate = NativeCatalogRevision::checkCapacity({}, {}, 0, {});
  EXPECT_EQ(estimate.objects, 1u);
  EXPECT_EQ(estimate.bytes, 512u);
}

TEST(CatalogCapacity, PagesGrowByLevels) {
  struct Case {
    std::uint64_t items, pages;
  };
  // 129 items need two leaves and one page above them, hence 3; 16385 need 129 leaves, two pages
  // above and one on top.
  for (auto [items, pages] : {Case{128, 1}, Case{129, 3}, Case{16384, 129}, Case{16385, 129 + 2 + 1}}) {
    auto estimate = NativeCatalogRevision::checkCapacity({}, {}, items, {});
    EXPECT_EQ(estimate.objects, items + 1 + pages) << items;
    EXPECT_EQ(estimate.bytes, items * 512 + pages * 21300 + 512) << items;
  }
}

TEST(CatalogCapacity, FilesCountRecordsAndManifests) {
  // A size-0 file counts one chunk: 0 + 4096 + 16 bytes is one part.
  auto estimate = NativeCatalogRevision::checkCapacity({}, {0}, 0, {});
  // Record and manifest make 2, then one root record and one page.
  EXPECT_EQ(estimate.objects, 2u + 1 + 1);
  EXPECT_EQ(estimate.bytes, 21300u + 512 + 600 + 615 + 32);

  NativeCollection collection;
  auto file = remoteFile(0x10, kRoot, "a", 20'000'000);  // three parts of 8 MiB
  file.manifestReference.length = 700;
  collection.entries.push_back(NativeCatalogEntry::file(file));
  const auto base = NativeCatalogRevision::checkCapacity(collection, {}, 0, {}).bytes;
  // The computed bound, 615 + 96 = 711, wins over the stored length of 700.
  EXPECT_EQ(base, 21300u + 512 + 600 + 615 + 3 * 32);
  // A smaller pending size does not lower it; a larger one raises it.
  EXPECT_EQ(NativeCatalogRevision::checkCapacity(collection, {}, 0, {{id(0x10), 1}}).bytes, base);
  // 30,000,000 bytes reach into a fourth part, which adds one 32-byte digest.
  EXPECT_EQ(NativeCatalogRevision::checkCapacity(collection, {}, 0, {{id(0x10), 30'000'000}}).bytes, base + 32);
  // Now the stored length exceeds 711 and is counted instead.
  file.manifestReference.length = 5000;
  collection.entries = {NativeCatalogEntry::file(file)};
  EXPECT_EQ(NativeCatalogRevision::checkCapacity(collection, {}, 0, {}).bytes, 21300u + 512 + 600 + 5000);
  // A length below the reference's minimum is reported as EIO, not as lack of space.
  file.manifestReference.length = 145;
  collection.entries = {NativeCatalogEntry::file(file)};
  EXPECT_EQ(errnoOf([&] { NativeCatalogRevision::checkCapacity(collection, {}, 0, {}); }), EIO);
}

TEST(CatalogCapacity, HardLimits) {
  EXPECT_EQ(errnoOf([] { NativeCatalogRevision::checkCapacity({}, std::vector<std::uint64_t>(10000, 1), 0, {}); }), 0);
  EXPECT_EQ(errnoOf([] { NativeCatalogRevision::checkCapacity({}, std::vector<std::uint64_t>(10001, 1), 0, {}); }),
            ENOSPC);
  EXPECT_EQ(errnoOf([] { NativeCatalogRevision::checkCapacity({}, {}, 20001, {}); }), ENOSPC);
  EXPECT_EQ(errnoOf([] { NativeCatalogRevision::checkCapacity(folders(20001), {}, 0, {}); }), ENOSPC);
  EXPECT_EQ(errnoOf([] { NativeCatalogRevision::checkCapacity(folders(10000), {}, 10000, {}); }), 0);
  // Each input is within its own limit, but the sum is 20001 items.
  EXPECT_EQ(errnoOf([] { NativeCatalogRevision::checkCapacity(folders(10000), {1}, 10000, {}); }), ENOSPC);
}

TEST(CollectionFile, FirstFileInEntryOrder) {
  NativeCollection collection;
  EXPECT_EQ(NativeCollectionFiles::file(collection, id(0x10)), std::nullopt);
  // All three entries share one ID: the folder is passed over and the earlier of the two files is
  // returned.
  collection.entries = {NativeCatalogEntry::folder({id(0x10), kRoot, "F", {}}),
                        NativeCatalogEntry::file(remoteFile(0x10, kRoot, "first")),
                        NativeCatalogEntry::file(remoteFile(0x10, kRoot, "second"))};
  EXPECT_EQ(NativeCollectionFiles::file(collection, id(0x10))->name, "first");
  EXPECT_EQ(NativeCollectionFiles::file(collection, id(0x11)), std::nullopt);
}

}  // namespace
}  // namespace riduve

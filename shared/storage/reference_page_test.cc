// The object reference page: its encoding, and the reduced collection
// rebuilt from a checkpoint's page.
#include <gtest/gtest.h>

#include "shared/foundation/account_bootstrap.h"
#include "shared/foundation/test_support.h"
#include "shared/storage/collection.h"
#include "shared/storage/testing/catalog_writer.h"

namespace riduve {
namespace {

using crypto::Bytes;
using Kind = NativeFailure::Kind;
using riduve::testing::CatalogWriter;

// The digest is the id's complement (seed 0x20 gives 0xDF), so a mix-up of the two fields shows.
// Type 4 and the secret of sevens are values the page does not carry, which lets the rebuild test
// see them replaced.
NativeObjectReference pageReference(std::uint8_t seed, std::int64_t length) {
  return NativeObjectReference(4, Bytes(32, seed), Bytes(32, static_cast<std::uint8_t>(seed ^ 0xFF)), length,
                               Bytes(32, 7));
}

// The collection starts with the checkpoint of an empty tree, whose catalog frame supplies the
// account id that projection() writes. Tests then fill in plans and metadata directly.
class ReferencePage : public ::testing::Test {
 protected:
  ReferencePage() {
    writer.writeTree({}, {});
    collection.checkpoint = writer.checkpoint();
  }

  // The collection's checkpoint as the reader returns it: plans as payload
  // entries, the page as projection.
  NativeCheckpoint committed() const {
    // Works on a copy, so a test can damage the result and still compare with the untouched
    // collection.
    NativeCheckpoint checkpoint = collection.checkpoint;
    checkpoint.payloadEntries = collection.payloadPlans;
    checkpoint.projection = collection.projection();
    return checkpoint;
  }

  CatalogWriter writer;
  NativeCollection collection;
};

TEST_F(ReferencePage, EmptyCollectionIsFiftyTwoBytes) {
  Bytes expected = {'O', 'M', 'B', 'X', 'R', 'P', '0', '1'};
  expected.insert(expected.end(), writer.access().identity.account.begin(), writer.access().identity.account.end());
  // The 12 zero bytes are the plan count, the reserved word and the reference count, 4 bytes each:
  // 8 of magic + 32 of account id + 12 = 52.
  expected.resize(expected.size() + 12, 0);
  EXPECT_EQ(collection.projection(), expected);
}

TEST_F(ReferencePage, SortsPlansAndReferencesAndLeavesEntriesOut) {
  // Only the keys reach the page. The plan bytes 'a' and 'b' stay out of it, which is why a
  // checkpoint has to bring its payload entries separately.
  collection.payloadPlans = BytesMap{{Bytes(32, 0xB0), Bytes{'b'}}, {Bytes(32, 0xA0), Bytes{'a'}}};
  // Equal ids keep their order: the second of the two 0x20 references has
  // another digest.
  NativeObjectReference twin = pageReference(0x20, 300);
  twin.digest.assign(32, 0x01);
  collection.metadata = {pageReference(0x30, 65536), pageReference(0x20, 146), twin, pageReference(0x10, 200)};
  const Bytes page = collection.projection();
  // A reference takes 68 bytes: id 32, digest 32, length 4. The page is thus 52 + 64 + 272 = 388
  // bytes.
  ASSERT_EQ(page.size(), 52u + 2 * 32 + 4 * 68);
  // The plan ids begin at 8 + 32 + 4 = 44, and the lower id comes first although it was listed
  // second.
  EXPECT_EQ(Bytes(page.begin() + 44, page.begin() + 76), Bytes(32, 0xA0));
  const std::size_t refs = 52 + 64;
  EXPECT_EQ(page[refs], 0x10);
  EXPECT_EQ(page[refs + 68], 0x20);
  EXPECT_EQ(page[refs + 68 + 32], 0x20 ^ 0xFF);
  EXPECT_EQ(page[refs + 2 * 68 + 32], 0x01);
  // The last entry is 0x30, whose length 65536 is 00 01 00 00 in big-endian order.
  EXPECT_EQ(Bytes(page.end() - 4, page.end()), (Bytes{0, 1, 0, 0}));

  NativeCollection reordered = collection;
  // Reversing gives 0x10, twin, 0x20, 0x30. That also turns the twins round, and the stable sort
  // would keep them so and yield another page, hence the swap that follows.
  std::reverse(reordered.metadata.begin(), reordered.metadata.end());
  std::swap(reordered.metadata[1], reordered.metadata[2]);  // the twins in their first order again
  // Catalog entries and pages are added to show that projection() draws on plans and metadata
  // only.
  reordered.entries.push_back(NativeCatalogEntry::folder({Bytes(32, 1), Bytes(32, 2), "x", pageReference(1, 200)}));
  reordered.pages.push_back({pageReference(3, 200), Bytes{1}});
  EXPECT_EQ(reordered.projection(), page);
}

// Holds two separate encoders to the same bytes: a change to the page layout in projection() must
// be matched in firstReferencePage.
TEST_F(ReferencePage, FirstPageOfAnAccountIsItsBootstrapPage) {
  collection.metadata = {writer.rootReference()};
  EXPECT_EQ(collection.projection(),
            NativeCrypto::firstReferencePage(writer.access().identity.account, writer.rootReference().untypedRecord()));
}

TEST_F(ReferencePage, RebuildsTheReducedCollection) {
  collection.payloadPlans = BytesMap{{Bytes(32, 0xA0), Bytes{'a'}}};
  collection.metadata = {pageReference(0x10, 200), pageReference(0x30, 146)};
  const NativeCollection rebuilt = NativeCollection::fromCheckpoint(committed());
  EXPECT_EQ(rebuilt.checkpoint, committed());
  EXPECT_EQ(rebuilt.payloadPlans, collection.payloadPlans);
  EXPECT_TRUE(rebuilt.entries.empty());
  EXPECT_TRUE(rebuilt.pages.empty());
  ASSERT_EQ(rebuilt.metadata.size(), 2u);
  // The page has no room for type or secret, so the rebuilt references carry the fixed type 1 and
  // a zero secret instead of the 4 and the sevens they were made with.
  for (const auto& ref : rebuilt.metadata) {
    EXPECT_EQ(ref.type, 1);
    EXPECT_EQ(ref.secret, Bytes(32, 0));
  }
  EXPECT_EQ(rebuilt.metadata[1].id, Bytes(32, 0x30));
  EXPECT_EQ(rebuilt.metadata[1].length, 146);
  EXPECT_EQ(rebuilt.projection(), collection.projection());
}

// Every case makes one change to a good checkpoint, and the expected unit and line tell which step
// refused it: the byte reader, a direct check in fromCheckpoint, or the final re-encoding.
TEST_F(ReferencePage, RefusesPagesThatDoNotReencodeToThemselves) {
  collection.payloadPlans = BytesMap{{Bytes(32, 0xA0), Bytes{'a'}}};
  collection.metadata = {pageReference(0x10, 200), pageReference(0x30, 146)};
  const NativeCheckpoint good = committed();
  // This is offset 84, so refs - 5 is the last byte of the reserved word (76 to 79) and refs - 2
  // the third byte of the count (80 to 83).
  const std::size_t refs = 52 + 32;  // the first pageReference entry; R in the 4 bytes before, the reserved word before R
  struct Case {
    const char* name;
    std::function<void(NativeCheckpoint&)> change;
    Kind kind;
    std::string unit;
    unsigned line;
  };
  // Setting the count's third byte to 0xFF turns 2 into 0xFF02 = 65282, and the read of a third
  // entry then runs off the page. Changes that leave the page readable, such as another account or
  // plan id, are caught only by the re-encoding, as 222.
  const Case cases[] = {
      {"no projection", [](auto& c) { c.projection.reset(); }, Kind::invalidInput, "", 0},
      {"no payload entries", [](auto& c) { c.payloadEntries.reset(); }, Kind::invalidInput, "", 0},
      {"another magic", [](auto& c) { (*c.projection)[7] = '2'; }, Kind::validation, "NativeCollection", 210},
      {"reserved word 1", [&](auto& c) { (*c.projection)[refs - 5] = 1; }, Kind::validation, "NativeCollection", 214},
      {"one byte more", [](auto& c) { c.projection->push_back(0); }, Kind::validation, "NativeStorageClient", 44},
      {"one byte less", [](auto& c) { c.projection->pop_back(); }, Kind::validation, "NativeStorageClient", 39},
      {"a reference count beyond the page",
       [&](auto& c) { (*c.projection)[refs - 2] = 0xFF; }, Kind::validation, "NativeStorageClient", 39},
      {"another account id", [](auto& c) { (*c.projection)[8] ^= 1; }, Kind::validation, "NativeCollection", 222},
      {"a plan id the payload entries lack",
       [](auto& c) { (*c.projection)[44] ^= 1; }, Kind::validation, "NativeCollection", 222},
      {"payload entries the page lacks",
       [](auto& c) { (*c.payloadEntries)[Bytes(32, 0xC0)] = Bytes{'c'}; }, Kind::validation, "NativeCollection", 222},
      {"references in descending order",
       [&](auto& c) {
         auto& page = *c.projection;
         // Swaps the two 68-byte entries whole. Each still reads well, but projection() sorts them
         // back, so the page differs from its re-encoding.
         std::swap_ranges(page.begin() + refs, page.begin() + refs + 68, page.begin() + refs + 68);
       },
       Kind::validation, "NativeCollection", 222},
      {"a catalog frame of another account",
       [](auto& c) {
         // Only the frame is replaced, so the page still names the first account while accountID()
         // now yields the other.
         CatalogWriter other(0x33);
         other.writeTree({}, {});
         c.catalogFrame = other.checkpoint().catalogFrame;
       },
       Kind::validation, "NativeCollection", 222},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A fresh copy per case keeps the changes from adding up.
    NativeCheckpoint changed = good;
    test.change(changed);
    riduve::testing::expectFailure([&] { NativeCollection::fromCheckpoint(changed); }, test.kind, test.unit, test.line);
  }
  // The entries themselves are not held to the reference-record rules.
  NativeCollection odd = collection;
  // The second reference has the largest length that 4 bytes hold. Its zero id sorts before 0x10,
  // so it comes back as metadata[0]. The plans stay those of the good checkpoint, as the
  // re-encoding needs.
  odd.metadata = {pageReference(0x10, 0), NativeObjectReference(4, Bytes(32, 0), Bytes(32, 0), 4294967295, {})};
  NativeCheckpoint oddCheckpoint = good;
  oddCheckpoint.projection = odd.projection();
  EXPECT_EQ(NativeCollection::fromCheckpoint(oddCheckpoint).metadata[0].length, 4294967295);
}

}  // namespace
}  // namespace riduve

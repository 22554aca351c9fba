/*
 * Runs the placement queries against one fixture namespace that holds nested folders, a parent
 * cycle, an orphan, system folders and files awaiting upload. Some tests query the fixture's index
 * as it is. Those that need another situation alter a copy of the fixture state and build a new
 * index from it, so no change reaches another test.
 */
#include "extension/publication/namespace_placement.h"

#include <gtest/gtest.h>

#include "shared/foundation/core_services.h"
#include "shared/fs/testing/namespace_fixture.h"

namespace riduve {
namespace {

using namespace riduve::testing::namespace_fixture;
using riduve::testing::namespaceFixture;
using Placement = NativeCatalogRevision::Placement;

class NamespacePlacement : public ::testing::Test {
 protected:
  // `id` must be in the fixture, since the lookup's pointer is dereferenced without a test for
  // null.
  const NativeFSNamespace::Entry& at(std::uint64_t id) const { return *index_.entry(id); }
  NativeFSNamespace index_{namespaceFixture()};
};

TEST_F(NamespacePlacement, SubtreeWalksUpToTheRoot) {
  EXPECT_TRUE(isInSubtree(index_, at(kReport), kReport));
  EXPECT_TRUE(isInSubtree(index_, at(kNestedScratch), kDocsFolder));
  // 2 is the root's id. The walk stops before the root becomes the current entry, so asking for
  // the root gives false for what lies below it.
  EXPECT_FALSE(isInSubtree(index_, at(kNestedScratch), 2));
  EXPECT_FALSE(isInSubtree(index_, at(kReport), kCafe));
  // The walk meets B before any id repeats, so an entry in a loop can still answer true. The next
  // check looks for a folder outside the loop and ends at the repeated id.
  EXPECT_TRUE(isInSubtree(index_, at(kCycleA), kCycleB));
  EXPECT_FALSE(isInSubtree(index_, at(kCycleA), kDocsFolder));
  // An id is compared only after its entry was found, so a parent missing from the index cannot
  // match.
  EXPECT_FALSE(isInSubtree(index_, at(kOrphan), 99));
}

TEST_F(NamespacePlacement, TopLevelAncestors) {
  EXPECT_EQ(index_.topLevelAncestor(at(kNestedScratch))->id, kDocsFolder);
  EXPECT_EQ(index_.topLevelAncestor(at(kCafe))->id, kCafe);
  EXPECT_EQ(index_.topLevelAncestor(at(kCycleA)), nullptr);
  EXPECT_EQ(index_.topLevelAncestor(at(kOrphan)), nullptr);
}

TEST_F(NamespacePlacement, NextContentUploadSkipsSystemFolders) {
  ASSERT_NE(nextContentUpload(index_), nullptr);
  EXPECT_EQ(nextContentUpload(index_)->id, kEventsFile);
  auto state = namespaceFixture();
  state.entries.clear();
  EXPECT_EQ(nextContentUpload(NativeFSNamespace(state)), nullptr);
}

// A file too large to publish never holds back the ones after it.
TEST_F(NamespacePlacement, NextContentUploadPassesOverFilesTooLargeToPublish) {
  auto state = namespaceFixture();
  const std::uint64_t allowance = NativeCrypto::payloadLimits().fileAllowance;
  for (auto& entry : state.entries) {
    // One byte over the allowance is too large, while exactly the allowance still passes. The pick
    // therefore moves from the events file to the second one.
    if (entry.id == kEventsFile) entry.size = allowance + 1;
    if (entry.id == kAtomic) entry.size = allowance;
  }
  const NativeFSNamespace index(state);
  ASSERT_NE(nextContentUpload(index), nullptr);
  EXPECT_EQ(nextContentUpload(index)->id, kAtomic);
  EXPECT_TRUE(index.isTooLarge(*index.entry(kEventsFile)));
  EXPECT_FALSE(index.isTooLarge(*index.entry(kAtomic)));
}

TEST_F(NamespacePlacement, PathsOfPublishedLinkedFiles) {
  NativeFileIDMap expected{{id(0x10), "Docs/Report.txt"}, {id(0x20), "cafe\xCC\x81.txt"}, {id(0x30), "old.txt"}};
  EXPECT_EQ(pathsByFileID(index_), expected);
}

TEST_F(NamespacePlacement, PlacementsOfPublishableItems) {
  auto placements = placementsByID(index_);
  // old.txt has no parent that can be resolved, so its placement carries an empty parent id.
  NativePlacementMap files{{id(0x10), Placement{kDocs, "Report.txt"}},
                           {id(0x20), Placement{kRoot, "cafe\xCC\x81.txt"}},
                           {id(0x30), Placement{{}, "old.txt"}}};
  // Names close to the platform's temporary folders stay publishable: one lacks the closing
  // parenthesis, the other lies in Docs and not in the root.
  NativePlacementMap folders{{kDocs, Placement{kRoot, "Docs"}},
                             {id(0x63), Placement{kRoot, "(A Document Being Saved By Editor"}},
                             {id(0x65), Placement{kDocs, ".TemporaryItems"}}};
  EXPECT_EQ(placements.files, files);
  EXPECT_EQ(placements.folders, folders);
}

TEST_F(NamespacePlacement, CatalogMatchesOnlyWhenEveryPublishedItemSitsInPlace) {
  EXPECT_FALSE(matchesRemoteCatalog(index_));
  // Docs, Report.txt, café.txt (spelled decomposed here) and old.txt in the
  // root; "gone.txt" removed from the catalog; system folders and new files
  // do not count.
  auto state = namespaceFixture();
  std::erase_if(state.collection.entries, [](const NativeCatalogEntry& e) { return e.identifier() == id(0x40); });
  std::erase_if(state.entries, [](const auto& e) {
    return e.id == kNearSaving || e.id == kCycleA || e.id == kCycleB || e.id == kGone || e.id == kNestedTemporary ||
           e.id == kNestedScratch;
  });
  for (auto& e : state.entries) {
    // Gives the orphan a parent that resolves. Without a parent id matchesRemote is false, and one
    // such published entry fails the whole comparison.
    if (e.id == kOrphan) e.parentID = 2;
  }
  EXPECT_TRUE(matchesRemoteCatalog(NativeFSNamespace(state)));
  for (auto& e : state.entries) {
    // The number of items stays equal, so only the comparison of names can notice this change. The
    // placement follows the local name, not the catalog's.
    if (e.id == kReport) e.name = "Summary.txt";
  }
  NativeFSNamespace renamed(state);
  EXPECT_FALSE(matchesRemote(renamed, *renamed.entry(kReport)));
  EXPECT_FALSE(matchesRemoteCatalog(renamed));
  EXPECT_EQ(placementsByID(renamed).files.at(id(0x10)).name, "Summary.txt");

  // Zero matches against zero catalog entries is a match; adding one catalog folder makes it zero
  // against one.
  NativeFSJournalRecords::State empty;
  EXPECT_TRUE(matchesRemoteCatalog(NativeFSNamespace(empty)));
  empty.collection.entries = {NativeCatalogEntry::folder({kDocs, kRoot, "Docs", {}})};
  EXPECT_FALSE(matchesRemoteCatalog(NativeFSNamespace(empty)));
}

}  // namespace
}  // namespace riduve

/*
 * Tests an index that sets a journal's tree of entries against a catalog. The first group puts
 * questions about names, paths, system folders and pending changes to an index built from the
 * shared fixture. The follow tests edit a copy of a state, let an index built from the old one
 * take over the edit, and compare it with an index built afresh, forwards and back. A refused
 * change must leave the old answers standing.
 */
#include "shared/fs/namespace_index.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "shared/fs/testing/namespace_fixture.h"

namespace riduve {
namespace {

using namespace riduve::testing::namespace_fixture;
using riduve::testing::namespaceFixture;

class NamespaceIndex : public ::testing::Test {
 protected:
  // Dereferences without a check, so the id must be one that the fixture holds.
  const NativeFSNamespace::Entry& at(std::uint64_t id) const { return *index_.entry(id); }
  NativeFSNamespace index_{namespaceFixture()};
};

TEST_F(NamespaceIndex, IndexesEveryEntryAndCatalogItem) {
  EXPECT_EQ(index_.entries().size(), 17u);
  EXPECT_EQ(index_.linkedCount(), 16);
  EXPECT_EQ(index_.rootDirectoryID(), kRoot);
  EXPECT_FALSE(index_.preparing());
  ASSERT_NE(index_.remote(id(0x10)), nullptr);
  EXPECT_EQ(index_.remote(id(0x10))->name(), "Report.txt");
  EXPECT_EQ(index_.remote(kDocs)->name(), "Docs");
  // 0x11 is the report's catalog digest (its tag plus one), so a digest must not be found as a
  // file id.
  EXPECT_EQ(index_.remote(id(0x11)), nullptr);
}

TEST_F(NamespaceIndex, NamesInAFolderAreFoundByCanonicalEquality) {
  struct Case {
    const char* what;
    std::uint64_t folder;
    std::string name;
    std::optional<std::uint64_t> found;
  };
  const Case cases[] = {
      {"in a folder", kDocsFolder, "Report.txt", kReport},
      {"composed for decomposed", 2, "caf\xC3\xA9.txt", kCafe},
      {"as stored", 2, "cafe\xCC\x81.txt", kCafe},
      {"case counts", kDocsFolder, "report.txt", std::nullopt},
      {"other folder", 2, "Report.txt", std::nullopt},
      {"unlinked", 2, "gone.txt", std::nullopt},
      {"same name, other folders", kDocsFolder, ".TemporaryItems", kNestedTemporary},
      {"same name at the root", 2, ".TemporaryItems", kTemporary},
  };
  for (const auto& c : cases) {
    const auto* found = index_.child(c.folder, c.name);
    EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.found) << c.what;
  }
}

TEST_F(NamespaceIndex, PathsFollowParentsAndStopAtBreaks) {
  EXPECT_EQ(index_.path(at(kReport)), "Docs/Report.txt");
  EXPECT_EQ(index_.path(at(kNestedScratch)), "Docs/.TemporaryItems/note");
  EXPECT_EQ(index_.path(at(kCafe)), "cafe\xCC\x81.txt");
  // The two cycle entries are each other's parent. The walk up from A takes B, meets A again and
  // stops, so the path names each of them once.
  EXPECT_EQ(index_.path(at(kCycleA)), "B/A");
  EXPECT_EQ(index_.path(at(kCycleB)), "A/B");
  EXPECT_EQ(index_.path(at(kOrphan)), "old.txt");
}

TEST_F(NamespaceIndex, ParentFolderIdentifiers) {
  EXPECT_EQ(index_.parentFolderID(at(kCafe)), kRoot);
  EXPECT_EQ(index_.parentFolderID(at(kReport)), kDocs);
  EXPECT_EQ(index_.parentFolderID(at(kOrphan)), std::nullopt);
  // The parent exists but is a file without a folder id, so there is no identifier to give.
  auto insideFile = entry(30, "x", kReport);
  EXPECT_EQ(index_.parentFolderID(insideFile), std::nullopt);
}

TEST_F(NamespaceIndex, SystemFoldersAreRootLevelFoldersOfTheFixedNames) {
  struct Case {
    std::uint64_t id;
    bool under;
  };
  // The name counts only on a folder directly under the root, and entries inside such a folder
  // count with it: kScratch does, kNestedTemporary in Docs does not. kNearSaving lacks the closing
  // bracket, and kEventsFile has a listed name but is a file.
  for (auto [id, under] : {Case{kTemporary, true}, Case{kScratch, true}, Case{kSaving, true}, Case{kSaved, true},
                           Case{kEvents, true}, Case{kNearSaving, false}, Case{kEventsFile, false},
                           Case{kNestedTemporary, false}, Case{kNestedScratch, false}, Case{kCycleA, false},
                           Case{kOrphan, false}, Case{kReport, false}}) {
    EXPECT_EQ(index_.isUnderSystemFolder(at(id)), under) << id;
  }
  // Canonically equivalent spellings count; other cases do not.
  EXPECT_TRUE(NativeFSNamespace::isSystemFolderName("(A Document Being Saved By Caf\xC3\xA9)"));
  EXPECT_FALSE(NativeFSNamespace::isSystemFolderName(".temporaryitems"));
  EXPECT_FALSE(NativeFSNamespace::isSystemFolderName("(A Document Being Saved By "));
}

TEST_F(NamespaceIndex, PendingEntriesAndCount) {
  // kCafe is absent because its decomposed name equals the catalog's composed one, and entries
  // under system folders are never pending. kGone is unlinked while the catalog still lists it,
  // kOrphan has no parent folder to match, and kNestedTemporary is an ordinary new folder.
  const std::set<std::uint64_t> pending = {kNearSaving, kEventsFile, kCycleA, kCycleB,      kOrphan,
                                           kAtomic,     kGone,       kNestedTemporary, kNestedScratch};
  for (const auto& e : index_.entries()) {
    EXPECT_EQ(index_.isPending(e), pending.contains(e.id)) << e.id << " " << e.name;
  }
  EXPECT_EQ(index_.pendingCount(), static_cast<std::int64_t>(pending.size()));
}

TEST_F(NamespaceIndex, RenamesAndRemovalsArePendingUntilTheCatalogShowsThem) {
  // A copy: isPending() judges the entry it is handed against the catalog, so the index itself
  // stays unchanged.
  auto renamed = at(kReport);
  renamed.name = "Summary.txt";
  EXPECT_TRUE(index_.isPending(renamed));
  renamed.name = "Report.txt";
  EXPECT_FALSE(index_.isPending(renamed));
  auto moved = at(kReport);
  moved.parentID = 2;
  EXPECT_TRUE(index_.isPending(moved));

  auto state = namespaceFixture();
  // Takes gone.txt out of the catalog only. Its unlinked entry stays, but with nothing left to
  // remove it is no longer pending.
  std::erase_if(state.collection.entries, [](const NativeCatalogEntry& e) { return e.identifier() == id(0x40); });
  NativeFSNamespace after(state);
  EXPECT_FALSE(after.isPending(*after.entry(kGone)));
}

// Every question the index answers by id or by name, for the ids and names
// of both states, asked of an index that followed a change and of one
// built afresh from the changed state.
void expectSameAnswers(const NativeFSNamespace& followed, const NativeFSJournalRecords::State& before,
                       const NativeFSJournalRecords::State& after, const char* what) {
  const NativeFSNamespace fresh(after);
  EXPECT_EQ(followed.entries(), fresh.entries()) << what;
  EXPECT_EQ(followed.linkedCount(), fresh.linkedCount()) << what;
  EXPECT_EQ(followed.positions(), fresh.positions()) << what;
  EXPECT_EQ(followed.preparing(), fresh.preparing()) << what;
  // Asking with the old state's ids and names as well catches stale answers, such as a name left
  // behind by a rename.
  for (const auto* state : {&before, &after}) {
    for (const auto& e : state->entries) {
      const auto* byID = followed.entry(e.id);
      const auto* expected = fresh.entry(e.id);
      EXPECT_EQ(byID ? std::optional(byID->id) : std::nullopt, expected ? std::optional(expected->id) : std::nullopt)
          << what << " id " << e.id;
      const auto* byName = followed.child(e.parentID, e.name);
      const auto* named = fresh.child(e.parentID, e.name);
      EXPECT_EQ(byName ? std::optional(byName->id) : std::nullopt, named ? std::optional(named->id) : std::nullopt)
          << what << " name " << e.name;
    }
  }
}

// The fixture without the root file that shares ".fseventsd" with the root
// folder: a state whose names each stand once.
NativeFSJournalRecords::State distinctNames() {
  auto state = namespaceFixture();
  // The erased entry stood at position 8, so those after it move up by one and 16 remain: kAtomic
  // is at 12, kGone at 13. The follow cases count on these positions.
  std::erase_if(state.entries, [](const auto& e) { return e.id == kEventsFile; });
  return state;
}

TEST(NamespaceFollow, AChangedStateIsAnsweredAsByAFreshIndex) {
  using State = NativeFSJournalRecords::State;
  // Gives the entry itself, not its index. The id must be present, or the end iterator would be
  // dereferenced.
  const auto position = [](State& state, std::uint64_t id) -> NativeFSJournalRecords::Entry& {
    return *std::find_if(state.entries.begin(), state.entries.end(), [&](const auto& e) { return e.id == id; });
  };
  struct Case {
    const char* what;
    std::function<void(State&)> change;
    // Positions that follow() must report, in this order. Dropped entries are reported by their
    // old positions; a prepared mutation touches no entry and reports none.
    std::vector<std::size_t> changed;
  };
  const Case cases[] = {
      {"nothing", [](State&) {}, {}},
      {"renamed", [&](State& s) { position(s, kReport).name = "Summary.txt"; }, {1}},
      {"moved to the root", [&](State& s) { position(s, kReport).parentID = 2; }, {1}},
      {"unlinked", [&](State& s) { position(s, kCafe).linked = false; }, {2}},
      {"linked again", [&](State& s) { position(s, kGone).linked = true; }, {13}},
      {"names swapped",
       [&](State& s) {
         // Both names stay in use in Docs but change owner, so clearing an old name must not
         // remove the one just given to the other entry.
         position(s, kReport).name = "Report.txt.sb-0a1b2c3d-Xy12Zq";
         position(s, kAtomic).name = "Report.txt";
       },
       {1, 12}},
      {"added", [](State& s) { s.entries.push_back(entry(20, "new.txt", 2)); }, {16}},
      {"added under a name an unlinked entry had", [](State& s) { s.entries.push_back(entry(20, "gone.txt", 2)); },
       {16}},
      {"last two dropped", [](State& s) { s.entries.resize(14); }, {14, 15}},
      {"prepared", [](State& s) { s.prepared = NativePreparedMutation{}; }, {}},
  };
  for (const auto& c : cases) {
    const State before = distinctNames();
    State after = before;
    c.change(after);
    NativeFSNamespace index(before);
    std::vector<std::size_t> changed;
    ASSERT_TRUE(index.follow(after, &changed)) << c.what;
    EXPECT_EQ(changed, c.changed) << c.what;
    expectSameAnswers(index, before, after, c.what);
    // And back, as a failed installation takes it.
    ASSERT_TRUE(index.follow(before)) << c.what;
    expectSameAnswers(index, after, before, c.what);
  }
}

TEST(NamespaceFollow, RefusesWhatItCannotFollowAndStaysAsItWas) {
  using State = NativeFSJournalRecords::State;
  struct Case {
    const char* what;
    std::function<void(State&)> change;
  };
  // Entries must keep their positions to be followed: additions and drops work at the end, while a
  // swap or an erase at index 3 puts other ids at old positions. The catalog must stay the same
  // too.
  const Case cases[] = {
      {"entries reordered", [](State& s) { std::swap(s.entries[0], s.entries[1]); }},
      {"an entry taken out", [](State& s) { s.entries.erase(s.entries.begin() + 3); }},
      {"another catalog", [](State& s) { s.collection.entries.pop_back(); }},
  };
  for (const auto& c : cases) {
    const State before = distinctNames();
    State after = before;
    c.change(after);
    NativeFSNamespace index(before);
    EXPECT_FALSE(index.follow(after)) << c.what;
    expectSameAnswers(index, before, before, c.what);
  }

  // Once a name stands twice in a folder, which entry it finds depends on
  // all of them: the index is built again instead.
  State twice = distinctNames();
  // Bringing in the duplicate can still be followed, as the names were distinct until then, and
  // the earlier entry keeps the name.
  twice.entries.push_back(entry(20, "Docs", 2));
  NativeFSNamespace index(distinctNames());
  ASSERT_TRUE(index.follow(twice));
  EXPECT_EQ(index.child(2, "Docs")->id, kDocsFolder);
  State renamed = twice;
  // With its first holder renamed, "Docs" would have to find entry 20 instead.
  renamed.entries[0].name = "Papers";
  EXPECT_FALSE(index.follow(renamed));
  NativeFSNamespace fixture(namespaceFixture());  // ".fseventsd" twice at the root
  // Refused even though the state is equal, because the index already holds the duplicate.
  EXPECT_FALSE(fixture.follow(namespaceFixture()));
}

TEST(NamespacePendingCount, CountsPreparedMutationsAndAnEmptiedVolume) {
  NativeFSJournalRecords::State state;
  state.access.rootDirectoryID = kRoot;
  EXPECT_EQ(NativeFSNamespace(state).pendingCount(), 0);
  state.collection.entries = {NativeCatalogEntry::folder({kDocs, kRoot, "Docs", {}})};
  // The catalog's folder has no entry here, and that alone counts as one pending change.
  EXPECT_EQ(NativeFSNamespace(state).pendingCount(), 1);
  state.prepared = NativePreparedMutation{};
  EXPECT_EQ(NativeFSNamespace(state).pendingCount(), 2);
  state.prepared.reset();
  // Only system folders left: the catalog's items still wait to be removed.
  state.entries = {folder(3, ".TemporaryItems", 2, id(0x61)), withContent(entry(4, "x", 3))};
  EXPECT_EQ(NativeFSNamespace(state).pendingCount(), 1);
}

}  // namespace
}  // namespace riduve

/*
 * Exercises the merge, the upload read-back and the reset against a small volume of one folder and
 * two files. A test edits the journal side through `scene.state` or `local`, the service side
 * through `scene.remote`, then calls `scene.merge()` and reads the returned state. Edits must come
 * before that call, since the merge works on values and hands back a new state. Entries are
 * followed by their number, new ones are picked out by `created`, and most merge tests finish with
 * `mergedTreeFault`, where an empty string means a consistent tree. Tables of cases build a new
 * volume per row, so rows cannot influence one another.
 */
#include "extension/publication/namespace_merge.h"

#include <gtest/gtest.h>

#include <random>

#include "extension/publication/recent_deletions.h"
#include "extension/publication/testing/merge_scene.h"

namespace riduve {
namespace {

using namespace riduve::testing::namespace_fixture;
using riduve::testing::entryOf;
using riduve::testing::MergeScene;
using riduve::testing::mergedTreeFault;
using Entry = NativeFSJournalRecords::Entry;
using Folder = NativeCatalogEntry::Folder;

// Root: "Docs" (folder 3, catalog id kDocs) holding "a.txt" (file 4), and
// "b.txt" (file 5) in the root, all published and in place.
constexpr std::uint64_t kDocsEntry = 3, kA = 4, kB = 5;

// The entries the merge appended.
std::vector<Entry> created(const NativeFSJournalRecords::State& merged, std::uint64_t firstNew) {
  // Relies on new entries getting ids from the state's `nextID` upwards. The fixture uses 3, 4 and
  // 5, so tests pass 6 unless they added entries of their own. The order of `merged.entries` is
  // kept, which lets callers index the result in the order the catalog listed the items.
  std::vector<Entry> out;
  for (const auto& entry : merged.entries) {
    if (entry.id >= firstNew) out.push_back(entry);
  }
  return out;
}

// Serves both as a base of the test fixture and as a plain local value, so a loop over cases can
// build a new one per row instead of reusing a scene the previous row changed.
struct Published {
  // Members are initialised before this body runs, so `a` and `b` are ready although they are
  // declared further down. The entries must be added in the order 3, 4, 5, because `local` finds
  // them by position.
  Published() {
    scene.publish(NativeCatalogEntry::folder({kDocs, kRoot, "Docs", {}}));
    scene.publish(NativeCatalogEntry::file(a));
    scene.publish(NativeCatalogEntry::file(b));
    scene.add(folder(kDocsEntry, "Docs", 2, kDocs));
    scene.add(published(entry(kA, "a.txt", kDocsEntry), a));
    scene.add(published(entry(kB, "b.txt", 2), b));
  }

  // Changing the returned record plays a change made on the service. The lookup goes by file id,
  // so it still works after a rename, a move or a rewrite, but the file must still be listed: call
  // it before `unpublishRemotely`, not after.
  NativeRemoteFile& remoteFileOf(const NativeRemoteFile& file) {
    return std::get<NativeRemoteFile>(scene.remoteItem(file.version.fileID)->value);
  }
  // Turns an id into a position: 3 is at index 0, 4 at 1, 5 at 2. This holds only while entries
  // are added in id order without gaps; an id below 3 would wrap round to a huge index.
  Entry& local(std::uint64_t id) { return scene.state.entries[id - kDocsEntry]; }

  MergeScene scene;
  // These records stay as first published. Edits to the scene's catalog do not reach them, so
  // their file ids remain usable as lookup keys after the service side has changed.
  NativeRemoteFile a = remoteFile(0x10, kDocs, "a.txt");
  NativeRemoteFile b = remoteFile(0x20, kRoot, "b.txt");
};

class NamespaceMerge : public ::testing::Test, public Published {};

// Whole entries are compared, not just names, so a merge that needlessly raised a generation or
// restamped a time would fail here. An unchanged `nextID` shows that no id was spent either.
TEST_F(NamespaceMerge, TheBaseCatalogChangesNothing) {
  auto merged = scene.merge();
  EXPECT_EQ(merged.entries, scene.state.entries);
  EXPECT_EQ(merged.nextID, scene.state.nextID);
  EXPECT_EQ(merged.conflictCopies, 0);
  EXPECT_EQ(merged.collection, scene.remote);
}

// One published file (a.txt in Docs) against one local and one remote
// change. `newEntry` tells whether the service's version arrives as a new
// entry under the former name and place.
TEST_F(NamespaceMerge, FileOutcomes) {
  struct Case {
    const char* what;
    std::function<void(Entry&)> localChange;
    std::function<void(MergeScene&, NativeRemoteFile&)> remoteChange;  // null: removed on the service
    bool open;
    bool linked;
    std::string name;
    std::uint64_t parent;
    bool keepsFile;  // the entry ends on the service's record
    bool staleOpen;
    // Compared directly with the resulting generation, which works because the fixture's entries
    // start at 0.
    std::uint64_t generationGrowth;
    bool newEntry;
    bool restamped = false;  // its modification time becomes the merge's
  };
  auto none = [](Entry&) {};
  auto renamed = [](MergeScene&, NativeRemoteFile& f) { f.name = "remote.txt"; };
  auto moved = [](MergeScene&, NativeRemoteFile& f) { f.parentID = kRoot; };
  // Digest and size change while the file id stays, so the merge sees the same file with other
  // content, and the lookup by id in the checks below still finds it.
  auto rewritten = [](MergeScene&, NativeRemoteFile& f) {
    f.version.plaintextDigest = id(0x77);
    f.version.size = 99;
  };
  // Sets local content without raising the generation, so the growth expected in the table comes
  // from the merge alone.
  auto edited = [](Entry& e) { e.content = NativeFSContentSnapshot{5, std::nullopt}; };
  // The entry stays in the list with its link cleared. That is how the merge can tell a file
  // deleted here from one it has not seen before.
  auto removedHere = [](Entry& e) { e.linked = false; };
  auto renamedHere = [](Entry& e) { e.name = "mine.txt"; };
  // Without local edits the entry follows the service, and a rename made here outlasts one made
  // there. Unsent content is kept: the edited entry goes to the root (id 2) as "a.txt (conflict
  // 1)" and loses its service record, while a rewritten version arrives as a new entry in Docs. An
  // open file is not rewritten in place: the old entry is unlinked and marked `staleOpen`, and the
  // new version gets an entry of its own. A file deleted here but rewritten there comes back as a
  // new entry, with the old one left unlinked.
  const std::vector<Case> cases = {
      {"renamed remotely", none, renamed, false, true, "remote.txt", kDocsEntry, true, false, 1, false},
      {"moved remotely", none, moved, false, true, "a.txt", 2, true, false, 1, false},
      {"renamed on both sides", renamedHere, renamed, false, true, "mine.txt", kDocsEntry, true, false, 1, false},
      {"rewritten remotely", none, rewritten, false, true, "a.txt", kDocsEntry, true, false, 1, false, true},
      {"rewritten remotely while open", none, rewritten, true, false, "a.txt", kDocsEntry, false, true, 1, true},
      {"edited on both sides", edited, rewritten, false, true, "a.txt (conflict 1)", 2, false, false, 1, true},
      {"edited here, removed remotely", edited, nullptr, false, true, "a.txt (conflict 1)", 2, false, false, 1,
       false},
      {"removed remotely", none, nullptr, false, false, "a.txt", kDocsEntry, false, false, 0, false},
      {"removed remotely while open", none, nullptr, true, false, "a.txt", kDocsEntry, false, true, 1, false},
      {"removed here, rewritten remotely", removedHere, rewritten, false, false, "a.txt", kDocsEntry, false, false,
       0, true},
      {"removed here only", removedHere, nullptr, false, false, "a.txt", kDocsEntry, false, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Published fresh;
    auto& scene = fresh.scene;
    c.localChange(fresh.local(kA));
    if (c.remoteChange) {
      c.remoteChange(scene, fresh.remoteFileOf(fresh.a));
    } else {
      scene.unpublishRemotely(fresh.a.version.fileID);
    }
    if (c.open) scene.open.insert(kA);
    auto merged = scene.merge();
    // Dereferenced without a check because removal only clears `linked`; the entry itself is
    // expected in the merged list in every row.
    const Entry& out = *entryOf(merged, kA);
    EXPECT_EQ(out.linked, c.linked);
    EXPECT_EQ(out.name, c.name);
    EXPECT_EQ(out.parentID, c.parent);
    EXPECT_EQ(out.staleOpen, c.staleOpen);
    EXPECT_EQ(out.generation, c.generationGrowth);
    // Checks both directions: the in-place rewrite must take the merge's time, and the other rows
    // must not.
    EXPECT_EQ(out.modified == MergeScene::kNow, c.restamped);
    if (c.keepsFile) {
      ASSERT_TRUE(out.file);
      // The expected record is read from the changed catalog, not from `fresh.a`, so an entry left
      // on its former record would fail.
      EXPECT_EQ(*out.file, *fresh.scene.remoteItem(fresh.a.version.fileID)->asFile());
    } else {
      EXPECT_FALSE(out.file);
    }
    auto added = created(merged, fresh.scene.state.nextID);
    // Must be an assertion that stops the test, because the next block indexes the first element.
    ASSERT_EQ(added.size(), c.newEntry ? 1u : 0u);
    if (c.newEntry) {
      EXPECT_EQ(added[0].name, "a.txt");
      EXPECT_EQ(added[0].parentID, kDocsEntry);
      EXPECT_EQ(added[0].file, *fresh.scene.remoteItem(fresh.a.version.fileID)->asFile());
    }
    EXPECT_EQ(merged.conflictCopies, c.name.find("conflict") != std::string::npos ? 1 : 0);
    EXPECT_EQ(mergedTreeFault(merged), "");
  }
}

TEST_F(NamespaceMerge, RemoteItemsArriveWithSearchableFolders) {
  // A folder listed before its new parent still lands inside it.
  scene.remote.entries.push_back(NativeCatalogEntry::folder({id(0x51), id(0x50), "Inner", {}}));
  scene.remote.entries.push_back(NativeCatalogEntry::folder({id(0x50), kRoot, "Outer", {}}));
  scene.remote.entries.push_back(NativeCatalogEntry::file(remoteFile(0x60, id(0x51), "deep.txt", 42)));
  auto merged = scene.merge();
  auto added = created(merged, 6);
  ASSERT_EQ(added.size(), 3u);
  // Three items arrived on top of next id 6, so they took 6, 7 and 8 and left 9.
  EXPECT_EQ(merged.nextID, 9u);
  // New entries follow catalog order, so Inner comes before the folder that holds it. Its parent
  // can therefore be settled only once Outer has an entry too.
  const Entry& inner = added[0];
  const Entry& outer = added[1];
  const Entry& deep = added[2];
  EXPECT_EQ(inner.parentID, outer.id);
  EXPECT_EQ(outer.parentID, 2u);
  EXPECT_EQ(deep.parentID, inner.id);
  EXPECT_EQ(inner.mode, 0755u);
  EXPECT_EQ(outer.mode, 0755u);
  EXPECT_EQ(deep.mode, 0644u);
  EXPECT_EQ(deep.size, 42u);
  EXPECT_EQ(deep.modified, MergeScene::kNow);
  EXPECT_TRUE(deep.linked && inner.linked && outer.linked);
  // An arriving file has its size from the service record but no local content yet.
  EXPECT_FALSE(deep.content);
  EXPECT_EQ(mergedTreeFault(merged), "");
}

TEST_F(NamespaceMerge, AFolderTheBaseHeldWithoutEntryTakesItsCatalogPlace) {
  // Only the base catalog gets this folder; no journal entry stands for it. With no local place to
  // weigh against the service's, the merge must create an entry at the new name and parent, not
  // skip the folder as already known.
  scene.state.collection.entries.push_back(NativeCatalogEntry::folder({id(0x50), kRoot, "Old", {}}));
  scene.remote.entries.push_back(NativeCatalogEntry::folder({id(0x50), kDocs, "New", {}}));
  auto merged = scene.merge();
  // Copied, because `created` returns a temporary vector, and read with `at` so that an empty
  // result throws instead of reading past the end.
  const Entry arrived = created(merged, 6).at(0);
  EXPECT_EQ(arrived.name, "New");
  EXPECT_EQ(arrived.parentID, kDocsEntry);
}

TEST_F(NamespaceMerge, FolderOutcomes) {
  struct Case {
    const char* what;
    bool removedHere;
    const char* localName;
    const char* remoteName;  // null: removed on the service
    bool linked;
    const char* name;
  };
  // A folder differs from a file when it was removed here and changed there: the same entry is
  // linked again under the service's name, with no new entry beside it. If the service left it
  // unchanged, the local removal stands. When both sides renamed it, the local name is kept.
  const std::vector<Case> cases = {
      {"renamed remotely", false, "Docs", "Papers", true, "Papers"},
      {"removed here, renamed remotely", true, "Docs", "Papers", true, "Papers"},
      {"removed here only", true, "Docs", "Docs", false, "Docs"},
      {"renamed on both sides", false, "Mine", "Papers", true, "Mine"},
      {"removed remotely", false, "Docs", nullptr, false, "Docs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Published fresh;
    fresh.local(kDocsEntry).linked = !c.removedHere;
    fresh.local(kDocsEntry).name = c.localName;
    if (c.remoteName) {
      std::get<Folder>(fresh.scene.remoteItem(kDocs)->value).name = c.remoteName;
    } else {
      fresh.scene.unpublishRemotely(kDocs);
    }
    auto merged = fresh.scene.merge();
    EXPECT_EQ(entryOf(merged, kDocsEntry)->linked, c.linked);
    EXPECT_EQ(entryOf(merged, kDocsEntry)->name, c.name);
  }
}

TEST_F(NamespaceMerge, LocalWorkInAFolderRemovedRemotelyMovesToTheRoot) {
  // The draft has local content but no service record. Once Docs is gone it is the only item with
  // work to lose, so it alone moves to the root, while the untouched a.txt goes with its folder.
  scene.add(withContent(entry(6, "draft.txt", kDocsEntry)));
  scene.unpublishRemotely(kDocs);
  scene.unpublishRemotely(a.version.fileID);
  auto merged = scene.merge();
  EXPECT_FALSE(entryOf(merged, kDocsEntry)->linked);
  EXPECT_FALSE(entryOf(merged, kA)->linked);
  const Entry& draft = *entryOf(merged, 6);
  EXPECT_TRUE(draft.linked);
  EXPECT_TRUE(draft.content);
  EXPECT_EQ(draft.parentID, 2u);
  EXPECT_EQ(draft.name, "draft.txt (conflict 1)");
  EXPECT_EQ(merged.conflictCopies, 1);
  EXPECT_EQ(mergedTreeFault(merged), "");
}

TEST_F(NamespaceMerge, LocalNamesYieldToRemoteItemsUnderCanonicalEquivalence) {
  struct Case {
    const char* what;
    std::string local;
    std::string remote;
  };
  // In the second row "e" followed by the bytes CC 81 and the single character C3 A9 are different
  // bytes for the same text, so they count as one name. The local file yields but keeps its own
  // spelling in front of the conflict suffix.
  const std::vector<Case> cases = {
      {"same bytes", "new.txt", "new.txt"},
      {"decomposed here, composed there", "cafe\xCC\x81.txt", "caf\xC3\xA9.txt"},
      {"atomic-save temporary name", "x.sb-0a1b2c3d-Xy12Zq", "x.sb-0a1b2c3d-Xy12Zq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Published fresh;
    fresh.scene.add(withContent(entry(6, c.local, 2)));
    fresh.scene.remote.entries.push_back(NativeCatalogEntry::file(remoteFile(0x60, kRoot, c.remote)));
    auto merged = fresh.scene.merge();
    EXPECT_EQ(entryOf(merged, 6)->name, c.local + " (conflict 1)");
    EXPECT_EQ(entryOf(merged, 6)->generation, 1u);
    // The remote file takes id 7, the next after the local entry 6, and keeps its name unaltered.
    EXPECT_EQ(entryOf(merged, 7)->name, c.remote);
    EXPECT_EQ(merged.conflictCopies, 1);
    EXPECT_EQ(mergedTreeFault(merged), "");
  }
  // A name that differs only in case is another name.
  scene.add(withContent(entry(6, "New.txt", 2)));
  scene.remote.entries.push_back(NativeCatalogEntry::file(remoteFile(0x60, kRoot, "new.txt")));
  EXPECT_EQ(entryOf(scene.merge(), 6)->name, "New.txt");
}

TEST_F(NamespaceMerge, HostileCatalogsAreSettledNotRefused) {
  struct Case {
    const char* what;
    std::vector<NativeCatalogEntry> items;
    int conflictCopies;
  };
  // The counts show how little is moved. For two folders that are each other's parent, sending one
  // to the root breaks the cycle and the other can stay inside it, so the count is 1, not 2. A
  // file cannot hold children, so a folder naming one as parent moves. Where files share ids with
  // folders, the one conflict comes from the two files both called "same", not from the shared
  // ids. An id listed twice yields no conflict copy.
  const std::vector<Case> cases = {
      {"canonically equal twins in one folder",
       {NativeCatalogEntry::file(remoteFile(0x60, kRoot, "caf\xC3\xA9")),
        NativeCatalogEntry::file(remoteFile(0x70, kRoot, "cafe\xCC\x81"))},
       1},
      {"two folders that are each other's parent",
       {NativeCatalogEntry::folder({id(0x50), id(0x51), "X", {}}),
        NativeCatalogEntry::folder({id(0x51), id(0x50), "Y", {}})},
       1},
      {"a folder that is its own parent", {NativeCatalogEntry::folder({id(0x50), id(0x50), "Self", {}})}, 1},
      {"a file whose folder is missing", {NativeCatalogEntry::file(remoteFile(0x60, id(0x99), "orphan.txt"))}, 1},
      {"a file named as a folder's parent",
       {NativeCatalogEntry::file(remoteFile(0x60, kRoot, "plain")),
        NativeCatalogEntry::folder({id(0x50), id(0x60), "Under a file", {}})},
       1},
      {"files sharing identifiers with folders",
       {NativeCatalogEntry::folder({id(0x50), kRoot, "F", {}}), NativeCatalogEntry::folder({id(0x51), kRoot, "G", {}}),
        NativeCatalogEntry::file(remoteFile(0x50, kRoot, "same")),
        NativeCatalogEntry::file(remoteFile(0x51, kRoot, "same"))},
       1},
      {"an identifier used twice",
       {NativeCatalogEntry::file(remoteFile(0x60, kRoot, "first")),
        NativeCatalogEntry::file(remoteFile(0x60, kRoot, "second"))},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Published fresh;
    for (const auto& item : c.items) fresh.scene.remote.entries.push_back(item);
    auto merged = fresh.scene.merge();
    EXPECT_EQ(merged.conflictCopies, c.conflictCopies);
    EXPECT_EQ(mergedTreeFault(merged), "");
  }
}

TEST_F(NamespaceMerge, DeepChainsAndLongPathsMoveToTheRoot) {
  // 128 nested folders below the root, then a file in the innermost one.
  auto chain = [](const std::string& name) {
    // One-letter names keep the path short: 128 times "d/" plus "leaf" is 260 bytes, so only the
    // depth limit can decide here.
    Published fresh;
    crypto::Bytes parent = kRoot;
    for (int level = 0; level < 128; ++level) {
      crypto::Bytes folderID{0xF0, static_cast<std::uint8_t>(level)};
      fresh.scene.remote.entries.push_back(NativeCatalogEntry::folder({folderID, parent, name, {}}));
      parent = folderID;
    }
    fresh.scene.remote.entries.push_back(NativeCatalogEntry::file(remoteFile(0x60, parent, "leaf")));
    return fresh.scene.merge();
  };
  auto merged = chain("d");
  auto added = created(merged, 6);
  // 128 folders and the file. Index 127 is the innermost folder; index 128 is the leaf, whose 128
  // ancestors reach the limit.
  ASSERT_EQ(added.size(), 129u);
  EXPECT_EQ(added[127].name, "d");  // 127 ancestors: in place
  EXPECT_EQ(added[128].parentID, 2u);
  EXPECT_EQ(added[128].name, "leaf (conflict 1)");
  EXPECT_EQ(merged.conflictCopies, 1);

  // Paths of exactly 4096 and 4097 bytes below one folder.
  for (std::size_t length : {4096u, 4097u}) {
    SCOPED_TRACE(length);
    Published fresh;
    std::string outer(200, 'o');
    crypto::Bytes parent = kRoot;
    std::size_t used = 0;
    int level = 0;
    // Each folder uses 201 bytes, its 200-byte name and a slash. Both lengths stop after 20
    // folders, at 4020 bytes, leaving a leaf of 76 or 77 bytes. The depth of 20 is far below the
    // ancestor limit, so only the path length differs in effect. The leaf cannot be empty, as at
    // least 256 - 201 = 55 bytes remain after a step.
    while (length - used > 255) {
      crypto::Bytes folderID{0xF0, static_cast<std::uint8_t>(level++)};
      fresh.scene.remote.entries.push_back(NativeCatalogEntry::folder({folderID, parent, outer, {}}));
      parent = folderID;
      used += outer.size() + 1;
    }
    std::string leaf(length - used, 'f');
    fresh.scene.remote.entries.push_back(NativeCatalogEntry::file(remoteFile(0x60, parent, leaf)));
    auto result = fresh.scene.merge();
    const Entry file = created(result, 6).back();
    // Compares two truth values: the file must be in the root for 4097 bytes and must not be there
    // for 4096.
    EXPECT_EQ(file.parentID == 2, length == 4097);
    EXPECT_EQ(mergedTreeFault(result), "");
  }
}

// Arbitrary small catalogs, merged one after the other with local edits in
// between, always leave a tree the volume can show.
TEST(NamespaceMergeProperty, ArbitraryCatalogsLeaveAConsistentTree) {
  // The fixed seed makes each run produce the same inputs, so the round number in a failure
  // message is enough to find the case again.
  std::mt19937 random(17);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint8_t> bytes(random() % 160);
    // About one byte in 24 is forced to 0xFF; the others take the low eight bits of a second draw.
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random() % 24 == 0 ? 0xFF : random());
    ASSERT_EQ(testing::arbitraryMergeFault(bytes.data(), bytes.size()), "") << "round " << round;
  }
}

TEST(NamespaceMergeFixture, BrokenLocalChainsMoveAndSystemFoldersStay) {
  MergeScene scene;
  scene.state = testing::namespaceFixture();
  // The remote catalog equals the base, so whatever the merge changes comes from settling the
  // local tree, not from news of the service.
  scene.remote = scene.state.collection;
  auto merged = scene.merge();
  // A parent chain through files or a missing folder cannot be kept.
  for (std::uint64_t moved : {kCycleA, kCycleB, kOrphan}) {
    EXPECT_EQ(entryOf(merged, moved)->parentID, 2u);
    EXPECT_NE(entryOf(merged, moved)->name.find("(conflict"), std::string::npos);
    EXPECT_EQ(entryOf(merged, moved)->generation, 1u);
  }
  for (std::uint64_t kept : {kScratch, kSaved, kAtomic, kNestedScratch, kReport, kEventsFile, kNearSaving}) {
    EXPECT_EQ(*entryOf(merged, kept), *entryOf(scene.state, kept)) << kept;
  }
  // Adopting the catalog's place takes its spelling of an equivalent name.
  EXPECT_EQ(entryOf(merged, kCafe)->name, "caf\xC3\xA9.txt");
  // Just the three moved entries count. Taking the catalog's spelling for `kCafe` renames an entry
  // without making a conflict copy.
  EXPECT_EQ(merged.conflictCopies, 3);
  EXPECT_EQ(merged.deletions, scene.state.deletions);
}

TEST_F(NamespaceMerge, OnlyLocalRemovalsBecomeRecentDeletions) {
  // b.txt is gone on both sides, a.txt on the service only. Both end unlinked after the merge, yet
  // only entry 5 may be recorded, because the user did not delete a.txt here.
  local(kB).linked = false;
  scene.unpublishRemotely(b.version.fileID);
  scene.unpublishRemotely(a.version.fileID);
  auto merged = scene.merge();
  auto records = deletions({}, NativeFSNamespace(scene.state), NativeFSNamespace(merged));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, "fskit/5");
  EXPECT_FALSE(records[0].trashed);
}

TEST_F(NamespaceMerge, UploadStaysCurrentOnlyForItsOwnUnchangedEntry) {
  using Upload = NativeFSJournalRecords::Upload;
  auto& state = scene.state;
  EXPECT_EQ(currentUploadID(state), std::nullopt);
  // The baseline: the entry is linked, its generation 0 matches the upload's, and the upload is of
  // the entry itself. The cases below break one of these at a time, and the upload is set back to
  // this value before the link is cleared.
  state.upload = Upload{kA, 0, kA};
  EXPECT_EQ(currentUploadID(state), kA);
  state.upload = Upload{kA, 0, kB};
  EXPECT_EQ(currentUploadID(state), std::nullopt);
  state.upload = Upload{kA, 1, kA};
  EXPECT_EQ(currentUploadID(state), std::nullopt);
  state.upload = Upload{kA, 0, kA};
  local(kA).linked = false;
  EXPECT_EQ(currentUploadID(state), std::nullopt);
}

TEST_F(NamespaceMerge, ReadBackRetiresTheUploadedCopy) {
  local(kA) = withContent(local(kA));
  scene.state.upload = NativeFSJournalRecords::Upload{kA, 0, kA};
  NativeCollection committed;
  // The committed file has another id than the record the entry held, so the old record cannot
  // lead to it. The id passed as `expected` is what ties the owner to its new record.
  auto uploaded = remoteFile(0x80, kDocs, "a.txt", 5);
  committed.entries = {NativeCatalogEntry::folder({kDocs, kRoot, "Docs", {}}), NativeCatalogEntry::file(uploaded)};
  for (bool retire : {false, true}) {
    auto next = updatingRemoteFiles(scene.state, committed, uploaded.version.fileID, retire);
    EXPECT_EQ(next.collection, committed);
    EXPECT_EQ(entryOf(next, kA)->file, uploaded);
    // The owner gets the new record either way; only `retire` decides whether the local copy is
    // dropped.
    EXPECT_EQ(entryOf(next, kA)->content.has_value(), !retire);
    EXPECT_FALSE(entryOf(next, kB)->file);  // gone from the committed catalog
  }
  // An upload overtaken by a later write keeps its local copy.
  local(kA).generation = 1;
  // The entry is now at generation 1 while the upload was taken at 0, so the copy survives even
  // with `retire` set. Dropping it would lose the later write.
  EXPECT_TRUE(entryOf(updatingRemoteFiles(scene.state, committed, uploaded.version.fileID, true), kA)->content);
}

TEST_F(NamespaceMerge, ResetKeepsPendingWorkAndItsAncestors) {
  // A folder with no pending work beneath it, the counterpart to Docs, which stays linked only
  // because of the draft inside it.
  scene.add(folder(6, "Other", 2, id(0x55)));
  scene.state.collection.entries.push_back(NativeCatalogEntry::folder({id(0x55), kRoot, "Other", {}}));
  scene.add(withContent(entry(7, "draft.txt", kDocsEntry)));
  scene.add(folder(8, ".TemporaryItems", 2, id(0x56)));
  scene.add(entry(9, "scratch", 8));
  // b.txt has an open handle but no local content. Being open does not keep it linked; it only
  // makes the reset mark the entry `staleOpen`.
  scene.open = {kB};
  auto reset = entriesAfterReset(scene.state, NativeFSNamespace(scene.state), scene.open);
  EXPECT_TRUE(entryOf(reset, kDocsEntry)->linked);  // holds pending work
  EXPECT_TRUE(entryOf(reset, 7)->linked);
  EXPECT_FALSE(entryOf(reset, kA)->linked);
  EXPECT_FALSE(entryOf(reset, 6)->linked);
  // The reset raises the generation of the folder it unlinks, whereas a merge that drops a file
  // removed on the service leaves its generation alone.
  EXPECT_EQ(entryOf(reset, 6)->generation, 1u);
  EXPECT_FALSE(entryOf(reset, kB)->linked);
  EXPECT_TRUE(entryOf(reset, kB)->staleOpen);
  EXPECT_FALSE(entryOf(reset, kA)->staleOpen);
  // Entry 9 has no local content and would lose its link elsewhere; being inside the system folder
  // is what spares it. Comparing whole entries also rules out a raised generation.
  EXPECT_EQ(*entryOf(reset, 9), *entryOf(scene.state, 9));
  EXPECT_EQ(*entryOf(reset, 8), *entryOf(scene.state, 8));
}

}  // namespace
}  // namespace riduve

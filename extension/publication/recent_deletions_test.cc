/*
 * Exercises the deletion records on small hand-built states. Journal entries (what the volume
 * holds) and catalog items (what is published) are turned into an index, and a case pairs one such
 * index before with one after. The first test covers the rules for removals and trash moves, the
 * next two cover entries that give nothing and the limit of twenty, and the last covers the path
 * walk that the trash rule relies on.
 */
#include "extension/publication/recent_deletions.h"

#include <gtest/gtest.h>

#include "platform/crypto/sha256.h"
#include "shared/foundation/byte_coding.h"
#include "shared/fs/testing/namespace_fixture.h"

namespace riduve {
namespace {

using namespace riduve::testing::namespace_fixture;
using Deletion = NativeFSStatus::Deletion;
using Entry = NativeFSJournalRecords::Entry;

const crypto::Bytes kTrash = id(0x71);
const crypto::Bytes kUser = id(0x72);

NativeCatalogEntry catalogFolder(const crypto::Bytes& folderID, const crypto::Bytes& parent, std::string name) {
  return NativeCatalogEntry::folder({folderID, parent, std::move(name), {}});
}

// The frame byte, repeated eight times, is the catalog frame. Giving 1 to the old state and 2 to
// the new one lets a case tell whose frame was hashed.
NativeFSNamespace namespaceOf(std::vector<Entry> entries, std::vector<NativeCatalogEntry> catalog,
                              std::uint8_t frame = 1) {
  NativeFSJournalRecords::State state;
  state.access.rootDirectoryID = kRoot;
  state.collection.checkpoint.catalogFrame = crypto::Bytes(8, frame);
  state.collection.entries = std::move(catalog);
  state.entries = std::move(entries);
  return NativeFSNamespace(state);
}

Entry unlinked(Entry e) {
  e.linked = false;
  return e;
}

std::string versionHex(const NativeRemoteFile& file) { return NativeProfile::hex(file.versionID); }

std::string frameHex(std::uint8_t frame) {
  auto digest = crypto::sha256(crypto::Bytes(8, frame));
  return NativeProfile::hex(crypto::ByteView(digest.data(), digest.size()));
}

TEST(RecentDeletions, RemovalAndTrashRules) {
  const auto report = remoteFile(0x10, kRoot, "Report.txt");
  const auto trashedReport = remoteFile(0x10, kUser, "Report.txt");
  const auto inTrash = remoteFile(0x20, kUser, "Old.txt");
  const auto hiddenInTrash = remoteFile(0x30, kUser, ".Old.txt");
  // In the atomic save case entry 6 carries this name before and Report.txt after. It then holds
  // the place 2/Report.txt, which suppresses the record of entry 5, while this temporary name
  // suppresses its own.
  const auto temporary = remoteFile(0x40, kRoot, "Report.txt.sb-0a1b2c3d-Xy12Zq");
  // The folder with id 0x63 is named almost like a system folder, so its file must give a record,
  // unlike b.txt under .TemporaryItems.
  const auto near = remoteFile(0x50, id(0x63), "a.txt");
  const auto scratch = remoteFile(0x60, id(0x61), "b.txt");
  // Locally .Trashes is entry 3 in folder 2, and folder 501 is entry 4 inside it; trashCatalog is
  // the same pair as published.
  const auto trashFolders = std::vector<Entry>{folder(3, ".Trashes", 2, kTrash), folder(4, "501", 3, kUser)};
  const auto trashCatalog = std::vector<NativeCatalogEntry>{catalogFolder(kTrash, kRoot, ".Trashes"),
                                                            catalogFolder(kUser, kTrash, "501")};
  auto with = [](std::vector<Entry> base, std::vector<Entry> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  auto catalogWith = [](std::vector<NativeCatalogEntry> base, std::vector<NativeCatalogEntry> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };

  struct Case {
    const char* name;
    NativeFSNamespace before, after;
    std::vector<Deletion> expected;
  };
  // Local and published positions can differ. In the trash move, entry 5 already sits in folder 4
  // while the old catalog still has the file under kRoot, and only the new catalog has it under
  // kUser; that change of the catalog is what makes the record.
  const Case cases[] = {
      {"published file deleted",
       namespaceOf({unlinked(published(entry(5, "Report.txt", 2), report))}, {NativeCatalogEntry::file(report)}),
       namespaceOf({}, {}),
       {{"fskit/5", "Report.txt", versionHex(report), false}}},
      {"moved to .Trashes/501/Report.txt",
       namespaceOf(with(trashFolders, {published(entry(5, "Report.txt", 4), report)}),
                   {NativeCatalogEntry::file(report)}),
       namespaceOf({}, catalogWith(trashCatalog, {NativeCatalogEntry::file(trashedReport)}), 2),
       {{"fskit/5", "Report.txt", frameHex(2), true}}},
      {"moved within the trash",
       namespaceOf(with(trashFolders, {published(entry(5, "Old.txt", 3), inTrash)}),
                   catalogWith(trashCatalog, {NativeCatalogEntry::file(inTrash)})),
       namespaceOf({}, catalogWith(trashCatalog, {NativeCatalogEntry::file(remoteFile(0x20, kTrash, "Old.txt"))})),
       {}},
      {"trash emptied",
       namespaceOf(with(trashFolders, {unlinked(published(entry(5, "Old.txt", 4), inTrash))}),
                   catalogWith(trashCatalog, {NativeCatalogEntry::file(inTrash)})),
       namespaceOf({}, trashCatalog),
       {{"fskit/5", "Old.txt", versionHex(inTrash), false}}},
      {"hidden file in an emptied trash",
       namespaceOf(with(trashFolders, {unlinked(published(entry(5, ".Old.txt", 4), hiddenInTrash))}),
                   catalogWith(trashCatalog, {NativeCatalogEntry::file(hiddenInTrash)})),
       namespaceOf({}, trashCatalog),
       {}},
      {"atomic save replaced the file",
       namespaceOf({unlinked(published(entry(5, "Report.txt", 2), report)),
                    unlinked(published(entry(6, "Report.txt.sb-0a1b2c3d-Xy12Zq", 2), temporary))},
                   {NativeCatalogEntry::file(report), NativeCatalogEntry::file(temporary)}),
       namespaceOf({withContent(entry(6, "Report.txt", 2))}, {}),
       {}},
      {"system folder and its near miss",
       namespaceOf({folder(3, ".TemporaryItems", 2, id(0x61)), unlinked(published(entry(5, "b.txt", 3), scratch)),
                    folder(4, "(A Document Being Saved By Editor", 2, id(0x63)),
                    unlinked(published(entry(6, "a.txt", 4), near))},
                   {NativeCatalogEntry::file(scratch), NativeCatalogEntry::file(near)}),
       namespaceOf({}, {}),
       {{"fskit/6", "a.txt", versionHex(near), false}}},
      {"linked and still published",
       namespaceOf({published(entry(5, "Report.txt", 2), report)}, {NativeCatalogEntry::file(report)}),
       namespaceOf({}, {NativeCatalogEntry::file(report)}),
       {}},
      {"removed elsewhere while linked here",
       namespaceOf({published(entry(5, "Report.txt", 2), report)}, {NativeCatalogEntry::file(report)}),
       namespaceOf({}, {}),
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deletions({}, c.before, c.after), c.expected) << c.name;
  }
}

TEST(RecentDeletions, EntriesThatNeverYieldRecords) {
  const auto report = remoteFile(0x10, kRoot, "Report.txt");
  // Without the flag set below, this entry would give a record, as it is unlinked, was published
  // and is gone from the new catalog.
  auto retired = unlinked(published(entry(5, "Report.txt", 2), report));
  retired.replacementRetirement = true;
  // The old catalog holds Docs only as a folder, and deletion requires a file item there.
  auto folderAsFile = unlinked(published(entry(6, "Docs", 2), remoteFile(0xD0, kRoot, "Docs")));
  auto before = namespaceOf({retired, unlinked(entry(7, "new.txt", 2)), folderAsFile},
                            {NativeCatalogEntry::file(report), catalogFolder(kDocs, kRoot, "Docs")});
  // A list exactly at the limit would look the same with or without trimming; the 21st record
  // added below shows that none takes place.
  std::vector<Deletion> many(20, Deletion{"fskit/1", "x", "v", false});
  EXPECT_EQ(deletions(many, before, namespaceOf({}, {})).size(), 20u);
  many.push_back(many.front());
  EXPECT_EQ(deletions(many, before, namespaceOf({}, {})).size(), 21u);  // unchanged when nothing is added
}

TEST(RecentDeletions, KeepsTheTwentyNewest) {
  std::vector<Entry> entries;
  std::vector<NativeCatalogEntry> catalog;
  // Entries 5, 6 and 7 are files f0, f1 and f2, and their records are added in this order.
  for (std::uint8_t i = 0; i < 3; ++i) {
    auto file = remoteFile(0x10 + 4 * i, kRoot, "f" + std::to_string(i));
    entries.push_back(unlinked(published(entry(5 + i, file.name, 2), file)));
    catalog.push_back(NativeCatalogEntry::file(file));
  }
  std::vector<Deletion> old;
  for (int i = 0; i < 20; ++i) old.push_back({"fskit/" + std::to_string(100 + i), "o", "v", false});
  auto result = deletions(old, namespaceOf(entries, catalog), namespaceOf({}, {}));
  // The list grows from 20 to 23, so ids 100, 101 and 102 drop out; 103 to 119 fill positions 0 to
  // 16 and the new records 17 to 19.
  ASSERT_EQ(result.size(), 20u);
  EXPECT_EQ(result.front().id, "fskit/103");
  EXPECT_EQ(result[16].id, "fskit/119");
  EXPECT_EQ(result[17].id, "fskit/5");
  EXPECT_EQ(result.back().id, "fskit/7");
}

TEST(RecentDeletions, RemotePathsAndHiddenWalks) {
  auto index = namespaceOf({folder(3, ".Trashes", 2, kTrash), folder(4, "501", 3, kUser), entry(5, "x", 4)},
                           {catalogFolder(kTrash, kRoot, ".Trashes"), catalogFolder(kUser, kTrash, "501"),
                            catalogFolder(id(0x90), id(0x91), "loop"), catalogFolder(id(0x91), id(0x90), "back")});
  EXPECT_EQ(remotePathComponents(index, remoteFile(1, kUser, "r")), (std::vector<std::string>{".Trashes", "501", "r"}));
  // The parent 0x99 is not in the catalog, so the walk ends at once with the file's own name.
  EXPECT_EQ(remotePathComponents(index, remoteFile(1, id(0x99), "r")), (std::vector<std::string>{"r"}));
  // The walk goes to 0x90 "loop", then 0x91 "back", meets 0x90 again and stops.
  EXPECT_EQ(remotePathComponents(index, remoteFile(1, id(0x90), "r")),
            (std::vector<std::string>{"back", "loop", "r"}));
  // Entry x lies in .Trashes/501: the folder .Trashes counts as hidden with false and is excused
  // with true.
  EXPECT_TRUE(index.hasHiddenComponent(*index.entry(5), false));
  EXPECT_FALSE(index.hasHiddenComponent(*index.entry(5), true));
}

}  // namespace
}  // namespace riduve

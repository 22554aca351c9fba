// Construction, persistence limits, state installation and crash stages.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "extension/journal/journal.h"
#include "extension/journal/journal_writer.h"
#include "extension/journal/testing/journal_fixture.h"
#include "extension/publication/catalog_revision.h"
#include "platform/crypto/random.h"
#include "platform/fs/testing/whole_file.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using riduve::testing::errnoOf;
using Entry = NativeFSJournal::Entry;
using State = NativeFSJournal::State;

std::vector<std::string> listing(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(directory)) names.push_back(item.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

crypto::Bytes fileBytes(const fs::path& path) {
  return testing::wholeFile<crypto::Bytes>(path);
}

class JournalConstruction : public riduve::testing::JournalFixture {};

TEST_F(JournalConstruction, SeedsInPlaceWithoutAnchorAndMarksRetirementWithOne) {
  auto& journal = open();
  EXPECT_FALSE(journal.needsRetirement());
  EXPECT_TRUE(fs::exists(directory_ / "anchor"));
  EXPECT_EQ(journal.lookup("inner.txt", idOfName("Docs")).size, 20u);
  const auto capacity = journal.capacity().value();
  const std::uint64_t total = kBigSize + 10 + 20;
  EXPECT_EQ(capacity.usedBytes, total);
  EXPECT_EQ(capacity.allowance, total + NativeFSJournal::kFileAllowance);
  EXPECT_EQ(capacity.freeFiles, 20000u - 4);

  auto& reopened = open();
  EXPECT_TRUE(reopened.needsRetirement());
  EXPECT_TRUE(reopened.hasPendingWork());
}

TEST_F(JournalConstruction, AnotherLeaseHolderIsBusyAndChangesNothing) {
  open();
  const auto before = listing(directory_);
  const auto anchor = fileBytes(directory_ / "anchor");
  EXPECT_EQ(errnoOf([&] { NativeFSJournal(context(), hooks(), clock_); }), EBUSY);
  EXPECT_EQ(listing(directory_), before);
  EXPECT_EQ(fileBytes(directory_ / "anchor"), anchor);
}

TEST_F(JournalConstruction, StoredStateOfAnotherDeviceIsRefused) {
  open();
  journal_.reset();
  const auto anchor = fileBytes(directory_ / "anchor");
  auto foreign = context();
  foreign.access.deviceSigning = crypto::random_secret(32);
  try {
    NativeFSJournal(std::move(foreign), hooks(), clock_);
    ADD_FAILURE() << "constructed on a foreign access";
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.kind(), NativeFailure::Kind::validation);
    EXPECT_EQ(failure.unit(), NativeFSJournal::kStoreUnit);
  }
  EXPECT_EQ(fileBytes(directory_ / "anchor"), anchor);
}

TEST_F(JournalConstruction, DamagedStoredPageFailsWithoutOverwriting) {
  open();
  journal_.reset();
  const auto anchor = fileBytes(directory_ / "anchor");
  const auto page = directory_ / "collection-pages" / NativeProfile::hex(anchor);
  auto bytes = fileBytes(page);
  bytes[bytes.size() / 2] ^= 0x01;
  fs::permissions(page, fs::perms::owner_all);
  std::ofstream(page, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_THROW(NativeFSJournal(context(), hooks(), clock_), NativeFailure);
  EXPECT_EQ(fileBytes(directory_ / "anchor"), anchor);
  EXPECT_EQ(fileBytes(page), bytes);
}

TEST_F(JournalConstruction, CapacityCountsLocalSizesAndDropsRemovedFiles) {
  auto& journal = open();
  const auto small = idOfName("small.txt");
  journal.write(small, 0, crypto::Bytes(100, 1));   // 10 published bytes become 100 local
  journal.remove(idOfName("inner.txt", idOfName("Docs")), "inner.txt", idOfName("Docs"));
  EXPECT_EQ(journal.capacity().value().usedBytes, kBigSize + 100);
}

TEST_F(JournalConstruction, PendingWorkFollowsTheStateAndTheOpens) {
  auto& journal = open();
  EXPECT_FALSE(journal.hasPendingWork());
  const auto file = journal.create("new", false, NativeFSJournal::kRootID, 0644).id;
  EXPECT_TRUE(journal.hasPendingWork());  // a new item the catalog lacks
  journal.open(file, false);
  journal.remove(file, "new", NativeFSJournal::kRootID);
  EXPECT_FALSE(journal.hasPendingWork());  // removed, but kept alive by its open
  journal.close(file);
  EXPECT_TRUE(journal.hasPendingWork());
}

TEST_F(JournalConstruction, ReadersAreRebuiltOnlyForAnotherAccess) {
  auto& journal = open();
  EXPECT_EQ(readersMade_, 2);
  journal.refreshReaders();
  EXPECT_EQ(readersMade_, 2);
  auto state = journal.state();
  state.access.epoch += 1;
  journal.persistState(std::move(state));
  journal.refreshReaders();
  EXPECT_EQ(readersMade_, 4);
  journal.refreshReaders();
  EXPECT_EQ(readersMade_, 4);
}

// ---- Limits ------------------------------------------------------------

// A state of `files` new linked files at the root, under an empty catalog.
State flatState(std::size_t files) {
  State state;
  state.nextID = 3;
  for (std::size_t i = 0; i < files; ++i) {
    Entry entry;
    entry.id = state.nextID++;
    entry.name = "f" + std::to_string(i);
    entry.linked = true;
    entry.content = NativeFSContentSnapshot{};
    state.entries.push_back(entry);
  }
  return state;
}

Entry folderEntry(std::uint64_t id, std::string name, std::uint64_t parent) {
  Entry entry;
  entry.id = id;
  entry.name = std::move(name);
  entry.parentID = parent;
  entry.linked = true;
  entry.folderID = crypto::Bytes(32, static_cast<std::uint8_t>(id));
  entry.folderID->back() = static_cast<std::uint8_t>(id >> 8);
  return entry;
}

// A chain of `depth` folders below the root with a file at the bottom;
// every folder name is `folderName`, the file `fileName`.
State chainState(int depth, const std::string& folderName, const std::string& fileName) {
  State state;
  std::uint64_t parent = NativeFSJournal::kRootID;
  std::uint64_t id = 3;
  for (int i = 0; i < depth; ++i, ++id) {
    state.entries.push_back(folderEntry(id, folderName, parent));
    parent = id;
  }
  Entry file;
  file.id = id++;
  file.name = fileName;
  file.parentID = parent;
  file.linked = true;
  file.content = NativeFSContentSnapshot{};
  state.entries.push_back(file);
  state.nextID = id;
  return state;
}

int limitErrno(const State& state) {
  return errnoOf([&] { NativeFSJournal::checkLimits(NativeFSNamespace(state)); });
}

TEST(JournalLimits, EntryAndLinkedCounts) {
  // Linked entries inside ".TemporaryItems" are never published, so only
  // the counts can refuse them.
  const auto temporaryState = [](std::size_t linked, std::size_t unlinked) {
    State state;
    state.entries.push_back(folderEntry(3, ".TemporaryItems", NativeFSJournal::kRootID));
    std::uint64_t id = 4;
    for (std::size_t i = 0; i + 1 < linked + unlinked; ++i, ++id) {
      Entry entry;
      entry.id = id;
      entry.name = "t" + std::to_string(i);
      entry.parentID = 3;
      entry.linked = i + 1 < linked;
      state.entries.push_back(entry);
    }
    state.nextID = id;
    return state;
  };
  EXPECT_EQ(limitErrno(temporaryState(20000, 20000)), 0);
  EXPECT_EQ(limitErrno(temporaryState(20000, 20001)), ENOSPC);
  EXPECT_EQ(limitErrno(temporaryState(20001, 100)), ENOSPC);
}

TEST(JournalLimits, DepthAndPathLength) {
  EXPECT_EQ(limitErrno(chainState(127, "d", "f")), 0);
  EXPECT_EQ(limitErrno(chainState(128, "d", "f")), ENAMETOOLONG);
  // 16 folders of 254 bytes, separators, and a 16-byte file: 4096 bytes.
  EXPECT_EQ(limitErrno(chainState(16, std::string(254, 'd'), std::string(16, 'f'))), 0);
  EXPECT_EQ(limitErrno(chainState(16, std::string(254, 'd'), std::string(17, 'f'))), ENAMETOOLONG);
}

TEST(JournalLimits, BrokenParentChainsAreInvalid) {
  struct Case {
    const char* what;
    std::function<void(State&)> edit;
  };
  const Case cases[] = {
      {"parent folder unlinked", [](State& s) { s.entries[0].linked = false; }},
      {"parent is a file", [](State& s) { s.entries[0].folderID.reset(); }},
      {"parent missing", [](State& s) { s.entries[1].parentID = 99; }},
      {"parent leads back", [](State& s) { s.entries[0].parentID = s.entries[1].id; s.entries[1].folderID = crypto::Bytes(32, 9); }},
  };
  for (const auto& c : cases) {
    State state = chainState(1, "d", "f");
    c.edit(state);
    EXPECT_EQ(limitErrno(state), EINVAL) << c.what;
  }
}

TEST(JournalLimits, SystemFoldersAddNoCatalogItemsButKeepPathLimits) {
  State state = chainState(128, "d", "f");
  state.entries[0].name = ".TemporaryItems";
  EXPECT_EQ(limitErrno(state), ENAMETOOLONG);
  // 12000 files would break the catalog's 10000-file limit at the root,
  // not inside ".TemporaryItems".
  State many = flatState(12000);
  EXPECT_EQ(limitErrno(many), ENOSPC);
  many.entries.insert(many.entries.begin(), folderEntry(many.nextID++, ".TemporaryItems", NativeFSJournal::kRootID));
  for (std::size_t i = 1; i < many.entries.size(); ++i) many.entries[i].parentID = many.entries[0].id;
  EXPECT_EQ(limitErrno(many), 0);
}

// The largest number of new root files a catalog holding `collection` can
// take and still be read back.
std::size_t catalogFileLimit(const NativeCollection& collection) {
  std::size_t low = 0, high = 10000;
  const std::uint64_t metadata = collection.metadata.size();
  while (low + 1 < high) {
    const std::size_t middle = (low + high) / 2;
    const auto capacity =
        NativeCatalogRevision::checkCapacity(collection, std::vector<std::uint64_t>(middle, 0), 0, {});
    if (std::max(capacity.objects, metadata) + capacity.objects <= NativeFSJournal::kMaxCatalogObjects) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return low;
}

class JournalCatalogLimit : public riduve::testing::JournalFixture {};

TEST_F(JournalCatalogLimit, AboutFiveThousandFilesPersistAndOneMoreIsNoSpace) {
  const std::size_t empty = catalogFileLimit(NativeCollection{});
  EXPECT_GE(empty, 4900u);
  EXPECT_LE(empty, 5000u);
  auto& journal = open();
  // The seeded catalog plus new files up to the limit.
  State full = journal.state();
  State extra = flatState(catalogFileLimit(full.collection));
  for (auto& entry : extra.entries) {
    entry.id = full.nextID++;
    full.entries.push_back(entry);
  }
  EXPECT_EQ(errnoOf([&] { NativeFSJournal::checkLimits(NativeFSNamespace(full)); }), 0);
  State over = full;
  Entry one = over.entries.back();
  one.id = over.nextID++;
  one.name = "one more";
  over.entries.push_back(one);
  const auto before = journal.state().entries.size();
  EXPECT_EQ(errnoOf([&] { journal.persistState(over); }), ENOSPC);
  EXPECT_EQ(journal.state().entries.size(), before);
  journal.persistState(full);
  EXPECT_EQ(journal.state().entries.size(), full.entries.size());
}

// A change of files alone is counted against the counts kept of the state
// it changes, without walking the other entries: it meets the limits a
// whole state meets, follows the changes before it, and a refused change
// leaves the state as it was.
TEST_F(JournalCatalogLimit, FileChangesMeetTheLimitsOfTheWholeState) {
  auto& journal = open();
  State full = journal.state();
  const std::uint64_t temporary = full.nextID++;
  full.entries.push_back(folderEntry(temporary, ".TemporaryItems", NativeFSJournal::kRootID));
  State extra = flatState(catalogFileLimit(full.collection));
  for (auto& entry : extra.entries) {
    entry.id = full.nextID++;
    full.entries.push_back(entry);
  }
  journal.persistState(full);
  const auto root = NativeFSJournal::kRootID;
  const auto kept = journal.create("kept", false, temporary, 0644);
  const auto last = full.entries.back();
  journal.write(last.id, 0, crypto::Bytes(10, 0x33));
  const std::size_t entries = journal.state().entries.size();
  EXPECT_EQ(errnoOf([&] { journal.create("one more", false, root, 0644); }), ENOSPC);
  EXPECT_EQ(errnoOf([&] { journal.rename(kept.id, temporary, "kept", "kept", root, std::nullopt); }), ENOSPC);
  EXPECT_EQ(journal.state().entries.size(), entries);
  EXPECT_EQ(journal.lookup("kept", temporary).id, kept.id);
  // A file removed makes room for one more.
  journal.remove(last.id, last.name, root);
  journal.rename(kept.id, temporary, "kept", "kept", root, std::nullopt);
  EXPECT_EQ(errnoOf([&] { journal.create("one more", false, root, 0644); }), ENOSPC);
}

TEST_F(JournalCatalogLimit, FileChangesMeetThePathLimits) {
  auto& journal = open();
  const auto root = NativeFSJournal::kRootID;
  const auto kept = journal.create("kept", false, root, 0644);
  // 16 folders of 254 bytes and their separators leave 16 bytes for a
  // name.
  std::uint64_t deepest = root;
  for (int i = 0; i < 16; ++i) deepest = journal.create(std::string(254, 'd'), true, deepest, 0755).id;
  EXPECT_EQ(errnoOf([&] { journal.create(std::string(17, 'f'), false, deepest, 0644); }), ENAMETOOLONG);
  EXPECT_EQ(errnoOf([&] { journal.rename(kept.id, root, "kept", std::string(17, 'k'), deepest, std::nullopt); }),
            ENAMETOOLONG);
  journal.rename(kept.id, root, "kept", std::string(16, 'k'), deepest, std::nullopt);
  EXPECT_EQ(journal.lookup(std::string(16, 'k'), deepest).id, kept.id);
}

// ---- Installation and page collection ------------------------------------

class JournalInstallation : public riduve::testing::JournalFixture {
 protected:
  // A writer of its own in `directory`, outside any journal.
  std::unique_ptr<NativeFSJournalWriter> ownWriter(const fs::path& directory) {
    return std::make_unique<NativeFSJournalWriter>(
        NativeFSJournalStore(directory), std::make_unique<NativeFSJournalStore::Lease>(directory, true),
        std::make_unique<NativeCollectionStore>(directory, writer_->access()));
  }
  // A state of 1000 files that such a writer installs.
  State severalLeaves() {
    State state = flatState(1000);
    state.run = riduve::testing::kJournalRun;
    state.access = writer_->access().copy();
    state.collection = collection_;
    return state;
  }
  // The leaves below the root `root` (one level: fewer than 129 leaves).
  static std::set<crypto::Bytes> leavesOf(const NativeFSJournalWriter& writer, const crypto::Bytes& root) {
    const auto page = writer.pages().readPage(root);
    return std::set<crypto::Bytes>(page.children->begin(), page.children->end());
  }
};

TEST_F(JournalInstallation, FailedAnchorRenameKeepsNoTemporary) {
  const auto directory = makeDirectory(NativeFSJournalStore::kDirectoryName);
  fs::create_directory(directory / "anchor");
  std::ofstream(directory / "anchor" / "keep") << "x";
  NativeFSJournalWriter writer(NativeFSJournalStore(directory),
                               std::make_unique<NativeFSJournalStore::Lease>(directory, true),
                               std::make_unique<NativeCollectionStore>(directory, writer_->access()));
  EXPECT_EQ(errnoOf([&] { writer.install(State{}, {}); }), EIO);
  for (const auto& name : listing(directory)) EXPECT_EQ(name.rfind("anchor-", 0), std::string::npos) << name;
  EXPECT_TRUE(fs::exists(directory / "anchor" / "keep"));
}

// A write's content pages, the state's pages and the temporary anchor are
// synced in one round, all before any of them is linked; the page
// directories are synced after every link, and "content-durable" and the
// rename of the anchor come only after that. (The journal directory's own
// sync after the rename reports no step.) The first write of a new file
// also makes its new content directories' names durable in that last
// round, not in rounds of their own; a later write syncs only the pages'
// directories.
TEST_F(JournalInstallation, AWriteSyncsContentStateAndAnchorInOneRoundBeforeAnyLink) {
  open();
  journal_.reset();
  std::vector<std::pair<std::string, fs::path>> steps;
  std::optional<std::size_t> contentDurableAt;
  crypto::Bytes anchorBefore;
  auto hooks = this->hooks();
  hooks.boundary = [&](std::string_view label) {
    if (label != "content-durable") return;
    contentDurableAt = steps.size();
    EXPECT_EQ(fileBytes(directory_ / "anchor"), anchorBefore) << "the anchor moved before the pages were durable";
  };
  NativeFSJournal journal(context(), std::move(hooks), clock_);
  const auto created = journal.create("round.bin", false, NativeFSJournal::kRootID, 0644);
  anchorBefore = fileBytes(directory_ / "anchor");
  NativeProfile::setDurableStepHookForTesting(
      [&](std::string_view step, const fs::path& path) { steps.emplace_back(step, path); });
  journal.write(created.id, 0, crypto::Bytes(70000, 0x5A));
  NativeProfile::setDurableStepHookForTesting(nullptr);

  std::size_t firstLink = steps.size();
  std::set<fs::path> syncedIn;
  for (std::size_t at = 0; at < steps.size(); ++at) {
    if (steps[at].first == "linked") {
      firstLink = std::min(firstLink, at);
    } else if (steps[at].first == "file-synced") {
      EXPECT_LT(at, firstLink) << steps[at].second << " synced in a later round";
      syncedIn.insert(steps[at].second.parent_path());
    }
  }
  const auto content = directory_ / ("content-" + std::to_string(created.id)) / "chunks" / "collection-pages";
  const auto statePages = directory_ / "collection-pages";
  EXPECT_EQ(syncedIn, (std::set<fs::path>{content, statePages, directory_}));
  const auto anchorSynced = std::count_if(steps.begin(), steps.end(), [&](const auto& step) {
    return step.first == "file-synced" && step.second.parent_path() == directory_ &&
           step.second.filename().string().rfind("anchor-", 0) == 0;
  });
  EXPECT_EQ(anchorSynced, 1);
  // The directory syncs close the steps, after the last link.
  const auto directoriesSynced = [](const std::vector<std::pair<std::string, fs::path>>& taken) {
    std::set<fs::path> synced;
    auto it = taken.end();
    while (it != taken.begin() && (it - 1)->first == "directory-synced") synced.insert((--it)->second);
    EXPECT_EQ(std::count_if(taken.begin(), it, [](const auto& step) { return step.first == "directory-synced"; }), 0);
    return synced;
  };
  const auto entryDirectory = directory_ / ("content-" + std::to_string(created.id));
  EXPECT_EQ(directoriesSynced(steps),
            (std::set<fs::path>{content, statePages, directory_, entryDirectory, entryDirectory / "chunks"}));
  ASSERT_TRUE(contentDurableAt);
  EXPECT_EQ(*contentDurableAt, steps.size());
  EXPECT_EQ(journal.read(created.id, 0, 70000), crypto::Bytes(70000, 0x5A));

  steps.clear();
  anchorBefore = fileBytes(directory_ / "anchor");
  NativeProfile::setDurableStepHookForTesting(
      [&](std::string_view step, const fs::path& path) { steps.emplace_back(step, path); });
  journal.write(created.id, 0, crypto::Bytes(10, 0x5B));
  NativeProfile::setDurableStepHookForTesting(nullptr);
  EXPECT_EQ(directoriesSynced(steps), (std::set<fs::path>{content, statePages}));
}

TEST_F(JournalInstallation, PageCollectionKeepsExactlyWhatTheAnchorReaches) {
  auto& journal = open();
  const auto pages = directory_ / "collection-pages";
  const NativeCollectionStore store(directory_, writer_->access());
  const auto orphan = NativeProfile::hex(store.save({crypto::Bytes{1, 2, 3}, std::nullopt}));
  std::ofstream(pages / "notes.txt") << "not a page";
  journal.setAttributes(idOfName("small.txt"), 0600, std::nullopt);
  journal.awaitCollection();
  const auto names = listing(pages);
  EXPECT_FALSE(std::count(names.begin(), names.end(), orphan));
  EXPECT_TRUE(std::count(names.begin(), names.end(), "notes.txt"));
  // Everything left is reachable: a second collection removes nothing, and
  // the state loads.
  NativeJournalPages::collectGarbage(store, {fileBytes(directory_ / "anchor")});
  EXPECT_EQ(listing(pages), names);
  open();
  EXPECT_EQ(journal_->entry(idOfName("small.txt"))->mode, 0600u);
}

// A state of several leaves, changed at its end: the leaves before the
// change keep their pages, the loaded state is the new one, and the
// collection after it keeps exactly the new tree, syncing the directory
// only when it removed something.
TEST_F(JournalInstallation, UnchangedLeavesKeepTheirPagesAcrossInstallations) {
  const auto directory = makeDirectory(NativeFSJournalStore::kDirectoryName);
  const auto own = ownWriter(directory);
  NativeFSJournalWriter& writer = *own;
  State state = severalLeaves();
  const auto first = leavesOf(writer, writer.install(state, {}));
  ASSERT_GE(first.size(), 3u);
  writer.collectGarbage();
  const auto pagesBefore = listing(directory / "collection-pages");

  state.entries.back().name = "renamed at the end";
  const auto second = leavesOf(writer, writer.install(state, {}));
  std::vector<crypto::Bytes> shared;
  std::set_intersection(first.begin(), first.end(), second.begin(), second.end(), std::back_inserter(shared));
  EXPECT_EQ(shared.size(), first.size() - 1);
  const auto syncs = NativeProfile::syncCount();
  writer.collectGarbage();
  EXPECT_EQ(NativeProfile::syncCount(), syncs + 1);
  EXPECT_EQ(listing(directory / "collection-pages").size(), pagesBefore.size());
  writer.collectGarbage();
  EXPECT_EQ(NativeProfile::syncCount(), syncs + 1);

  const NativeCollectionStore pages(directory, writer_->access());
  EXPECT_EQ(NativeFSJournalStore::load(pages, fileBytes(directory / "anchor")).entries.back().name,
            "renamed at the end");
}

// A new modification time of the first entry (a touch) rewrites its own
// leaf and the root, whatever digits the times take: every later leaf
// keeps its page. Times whose shortest digits differ in number would
// otherwise move every later byte into other leaves.
TEST_F(JournalInstallation, ANewTimeOfTheFirstEntryKeepsEveryLaterLeaf) {
  const auto directory = makeDirectory(NativeFSJournalStore::kDirectoryName);
  const auto own = ownWriter(directory);
  NativeFSJournalWriter& writer = *own;
  State state = severalLeaves();
  const double base = 818875157.0;
  state.entries.front().modified = base + 0.123456789;
  auto before = leavesOf(writer, writer.install(state, {}));
  ASSERT_GE(before.size(), 3u);
  for (const double fraction : {0.5, 0.25, 0.1, 1.0 / 3.0, 0.000001, 0.79091, 0.9999999}) {
    state.entries.front().modified = base + fraction;
    const auto after = leavesOf(writer, writer.install(state, {}));
    std::vector<crypto::Bytes> shared;
    std::set_intersection(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(shared));
    EXPECT_EQ(shared.size(), before.size() - 1) << fraction;
    before = after;
  }
  const NativeCollectionStore pages(directory, writer_->access());
  EXPECT_EQ(NativeFSJournalStore::load(pages, fileBytes(directory / "anchor")).entries.front().modified,
            base + 0.9999999);
}

// What the collector is handed: after each installation, the pages of
// the tree it replaced that the new tree does not share; a listing of the
// directory only at first and after an installation that failed, when it
// finds exactly the failed installation's pages.
TEST_F(JournalInstallation, GarbageIsWhatEachInstallationLeftBehind) {
  const auto directory = makeDirectory(NativeFSJournalStore::kDirectoryName);
  const auto own = ownWriter(directory);
  NativeFSJournalWriter& writer = *own;
  State state = severalLeaves();
  const auto pages = directory / "collection-pages";
  const auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  bool listed = true;
  EXPECT_TRUE(writer.takeGarbage(&listed).empty());
  EXPECT_FALSE(listed);  // nothing installed yet

  writer.install(state, {});
  const auto first = sorted(listing(pages));
  EXPECT_TRUE(writer.takeGarbage(&listed).empty());
  EXPECT_TRUE(listed);
  EXPECT_TRUE(writer.takeGarbage(&listed).empty());
  EXPECT_FALSE(listed);

  state.entries.back().name = "renamed at the end";
  writer.install(state, {});
  const auto garbage = sorted(writer.takeGarbage(&listed));
  EXPECT_FALSE(listed);
  std::vector<std::string> ofFirst;
  std::set_intersection(garbage.begin(), garbage.end(), first.begin(), first.end(), std::back_inserter(ofFirst));
  ASSERT_FALSE(garbage.empty());
  EXPECT_EQ(ofFirst, garbage);
  EXPECT_LT(garbage.size(), first.size());  // the unchanged leaves stay
  NativeJournalPages::remove(pages, garbage);
  const auto second = sorted(listing(pages));
  EXPECT_TRUE(writer.unreachable(second).empty());

  // A failed rename leaves its new pages behind.
  fs::create_directory(directory / "anchor-blocked");
  fs::rename(directory / "anchor", directory / "anchor-kept");
  fs::rename(directory / "anchor-blocked", directory / "anchor");
  state.entries.back().name = "renamed again";
  EXPECT_EQ(errnoOf([&] { writer.install(state, {}); }), EIO);
  fs::remove(directory / "anchor");
  fs::rename(directory / "anchor-kept", directory / "anchor");
  EXPECT_TRUE(writer.takeGarbage(&listed).empty());
  EXPECT_TRUE(listed);
  const auto strays = writer.unreachable(listing(pages));
  EXPECT_FALSE(strays.empty());
  NativeJournalPages::remove(pages, strays);
  EXPECT_EQ(sorted(listing(pages)), second);
  EXPECT_EQ(NativeFSJournalStore::load(writer.pages(), fileBytes(directory / "anchor")).entries.back().name,
            "renamed at the end");
}

TEST_F(JournalInstallation, UnsafeCandidateStopsThePageSweep) {
  open();
  const auto pages = directory_ / "collection-pages";
  const std::string name(64, 'a');
  fs::create_symlink("/etc/hostname", pages / name);
  const NativeCollectionStore store(directory_, writer_->access());
  riduve::testing::expectValidation(
      [&] { NativeJournalPages::collectGarbage(store, {fileBytes(directory_ / "anchor")}); },
      NativeJournalPages::kUnit, NativeJournalPages::kSweepRefused);
  EXPECT_TRUE(fs::is_symlink(pages / name));
  // Persisting still succeeds; the collection failure is only logged.
  journal_->setAttributes(idOfName("small.txt"), 0600, std::nullopt);
  EXPECT_EQ(journal_->entry(idOfName("small.txt"))->mode, 0600u);
}

TEST_F(JournalInstallation, StoppedJournalRefusesChanges) {
  auto& journal = open();
  const auto small = idOfName("small.txt");
  journal.stop();
  EXPECT_EQ(errnoOf([&] { journal.setAttributes(small, 0600, std::nullopt); }), EBADF);
  EXPECT_EQ(errnoOf([&] { journal.create("new", false, NativeFSJournal::kRootID, 0644); }), EBADF);
  EXPECT_EQ(journal.entry(small)->mode, 0644u);
}

TEST_F(JournalInstallation, UncertainInstallationHoldsReleasesUntilALaterSuccess) {
  auto& journal = open();
  const auto file = journal.create("a.bin", false, NativeFSJournal::kRootID, 0644).id;
  journal.write(file, 0, crypto::Bytes(70000, 1));
  const auto chunks = directory_ / ("content-" + std::to_string(file)) / "chunks" / "collection-pages";
  const auto firstPages = listing(chunks);
  failAt("snapshot-installed");
  EXPECT_THROW(journal.write(file, 0, crypto::Bytes(70000, 2)), riduve::testing::StageFailure);
  EXPECT_FALSE(journal.reclamationSafe());
  // The first content's pages are still there: the disk may name either.
  const auto afterFailure = listing(chunks);
  for (const auto& page : firstPages) EXPECT_TRUE(std::count(afterFailure.begin(), afterFailure.end(), page));
  failAt("");
  journal.write(file, 0, crypto::Bytes(70000, 3));
  EXPECT_TRUE(journal.reclamationSafe());
  EXPECT_EQ(journal.read(file, 0, 4), crypto::Bytes(4, 3));
  journal.awaitCollection();
  // Only the current content's three leaves and their index path remain.
  EXPECT_EQ(listing(chunks).size(), 3u + 7u);
}

TEST_F(JournalInstallation, IdenticalStateStillInstallsSignalsAndRetries) {
  auto& journal = open();
  const auto anchor = fileBytes(directory_ / "anchor");
  const int changed = changed_, retries = retries_;
  journal.persistState(journal.state());
  EXPECT_NE(fileBytes(directory_ / "anchor"), anchor);
  EXPECT_EQ(changed_, changed + 1);
  EXPECT_EQ(retries_, retries + 1);
}

// Changes made on the state in place keep the texts of the entries they
// did not touch: after any mix of them, failed ones included (before the
// anchor moves and after), the stored text is a fresh encoding of the
// state in force, and the index answers for that state.
TEST_F(JournalInstallation, TheStoredTextIsAFreshEncodingAfterAMixOfChanges) {
  openSeeded();
  NativeFSJournal& journal = *journal_;
  // Enough entries for several leaves, so shifted and kept leaves mix.
  State many = journal.state();
  for (int i = 0; i < 400; ++i) {
    Entry entry = entryOf(small_);
    entry.id = many.nextID++;
    entry.name = std::string(150, 'n') + std::to_string(i);
    many.entries.push_back(entry);
  }
  journal.persistState(std::move(many));
  const NativeCollectionStore pages(directory_, writer_->access());
  const auto same = [&](const char* step) {
    EXPECT_EQ(pages.loadText(fileBytes(directory_ / "anchor")), journal.state().encode()) << step;
  };
  const auto failing = [&](const char* label, const std::function<void()>& change) {
    failAt(label);
    EXPECT_THROW(change(), riduve::testing::StageFailure) << label;
    failAt("");
  };
  const auto touch = [&](std::uint64_t id) {
    journal.setAttributes(id, std::nullopt, std::chrono::system_clock::now());
  };
  same("many entries");

  const auto file = journal.create("a", false, NativeFSJournal::kRootID, 0644).id;
  const auto folder = journal.create("d", true, NativeFSJournal::kRootID, 0755).id;
  journal.write(file, 0, crypto::Bytes{1});
  touch(small_);
  journal.setXattr("user.x", crypto::Bytes{1, 2}, file, 0);
  journal.rename(file, NativeFSJournal::kRootID, "a", "b", folder, std::nullopt);
  same("created, written, touched, attributed and moved");

  const auto mode = entryOf(file).mode;
  failing("snapshot-pages", [&] { journal.setAttributes(file, 0600, std::nullopt); });
  EXPECT_EQ(entryOf(file).mode, mode);
  touch(small_);
  same("another entry touched after a change failed before the anchor moved");

  failing("snapshot-installed", [&] { journal.rename(file, folder, "b", "c", folder, std::nullopt); });
  EXPECT_EQ(journal.lookup("b", folder).id, file);
  EXPECT_EQ(errnoOf([&] { journal.lookup("c", folder); }), ENOENT);
  touch(big_);
  same("another entry touched after a change failed once the anchor moved");

  failing("snapshot-pages", [&] { journal.create("e", false, NativeFSJournal::kRootID, 0644); });
  EXPECT_EQ(errnoOf([&] { journal.lookup("e", NativeFSJournal::kRootID); }), ENOENT);
  const auto e = journal.create("e", false, NativeFSJournal::kRootID, 0644).id;
  EXPECT_EQ(e, file + 2);
  EXPECT_EQ(errnoOf([&] {
              journal.setXattr("user.big", crypto::Bytes(NativeFSJournal::kMaxAttributeBytes + 1, 7), e, 0);
            }),
            E2BIG);
  EXPECT_TRUE(entryOf(e).xattrs.empty());
  journal.write(e, 0, crypto::Bytes(3, 4));
  journal.rename(e, NativeFSJournal::kRootID, "e", "b", folder, file);
  journal.remove(small_, "small.txt", NativeFSJournal::kRootID);
  same("moved over a file, a file removed");

  // A change made on a copy of the whole state, then in place again.
  editEntry(inner_, [](Entry& entry) { entry.mode = 0640; });
  touch(inner_);
  same("after a change of the whole state");
}

// ---- Crash stages ------------------------------------------------------

class JournalCrash : public riduve::testing::JournalFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(JournalCrash, ReopenedJournalHasTheOldOrTheNewStateNeverAMix) {
  const std::string stage = GetParam();
  auto& journal = open();
  const auto big = idOfName("big.bin");
  const auto remote = contentOf(journal.entry(big)->file->version);
  const crypto::Bytes patch(100, 0xEE);
  failAt(stage);
  EXPECT_THROW(journal.write(big, 1048576, patch), riduve::testing::StageFailure);
  failAt("");

  auto& reopened = open();
  const bool installed = stage == "snapshot-installed" || stage == "snapshot-durable";
  const auto entry = *reopened.entry(big);
  EXPECT_EQ(entry.content.has_value(), installed);
  crypto::Bytes expected = remote;
  if (installed) std::copy(patch.begin(), patch.end(), expected.begin() + 1048576);
  EXPECT_EQ(reopened.read(big, 0, expected.size()), expected);

  // The next persistence and the first background pass leave no page or
  // chunk that nothing reaches.
  reopened.setAttributes(big, 0600, std::nullopt);
  reopened.awaitCollection();
  reopened.sweepContentStores();
  const NativeCollectionStore pages(directory_, writer_->access());
  const auto pageNames = listing(directory_ / "collection-pages");
  NativeJournalPages::collectGarbage(pages, {fileBytes(directory_ / "anchor")});
  EXPECT_EQ(listing(directory_ / "collection-pages"), pageNames);
  const auto content = directory_ / ("content-" + std::to_string(big));
  if (fs::exists(content / "chunks" / "collection-pages")) {
    const auto chunkNames = listing(content / "chunks" / "collection-pages");
    NativeFSContentStore store(content, writer_->access(), [](std::string_view) {});
    std::vector<NativeFSContentStore::Snapshot> keep;
    if (entry.content) keep.push_back({entry.content->size, entry.content->root});
    store.collectChunks(keep);
    EXPECT_EQ(listing(content / "chunks" / "collection-pages"), chunkNames);
  }
}

// A kill at every durable step in turn (each page synced and linked, each
// directory sync, each stage label) while a process creates a file, writes
// it in three calls, then rewrites it in place (a cut inside it and the
// writes after it, one change). The process runs once and stops itself at
// each step, every thread with it; the journal's folder is then copied as
// a kill at that moment would leave it (a kill takes nothing more from the
// disk than a stop does), and the copy is loaded before the process goes
// on. The load always succeeds, the file is there once its creation
// returned, every write that returned reads back byte for byte, and the
// one cut short is there whole or not at all: never the cut without the
// writes that follow it.
class JournalKill : public riduve::testing::JournalFixture {};

TEST_F(JournalKill, AKillAtAnyStepKeepsEveryWriteThatReturned) {
  open();
  journal_.reset();
  const crypto::Bytes first(32768 + 11, 0x11), second(40000, 0x22), third(5, 0x33), rewritten(7, 0x44);
  struct Step {
    std::int64_t offset;
    const crypto::Bytes* bytes;
    std::optional<NativeFSJournal::Cut> cut;
  };
  const std::vector<Step> writes = {
      {0, &first, std::nullopt}, {40000, &second, std::nullopt}, {200000, &third, std::nullopt},
      {32765, &rewritten, NativeFSJournal::Cut{32770, 32770}}};
  // The file once the first `count` writes are in.
  const auto contentAfter = [&](std::size_t count) {
    crypto::Bytes content;
    for (std::size_t i = 0; i < count; ++i) {
      const Step& step = writes[i];
      if (step.cut) {
        content.resize(step.cut->keep);
        content.resize(step.cut->size, 0);
      }
      const auto end = static_cast<std::size_t>(step.offset) + step.bytes->size();
      if (content.size() < end) content.resize(end);
      std::copy(step.bytes->begin(), step.bytes->end(), content.begin() + step.offset);
    }
    return content;
  };
  // What a journal loaded from `directory` holds, given the calls that had
  // returned ("c" for the creation, a "w" for each write) at the kill.
  const auto check = [&](const fs::path& directory, const std::string& returned, int step) {
    auto at = context();
    at.journalDirectory = directory;
    NativeFSJournal reopened(std::move(at), hooks(), clock_);
    const auto found = reopened.children(NativeFSJournal::kRootID);
    const auto file = std::find_if(found.begin(), found.end(), [](const Entry& e) { return e.name == "k.bin"; });
    if (returned.empty()) {
      // A creation that did not return may or may not have taken effect.
      if (file != found.end()) {
        EXPECT_EQ(file->size, 0u) << "step " << step;
      }
    } else if (file == found.end()) {
      ADD_FAILURE() << "step " << step << ": the file is gone after its creation returned";
      return;
    } else {
      // The writes that returned, and the one after them whole or not.
      const std::size_t done = returned.size() - 1;
      const auto content = reopened.read(file->id, 0, 1 << 20);
      EXPECT_TRUE(content == contentAfter(done) || (done < writes.size() && content == contentAfter(done + 1)))
          << "step " << step << ", after " << done << " writes";
    }
    // The loaded journal takes changes again.
    if (file != found.end()) reopened.remove(file->id, "k.bin", NativeFSJournal::kRootID);
    reopened.pruneContentDirectories();
  };

  int reports[2];
  ASSERT_EQ(::pipe(reports), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(reports[0]);
    // One step at a time, from whichever thread reports it: the process is
    // stopped, and continued, before another step may stop it.
    std::mutex stepping;
    const auto stop = [&] {
      std::lock_guard lock(stepping);
      if (::write(reports[1], "s", 1) != 1) ::_exit(2);
      ::kill(::getpid(), SIGSTOP);
    };
    NativeProfile::setDurableStepHookForTesting([&](std::string_view, const fs::path&) { stop(); });
    auto hooks = this->hooks();
    hooks.boundary = [&](std::string_view label) {
      if (label != "chunk-read") stop();
    };
    NativeFSJournal journal(context(), std::move(hooks), clock_);
    const auto created = journal.create("k.bin", false, NativeFSJournal::kRootID, 0644);
    if (::write(reports[1], "c", 1) != 1) ::_exit(2);
    for (const auto& step : writes) {
      const NativeFSJournal::Extent extent{step.offset, crypto::ByteView(*step.bytes)};
      journal.write(created.id, {.cut = step.cut, .extents = std::span(&extent, 1)});
      if (::write(reports[1], "w", 1) != 1) ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(reports[1]);
  // A failed assertion leaves the loop with the process perhaps stopped.
  struct EndChild {
    pid_t pid;
    int reports;
    ~EndChild() {
      ::close(reports);
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } ending{child, reports[0]};

  // The folder's name is part of what its pages are sealed with.
  const fs::path copy = root_ / "killed" / NativeFSJournalStore::kDirectoryName;
  fs::create_directory(copy.parent_path());
  std::string returned;
  int steps = 0;
  char report = 0;
  while (::read(reports[0], &report, 1) == 1) {
    if (report != 's') {
      returned += report;
      continue;
    }
    ++steps;
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << "step " << steps << ": status " << status;
    // What the process reported before it stopped came before the kill.
    int waiting = 0;
    ASSERT_EQ(::ioctl(reports[0], FIONREAD, &waiting), 0);
    for (; waiting > 0; --waiting) {
      ASSERT_EQ(::read(reports[0], &report, 1), 1);
      ASSERT_NE(report, 's');
      returned += report;
    }
    fs::copy(directory_, copy, fs::copy_options::recursive);
    try {
      check(copy, returned, steps);
    } catch (const std::exception& error) {
      FAIL() << "step " << steps << ", after \"" << returned << "\" returned: " << error.what();
    }
    fs::remove_all(copy);
    ASSERT_EQ(::kill(child, SIGCONT), 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ending.pid = 0;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(returned, "cwwww");
  EXPECT_GT(steps, 0);
  check(directory_, returned, steps + 1);
}

INSTANTIATE_TEST_SUITE_P(Stages, JournalCrash,
                         ::testing::Values("base-content", "content-durable", "snapshot-pages", "snapshot-installed",
                                           "snapshot-durable"));

}  // namespace
}  // namespace riduve

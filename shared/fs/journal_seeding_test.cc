// Seeding the journal from a connected account, end to end against a
// development service: first seed, a current journal left alone, a newer
// catalog frame exchanging the journal, and stale journals that must stay.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/account/account_client.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/test_support.h"
#include "shared/fs/journal_store.h"
#include "shared/fs/namespace_index.h"
#include "shared/fs/testing/journal_installation.h"
#include "shared/fs/testing/lease_holder.h"
#include "shared/fs/testing/tree_snapshot.h"
#include "shared/storage/collection_store.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using riduve::testing::JournalInstallation;
using riduve::testing::idOf;
using riduve::testing::refusesAsPending;
using riduve::testing::treeSnapshot;
using State = NativeFSJournalStore::State;

class JournalSeeding : public ::testing::Test {
 protected:
  NativeFSJournalStore store() { return NativeFSJournalStore(installation_.journalDirectory()); }
  const Uuid& run() { return installation_.client().installationID(); }

  void seed(const JournalInstallation::Snapshot& snapshot) {
    store().seed(snapshot.checkpoint, snapshot.access, snapshot.collection, installation_.client());
  }
  State load(const NativeDeviceAccess& access) { return store().loadState(run(), access); }

  // Replaces the live journal's state, as the daemon does after a change.
  void install(const State& state) {
    const auto journal = installation_.journalDirectory();
    NativeCollectionStore pages(journal, state.access);
    auto root = NativeFSJournalStore::store(pages, state);
    fs::remove(journal / "anchor");
    NativeProfile::createFile(root, journal / "anchor");
  }

  // Names in the state directory that begin with `prefix`.
  std::vector<std::string> named(std::string_view prefix) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(installation_.stateDirectory())) {
      auto name = item.path().filename().string();
      if (name.starts_with(prefix)) names.push_back(name);
    }
    return names;
  }

  // A newer catalog frame: one folder with a file, one file at the root.
  void publishNewerFrame() {
    installation_.publish({{idOf(0xF1, 1), {}, "Photos"}},
                          {{idOf(0xA1, 1), idOf(0xF1, 1), "beach.jpg", 300}, {idOf(0xA1, 2), {}, "notes.txt", 12}});
  }

  JournalInstallation installation_;
};

TEST_F(JournalSeeding, SeedsAJournalThatLoadsAndLeavesACurrentOneAlone) {
  const auto state = installation_.stateDirectory();
  // An interrupted recovery's leftovers go; a journal kept by an earlier
  // recovery stays.
  fs::create_directory(state / ".fskit-seed-0A3F9C1E-0000-4000-8000-000000000000");
  std::ofstream(state / ".fskit-seed-0A3F9C1E-0000-4000-8000-000000000000" / "page") << "x";
  std::ofstream(state / ".fskit-seed-stray") << "y";
  fs::create_directory(state / "fskit-before-recovery-6B29FC40-CA47-4C6A-9B5E-0D3C2A1B0F9E");

  auto snapshot = installation_.snapshot();
  seed(snapshot);

  auto loaded = load(snapshot.access);
  EXPECT_EQ(loaded.run, run());
  EXPECT_EQ(loaded.collection, snapshot.collection);
  EXPECT_TRUE(loaded.access.sharesJournal(snapshot.access));
  EXPECT_EQ(fs::file_size(installation_.journalDirectory() / "writer.lock"), 0u);
  EXPECT_TRUE(named(".fskit-seed-").empty());
  EXPECT_EQ(named("fskit-before-recovery-"),
            std::vector<std::string>{"fskit-before-recovery-6B29FC40-CA47-4C6A-9B5E-0D3C2A1B0F9E"});

  // Reading the account writes session files; read it before the tree is
  // taken.
  auto other = installation_.snapshot();
  const auto before = treeSnapshot(state);
  seed(snapshot);
  EXPECT_EQ(treeSnapshot(state), before);

  // A journal that appeared meanwhile is never replaced by a first seed.
  EXPECT_EQ(riduve::testing::errnoOf([&] { store().recover(snapshot.collection, run(), snapshot.access, nullptr); }),
            EEXIST);
  EXPECT_EQ(treeSnapshot(state), before);

  // The collection must stand on the snapshot's checkpoint.
  other.collection.checkpoint.catalogFrame.push_back(0);
  riduve::testing::expectValidation([&] { seed(other); }, NativeFSJournalStore::kUnit,
                                    NativeFSJournalStore::kSeedCheckpoint);
  EXPECT_EQ(treeSnapshot(state), before);
}

TEST_F(JournalSeeding, ANewerCatalogFrameExchangesTheJournalAndKeepsTheOldOne) {
  auto first = installation_.snapshot();
  seed(first);
  const auto previous = treeSnapshot(installation_.journalDirectory());

  publishNewerFrame();
  auto second = installation_.snapshot();
  ASSERT_NE(second.checkpoint.catalogFrame, first.checkpoint.catalogFrame);

  // A collection that lost an object is not the one its checkpoint names.
  auto damaged = installation_.snapshot();
  ASSERT_FALSE(damaged.collection.metadata.empty());
  damaged.collection.metadata.pop_back();
  const auto unchanged = treeSnapshot(installation_.stateDirectory());
  riduve::testing::expectValidation(
      [&] { store().recover(damaged.collection, run(), damaged.access, &first.access); }, NativeFSJournalStore::kUnit,
      NativeFSJournalStore::kSeedProjection);
  EXPECT_EQ(treeSnapshot(installation_.stateDirectory()), unchanged);

  seed(second);

  auto loaded = load(second.access);
  EXPECT_EQ(loaded.collection, second.collection);
  NativeFSNamespace index(loaded);
  std::vector<std::string> paths;
  for (const auto& entry : index.entries()) paths.push_back(index.path(entry));
  EXPECT_EQ(paths, (std::vector<std::string>{"Photos", "Photos/beach.jpg", "notes.txt"}));

  const auto kept = named("fskit-before-recovery-");
  ASSERT_EQ(kept.size(), 1u);
  const auto uuid = kept[0].substr(std::string("fskit-before-recovery-").size());
  ASSERT_TRUE(Uuid::parse(uuid));
  EXPECT_EQ(Uuid::parse(uuid)->text(), uuid);
  const auto keptJournal = installation_.stateDirectory() / kept[0] / "fskit-journal";
  EXPECT_EQ(treeSnapshot(keptJournal), previous);
  EXPECT_EQ(NativeFSJournalStore(keptJournal).loadState(run(), first.access).collection.checkpoint,
            first.checkpoint);
  EXPECT_TRUE(named(".fskit-seed-").empty());

  // An older snapshot does not descend from the journal's checkpoint.
  const auto before = treeSnapshot(installation_.stateDirectory());
  EXPECT_THROW(seed(first), NativeFailure);
  EXPECT_EQ(treeSnapshot(installation_.stateDirectory()), before);
}

TEST_F(JournalSeeding, AStaleJournalWithChangesOrInUseStaysAsItIs) {
  auto first = installation_.snapshot();
  seed(first);
  const auto clean = load(first.access);
  publishNewerFrame();
  auto second = installation_.snapshot();

  auto changed = clean;
  NativeFSJournalRecords::Entry draft;
  draft.id = changed.nextID++;
  draft.name = "draft.txt";
  draft.linked = true;
  draft.mode = 0644;
  draft.content = NativeFSContentSnapshot{0, std::nullopt};
  changed.entries.push_back(draft);
  install(changed);
  auto before = treeSnapshot(installation_.stateDirectory());
  EXPECT_TRUE(refusesAsPending([&] { seed(second); }));
  EXPECT_EQ(treeSnapshot(installation_.stateDirectory()), before);

  install(clean);
  {
    riduve::testing::LeaseHolder holder(installation_.journalDirectory());
    ASSERT_TRUE(holder.held());
    before = treeSnapshot(installation_.stateDirectory());
    EXPECT_TRUE(refusesAsPending([&] { seed(second); }));
    EXPECT_EQ(treeSnapshot(installation_.stateDirectory()), before);
  }

  // Clean and free, the same journal is replaced.
  seed(second);
  EXPECT_EQ(load(second.access).collection, second.collection);
  EXPECT_EQ(named("fskit-before-recovery-").size(), 1u);
}

}  // namespace
}  // namespace riduve

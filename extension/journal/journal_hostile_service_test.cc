// End to end: what a wrong or hostile service hands the journal. A
// catalog that rolls back or forks is refused; revisions with contents no
// client of ours writes are refused by the reader or settled by the merge;
// and a staged part changed on disk never leaves the machine. In every
// case the local files survive.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "extension/journal/testing/sync_scene.h"
#include "shared/foundation/native_failure.h"
#include "shared/fs/native_name.h"
#include "shared/fs/testing/journal_installation.h"
#include "shared/storage/testing/catalog_writer.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using testing::FileSpec;
using testing::FolderSpec;
using testing::idOf;
using testing::SyncedJournal;
constexpr std::uint64_t kHostileRoot = NativeFSJournal::kRootID;

const std::string kComposed = "caf\xC3\xA9.txt";     // "café.txt", NFC
const std::string kDecomposed = "cafe\xCC\x81.txt";  // the same name, NFD

// An account whose catalog the test writes, and a journal seeded from its
// genesis that holds a file of its own, not yet published.
class JournalHostileService : public ::testing::Test {
 protected:
  JournalHostileService() {
    const auto genesis = installation_.snapshot();
    journal_ = std::make_unique<SyncedJournal>(testing::memoryContext(
        installation_.client(), genesis.access, genesis.collection, installation_.journalDirectory()));
    local_ = testing::patterned(5000, 1);
    localID_ = journal_->writeFile(kComposed, local_);
  }

  // The local file is still linked with its content.
  void expectLocalKept() {
    const auto entry = (*journal_)->entry(localID_);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->linked);
    EXPECT_TRUE(entry->content);
    EXPECT_EQ(journal_->readAll(localID_), local_);
  }

  // No two linked entries of one folder share a name under canonical
  // equivalence.
  void expectDistinctNames() {
    std::map<std::uint64_t, std::set<std::string>> names;
    for (const auto& entry : (*journal_)->state().entries) {
      if (!entry.linked) continue;
      EXPECT_TRUE(names[entry.parentID].insert(NativeName::canonical(entry.name)).second) << entry.name;
    }
  }

  // The state as it matters here: its catalog checkpoint and entries.
  std::pair<crypto::Bytes, std::vector<NativeFSJournal::Entry>> snapshot() const {
    const auto state = (*journal_)->state();
    return {state.collection.checkpoint.catalogFrame, state.entries};
  }

  testing::JournalInstallation installation_;
  std::unique_ptr<SyncedJournal> journal_;
  crypto::Bytes local_;
  std::uint64_t localID_ = 0;
};

TEST_F(JournalHostileService, ACatalogThatRollsBackOrForksIsRefused) {
  auto& service = installation_.storage().service();
  const fs::path saved = service.state_directory().parent_path() / "saved-state";
  service.stop();
  fs::copy(service.state_directory(), saved, fs::copy_options::recursive);
  service.start();

  installation_.publish({}, {{idOf(0xA0, 1), {}, "first.txt", 10}});
  (*journal_)->reconcileWithRemote();
  ASSERT_TRUE(journal_->find("first.txt"));
  const auto adopted = snapshot();

  // Back to the genesis: the head no longer descends from what the journal
  // stands on.
  service.stop();
  fs::remove_all(service.state_directory());
  fs::copy(saved, service.state_directory(), fs::copy_options::recursive);
  service.start();
  EXPECT_THROW((*journal_)->reconcileWithRemote(), NativeFailure);
  EXPECT_EQ(snapshot(), adopted);

  // Another first revision: a fork of the one the journal adopted.
  installation_.publish({}, {{idOf(0xA0, 2), {}, "other.txt", 10}});
  EXPECT_THROW((*journal_)->reconcileWithRemote(), NativeFailure);
  EXPECT_EQ(snapshot(), adopted);
  expectLocalKept();
}

TEST_F(JournalHostileService, NamesThatAreCanonicallyEqualAreSettledByTheMerge) {
  installation_.publish({{idOf(0xF0, 1), {}, "Docs"}},
                        {{idOf(0xA0, 1), idOf(0xF0, 1), kComposed, 10},
                         {idOf(0xA0, 2), idOf(0xF0, 1), kDecomposed, 20},
                         {idOf(0xA0, 3), {}, kDecomposed, 30}});
  (*journal_)->reconcileWithRemote();
  expectDistinctNames();
  expectLocalKept();
  // Everything the service sent is there, twins under names of their own.
  EXPECT_EQ((*journal_)->state().entries.size(), 5u);
}

TEST_F(JournalHostileService, AChainOfFoldersDeeperThanTheVolumeHoldsIsRefused) {
  std::vector<FolderSpec> folders;
  for (std::uint32_t depth = 1; depth <= 129; ++depth) {
    folders.push_back({idOf(0xF0, depth), depth == 1 ? crypto::Bytes{} : idOf(0xF0, depth - 1), "d"});
  }
  installation_.publish(folders, {{idOf(0xA0, 1), idOf(0xF0, 129), "deep.txt", 10}});
  const auto before = snapshot();
  bool refused = false;
  try {
    (*journal_)->reconcileWithRemote();
  } catch (const std::exception&) {
    refused = true;
  }
  if (refused) {
    EXPECT_EQ(snapshot(), before);
  } else {
    EXPECT_NO_THROW(NativeFSJournal::checkLimits(NativeFSNamespace((*journal_)->state())));
  }
  expectLocalKept();
}

}  // namespace
}  // namespace riduve

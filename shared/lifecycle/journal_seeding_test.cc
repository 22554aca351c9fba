// End-to-end: a recovery through the journal-seeding setup leaves the
// joining installation with a journal of the recovered account.
#include "shared/lifecycle/journal_seeding.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "shared/account/testing/connected_account.h"
#include "shared/fs/journal_store.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using testing::ConnectedAccount;

// Every file under `directory` with its modification time and size.
std::map<std::string, std::pair<fs::file_time_type, std::uintmax_t>> filesUnder(const fs::path& directory) {
  std::map<std::string, std::pair<fs::file_time_type, std::uintmax_t>> files;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), directory).string()] = {entry.last_write_time(), entry.file_size()};
    }
  }
  return files;
}

TEST(JournalSeedingTest, RecoveredInstallationHasTheAccountsJournal) {
  ConnectedAccount account;
  const NativeRecoverySetup setup = journalSeedingSetup();
  auto second = account.joinByRecovery(setup);

  const fs::path journal = second->stateDirectory() / NativeFSJournalStore::kDirectoryName;
  const NativeFSJournalStore store(journal);
  const NativeFSJournalStore::State state = store.loadState(second->installationID(), second->snapshot().access);
  EXPECT_EQ(state.collection.checkpoint.catalogFrame, second->snapshot().checkpoint.catalogFrame);
  EXPECT_EQ(second->device().identity.account, account.first().device().identity.account);

  // The hook converges: running it again for the same snapshot keeps the
  // journal as it is and leaves no work directory behind.
  const auto before = filesUnder(second->stateDirectory());
  setup.runSeedJournal(second->client(), second->snapshot());
  EXPECT_EQ(filesUnder(second->stateDirectory()), before);
  for (const auto& entry : fs::directory_iterator(second->stateDirectory())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(NativeFSJournalStore::kSeedPrefix))
        << entry.path();
  }
}

}  // namespace
}  // namespace riduve

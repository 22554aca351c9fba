// The storage reset against the development service (on a free port): a
// deleted storage settles the journal's pending attempt, publishes the
// begin revision and purges the metadata cache, after which the service
// reports the storage as live again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "extension/journal/journal.h"
#include "extension/journal/remote_adapters.h"
#include "extension/publication/catalog_revision.h"
#include "extension/publication/testing/revision_scene.h"
#include "shared/account/account_client.h"
#include "shared/foundation/native_failure.h"
#include "shared/fs/fs_context.h"
#include "shared/fs/journal_store.h"
#include "shared/storage/metadata_cache.h"
#include "shared/storage/testing/storage_service.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using Change = NativeCatalogRevision::Change;
using Stage = NativeStorageTimeline::Stage;

std::vector<std::string> purposes(const std::vector<nlohmann::json>& log) {
  std::vector<std::string> found;
  for (const auto& entry : log) found.push_back(entry.value("purpose", ""));
  return found;
}

class JournalResetService : public ::testing::Test {
 protected:
  JournalResetService() : client_(service_.deviceClient()), access_(service_.account().access()) {
    service_.control("/dev/grant",
                     {{"account", service_.accountHex()}, {"allowance", 10'000'000'000}, {"end", 4'000'000'000}});
    crypto::Bytes content(300'000);
    std::mt19937 random(3);
    for (auto& byte : content) byte = static_cast<std::uint8_t>(random());
    const auto genesis = client_->fetchCollection(service_.genesis());
    const auto mutation = NativeCatalogRevision::prepare(
        Change::content(access_.rootDirectoryID, "report.pdf", std::nullopt, scratch_.payload(content)), genesis,
        access_, scratch_.fresh("operation"));
    published_ = client_->commitMutation(mutation).value_or(NativeCollection{});
  }

  // A journal of the installation, whose remote side is the real one. The
  // head never moves away in these tests, so the adapter has no need to
  // reconnect.
  std::shared_ptr<NativeFSJournal> openJournal() {
    NativeFSContext context;
    context.run = Uuid::random();
    context.access = access_.copy();
    context.collection = published_;
    // The service owns the account client; the context only refers to it.
    context.account = std::shared_ptr<NativeAccountClient>(std::shared_ptr<void>(), &service_.client());
    context.journalDirectory = journalRoot_.fresh("state") / NativeFSJournalStore::kDirectoryName;
    context.transferBudget = &service_.client().transferBudget();
    NativeFSHTTPRemote::Installation installation;
    installation.currentAccess = [access = std::make_shared<NativeDeviceAccess>(access_.copy())] {
      return access->copy();
    };
    installation.reconnect = [](const NativeDeviceAccess&, const NativeCheckpoint&) -> NativeAccountSnapshot {
      throw NativeFailure::unavailable();
    };
    journalDirectory_ = context.journalDirectory;
    return std::make_shared<NativeFSJournal>(
        NativeFSJournal::Context{context.run, context.access.copy(), context.collection, context.journalDirectory},
        makeRemoteHooks(context, std::move(installation), {}, service_.clock()));
  }

  void setStage(const std::string& stage) {
    service_.control("/dev/timeline", {{"account", service_.accountHex()},
                                       {"stage", stage},
                                       {"endsAt", 0},
                                       {"pausesAt", 0},
                                       {"freezesAt", 0},
                                       {"deletesAt", 0}});
  }

  // Entries of the metadata cache the installation's clients share.
  std::size_t cachedObjects() {
    const fs::path directory = service_.client().directory() / NativeMetadataCache::directoryName;
    if (!fs::exists(directory)) return 0;
    return static_cast<std::size_t>(std::count_if(fs::directory_iterator(directory), fs::directory_iterator(),
                                                  [](const fs::directory_entry& item) {
                                                    return item.path().filename().string().starts_with("v1-");
                                                  }));
  }

  std::size_t stagingDirectories() const {
    std::size_t count = 0;
    for (const auto& item : fs::directory_iterator(journalDirectory_)) {
      if (item.is_directory() && Uuid::parse(item.path().filename().string())) ++count;
    }
    return count;
  }

  testing::StorageService service_;
  std::unique_ptr<NativeStorageClient> client_;
  NativeDeviceAccess access_;
  testing::RevisionScratch scratch_;
  testing::RevisionScratch journalRoot_;
  NativeCollection published_;
  fs::path journalDirectory_;
};

TEST_F(JournalResetService, ADeletedStorageSettlesTheAttemptAndPublishesTheBeginRevision) {
  auto journal = openJournal();
  const auto report = journal->lookup("report.pdf", NativeFSJournal::kRootID);
  // A new file whose upload was prepared but never sent.
  const auto notes = journal->create("notes.txt", false, NativeFSJournal::kRootID, 0644);
  journal->write(notes.id, 0, crypto::Bytes(5000, 0x6E));
  auto state = journal->state();
  state.prepared = journal->preparePayload(*journal->entry(notes.id));
  state.upload = NativeFSJournal::Upload{notes.id, 1, notes.id};
  journal->persistState(std::move(state));
  ASSERT_GT(cachedObjects(), 0u) << "catalog reads fill the cache";

  setStage("deleted");
  service_.takeStorageLog();
  journal->checkStorageTimeline();

  // The stage; the attempt asked about, cancelled, asked about again; the
  // stage once more; the begin revision published; usage and the stage
  // read afresh.
  const auto log = purposes(service_.takeStorageLog());
  ASSERT_GE(log.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 5),
            (std::vector<std::string>{"timeline", "result", "cancel", "result", "timeline"}));
  EXPECT_EQ(std::count(log.begin(), log.end(), "prepare"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "publish"), 1);
  EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()), (std::vector<std::string>{"state", "timeline"}));

  const auto after = journal->state();
  EXPECT_TRUE(after.collection.entries.empty());
  EXPECT_FALSE(after.prepared);
  EXPECT_FALSE(after.upload);
  EXPECT_NE(after.collection.checkpoint, published_.checkpoint);
  EXPECT_FALSE(journal->entry(report.id)) << "only the old storage held it";
  const auto kept = journal->entry(notes.id);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->linked);
  EXPECT_TRUE(kept->content);
  EXPECT_FALSE(kept->file);
  EXPECT_EQ(stagingDirectories(), 0u);
  EXPECT_EQ(cachedObjects(), 0u);

  // The service is past the deletion, and the journal read it afresh.
  ASSERT_TRUE(journal->remoteTimeline());
  EXPECT_EQ(journal->remoteTimeline()->stage, Stage::none);
  ASSERT_TRUE(journal->remoteUsage());
  EXPECT_EQ(journal->remoteUsage()->current, 0u);

  // The next check finds nothing to do.
  journal->checkStorageTimeline();
  EXPECT_EQ(purposes(service_.takeStorageLog()).size(), 1u) << "only the timeline read";
}

}  // namespace
}  // namespace riduve

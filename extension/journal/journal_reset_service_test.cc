// The storage reset against the development service (on a free port): a
// deleted storage settles the journal's pending attempt, publishes the
// begin revision and purges the metadata cache, after which the service
// reports the storage as live again; a journal stopped on the way finishes
// with the same begin revision.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "extension/journal/journal.h"
#include "extension/journal/remote_adapters.h"
#include "extension/publication/catalog_revision.h"
#include "extension/publication/testing/revision_scene.h"
#include "shared/account/account_client.h"
#include "shared/foundation/test_support.h"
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

  // A journal of the installation, whose remote side is the real one; it
  // reconnects by reading the account's head afresh with its access.
  // With `stopAt`, the journal's boundary hook fails at that label; a
  // journal opened again reuses the directory of the first.
  std::shared_ptr<NativeFSJournal> openJournal(const std::string& stopAt = "") {
    NativeFSContext context;
    context.run = run_;
    context.access = access_.copy();
    context.collection = published_;
    // The service owns the account client; the context only refers to it.
    context.account = std::shared_ptr<NativeAccountClient>(std::shared_ptr<void>(), &service_.client());
    context.journalDirectory = journalDirectory_.empty()
                                   ? journalRoot_.fresh("state") / NativeFSJournalStore::kDirectoryName
                                   : journalDirectory_;
    context.transferBudget = &service_.client().transferBudget();
    NativeFSHTTPRemote::Installation installation;
    installation.currentAccess = [access = std::make_shared<NativeDeviceAccess>(access_.copy())] {
      return access->copy();
    };
    installation.reconnect = [this](const NativeDeviceAccess& access, const NativeCheckpoint&) {
      auto [fresh, head] = service_.client().refreshAccess(access);
      NativeStorageClient reader(service_.client().endpoint(), service_.client(), fresh.copy(),
                                 service_.installation().directory());
      auto collection = reader.loadCollection(head);
      return NativeAccountSnapshot(std::move(head), std::move(fresh), std::move(collection));
    };
    journalDirectory_ = context.journalDirectory;
    auto hooks = makeRemoteHooks(context, std::move(installation), {}, service_.clock());
    hooks.boundary = [stopAt](std::string_view label) {
      if (label == stopAt) throw std::runtime_error("stopped at " + stopAt);
    };
    return std::make_shared<NativeFSJournal>(
        NativeFSJournal::Context{context.run, context.access.copy(), context.collection, context.journalDirectory},
        std::move(hooks));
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

  void resumeAfterStopAt(const std::string& label, bool deletedAgain);

  nlohmann::json serviceState() {
    return service_.control("/dev/state", {{"account", service_.accountHex()}}).at("state");
  }

  std::size_t stagingDirectories() const {
    std::size_t count = 0;
    for (const auto& item : fs::directory_iterator(journalDirectory_)) {
      if (item.is_directory() && Uuid::parse(item.path().filename().string())) ++count;
    }
    return count;
  }

  // Every step here waits on the service: a step that never returns fails
  // the test.
  const testing::HangGuard guard_{std::chrono::seconds(300)};
  testing::StorageService service_;
  std::unique_ptr<NativeStorageClient> client_;
  NativeDeviceAccess access_;
  testing::RevisionScratch scratch_;
  testing::RevisionScratch journalRoot_;
  NativeCollection published_;
  fs::path journalDirectory_;
  const Uuid run_ = Uuid::random();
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

// A journal stopped at `label` and opened again on its directory: the next
// check finishes the reset with the same begin revision, published once.
void JournalResetService::resumeAfterStopAt(const std::string& label, bool deletedAgain) {
  auto journal = openJournal(label);
  setStage("deleted");
  const auto catalogNumber = serviceState()["catalogNumber"].get<std::int64_t>();
  service_.takeStorageLog();
  EXPECT_THROW(journal->checkStorageTimeline(), std::runtime_error);
  const auto begin = journal->state().prepared;
  ASSERT_TRUE(begin);
  EXPECT_EQ(stagingDirectories(), 1u);
  journal.reset();
  if (deletedAgain) setStage("deleted");

  journal = openJournal();
  journal->checkStorageTimeline();
  const auto state = journal->state();
  EXPECT_FALSE(state.prepared);
  EXPECT_EQ(state.collection, NativeCollection::fromJson(begin->expectedCollection));
  EXPECT_EQ(stagingDirectories(), 0u);
  EXPECT_EQ(cachedObjects(), 0u);
  const auto log = purposes(service_.takeStorageLog());
  EXPECT_EQ(std::count(log.begin(), log.end(), "prepare"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "publish"), 1);
  EXPECT_EQ(serviceState()["catalogNumber"].get<std::int64_t>(), catalogNumber + 1) << "one begin revision";
}

TEST_F(JournalResetService, AResetStoppedBeforeSendingResumesWithTheSameAttempt) {
  resumeAfterStopAt("reset-prepared", false);
  EXPECT_EQ(serviceState()["stage"][0], "none");
}

// The service committed the begin revision but the journal never took it
// in. This service reports the storage live at once, which leaves the
// attempt to the upload pipeline; a service that still reports it deleted
// gets the same attempt again and answers from its record.
TEST_F(JournalResetService, AResetStoppedAtItsPublicationPublishesTheSameAttemptAgain) {
  resumeAfterStopAt("reset-published", true);
}

}  // namespace
}  // namespace riduve

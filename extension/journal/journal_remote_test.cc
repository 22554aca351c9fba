// The journal over its real remote side: ranged readers and the HTTP
// adapter built by the remote hooks, against the development service (on a
// free port), and the reader adapter's per-waiter cancellation.
#include <gtest/gtest.h>

#include <condition_variable>
#include <random>
#include <thread>

#include "extension/content/range_testing.h"
#include "extension/journal/journal.h"
#include "extension/journal/remote_adapters.h"
#include "extension/journal/testing/sync_scene.h"
#include "extension/publication/catalog_revision.h"
#include "extension/publication/testing/revision_scene.h"
#include "platform/runtime/task.h"
#include "shared/account/account_client.h"
#include "shared/account/credential_store.h"
#include "shared/account/keychain_credentials.h"
#include "shared/fs/fs_context.h"
#include "shared/fs/journal_store.h"
#include "shared/storage/testing/storage_service.h"

namespace riduve {
namespace {

using namespace std::chrono_literals;
using Change = NativeCatalogRevision::Change;

void spinUntil(const std::function<bool()>& ready) {
  while (!ready()) std::this_thread::yield();
}

// Memory storage whose manifest lookups wait until the test opens it.
class GatedStorage : public testing::MemoryRangeStorage {
 public:
  NativeManifest manifest(const NativeConfirmedVersion& version, const NativeCollection& collection) override {
    {
      std::unique_lock lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    }
    return MemoryRangeStorage::manifest(version, collection);
  }
  void waitForEntry() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_ > 0; });
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

std::string outcomeOf(Task<crypto::Bytes>& task) {
  try {
    task.wait();
    return "bytes";
  } catch (const Cancelled&) {
    return "cancelled";
  } catch (...) {
    return "failure";
  }
}

// A journal reader over a range reader whose manifest lookups wait at a
// gate, serving one payload.
struct GatedReader {
  explicit GatedReader(std::size_t size)
      : payload(testing::corePayload(size, 7, NativeProfile::randomBytes(32))),
        collection(testing::collectionOf({&payload}, NativeProfile::randomBytes(32))),
        native(std::make_shared<NativeRangeReader>(storage, 60s, nullptr, clock)),
        reader(native) {
    storage->add(payload);
  }

  Task<crypto::Bytes> readLater(std::uint64_t offset, std::size_t count, const Uuid& waiter) {
    return startTask([this, offset, count, waiter] {
      return reader.read(payload.version(), collection, offset, count, std::nullopt, waiter);
    });
  }

  testing::RemotePayload payload;
  NativeCollection collection;
  std::shared_ptr<GatedStorage> storage = std::make_shared<GatedStorage>();
  ManualClock clock;
  std::shared_ptr<NativeRangeReader> native;
  NativeJournalRangeReader reader;
};

TEST(JournalRangeReader, CancellingOneWaiterOfAJoinedReadLeavesTheOtherItsBytes) {
  GatedReader gated(300000);
  const Uuid keptWaiter = Uuid::random(), cancelledWaiter = Uuid::random();
  auto kept = gated.readLater(100, 5000, keptWaiter);
  gated.storage->waitForEntry();
  auto cancelled = gated.readLater(100, 5000, cancelledWaiter);
  spinUntil([&] { return gated.native->waiterCount() == 2; });

  gated.reader.scheduleCancel(Uuid::random());  // nobody's: changes nothing
  gated.reader.scheduleCancel(cancelledWaiter);
  EXPECT_EQ(outcomeOf(cancelled), "cancelled");
  EXPECT_EQ(gated.native->waiterCount(), 1u);
  gated.storage->open();
  EXPECT_EQ(kept.wait(), gated.payload.slice(100, 5000));

  // A finished waiter's id is forgotten: cancelling it later is harmless,
  // and a new read under the same id runs to its end.
  gated.reader.scheduleCancel(keptWaiter);
  EXPECT_EQ(gated.readLater(0, 10, keptWaiter).wait(), gated.payload.slice(0, 10));
}

TEST(JournalRangeReader, TheCallingTasksCancellationReachesTheRead) {
  GatedReader gated(1000);
  auto task = gated.readLater(0, 10, Uuid::random());
  gated.storage->waitForEntry();
  task.cancel();
  EXPECT_EQ(outcomeOf(task), "cancelled");
  gated.storage->open();
}

// An account on the development service with one published file, and a
// journal seeded from its catalog whose remote side is the real one.
class JournalRemoteTest : public ::testing::Test {
 protected:
  JournalRemoteTest() : client_(service_.deviceClient()), access_(service_.account().access()) {
    service_.control("/dev/grant",
                     {{"account", service_.accountHex()}, {"allowance", 10'000'000'000}, {"end", 4'000'000'000}});
    content_.resize(3 * 1024 * 1024 + 4321);
    std::mt19937 random(11);
    for (auto& byte : content_) byte = static_cast<std::uint8_t>(random());
    const auto genesis = client_->fetchCollection(service_.genesis());
    const auto mutation = NativeCatalogRevision::prepare(
        Change::content(access_.rootDirectoryID, "report.pdf", std::nullopt, scratch_.payload(content_)), genesis,
        access_, scratch_.fresh("operation"));
    auto published = client_->commitMutation(mutation);
    EXPECT_TRUE(published);
    published_ = published.value_or(NativeCollection{});
  }

  // The context of an installation whose credential store holds the
  // account's device.
  NativeFSContext fsContext() {
    return testing::memoryContext(service_.client(), access_, published_,
                                  journalRoot_.fresh("state") / NativeFSJournalStore::kDirectoryName);
  }

  std::shared_ptr<NativeFSJournal> openJournal(const NativeFSContext& context) {
    return std::make_shared<NativeFSJournal>(
        NativeFSJournal::Context{context.run, context.access.copy(), context.collection, context.journalDirectory},
        makeRemoteHooks(context, {}, service_.clock()));
  }

  testing::StorageService service_;
  std::unique_ptr<NativeStorageClient> client_;
  NativeDeviceAccess access_;
  testing::RevisionScratch scratch_;
  testing::RevisionScratch journalRoot_;
  crypto::Bytes content_;
  NativeCollection published_;
};

TEST_F(JournalRemoteTest, APublishedFileReadsThroughTheJournalByRanges) {
  const auto context = fsContext();
  auto journal = openJournal(context);
  const auto entry = journal->lookup("report.pdf", NativeFSJournal::kRootID);
  ASSERT_TRUE(entry.file);
  EXPECT_FALSE(entry.content);
  EXPECT_EQ(entry.file->version.size, content_.size());

  std::mt19937_64 random(5);
  std::vector<std::pair<std::uint64_t, std::size_t>> ranges = {
      {0, 1}, {0, 1048576}, {content_.size() - 1, 1}, {content_.size() - 100, 4096}, {1048570, 2 * 1048576}};
  for (int i = 0; i < 6; ++i) {
    const std::uint64_t offset = random() % content_.size();
    ranges.emplace_back(offset, static_cast<std::size_t>(1 + random() % 700000));
  }
  for (const auto& [offset, count] : ranges) {
    SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(count));
    const std::size_t expected = std::min<std::uint64_t>(count, content_.size() - offset);
    const auto bytes = journal->read(entry.id, offset, count);
    ASSERT_EQ(bytes.size(), expected);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), content_.begin() + static_cast<std::ptrdiff_t>(offset)));
  }
  // Reads leave the file remote.
  EXPECT_FALSE(journal->entry(entry.id)->content);

  // The adapter answers the journal's usage refresh from the service.
  journal->refreshUsage();
  ASSERT_TRUE(journal->remoteUsage());
  EXPECT_GE(journal->remoteUsage()->current, content_.size());
  EXPECT_TRUE(journal->remoteTimeline());
}

TEST_F(JournalRemoteTest, TheHooksRemoteRunsAgainstTheService) {
  const auto context = fsContext();
  const auto hooks = makeRemoteHooks(context, {}, service_.clock());
  const auto client = hooks.makeClient(access_);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->stateDirectory(), context.journalDirectory);
  const auto remote = hooks.makeRemote(client);
  EXPECT_TRUE(remote->isCurrent(published_.checkpoint));
  EXPECT_FALSE(remote->isCurrent(service_.genesis()));
  const auto snapshot = remote->snapshot(service_.genesis());
  EXPECT_EQ(snapshot->checkpoint.catalogFrame, published_.checkpoint.catalogFrame);
  EXPECT_EQ(snapshot->collection.files().size(), 1u);

  // Without a client the journal gets neither reader nor adapter.
  EXPECT_FALSE(hooks.makeReader(nullptr));
  EXPECT_FALSE(hooks.makeRemote(nullptr));

  // The head check asks for the access stored now: once it is gone, the
  // adapter cannot answer.
  context.credentials->removeDevice();
  EXPECT_THROW(remote->isCurrent(published_.checkpoint), NativeFailure);
  // Without a credential store there is no installation to act for.
  NativeFSContext bare = fsContext();
  bare.credentials.reset();
  EXPECT_THROW(makeRemoteHooks(bare), NativeFailure);
}

}  // namespace
}  // namespace riduve

// The storage model on a real mounted volume: an account made on the
// development service of the "local" environment (its fixed port, ctest
// resource lock "devservice"; by hand, `flock /tmp/riduve-8793.lock`), its
// volume mounted by the mount manager with the development flavour's
// file-system daemon, and the model reading the daemon's status over the
// control socket as the application does. Skipped, with the reason, where
// FUSE is unusable.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/mount/testing/development_mount.h"
#include "app/status/storage_model.h"
#include "platform/crypto/random.h"
#include "platform/notice/notice_centre.h"
#include "platform/runtime/main_actor.h"
#include "shared/account/testing/connected_account.h"
#include "shared/fs/journal_store.h"
#include "shared/storage/account_operations.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using riduve::testing::ConnectedAccount;
using riduve::testing::ConnectedInstallation;
using riduve::testing::DevelopmentMount;

constexpr const char* kVoucher = "STRGMDE1STRGMDE12345";

// What the application gives the model: the mount manager, the keychain
// and the account service of this installation.
class MountedServices final : public StorageServices {
 public:
  MountedServices(ConnectedInstallation& installation, FSKitMount& mount)
      : installation_(installation), mount_(mount) {}

  std::optional<fs::path> mountedVolume() override { return mount_.mountedVolume(id()); }
  fs::path mount() override { return mount_.mount(id()); }
  NativeFSStatus status(bool refresh) override { return NativeFSStatus::fromJson(mount_.status(id(), refresh)); }
  void sync() override { mount_.sync(id()); }
  void setQuitPaused(bool paused) override { mount_.setQuitPaused(id(), paused); }
  std::optional<NativeDeviceAccess> loadDevice() override { return installation_.store().loadDevice(); }
  fs::path stateDirectory() override { return installation_.stateDirectory(); }
  std::optional<NativeStorageTimeline> serviceTimeline() override {
    std::optional<NativeDeviceAccess> device = installation_.store().loadDevice();
    if (!device) return std::nullopt;
    auto [access, checkpoint] = installation_.client().refreshAccess(*device);
    return NativeAccountOperations::makeStorageClient(installation_.client(), access)->storageTimeline(checkpoint);
  }
  void reveal(const fs::path&) override {}

 private:
  const Uuid& id() const { return installation_.installationID(); }

  ConnectedInstallation& installation_;
  FSKitMount& mount_;
};

class MountedStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RIDUVE_SKIP_WITHOUT_FUSE();
    ConnectedAccount::Options options;
    options.voucher = kVoucher;
    account_.emplace(options);
    // The volume's journal, as the setup seeds it for a new account.
    ConnectedInstallation& first = account_->first();
    NativeFSJournalStore(first.stateDirectory() / NativeFSJournalStore::kDirectoryName)
        .seed(first.snapshot().checkpoint, first.snapshot().access, first.snapshot().collection, first.client());
    mounted_.emplace(first.installationID(), account_->container());
    services_.emplace(first, mounted_->mount());
    centre_.emplace(NoticeCentre::inContainer(account_->container()));
    // From here on the test thread is the main actor.
    loop_.emplace();
  }
  void TearDown() override {
    model_.reset();
    if (loop_) loop_->runPending();
    loop_.reset();
    services_.reset();
    mounted_.reset();
    account_.reset();
  }

  std::shared_ptr<StorageModel> makeModel() {
    StorageModel::Configuration configuration;
    configuration.services = &*services_;
    configuration.notices = &*centre_;
    configuration.changedNotificationName = mounted_->mount().changedNotificationName(id());
    configuration.watchWake = false;
    return StorageModel::create(id(), std::nullopt, false, configuration);
  }
  // Runs the loop until no pass is running or asked for.
  void settle(StorageModel& model) {
    loop_->runUntil([&] { return !model.refreshEvents().hasTask() && !model.busy.get(); });
  }
  // A pass asked for now, run to its end.
  void refreshNow(StorageModel& model) {
    model.requestRefresh(false);
    settle(model);
  }
  const Uuid& id() { return account_->first().installationID(); }
  std::optional<NativeFSStatus::File> fileNamed(const StorageModel& model, const std::string& name) const {
    for (const auto& [key, file] : model.currentFiles()) {
      if (file.name == name) return file;
    }
    return std::nullopt;
  }
  static bool hasEntry(const RiduveActivityLog& log, RiduveActivity::Kind kind, const std::string& name) {
    return std::any_of(log.entries.begin(), log.entries.end(),
                       [&](const RiduveActivity& entry) { return entry.kind == kind && entry.name == name; });
  }

  std::optional<ConnectedAccount> account_;
  std::optional<DevelopmentMount> mounted_;
  std::optional<MountedServices> services_;
  std::optional<NoticeCentre> centre_;
  std::optional<PlainLoop> loop_;
  std::shared_ptr<StorageModel> model_;
};

TEST_F(MountedStorageTest, ACopiedFileIsPendingWhileItsUploadIsHeldThenConfirmedAndTheLogOutlivesTheModel) {
  model_ = makeModel();
  model_->startService();
  settle(*model_);
  ASSERT_EQ(model_->root.get(), mounted_->volume());
  EXPECT_EQ(model_->status.get(), "Up to date");
  EXPECT_EQ(model_->nativePendingText.get(), "None");

  // The second of the file's three parts waits at the service.
  account_->control("/dev/fault", {{"match", {{"label", "riduve-transfer-v1"}, {"purpose", "put"}}},
                                   {"skip", 1},
                                   {"count", 1},
                                   {"action", {{"hold", "before"}}}});
  {
    std::ofstream out(mounted_->volume() / "big.bin", std::ios::binary);
    const crypto::Bytes chunk = crypto::random_bytes(1 << 20);
    for (int i = 0; i < 20; ++i) out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size()));
  }
  // The daemon encrypts and sends the first part meanwhile; each ask waits
  // up to 30 s for the hold.
  std::size_t held = 0;
  for (int asks = 0; asks < 8 && held == 0; ++asks) {
    held = account_->control("/dev/held", {{"count", 1}})["held"].size();
  }
  ASSERT_EQ(held, 1u);
  refreshNow(*model_);
  // The file, and the publication being prepared for it.
  EXPECT_EQ(model_->nativePendingText.get(), "2 pending · Protected on this Mac");
  EXPECT_TRUE(hasEntry(model_->activity.get(), RiduveActivity::Kind::pending, "big.bin"));
  const std::optional<NativeFSStatus::File> parked = fileNamed(*model_, "big.bin");
  ASSERT_TRUE(parked);
  EXPECT_TRUE(parked->pending);
  ASSERT_TRUE(parked->admitted);
  EXPECT_GT(*parked->admitted, 0.0);
  EXPECT_LT(*parked->admitted, 1.0);

  account_->control("/dev/release", nlohmann::json::object());
  loop_->runUntil([&] {
    return model_->pendingCount.get() == 0 && !model_->busy.get() &&
           hasEntry(model_->activity.get(), RiduveActivity::Kind::confirmed, "big.bin");
  });
  settle(*model_);
  EXPECT_EQ(model_->status.get(), "Up to date");

  // A new model of the same installation reads the log back from its file.
  const RiduveActivityLog log = model_->activity.get();
  model_->stopService();
  model_.reset();
  model_ = makeModel();
  model_->startService();
  settle(*model_);
  EXPECT_TRUE(hasEntry(model_->activity.get(), RiduveActivity::Kind::confirmed, "big.bin"));
  EXPECT_EQ(model_->activity->entries, log.entries);
}

TEST_F(MountedStorageTest, AStoppedServiceShowsTheConnectionNoticeUntilItIsBack) {
  using Kind = RiduveStorageNotice::Kind;
  const auto kinds = [&] {
    std::vector<Kind> found;
    for (const RiduveStorageNotice& notice : model_->observation->statusLines(false)) found.push_back(notice.kind);
    return found;
  };
  model_ = makeModel();
  model_->startService();
  settle(*model_);
  ASSERT_EQ(model_->status.get(), "Up to date");
  EXPECT_EQ(kinds(), std::vector<Kind>{});

  account_->service().stop();
  model_->requestRefresh(true);
  settle(*model_);
  EXPECT_EQ(kinds(), std::vector<Kind>{Kind::connection});
  EXPECT_FALSE(model_->observation->lastRefreshSucceeded);

  account_->service().start();
  model_->requestRefresh(true);
  settle(*model_);
  EXPECT_EQ(kinds(), std::vector<Kind>{});
  EXPECT_TRUE(model_->observation->lastRefreshSucceeded);
}

}  // namespace
}  // namespace riduve

// The storage model on a real mounted volume: an account made on the
// development service of the "local" environment (its fixed port, each
// ctest batch's own; by hand, the program alone: its fixture takes
// /tmp/riduve-8793.lock itself, so a `flock` around it waits for itself), its
// volume mounted by the mount manager with the development flavour's
// file-system daemon, and the model reading the daemon's status over the
// control socket as the application does. Skipped, with the reason, where
// FUSE is unusable.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/fs/mount_table.h"
#include "app/mount/testing/development_mount.h"
#include "app/status/sidebar_agent_process.h"
#include "app/status/status_strings.h"
#include "app/status/storage_model.h"
#include "app/status/testing/mounted_storage_services.h"
#include "finder/sidebar_bookmarks.h"
#include "platform/bundle/bundle.h"
#include "platform/crypto/random.h"
#include "platform/fs/file_descriptor.h"
#include "platform/fs/testing/whole_file.h"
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

using MountedServices = riduve::testing::MountedStorageServices;

class MountedStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RIDUVE_SKIP_WITHOUT_FUSE();
    ConnectedAccount::Options options;
    options.voucher = kVoucher;
    account_.emplace(options);
    use(account_->first());
    centre_.emplace(NoticeCentre::inContainer(account_->container()));
    // From here on the test thread is the main actor.
    loop_.emplace();
  }
  void TearDown() override {
    leaveMainActor();
    services_.reset();
    mounted_.reset();
    joined_.reset();
    account_.reset();
  }

  // The model gone and the test thread no longer the main actor, so that
  // it may call the mount manager itself.
  void leaveMainActor() {
    model_.reset();
    if (loop_) loop_->runPending();
    loop_.reset();
  }
  // `installation`'s journal seeded as the setup seeds it, and its volume
  // (not mounted yet) served to the model; what served another one is
  // unmounted first.
  void use(ConnectedInstallation& installation) {
    services_.reset();
    mounted_.reset();
    // This computer's current installation changes with it.
    fs::remove(account_->container() / "account-installation");
    installation_ = &installation;
    NativeFSJournalStore(installation.stateDirectory() / NativeFSJournalStore::kDirectoryName)
        .seed(installation.snapshot().checkpoint, installation.snapshot().access, installation.snapshot().collection,
              installation.client());
    mounted_.emplace(installation.installationID(), account_->container());
    services_.emplace(installation, mounted_->mount());
  }
  // Whether anything is mounted at `point`, from the mount table itself.
  static bool mountedAt(const fs::path& point) {
    const std::vector<MountRecord> table = readMountTable();
    return std::any_of(table.begin(), table.end(), [&](const MountRecord& record) { return record.mountPoint == point; });
  }
  // Forces the account's storage stage at the service.
  void setStage(const std::string& stage, const NativeStorageTimeline& times) {
    account_->control("/dev/timeline", {{"account", account_->accountHex()},
                                        {"stage", stage},
                                        {"endsAt", times.endsAt},
                                        {"pausesAt", times.pausesAt},
                                        {"freezesAt", times.freezesAt},
                                        {"deletesAt", times.deletesAt}});
  }
  std::vector<RiduveStorageNotice::Kind> noticeKinds() const {
    std::vector<RiduveStorageNotice::Kind> found;
    for (const RiduveStorageNotice& notice : model_->observation->statusLines(model_->providerDisabled.get())) {
      found.push_back(notice.kind);
    }
    return found;
  }

  std::shared_ptr<StorageModel> makeModel(RiduveFinderSidebar::RefreshRoots sidebarHandshake = {}) {
    StorageModel::Configuration configuration;
    configuration.sidebarHandshake = std::move(sidebarHandshake);
    configuration.services = borrowedServices(*services_);
    configuration.notices = &*centre_;
    configuration.changedNotificationName = mounted_->mount().changedNotificationName(id());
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
  const Uuid& id() { return installation_->installationID(); }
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
  std::unique_ptr<ConnectedInstallation> joined_;  // another computer, when a test joins one
  ConnectedInstallation* installation_ = nullptr;  // the one served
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
  EXPECT_EQ(model_->nativePendingText.get(), "2 pending · Protected on this computer");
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

  // A new model of the same installation reads the log back from its file,
  // once the model has stopped with its file work done, as a sign-out
  // waits for it: dropped earlier, a save not yet begun goes with it, and
  // one under way holds the file's lock against the new model's load.
  const RiduveActivityLog log = model_->activity.get();
  bool stopped = false;
  model_->stopServiceAndWait([&] { stopped = true; });
  loop_->runUntil([&] { return stopped; });
  model_.reset();
  model_ = makeModel();
  model_->startService();
  settle(*model_);
  EXPECT_TRUE(hasEntry(model_->activity.get(), RiduveActivity::Kind::confirmed, "big.bin"));
  EXPECT_EQ(model_->activity->entries, log.entries);
}

// The status menu while an upload runs: the pass of its opening (which asks
// the daemon to refresh first) and those of its poll read the status without
// waiting for the upload, and "Try again" holds no pass back while its sync
// runs.
TEST_F(MountedStorageTest, WhileAnUploadRunsTheMenusPassesShowItsProgressAndTryAgainHoldsNoneBack) {
  model_ = makeModel();
  model_->startService();
  settle(*model_);
  const auto holdNext = [&](const char* label, const char* purpose, int skip) {
    account_->control("/dev/fault", {{"match", {{"label", label}, {"purpose", purpose}}},
                                     {"skip", skip},
                                     {"count", 1},
                                     {"action", {{"hold", "before"}}}});
  };
  const auto awaitHeld = [&] {
    std::size_t held = 0;
    for (int asks = 0; asks < 8 && held == 0; ++asks) held = account_->control("/dev/held", {{"count", 1}})["held"].size();
    return held;
  };
  // The second of the file's three parts waits at the service.
  holdNext("riduve-transfer-v1", "put", 1);
  {
    std::ofstream out(mounted_->volume() / "big.bin", std::ios::binary);
    const crypto::Bytes chunk = crypto::random_bytes(1 << 20);
    for (int i = 0; i < 20; ++i) out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size()));
  }
  ASSERT_EQ(awaitHeld(), 1u);

  // The menu opens.
  model_->requestRefresh(true);
  settle(*model_);
  const std::optional<NativeFSStatus::File> second = fileNamed(*model_, "big.bin");
  ASSERT_TRUE(second && second->admitted);
  EXPECT_GT(*second->admitted, 0.0);
  const std::int64_t pending = model_->pendingCount.get();
  EXPECT_GT(pending, 0);

  // The third part is held in turn; the poll's next pass shows the second
  // one sent.
  holdNext("riduve-transfer-v1", "put", 0);
  account_->control("/dev/release", nlohmann::json::object());
  ASSERT_EQ(awaitHeld(), 1u);
  model_->requestRefresh(false);
  settle(*model_);
  const std::optional<NativeFSStatus::File> third = fileNamed(*model_, "big.bin");
  ASSERT_TRUE(third && third->admitted);
  EXPECT_GT(*third->admitted, *second->admitted);

  // "Try again" while the part is still held: its sync waits for the
  // upload, and a pass meanwhile shows a file written since.
  model_->retryPendingUploads();
  loop_->runUntil([&] { return model_->busy.get(); });
  std::ofstream(mounted_->volume() / "note.txt") << "written during the sync\n";
  model_->requestRefresh(false);
  loop_->runUntil([&] { return !model_->refreshEvents().hasTask(); });
  EXPECT_TRUE(model_->busy.get()) << "the sync ended while its upload was held";
  EXPECT_GT(model_->pendingCount.get(), pending) << "no pass ran during the sync";
  EXPECT_TRUE(fileNamed(*model_, "note.txt"));

  account_->control("/dev/release", nlohmann::json::object());
  loop_->runUntil([&] { return model_->pendingCount.get() == 0 && !model_->busy.get(); });
  EXPECT_EQ(model_->results.get(), std::string(strings::status::model::kRetried));
}

TEST_F(MountedStorageTest, AStoppedServiceShowsTheConnectionNoticeUntilItIsBack) {
  using Kind = RiduveStorageNotice::Kind;
  model_ = makeModel();
  model_->startService();
  settle(*model_);
  ASSERT_EQ(model_->status.get(), "Up to date");
  EXPECT_EQ(noticeKinds(), std::vector<Kind>{});

  account_->service().stop();
  model_->requestRefresh(true);
  settle(*model_);
  EXPECT_EQ(noticeKinds(), std::vector<Kind>{Kind::connection});
  EXPECT_FALSE(model_->observation->lastRefreshSucceeded);

  account_->service().start();
  model_->requestRefresh(true);
  settle(*model_);
  EXPECT_EQ(noticeKinds(), std::vector<Kind>{});
  EXPECT_TRUE(model_->observation->lastRefreshSucceeded);
}

TEST_F(MountedStorageTest, TimelineStagesSetAtTheServiceReachTheNoticesAndLiftTheSizeLimit) {
  using Kind = RiduveStorageNotice::Kind;
  using Stage = NativeStorageTimeline::Stage;
  namespace text = strings::status;
  struct Case {
    const char* stage;
    NativeStorageTimeline timeline;
    std::string title;  // empty: dated, starting with the ending prefix
    std::optional<std::string> advice;
  };
  constexpr std::uint64_t kEnds = 2'000'000'000;
  constexpr std::uint64_t kDay = 86'400;
  const NativeStorageTimeline dated{Stage::ending, kEnds, kEnds, kEnds + 15 * kDay, kEnds + 30 * kDay};
  const Case cases[] = {
      {"ending", dated, "", std::string(text::kAdviceEnding)},
      {"ending", {Stage::ending, 0, 0, 0, 0}, std::string(text::kEndingUndated), std::string(text::kAdviceEnding)},
      {"read-only", {Stage::readOnly, kEnds, kEnds, 0, kEnds + 30 * kDay}, std::string(text::kReadOnlyTitle),
       std::string(text::kAdviceDelete)},
      {"frozen", {Stage::frozen, kEnds, kEnds, kEnds + 15 * kDay, kEnds + 30 * kDay},
       std::string(text::kFrozenTitle), std::nullopt},
  };
  model_ = makeModel();
  model_->startService();
  settle(*model_);
  ASSERT_EQ(model_->status.get(), "Up to date");
  // A grace period at the service: the size limit the stages lift.
  const double graceEnd = kEnds;
  account_->control("/dev/usage", {{"account", account_->accountHex()}, {"graceEnd", kEnds}});
  model_->requestRefresh(true);
  settle(*model_);
  EXPECT_EQ(model_->observation->limit(), RiduveStorageObservation::Limit::grace(graceEnd));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage + std::string(" ") + std::to_string(c.timeline.endsAt));
    const NativeStorageTimeline& t = c.timeline;
    setStage(c.stage, t);
    model_->requestRefresh(true);
    settle(*model_);
    const RiduveStorageObservation observation = model_->observation.get();
    ASSERT_TRUE(observation.timeline);
    EXPECT_EQ(*observation.timeline, t);
    const std::optional<RiduveStorageNotice> notice = observation.timelineNotice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->kind, t.stage == Stage::ending ? Kind::ending : Kind::overLimit);
    if (c.title.empty()) {
      EXPECT_TRUE(notice->title.starts_with(text::kEndingTitlePrefix)) << notice->title;
    } else {
      EXPECT_EQ(notice->title, c.title);
    }
    const std::vector<Kind> shown = noticeKinds();
    EXPECT_NE(std::find(shown.begin(), shown.end(), notice->kind), shown.end());
    if (c.advice) {
      EXPECT_EQ(observation.timelineAdvice(), c.advice);
    }
    // Ending still shows the grace period; the later stages replace it.
    if (t.stage == Stage::ending) {
      EXPECT_EQ(observation.limit(), RiduveStorageObservation::Limit::grace(graceEnd));
    } else {
      EXPECT_EQ(observation.limit(), std::nullopt);
    }
  }

  // Deleted storage is settled by the volume at once; the service then
  // answers with no stage, and nothing is announced.
  setStage("deleted", {Stage::deleted, kEnds, kEnds, kEnds + 15 * kDay, kEnds + 30 * kDay});
  model_->requestRefresh(true);
  loop_->runUntil([&] {
    const auto& timeline = model_->observation->timeline;
    return !model_->refreshEvents().hasTask() && !model_->busy.get() && timeline && timeline->stage == Stage::none;
  });
  EXPECT_EQ(model_->observation->timelineNotice(), std::nullopt);
  EXPECT_EQ(model_->observation->timelineAdvice(), std::nullopt);
}

TEST_F(MountedStorageTest, AFrozenVolumeRefusesTheReadOfARemoteOnlyFileAndTheModelLearnsWhen) {
  // A file written and uploaded on this computer...
  leaveMainActor();
  const fs::path firstVolume = mounted_->mount().mount(id());
  std::ofstream(firstVolume / "remote.txt") << "written on the first computer";
  mounted_->mount().sync(id());
  // ...is only at the service for another computer of the account.
  joined_ = account_->joinByRecovery();
  use(*joined_);
  loop_.emplace();
  model_ = makeModel();
  model_->startService();
  refreshNow(*model_);
  ASSERT_EQ(model_->status.get(), "Up to date");
  const fs::path file = mounted_->volume() / "remote.txt";
  ASSERT_TRUE(fs::exists(file));

  setStage("frozen", {NativeStorageTimeline::Stage::frozen, 0, 0, 0, 0});
  model_->requestRefresh(true);
  settle(*model_);
  ASSERT_TRUE(model_->observation->timeline);
  EXPECT_EQ(model_->observation->timeline->stage, NativeStorageTimeline::Stage::frozen);
  EXPECT_FALSE(model_->observation->frozenReadAt);

  const auto before = std::chrono::system_clock::now();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  int readError = 0;
  if (fd < 0) {
    readError = errno;
  } else {
    char buffer[64];
    if (::read(fd, buffer, sizeof buffer) < 0) readError = errno;
    ::close(fd);
  }
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(readError, EACCES);

  refreshNow(*model_);
  const std::optional<double> readAt = model_->observation->frozenReadAt;
  ASSERT_TRUE(readAt);
  const auto seconds = [](std::chrono::system_clock::time_point at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
  };
  EXPECT_GE(*readAt, seconds(before) - 1);
  EXPECT_LE(*readAt, seconds(after) + 1);
}

TEST_F(MountedStorageTest, WithoutFusermountTheModelAsksToEnableTheProviderAndMountsNothing) {
  // A search path without the FUSE mount helper.
  const std::string path = ::getenv("PATH");
  const fs::path empty = mounted_->home() / "no-helpers";
  fs::create_directory(empty);
  ::setenv("PATH", empty.c_str(), 1);
  model_ = makeModel();
  model_->startService();
  settle(*model_);
  ::setenv("PATH", path.c_str(), 1);

  EXPECT_TRUE(model_->providerDisabled.get());
  EXPECT_EQ(model_->status.get(), "Enable FUSE for Riduve");
  EXPECT_EQ(model_->nativePendingText.get(), "Unknown · Protected edits retained");
  const std::vector<RiduveStorageNotice> lines = model_->observation->statusLines(true);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].kind, RiduveStorageNotice::Kind::provider);
  EXPECT_EQ(lines[0].title, "Enable FUSE for Riduve");
  EXPECT_FALSE(model_->root.get());
  EXPECT_FALSE(mountedAt(mounted_->volume()));

  // With the helper back, the next pass mounts (and waits for the file
  // system's first exchange with the service).
  model_->requestRefresh(true);
  settle(*model_);
  EXPECT_FALSE(model_->providerDisabled.get());
  EXPECT_EQ(model_->root.get(), mounted_->volume());
  EXPECT_EQ(model_->status.get(), "Up to date");
}

TEST_F(MountedStorageTest, QuittingWhileAFileIsOpenKeepsTheVolumeUntilItIsClosed) {
  model_ = makeModel();
  model_->startService();
  settle(*model_);
  ASSERT_EQ(model_->root.get(), mounted_->volume());
  const fs::path file = mounted_->volume() / "held.txt";
  const int held = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::write(held, "kept", 4), 4);

  // The application's quit: pause, unmount through the mount manager,
  // resume when that fails.
  FSKitMount& mount = mounted_->mount();
  const Uuid installation = id();
  std::optional<std::exception_ptr> outcome;
  const auto quit = [&] {
    outcome.reset();
    model_->prepareForQuit(
        [&mount, installation] {
          if (std::optional<fs::path> mounted = mount.mountedVolume(installation)) mount.unmount(*mounted);
        },
        {}, [&mount, installation] { mount.setQuitPaused(installation, true); },
        [&mount, installation] { mount.setQuitPaused(installation, false); },
        [&](std::exception_ptr failure) { outcome = failure; });
    loop_->runUntil([&] { return outcome.has_value(); });
  };
  quit();
  ASSERT_TRUE(*outcome);
  try {
    std::rethrow_exception(*outcome);
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EBUSY) << error.what();
  }
  // The model is back as it was and the file system resumed: a refresh
  // reaches the service again.
  EXPECT_FALSE(model_->storagePaused());
  EXPECT_TRUE(model_->serviceStarted());
  EXPECT_FALSE(model_->needsQuitResume());
  EXPECT_EQ(model_->root.get(), mounted_->volume());
  model_->requestRefresh(true);
  settle(*model_);
  EXPECT_TRUE(model_->observation->lastRefreshSucceeded);
  // The holder never noticed.
  char bytes[4] = {};
  EXPECT_EQ(::pread(held, bytes, sizeof bytes, 0), 4);
  EXPECT_EQ(std::string(bytes, 4), "kept");

  ::close(held);
  quit();
  EXPECT_FALSE(*outcome);
  EXPECT_TRUE(model_->storagePaused());
  EXPECT_FALSE(model_->serviceStarted());
  EXPECT_FALSE(mountedAt(mounted_->volume()));
}

// The sidebar agent program, started as a child of the test with a home
// and configuration folder of its own; ended (and reaped) when the test
// did not stop it.
class AgentProcess {
 public:
  // The build's agent program, copied into `folder` with the development
  // flavour's manifest, the flavour of the mounted volume (a build of
  // another flavour puts its own beside the program). The switch finds the
  // agents by the program file they run, and other tests run the build's
  // own beside this one: only a copy's agents are this test's alone.
  static fs::path copyProgram(const fs::path& folder) {
    const fs::path build = riduve::testing::buildDirectory();
    fs::create_directories(folder);
    fs::copy_file(build / "finder" / "agent" / "riduve-sidebar", folder / "riduve-sidebar");
    fs::copy_file(build / "bundles" / "development" / "finder" / Bundle::kManifestName, folder / Bundle::kManifestName);
    return folder / "riduve-sidebar";
  }

  AgentProcess(const fs::path& program, const fs::path& home) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (!text.starts_with("HOME=") && !text.starts_with("XDG_CONFIG_HOME=")) environment.emplace_back(text);
    }
    environment.push_back("HOME=" + home.string());
    environment.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    const int failure = ::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, envp.data());
    if (failure != 0) throw std::system_error(failure, std::generic_category(), "posix_spawn");
  }
  ~AgentProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)ended();
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Reaps the agent: its wait status.
  int ended() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    return status;
  }

 private:
  pid_t pid_ = 0;
};

// Waits until `holds()` for the file at `file`, whose folder exists,
// looking again whenever something in that folder is written or moved in.
// False when a minute passes without it.
bool waitForFile(const fs::path& file, const std::function<bool()>& holds) {
  const posix::FileDescriptor watch(::inotify_init1(IN_CLOEXEC));
  if (!watch.valid() ||
      ::inotify_add_watch(watch.get(), file.parent_path().c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0) {
    return false;
  }
  for (;;) {
    if (holds()) return true;
    pollfd ready{watch.get(), POLLIN, 0};
    if (::poll(&ready, 1, 60'000) <= 0) return holds();
    char events[4096];
    (void)::read(watch.get(), events, sizeof events);
  }
}

TEST_F(MountedStorageTest, TheRunningSidebarAgentAnswersTheHandshakeAndTheSwitchStopsIt) {
  using riduve::testing::wholeFile;
  const fs::path home = mounted_->home() / "agent-home";
  const fs::path bookmarks = home / "config" / "gtk-3.0" / "bookmarks";
  fs::create_directories(bookmarks.parent_path());
  // A user's line, and a line of the agent's own for a folder that is gone.
  const std::string userLine = "file:///srv/music Music\r\n";
  const std::string staleLine = "file:///gone Riduve Dev\n";
  std::ofstream(bookmarks, std::ios::binary) << userLine << staleLine;
  const std::string volumeLine = SidebarBookmarks::uri(mounted_->volume()) + " Riduve Dev\n";
  const auto listed = [&](const std::string& line) { return wholeFile(bookmarks).find(line) != std::string::npos; };

  // The agent answers once it has rewritten its lines at start: it watches
  // for requests before that.
  const fs::path program = AgentProcess::copyProgram(mounted_->home() / "agent-program");
  AgentProcess agent(program, home);
  struct StopAll {
    const fs::path& program;
    ~StopAll() { stopSidebarAgents(program); }
  } stopAll{program};
  ASSERT_TRUE(waitForFile(bookmarks, [&] { return !listed(staleLine); }));
  EXPECT_TRUE(wholeFile(bookmarks).starts_with(userLine));
  EXPECT_FALSE(listed(volumeLine));

  // The application's side, over the same notice centre (the account's
  // app-group container, which the agent inherits).
  const SidebarHandshake handshake(
      SidebarHandshake::Channel::over(*centre_),
      [&] { return RiduveSidebarIdentity::fromBundle(*mounted_->bundle()); }, [] { return true; });
  std::atomic<bool> answered = false;
  model_ = makeModel([&](const Uuid& token) {
    handshake(token);
    answered = true;
  });
  std::optional<std::optional<std::string>> notice;
  const Observation noticed =
      model_->sidebarNotice.observe([&](const std::optional<std::string>& text) { notice = text; });
  model_->startService();
  loop_->runUntil([&] { return notice.has_value(); });
  EXPECT_TRUE(answered);
  EXPECT_EQ(*notice, std::nullopt);
  EXPECT_TRUE(wholeFile(bookmarks).starts_with(userLine));
  EXPECT_TRUE(listed(volumeLine)) << wholeFile(bookmarks);

  // Turning the switch on while it runs starts no second agent; turning
  // it off ends the running one.
  startSidebarAgent(program);
  EXPECT_EQ(runningSidebarAgents(program), std::vector<pid_t>{agent.pid()});
  EXPECT_TRUE(stopSidebarAgents(program));
  const int status = agent.ended();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(runningSidebarAgents(program).empty());

  // Turned on with none running, it starts one that is not this process's
  // child (it rewrites the lines again: ready), and off ends it.
  std::ofstream(bookmarks, std::ios::binary | std::ios::app) << staleLine;
  const std::optional<std::string> configuration =
      ::getenv("XDG_CONFIG_HOME") ? std::optional<std::string>(::getenv("XDG_CONFIG_HOME")) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  startSidebarAgent(program);
  if (configuration) {
    ::setenv("XDG_CONFIG_HOME", configuration->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_TRUE(waitForFile(bookmarks, [&] { return !listed(staleLine); }));
  const std::vector<pid_t> started = runningSidebarAgents(program);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(::waitpid(started[0], nullptr, WNOHANG), -1);
  EXPECT_TRUE(stopSidebarAgents(program));
  EXPECT_TRUE(runningSidebarAgents(program).empty());
}

}  // namespace
}  // namespace riduve

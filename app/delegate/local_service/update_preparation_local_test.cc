// Update preparation over the real installation: an account made by
// riduve-account against the development service, its volume really
// mounted by the flavour's daemon, the real replacement lock, the real
// setup and storage models; only the update framework (scripted), the
// windows, the status item and the platform's alerts are stand-ins. Built
// beside the program, so that it runs with the program's bundle, install
// record and daemon.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/delegate/application_wiring.h"
#include "app/delegate/delegate_fakes.h"
#include "app/delegate/drive/wait_reporter.h"
#include "app/delegate/onboarding_delegate.h"
#include "shared/fs/mount_table.h"
#include "app/shell/fake_update_framework.h"
#include "app/delegate/local_service/local_run.h"
#include "devservice/devservice_fixture.h"
#include "platform/bundle/bundle.h"
#include "platform/preferences/preferences.h"
#include "platform/runtime/main_actor.h"
#include "platform/ui/testing/ui_test.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/replacement_access.h"
#include "shared/foundation/run_configuration.h"
#include "shared/foundation/update_failure.h"

namespace riduve {
namespace {

using testing::FakeLoginItems;
using testing::FakePlatform;
using testing::FakeStatus;
using testing::FakeUpdateFramework;
using testing::FakeWindow;
using testing::stageOf;
using Stage = NativeUpdateFailure::Stage;

constexpr const char* kUpdateVoucher = "DEVVCHERDEVVCHER2026";

bool mountedAt(const std::filesystem::path& path) {
  for (const MountRecord& record : readMountTable())
    if (record.mountPoint == path) return true;
  return false;
}

// Runs main-actor jobs until `done`. A ticking timer wakes the loop, so
// that conditions no job reports (the mount table) are seen too. While it
// waits it names `what` every 30 seconds; after 4 minutes, well inside the
// test's time-out, it gives up with a failure that names it.
void runUntil(const std::string& what, const std::function<bool()>& done) {
  WaitReporter waiting("update test");
  waiting.waitingFor(what);
  const auto started = std::chrono::steady_clock::now();
  QTimer tick;
  tick.start(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() - started > std::chrono::minutes(4))
      throw std::runtime_error("gave up waiting for " + what);
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
}

// Whether another program could join the replacement lock now, as the
// file-system daemon does when it starts.
bool othersMayJoin(const std::filesystem::path& container) {
  try {
    NativeReplacementAccess joined(container, false);
    return true;
  } catch (const PosixError& error) {
    if (error.code().value() != EBUSY) throw;
    return false;
  }
}

class UpdatePreparation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse cannot be opened";
    ui::testing::testApplication();
    home_ = testing::useScratchHome("riduve-update");
    service_ = testing::startLocalService(kUpdateVoucher);
    const std::string create = std::string(RIDUVE_ACCOUNT_TOOL) + " create --voucher " + kUpdateVoucher + " >/dev/null";
    ASSERT_EQ(std::system(create.c_str()), 0);

    // This process stands for the program beside it, which the install
    // record there describes.
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "riduve";
    std::filesystem::create_symlink(program, home_ / "self");
    NativeReplacementAccess::setRunningExecutableLink(home_ / "self");

    container_ = NativeRun().groupContainer();
    access_.emplace(container_, true);
    lock_.emplace(*access_);
    installation_ = std::make_shared<ApplicationInstallation>(daemonBeside());
    defaults_.emplace(home_ / "config" / "preferences.json");
    launch();
  }

  void TearDown() override {
    // The storage model's workers use the services the delegate owns: they
    // end first, as the quit path ends them in the program.
    if (delegate_ != nullptr && delegate_->model() != nullptr) {
      bool stopped = false;
      delegate_->model()->stopServiceAndWait([&] { stopped = true; });
      runUntil("the storage model's workers to stop", [&] { return stopped; });
    }
    settle();
    delegate_.reset();
    settle();
    if (!home_.empty() && mountedAt(volume())) ::umount2(volume().c_str(), MNT_DETACH);
    installation_.reset();
    lock_.reset();
    access_.reset();
    NativeReplacementAccess::setRunningExecutableLink(std::nullopt);
    service_.reset();
    std::error_code ignored;
    if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
  }

  // Ends the workers, then runs what they posted.
  static void settle() {
    mainActor::joinWorkers();
    bool reached = false;
    mainActor::post([&] { reached = true; });
    runUntil("the jobs the workers posted", [&] { return reached; });
  }

  static FSKitMount::Configuration daemonBeside() {
    FSKitMount::Configuration configuration;
    configuration.daemon = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fs" / "riduve-fs";
    return configuration;
  }

  // A background launch (no window) that ends with the volume mounted and
  // the storage model attached.
  void launch() {
    DelegateParts parts;
    parts.arguments = {"riduve"};
    parts.currentInstallation = [installation = installation_] { return installation->run.currentInstallation(); };
    parts.installationMarker = [installation = installation_] { return installation->run.installationMarker(); };
    parts.openSetup = openApplicationSetup(installation_, *defaults_, nullptr);
    parts.openVolume = [installation = installation_](const Uuid& id) {
      return std::make_shared<MountVolume>(installation, id);
    };
    parts.makeStatus = [this] { return std::make_unique<FakeStatus>(statusCalls_); };
    parts.makeUpdater = [this](std::function<bool()> canCheck) {
      return std::make_unique<RiduveUpdater>(std::nullopt, std::move(canCheck),
                                             FakeUpdateFramework::factory(framework_));
    };
    parts.makeStorage = [installation = installation_](const Uuid& id, std::optional<std::filesystem::path> root,
                                                       bool paused) {
      return makeApplicationStorage(installation, id, std::move(root), paused);
    };
    parts.makeSetupWindow = [this] { return std::make_unique<FakeWindow>(shows_, closes_); };
    parts.makeSettingsWindow = [this] { return std::make_unique<FakeWindow>(shows_, closes_); };
    parts.overLimitUpdate = [](const RiduveStorageObservation&) {};
    parts.overLimitClear = [] {};
    delegate_ = std::make_unique<RiduveOnboardingDelegate>(*lock_, platform_, loginItems_, std::move(parts));
    delegate_->recordLaunchReason(RiduveLaunchReason::background);
    delegate_->applicationDidFinishLaunching();
    runUntil("the launch to mount the volume", [this] {
      return platform_.terminationRequests > 0 || (delegate_->model() != nullptr && !delegate_->launchRunning() &&
                                                   mountedAt(volume()));
    });
    ASSERT_EQ(platform_.terminationRequests, 0);
  }

  // The updater finds `build` on a scheduled check and prepares for it;
  // returns how the preparation ended.
  std::exception_ptr findUpdate(const std::string& build) {
    RiduveUpdater& updater = *delegate_->updates();
    std::optional<std::exception_ptr> outcome;
    updater.prepareReplacement = [&outcome, prepare = updater.prepareReplacement](DelegateDone done) {
      prepare([&outcome, done](std::exception_ptr error) {
        outcome = error;
        done(error);
      });
    };
    EXPECT_EQ(framework_->runCycle(UpdateCheck::scheduled, build), FakeUpdateFramework::Cycle::declined);
    runUntil("the update preparation to end", [&] { return outcome.has_value() && !updater.hasPreparationTask(); });
    return *outcome;
  }

  std::filesystem::path volume() const { return home_ / "Riduve Dev"; }
  std::filesystem::path armedMarker() const {
    return container_ / std::string(NativeReplacementAccess::kArmedMarkerName);
  }
  // A build above this one, for the update found.
  static std::string nextBuild() {
    const std::optional<std::uint64_t> build =
        NativeReplacementAccess::buildNumber(Bundle::main()->string("CFBundleVersion").value_or(""));
    if (!build) throw std::runtime_error("the bundle has no build number");
    return std::to_string(*build + 1);
  }

  std::filesystem::path home_;
  std::filesystem::path container_;
  std::unique_ptr<DevServiceFixture> service_;
  std::optional<NativeReplacementAccess> access_;
  std::optional<ReplacementLockPort> lock_;
  std::shared_ptr<ApplicationInstallation> installation_;
  std::optional<Preferences> defaults_;
  FakeUpdateFramework* framework_ = nullptr;
  std::vector<std::string> statusCalls_;
  int shows_ = 0, closes_ = 0;
  FakePlatform platform_;
  FakeLoginItems loginItems_;
  std::unique_ptr<RiduveOnboardingDelegate> delegate_;
};

TEST_F(UpdatePreparation, AFoundUpdateUnmountsTheVolumeAndArmsTheMarkerUnderTheExclusiveLock) {
  const std::string target = nextBuild();
  EXPECT_FALSE(findUpdate(target));

  const RiduveUpdateSafety& safety = delegate_->updates()->safety();
  EXPECT_TRUE(safety.prepared);
  EXPECT_EQ(safety.sealedBuild, target);
  EXPECT_FALSE(mountedAt(volume())) << "the daemon is stopped for the replacement";
  EXPECT_TRUE(access_->exclusive());
  EXPECT_FALSE(othersMayJoin(container_)) << "no program of the installation starts meanwhile";
  ASSERT_TRUE(std::filesystem::exists(armedMarker()));
  const nlohmann::json marker =
      NativeReplacementAccess::parseMarker(NativeReplacementAccess::readMarkerFile(armedMarker()));
  EXPECT_NE(marker.dump().find(target), std::string::npos) << marker.dump();
  EXPECT_TRUE(delegate_->model()->storagePaused());

  // The update did not install: everything is given back.
  bool done = false;
  std::exception_ptr error;
  delegate_->cancelPreparedReplacement([&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  runUntil("the prepared update to be cancelled", [&] { return done; });
  EXPECT_FALSE(error);
  EXPECT_FALSE(std::filesystem::exists(armedMarker()));
  EXPECT_FALSE(access_->exclusive());
  EXPECT_TRUE(othersMayJoin(container_));
  // Storage runs again, and with it the volume.
  ASSERT_FALSE(delegate_->model()->storagePaused());
  runUntil("the volume to be mounted again", [this] { return mountedAt(volume()); });
}

// The daemon that served the volume has not ended by the time the lock is
// converted: the preparation fails at the lease, and the rollback gives the
// lock, the holds and the volume back, with no marker left.
TEST_F(UpdatePreparation, ADaemonStillHoldingTheLockFailsTheLeaseAndEverythingIsGivenBack) {
  std::optional<NativeReplacementAccess> lingeringDaemon(std::in_place, container_, false);
  EXPECT_EQ(stageOf(findUpdate(nextBuild())), Stage::lease);
  const RiduveUpdateSafety& safety = delegate_->updates()->safety();
  EXPECT_FALSE(safety.armed);
  EXPECT_FALSE(safety.preparing);
  EXPECT_FALSE(safety.prepared);
  EXPECT_TRUE(platform_.alerts.empty()) << "a scheduled check retries by itself";
  EXPECT_FALSE(access_->exclusive());
  EXPECT_FALSE(access_->hasOwnedMarker());
  EXPECT_FALSE(std::filesystem::exists(armedMarker()));
  EXPECT_FALSE(delegate_->setup()->fields().busy) << "the update's hold on the account is released";
  ASSERT_FALSE(delegate_->model()->storagePaused()) << "storage runs again, and with it the volume";
  lingeringDaemon.reset();
  runUntil("the volume to be mounted again", [this] { return mountedAt(volume()); });

  // Nothing is left that refuses a quit.
  EXPECT_EQ(delegate_->applicationShouldTerminate(), RiduveOnboardingDelegate::TerminateReply::later);
  runUntil("the answer to the quit", [this] { return !platform_.replies.empty(); });
  EXPECT_EQ(platform_.replies, std::vector<bool>{true});
  for (const DelegateAlert& alert : platform_.alerts) ADD_FAILURE() << alert.message << " " << alert.informative;
  EXPECT_FALSE(mountedAt(volume())) << "the quit unmounts the volume";
}

}  // namespace
}  // namespace riduve

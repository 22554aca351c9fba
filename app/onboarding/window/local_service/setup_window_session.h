// Test support: one installation's setup model, with the setup's own
// journal hooks and a recording stand-in for the mount (or the
// application's hooks over a real one), on the Qt main actor, and the setup
// window over it with a recording host. For the flows
// and the benchmark that drive the window against the development service.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMessageBox>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/onboarding/account_setup.h"
#include "app/onboarding/setup_hooks.h"
#include "app/onboarding/setup_model_harness.h"
#include "app/onboarding/window/account_setup_view.h"
#include "shared/account/sign_out_error.h"
#include "shared/account/testing/connected_account.h"

namespace riduve::testing {

// Turns the Qt event loop until `done` holds; false when it has not after
// two minutes (a hang ends instead of blocking the run).
inline bool waitUntil(const std::function<bool()>& done) {
  const QDeadlineTimer guard(std::chrono::minutes(2));
  while (!done()) {
    if (guard.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

// One installation's setup model with the setup's own journal hooks, and
// the window over it with a recording host.
class Session {
 public:
  // `passkeys` (none: no passkey paths) outlives the session. `application`
  // replaces the recording stand-ins with the application's own hooks (a
  // real mount).
  explicit Session(ConnectedInstallation& installation, NativePasskeyCeremony* passkeys = nullptr,
                   const SetupModelHarness::ApplicationHooks& application = {})
      : installation_(installation) {
    AccountSetupHooks hooks;
    hooks.connect = [this](const NativeAccountSnapshot&) { ++connects_; };
    hooks.removeFinderDomain = [this]() -> std::optional<std::filesystem::path> {
      if (removalUncertain.load()) throw NativeSignOutError(NativeSignOutError::Case::removalUncertain);
      return std::nullopt;
    };
    hooks.finderRoot = []() -> std::optional<std::filesystem::path> { return std::nullopt; };
    hooks.prepareRecovery = [](const Uuid&) {};
    hooks.signOutCheckpoint = [](NativeAccountClient& client, const NativeDeviceAccess& access) {
      return SetupHooks::journalCheckpoint(client, access);
    };
    hooks.seedJournal = [](NativeAccountClient& client, const NativeAccountSnapshot& snapshot) {
      SetupHooks::seedJournal(client, snapshot);
    };
    hooks.requireCleanJournal = [](NativeAccountClient& client, const NativeDeviceAccess& access) {
      SetupHooks::requireCleanJournal(client, access);
    };
    hooks.disconnectForDeletion = [] {};
    hooks.analytics = [](const RiduveAnalyticsEvent&) {};
    if (application) application(hooks);
    setup_ = std::make_unique<AccountSetup>(installation.store(), installation.client(), setupWordList(), passkeys,
                                            std::move(hooks), Clock::system());
    model_ = std::make_unique<AccountSetupWindowModel>(*setup_);
    SetupWindowHost host;
    host.finish = [this] {
      const bool finished = setup_->completeSetup([](bool) { return std::nullopt; });
      finishedBeforeFinder_ = finished;
      return finished;
    };
    host.openFinder = [this] { finderOpenedAfterFinish_ = finishedBeforeFinder_; };
    host.closeWindow = [] {};
    host.usesLocalService = true;
    host.displayName = "Riduve";
    host.chooseFolder = [this](std::function<void(std::optional<std::filesystem::path>)> done) {
      done(chosenFolder);
    };
    host.runModal = [](QMessageBox&) {};
    view_ = std::make_unique<AccountSetupView>(*model_, std::move(host));
    screens_ = setup_->observeChanges([this] { seen_.push_back(view_->screen()); });
    view_->show();
    QApplication::setActiveWindow(view_.get());
    settle();
  }
  ~Session() {
    settle();
    screens_.reset();
    view_.reset();
    model_.reset();
    setup_.reset();
  }

  AccountSetup& setup() { return *setup_; }
  AccountSetupView& view() { return *view_; }
  const AccountSetupFields& fields() const { return setup_->fields(); }
  // Waits until no operation runs; false when that never came.
  bool settle() {
    return waitUntil([this] { return setup_->idle(); });
  }
  bool saw(SetupScreen screen) const { return std::find(seen_.begin(), seen_.end(), screen) != seen_.end(); }
  bool finderOpenedAfterFinish() const { return finderOpenedAfterFinish_; }
  int connects() const { return connects_.load(); }

  std::atomic<bool> removalUncertain{false};
  std::optional<std::filesystem::path> chosenFolder;

 private:
  ConnectedInstallation& installation_;
  std::unique_ptr<AccountSetup> setup_;
  std::unique_ptr<AccountSetupWindowModel> model_;
  std::unique_ptr<AccountSetupView> view_;
  Observation screens_;
  std::vector<SetupScreen> seen_;
  bool finishedBeforeFinder_ = false;
  bool finderOpenedAfterFinish_ = false;
  std::atomic<int> connects_{0};
};

}  // namespace riduve::testing

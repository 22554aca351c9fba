// The application delegate of a normal run: it owns every long-lived object
// of the application and wires them together. It launches (reads the
// installation, builds the setup model with its hooks, the status item and
// the updater, applies the launch reason, starts the first connection),
// opens the setup and settings windows, connects the account to a storage
// model, answers termination requests (quitting stops the file system
// first; an armed update is prepared instead), prepares for and restores
// from an update, and asks the sign-out questions.
//
// Main actor only. Every closure it hands out refers to it weakly and does
// nothing (or fails as stated) once it is gone. The objects it drives come
// through the interfaces of delegate_ports.h and the factories of
// DelegateParts.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/delegate/delegate_ports.h"
#include "app/shell/login_startup.h"
#include "app/shell/updater.h"

namespace riduve {

enum class RiduveLaunchReason { user, loginItem, background };

// The reason from the launching environment's word: "login" and
// "background"; anything else (or nothing) is a launch by the user.
RiduveLaunchReason launchReasonFrom(const char* word);

struct RiduveQuit {
  std::optional<Uuid> installationID;
};

// What the delegate builds things from. Each factory may be empty where a
// part is not wired (its window or item then never appears).
struct DelegateParts {
  // The process's arguments (the program first).
  std::vector<std::string> arguments;
  // The installation identity (created on first use); the marker's alone.
  std::function<Uuid()> currentInstallation;
  std::function<Uuid()> installationMarker;
  // Opens what the setup model of the installation is built from
  // (keychain, credential store, word list, account client), failing as
  // they fail; blocks, on a worker. The returned builder makes the model on
  // the main actor with the delegate's hooks (connect, finderRoot,
  // removeFinderDomain, disconnectForDeletion; it adds the setup's own).
  using SetupBuilder = DelegateSetupBuilder;
  std::function<SetupBuilder(const Uuid& installationID)> openSetup;
  // The volume of the installation.
  std::function<std::shared_ptr<DelegateVolume>(const Uuid& installationID)> openVolume;
  std::function<std::unique_ptr<DelegateStatus>()> makeStatus;
  std::function<std::unique_ptr<RiduveUpdater>(std::function<bool()> canCheck)> makeUpdater;
  std::function<std::shared_ptr<DelegateStorage>(const Uuid& installationID,
                                                 std::optional<std::filesystem::path> root, bool paused)>
      makeStorage;
  std::function<std::unique_ptr<DelegateWindow>()> makeSetupWindow;
  std::function<std::unique_ptr<DelegateWindow>()> makeSettingsWindow;
  // Over-limit notifications: each observation, and clearing them.
  std::function<void(const RiduveStorageObservation&)> overLimitUpdate;
  std::function<void()> overLimitClear;
  // The application becoming active, and the machine waking (empty: not
  // watched).
  DelegateEvents activation;
  DelegateEvents wake;
};

class RiduveOnboardingDelegate {
 public:
  // `lock`, `platform` and `loginItems` outlive the delegate.
  RiduveOnboardingDelegate(DelegateLock& lock, DelegatePlatform& platform, LoginItemService& loginItems,
                           DelegateParts parts);
  ~RiduveOnboardingDelegate();
  RiduveOnboardingDelegate(const RiduveOnboardingDelegate&) = delete;
  RiduveOnboardingDelegate& operator=(const RiduveOnboardingDelegate&) = delete;

  // --- Launch ---
  // The launch reason, recorded (then applied once a setup model exists).
  void recordLaunchReason(RiduveLaunchReason reason);
  // The launch sequence; a failure ends in the failure path (an alert for
  // a launch by the user, then a termination request).
  void applicationDidFinishLaunching();
  // Opened again: a user launch that opens the menu for an installed
  // account. Always false.
  bool applicationShouldHandleReopen();
  // The application became active: retries a connection refused because
  // the file system is unusable.
  void applicationDidBecomeActive();
  void applyLaunchReason(bool openMenu);
  void connected(std::optional<std::filesystem::path> root, bool paused);
  void attach(std::shared_ptr<DelegateStorage> model);
  void refreshOverLimitFromTimeline();
  // The machine woke.
  void didWake() { refreshOverLimitFromTimeline(); }

  // --- Windows ---
  void showSetupWindow();
  void showSettingsWindow();
  void openStorageSettings();
  void openFinder();
  bool finishSetup();
  void closeSetupWindow();
  void recoverAccount();
  void leaveAccount();
  // Puts login startup as asked; nothing when that worked (or nothing was
  // to be done), else the text to show.
  std::optional<std::string> loginStartupMessage(bool enable);

  // --- Quitting ---
  enum class TerminateReply { cancel, now, later };
  TerminateReply applicationShouldTerminate();
  // Closing a window never quits.
  static bool applicationShouldTerminateAfterLastWindowClosed() { return false; }
  void applicationWillTerminate();
  void requestQuit();

  // --- Updates ---
  void prepareForReplacement(DelegateDone done);
  void cancelPreparedReplacement(DelegateDone done);
  // The development build's manual-update request.
  void requestedManualUpdate();

  // --- Sign-out ---
  void beginSignOut();

  // State, for the windows and tests.
  DelegateSetup* setup() const { return setup_.get(); }
  DelegateStorage* model() const { return model_.get(); }
  DelegateStatus* status() const { return status_.get(); }
  RiduveUpdater* updates() const { return updates_.get(); }
  LoginStartup& startup() { return startup_; }
  const RiduveQuit& quit() const { return quit_; }
  bool hasSetupWindow() const { return window_ != nullptr; }
  bool hasSettingsWindow() const { return settingsWindow_ != nullptr; }
  bool quitRunning() const { return quitTask_; }
  bool signOutRunning() const { return signOutTask_; }
  bool updateTerminationRunning() const { return updateTerminationTask_; }
  bool launchRunning() const { return resumed_; }
  const std::optional<RiduveLaunchReason>& launchReason() const { return launchReason_; }

 private:
  void launch(const DelegateParts::SetupBuilder& build);
  void launchFailed();
  AccountSetupHooks hooks(const Uuid& installationID);
  void startLaunchTask();
  void afterLaunchTask(std::function<void()> next);
  void dropModel();

  void runQuit();
  void quitWithoutModel(const std::shared_ptr<DelegateVolume>& volume);
  void quitSucceeded();
  void quitFailed();
  void recordManualUpdateReady(std::function<void()> done);
  void showQuitFailure();
  void runUpdateTermination();

  void quiesceStage(DelegateDone next);
  void failPreparation(std::exception_ptr error, bool rollBack, DelegateDone done);
  void recheckAndArm(DelegateDone done);
  void undoReplacementPreparation();
  void releaseHolds();
  void confirmManualUpdate();

  void runSignOut();
  void afterSignOut(bool removed);

  // Runs `work` on a worker, then `then(error)` here while the delegate
  // lives.
  void offMain(std::function<void()> work, DelegateDone then);
  std::weak_ptr<char> weak() const { return alive_; }

  DelegateLock& lock_;
  DelegatePlatform& platform_;
  LoginItemService& loginItems_;
  DelegateParts parts_;

  std::unique_ptr<DelegateSetup> setup_;
  std::shared_ptr<DelegateStorage> model_;
  LoginStartup startup_;
  std::unique_ptr<DelegateWindow> window_;
  std::unique_ptr<DelegateStatus> status_;
  std::unique_ptr<DelegateWindow> settingsWindow_;
  std::optional<RiduveLaunchReason> launchReason_;
  bool signOutTask_ = false;
  bool signOutConfirmed_ = false;  // the first sign-out question was confirmed
  bool updateTerminationTask_ = false;
  bool quitTask_ = false;
  RiduveQuit quit_;
  std::unique_ptr<RiduveUpdater> updates_;
  Observation setupObservation_;
  Observation overLimitObservation_;
  Observation activationObservation_;
  Observation wakeObservation_;
  bool resumed_ = false;
  bool launchTaskEnded_ = false;  // the first launch task has read the account
  std::vector<std::function<void()>> afterLaunch_;
  std::shared_ptr<DelegateVolume> volume_;
  std::function<void()> afterSignOut_;  // a quit waiting for the sign-out
  std::optional<std::string> preparingTarget_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace riduve

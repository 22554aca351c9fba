// The software updater: connects the application to the update framework
// and keeps it from replacing the application while the account setup or
// the file system is busy.
//
// The rule: a found update is first refused while the application prepares
// for replacement (the delegate's `prepareReplacement`: it holds account
// access, pauses storage, unmounts the volume, takes the replacement lock
// exclusively and arms the marker). Only once that preparation succeeded
// for the build is the same update let through, on a repeated check of the
// same kind. A cycle that then ends without an installation undoes the
// preparation (`cancelPreparedReplacement`).
//
// In recovery mode the updater has a minimum build instead: no preparation
// ever runs and exactly the builds at least that one proceed.
//
// Main actor only. Without a framework (this platform) it never checks and
// its menu item and settings say "Updates are unavailable in this build.".
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>

#include "app/shell/update_framework.h"
#include "app/shell/update_safety.h"
#include "platform/runtime/observable.h"

class QAction;
class QMenuBar;
class QMessageBox;

namespace riduve {

class RiduveUpdater final : public ObservableModel, public UpdateFrameworkDelegate {
 public:
  // An operation of the application delegate that ends on the main actor
  // by calling `done` once, with its error or none.
  using Operation = std::function<void(std::function<void(std::exception_ptr error)> done)>;

  // `minimumBuild` only in recovery mode; `canCheck` tells whether the
  // application may be updated now (setup settled, no quit running).
  RiduveUpdater(std::optional<std::string> minimumBuild, std::function<bool()> canCheck,
                const UpdateFrameworkFactory& makeFramework = platformUpdateFramework);
  ~RiduveUpdater() override;
  RiduveUpdater(const RiduveUpdater&) = delete;
  RiduveUpdater& operator=(const RiduveUpdater&) = delete;

  // Supplied by the application delegate after creation; absent in
  // recovery mode.
  Operation prepareReplacement;
  Operation cancelPreparedReplacement;
  // Runs the updater's alerts modally (replaceable in tests).
  std::function<void(QMessageBox&)> runAlert;

  // Enables the settings button.
  Published<bool> canCheckForUpdates{*this, false};
  // Mirrors of the framework's two settings; write through the setters.
  Published<bool> automaticallyChecks{*this, false};
  Published<bool> automaticallyDownloads{*this, false};
  void setAutomaticallyChecks(bool value);
  void setAutomaticallyDownloads(bool value);

  // Shared with the delegate, which changes it while it prepares.
  RiduveUpdateSafety& safety() { return safety_; }
  // The framework's controller, or null when this build has no updates.
  UpdateFramework* controller() const { return controller_.get(); }
  // The build being prepared or installed.
  const std::optional<std::string>& targetBuild() const { return targetBuild_; }
  const std::optional<std::string>& minimumBuild() const { return minimumBuild_; }
  // A preparation or restore task runs.
  bool hasPreparationTask() const { return preparationTask_; }
  bool restoring() const { return restoring_; }
  bool started() const { return started_; }
  // The standard interface held an update back; the next start() shows it.
  bool deferredUpdate() const { return deferredUpdate_; }

  // No preparation or restore runs, and the application may be updated
  // now, or is prepared, or is in recovery mode.
  bool checksAllowed() const;

  // Puts "Check for Updates…" at the top of the application menu (the
  // submenu of `mainMenu`'s first item); nothing when either is missing.
  void installMenuItem(QMenuBar* mainMenu);
  // Whether the menu item may be used now.
  bool validateMenuItem() const;
  // Starts the framework once the rule allows it; later calls show an
  // update the standard interface held back.
  void start();
  // A user-initiated check, when the rule allows one.
  void requestCheck();

  // UpdateFrameworkDelegate.
  void mayPerformUpdateCheck() override;
  void shouldProceedWithUpdate(const UpdateItem& item, UpdateCheck kind) override;
  void didFinishUpdateCycle(std::exception_ptr error) override;
  std::vector<std::pair<std::string, std::string>> feedParameters() override { return {}; }
  std::vector<std::string> allowedSystemProfileKeys() override { return {}; }
  void willExtractUpdate(const UpdateItem& item) override { armForInstallation(item); }
  void willInstallUpdate(const UpdateItem& item) override { armForInstallation(item); }
  bool willInstallUpdateOnQuit(const UpdateItem& item) override;
  bool shouldPostponeRelaunch(const UpdateItem& item) override;
  bool supportsGentleScheduledUpdateReminders() override { return true; }
  bool shouldHandleShowingScheduledUpdate(const UpdateItem& item, bool immediateFocus) override;
  void willHandleShowingUpdate(bool handleShowingUpdate, const UpdateItem& item) override;
  void willFinishUpdateSession() override { deferredUpdate_ = false; }

 private:
  void startPreparation();
  void finishPreparation(std::exception_ptr error);
  void startRestore();
  void retryPreparedCheck();
  // The framework is about to extract, install or relaunch: a build that
  // was not prepared for (or is below the minimum) ends the process with
  // status 1 at once.
  void armForInstallation(const UpdateItem& item);
  void mirrorSetting(Published<bool>& field, bool value);
  void alertPreparationFailed(std::exception_ptr error);

  RiduveUpdateSafety safety_;
  std::unique_ptr<UpdateFramework> controller_;
  std::optional<std::string> targetBuild_;
  bool preparationTask_ = false;
  bool restoring_ = false;
  bool awaitingVetoCompletion_ = false;
  bool retryAfterPreparation_ = false;
  bool preparedCheckIsAutomatic_ = false;
  bool started_ = false;
  std::vector<Observation> observations_;
  bool deferredUpdate_ = false;
  std::function<bool()> canCheck_;
  std::optional<std::string> minimumBuild_;
  QPointer<QAction> menuItem_;
  // Continuations of tasks hold it weakly: they do nothing once the
  // updater is gone.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace riduve

// The application in update-recovery mode: the previous run of this very
// build armed an update that never happened. Nothing of the account, the
// keychain or the volume is started; the process keeps the replacement
// lock shared and only lets the required build (at least the recovery
// target) be installed, through an updater whose every check is allowed.
// Main actor only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/update_framework.h"
#include "app/shell/updater.h"
#include "shared/foundation/replacement_access.h"

class QMenuBar;
class QMessageBox;

namespace riduve {

class RiduveUpdateRecoveryDelegate {
 public:
  // The updater of recovery mode: the lock's recovery target build as its
  // minimum, and checks always allowed. No preparation is supplied.
  static std::unique_ptr<RiduveUpdater> makeUpdater(const NativeReplacementAccess& replacementAccess,
                                                    const UpdateFrameworkFactory& makeFramework =
                                                        platformUpdateFramework);

  RiduveUpdateRecoveryDelegate(NativeReplacementAccess replacementAccess, std::unique_ptr<RiduveUpdater> updates);
  ~RiduveUpdateRecoveryDelegate();
  RiduveUpdateRecoveryDelegate(const RiduveUpdateRecoveryDelegate&) = delete;
  RiduveUpdateRecoveryDelegate& operator=(const RiduveUpdateRecoveryDelegate&) = delete;

  NativeReplacementAccess& replacementAccess() { return replacementAccess_; }
  RiduveUpdater& updates() { return *updates_; }
  // The application's menu, made at launch.
  QMenuBar& mainMenu() { return *mainMenu_; }

  // Runs the alert modally, and ends the application (both replaceable in
  // tests).
  std::function<void(QMessageBox&)> runAlert;
  std::function<void()> terminate;

  // Makes the menu ("Check for Updates…" above "Quit Riduve"), then looks
  // for the required build at once, or says that this build cannot.
  void applicationDidFinishLaunching();
  // Whether the application may end now: always while no update is being
  // installed, otherwise only for a target at least the minimum build.
  enum class TerminateReply { now, cancel };
  TerminateReply applicationShouldTerminate() const;
  // Clicking the application again looks for the update again, when the
  // rule allows. Always false.
  bool applicationShouldHandleReopen(bool hasVisibleWindows);

  // The rule of applicationShouldTerminate for an update target and the
  // minimum build.
  static TerminateReply terminationFor(const std::optional<std::string>& targetBuild,
                                       const std::optional<std::string>& minimumBuild);

 private:
  NativeReplacementAccess replacementAccess_;
  std::unique_ptr<RiduveUpdater> updates_;
  std::unique_ptr<QMenuBar> mainMenu_;
};

}  // namespace riduve

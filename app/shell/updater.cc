/*
 * Stands between the update framework and the rest of the application and decides when checks and
 * installations may happen. An offered build that is not ready is refused, and where possible a
 * preparation starts for it; once that has succeeded and the refused cycle has ended, the same
 * kind of check is run again and may pass. If a prepared cycle ends without an installation, the
 * preparation is undone. Work that must wait for the framework's callback to return is posted to
 * the main actor, and a weak token keeps it from touching a destroyed updater.
 */
#include "app/shell/updater.h"

#include <cstdlib>

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>

#include "app/shell/shell_strings.h"
#include "platform/runtime/main_actor.h"
#include "platform/ui/plain_text.h"
#include "shared/foundation/update_failure.h"

namespace riduve {

namespace text = strings::shell;

// The factory runs in the body, when the members set above are ready, because it receives this
// object. It may return null, and the updater then stays without a controller.
RiduveUpdater::RiduveUpdater(std::optional<std::string> minimumBuild, std::function<bool()> canCheck,
                             const UpdateFrameworkFactory& makeFramework)
    : runAlert([](QMessageBox& box) { box.exec(); }),
      canCheck_(std::move(canCheck)),
      minimumBuild_(std::move(minimumBuild)) {
  controller_ = makeFramework(*this);
}

RiduveUpdater::~RiduveUpdater() {
  // The observations end before the framework they observe.
  observations_.clear();
  // The item's handlers capture this updater, so the item must not outlive it.
  delete menuItem_.data();
}

// Preparing or restoring blocks checks whatever else holds. Otherwise one of the three conditions
// is enough, so a prepared update or a minimum build permits a check even when canCheck_() says
// no.
bool RiduveUpdater::checksAllowed() const {
  if (safety_.preparing || restoring_) return false;
  return canCheck_() || safety_.prepared || minimumBuild_.has_value();
}

void RiduveUpdater::setAutomaticallyChecks(bool value) {
  // Read before the assignment, so the framework is written to only on a real change.
  const bool previous = automaticallyChecks;
  automaticallyChecks = value;
  if (value != previous && controller_) controller_->setAutomaticallyChecksForUpdates(value);
}

void RiduveUpdater::setAutomaticallyDownloads(bool value) {
  const bool previous = automaticallyDownloads;
  automaticallyDownloads = value;
  if (value != previous && controller_) controller_->setAutomaticallyDownloadsUpdates(value);
}

void RiduveUpdater::mirrorSetting(Published<bool>& field, bool value) {
  // The framework already holds the value: nothing to write back.
  field = value;
}

void RiduveUpdater::installMenuItem(QMenuBar* mainMenu) {
  if (mainMenu == nullptr || mainMenu->actions().isEmpty()) return;
  QMenu* applicationMenu = mainMenu->actions().first()->menu();
  if (applicationMenu == nullptr) return;
  auto* item = new QAction(ui::menuText(ui::text(text::kCheckForUpdatesMenu)), applicationMenu);
  if (controller_) {
    // With the item as context object, the connection ends when the item is destroyed.
    QObject::connect(item, &QAction::triggered, item, [this] { requestCheck(); });
    // Validated each time the menu opens.
    QObject::connect(applicationMenu, &QMenu::aboutToShow, item, [this, item] { item->setEnabled(validateMenuItem()); });
    item->setEnabled(validateMenuItem());
  } else {
    item->setEnabled(false);
    item->setToolTip(ui::text(text::kUpdatesUnavailable));
    // A QMenu does not show the tool tips of its actions by default.
    applicationMenu->setToolTipsVisible(true);
  }
  const auto existing = applicationMenu->actions();
  // A null position makes insertAction() append, which covers an empty menu.
  applicationMenu->insertAction(existing.isEmpty() ? nullptr : existing.first(), item);
  menuItem_ = item;
}

bool RiduveUpdater::validateMenuItem() const {
  return started_ && checksAllowed() && controller_ && controller_->canCheckForUpdates();
}

void RiduveUpdater::start() {
  // False on the first call, since started_ is not set yet; a later call brings the published
  // value up to date.
  canCheckForUpdates = validateMenuItem();
  if (safety_.preparing || restoring_) return;
  if (!canCheck_() && !safety_.prepared && !minimumBuild_) return;
  if (!controller_) return;
  if (started_) {
    // A repeated start() takes up an update whose showing was put off: the new check brings it
    // back.
    if (deferredUpdate_) {
      deferredUpdate_ = false;
      controller_->checkForUpdates();
    }
    return;
  }
  // Set before the framework starts, so a call back into this object during startUpdater() already
  // finds it started.
  started_ = true;
  controller_->startUpdater();
  mirrorSetting(automaticallyChecks, controller_->automaticallyChecksForUpdates());
  mirrorSetting(automaticallyDownloads, controller_->automaticallyDownloadsUpdates());
  // Expires with the updater; the callbacks below test it before they use this.
  std::weak_ptr<char> alive = alive_;
  observations_.push_back(controller_->observeCanCheckForUpdates([this, alive](bool canCheckNow) {
    if (alive.expired()) return;
    if (!canCheckNow) {
      canCheckForUpdates = false;
      return;
    }
    canCheckForUpdates = checksAllowed();
    // Posted so that the retry, which may begin a new check, runs after the framework's
    // notification has returned.
    mainActor::post([this, alive] {
      if (!alive.expired()) retryPreparedCheck();
    });
  }));
  // Repeated values of the settings are dropped.
  auto mirrorChanges = [this, alive](Published<bool> RiduveUpdater::*field) {
    // Starts empty, so the first value passes. After that true, true, false leads to two
    // assignments, one for each different value.
    return [this, alive, field, last = std::optional<bool>()](bool value) mutable {
      if (alive.expired() || last == value) return;
      last = value;
      mirrorSetting(this->*field, value);
    };
  };
  observations_.push_back(controller_->observeAutomaticallyChecks(mirrorChanges(&RiduveUpdater::automaticallyChecks)));
  observations_.push_back(
      controller_->observeAutomaticallyDownloads(mirrorChanges(&RiduveUpdater::automaticallyDownloads)));
}

void RiduveUpdater::requestCheck() {
  if (started_ && checksAllowed() && controller_) controller_->checkForUpdates();
}

void RiduveUpdater::mayPerformUpdateCheck() {
  if (!checksAllowed()) throw RiduveUpdateSafety::Failure();
}

// Returning lets the update go on and throwing refuses it. Without a minimum, a first offer of
// build 120 is refused here and starts a preparation; the later check is accepted if 120 is at
// least the sealed build.
void RiduveUpdater::shouldProceedWithUpdate(const UpdateItem& item, UpdateCheck kind) {
  if (safety_.isReady(item.versionString, minimumBuild_)) return;
  if (!minimumBuild_ && !safety_.prepared && canCheck_() && prepareReplacement && !preparationTask_) {
    targetBuild_ = item.versionString;
    preparedCheckIsAutomatic_ = isAutomatic(kind);
    safety_.armed = true;
    // Holds back the retry until the cycle refused below has ended, even if the preparation
    // finishes earlier.
    awaitingVetoCompletion_ = true;
    startPreparation();
  }
  // Every update that is not ready is refused, whether or not a
  // preparation started for it.
  throw UpdateFrameworkError(UpdateFrameworkError::kInstallationCanceled);
}

void RiduveUpdater::startPreparation() {
  preparationTask_ = true;
  std::weak_ptr<char> alive = alive_;
  // A task of its own: it begins after the framework has its answer.
  mainActor::post([this, alive] {
    if (alive.expired()) return;
    // Shared by all copies of the callback: exchange() returns the old value, so the first call
    // goes on and a second one is ignored.
    auto once = std::make_shared<bool>(false);
    prepareReplacement([this, alive, once](std::exception_ptr error) {
      if (alive.expired() || std::exchange(*once, true)) return;
      finishPreparation(std::move(error));
    });
  });
}

void RiduveUpdater::finishPreparation(std::exception_ptr error) {
  if (!error) {
    // Stays set if the retry cannot run yet; the end of the refused cycle or a change in the
    // framework's readiness then tries again.
    retryAfterPreparation_ = true;
    retryPreparedCheck();
    // Cleared after the retry, so a cycle that ends during that call is not taken as a reason to
    // restore.
    preparationTask_ = false;
    return;
  }
  targetBuild_.reset();
  // The update stays armed if something is still being prepared or is already prepared.
  if (!safety_.preparing && !safety_.prepared) safety_.armed = false;
  bool deferred = false;
  try {
    std::rethrow_exception(error);
  } catch (const NativeUpdateFailure& failure) {
    deferred = failure.deferred();
  } catch (...) {
  }
  // An automatic check retries by itself when the failure may clear:
  // nobody asked, so nobody is told.
  if (canCheck_() && !(deferred && preparedCheckIsAutomatic_)) alertPreparationFailed(error);
  // Cleared after the alert, because a modal alert keeps handling events and another offer must
  // not start a second preparation meanwhile.
  preparationTask_ = false;
}

void RiduveUpdater::alertPreparationFailed(std::exception_ptr error) {
  // The general text stands unless the failure carries a text of its own.
  QString informative = ui::text(text::kUpdateBlocked);
  try {
    std::rethrow_exception(error);
  } catch (const NativeUpdateFailure& failure) {
    informative = ui::text(failure.userText());
  } catch (...) {
  }
  QMessageBox box;
  box.setText(ui::text(text::kUpdatePreparationFailed));
  box.setInformativeText(informative);
  box.setDefaultButton(box.addButton(ui::text(text::kOK), QMessageBox::AcceptRole));
  ui::makePlain(box);
  runAlert(box);
}

// Called from several places, whichever comes last: the preparation, the end of the refused cycle
// or the framework becoming ready. It does nothing until all of these conditions hold together.
void RiduveUpdater::retryPreparedCheck() {
  if (!retryAfterPreparation_ || awaitingVetoCompletion_ || !safety_.prepared || !controller_ ||
      !controller_->canCheckForUpdates()) {
    return;
  }
  // Cleared before the check begins, so a nested call cannot start it twice.
  retryAfterPreparation_ = false;
  // The same kind as the refused check: a scheduled one stays in the
  // background.
  if (preparedCheckIsAutomatic_) {
    controller_->checkForUpdatesInBackground();
  } else {
    controller_->checkForUpdates();
  }
}

void RiduveUpdater::didFinishUpdateCycle(std::exception_ptr) {
  // This is the end of the cycle that was refused for a preparation, so it leads to the retry and
  // not to a restore.
  if (awaitingVetoCompletion_) {
    awaitingVetoCompletion_ = false;
    retryPreparedCheck();
    return;
  }
  // No restore in recovery mode, while work or a retry is pending, when nothing is prepared, or
  // once the installer may exist.
  if (minimumBuild_ || preparationTask_ || retryAfterPreparation_ || !safety_.prepared || safety_.helperMayExist ||
      !cancelPreparedReplacement) {
    return;
  }
  // Prepared, but the cycle ended without an installation.
  startRestore();
}

void RiduveUpdater::startRestore() {
  // Both flags are set before posting, so checks and new preparations are already blocked while
  // the task waits its turn.
  restoring_ = true;
  preparationTask_ = true;
  std::weak_ptr<char> alive = alive_;
  mainActor::post([this, alive] {
    if (alive.expired()) return;
    auto finish = [this] {
      preparationTask_ = false;
      restoring_ = false;
    };
    try {
      // Comes before the cancellation: if the state may not be reset, the prepared replacement is
      // left alone.
      safety_.reset();
    } catch (const RiduveUpdateSafety::Failure&) {
      finish();
      return;
    }
    targetBuild_.reset();
    auto once = std::make_shared<bool>(false);
    // Its failure is not reported: the safety is clear again either way.
    cancelPreparedReplacement([alive, once, finish](std::exception_ptr) {
      if (alive.expired() || std::exchange(*once, true)) return;
      finish();
    });
  });
}

// Tests readiness again at the moment of installation and does not rely on the earlier answer.
// With 120 sealed and prepared, 119 ends the process and 121 is recorded as the target.
void RiduveUpdater::armForInstallation(const UpdateItem& item) {
  try {
    safety_.confirmInstall(item.versionString, minimumBuild_);
  } catch (const RiduveUpdateSafety::Failure&) {
    // An update that was not prepared for, or is older than the required
    // build, must not be installed: end now, running no clean-up that
    // could let the installer go on.
    std::_Exit(1);
  }
  targetBuild_ = item.versionString;
  safety_.armed = true;
}

bool RiduveUpdater::willInstallUpdateOnQuit(const UpdateItem& item) {
  armForInstallation(item);
  return false;
}

// A return means that arming succeeded, because a refused build ends the process inside
// armForInstallation().
bool RiduveUpdater::shouldPostponeRelaunch(const UpdateItem& item) {
  armForInstallation(item);
  return false;
}

bool RiduveUpdater::shouldHandleShowingScheduledUpdate(const UpdateItem&, bool) { return checksAllowed(); }

// Remembers an update that the framework will not show itself, for the next start() to pick up.
void RiduveUpdater::willHandleShowingUpdate(bool handleShowingUpdate, const UpdateItem&) {
  deferredUpdate_ = !handleShowingUpdate;
}

}  // namespace riduve

/*
 * Runs the application while it exists to get a required build installed. Launch makes a one-menu
 * bar, lets the updater insert its item there, and then either starts the updater and asks for a
 * check or, when there is no framework controller, shows an alert. Quitting and reopening consult
 * that same updater, so its target and minimum build decide whether the application may end.
 */
#include "app/shell/update_recovery_delegate.h"

#include <QAction>
#include <QCoreApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>

#include "app/shell/shell_strings.h"
#include "platform/ui/plain_text.h"

namespace riduve {

namespace text = strings::shell;

std::unique_ptr<RiduveUpdater> RiduveUpdateRecoveryDelegate::makeUpdater(
    const NativeReplacementAccess& replacementAccess, const UpdateFrameworkFactory& makeFramework) {
  return std::make_unique<RiduveUpdater>(replacementAccess.recoveryTargetBuild(), [] { return true; },
                                         makeFramework);
}

RiduveUpdateRecoveryDelegate::RiduveUpdateRecoveryDelegate(NativeReplacementAccess replacementAccess,
                                                           std::unique_ptr<RiduveUpdater> updates)
    : runAlert([](QMessageBox& box) { box.exec(); }),
      terminate([] { QCoreApplication::quit(); }),
      replacementAccess_(std::move(replacementAccess)),
      updates_(std::move(updates)),
      mainMenu_(std::make_unique<QMenuBar>()) {}

// The menu goes before the updater whose item it holds.
RiduveUpdateRecoveryDelegate::~RiduveUpdateRecoveryDelegate() { mainMenu_.reset(); }

void RiduveUpdateRecoveryDelegate::applicationDidFinishLaunching() {
  // The updater finds this menu as the bar's first action, so it must exist before
  // installMenuItem() runs; its title may stay empty.
  QMenu* applicationMenu = mainMenu_->addMenu(QString());
  QAction* quit = applicationMenu->addAction(ui::menuText(ui::text(text::kQuitRiduve)));
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  QObject::connect(quit, &QAction::triggered, quit, [this] {
    if (applicationShouldTerminate() == TerminateReply::now) terminate();
  });
  // Comes after the quit item: the updater inserts its own item before the first existing action,
  // which puts the check above Quit.
  updates_->installMenuItem(mainMenu_.get());
  if (updates_->controller() != nullptr) {
    // start() must come first, because requestCheck() does nothing until the updater counts as
    // started.
    updates_->start();
    updates_->requestCheck();
    return;
  }
  QMessageBox box;
  box.setText(ui::text(text::kRecoveryTitle));
  box.setInformativeText(ui::text(text::kRecoveryInformative));
  box.setDefaultButton(box.addButton(ui::text(text::kOK), QMessageBox::AcceptRole));
  ui::makePlain(box);
  runAlert(box);
}

RiduveUpdateRecoveryDelegate::TerminateReply RiduveUpdateRecoveryDelegate::terminationFor(
    const std::optional<std::string>& targetBuild, const std::optional<std::string>& minimumBuild) {
  if (!targetBuild) return TerminateReply::now;
  // Both texts have to parse as build numbers before they are compared. With minimum "200", target
  // "200" gives now and "199" gives cancel; a target with a missing or unparsable minimum also
  // gives cancel.
  const auto target = NativeReplacementAccess::buildNumber(*targetBuild);
  const auto minimum = minimumBuild ? NativeReplacementAccess::buildNumber(*minimumBuild) : std::nullopt;
  return target && minimum && *target >= *minimum ? TerminateReply::now : TerminateReply::cancel;
}

RiduveUpdateRecoveryDelegate::TerminateReply RiduveUpdateRecoveryDelegate::applicationShouldTerminate() const {
  return terminationFor(updates_->targetBuild(), updates_->minimumBuild());
}

bool RiduveUpdateRecoveryDelegate::applicationShouldHandleReopen(bool) {
  // requestCheck() asks exactly when started, allowed and configured.
  updates_->requestCheck();
  return false;
}

}  // namespace riduve

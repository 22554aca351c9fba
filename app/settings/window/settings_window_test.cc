/*
 * Drives a real settings window over fake models and checks what a user or a screen reader would
 * find. open() builds a window over the fixture's models and kept page; a test then changes a fake
 * and calls refreshNow() instead of waiting for the scheduled refresh. Results are read from the
 * widgets through the window's accessors, and from `kept`, `quits` and `signOuts` for what left
 * the window.
 */
#include "app/settings/window/settings_window.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include "app/settings/window/deletion_views.h"
#include "app/settings/window/storage_sections.h"
#include "app/settings/window/testing/settings_fakes.h"
#include "app/settings/window/usage_views.h"
#include "app/shell/shared_views.h"
#include "platform/ui/testing/ui_test.h"

namespace riduve {
namespace {

using Kind = RiduveStorageNotice::Kind;
using Action = RiduveStorageNotice::Action;

// The models are a base class and the window is a member, so the window is destroyed first, as its
// references to the models require.
class SettingsWindowTest : public ::testing::Test, protected testing::SettingsModels {
 protected:
  // A QApplication has to exist before the first widget, so it is obtained here and the window is
  // made only in open().
  SettingsWindowTest() { ui::testing::testApplication(); }

  // Can be called again within a test: the new window is built before the old one is destroyed, so
  // for a moment both observe the same models.
  RiduveSettingsWindow& open() {
    RiduveSettingsConfiguration configuration = testing::SettingsModels::configuration();
    configuration.readStartupStatus = [this] { return loginItem.current; };
    configuration.makePasskeysSection = [] {
      auto* standIn = new QLabel(QStringLiteral("passkeys"));
      standIn->setObjectName(QStringLiteral("passkeys-stand-in"));
      return standIn;
    };
    configuration.quit = [this] { ++quits; };
    configuration.signOut = [this] { ++signOuts; };
    window = std::make_unique<RiduveSettingsWindow>(std::move(configuration));
    return *window;
  }
  // Redraws first, so the level read (0 none, 1 warning, 2 error) reflects the fakes as they are
  // now.
  int mark(RiduveSettingsPage page) {
    window->refreshNow();
    return window->sidebar()->item(static_cast<int>(page))->data(Qt::UserRole).toInt();
  }

  int quits = 0, signOuts = 0;
  std::unique_ptr<RiduveSettingsWindow> window;
};

TEST_F(SettingsWindowTest, AnUnknownKeptPageOpensGeneral) {
  // "Storage" shows that the match is case-sensitive; the empty string stands for a preference not
  // yet written.
  for (const char* raw : {"Storage", "foo", ""}) {
    kept = raw;
    open();
    EXPECT_EQ(window->page(), RiduveSettingsPage::general) << raw;
    EXPECT_EQ(window->sidebar()->currentRow(), 0) << raw;
    EXPECT_EQ(window->pages()->currentIndex(), 0) << raw;
  }
  kept = "account";
  open();
  EXPECT_EQ(window->pages()->currentIndex(), 2);
}

// Up on row 0 stays there, two Downs go from 0 to 2, a further step is refused and leaves the kept
// page alone, and Up then lands on row 1.
TEST_F(SettingsWindowTest, ArrowKeysWalkTheSidebarWithoutWrapping) {
  open();
  window->show();
  window->sidebar()->setFocus();
  QTest::keyClick(window->sidebar(), Qt::Key_Up);
  EXPECT_EQ(kept, "general");
  QTest::keyClick(window->sidebar(), Qt::Key_Down);
  QTest::keyClick(window->sidebar(), Qt::Key_Down);
  EXPECT_EQ(kept, "account");
  EXPECT_EQ(window->pages()->currentIndex(), 2);
  EXPECT_FALSE(window->moveSelection(1));
  EXPECT_EQ(kept, "account");
  QTest::keyClick(window->sidebar(), Qt::Key_Up);
  EXPECT_EQ(kept, "storage");
  EXPECT_EQ(window->sidebar()->currentRow(), 1);
}

TEST_F(SettingsWindowTest, PagesKeepTheirStateAcrossSwitches) {
  kept = "storage";
  open();
  QLineEdit* code = window->redeemSection()->codeField();
  ASSERT_NE(code, nullptr);
  QTest::keyClicks(code, "ABCD-EFGH");
  // setCurrentRow() fires the same signal as a click on the row, so this is a real switch away and
  // back; the typed code survives because the page is hidden and not rebuilt.
  window->sidebar()->setCurrentRow(2);
  window->sidebar()->setCurrentRow(1);
  EXPECT_EQ(window->redeemSection()->codeField()->text(), "ABCD-EFGH");
  EXPECT_EQ(window->pages()->count(), 3);
  EXPECT_NE(window->pageWidget(RiduveSettingsPage::account)->findChild<QLabel*>(QStringLiteral("passkeys-stand-in")),
            nullptr);
}

// A capacity notice is a warning on Storage alone, while an account notice is an error on both
// Storage and Account. General stays at 0 through both and is marked only by the startup status.
TEST_F(SettingsWindowTest, AttentionMarks) {
  open();
  EXPECT_EQ(mark(RiduveSettingsPage::storage), 0);
  account.notice = RiduveStorageNotice{Kind::capacity, "Storage is full", "x", {}};
  EXPECT_EQ(mark(RiduveSettingsPage::storage), 1);
  EXPECT_EQ(mark(RiduveSettingsPage::account), 0);
  account.notice = RiduveStorageNotice{Kind::account, "Account needs attention", "x", {}};
  EXPECT_EQ(mark(RiduveSettingsPage::storage), 2);
  EXPECT_EQ(mark(RiduveSettingsPage::account), 2);
  EXPECT_EQ(window->sidebar()->item(2)->data(Qt::AccessibleDescriptionRole).toString(), "Account needs attention");
  EXPECT_EQ(mark(RiduveSettingsPage::general), 0);
  startup.status = LoginItemStatus::requiresApproval;
  EXPECT_EQ(mark(RiduveSettingsPage::general), 1);
}

TEST_F(SettingsWindowTest, PageTopNoticesAndTheirButtons) {
  open();
  account.notice = RiduveStorageNotice{Kind::capacity, "Storage is full", "x", {Action::addStorage}};
  window->refreshNow();
  // A capacity notice does not go to the top of the pages; the usage view shows it, and exactly
  // once.
  EXPECT_TRUE(window->pageTopPanels(RiduveSettingsPage::general).empty());
  EXPECT_EQ(window->usage()->shownTexts().count("Storage is full"), 1);

  account.notice = RiduveStorageNotice{Kind::connection, "Connection needs attention", "x",
                                       {Action::retryConnection, Action::recoverAccount, Action::signOut}};
  account.signOutAllowed = false;
  window->refreshNow();
  ASSERT_EQ(window->pageTopPanels(RiduveSettingsPage::account).size(), 1u);
  QStringList buttons;
  for (auto* button : window->pageTopPanels(RiduveSettingsPage::account)[0]->findChildren<QPushButton*>()) {
    buttons << button->text() + (button->isEnabled() ? "" : " (disabled)");
  }
  // Three actions give two buttons: recovery is left out, while signing out is shown but disabled.
  EXPECT_EQ(buttons, (QStringList{"Try again", "Sign out… (disabled)"}));
}

TEST_F(SettingsWindowTest, AddStorageTurnsToTheStoragePage) {
  open();
  account.notice = RiduveStorageNotice{Kind::connection, "Connection needs attention", "x", {Action::addStorage}};
  window->refreshNow();
  // The notice carries a single action, so the first button found in its panel is the one for
  // adding storage. The click has to change the kept page, the stack and the request count.
  window->pageTopPanels(RiduveSettingsPage::general)[0]->findChild<QPushButton*>()->click();
  EXPECT_EQ(kept, "storage");
  EXPECT_EQ(window->pages()->currentIndex(), 1);
  EXPECT_EQ(model->addStorageRequests.get(), 1);
}

TEST_F(SettingsWindowTest, EveryControlIsNamedByItsText) {
  open();
  account.id = "00ff";
  window->refreshNow();
  for (auto* button : window->findChildren<QAbstractButton*>()) {
    // A button without text, such as the launch checkbox, has nothing to compare; its name comes
    // from the label beside it.
    if (button->text().isEmpty()) continue;
    QString shown = button->text();
    // Qt reads a single "&" in a button's text as a shortcut marker, so a literal one is stored
    // doubled and has to be undone before comparing.
    shown.replace(QStringLiteral("&&"), QStringLiteral("&"));
    if (button == window->copyButton()) {
      EXPECT_EQ(button->accessibleName(), "Copy Account ID");
      continue;
    }
    EXPECT_EQ(button->accessibleName(), shown) << shown.toStdString();
  }
  for (int row = 0; row < window->sidebar()->count(); ++row) {
    QListWidgetItem* item = window->sidebar()->item(row);
    EXPECT_EQ(item->data(Qt::AccessibleTextRole).toString(), item->text());
  }
}

// The second click must replace the first copy and not add to it, and the earlier text must be
// gone.
TEST_F(SettingsWindowTest, CopyLeavesOnlyTheIdentifier) {
  open();
  account.id = "0123456789abcdef";
  window->refreshNow();
  QGuiApplication::clipboard()->setText(QStringLiteral("earlier"));
  window->copyButton()->click();
  window->copyButton()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "0123456789abcdef");
}

TEST_F(SettingsWindowTest, AccountRows) {
  // isVisibleTo() takes the widgets in between into account, so the account page has to be the
  // current one for the copy button to count as visible.
  kept = "account";
  open();
  window->show();
  // Before the account is connected only the sign-out row shows.
  EXPECT_FALSE(window->copyButton()->isVisibleTo(window.get()));
  account.id = "00ff";
  window->refreshNow();
  EXPECT_TRUE(window->copyButton()->isVisibleTo(window.get()));
  account.signOutAllowed = false;
  account.changed();
  window->refreshNow();
  EXPECT_FALSE(window->signOutButton()->isEnabled());
  account.signOutAllowed = true;
  window->refreshNow();
  window->signOutButton()->click();
  EXPECT_EQ(signOuts, 1);
}

// With 500 of visible height and 28 of chrome, 472 remains, which is also the minimum height here;
// the full width of 700 is used, above the minimum of 680.
TEST_F(SettingsWindowTest, VersionLineAndGeometry) {
  open();
  EXPECT_EQ(window->versionLabel()->text(), "Riduve 0.1.0 (1)");
  window->configureWindow({0, 0, 700, 500}, 28);
  EXPECT_EQ(window->size(), QSize(700, 472));
  EXPECT_EQ(window->minimumSize(), QSize(680, 472));
  window->quitButton()->click();
  EXPECT_EQ(quits, 1);
}

TEST_F(SettingsWindowTest, StartupPanels) {
  loginItem.current = LoginItemStatus::requiresApproval;
  open();
  // Showing the window is what reads loginItem.current into the startup model; open() alone leaves
  // the status as it was.
  window->show();
  window->refreshNow();
  EXPECT_TRUE(window->launchAtLogin()->isChecked());
  EXPECT_EQ(window->startupLine()->text(), "Startup needs approval. Check “Launch Riduve at login”.");
  ASSERT_NE(window->startupPanel(), nullptr);
  EXPECT_TRUE(window->startupPanel()->findChildren<QLabel*>().size() > 0);
  // The status still asks for approval, so this checks that the error takes the panel over instead
  // of adding a second text.
  startup.errorMessage = std::string("Couldn’t change login startup: denied");
  window->refreshNow();
  QStringList texts;
  for (auto* label : window->startupPanel()->findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains("Couldn’t change login startup"));
  EXPECT_FALSE(texts.contains("Startup needs approval"));
}

// Goes through an unknown allowance, a positive one and 0. The last check needs no event-loop
// turn, since the window drops its pointer before the widget is deleted.
TEST_F(SettingsWindowTest, ResizeSectionOnlyWithStorage) {
  kept = "storage";
  open();
  EXPECT_EQ(window->resizeSection(), nullptr);
  RiduveStorageObservation observation;
  observation.allowance = 100'000'000'000;
  model->observation = observation;
  window->refreshNow();
  EXPECT_NE(window->resizeSection(), nullptr);
  observation.allowance = 0;
  model->observation = observation;
  window->refreshNow();
  EXPECT_EQ(window->resizeSection(), nullptr);
}

// The button needs both a root folder and an enabled provider: it is off with neither set up,
// still off with the folder but a disabled provider, and on once both hold.
TEST_F(SettingsWindowTest, FinderSection) {
  kept = "storage";
  open();
  EXPECT_FALSE(window->openFinderButton()->isEnabled());
  model->root = std::filesystem::path("/home/u/Riduve");
  model->providerDisabled = true;
  window->refreshNow();
  EXPECT_FALSE(window->openFinderButton()->isEnabled());
  model->providerDisabled = false;
  model->sidebarNotice = std::string("The sidebar helper isn’t running.");
  window->refreshNow();
  EXPECT_TRUE(window->openFinderButton()->isEnabled());
  ASSERT_NE(window->sidebarPanel(), nullptr);
  EXPECT_NE(window->sidebarPanel()->findChild<QPushButton*>(), nullptr);
}

}  // namespace
}  // namespace riduve

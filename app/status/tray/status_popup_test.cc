/*
 * Drives the popup with real key and mouse events against a controller built on a fake setup and a
 * manual clock. The fixture starts signed out, which gives a short menu of known rows, and counts
 * sign-ins and quits through the controller's actions. Chosen handlers are posted rather than
 * called, so a test calls settle() before it checks those counters.
 */
#include "app/status/tray/status_popup.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QTest>

#include "app/status/menu/menu_test_support.h"
#include "app/status/tray/status_item.h"
#include "platform/runtime/main_actor.h"
#include "platform/ui/testing/ui_test.h"

namespace riduve {
namespace {

using State = NativeSetupState;

class StatusPopupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::testing::testApplication();
    setup.values.state = State::signedOut;
    RiduveStatusController::Actions actions;
    actions.openSetup = [this] { ++signIns; };
    actions.openSettings = [] {};
    actions.openFinder = [] {};
    actions.addStorage = [] {};
    actions.quit = [this] { ++quits; };
    actions.signOut = [] {};
    RiduveStatusController::Environment environment;
    environment.clock = &clock;
    environment.locale = {"en_US", "UTC"};
    controller = std::make_unique<RiduveStatusController>(setup, actions, environment);
  }
  void TearDown() override {
    // The popup goes first because it holds a plain reference to the controller and reports its
    // close to it when destroyed while shown.
    popup.reset();
    controller.reset();
    model.reset();
    // The Qt main actor outlives the test: its workers end here, while the
    // services and the clock they use are there.
    mainActor::joinWorkers();
    // Whatever the workers posted before they ended is delivered now, while the fixture's members
    // still exist, and does not leak into the next test.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
  static void settle() {
    // Delivers what choose() posted to the main actor; until then a chosen item's handler has not
    // run.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }

  // Members are destroyed in reverse order, so the clock, setup and services declared here outlive
  // the controller and popup that use them.
  ManualClock clock;
  testing::FakeSetup setup;
  testing::AbsentServices services;
  std::shared_ptr<StorageModel> model;
  std::unique_ptr<RiduveStatusController> controller;
  std::unique_ptr<RiduveStatusPopup> popup;
  int signIns = 0;
  int quits = 0;
};

TEST_F(StatusPopupTest, OpeningBuildsRowsAndKeysMoveOverChoosableRowsOnly) {
  popup = std::make_unique<RiduveStatusPopup>(*controller, false);
  popup->open();
  EXPECT_TRUE(controller->isOpen());
  ASSERT_EQ(popup->rows().size(), controller->menu().items().size());
  ASSERT_EQ(popup->rows().size(), 4U) << "Signed out, Sign in…, separator, Quit";

  QTest::keyClick(popup.get(), Qt::Key_Down);
  EXPECT_EQ(popup->highlightedIndex(), 1) << "the information row is skipped";
  QTest::keyClick(popup.get(), Qt::Key_Down);
  EXPECT_EQ(popup->highlightedIndex(), 3) << "the separator is skipped";
  QTest::keyClick(popup.get(), Qt::Key_Down);
  EXPECT_EQ(popup->highlightedIndex(), 1) << "wraps around";
  // This event is sent directly rather than through QTest::keyClick(), so that its accepted flag
  // can be read afterwards.
  QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
  QApplication::sendEvent(popup.get(), &other);
  EXPECT_FALSE(other.isAccepted()) << "unhandled keys pass on";

  QTest::keyClick(popup.get(), Qt::Key_Return);
  EXPECT_FALSE(popup->isVisible()) << "choosing closes the popup first";
  EXPECT_FALSE(controller->isOpen());
  // The popup is already closed, but the handler is still queued, so the count stays at 0 until
  // settle().
  EXPECT_EQ(signIns, 0);
  settle();
  EXPECT_EQ(signIns, 1);
}

TEST_F(StatusPopupTest, AnUploadMovingOnPatchesItsRowAndOtherChangesRebuild) {
  model = testing::makeIdleModel(services, clock);
  controller->attach(model);
  popup = std::make_unique<RiduveStatusPopup>(*controller, false);
  popup->open();
  auto items = controller->menu().items();
  RiduveMenuItem upload = RiduveMenuItem::action("movie.mov", std::nullopt, [] {});
  upload.kind = RiduveMenuItem::Kind::fileRow;
  upload.row = RiduveFileRowData{"movie.mov", "Uploading…", false, "mov", false, 0.42};
  items.insert(items.begin(), upload);
  controller->menu().apply(items);
  // This has to be a copy: rows() returns a reference to the popup's own vector, which a rebuild
  // would change along with the value it is compared against.
  const auto rows = popup->rows();
  auto* row = dynamic_cast<RiduveFileRow*>(rows.front());
  ASSERT_NE(row, nullptr);

  items = controller->menu().items();
  // Progress and tooltip are the only differences from the applied list, so the popup goes through
  // patched() and keeps its widgets.
  items.front().row->progress = 0.57;
  items.front().toolTip = "movie.mov\nObserved";
  controller->menu().apply(items);
  EXPECT_EQ(popup->rows(), rows) << "the same widgets";
  EXPECT_EQ(row->data().progress, 0.57);
  EXPECT_EQ(row->itemToolTip(), QStringLiteral("movie.mov\nObserved"));

  items.front().row->trailing = "Saved";
  controller->menu().apply(items);
  // The old row still awaits deleteLater() here, so its address cannot have been reused and
  // comparing pointers is enough to tell a new widget.
  EXPECT_NE(popup->rows().front(), rows.front()) << "a changed text rebuilds";
}

TEST_F(StatusPopupTest, EscapeClosesAndAClickChoosesAnEnabledRow) {
  popup = std::make_unique<RiduveStatusPopup>(*controller, false);
  popup->open();
  QTest::keyClick(popup.get(), Qt::Key_Escape);
  EXPECT_FALSE(controller->isOpen());
  popup->open();
  QTest::mouseClick(popup->rows().front(), Qt::LeftButton);  // "Signed out": information only
  // choose() returns before hide() for an item that is disabled or has no handler, so the popup
  // stays open.
  EXPECT_TRUE(popup->isVisible());
  QTest::mouseClick(popup->rows().back(), Qt::LeftButton);
  settle();
  EXPECT_EQ(quits, 1);
}

TEST_F(StatusPopupTest, WithoutATrayThePopupIsAWindowThatStaysOpen) {
  // The item is local, so it and its popup are gone before TearDown() destroys the controller they
  // refer to.
  RiduveStatusItem item({false, &clock, false, false});
  RiduveStatusController::Environment environment;
  item.configure(environment);
  EXPECT_FALSE(item.hasTray());
  EXPECT_FALSE(environment.clickItem) << "nothing to click";
  environment.showBadge(RiduveMenuBadge::warning);
  EXPECT_EQ(item.toolTip(), QStringLiteral("Riduve — Warning"));
  item.connect(*controller);
  item.showPopup();
  ASSERT_NE(item.popup(), nullptr);
  EXPECT_TRUE(item.popup()->isVisible());
  EXPECT_EQ(item.popup()->windowType(), Qt::Window);
  // Row 1 is the sign-in item, as in the signed-out menu above. In window mode choose() skips
  // hide() but still posts the handler.
  QTest::mouseClick(item.popup()->rows()[1], Qt::LeftButton);
  EXPECT_TRUE(item.popup()->isVisible());
  settle();
  EXPECT_EQ(signIns, 1);
  // Closing hides the window, and hideEvent() then reports the close to the controller.
  item.popup()->close();
  EXPECT_FALSE(controller->isOpen());
}

}  // namespace
}  // namespace riduve

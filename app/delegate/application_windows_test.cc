/*
 * Checks addWindowKeys on a real, active window whose text field has the focus. The fixture's
 * closures count their calls, so a test can tell which action ran, and Ctrl+W is judged by the
 * window's visibility. The tests cover shortcuts reaching past the field, edit keys staying with
 * it, and an inactive window's keys staying silent.
 */
#include "app/delegate/application_windows.h"

#include <gtest/gtest.h>

#include <memory>

#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include "platform/ui/testing/ui_test.h"

namespace riduve {
namespace {

// A window with the application's keys and a text field holding the focus,
// as the setup and settings windows have.
class KeyedWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because Qt needs its application object before a widget is made.
    ui::testing::testApplication();
    window_ = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window_.get());
    field_ = new QLineEdit(window_.get());
    layout->addWidget(field_);
    addWindowKeys(*window_, {[this] { ++settingsOpened_; }, [this] { ++quits_; }});
    window_->show();
    window_->activateWindow();
    // Window shortcuts need an active window, and activation is asynchronous. Without this wait
    // the key presses could arrive too early and fail at random.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    field_->setFocus();
  }

  std::unique_ptr<QWidget> window_;
  // Owned by window_ as its child, so it is not deleted here.
  QLineEdit* field_ = nullptr;
  int settingsOpened_ = 0;
  int quits_ = 0;
};

TEST_F(KeyedWindow, ControlCommaOpensTheSettingsAndControlQQuitsFromATextField) {
  QTest::keyClick(field_, Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_EQ(settingsOpened_, 1);
  EXPECT_EQ(quits_, 0);
  QTest::keyClick(field_, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(quits_, 1);
  EXPECT_TRUE(window_->isVisible()) << "quitting is the application's to do";
  EXPECT_TRUE(field_->text().isEmpty()) << "no shortcut types into the field";
}

TEST_F(KeyedWindow, ControlWClosesTheWindowAndTheEditKeysStayTheFields) {
  field_->setText("riduve");
  field_->selectAll();
  QTest::keyClick(field_, Qt::Key_X, Qt::ControlModifier);
  // The cut text is on the clipboard now, and the paste below depends on it.
  EXPECT_TRUE(field_->text().isEmpty()) << "Ctrl+X cuts in the field";
  QTest::keyClick(field_, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(field_->text(), "riduve");
  QTest::keyClick(field_, Qt::Key_W, Qt::ControlModifier);
  EXPECT_FALSE(window_->isVisible());
  // Neither counter goes down, so a sum of zero proves that both are zero.
  EXPECT_EQ(settingsOpened_ + quits_, 0);
}

TEST_F(KeyedWindow, KeysOfAWindowWithoutTheFocusDoNothing) {
  // This window gets no keys of its own, so any effect would come from the shortcuts of window_,
  // which is still visible but no longer active.
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  QTest::keyClick(&other, Qt::Key_Q, Qt::ControlModifier);
  QTest::keyClick(&other, Qt::Key_W, Qt::ControlModifier);
  EXPECT_EQ(quits_, 0);
  EXPECT_TRUE(window_->isVisible());
}

}  // namespace
}  // namespace riduve

/*
 * Drives the real view in a shown window, with a fixture that plays the model. Each callback
 * changes fields_ through the backup functions or counts the call, and most then draw the view
 * again at once, so a click has its full effect before it returns. Tests call startCheck to reach
 * the verify page with fixed positions, type to fill rows, and then read the widgets, fields_ and
 * sent_. Many checks are about focus, which is why make waits for the window to become active.
 */
#include "app/onboarding/window/backup_confirmation_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "app/onboarding/backup_check.h"
#include "app/onboarding/window/word_field.h"
#include "app/shell/shared_views.h"
#include "platform/ui/testing/ui_test.h"
#include "shared/foundation/native_mnemonic.h"

namespace riduve {
namespace {

// Static because each view keeps a reference to the list; it also means the resource is loaded
// once for all tests.
const RecoveryWordList& wordList() {
  static const RecoveryWordList list = NativeMnemonic::wordList(NativeMnemonic::bundledWordListResource());
  return list;
}

// The published test phrase of sixteen zero bytes.
std::vector<std::string> testPhrase() {
  // Eleven equal words and a different last one, so a test can tell the last position from the
  // others, but not those from each other.
  std::vector<std::string> words(11, "abandon");
  words.push_back("about");
  return words;
}

// Stands in for the model: the actions change the fields with the model's
// own backup rules and the view draws them again.
class BackupScreen : public ::testing::Test {
 protected:
  void SetUp() override { make(NativeServiceEnvironment::local); }

  // Can be called again within a test: it replaces the view and resets fields_, but keeps the
  // window, calls_ and sent_.
  void make(NativeServiceEnvironment environment) {
    delete view_;
    BackupConfirmationView::Actions actions;
    actions.returnToWelcome = [this] { ++calls_["returnToWelcome"]; };
    actions.replacePhrase = [this] { ++calls_["replacePhrase"]; };
    actions.beginBackupCheck = [this] {
      beginBackupCheck(fields_);
      view_->draw(fields_);
    };
    actions.showPhraseAgain = [this] {
      showPhraseAgain(fields_);
      view_->draw(fields_);
    };
    actions.clearBackupMismatch = [this](int position) {
      clearBackupMismatch(fields_, position);
      view_->draw(fields_);
    };
    // Draws busy and then finished inside the one call, so the view meets both states before
    // verifyAction returns. No result from backupMismatches counts as no mismatch.
    actions.verifyBackup = [this](std::vector<std::string> answers) {
      sent_ = answers;
      fields_.busy = true;
      view_->draw(fields_);
      fields_.backupMismatchIndices =
          backupMismatches(fields_.backupIndices, answers, fields_.words, wordList()).value_or(std::set<int>{});
      fields_.busy = false;
      view_->draw(fields_);
    };
    view_ = new BackupConfirmationView(wordList(), environment, std::move(actions), &window_);
    // A widget takes only one layout, so a second make reuses the first.
    if (!window_.layout()) new QVBoxLayout(&window_);
    window_.layout()->addWidget(view_);
    fields_ = AccountSetupFields();
    fields_.state = NativeSetupState::backupRequired;
    fields_.words = testPhrase();
    view_->draw(fields_);
    window_.resize(760, 520);
    window_.show();
    window_.activateWindow();
    // Fields report focus only in an active window, so the focus checks would fail without this
    // wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
  }

  // Starts the check asking words 2, 5 and 12.
  void startCheck() {
    // The click enters the verify step and gives row 0 the focus. The positions are then
    // overwritten with fixed ones, and the second draw rebuilds the rows where they differ and
    // keeps the focus. The right answers are abandon, abandon and about.
    view_->verifyButton().click();
    fields_.backupIndices = {1, 4, 11};
    view_->draw(fields_);
  }
  void type(int row, const QString& text) {
    QLineEdit& edit = view_->answerField(row).edit();
    // Taking the focus makes the field left behind run its left action, so typing in one row
    // completes the word in the row before.
    edit.setFocus();
    QApplication::clipboard()->setText(text);
    QTest::keySequence(&edit, QKeySequence::Paste);
  }

  // Declared ahead of window_, because members are built in this order and a QWidget needs the
  // application to exist.
  QApplication& application_ = ui::testing::testApplication();
  QWidget window_;
  // Owned by window_ through its parent; make deletes it early when it builds another.
  BackupConfirmationView* view_ = nullptr;
  AccountSetupFields fields_;
  std::map<std::string, int> calls_;
  std::vector<std::string> sent_;
};

// Declines and then accepts the replacement, then commits the draft and shortens the phrase.
TEST_F(BackupScreen, TheSaveStepShowsTwelveWordsAndOffersANewPhraseUntilCommitted) {
  ASSERT_EQ(view_->shownWords().size(), 12u);
  EXPECT_EQ(view_->shownWords().back(), QStringLiteral("about"));
  EXPECT_TRUE(view_->generateButton().isEnabled());
  for (QWidget* widget : window_.findChildren<QWidget*>()) EXPECT_TRUE(widget->toolTip().isEmpty());

  view_->generateButton().click();
  ASSERT_NE(view_->replaceDialog(), nullptr);
  EXPECT_EQ(view_->replaceDialog()->text(), QStringLiteral("Generate a new recovery phrase?"));
  QList<QAbstractButton*> buttons = view_->replaceDialog()->buttons();
  for (QAbstractButton* button : buttons)
    if (button->text() == QStringLiteral("Keep this phrase")) button->click();
  // finished is emitted during the click, so the pointer is already cleared here.
  EXPECT_EQ(view_->replaceDialog(), nullptr);
  EXPECT_EQ(calls_["replacePhrase"], 0);
  view_->generateButton().click();
  // The list of buttons is fetched once, so the loop doesn't ask for the dialog again after the
  // click has cleared the pointer.
  for (QAbstractButton* button : view_->replaceDialog()->buttons())
    if (button->text() == QStringLiteral("Generate new phrase")) button->click();
  EXPECT_EQ(calls_["replacePhrase"], 1);

  fields_.draftCommitted = true;
  view_->draw(fields_);
  EXPECT_TRUE(view_->generateButton().isHidden());
  EXPECT_TRUE(view_->backButton().isHidden());
  // Eleven words are not a full phrase, so the grid is hidden and no words are reported.
  fields_.words.pop_back();
  view_->draw(fields_);
  EXPECT_TRUE(view_->shownWords().empty());
}

// The note is chosen when the view is built, so each case needs a new view. Only localProof has
// its own wording.
TEST_F(BackupScreen, TheCreationNoteFollowsTheServiceEnvironment) {
  const struct {
    NativeServiceEnvironment environment;
    const char* note;
  } cases[] = {
      {NativeServiceEnvironment::production, "Creates your account and uses your voucher code."},
      {NativeServiceEnvironment::local, "Creates your account and uses your voucher code."},
      {NativeServiceEnvironment::localProof, "Creates your account after your phrase is verified."},
  };
  for (const auto& c : cases) {
    make(c.environment);
    EXPECT_EQ(view_->creationNote().text(), QString::fromUtf8(c.note));
  }
}

// Covers both ways a prefix is completed: by leaving the row, and by pressing Create while the row
// still has the focus.
TEST_F(BackupScreen, CreateAccountWaitsForThreeAnswersAndSendsCompletedWords) {
  startCheck();
  ASSERT_TRUE(view_->verifyPage().isVisibleTo(&window_));
  EXPECT_TRUE(view_->answerField(0).focused());
  EXPECT_EQ(view_->answerField(2).edit().accessibleName(), QStringLiteral("Recovery phrase word 12"));
  EXPECT_FALSE(view_->createButton().isEnabled());
  type(0, QStringLiteral("aban"));
  type(1, QStringLiteral("abandon"));
  type(2, QStringLiteral("  \t"));
  EXPECT_FALSE(view_->createButton().isEnabled());
  // Leaving the first row completed its unique prefix.
  EXPECT_EQ(view_->answers()[0], "abandon");
  type(2, QStringLiteral("abou"));
  EXPECT_TRUE(view_->createButton().isEnabled());
  // click() doesn't move the focus, so "abou" in the last row is completed by verifyAction and not
  // by leaving the field.
  view_->createButton().click();
  EXPECT_EQ(sent_, (std::vector<std::string>{"abandon", "abandon", "about"}));
}

// Uses a list word in the wrong place and a text that is no list word, to tell the two error texts
// apart.
TEST_F(BackupScreen, AWrongWordIsMarkedFocusedAndClearedByEditing) {
  startCheck();
  type(0, QStringLiteral("abandon"));
  type(1, QStringLiteral("zoo"));
  type(2, QStringLiteral("qqqq"));  // starts no list word
  // Leaves row 2, which is what marks its text as unknown.
  view_->answerField(0).edit().setFocus();
  EXPECT_TRUE(view_->answerField(2).invalid());
  EXPECT_EQ(view_->answerError(2).text(),
            QStringLiteral("This isn’t a recovery phrase word. Check word 12 in your saved copy."));
  view_->createButton().click();
  EXPECT_EQ(sent_[2], "qqqq");  // still sent, and the model marks it
  // The first mismatching row takes the focus with the mismatch text; the
  // unknown word keeps its own text.
  EXPECT_TRUE(view_->answerField(1).focused());
  EXPECT_EQ(view_->answerError(1).text(), QStringLiteral("This word doesn’t match. Check word 5 in your saved copy."));
  EXPECT_EQ(view_->answerError(2).text(),
            QStringLiteral("This isn’t a recovery phrase word. Check word 12 in your saved copy."));
  // The edit reaches the model as position 4, which removes it from the mismatches and draws the
  // row as valid again.
  type(1, QStringLiteral("abandon"));
  EXPECT_FALSE(view_->answerField(1).invalid());
  EXPECT_FALSE(fields_.backupMismatchIndices.contains(4));
}

// Goes back and starts again, so leftovers from the first attempt would show in the fields.
TEST_F(BackupScreen, BackToPhraseEmptiesTheAnswersAndBusyDisablesTheScreen) {
  startCheck();
  type(0, QStringLiteral("abandon"));
  view_->backToPhraseButton().click();
  EXPECT_TRUE(view_->savePage().isVisibleTo(&window_));
  EXPECT_EQ(view_->shownWords().size(), 12u);
  EXPECT_TRUE(view_->answers()[0].empty());
  startCheck();
  EXPECT_TRUE(view_->answerField(0).text().isEmpty());
  // The change of step gives the first row the focus on every entry, not just the first.
  EXPECT_TRUE(view_->answerField(0).focused());

  fields_.busy = true;
  view_->draw(fields_);
  EXPECT_FALSE(view_->isEnabled());
}

}  // namespace
}  // namespace riduve

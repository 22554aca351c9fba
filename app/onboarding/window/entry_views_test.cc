/*
 * Exercises the voucher and recovery entry views in an active window, with no setup model behind
 * them: lambdas in place of the actions record what the views report, and hand-made
 * AccountSetupFields go in through draw(). Text arrives through the clipboard and the Paste key,
 * so it takes the same path as a user's edit. A view must be handed to showActive before focus or
 * visibility is checked; RecoveryEntry does that in SetUp, the voucher tests do it themselves.
 * Results are read back from the widgets and from the recorded values.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <string>
#include <vector>

#include "app/onboarding/window/recovery_entry_view.h"
#include "app/onboarding/window/voucher_entry_view.h"
#include "app/onboarding/window/word_field.h"
#include "app/shell/shared_views.h"
#include "platform/ui/testing/ui_test.h"
#include "shared/foundation/native_mnemonic.h"

namespace riduve {
namespace {

// Loaded on the first call and kept until the process ends, so a reference given to a view stays
// valid for the whole life of that view.
const RecoveryWordList& entryWordList() {
  static const RecoveryWordList list = NativeMnemonic::wordList(NativeMnemonic::bundledWordListResource());
  return list;
}

// Eleven times "abandon" and then "about" is a phrase whose checksum holds. Since only the last
// word differs, moving it gives a phrase of known words with a wrong checksum.
const QString kEntryPhrase = QStringLiteral(
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about");

// Everything but the state keeps its default, so a draw with these fields shows no message and is
// not busy.
AccountSetupFields fieldsIn(NativeSetupState state) {
  AccountSetupFields fields;
  fields.state = state;
  return fields;
}

class EntryViews : public ::testing::Test {
 protected:
  // The layout makes window_ the parent of the content, so the window deletes it and the caller
  // must not. Call it once for each test, as a widget takes only one layout. The wait matters
  // because hasFocus() is true only in the active window.
  void showActive(QWidget& content) {
    auto* layout = new QVBoxLayout(&window_);
    layout->addWidget(&content);
    window_.resize(760, 520);
    window_.show();
    window_.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
  }
  // Overwrites the clipboard and inserts at the cursor. Text already in the field stays unless it
  // is selected, so a caller that wants an exact value clears the field first.
  void paste(QLineEdit& edit, const QString& text) {
    edit.setFocus();
    QApplication::clipboard()->setText(text);
    QTest::keySequence(&edit, QKeySequence::Paste);
  }

  // Declared before window_, because Qt needs the application object before the first widget is
  // constructed.
  QApplication& application_ = ui::testing::testApplication();
  QWidget window_;
};

TEST_F(EntryViews, TheVoucherFieldPassesEveryEditOnAsTyped) {
  std::vector<std::string> codes;
  auto* view = new VoucherEntryView({.setVoucherCode = [&](std::string code) { codes.push_back(std::move(code)); },
                                     .openFollowLink = {}});
  showActive(*view);
  EXPECT_TRUE(view->codeField().hasFocus());
  EXPECT_EQ(view->codeField().accessibleName(), QStringLiteral("Voucher code"));
  EXPECT_EQ(view->codeField().placeholderText(), QStringLiteral("XXXXX-XXXXX-XXXXX-XXXXX"));

  // Dashes with lower case, no dashes, one character too few, one too many, and characters no code
  // has: the view must neither reformat nor refuse them.
  const QString inputs[] = {
      QStringLiteral("abcde-fghij-klmno-pqrst"),
      QStringLiteral("ABCDEFGHIJKLMNOPQRST"),
      QStringLiteral("ABCDEFGHIJKLMNOPQRS"),    // 19 characters
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTU"),  // 21 characters
      QStringLiteral("AB\u200BCD 🙂"),          // a zero-width space and an emoji
  };
  for (const QString& input : inputs) {
    SCOPED_TRACE(input.toStdString());
    // Clearing the field can itself report an edit, so codes is emptied after it; otherwise that
    // entry could satisfy the check that the paste was reported.
    view->codeField().clear();
    codes.clear();
    paste(view->codeField(), input);
    ASSERT_FALSE(codes.empty());
    // Only the last report counts, because one paste may be reported in more than one step.
    EXPECT_EQ(codes.back(), input.toStdString());
  }
  // A huge paste goes on in one piece, up to the line edit's own limit.
  view->codeField().clear();
  // 1 << 20 is 1,048,576 characters, far above QLineEdit's default limit of 32,767. Each "A" is
  // one byte in UTF-8, so the byte count of the code can be compared with maxLength().
  paste(view->codeField(), QString(1 << 20, QLatin1Char('A')));
  EXPECT_EQ(codes.back().size(), static_cast<std::size_t>(view->codeField().maxLength()));
}

TEST_F(EntryViews, TheVoucherBlockShowsTheModelsCodeAndItsStateLine) {
  int follows = 0;
  auto* view = new VoucherEntryView({.setVoucherCode = {}, .openFollowLink = [&] { ++follows; }});
  showActive(*view);
  AccountSetupFields fields;
  fields.voucherCode = "ABCDE-FGHIJ-KLMNO-PQRST";
  // One view is drawn in both states in turn, so the second pass also proves that the follow row
  // shown for welcome is hidden again.
  for (const NativeSetupState state : {NativeSetupState::welcome, NativeSetupState::unavailable}) {
    fields.state = state;
    view->draw(fields);
    const bool welcome = state == NativeSetupState::welcome;
    EXPECT_EQ(view->codeField().text(), QStringLiteral("ABCDE-FGHIJ-KLMNO-PQRST"));
    EXPECT_EQ(view->followRow().isVisibleTo(view), welcome);
    EXPECT_EQ(view->voucherNeededLine().isVisibleTo(view), !welcome);
  }
  EXPECT_EQ(view->voucherNeededLine().text(),
            QStringLiteral("A voucher is needed to create an account. Recovery does not need one."));
  EXPECT_EQ(view->followLink().text(), QStringLiteral("Follow on X for a free voucher"));
  // The loop ended on unavailable, where the follow row is hidden. click() asks for an enabled
  // button, not a visible one.
  view->followLink().click();
  EXPECT_EQ(follows, 1);
}

class RecoveryEntry : public EntryViews {
 protected:
  void SetUp() override {
    // The recover lambda reads view_, which is assigned only after the actions are built. That
    // works because it runs later, from a click or Return.
    RecoveryEntryView::Actions actions;
    actions.leaveRecovery = [this] { ++leaves_; };
    actions.recover = [this](std::string phrase) {
      // The fields are already empty when the recovery starts.
      EXPECT_TRUE(RecoveryPhraseInput().words == view_->input().words);
      phrases_.push_back(std::move(phrase));
    };
    view_ = new RecoveryEntryView(entryWordList(), std::move(actions));
    showActive(*view_);
  }
  // Word i goes into field i, so at most twelve words fit; with a shorter list the remaining
  // fields keep their text.
  void fill(const QStringList& words) {
    for (int i = 0; i < words.size(); ++i) paste(view_->grid().field(i).edit(), words[i]);
  }

  // Belongs to window_ once showActive has run, so it is never deleted here.
  RecoveryEntryView* view_ = nullptr;
  std::vector<std::string> phrases_;
  int leaves_ = 0;
};

TEST_F(RecoveryEntry, TheValidityLineAndButtonFollowTheTwelveFields) {
  const QStringList good = kEntryPhrase.split(QLatin1Char(' '));
  QStringList swapped = good;
  // Puts "about" first and "abandon" last. Each word is still in the list, so only the checksum
  // can reject the phrase.
  swapped.swapItemsAt(0, 11);
  QStringList prefix = good;
  prefix[11] = QStringLiteral("abou");  // a unique prefix counts as its word
  QStringList blank = good;
  // Spaces alone do not count as a word: the phrase is incomplete, and the line stays hidden
  // instead of showing an error.
  blank[4] = QStringLiteral("  ");
  QStringList twoInOne = good;
  // Twelve pastes now carry thirteen words. No field is blank, so the line appears, but as an
  // error.
  twoInOne[3] = QStringLiteral("abandon abandon");
  const struct {
    const char* name;
    QStringList words;
    bool shown;
    bool valid;
  } cases[] = {
      {"valid", good, true, true},
      {"checksum fails", swapped, true, false},
      {"unique prefix still typed", prefix, true, true},
      {"a blank field", blank, false, false},
      {"two words in one field", twoInOne, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One view serves all the cases; without this step the pastes would add to the words left by
    // the case before.
    view_->draw(fieldsIn(NativeSetupState::welcome));  // empties the fields
    view_->draw(fieldsIn(NativeSetupState::recoveryRequired));
    fill(c.words);
    EXPECT_EQ(view_->validityLine().isVisibleTo(view_), c.shown);
    if (c.shown) {
      EXPECT_EQ(view_->validityLine().text(),
                c.valid ? QStringLiteral("Phrase format is valid. Riduve still needs to verify account access.")
                        : QStringLiteral("Check all 12 words and their order. This recovery phrase isn’t valid."));
      EXPECT_EQ(view_->validityShowsError(), !c.valid);
    }
    EXPECT_EQ(view_->recoverButton().isEnabled(), c.valid);
  }
  // A valid phrase only enables the button; no recovery starts without a click or Return.
  EXPECT_TRUE(phrases_.empty());
}

TEST_F(RecoveryEntry, APastedPhraseFillsTheGridAndRecoverEmptiesItAtOnce) {
  // The whole phrase goes into the eighth field, yet the grid is filled from the first: otherwise
  // the phrase recovered below would not match word for word.
  paste(view_->grid().field(7).edit(), kEntryPhrase);
  EXPECT_TRUE(view_->validityLine().isVisibleTo(view_));
  EXPECT_FALSE(view_->validityShowsError());
  view_->recoverButton().click();
  ASSERT_EQ(phrases_.size(), 1u);
  EXPECT_EQ(phrases_.front(), kEntryPhrase.toStdString());
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(view_->grid().field(i).text().isEmpty());
  EXPECT_FALSE(view_->recoverButton().isEnabled());

  // Return in the twelfth field completes its word and recovers too.
  fill(kEntryPhrase.split(QLatin1Char(' ')).mid(0, 11) << QStringLiteral("abou"));
  // Eleven whole words and "abou" are in the grid; the recorded phrase must end in "about", so the
  // completion has to come before the recovery.
  QTest::keyClick(&view_->grid().field(11).edit(), Qt::Key_Return);
  ASSERT_EQ(phrases_.size(), 2u);
  EXPECT_EQ(phrases_.back(), kEntryPhrase.toStdString());
}

TEST_F(RecoveryEntry, BackBusyAndTheModelsMessage) {
  EXPECT_EQ(view_->passkeyButton(), nullptr);  // no passkey ceremony
  // Gives Back something to empty, so that the check on field 0 below means something.
  paste(view_->grid().field(0).edit(), QStringLiteral("abandon"));
  view_->backButton().click();
  EXPECT_EQ(leaves_, 1);
  EXPECT_TRUE(view_->grid().field(0).text().isEmpty());

  AccountSetupFields fields = fieldsIn(NativeSetupState::recoveryRequired);
  fields.busy = true;
  fields.setErrorMessage("Riduve couldn’t recover this account.");
  view_->draw(fields);
  EXPECT_FALSE(view_->isEnabled());
  ASSERT_NE(view_->message(), nullptr);
  EXPECT_TRUE(view_->message()->isError());
  // Busy and the message are cleared together, and one draw must undo both: the view is enabled
  // again and message() returns null.
  fields.busy = false;
  fields.setMessage(std::nullopt);
  view_->draw(fields);
  EXPECT_TRUE(view_->isEnabled());
  EXPECT_EQ(view_->message(), nullptr);
}

}  // namespace
}  // namespace riduve

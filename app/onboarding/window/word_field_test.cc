/*
 * Drives recovery word fields in a real, active window through focus changes, key presses and the
 * clipboard, and compares what the fields show with what reaches the input behind them. One
 * fixture supplies the application and the window; a second one puts a twelve-field grid over its
 * own input and counts the change and submit callbacks. Typing and pasting helpers focus the
 * target field first, so the field that had the focus is left, which is also the moment when the
 * grid completes or rejects a word. Field indexes count from 0, the accessible names from 1.
 */
#include "app/onboarding/window/word_field.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QTest>
#include <QVBoxLayout>
#include <string>
#include <vector>

#include "platform/ui/testing/ui_test.h"
#include "shared/foundation/native_mnemonic.h"

namespace riduve {
namespace {

// Fields keep a reference to the list, so it is a function-local static that is built on first use
// and outlives every field the tests make.
const RecoveryWordList& fieldWordList() {
  static const RecoveryWordList list = NativeMnemonic::wordList(NativeMnemonic::bundledWordListResource());
  return list;
}

// The published test phrase of sixteen zero bytes.
const char* const kFieldPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

// Keeps the order of the row, so comparing the result with candidates() checks the order of the
// chips as well as their words.
std::vector<std::string> chipWords(const WordField& field) {
  std::vector<std::string> words;
  for (const QPushButton* chip : field.chips()) words.push_back(chip->text().toStdString());
  return words;
}

// No widget of `root` carries a typed word in its tool tip.
void expectNoWordInToolTips(QWidget& root, const QString& word) {
  for (const QWidget* widget : root.findChildren<QWidget*>()) EXPECT_FALSE(widget->toolTip().contains(word));
}

class WordFields : public ::testing::Test {
 protected:
  // Shows `content` in an active window, so focus behaves as on a desktop.
  void showActive(QWidget& content) {
    window_.resize(720, 400);
    // Shows the window with what its layout already holds, so a test adds its widget to the layout
    // before calling this.
    window_.show();
    window_.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
    (void)content;
  }

  // Made before the window, which needs it.
  QApplication& application_ = ui::testing::testApplication();
  QWidget window_;
};

TEST_F(WordFields, CandidatesCompletionAndHintFollowTheTypedText) {
  auto* layout = new QVBoxLayout(&window_);
  auto* field = new WordField(3, fieldWordList(), QStringLiteral("Recovery word 3"));
  layout->addWidget(field);
  layout->addStretch();
  field->setHint(QStringLiteral("owner hint"));
  showActive(*field);
  field->edit().setFocus();
  ASSERT_TRUE(field->focused());

  struct Case {
    const char* text;
    std::vector<std::string> candidates;
    const char* tail;
    const char* hint;
  };
  // The tail and the hint go together: one candidate gives "abl" the tail "e" and the Tab hint.
  // With a space at the end "able" is still the one candidate, but no tail is offered, so the
  // description falls back to the owner's hint. Letter case does not matter for the match.
  const Case cases[] = {
      {"", {}, "", "owner hint"},
      {"a", {}, "", "owner hint"},  // more than six words start with it
      {"abl", {"able"}, "e", "Press Tab to complete able."},
      {"ABL", {"able"}, "e", "Press Tab to complete able."},
      {"abl ", {"able"}, "", "owner hint"},
      {"able", {}, "", "owner hint"},  // a list word that starts no other
      {"act", {"act", "action", "actor", "actress", "actual"}, "", "owner hint"},
      {"zzq", {}, "", "owner hint"},
      {"ａｂｌ", {}, "", "owner hint"},  // full-width letters are not list letters
  };
  // One focused field goes through all rows, so each row also checks that nothing of the row
  // before it remains. After the five chips of "act", for example, "zzq" must leave no chip panel.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    field->setText(QString::fromUtf8(c.text));
    EXPECT_EQ(field->candidates(), c.candidates);
    EXPECT_EQ(field->completionTail(), QString::fromUtf8(c.tail));
    EXPECT_EQ(field->edit().accessibleDescription(), QString::fromUtf8(c.hint));
    // Chips only for two to six candidates.
    EXPECT_EQ(field->chipPanel() != nullptr, c.candidates.size() >= 2);
    // A single candidate is shown as the painted tail and has no chips, so the two lists can be
    // compared only from two candidates on.
    if (c.candidates.size() >= 2) {
      EXPECT_EQ(chipWords(*field), c.candidates);
    }
  }
  EXPECT_EQ(field->edit().accessibleName(), QStringLiteral("Recovery word 3"));

  // An unfocused field offers nothing.
  field->setText(QStringLiteral("act"));
  // The table shows that "act" has five candidates while focused, so the empty result here comes
  // from the lost focus and not from the text.
  field->edit().clearFocus();
  EXPECT_TRUE(field->candidates().empty());
  EXPECT_EQ(field->chipPanel(), nullptr);
}

class PhraseGrid : public WordFields {
 protected:
  void SetUp() override {
    WordFields::SetUp();
    auto* layout = new QVBoxLayout(&window_);
    grid_ = new RecoveryPhraseGrid(input_, fieldWordList(), [this] { ++submits_; });
    grid_->setChanged([this] { ++changes_; });
    // The layout makes the window the parent and owner of the grid, so grid_ is a plain pointer
    // that is not deleted here.
    layout->addWidget(grid_);
    layout->addStretch();
    // The grid takes the focus for its first field when it is first shown, so each test begins
    // with field 0 focused.
    showActive(*grid_);
  }

  // Sends one key event per character, so the field reports its text while it grows, as it does
  // for a user. The word must be typed into an empty field to stand alone there.
  void type(int index, const QString& text) {
    grid_->field(index).edit().setFocus();
    QTest::keyClicks(&grid_->field(index).edit(), text);
  }
  // Replaces the clipboard text and presses the platform's paste shortcut, so the text arrives in
  // one step, unlike in type().
  void paste(int index, const QString& text) {
    grid_->field(index).edit().setFocus();
    QApplication::clipboard()->setText(text);
    QTest::keySequence(&grid_->field(index).edit(), QKeySequence::Paste);
  }

  RecoveryPhraseInput input_;
  RecoveryPhraseGrid* grid_ = nullptr;
  int submits_ = 0;
  int changes_ = 0;
};

TEST_F(PhraseGrid, StartsInTheFirstFieldWithNumberedAccessibleNames) {
  // focusedWord() returns an optional index, so this also fails when no field has the focus.
  EXPECT_EQ(grid_->focusedWord(), 0);
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(grid_->field(i).edit().accessibleName(), QStringLiteral("Recovery word %1").arg(i + 1));
  // Three columns: fields 1 to 3 share a row, field 4 starts the next.
  EXPECT_EQ(grid_->field(0).y(), grid_->field(2).y());
  EXPECT_GT(grid_->field(3).y(), grid_->field(0).y());
  EXPECT_EQ(grid_->field(3).x(), grid_->field(0).x());
}

TEST_F(PhraseGrid, TabCompletesAUniquePrefixAndMovesOn) {
  type(0, QStringLiteral("ABL"));
  EXPECT_EQ(grid_->field(0).completionTail(), QStringLiteral("e"));
  // Tab only moves the focus; leaving the field is what completes the word. "ABL" becomes the
  // list's lower-case "able", both in the input and in the field.
  QTest::keyClick(&grid_->field(0).edit(), Qt::Key_Tab);
  EXPECT_EQ(input_.words[0], "able");
  EXPECT_EQ(grid_->field(0).text(), QStringLiteral("able"));
  EXPECT_EQ(grid_->focusedWord(), 1);
  EXPECT_GT(changes_, 0);
  // An ambiguous prefix is left as typed and not marked.
  type(1, QStringLiteral("act"));
  QTest::keyClick(&grid_->field(1).edit(), Qt::Key_Tab);
  EXPECT_EQ(input_.words[1], "act");
  EXPECT_TRUE(input_.unknownWords.empty());
}

TEST_F(PhraseGrid, ALeftFieldThatStartsNoWordIsMarkedUntilTypedIn) {
  const struct {
    const char* name;
    QString text;
    bool marked;
  } cases[] = {
      {"empty", QString(), false},
      {"no list word", QStringLiteral("qqq"), true},
      {"two words in one field", QStringLiteral("able about"), true},
      {"full-width letters", QStringLiteral("ａｂｌｅ"), true},
      {"a NUL inside", QStringLiteral("ab") + QChar(0) + QStringLiteral("le"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning a fresh input bypasses the grid, so sync() has to bring the fields in line with
    // it. Without it the next paste would meet the text of the case before, such as "qqq" with the
    // added "x".
    input_ = RecoveryPhraseInput();
    grid_->sync();
    paste(4, c.text);  // full-width letters and a NUL arrive by pasting
    // Field 4 is judged when it loses the focus, so the next field is focused before the mark is
    // checked.
    grid_->field(5).edit().setFocus();
    WordField& field = grid_->field(4);
    EXPECT_EQ(field.invalid(), c.marked);
    // The mark exists twice, as the look of the field and as its index in the input's set, and the
    // two must agree.
    EXPECT_EQ(input_.unknownWords.contains(4), c.marked);
    if (c.marked) {
      EXPECT_EQ(field.edit().accessibleDescription(), QStringLiteral("This isn’t a recovery phrase word."));
      // The added letter does not make a list word either; the mark goes because the text was
      // edited, not because it became right.
      type(4, QStringLiteral("x"));
      EXPECT_FALSE(field.invalid());
    }
  }
  expectNoWordInToolTips(window_, QStringLiteral("qqq"));
}

TEST_F(PhraseGrid, PastingAWholePhraseIntoAnyFieldFillsTheGrid) {
  QString phrase = QString::fromUtf8(kFieldPhrase);
  phrase.replace(phrase.indexOf(QLatin1Char(' ')), 1, QStringLiteral("\n"));  // line breaks and tabs separate words too
  phrase.replace(phrase.lastIndexOf(QLatin1Char(' ')), 1, QStringLiteral("\t"));
  // Sets a mark on a field other than the paste target, so the test can tell that filling the grid
  // clears the marks of all fields.
  input_.unknownWords.insert(2);
  paste(6, phrase);
  // The paste went into field 6, yet the words must start at field 0 and not at the field that
  // received them.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(grid_->field(i).text(), i == 11 ? "about" : "abandon");
  EXPECT_TRUE(input_.unknownWords.empty());
  EXPECT_FALSE(grid_->field(2).invalid());
}

TEST_F(PhraseGrid, OtherPastesStayInTheirField) {
  // Eleven and thirteen words lie just on either side of the twelve that would fill the grid.
  const QString eleven = QStringLiteral("abandon ").repeated(11).trimmed();
  const QString thirteen = QStringLiteral("abandon ").repeated(13).trimmed();
  const QString huge = QString(1 << 20, QLatin1Char('a'));
  for (const QString& text : {eleven, thirteen, huge}) {
    SCOPED_TRACE(text.size());
    input_ = RecoveryPhraseInput();
    grid_->sync();
    paste(3, text);
    // The line edit keeps at most its maximum length of a huge paste.
    const QString stored = QString::fromStdString(input_.words[3]);
    // left() returns the whole text when it is shorter than the limit, so one check covers both
    // the kept and the cut pastes.
    EXPECT_EQ(stored, text.left(grid_->field(3).edit().maxLength()));
    for (int i = 0; i < 12; ++i) {
      if (i != 3) {
        EXPECT_TRUE(input_.words[static_cast<std::size_t>(i)].empty());
      }
    }
    grid_->field(4).edit().setFocus();
    EXPECT_TRUE(input_.unknownWords.contains(3));
  }
}

TEST_F(PhraseGrid, ReturnAdvancesAndTheTwelfthFieldCompletesAndSubmits) {
  for (int i = 0; i < 11; ++i) {
    // The fields are empty here, so Return has to move on without asking for a word first.
    grid_->field(i).edit().setFocus();
    QTest::keyClick(&grid_->field(i).edit(), Qt::Key_Return);
    EXPECT_EQ(grid_->focusedWord(), i + 1);
  }
  EXPECT_EQ(submits_, 0);
  type(11, QStringLiteral("abou"));
  // "about" is the only word that starts with "abou". Return stores it, runs submit once and
  // leaves the focus where it is, as there is no next field.
  QTest::keyClick(&grid_->field(11).edit(), Qt::Key_Return);
  EXPECT_EQ(input_.words[11], "about");
  EXPECT_EQ(submits_, 1);
  EXPECT_EQ(grid_->focusedWord(), 11);
}

TEST_F(PhraseGrid, PickingAChipWritesTheWordAndAdvancesExceptInTheLastField) {
  type(2, QStringLiteral("act"));
  // Chips follow the order of the list: act, action, actor, actress, actual. Index 2 is therefore
  // "actor".
  const QList<QPushButton*> chips = grid_->field(2).chips();
  ASSERT_EQ(chips.size(), 5);
  for (const QPushButton* chip : chips) {
    // A chip that took the focus would make the edit lose it, and an unfocused field offers no
    // chips, so the click has to leave the focus alone.
    EXPECT_EQ(chip->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(chip->accessibleDescription(), QStringLiteral("Uses this word"));
    EXPECT_TRUE(chip->toolTip().isEmpty());
  }
  // The panel hangs below the row, as wide as it.
  const QWidget* panel = grid_->field(2).chipPanel();
  // The panel's position is compared in window coordinates, so the point 48 pixels below the
  // field's top left corner is mapped to the window first.
  EXPECT_EQ(panel->geometry().topLeft(), grid_->field(2).mapTo(&window_, QPoint(0, 48)));
  EXPECT_EQ(panel->width(), grid_->field(2).width());
  chips[2]->click();
  EXPECT_EQ(input_.words[2], "actor");
  EXPECT_EQ(grid_->focusedWord(), 3);

  type(11, QStringLiteral("act"));
  // "act" is a full word and also the start of others, so it has a chip of its own. Picking it in
  // the last field stores it but, unlike Return, does not submit.
  grid_->field(11).chips().front()->click();
  EXPECT_EQ(input_.words[11], "act");
  EXPECT_EQ(grid_->focusedWord(), 11);
  EXPECT_EQ(submits_, 0);
}

}  // namespace
}  // namespace riduve

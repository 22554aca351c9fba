/*
 * Draws the passkey sheet as a function of the RiduvePasskeys model. A change in the model or in
 * the account's activity schedules one redraw, which takes a snapshot of what should be visible,
 * rebuilds the widgets if it differs from the last one, and then refreshes enabled states and
 * field texts in place. Buttons and fields only write to the model or call its actions; the next
 * redraw shows the result. Everything belongs to the user interface thread, and the widget
 * pointers are good until the next rebuild.
 */
#include "app/passkeys/section/passkey_sheet.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/onboarding/window/passkey_state_card.h"
#include "app/onboarding/window/word_field.h"
#include "app/passkeys/clean_name.h"
#include "app/passkeys/section/passkey_section_strings.h"
#include "app/shell/shared_views.h"
#include "platform/ui/controls.h"
#include "platform/ui/plain_text.h"

namespace riduve {

namespace text = strings::passkeySection;
namespace {

// The same card the setup window shows, without a footer: the sheet lays
// out its own buttons under it.
PasskeyStateCard* cardView(const NativePasskeyCard& card) {
  // Made without a parent: the caller must add it to a layout, which hands it to the content
  // widget and so to the next rebuild's delete.
  auto* view = new PasskeyStateCard;
  view->draw(card, nullptr);
  return view;
}

}  // namespace

using PasskeySheetScreens::Screen;

// What the current widgets show; a change of any of it builds the screen
// anew, anything else only re-enables the buttons.
struct RiduvePasskeySheet::Drawn {
  // Typed text (the answers, the edited name, the phrase input) is left out on purpose. If it were
  // part of the comparison, each keystroke would rebuild the screen and destroy the field being
  // typed in.
  Screen screen;
  NativePasskeyCard card;
  PasskeySheetScreens::CardFooter footer;
  // Held with primaryEnabled forced to false, so its changes never count as a difference.
  PasskeySheetScreens::Unlock unlock;
  std::optional<std::string> message;
  // Filled on the words screen alone; on other screens it stays empty and changes of the words
  // cause no rebuild.
  RecoveryWordsHeld words;
  std::vector<int> checkIndices;
  // Compares every member, so a field added here takes part in the decision to rebuild without
  // further code.
  bool operator==(const Drawn&) const = default;
};

RiduvePasskeySheet::RiduvePasskeySheet(RiduvePasskeys& passkeys, RiduvePasskeys::Sheet kind, QWidget* parent)
    : QDialog(parent), passkeys_(passkeys), kind_(kind) {
  setFixedWidth(kWidth);
  setMinimumHeight(212 + 48);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 24, 24, 24);
  // Puts the redraw off to the event loop. Several changes in a row then cost one redraw, the
  // redraw reads the model after the change is complete, and a button whose click caused the
  // change is not deleted while its handler is still running.
  const auto schedule = [this] {
    if (scheduled_) return;
    scheduled_ = true;
    // With `this` as context the timer's call is dropped if the sheet is destroyed first.
    QTimer::singleShot(0, this, [this] { redraw(); });
  };
  modelChanges_ = passkeys_.observeWillChange(schedule);
  activityChanges_ = passkeys_.account().observeChanges(schedule);
  // The first drawing is done at once, so the sheet has its content before it is shown.
  redraw();
}

RiduvePasskeySheet::~RiduvePasskeySheet() = default;

void RiduvePasskeySheet::redraw() {
  // Cleared before the model is read, so a change that arrives during the redraw schedules another
  // one and is not lost.
  scheduled_ = false;
  const std::optional<NativePasskeyActivity> activity = passkeys_.account().passkeyActivity();
  // Parts that belong to one screen start empty and are filled below for that screen only. The
  // message is taken for every screen, so a new message always rebuilds.
  Drawn now{PasskeySheetScreens::choose(passkeys_, activity), {}, {}, {}, passkeys_.message.get(), {}, {}};
  if (now.screen == Screen::card) {
    now.card = PasskeySheetScreens::card(passkeys_, activity);
    now.footer = PasskeySheetScreens::cardFooter(passkeys_, activity, kind_);
  }
  if (now.screen == Screen::unlock) {
    now.unlock = PasskeySheetScreens::unlock(passkeys_, kind_);
    // Whether the button may be pressed can change with each typed word; kept in the snapshot it
    // would rebuild the grid under the user's cursor.
    now.unlock.primaryEnabled = false;  // drawn by refreshControls
  }
  if (now.screen == Screen::words) now.words = passkeys_.words.get();
  if (now.screen == Screen::wordCheck) now.checkIndices = passkeys_.checkIndices.get();
  // There is no snapshot before the first redraw, which therefore always builds.
  if (!drawn_ || !(*drawn_ == now)) {
    // Stored before rebuild(), because buildCard and buildUnlock read their content from it.
    drawn_ = std::make_unique<Drawn>(std::move(now));
    screen_ = drawn_->screen;
    rebuild();
  }
  // Needed after a rebuild too: new buttons start out enabled and get their real state here.
  refreshControls();
}

// Brings the existing widgets in line with the model without replacing them. Each text is written
// only where it differs, because setText on a line edit moves the cursor to the end, which would
// disturb typing in the middle.
void RiduvePasskeySheet::refreshControls() {
  for (auto& [button, enabled] : enabling_) button->setEnabled(enabled());
  if (nameField_ && nameField_->text() != ui::text(passkeys_.editedName.get())) {
    nameField_->setText(ui::text(passkeys_.editedName.get()));
  }
  // input_ is the sheet's own copy, which the grid edits. After the user types, the changed
  // callback has already stored it in the model and both are equal; they differ when the model was
  // changed elsewhere, for example cleared.
  if (grid_ && input_.words != passkeys_.phraseInput->words) {
    input_ = passkeys_.phraseInput.get();
    grid_->sync();
  }
  // Bounded by both sizes, as the model may hold fewer answers than there are fields, or none.
  for (std::size_t p = 0; p < checkFields_.size() && p < passkeys_.answers->size(); ++p) {
    const QString answer = ui::text(passkeys_.answers->at(p));
    if (checkFields_[p]->text() != answer) checkFields_[p]->setText(answer);
  }
}

// Replaces the whole content. Deleting content_ destroys every widget of the old screen, so all
// pointers to them, and the conditions in enabling_ that go with the old buttons, must be dropped
// before anything is built.
void RiduvePasskeySheet::rebuild() {
  delete content_;
  title_ = nullptr;
  message_ = nullptr;
  nameField_ = nullptr;
  grid_ = nullptr;
  checkFields_.clear();
  wordCells_.clear();
  enabling_.clear();
  buttons_.clear();
  content_ = new QWidget(this);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  layout()->addWidget(content_);
  switch (screen_) {
    case Screen::card:
      buildCard(*column);
      break;
    case Screen::backupVerified:
      buildBackupVerified(*column);
      break;
    case Screen::wordCheck:
      buildWordCheck(*column);
      break;
    case Screen::words:
      buildWords(*column);
      break;
    case Screen::added:
      buildAdded(*column);
      break;
    case Screen::create:
      buildStep(*column, text::kStep1Of2CreateYour,
                text::kChooseAPasskeyAppOrSecurity,
                text::kCreatePasskey, [this] { passkeys_.createPasskey(); });
      break;
    case Screen::confirm:
      buildStep(*column, text::kStep2Of2ConfirmIt,
                text::kConfirmOnceMoreSoRiduveCan,
                text::kConfirmPasskey, [this] { passkeys_.confirmPasskey(); });
      break;
    case Screen::unlock:
      buildUnlock(*column);
      break;
  }
  // Qt leaves a child hidden that is added to an already visible parent, which is the case for
  // each rebuild of an open sheet.
  content_->show();
}

// Finds a button of the current screen by its exact text, or gives null. The pointer does not
// survive the next rebuild.
QPushButton* RiduvePasskeySheet::button(const QString& title) const {
  if (!content_) return nullptr;
  for (QPushButton* candidate : buttons_) {
    if (candidate->text() == title) return candidate;
  }
  return nullptr;
}

// Every button of the sheet's own rows is made here, so that button() can find it. The row may
// still be loose: its buttons get their parent once the row is added to the column.
QPushButton* RiduvePasskeySheet::addButton(QLayout& row, const QString& title, std::function<void()> action,
                                           bool primary) {
  auto* button = new QPushButton(title);
  button->setAccessibleName(title);
  // Inside a dialog Qt makes push buttons auto-default, and Return in a text field would then
  // press one of them. The fields decide for themselves what Return does.
  button->setAutoDefault(false);
  if (primary) ui::makeProminent(*button);
  QObject::connect(button, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
  row.addWidget(button);
  buttons_.push_back(button);
  return button;
}

// Ends a ceremony that may still be waiting for the user before the model closes the sheet.
void RiduvePasskeySheet::cancel() {
  passkeys_.account().cancelPasskeySheet();
  passkeys_.closeSheet();
}

// Qt comes here for Escape and for the window's close button. Going through cancel() makes both
// act as the Cancel button does; otherwise the model would still think the sheet open and a
// ceremony could go on waiting.
void RiduvePasskeySheet::reject() {
  cancel();
  QDialog::reject();
}

QLabel* RiduvePasskeySheet::addTitle(QVBoxLayout& column, const QString& text) {
  auto* label = new QLabel;
  ui::setPlainText(*label, text);
  QFont font = label->font();
  // Scales the current font instead of setting a size, so the title keeps its proportion to the
  // user's text: 13 points become 17.
  font.setPointSizeF(font.pointSizeF() * 17.0 / 13.0);
  font.setBold(true);
  label->setFont(font);
  label->setWordWrap(true);
  column.addWidget(label);
  title_ = label;
  return label;
}

void RiduvePasskeySheet::addMessage(QVBoxLayout& column) {
  // Without a message no line is added and message_ stays null.
  if (!passkeys_.message->has_value()) return;
  auto* line = new RiduveMessage(ui::text(passkeys_.message->value()), true);
  message_ = &line->label();
  column.addWidget(line);
}

// The stretch takes the spare height and pushes the row to the bottom edge. The card screens put
// theirs after the row, so the buttons stay close under the card.
void RiduvePasskeySheet::addButtonRow(QVBoxLayout& column, QLayout* row) {
  column.addStretch(1);
  column.addLayout(row);
}

// Lays out the card and the buttons that the footer flags ask for. The flags are independent, and
// a footer with none set leaves an empty row.
void RiduvePasskeySheet::buildCard(QVBoxLayout& column) {
  const NativePasskeyCard& card = drawn_->card;
  auto* view = cardView(card);
  column.addWidget(view);
  auto* row = new QHBoxLayout;
  const PasskeySheetScreens::CardFooter& footer = drawn_->footer;
  if (footer.cancelRequestOnly) {
    row->addStretch(1);
    // Ends the passkey request alone and leaves the sheet open, unlike the Cancel beside Try
    // again, which also closes it.
    addButton(*row, text::kCancel, [this] { passkeys_.account().cancelPasskeySheet(); });
  }
  if (footer.useRecoveryPhrase) addButton(*row, text::kUseRecoveryPhrase, [this] { passkeys_.useRecoveryPhrase(); });
  if (footer.useAnotherPasskey) addButton(*row, text::kUseAnotherPasskey, [this] { passkeys_.useAnotherPasskey(); });
  if (footer.cancelAndTryAgain) {
    row->addStretch(1);
    addButton(*row, text::kCancel, [this] { cancel(); });
    addButton(*row, text::kTryAgain, [this] { passkeys_.retry(); }, true);
  }
  column.addLayout(row);
  column.addStretch(1);
}

void RiduvePasskeySheet::buildBackupVerified(QVBoxLayout& column) {
  column.addWidget(cardView({NativePasskeyCard::Style::success, text::kPaperBackupVerified,
                                         text::kKeepItSomewherePrivateAnyoneWith}));
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  // There is nothing left to cancel here, so the model closes the sheet directly.
  addButton(*row, text::kDone, [this] { passkeys_.closeSheet(); }, true);
  column.addLayout(row);
  column.addStretch(1);
}

// Row of the word check field that has the focus; nothing when none has it, or on other screens,
// where the list is empty.
std::optional<int> RiduvePasskeySheet::focusedRow() const {
  for (std::size_t row = 0; row < checkFields_.size(); ++row) {
    if (checkFields_[row]->focused()) return static_cast<int>(row);
  }
  return std::nullopt;
}

// A row outside the fields removes the focus instead. Advancing from the last of three fields asks
// for row 3 and ends the typing that way.
void RiduvePasskeySheet::focusRow(int row) {
  if (row >= 0 && row < static_cast<int>(checkFields_.size())) {
    checkFields_[static_cast<std::size_t>(row)]->edit().setFocus();
    checkFields_[static_cast<std::size_t>(row)]->raise();
  } else if (QWidget* focus = focusWidget()) {
    focus->clearFocus();
  }
}

// Builds one field per index to check. Each field writes its text into the model's answer of the
// same position, so answers, indices and checkFields_ must keep the same order.
void RiduvePasskeySheet::buildWordCheck(QVBoxLayout& column) {
  addTitle(column, text::kVerifyYourPaperBackup);
  column.addWidget(secondaryText(text::kEnterTheseThreeWordsFromYour, TextStyle::body, nullptr));
  const RecoveryWordList& list = passkeys_.account().wordList();
  const std::vector<int> indices = passkeys_.checkIndices;
  for (std::size_t p = 0; p < indices.size(); ++p) {
    // Indices count from zero and the paper from one: index 0 is word 1.
    const int number = indices[p] + 1;
    auto* field = new WordField(number, list, QString(text::kRecoveryPhraseWordN).arg(number));
    field->setHint(text::kEnterThisWordFromYourPaper);
    // Captured by value in the actions below, as the loop variable is gone by the time they run.
    const int row = static_cast<int>(p);
    field->setActions({
        .write =
            [this, row](const QString& text) {
              // The list is copied, changed and assigned back whole, because the assignment to the
              // model's property is what its observers learn of.
              RecoveryWordsHeld answers = passkeys_.answers.get();
              // The answers may have been cleared since this field was built; a write for a row
              // that no longer exists is dropped.
              if (row < static_cast<int>(answers.size())) answers[static_cast<std::size_t>(row)] = text.toStdString();
              passkeys_.answers = std::move(answers);
            },
        .advance = [this, row] { focusRow(row + 1); },
        .submit =
            [this, row] {
              // Rows 0 and 1 move on to the next field; submitting the third, row 2, checks the
              // words.
              if (row > 1) {
                passkeys_.checkWords();
              } else {
                focusRow(row + 1);
              }
            },
        .left = {},
    });
    checkFields_.push_back(field);
    column.addWidget(field);
  }
  addMessage(column);
  auto* row = new QHBoxLayout;
  addButton(*row, text::kShowTheWords, [this] {
    passkeys_.checkIndices = std::vector<int>();
    // Cleared along with the indices, so the message of a failed check does not follow the user
    // out of it.
    passkeys_.message = std::nullopt;
  });
  row->addStretch(1);
  addButton(*row, text::kCancel, [this] { cancel(); });
  QPushButton* verify = addButton(*row, text::kVerify, [this] { passkeys_.checkWords(); }, true);
  enabling_.emplace_back(verify, [this] { return PasskeySheetScreens::canVerifyAnswers(passkeys_); });
  addButtonRow(column, row);
}

void RiduvePasskeySheet::buildWords(QVBoxLayout& column) {
  addTitle(column, text::kYourRecoveryPhrase);
  column.addWidget(secondaryText(
      text::kWriteThese12WordsOnPaper,
      TextStyle::body, nullptr));
  auto* grid = new QGridLayout;
  grid->setVerticalSpacing(8);
  const std::vector<std::string>& words = passkeys_.words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    auto* cell = new QWidget;
    cell->setObjectName("riduveWordCell");  // not user text
    cell->setAttribute(Qt::WA_StyledBackground);
    // The selector names the cell, so the background and the round corners do not spread to the
    // labels inside it.
    cell->setStyleSheet("#riduveWordCell { background: rgba(128, 128, 128, 20); border-radius: 8px; }");  // not user text
    auto* line = new QHBoxLayout(cell);
    line->setContentsMargins(8, 8, 8, 8);
    auto* number = secondaryText(QString::number(i + 1), TextStyle::body, nullptr);
    // One width for all numbers, so that the words line up beside 9 and 10 alike.
    number->setFixedWidth(22);
    line->addWidget(number);
    auto* word = new QLabel;
    ui::setPlainText(*word, ui::text(words[i]));
    word->setTextInteractionFlags(Qt::TextSelectableByMouse);
    line->addWidget(word);
    line->addStretch(1);
    wordCells_.push_back(word);
    // Three words to a line, filled across: the fifth word has i = 4 and lands in row 1, column 1.
    // Twelve words make four lines.
    grid->addWidget(cell, static_cast<int>(i / 3), static_cast<int>(i % 3));
  }
  column.addLayout(grid);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  addButton(*row, text::kCancel, [this] { cancel(); });
  addButton(*row, text::kVerifyTheseWords, [this] { passkeys_.startWordCheck(); }, true);
  addButtonRow(column, row);
}

void RiduvePasskeySheet::buildAdded(QVBoxLayout& column) {
  column.addWidget(cardView(
      {NativePasskeyCard::Style::success, text::kPasskeyAdded, text::kItPassedTheTestUnlockYou}));
  auto* field = new QLineEdit;
  field->setPlaceholderText(text::kPasskeyName);
  field->setAccessibleName(text::kPasskeyName);
  field->setMaximumWidth(320);
  field->setText(ui::text(passkeys_.editedName.get()));
  // textEdited fires for the user's typing and not for setText, so the write in refreshControls
  // does not come back here as an edit.
  QObject::connect(field, &QLineEdit::textEdited, this,
                   [this](const QString& text) { passkeys_.editedName = text.toStdString(); });
  nameField_ = field;
  column.addWidget(field, 0, Qt::AlignHCenter);
  addMessage(column);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  QPushButton* done = addButton(*row, text::kDone, [this] { passkeys_.saveAddedName(); }, true);
  enabling_.emplace_back(
      done, [this] { return !passkeys_.busy && !NativePasskey::cleanName(passkeys_.editedName.get()).empty(); });
  // click() does nothing on a disabled button, so Return obeys the same condition as Done.
  QObject::connect(field, &QLineEdit::returnPressed, done, &QPushButton::click);
  column.addLayout(row);
  column.addStretch(1);
}

void RiduvePasskeySheet::buildStep(QVBoxLayout& column, const char* title, const char* text, const char* primary,
                                   std::function<void()> action) {
  addTitle(column, title);
  column.addWidget(secondaryText(text, TextStyle::body, nullptr));
  addMessage(column);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  // The parameter `text` hides the namespace alias for plain use, but a name in front of :: is
  // looked up among namespaces and types only, so this still finds the string.
  addButton(*row, text::kCancel, [this] { cancel(); });
  QPushButton* button = addButton(*row, primary, std::move(action), true);
  // While the model is busy the main button is disabled and Cancel is not, which leaves the user a
  // way to end a ceremony that waits.
  enabling_.emplace_back(button, [this] { return !passkeys_.busy; });
  addButtonRow(column, row);
}

void RiduvePasskeySheet::buildUnlock(QVBoxLayout& column) {
  // Title, text and layout come from the snapshot that was compared. Its primaryEnabled is always
  // false and must not be used here.
  const PasskeySheetScreens::Unlock& screen = drawn_->unlock;
  addTitle(column, ui::text(screen.title));
  column.addWidget(secondaryText(ui::text(screen.text), TextStyle::body, nullptr));
  if (screen.phraseGrid) {
    if (screen.phraseHeading) {
      auto* heading = new QLabel(text::kYourRecoveryPhrase);
      QFont font = heading->font();
      font.setBold(true);
      heading->setFont(font);
      column.addWidget(heading);
    }
    // Loaded before the grid is made, since the grid shows and edits this copy.
    input_ = passkeys_.phraseInput.get();
    // The same grid serves two purposes: for a paper backup the phrase is only checked as a whole,
    // otherwise it unlocks.
    const bool backup = kind_ == RiduvePasskeys::Sheet::paperBackup;
    grid_ = new RecoveryPhraseGrid(input_, passkeys_.account().wordList(), [this, backup] {
      if (backup) {
        passkeys_.checkWholePhrase();
      } else {
        passkeys_.unlockWithPhrase();
      }
    });
    // Hands each edit to the model. The redraw that follows finds both sides equal and leaves the
    // grid alone.
    grid_->setChanged([this] { passkeys_.phraseInput = input_; });
    column.addWidget(grid_);
  }
  addMessage(column);
  auto* row = new QHBoxLayout;
  if (screen.alternative != PasskeySheetScreens::Unlock::Alternative::none) {
    const bool toPhrase = screen.alternative == PasskeySheetScreens::Unlock::Alternative::usePhrase;
    QPushButton* alternative = addButton(*row, ui::text(PasskeySheetScreens::alternativeTitle(screen.alternative)),
                                         [this, toPhrase] { passkeys_.phraseChosen = toPhrase; });
    enabling_.emplace_back(alternative, [this] { return !passkeys_.busy; });
  }
  row->addStretch(1);
  addButton(*row, text::kCancel, [this] { cancel(); });
  const PasskeySheetScreens::Unlock::Primary primary = screen.primary;
  // The kind of action is copied into the handler, because the snapshot that `screen` refers to is
  // replaced by a later redraw.
  QPushButton* button = addButton(*row, ui::text(PasskeySheetScreens::primaryTitle(primary)), [this, primary] {
    switch (primary) {
      case PasskeySheetScreens::Unlock::Primary::checkWholePhrase:
        return passkeys_.checkWholePhrase();
      case PasskeySheetScreens::Unlock::Primary::unlockWithPasskey:
        return passkeys_.unlockWithPasskey();
      case PasskeySheetScreens::Unlock::Primary::unlockWithPhrase:
        return passkeys_.unlockWithPhrase();
    }
  }, true);
  // Asks the screen logic again at each refresh, so the button follows the typed words without a
  // rebuild.
  enabling_.emplace_back(button, [this] { return PasskeySheetScreens::unlock(passkeys_, kind_).primaryEnabled; });
  addButtonRow(column, row);
}

}  // namespace riduve

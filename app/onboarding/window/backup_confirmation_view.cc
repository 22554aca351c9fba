/*
 * Builds a save page and a verify page once, then repaints both from each AccountSetupFields
 * handed to draw. Clicks and typed answers go out through the Actions callbacks, and their results
 * come back as another draw, which may run inside the callback itself; so own state is put in
 * order before calling out. draw copies the fields into shown_, which redrawRows, writeAnswer and
 * showMessage read later. The typed text lives in answers_, and redrawRows copies it into the row
 * widgets.
 */
#include "app/onboarding/window/backup_confirmation_view.h"

#include <optional>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/onboarding/backup_check.h"
#include "app/onboarding/recovery_phrase_input.h"
#include "app/onboarding/window/onboarding_strings.h"
#include "app/onboarding/window/word_field.h"
#include "app/shell/shared_views.h"
#include "platform/ui/assets.h"
#include "platform/ui/controls.h"
#include "platform/ui/plain_text.h"

namespace riduve {
namespace {

namespace text = strings::onboarding;

// Sizes answers_, caps the rows draw builds and tells the submit action which row is last, so each
// row has an answer slot.
constexpr int kRows = 3;
// Both the number of cells built and the one phrase length that draw will show.
constexpr std::size_t kPhraseWords = 12;

// Scales the inherited font, so 13 points become 22. It relies on a font sized in points, as
// pointSizeF is -1 for one sized in pixels.
QLabel* titleLabel(std::string_view title, QWidget* parent) {
  auto* label = new QLabel(ui::text(title), parent);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 22.0 / 13.0);
  font.setBold(true);
  label->setFont(font);
  return label;
}

// Whitespace alone counts as blank, so it neither enables Create nor gets past verifyAction.
bool blank(const std::string& answer) { return QString::fromStdString(answer).trimmed().isEmpty(); }

}  // namespace

// Keeps a reference to the word list, so the list must outlive the view.
BackupConfirmationView::BackupConfirmationView(const RecoveryWordList& words, NativeServiceEnvironment environment,
                                               Actions actions, QWidget* parent)
    : QWidget(parent), words_(words), environment_(environment), actions_(std::move(actions)), answers_(kRows) {
  auto* pages = new QVBoxLayout(this);
  pages->setContentsMargins(0, 0, 0, 0);
  buildSavePage();
  buildVerifyPage();
  pages->addWidget(savePage_);
  pages->addWidget(verifyPage_);
  // Must come after both pages are built, because draw writes to the word cells, buttons and
  // columns.
  draw(AccountSetupFields{});
}

// Left to the QWidget base destructor, the children would go only after answers_, rows_ and
// actions_ had been destroyed.
BackupConfirmationView::~BackupConfirmationView() {
  // The answer fields report to this view's state while they live.
  delete verifyPage_;
}

// The column has to end with exactly the stretch, the spacing and the button row, since
// showMessage counts three items back from the end.
void BackupConfirmationView::buildSavePage() {
  savePage_ = new QWidget(this);
  saveColumn_ = new QVBoxLayout(savePage_);
  saveColumn_->setContentsMargins(0, 0, 0, 0);
  saveColumn_->setSpacing(18);
  auto* heading = new QVBoxLayout();
  heading->setSpacing(8);
  heading->addWidget(titleLabel(text::kSaveTitle, savePage_));
  heading->addWidget(secondaryText(ui::text(text::kSaveSubtitle), TextStyle::body, savePage_));
  saveColumn_->addLayout(heading);

  wordGrid_ = new QWidget(savePage_);
  auto* grid = new QGridLayout(wordGrid_);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setVerticalSpacing(10);
  // Fills the grid row by row, three to a row: i = 7 is numbered 8 and lands in row 2, column 1.
  // The index in wordCells_ is the word's index in the phrase.
  for (std::size_t i = 0; i < kPhraseWords; ++i) {
    auto* cell = new QWidget(wordGrid_);
    auto* row = new QHBoxLayout(cell);
    row->setContentsMargins(10, 10, 10, 10);
    auto* number = secondaryText(QString::number(i + 1), TextStyle::body, cell);
    number->setFixedWidth(22);
    row->addWidget(number);
    auto* word = new QLabel(cell);
    word->setTextFormat(Qt::PlainText);
    word->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(word, 1);
    wordCells_.push_back(word);
    // Without this the Window colour set below would not be painted for a plain child widget.
    cell->setAutoFillBackground(true);
    QPalette fill = cell->palette();
    QColor grey = fill.color(QPalette::PlaceholderText);
    grey.setAlphaF(0.08);
    fill.setColor(QPalette::Window, grey);
    cell->setPalette(fill);
    grid->addWidget(cell, static_cast<int>(i / 3), static_cast<int>(i % 3));
  }
  saveColumn_->addWidget(wordGrid_);

  auto* warning = new QWidget(savePage_);
  auto* warningRow = new QHBoxLayout(warning);
  warningRow->setContentsMargins(12, 12, 12, 12);
  warningRow->setSpacing(10);
  auto* lock = new QLabel(warning);
  lock->setPixmap(ui::symbolPixmap(ui::symbol::kLock, QColor(255, 149, 0), 16, devicePixelRatioF()));
  warningRow->addWidget(lock, 0, Qt::AlignTop);
  auto* warningText = new QLabel(ui::text(text::kSaveWarning), warning);
  warningText->setWordWrap(true);
  warningText->setFont(styledFont(font(), TextStyle::callout));
  warningRow->addWidget(warningText, 1);
  warning->setAutoFillBackground(true);
  QPalette yellow = warning->palette();
  QColor fill(Qt::yellow);
  fill.setAlphaF(0.08);
  yellow.setColor(QPalette::Window, fill);
  warning->setPalette(yellow);
  saveColumn_->addWidget(warning);

  generate_ = new QPushButton(ui::text(text::kGenerateNewPhrase), savePage_);
  generate_->setFlat(true);
  // Disabled, the link loses its accent like other controls.
  generate_->setStyleSheet(
      QStringLiteral("QPushButton { border: none; padding: 0; color: %1; } "  // not user text
                     "QPushButton:disabled { color: %2; }")                    // not user text
          .arg(ui::assetColour(ui::asset::kAccentTextColor).name(), palette().color(QPalette::PlaceholderText).name()));
  // The dialog is opened without blocking, so the choice arrives later through finished. Until
  // then replaceDialog_ points to it.
  QObject::connect(generate_, &QPushButton::clicked, this, [this] {
    replaceDialog_ = new QMessageBox(QMessageBox::Warning, ui::text(text::kReplaceTitle),
                                     ui::text(text::kReplaceTitle), QMessageBox::NoButton, this);
    replaceDialog_->setInformativeText(ui::text(text::kReplaceMessage));
    QPushButton* confirm = replaceDialog_->addButton(ui::text(text::kReplaceConfirm), QMessageBox::AcceptRole);
    replaceDialog_->addButton(ui::text(text::kReplaceKeep), QMessageBox::RejectRole);
    ui::makePlain(*replaceDialog_);
    replaceDialog_->setAttribute(Qt::WA_DeleteOnClose);
    // Comparing with the confirm button makes every other way of closing keep the phrase. The
    // pointer is cleared before the callback, so a draw or query made from there no longer sees
    // the closing dialog, which deletes itself.
    QObject::connect(replaceDialog_, &QMessageBox::finished, this, [this, confirm](int) {
      const bool replace = replaceDialog_->clickedButton() == confirm;
      replaceDialog_ = nullptr;
      if (replace && actions_.replacePhrase) actions_.replacePhrase();
    });
    replaceDialog_->open();
  });
  saveColumn_->addWidget(generate_, 0, Qt::AlignLeft);
  saveColumn_->addStretch(1);
  saveColumn_->addSpacing(24);

  auto* buttons = new QHBoxLayout();
  back_ = new QPushButton(ui::text(text::kBack), savePage_);
  QObject::connect(back_, &QPushButton::clicked, this, [this] {
    if (actions_.returnToWelcome) actions_.returnToWelcome();
  });
  buttons->addWidget(back_);
  buttons->addStretch(1);
  verify_ = new QPushButton(ui::text(text::kVerifyRecoveryPhrase), savePage_);
  ui::makeProminent(*verify_);
  QObject::connect(verify_, &QPushButton::clicked, this, [this] {
    if (actions_.beginBackupCheck) actions_.beginBackupCheck();
  });
  buttons->addWidget(verify_);
  saveColumn_->addLayout(buttons);
}

// Starts with the heading as item 0 and ends with the same three items as the save column. draw
// inserts the rows at index 1 onwards, between the two.
void BackupConfirmationView::buildVerifyPage() {
  verifyPage_ = new QWidget(this);
  verifyColumn_ = new QVBoxLayout(verifyPage_);
  verifyColumn_->setContentsMargins(0, 0, 0, 0);
  verifyColumn_->setSpacing(18);
  auto* heading = new QVBoxLayout();
  heading->setSpacing(8);
  heading->addWidget(titleLabel(text::kVerifyTitle, verifyPage_));
  heading->addWidget(secondaryText(ui::text(text::kVerifySubtitle), TextStyle::body, verifyPage_));
  creationNote_ =
      secondaryText(ui::text(environment_ == NativeServiceEnvironment::localProof ? text::kCreatesAfterVerify
                                                                                  : text::kCreatesWithVoucher),
                    TextStyle::callout, verifyPage_);
  heading->addWidget(creationNote_);
  verifyColumn_->addLayout(heading);
  // Rows are made when the asked positions are known (index 1 onwards).
  verifyColumn_->addStretch(1);
  verifyColumn_->addSpacing(24);
  auto* buttons = new QHBoxLayout();
  backToPhrase_ = new QPushButton(ui::text(text::kBackToPhrase), verifyPage_);
  // Empties the answers and the fields before telling the model, so nothing typed is left when the
  // save page returns.
  QObject::connect(backToPhrase_, &QPushButton::clicked, this, [this] {
    clearAnswers();
    redrawRows();
    if (actions_.showPhraseAgain) actions_.showPhraseAgain();
  });
  buttons->addWidget(backToPhrase_);
  buttons->addStretch(1);
  create_ = new QPushButton(ui::text(text::kCreateAccount), verifyPage_);
  ui::makeProminent(*create_);
  QObject::connect(create_, &QPushButton::clicked, this, [this] { verifyAction(); });
  buttons->addWidget(create_);
  verifyColumn_->addLayout(buttons);
}

// isHidden reports the grid's own hidden flag, not whether it is on screen, so the words are still
// returned while the verify page covers the save page.
std::vector<QString> BackupConfirmationView::shownWords() const {
  std::vector<QString> shown;
  if (wordGrid_->isHidden()) return shown;
  for (const QLabel* cell : wordCells_) shown.push_back(cell->text());
  return shown;
}

// A fresh input drops the texts and the unknown-word marks together.
void BackupConfirmationView::clearAnswers() { answers_ = RecoveryPhraseInput(kRows); }

// Takes each edit from a field. The std::string copy is wiped once answers_ has taken the word.
void BackupConfirmationView::writeAnswer(int row, const QString& typed) {
  std::string text = typed.toStdString();
  // Compared before setWord overwrites the old answer. Text that is the same again must not clear
  // a mismatch that still applies.
  const bool changed = answers_.words.at(static_cast<std::size_t>(row)) != text;
  answers_.setWord(text, row);
  wipeText(text);
  if (!changed) return;
  // The model knows phrase positions, not rows: with positions 1, 4 and 11 asked, an edit in row 1
  // clears the mismatch at 4.
  if (actions_.clearBackupMismatch && static_cast<std::size_t>(row) < shown_.backupIndices.size())
    actions_.clearBackupMismatch(shown_.backupIndices[static_cast<std::size_t>(row)]);
  redrawRows();
}

// Ignores a row that doesn't exist, so callers may pass row + 1 from the last row or a row
// remembered from before a rebuild.
void BackupConfirmationView::focusRow(int row) {
  if (row >= 0 && static_cast<std::size_t>(row) < rows_.size())
    rows_[static_cast<std::size_t>(row)].field->edit().setFocus(Qt::OtherFocusReason);
}

// Reached from the Create button and from submitting the last row. The second way doesn't depend
// on the button being enabled, hence the check for blanks here.
void BackupConfirmationView::verifyAction() {
  for (const std::string& answer : answers_.words)
    if (blank(answer)) return;
  // The row being edited may not have lost the focus yet, so its word has not been completed by
  // the left action.
  for (int row = 0; row < kRows; ++row) answers_.completeWord(row, words_);
  redrawRows();
  // Set before the callback, because the model may draw the finished result before verifyBackup
  // returns.
  verifyPending_ = true;
  if (actions_.verifyBackup) actions_.verifyBackup(answers_.words);
}

// Pushes answers_ and the marks in shown_ into the widgets. It needs a position in
// shown_.backupIndices for each row, which draw ensures by rebuilding the rows when the positions
// change.
void BackupConfirmationView::redrawRows() {
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    const int row = static_cast<int>(r);
    const int position = shown_.backupIndices[r];
    const bool unknown = answers_.unknownWords.contains(row);
    const bool invalid = unknown || shown_.backupMismatchIndices.contains(position);
    // An unknown word takes precedence over a mismatch in the wording. Positions count from zero,
    // so position 4 reads as word 5. The text is set for valid rows too, but stays hidden.
    const QString error = ui::text(unknown ? text::kUnknownWordPrefix : text::kMismatchPrefix) +
                          QString::number(position + 1) + ui::text(text::kInSavedCopy);
    Row& shownRow = rows_[r];
    shownRow.field->setText(QString::fromStdString(answers_.words[r]));
    shownRow.field->setHint(invalid ? error : ui::text(text::kEnterThisWord));
    shownRow.field->setInvalid(invalid);
    ui::setPlainText(*shownRow.error, error);
    shownRow.error->setVisible(invalid);
  }
  // Counts the answers rather than the rows, so Create stays disabled while no rows exist and the
  // answers are empty.
  bool filled = true;
  for (const std::string& answer : answers_.words) filled = filled && !blank(answer);
  create_->setEnabled(filled);
}

// Replaces the message widget on every draw, so a pointer to it is good only until the next one.
// Both columns get the same message, and the page that is hidden hides its copy.
void BackupConfirmationView::showMessage(QVBoxLayout& column, RiduveMessage*& slot) {
  // Deleting first also takes the old widget out of the layout, which the count from the end below
  // relies on.
  delete slot;
  slot = nullptr;
  if (!shown_.message) return;
  slot = new RiduveMessage(ui::text(*shown_.message), shown_.messageIsError, column.parentWidget());
  // Last of the content, above the flexible space.
  column.insertWidget(column.count() - 3, slot);
}

// The single entry for model changes; it may be called repeatedly with the same fields.
void BackupConfirmationView::draw(const AccountSetupFields& fields) {
  // These comparisons need the previous fields, so they come before shown_ is overwritten. A
  // change of step, or any state other than backupRequired, empties the answers further down.
  const bool stepChanged = fields.backupStep != shown_.backupStep;
  const bool leftBackup = fields.state != NativeSetupState::backupRequired;
  // The check for no rows lets the first positions be built even if they equal the ones already in
  // shown_.
  const bool indicesChanged = fields.backupIndices != shown_.backupIndices || rows_.empty();
  shown_ = fields;
  setEnabled(!fields.busy);
  const bool verifying = fields.backupStep == NativeBackupStep::verifyWords;
  savePage_->setVisible(!verifying);
  verifyPage_->setVisible(verifying);

  // Save step.
  const bool twelve = fields.words.size() == kPhraseWords;
  // Any other length hides the grid and empties the labels, so no word of an earlier phrase
  // lingers in a hidden cell and fields.words is not read past its end.
  wordGrid_->setVisible(twelve);
  for (std::size_t i = 0; i < kPhraseWords; ++i)
    wordCells_[i]->setText(twelve ? QString::fromStdString(fields.words[i]) : QString());
  generate_->setVisible(!fields.draftCommitted);
  generate_->setEnabled(canReplacePhrase(fields));
  back_->setVisible(!fields.draftCommitted);
  showMessage(*saveColumn_, saveMessage_);

  // Verify step.
  if (stepChanged || leftBackup) clearAnswers();
  if (indicesChanged) {
    // New positions keep the focus on the same row.
    std::optional<int> focused;
    // Has to be read before the old fields are deleted.
    for (std::size_t r = 0; r < rows_.size(); ++r)
      if (rows_[r].field->focused()) focused = static_cast<int>(r);
    // The holder owns the field and the error label, so deleting it frees the whole row.
    for (Row& row : rows_) delete row.holder;
    rows_.clear();
    for (std::size_t r = 0; r < fields.backupIndices.size() && r < static_cast<std::size_t>(kRows); ++r) {
      const int row = static_cast<int>(r);
      const int position = fields.backupIndices[r];
      Row made;
      made.holder = new QWidget(verifyPage_);
      auto* cell = new QVBoxLayout(made.holder);
      cell->setContentsMargins(0, 0, 0, 0);
      cell->setSpacing(7);
      made.field = new WordField(position + 1, words_,
                                 ui::text(text::kRecoveryPhraseWordLabelPrefix) + QString::number(position + 1),
                                 made.holder);
      made.error = new QLabel(made.holder);
      cell->addWidget(made.field);
      cell->addWidget(made.error);
      made.error->setFont(styledFont(font(), TextStyle::callout));
      QPalette red = made.error->palette();
      red.setColor(QPalette::WindowText, ui::assetColour(ui::asset::kErrorColor));
      made.error->setPalette(red);
      WordField::Actions actions;
      // The callbacks capture the row number by value, since the Row objects move as rows_ grows.
      actions.write = [this, row](const QString& typed) { writeAnswer(row, typed); };
      // Completion waits until the field is left, so a word isn't finished while it is still being
      // typed.
      actions.left = [this, row] {
        answers_.completeWord(row, words_);
        redrawRows();
      };
      actions.advance = [this, row] { focusRow(row + 1); };
      actions.submit = [this, row] {
        if (row + 1 < kRows)
          focusRow(row + 1);
        else
          verifyAction();
      };
      made.field->setActions(std::move(actions));
      // Item 0 is the heading, so row 0 goes to index 1 and an existing message is pushed below
      // the rows.
      verifyColumn_->insertWidget(1 + row, made.holder);
      rows_.push_back(made);
    }
    if (focused) focusRow(*focused);
  }
  redrawRows();
  showMessage(*verifyColumn_, message_);
  // Entering the verify step starts at the first row, overriding any focus restored above.
  if (stepChanged && verifying) focusRow(0);
  // The first draw that isn't busy after verifyAction carries the result, so a busy draw in
  // between leaves the flag set. With positions 1, 4 and 11 and mismatches at 4 and 11, row 1 gets
  // the focus. Clearing the flag keeps later draws from moving the focus again.
  if (verifyPending_ && !fields.busy) {
    verifyPending_ = false;
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      if (fields.backupMismatchIndices.contains(fields.backupIndices[r])) {
        focusRow(static_cast<int>(r));
        break;
      }
    }
  }
}

}  // namespace riduve

/*
 * Draws the deletion model as a modal sheet and gives the account page the button that starts it.
 * Changes in the model or the account reach refresh(), which reduces them to a Screen value and
 * compares it with the one last drawn. A different Screen makes rebuild() replace the widgets of
 * the step; an equal one leaves them in place and only button states and the typed word are
 * brought up to date. Button presses go the other way, into the model, and their effect comes back
 * through the same observers. The sheet also opens and closes from refresh(), following the
 * model's presented flag.
 */
#include "app/settings/window/deletion_views.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/onboarding/recovery_phrase.h"
#include "app/onboarding/window/word_field.h"
#include "app/passkeys/relying_party.h"
#include "app/settings/settings_strings.h"
#include "app/settings/window/settings_widgets.h"
#include "app/shell/shared_views.h"
#include "platform/ui/assets.h"
#include "platform/ui/controls.h"
#include "platform/ui/plain_text.h"

namespace riduve {

namespace text = strings::settings;
using Step = RiduveDeletionFlow::Step;
using Style = NativePasskeyCard::Style;

namespace {

// Makes a wrapping label whose accessible name is the same text. A title is bold and 1.3 times the
// default size, so a 10 point font gives 13 points.
QLabel* line(const QString& value, QWidget* parent, bool title = false) {
  auto* label = new QLabel(parent);
  ui::setPlainText(*label, value);
  label->setWordWrap(true);
  label->setAccessibleName(value);
  if (title) {
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.3);
    label->setFont(font);
  }
  return label;
}

// Progress falls through to the key symbol, but addCard() draws a spinner for that style and does
// not ask for its symbol. Without a default case, a compiler can warn when a new style is not
// handled here.
std::string_view cardSymbol(Style style) {
  switch (style) {
    case Style::success: return ui::symbol::kCheckmark;
    case Style::failure: return ui::symbol::kError;
    case Style::quiet: return ui::symbol::kWarning;
    case Style::progress: break;
  }
  return ui::symbol::kKey;
}

}  // namespace

// Subscribes to the model and the account, then calls refresh() once to build the first step,
// since shown_ is still empty. The account is held by reference and must outlive the sheet.
RiduveDeleteAccountSheet::RiduveDeleteAccountSheet(std::shared_ptr<RiduveAccountDeletion> deletion,
                                                   RiduveSettingsAccount& account, QWidget* parent)
    : QDialog(parent), deletion_(std::move(deletion)), account_(account) {
  setModal(true);
  setWindowTitle(ui::text(text::kDeleteAccountTitle));
  setFixedWidth(560);
  setMinimumHeight(240);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  RiduveAccountDeletion& model = *deletion_;
  // Generic, so one callback fits properties of different types. It ignores the value passed in,
  // because refresh() reads the whole state again.
  auto changed = [this](const auto&) { refresh(); };
  observations_.push_back(model.presented.observe(changed));
  observations_.push_back(model.flow.observe(changed));
  observations_.push_back(model.facts.observe(changed));
  observations_.push_back(model.failure.observe(changed));
  observations_.push_back(model.phraseChosen.observe(changed));
  observations_.push_back(model.message.observe(changed));
  observations_.push_back(model.unlocking.observe(changed));
  observations_.push_back(model.phraseInput.observe([this](const RecoveryPhraseInput& input) {
    // The model emptied the words (an unlock, a new sheet): show that.
    if (grid_ != nullptr && input.words != input_.words) {
      // Words typed in the grid reach the model through the callback set in rebuild(), so they
      // compare equal here and the grid is left alone. Only words set from elsewhere get this far,
      // and input_ must hold them before the grid is synced.
      input_ = input;
      grid_->sync();
    }
    refresh();
  }));
  // The account is watched too because the card of a running passkey request comes from it, not
  // from the deletion model.
  observations_.push_back(account_.observeChanges([this] { refresh(); }));
  refresh();
}

// Collects what decides the widgets of a step. The typed word, the phrase words and the unlocking
// flag are left out on purpose: as part of Screen, each keystroke would rebuild the step and
// replace the field being typed in. The facts count only as present or absent.
RiduveDeleteAccountSheet::Screen RiduveDeleteAccountSheet::screen() const {
  const RiduveAccountDeletion& model = *deletion_;
  Screen shown{model.flow->step, model.flow->keptText, model.facts->has_value(), std::nullopt, model.phraseMode(),
               model.passkeysOffered(), model.message.get()};
  if (shown.step == Step::unlock) {
    // A passkey activity of the account takes precedence over the failure kept from an earlier
    // attempt.
    if (auto activity = account_.passkeyActivity()) {
      shown.card = activity->card();
    } else {
      shown.card = model.failure.get();
    }
  }
  // Only the unlock step draws the message. Kept on other steps, a change of message would rebuild
  // them for nothing visible.
  if (shown.step != Step::unlock) shown.message.reset();
  return shown;
}

// Adds a button to the row and records it for buttonNamed(). Its parent is content_, so it goes
// away with the step. The accessible name keeps the title as it was before menuText(), and that is
// the text buttonNamed() compares.
QPushButton* RiduveDeleteAccountSheet::addButton(QLayout& row, std::string_view title, std::function<void()> action,
                                                 bool prominent) {
  auto* made = new QPushButton(ui::menuText(ui::text(title)), content_);
  made->setAccessibleName(ui::text(title));
  // Only the step's own default reacts to Return.
  made->setAutoDefault(false);
  if (prominent) ui::makeProminent(*made);
  connect(made, &QPushButton::clicked, this, std::move(action));
  row.addWidget(made);
  buttons_.push_back(made);
  return made;
}

// Lays out a spinner or symbol beside a headline and an optional detail. Success and failure have
// their own colours; the quiet style takes the window's text colour.
void RiduveDeleteAccountSheet::addCard(QVBoxLayout& layout, const NativePasskeyCard& card) {
  auto* frame = new QWidget(content_);
  auto* row = new QHBoxLayout(frame);
  row->setContentsMargins(0, 0, 0, 0);
  auto* mark = new QLabel(frame);
  const QColor colour = card.style == Style::failure ? ui::assetColour(ui::asset::kErrorColor)
                        : card.style == Style::success ? ui::assetColour(ui::asset::kSuccessColor)
                                                       : palette().color(QPalette::WindowText);
  if (card.style == Style::progress) {
    row->addWidget(new RiduveBusySpinner(true, frame), 0, Qt::AlignTop);
  } else {
    mark->setPixmap(ui::symbolPixmap(cardSymbol(card.style), colour, 22, devicePixelRatioF()));
    row->addWidget(mark, 0, Qt::AlignTop);
  }
  auto* texts = new QVBoxLayout;
  texts->addWidget(line(ui::text(card.headline), frame, true));
  // Progress cards pass an empty detail and get no second label.
  if (!card.detail.empty()) texts->addWidget(line(ui::text(card.detail), frame));
  row->addLayout(texts, 1);
  layout.addWidget(frame);
}

// Replaces content_ with new widgets for the step in shown_, which must be set before the call.
// Pointers handed out earlier by buttonNamed(), grid() or confirmationField() do not survive it.
void RiduveDeleteAccountSheet::rebuild() {
  if (content_ != nullptr) {
    // Later: a button of the old step may be the one being pressed.
    layout()->removeWidget(content_);
    // Deletion waits for the event loop, so the old step is hidden now or it would stay visible
    // together with the new one.
    content_->hide();
    content_->deleteLater();
  }
  // These point into the old content. Null afterwards means that the new step has no such widget,
  // and refresh() relies on that.
  buttons_.clear();
  typed_ = nullptr;
  grid_ = nullptr;
  deleteButton_ = passkeyButton_ = wordsButton_ = nullptr;
  content_ = new QWidget(this);
  auto* layout = new QVBoxLayout(content_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(14);
  static_cast<QVBoxLayout*>(this->layout())->addWidget(content_);

  RiduveAccountDeletion& model = *deletion_;
  const Screen shown = *shown_;
  // Has no parent until bottomRow() adds it to the layout. Steps without buttons never do that,
  // and the check at the end deletes the row for them.
  auto* row = new QHBoxLayout;
  auto bottomRow = [&] {
    layout->addStretch(1);
    layout->addLayout(row);
  };
  const auto cancel = [this] { deletion_->cancel(); };
  // The button row shared by the three steps that end in a failure card: Close on the left, Try
  // again on the right as the default.
  const auto resultRow = [&] {
    addButton(*row, text::kClose, [this] { deletion_->close(); });
    row->addStretch(1);
    addButton(*row, text::kTryAgain, [this] { deletion_->retry(); }, true)->setDefault(true);
    bottomRow();
  };
  switch (shown.step) {
    case Step::loss:
      // Until the facts arrive there is only a spinner and Cancel, so nobody can continue without
      // having seen the losses. Their arrival changes Screen and so rebuilds this step.
      if (!shown.facts) {
        addCard(*layout, {Style::progress, std::string(text::kCheckingAccount), ""});
        row->addStretch(1);
        addButton(*row, text::kCancel, cancel)->setDefault(true);
        bottomRow();
        break;
      }
      layout->addWidget(line(ui::text(text::kDeleteQuestion), content_, true));
      layout->addWidget(secondaryText(ui::text(text::kYoullLose), TextStyle::body, content_));
      {
        auto* losses = new QVBoxLayout;
        losses->setSpacing(6);
        // The optional holds a value here, because shown.facts was true.
        for (const std::string& loss : model.facts.get()->losses()) {
          auto* lossRow = new QHBoxLayout;
          auto* icon = new QLabel(content_);
          icon->setPixmap(ui::symbolPixmap(ui::symbol::kMinus, ui::assetColour(ui::asset::kErrorColor), 14,
                                           devicePixelRatioF()));
          lossRow->addWidget(icon, 0, Qt::AlignTop);
          lossRow->addWidget(line(ui::text(loss), content_), 1);
          losses->addLayout(lossRow);
        }
        layout->addLayout(losses);
      }
      {
        QLabel* undone = line(ui::text(text::kCannotBeUndone), content_);
        QFont font = undone->font();
        font.setWeight(QFont::DemiBold);
        undone->setFont(font);
        layout->addWidget(undone);
      }
      row->addStretch(1);
      // Return cancels here: the harmless answer is the default.
      addButton(*row, text::kCancel, cancel)->setDefault(true);
      addButton(*row, text::kContinue, [this] { deletion_->continueToUnlock(); });
      bottomRow();
      break;
    case Step::unlock:
      // A card takes the place of the unlock choices. One that is no longer in progress offers the
      // phrase, Cancel and another passkey attempt.
      if (shown.card) {
        addCard(*layout, *shown.card);
        if (shown.card->style != Style::progress) {
          addButton(*row, text::kUseRecoveryPhrase, [this] { deletion_->choosePhrase(); });
          row->addStretch(1);
          addButton(*row, text::kCancel, cancel);
          addButton(*row, text::kTryAgain, [this] { deletion_->unlockWithPasskey(); }, true)->setDefault(true);
          bottomRow();
        } else if (const auto activity = account_.passkeyActivity();
                   activity && activity->kind == NativePasskeyActivity::Kind::waiting) {
          // Cancels only the passkey request, not the deletion. Progress of any other kind than
          // waiting gets no button at all.
          addButton(*row, text::kCancel, [this] { deletion_->cancelPasskeySheet(); });
          row->addStretch(1);
          bottomRow();
        }
        break;
      }
      layout->addWidget(line(ui::text(text::kUnlockToContinue), content_, true));
      layout->addWidget(line(ui::text(shown.phraseMode ? text::kUnlockWithWords : text::kUnlockWithPasskeyText),
                             content_));
      if (shown.phraseMode) {
        // Starts from the model's words, so those it still holds reappear when the grid is built
        // anew, for example after a card had taken its place.
        input_ = model.phraseInput.get();
        grid_ = new RecoveryPhraseGrid(input_, model.words(), [this] { deletion_->unlockWithPhrase(); }, content_);
        // Copies each change into the model. The phraseInput observer then finds equal words and
        // only refreshes the state of the unlock button.
        grid_->setChanged([this] { deletion_->phraseInput = input_; });
        layout->addWidget(grid_);
      }
      if (shown.message) layout->addWidget(new RiduveMessage(ui::text(*shown.message), true, content_));
      if (!shown.phraseMode) {
        addButton(*row, text::kUseRecoveryPhrase, [this] { deletion_->choosePhrase(); });
        row->addStretch(1);
        addButton(*row, text::kCancel, cancel);
        passkeyButton_ = addButton(*row, text::kUnlockWithPasskey, [this] { deletion_->unlockWithPasskey(); }, true);
        passkeyButton_->setDefault(true);
      } else {
        // The way back to a passkey exists only when the model offers passkeys.
        if (shown.offered) addButton(*row, text::kUsePasskeyInstead, [this] { deletion_->choosePasskey(); });
        row->addStretch(1);
        addButton(*row, text::kCancel, cancel);
        // Prominent but not the default button, so the dialog does not press it on Return. The
        // grid has its own callback to the same unlock call.
        wordsButton_ = addButton(*row, text::kUnlockWithTheseWords, [this] { deletion_->unlockWithPhrase(); }, true);
      }
      bottomRow();
      break;
    case Step::confirm: {
      const QString title = ui::text(text::kTypePrefix) + ui::text(text::kConfirmationWord) + ui::text(text::kTypeSuffix);
      layout->addWidget(line(title, content_, true));
      layout->addWidget(line(ui::text(text::kErasedWarning), content_));
      typed_ = new QLineEdit(content_);
      typed_->setPlaceholderText(ui::text(text::kConfirmationWord));
      typed_->setAccessibleName(title);
      typed_->setText(ui::text(model.flow->typed));
      // textEdited reports the user's edits only. The setText() in refresh() does not emit it, so
      // text written from the model is not sent back to it.
      connect(typed_, &QLineEdit::textEdited, this,
              [this](const QString& value) { deletion_->setTyped(value.toStdString()); });
      layout->addWidget(typed_);
      row->addStretch(1);
      addButton(*row, text::kCancel, cancel);
      // No shortcut: the destructive step is never one keystroke away.
      deleteButton_ = addButton(*row, text::kDeleteAccountTitle, [this] { deletion_->confirmDeletion(); });
      // The fill is the asset's tint; the text and border carry the error colour.
      const QColor fill = ui::assetColour(ui::asset::kErrorFillColor);
      const QColor ink = ui::assetColour(ui::asset::kErrorColor);
      QColor faded = ink;
      faded.setAlphaF(0.35f);
      // The disabled colour needs HexArgb, as a plain name() drops the alpha: 0.35 becomes 59 in
      // hexadecimal, in front of the red, green and blue digits.
      deleteButton_->setStyleSheet(
          QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid %2; border-radius: 5px; "  // not user text
                         "padding: 4px 12px; font-weight: 600; }"  // not user text
                         "QPushButton:disabled { color: %3; border-color: %3; }")  // not user text
              .arg(fill.name(), ink.name(), faded.name(QColor::HexArgb)));
      bottomRow();
      // The field is not visible yet; Qt gives it the focus once content_ is shown.
      typed_->setFocus();
      break;
    }
    case Step::running:
      // No buttons here: a running deletion cannot be cancelled from the sheet.
      addCard(*layout, {Style::progress, std::string(text::kDeleting), ""});
      layout->addStretch(1);
      break;
    case Step::deleted: {
      const std::string detail = std::string(text::kDeletedDetailPrefix) + std::string(NativePasskey::kRelyingParty) +
                                 std::string(text::kDeletedDetailSuffix);
      addCard(*layout, {Style::success, std::string(text::kDeletedHeadline), detail});
      row->addStretch(1);
      addButton(*row, text::kDone, [this] { deletion_->done(); }, true)->setDefault(true);
      bottomRow();
      break;
    }
    case Step::unconfirmed:
      addCard(*layout, {Style::failure, std::string(text::kUnconfirmedHeadline), std::string(text::kUnconfirmedDetail)});
      resultRow();
      break;
    case Step::cleanupFailed:
      addCard(*layout, {Style::failure, std::string(text::kCleanupHeadline), std::string(text::kCleanupDetail)});
      resultRow();
      break;
    case Step::kept:
      addCard(*layout, {Style::failure, std::string(text::kKeptHeadline), shown.keptText});
      resultRow();
      break;
  }
  // A layout that was never added has no owner and would leak.
  if (row->parent() == nullptr) delete row;
  // Shown now, not on the next turn of the event loop, so that Return and
  // Escape reach the new step's buttons at once.
  content_->show();
}

// Rebuilds first, because new buttons start enabled and must get their real state afterwards.
// Going from "DELET" to "DELETE", for example, leaves Screen equal and only enables the delete
// button.
void RiduveDeleteAccountSheet::refresh() {
  const Screen now = screen();
  if (!shown_ || !(*shown_ == now)) {
    shown_ = now;
    rebuild();
  }
  const RiduveAccountDeletion& model = *deletion_;
  if (deleteButton_ != nullptr) deleteButton_->setEnabled(model.canConfirm());
  if (passkeyButton_ != nullptr) passkeyButton_->setEnabled(!model.unlocking.get());
  if (wordsButton_ != nullptr) wordsButton_->setEnabled(RecoveryPhrase::allWordsFilled(model.phraseInput->words));
  // Written only when different, since setText() moves the cursor to the end and would disturb an
  // edit in the middle of the word.
  if (typed_ != nullptr && typed_->text() != ui::text(model.flow->typed)) typed_->setText(ui::text(model.flow->typed));
  // Comparing with isVisible() makes repeated calls harmless: the sheet opens or closes only when
  // the two disagree.
  if (model.presented.get() && !isVisible()) {
    open();
  } else if (!model.presented.get() && isVisible()) {
    // The base version is named because the override only asks the model to cancel and would leave
    // the sheet open.
    QDialog::reject();
  }
}

// Returns the first match in the order the buttons were added.
QPushButton* RiduveDeleteAccountSheet::buttonNamed(std::string_view title) const {
  for (QPushButton* candidate : buttons_) {
    if (candidate->accessibleName() == ui::text(title)) return candidate;
  }
  return nullptr;
}

// Symbol labels hold a pixmap and no text, so they are skipped. Button titles are not labels and
// do not appear.
QStringList RiduveDeleteAccountSheet::shownTexts() const {
  QStringList texts;
  if (content_ == nullptr) return texts;
  for (const QLabel* label : content_->findChildren<QLabel*>()) {
    if (!label->text().isEmpty()) texts << label->text();
  }
  return texts;
}

// Does not hide anything itself. If the model accepts, its presented flag drops and refresh()
// closes the sheet.
void RiduveDeleteAccountSheet::reject() {
  // Escape: the model decides; once the deletion runs it refuses.
  deletion_->cancel();
}

void RiduveDeleteAccountSheet::closeEvent(QCloseEvent* event) {
  // The sheet has no dismiss action of its own.
  if (deletion_->presented.get()) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

// Creates the sheet at once as a child, hidden until the model is presented. The button only calls
// begin(); the sheet's own observers then open it.
RiduveDeleteAccountSection::RiduveDeleteAccountSection(std::shared_ptr<RiduveAccountDeletion> deletion,
                                                       RiduveSettingsAccount& account, QWidget* parent)
    : QGroupBox(parent), deletion_(std::move(deletion)), account_(account) {
  auto* layout = new QVBoxLayout(this);
  button_ = new QPushButton(ui::menuText(ui::text(text::kDeleteAccountEllipsis)));
  button_->setAccessibleName(ui::text(text::kDeleteAccountEllipsis));
  QPalette red = button_->palette();
  red.setColor(QPalette::ButtonText, ui::assetColour(ui::asset::kErrorColor));
  button_->setPalette(red);
  connect(button_, &QPushButton::clicked, this, [this] { deletion_->begin(); });
  layout->addWidget(
      labelledRow(ui::text(text::kDeleteAccountTitle), ui::text(text::kDeleteAccountDescription), button_, this));
  sheet_ = new RiduveDeleteAccountSheet(deletion_, account_, this);
  observations_.push_back(account_.observeChanges([this] { refresh(); }));
  refresh();
}

// Deletion is available under the same condition as signing out.
void RiduveDeleteAccountSection::refresh() { button_->setEnabled(account_.canSignOut()); }

}  // namespace riduve

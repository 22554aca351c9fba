/*
 * Takes a typed recovery phrase, checks it after each change and hands the normalised form to the
 * recover callback. The word grid works on the shared RecoveryPhraseInput and reports changes to
 * inputChanged(), which refreshes the validity line and the Recover button. Code that replaces the
 * input itself must follow with grid_->sync() and inputChanged(), as Back, recoverAction() and
 * draw() do, or the fields and the button would keep showing the old phrase.
 */
#include "app/onboarding/window/recovery_entry_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/onboarding/recovery_phrase.h"
#include "app/onboarding/window/onboarding_strings.h"
#include "app/onboarding/window/word_field.h"
#include "app/shell/shared_views.h"
#include "platform/ui/assets.h"
#include "platform/ui/controls.h"
#include "platform/ui/plain_text.h"

namespace riduve {
namespace {

namespace text = strings::onboarding;

// The normalised phrase, or nothing when the fields do not make a valid one.
std::optional<std::string> normalizedPhrase(const RecoveryPhraseInput& input, const RecoveryWordList& words) {
  // normalized() reports an invalid phrase by throwing; here that is an ordinary state while
  // typing, so it becomes an empty result.
  try {
    return RecoveryPhrase::normalized(input.words, words);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

RecoveryEntryView::RecoveryEntryView(const RecoveryWordList& words, Actions actions, QWidget* parent)
    : QWidget(parent),
      words_(words),
      actions_(std::move(actions)),
      input_(std::make_unique<RecoveryPhraseInput>()),
      column_(new QVBoxLayout(this)) {
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(16);
  auto* title = new QLabel(ui::text(text::kRecoverTitle), this);
  QFont titleFont = font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 22.0 / 13.0);
  titleFont.setBold(true);
  title->setFont(titleFont);
  column_->addWidget(title);
  auto* explanation = new QLabel(ui::text(text::kRecoverExplanation), this);
  explanation->setWordWrap(true);
  column_->addWidget(explanation);

  grid_ = new RecoveryPhraseGrid(*input_, words_, [this] { recoverAction(); }, this);
  grid_->setChanged([this] { inputChanged(); });
  column_->addWidget(grid_);
  validityRow_ = new QWidget(this);
  auto* validityLine = new QHBoxLayout(validityRow_);
  validityLine->setContentsMargins(0, 0, 0, 0);
  validityLine->setSpacing(6);
  validitySymbol_ = new QLabel(validityRow_);
  validityLine->addWidget(validitySymbol_, 0, Qt::AlignTop);
  validity_ = new QLabel(validityRow_);
  validity_->setFont(styledFont(font(), TextStyle::callout));
  validity_->setWordWrap(true);
  validityLine->addWidget(validity_, 1);
  column_->addWidget(validityRow_);
  column_->addStretch(1);
  column_->addSpacing(16);

  auto* buttons = new QHBoxLayout();
  back_ = new QPushButton(ui::text(text::kBack), this);
  QObject::connect(back_, &QPushButton::clicked, this, [this] {
    *input_ = RecoveryPhraseInput();
    grid_->sync();
    inputChanged();
    if (actions_.leaveRecovery) actions_.leaveRecovery();
  });
  buttons->addWidget(back_);
  // The button exists only when there is a callback for it, which is why its handler calls it
  // unchecked.
  if (actions_.signInWithPasskey) {
    passkey_ = new QPushButton(ui::text(text::kSignInWithPasskey), this);
    QObject::connect(passkey_, &QPushButton::clicked, this, [this] { actions_.signInWithPasskey(); });
    buttons->addWidget(passkey_);
  }
  buttons->addStretch(1);
  recover_ = new QPushButton(ui::text(text::kRecoverAccount), this);
  ui::makeProminent(*recover_);
  QObject::connect(recover_, &QPushButton::clicked, this, [this] { recoverAction(); });
  buttons->addWidget(recover_);
  column_->addLayout(buttons);
  // Sets the first state of the validity line and the Recover button, so it has to follow their
  // creation.
  inputChanged();
}

RecoveryEntryView::~RecoveryEntryView() {
  // The fields report to the input while they live; they go first.
  delete grid_;
}

void RecoveryEntryView::inputChanged() {
  // Filled and valid are separate: a half-typed phrase hides the line, a full but wrong one shows
  // the error, and Recover is enabled by validity alone.
  const bool filled = RecoveryPhrase::allWordsFilled(input_->words);
  std::optional<std::string> phrase = normalizedPhrase(*input_, words_);
  const bool valid = phrase.has_value();
  // Only its validity matters here, so the normalised copy is wiped instead of being left in freed
  // memory.
  if (phrase) wipeText(*phrase);
  validityRow_->setVisible(filled);
  validityError_ = !valid;
  const QColor colour = valid ? palette().color(QPalette::PlaceholderText) : ui::assetColour(ui::asset::kErrorColor);
  validitySymbol_->setPixmap(ui::symbolPixmap(valid ? ui::symbol::kCheckmarkCircle : ui::symbol::kError, colour,
                                              16, devicePixelRatioF()));
  ui::setPlainText(*validity_, ui::text(valid ? text::kPhraseFormatValid : text::kPhraseInvalid));
  QPalette linePalette = validity_->palette();
  linePalette.setColor(QPalette::WindowText, colour);
  validity_->setPalette(linePalette);
  recover_->setEnabled(valid);
}

void RecoveryEntryView::recoverAction() {
  std::optional<std::string> phrase = normalizedPhrase(*input_, words_);
  // The grid can call this too, where the button's disabled state does not stop it, so the phrase
  // is checked again.
  if (!phrase) return;
  // The typed words leave the screen before the model answers.
  *input_ = RecoveryPhraseInput();
  grid_->sync();
  inputChanged();
  // The phrase was taken before the input was cleared, so it survives the reset above and is moved
  // to the callback.
  if (actions_.recover) actions_.recover(std::move(*phrase));
}

void RecoveryEntryView::draw(const AccountSetupFields& fields) {
  setEnabled(!fields.busy);
  // Redrawing during recovery, for example to show a message, keeps the typed words; any other
  // state clears them.
  if (fields.state != NativeSetupState::recoveryRequired) {
    *input_ = RecoveryPhraseInput();
    grid_->sync();
    inputChanged();
  }
  delete message_;
  message_ = nullptr;
  if (fields.message) {
    message_ = new RiduveMessage(ui::text(*fields.message), fields.messageIsError, this);
    // Below the validity line, above the flexible space.
    column_->insertWidget(column_->indexOf(validityRow_) + 1, message_);
  }
}

}  // namespace riduve

/*
 * Implements one recovery word field and the grid of twelve. A field looks up candidates for its
 * text while focused: a single match is painted as a grey tail after the letters, and two or more
 * become clickable chips in a floating panel. The field reports edits, leaving, picking and Return
 * through its actions. The grid answers these by changing the shared RecoveryPhraseInput and then
 * writing it back into every field with sync. That input is the source of truth; the fields only
 * display it.
 */
#include "app/onboarding/window/word_field.h"

#include <QFocusEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionFrame>

#include "app/onboarding/window/onboarding_strings.h"
#include "app/onboarding/window/word_flow.h"
#include "app/shell/shared_views.h"
#include "platform/ui/assets.h"
#include "platform/ui/plain_text.h"

namespace riduve {
namespace {

namespace text = strings::onboarding;

constexpr int kRowHeight = 42;
constexpr int kPadding = 10;
constexpr int kBadge = 22;
constexpr qreal kCorner = 10;
// Measured from the top of the row: with a row height of 42 this leaves a gap of 6 above the
// panel.
constexpr int kPanelOffset = 48;
constexpr std::size_t kCandidateLimit = 6;
constexpr int kGridFields = 12;
constexpr int kGridColumns = 3;


QColor withAlpha(QColor colour, qreal alpha) {
  colour.setAlphaF(alpha);
  return colour;
}

QColor secondary(const QWidget& widget) { return widget.palette().color(QPalette::PlaceholderText); }

}  // namespace

// The line edit: Return runs the field's submit, losing the focus runs its
// `left`, and the completion tail is painted after the typed letters.
class WordField::Edit : public QLineEdit {
 public:
  explicit Edit(WordField& field) : QLineEdit(&field), field_(field) {}

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      // Taken here, so the screen's default button does not also fire.
      event->accept();
      // The action may be empty, and Return is then swallowed without effect.
      if (field_.actions_.submit) field_.actions_.submit();
      return;
    }
    QLineEdit::keyPressEvent(event);
  }
  void focusInEvent(QFocusEvent* event) override {
    QLineEdit::focusInEvent(event);
    // Candidates exist only while the field has the focus, so gaining it may bring up the tail or
    // the chips.
    field_.refresh();
  }
  void focusOutEvent(QFocusEvent* event) override {
    QLineEdit::focusOutEvent(event);
    // A chip's own popup or a window switch does not leave the word.
    if (event->reason() == Qt::PopupFocusReason || event->reason() == Qt::ActiveWindowFocusReason) return;
    // Tab has no handling of its own: it moves the focus, and the word is completed here through
    // `left`. The refresh afterwards finds no focus and clears the chips.
    if (field_.actions_.left) field_.actions_.left();
    field_.refresh();
  }
  void paintEvent(QPaintEvent* event) override {
    // The base class paints the letters first, and the tail is then drawn over the finished field.
    QLineEdit::paintEvent(event);
    const QString tail = field_.completionTail();
    if (tail.isEmpty()) return;
    QStyleOptionFrame option;
    initStyleOption(&option);
    const QRect contents = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
    const QMargins margins = textMargins();
    // The line edit's own inner margin before the first letter.
    constexpr int kInnerMargin = 2;
    const QFontMetrics metrics(font());
    // The tail starts where the typed text ends, measured in the field's own font.
    const int x = contents.left() + margins.left() + kInnerMargin + metrics.horizontalAdvance(text());
    QPainter painter(this);
    painter.setPen(withAlpha(palette().color(QPalette::Text), 0.3));
    painter.drawText(QRect(x, contents.top(), contents.right() - x, contents.height()), Qt::AlignVCenter, tail);
  }

 private:
  WordField& field_;
};

// The row paints its own border and background, so the line edit inside gives up its frame, focus
// ring and fill. The edit starts at x = 42: a margin of 10, the badge of 22 and a gap of 10.
// paintEvent places the badge by the same constants, so the two must change together.
WordField::WordField(int number, const RecoveryWordList& words, const QString& label, QWidget* parent)
    : QWidget(parent), number_(number), words_(words), edit_(new Edit(*this)), mark_(new QLabel(this)) {
  setFixedHeight(kRowHeight);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(kPadding, 0, kPadding, 0);
  row->setSpacing(kPadding);
  // The badge is painted, so assistive technologies never read it. A
  // layout puts no spacing beside a spacer: the gap after the badge is
  // part of it.
  row->addSpacing(kBadge + kPadding);
  edit_->setFrame(false);
  edit_->setAttribute(Qt::WA_MacShowFocusRect, false);
  edit_->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase | Qt::ImhSensitiveData);
  edit_->setAccessibleName(label);
  edit_->setAutoFillBackground(false);
  QPalette transparent = edit_->palette();
  transparent.setColor(QPalette::Base, Qt::transparent);
  edit_->setPalette(transparent);
  row->addWidget(edit_, 1);
  mark_->setAccessibleName(QString());
  mark_->hide();
  row->addWidget(mark_);
  // textEdited fires for typing but not for setText, so text written by the grid's sync is not
  // reported back as an edit.
  QObject::connect(edit_, &QLineEdit::textEdited, this, [this](const QString& typed) {
    if (actions_.write) actions_.write(typed);
    refresh();
  });
  refresh();
}

QLineEdit& WordField::edit() { return *edit_; }

QString WordField::text() const { return edit_->text(); }

void WordField::setText(const QString& text) {
  // Skipping equal text keeps the cursor in place, which matters because sync writes to the
  // focused field after each keystroke.
  if (edit_->text() != text) edit_->setText(text);
  refresh();
}

void WordField::setInvalid(bool invalid) {
  if (invalid_ == invalid) return;
  invalid_ = invalid;
  refresh();
}

void WordField::setHint(const QString& hint) {
  hint_ = hint;
  refresh();
}

bool WordField::focused() const { return edit_->hasFocus(); }

// Empty without the focus, so at most the field being typed in offers chips or a tail.
std::vector<std::string> WordField::candidates() const {
  if (!focused()) return {};
  return recoveryWordSuggestions(edit_->text().toStdString(), kCandidateLimit, words_);
}

QString WordField::completionTail() const {
  const std::vector<std::string> found = candidates();
  const QString typed = edit_->text();
  // A space after the word ends the offer, and so does any count of matches other than one.
  if (found.size() != 1 || typed.isEmpty() || typed.back().isSpace()) return {};
  const QString word = QString::fromStdString(found.front());
  // With "absu" typed and "absurd" as the only match, the tail is "rd". Trimming keeps leading
  // spaces from shifting the cut, and a word typed in full leaves an empty tail.
  return word.mid(typed.trimmed().size());
}

QColor WordField::tint() const {
  return ui::assetColour(invalid_ ? ui::asset::kErrorColor : ui::asset::kAccentTextColor);
}

// Brings the description, error mark, chips and painting in line with the current text, focus and
// error flag. Whatever changes one of these must call it.
void WordField::refresh() {
  const std::vector<std::string> found = candidates();
  const QString tail = completionTail();
  // Taking the first match is valid here because a tail is non-empty only when there is exactly
  // one match.
  edit_->setAccessibleDescription(tail.isEmpty() ? hint_
                                                 : ui::text(text::kPressTabToCompletePrefix) +
                                                       QString::fromStdString(found.front()) + QLatin1Char('.'));
  mark_->setVisible(invalid_);
  if (invalid_) {
    mark_->setPixmap(ui::symbolPixmap(ui::symbol::kError, tint(), 16, devicePixelRatioF()));
    mark_->setToolTip(hint_);
  }
  if (found.size() >= 2)
    showChips(found);
  else
    hideChips();
  edit_->update();
  update();
}

QList<QPushButton*> WordField::chips() const {
  return panel_ ? panel_->findChildren<QPushButton*>() : QList<QPushButton*>();
}

void WordField::showChips(const std::vector<std::string>& words) {
  // Most refreshes leave the matches as they were; the panel is then only moved, not rebuilt.
  if (panel_ && words == shownChips_) {
    placeChips();
    return;
  }
  hideChips();
  shownChips_ = words;
  // The panel lies over whatever is below the row, so it belongs to the
  // window rather than to the row's layout.
  panel_ = new QWidget(window());
  panel_->setAutoFillBackground(true);
  QPalette panelPalette = panel_->palette();
  panelPalette.setColor(QPalette::Window, palette().color(QPalette::Base));
  panel_->setPalette(panelPalette);
  auto* flow = new WordFlowLayout(6, panel_);
  flow->setContentsMargins(8, 8, 8, 8);
  const QColor fill = withAlpha(ui::assetColour(ui::asset::kAccentTextColor), 0.16);
  for (const std::string& word : words) {
    auto* chip = new QPushButton(QString::fromStdString(word), panel_);
    // Without this a click would take the focus from the edit, and `left` would run and remove the
    // panel before the chip's click arrived.
    chip->setFocusPolicy(Qt::NoFocus);
    chip->setFlat(true);
    chip->setAccessibleDescription(ui::text(text::kUsesThisWord));
    chip->setFont(styledFont(font(), TextStyle::callout));
    chip->setStyleSheet(QStringLiteral("QPushButton { border: none; border-radius: 9px; padding: 3px 10px; "  // not user text
                                       "background: %1; }")  // not user text
                            .arg(fill.name(QColor::HexArgb)));
    QObject::connect(chip, &QPushButton::clicked, this, [this, chip] { pick(chip->text()); });
    flow->addWidget(chip);
  }
  // Placed before it is shown, so it does not appear at a wrong position first.
  placeChips();
  // A child added to a window already on screen stays hidden until it is shown explicitly.
  panel_->show();
  panel_->raise();
}

void WordField::placeChips() {
  if (!panel_) return;
  // The panel is a child of the window, so the row's position is converted to window coordinates.
  // A row at y = 100 puts the panel at y = 148.
  const QPoint origin = mapTo(window(), QPoint(0, kPanelOffset));
  // The panel takes the row's width, and the height follows from how the chips wrap in it.
  const int height = panel_->layout()->heightForWidth(width());
  panel_->setGeometry(QRect(origin, QSize(width(), height)));
}

void WordField::hideChips() {
  shownChips_.clear();
  if (!panel_) return;
  panel_->hide();
  // A click on a chip gets here while that chip is still sending its signal, so the panel must
  // outlive the call.
  panel_->deleteLater();
  panel_ = nullptr;
}

void WordField::pick(const QString& word) {
  // setText does not emit textEdited, so the chosen word has to be reported by hand. Advancing
  // comes last, since it moves the focus and makes this field run `left`.
  edit_->setText(word);
  if (actions_.write) actions_.write(word);
  refresh();
  if (actions_.advance) actions_.advance();
}

QSize WordField::sizeHint() const { return {QWidget::sizeHint().width(), kRowHeight}; }

void WordField::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The panel lies outside the row's layout, so it has to be moved along by hand here and in
  // moveEvent.
  placeChips();
}

void WordField::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  placeChips();
}

void WordField::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool focus = focused();
  const QColor tintColour = tint();
  const QColor grey = secondary(*this);
  const qreal lineWidth = focus ? 2.0 : 1.0;
  // The border lies inside the shape.
  const QRectF shape = QRectF(rect()).adjusted(lineWidth / 2, lineWidth / 2, -lineWidth / 2, -lineWidth / 2);
  painter.setBrush(focus ? withAlpha(tintColour, 0.08) : withAlpha(grey, 0.06));
  // An invalid field keeps its coloured border without the focus; tint supplies the error colour.
  painter.setPen(QPen(focus || invalid_ ? tintColour : withAlpha(grey, 0.35), lineWidth));
  painter.drawRoundedRect(shape, kCorner, kCorner);

  // Centred vertically: (42 - 22) / 2 puts the badge 10 below the top.
  const QRectF badge(kPadding, (height() - kBadge) / 2.0, kBadge, kBadge);
  painter.setPen(Qt::NoPen);
  painter.setBrush(withAlpha(grey, 0.12));
  painter.drawEllipse(badge);
  QFont badgeFont = styledFont(font(), TextStyle::callout);
  badgeFont.setWeight(QFont::Medium);
  painter.setFont(badgeFont);
  painter.setPen(focus || invalid_ ? tintColour : grey);
  painter.drawText(badge, Qt::AlignCenter, QString::number(number_));
}

RecoveryPhraseGrid::RecoveryPhraseGrid(RecoveryPhraseInput& input, const RecoveryWordList& words,
                                       std::function<void()> submit, QWidget* parent)
    : QWidget(parent), input_(input), words_(words), submit_(std::move(submit)) {
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setVerticalSpacing(12);
  for (int i = 0; i < kGridFields; ++i) {
    auto* field = new WordField(i + 1, words_, ui::text(text::kRecoveryWordLabelPrefix) + QString::number(i + 1), this);
    fields_.push_back(field);
    // Fills row by row: the fifth field has i = 4 and lands in the second row, second column.
    grid->addWidget(field, i / kGridColumns, i % kGridColumns);
  }
  for (int i = 0; i < kGridFields; ++i) {
    const auto next = [this, i] {
      // The last field has no successor, so advancing from it does nothing.
      if (i + 1 < kGridFields) fields_[static_cast<std::size_t>(i + 1)]->edit().setFocus(Qt::OtherFocusReason);
    };
    WordField::Actions actions;
    actions.write = [this, i](const QString& typed) {
      input_.setWord(typed.toStdString(), i);
      // The sync goes over all twelve fields, so anything setWord changes beyond position i is
      // shown too.
      changedInput();
    };
    actions.left = [this, i] {
      input_.completeWord(i, words_);
      changedInput();
    };
    actions.advance = next;
    // In the first eleven fields Return only moves on, and the loss of focus completes the word
    // through `left`. The last field keeps the focus, so its word is completed here, before the
    // phrase is submitted.
    actions.submit = [this, i, next] {
      if (i + 1 < kGridFields) {
        next();
        return;
      }
      input_.completeWord(i, words_);
      changedInput();
      if (submit_) submit_();
    };
    fields_[static_cast<std::size_t>(i)]->setActions(std::move(actions));
  }
  // Shows the words the input already holds when the grid is made.
  sync();
}

// Counts from 0, while the badges and labels count from 1.
std::optional<int> RecoveryPhraseGrid::focusedWord() const {
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i]->focused()) return static_cast<int>(i);
  return std::nullopt;
}

void RecoveryPhraseGrid::sync() {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    WordField& field = *fields_[i];
    const int position = static_cast<int>(i);
    const bool unknown = input_.unknownWords.contains(position);
    field.setHint(unknown ? ui::text(text::kNotARecoveryWord) : QString());
    field.setInvalid(unknown);
    // The input may hold fewer than twelve words; the fields beyond its end are emptied.
    field.setText(i < input_.words.size() ? QString::fromStdString(input_.words[i]) : QString());
    // The focused field draws above the others, so its chips cover the rows below.
    if (field.focused()) field.raise();
  }
}

void RecoveryPhraseGrid::changedInput() {
  // The fields are brought up to date before the listener hears of the change.
  sync();
  if (changed_) changed_();
}

void RecoveryPhraseGrid::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first show moves the focus to the first word; later shows leave it where it is.
  if (shown_) return;
  shown_ = true;
  fields_.front()->edit().setFocus(Qt::OtherFocusReason);
}

}  // namespace riduve

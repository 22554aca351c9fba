/*
 * Small widgets shared by several screens, plus an alert for when the file system settings cannot
 * be opened. Text sizes are derived from a body font by styledFont, and colours go into the
 * widgets' palettes as they are built. The busy title and the spinner change only through setBusy,
 * while the notice looks up among its ancestors whether to draw a box, again each time it is
 * placed or shown. The alert reaches the platform only through the callbacks it is given.
 */
#include "app/shell/shared_views.h"

#include <algorithm>

#include <QApplication>
#include <QBoxLayout>
#include <QEvent>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include "app/shell/shell_strings.h"
#include "platform/ui/assets.h"
#include "platform/ui/plain_text.h"

namespace riduve {
namespace {

QFont calloutFont(const QFont& body) { return styledFont(body, TextStyle::callout); }
QFont subheadlineFont(const QFont& body) { return styledFont(body, TextStyle::subheadline); }
QFont captionFont(const QFont& body) { return styledFont(body, TextStyle::caption); }

// Works on a copy of the widget's own palette, so the other colour roles stay as they are.
void setForeground(QWidget& widget, const QColor& colour) {
  QPalette palette = widget.palette();
  palette.setColor(QPalette::WindowText, colour);
  palette.setColor(QPalette::Text, colour);
  widget.setPalette(palette);
}

QLabel* symbolLabel(std::string_view symbol, const QColor& colour, QWidget* parent) {
  auto* label = new QLabel(parent);
  // Drawn for the parent's pixel ratio, so the symbol stays sharp on a dense screen while the
  // label keeps 16 units. The parent therefore must not be null.
  label->setPixmap(ui::symbolPixmap(symbol, colour, 16, parent->devicePixelRatioF()));
  label->setFixedSize(16, 16);
  return label;
}

}  // namespace

QFont styledFont(const QFont& body, TextStyle style) {
  // Indexed by the value of TextStyle, so the order here has to follow the enum. The numbers are
  // proportions of 13: for a body of 10 points, the entry 11 gives 10 * 11 / 13, about 8.5 points.
  static constexpr double kPoints[] = {13, 12, 11, 10};
  QFont font = body;
  font.setPointSizeF(body.pointSizeF() * kPoints[static_cast<int>(style)] / 13.0);
  return font;
}

QLabel* secondaryText(const QString& text, TextStyle style, QWidget* parent) {
  auto* label = new QLabel(parent);
  ui::setPlainText(*label, text);
  label->setWordWrap(true);
  label->setFont(styledFont(label->font(), style));
  // The muted colour is the palette's own placeholder colour, so it suits the scheme in use when
  // the label is built.
  setForeground(*label, label->palette().color(QPalette::PlaceholderText));
  return label;
}

// --- RiduveBusyTitle ----------------------------------------------------------

RiduveBusyTitle::RiduveBusyTitle(const QString& title, const QString& busyTitle, bool busy, QWidget* parent)
    : QLabel(parent), title_(title), busyTitle_(busyTitle), busy_(!busy) {
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignCenter);
  // busy_ was initialised to the opposite, since setBusy returns early on an equal value and the
  // text would otherwise stay empty.
  setBusy(busy);
}

void RiduveBusyTitle::setBusy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  setText(busy ? busyTitle_ : title_);
  // Has to follow setText, as it takes the text just set.
  setAccessibleName(text());
}

// Does not depend on busy_, so switching leaves the neighbours in place: texts 60 and 90 wide give
// 90 in both states.
QSize RiduveBusyTitle::sizeHint() const {
  // Both texts are laid out; the view takes the larger of the two.
  const QFontMetrics metrics(font());
  const QRect a = metrics.boundingRect(QRect(), Qt::AlignCenter, title_);
  const QRect b = metrics.boundingRect(QRect(), Qt::AlignCenter, busyTitle_);
  const QMargins m = contentsMargins();
  return QSize(std::max(a.width(), b.width()) + m.left() + m.right() + 2 * margin(),
               std::max(a.height(), b.height()) + m.top() + m.bottom() + 2 * margin());
}

// Keeps a layout from squeezing the title below the longer text.
QSize RiduveBusyTitle::minimumSizeHint() const { return sizeHint(); }

// --- RiduveBusySpinner --------------------------------------------------------

RiduveBusySpinner::RiduveBusySpinner(bool busy, QWidget* parent)
    : QWidget(parent), busy_(!busy), timer_(new QTimer(this)) {
  setFixedSize(16, 16);
  // Twelve steps of 80 ms make one turn in just under a second.
  timer_->setInterval(80);
  QObject::connect(timer_, &QTimer::timeout, this, [this] {
    step_ = (step_ + 1) % 12;
    update();
  });
  // busy_ starts reversed here as well, so that this call takes effect. It may start the timer,
  // which therefore has to be set up first.
  setBusy(busy);
}

void RiduveBusySpinner::setBusy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  if (busy) {
    timer_->start();
  } else {
    timer_->stop();
  }
  // Also needed on stopping: the timer no longer repaints, and the last frame would stay visible.
  update();
}

void RiduveBusySpinner::setSide(int side) {
  // paintEvent scales by this value, so it has to agree with the fixed size set next.
  side_ = side;
  setFixedSize(side, side);
  updateGeometry();
}

void RiduveBusySpinner::paintEvent(QPaintEvent*) {
  if (!busy_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Moves the origin to the centre and then scales, so the spokes below can use the units of a 16
  // by 16 box. A side of 32 doubles them.
  painter.translate(side_ / 2.0, side_ / 2.0);
  painter.scale(side_ / 16.0, side_ / 16.0);
  const QColor base = palette().color(QPalette::WindowText);
  for (int i = 0; i < 12; ++i) {
    QColor spoke = base;
    // The opacity runs from 0.15 to 1 around the circle. At step 3, spoke 3 gives 0 and is the
    // faintest, while spoke 2 gives 11 and is opaque. Adding 12 keeps the remainder from going
    // negative.
    spoke.setAlphaF(0.15 + 0.85 * static_cast<double>((i + 12 - step_) % 12) / 11.0);
    painter.setPen(QPen(spoke, 1.6, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(0, -3.5), QPointF(0, -6.5));
    // Turns the painter for the next spoke; twelve turns of 30 degrees close the circle.
    painter.rotate(30);
  }
}

// --- RiduveMessage ------------------------------------------------------------

RiduveMessage::RiduveMessage(const QString& text, bool isError, QWidget* parent)
    : QWidget(parent), label_(new QLabel(this)), isError_(isError) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  if (isError) {
    row->addWidget(symbolLabel(ui::symbol::kError, ui::assetColour(ui::asset::kErrorColor), this), 0, Qt::AlignTop);
  }
  ui::setPlainText(*label_, text);
  label_->setWordWrap(true);
  label_->setFont(calloutFont(font()));
  label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setForeground(*label_, isError ? ui::assetColour(ui::asset::kErrorColor) : palette().color(QPalette::PlaceholderText));
  row->addWidget(label_, 1, Qt::AlignTop);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  // Wrapped text grows taller as it gets narrower, so the policy announces that heightForWidth
  // counts.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

int RiduveMessage::heightForWidth(int width) const {
  // The text takes what the symbol and the spacing leave.
  const int textWidth = std::max(1, isError_ ? width - 16 - 6 : width);
  return std::max(label_->heightForWidth(textWidth), isError_ ? 16 : 0);
}

// --- RiduvePanelNotice --------------------------------------------------------

bool noticeBoxedFor(const QWidget& widget) {
  for (const QWidget* w = &widget; w != nullptr; w = w->parentWidget()) {
    const QVariant value = w->property(kNoticeBoxedProperty);
    // The nearest widget that has the property decides, starting with the widget itself. An unset
    // property is invalid and must be passed over, as toBool would read it as false.
    if (value.isValid()) return value.toBool();
  }
  return true;
}

RiduvePanelNotice::RiduvePanelNotice(const QString& title, const QString& explanation, std::string_view symbol,
                                     const QColor& colour, QWidget* parent)
    : QWidget(parent), colour_(colour), explanation_(new QLabel(this)), actionsHolder_(new QWidget(this)) {
  auto* stack = new QVBoxLayout(this);
  stack->setSpacing(8);
  stack->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(6);
  titleRow->addWidget(symbolLabel(symbol, colour, this), 0, Qt::AlignTop);
  auto* titleLabel = new QLabel(this);
  ui::setPlainText(*titleLabel, title);
  titleLabel->setWordWrap(true);
  QFont titleFont = calloutFont(font());
  titleFont.setWeight(QFont::DemiBold);
  titleLabel->setFont(titleFont);
  setForeground(*titleLabel, colour);
  titleRow->addWidget(titleLabel, 1);
  stack->addLayout(titleRow);

  ui::setPlainText(*explanation_, explanation);
  explanation_->setWordWrap(true);
  stack->addWidget(explanation_);

  actions_ = new QHBoxLayout(actionsHolder_);
  actions_->setContentsMargins(0, 0, 0, 0);
  actions_->setAlignment(Qt::AlignLeft);
  // The buttons come later through actions(); set on the holder, the font and the tint pass down
  // to them as its children.
  actionsHolder_->setFont(calloutFont(font()));
  QPalette tint = actionsHolder_->palette();
  tint.setColor(QPalette::ButtonText, ui::assetColour(ui::asset::kAccentTextColor));
  actionsHolder_->setPalette(tint);
  stack->addWidget(actionsHolder_);

  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // Comes last because it uses the layout and explanation_. Without a parent the notice is boxed
  // for now and decided again when it is placed.
  applyBoxed();
}

bool RiduvePanelNotice::event(QEvent* event) {
  // The setting comes from the ancestors, which can change when the notice
  // is placed or shown.
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show ||
      event->type() == QEvent::DynamicPropertyChange) {
    applyBoxed();
  }
  return QWidget::event(event);
}

void RiduvePanelNotice::applyBoxed() {
  boxed_ = noticeBoxedFor(*this);
  const int padding = boxed_ ? 12 : 0;
  // Without a box the padding goes too, so the text lines up with the content around it.
  layout()->setContentsMargins(padding, padding, padding, padding);
  explanation_->setFont(boxed_ ? captionFont(font()) : subheadlineFont(font()));
  update();
}

void RiduvePanelNotice::paintEvent(QPaintEvent*) {
  if (!boxed_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The border is stroked inside the edge: half a point in from it.
  const QRectF outline = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath shape;
  shape.addRoundedRect(outline, 8, 8);
  QColor fill = colour_;
  fill.setAlphaF(0.08);
  // Filled before the border is drawn, so the fill does not cover the line.
  painter.fillPath(shape, fill);
  QColor border = colour_;
  border.setAlphaF(0.25);
  painter.setPen(QPen(border, 1));
  painter.drawPath(shape);
}

// --- showFileSystemExtensionSettings ------------------------------------------

FileSystemSettingsActions platformFileSystemSettingsActions() {
  // The first callback reports that no settings were opened, so with these actions the alert is
  // always shown.
  return {
      [] { return false; },
      [] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
          if (!window->isVisible()) continue;
          window->raise();
          window->activateWindow();
        }
      },
      [](QMessageBox& box) { box.exec(); },
  };
}

void showFileSystemExtensionSettings(const FileSystemSettingsActions& actions) {
  // A true result means the settings are open and no alert is needed.
  if (actions.openSettings()) return;
  // Lives on the stack, so runModal must be done with it before returning.
  QMessageBox box;
  box.setText(ui::text(strings::shell::kFileSystemSettingsFailedTitle));
  box.setInformativeText(ui::text(strings::shell::kFileSystemSettingsFailedInformative));
  box.addButton(ui::text(strings::shell::kOK), QMessageBox::AcceptRole);
  ui::makePlain(box);
  // Has to come before runModal, which with the platform's actions blocks until the box is closed.
  actions.bringToFront();
  actions.runModal(box);
}

}  // namespace riduve

/*
 * Paints the rows of the tray menu and handles their input. The base row holds the enabled and
 * highlighted flags and sends mouse, keyboard and accessibility presses through performPress();
 * the derived rows add their own size and painting. Hovering only reports through onHover, so the
 * highlight has to be set from outside with setHighlighted(). Text passes through oneLine() before
 * it is drawn, and a row's first line is laid out on standardItemHeight(), not on the widget's
 * height, so a subtitle or progress bar below does not shift it.
 */
#include "app/status/tray/menu_rows.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMimeDatabase>
#include <QPainter>
#include <QPainterPath>

#include "app/status/menu/menu_strings.h"
#include "platform/ui/assets.h"
#include "platform/ui/plain_text.h"

namespace riduve {

namespace {

// Icons occupy 14 to 30, which leaves a gap of 6 before the text.
constexpr double kNameLeft = 36;
constexpr double kRightInset = 17.5;
constexpr double kTrailingGap = 8;
// Added to a file row that has a progress bar. The bar runs from 1 above the standard height to 2
// below it, which leaves 4 free underneath.
constexpr double kBarExtra = 6;
constexpr int kSeparatorHeight = 9;

// Unicode's first-strong isolate and its closing mark: a name's own
// direction marks cannot reorder what is drawn around it.
constexpr char16_t kIsolate = 0x2068;
constexpr char16_t kPopIsolate = 0x2069;

QFont menuFont() { return QApplication::font("QMenu"); }

QFont smallFont() {
  QFont font = menuFont();
  font.setPointSizeF(font.pointSizeF() * 0.85);
  return font;
}

QColor quaternary(const QPalette& palette) {
  QColor colour = palette.color(QPalette::WindowText);
  colour.setAlphaF(0.1f);
  return colour;
}

QColor secondary(const QPalette& palette) {
  QColor colour = palette.color(QPalette::WindowText);
  colour.setAlphaF(0.55f);
  return colour;
}

// A single line of user text: line breaks and other controls as blanks.
QString oneLine(QString text) {
  for (auto& c : text) {
    if (c.category() == QChar::Other_Control) c = QChar(u' ');
  }
  return text;
}

// Presents a file row as a menu item to assistive tools. The casts of widget() rely on
// accessibleRow() creating this only for a RiduveFileRow.
class FileRowAccessible final : public QAccessibleWidget {
 public:
  explicit FileRowAccessible(RiduveFileRow* row) : QAccessibleWidget(row, QAccessible::MenuItem) {}
  QString text(QAccessible::Text kind) const override {
    auto* row = static_cast<RiduveFileRow*>(widget());
    // The full name from the data, not the shortened one that is painted.
    if (kind == QAccessible::Name) return QString::fromStdString(row->data().name);
    if (kind == QAccessible::Value) return row->accessibilityValue();
    return QAccessibleWidget::text(kind);
  }
  QAccessible::State state() const override {
    auto state = QAccessibleWidget::state();
    // setItemEnabled() keeps its own flag and leaves the widget's enabled state alone, so the
    // state reported by Qt has to be corrected here.
    state.disabled = !static_cast<RiduveFileRow*>(widget())->itemEnabled();
    return state;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    // The same path as a click, so a disabled row ignores it too.
    if (name == pressAction()) static_cast<RiduveFileRow*>(widget())->performPress();
  }
};

// Qt asks this for objects of many kinds; null leaves the others to Qt's own handling. The new
// interface passes to Qt, which deletes it.
QAccessibleInterface* accessibleRow(const QString&, QObject* object) {
  if (auto* row = dynamic_cast<RiduveFileRow*>(object)) return new FileRowAccessible(row);
  return nullptr;
}

}  // namespace

// `palette` matters for the label colour alone; the others come from the assets or from whether
// the desktop's palette is dark.
QColor menuColour(RiduveMenuColour colour, const QPalette& palette) {
  switch (colour) {
    case RiduveMenuColour::label:
      return palette.color(QPalette::WindowText);
    case RiduveMenuColour::red:
      return ui::assetColour(ui::asset::kErrorColor);
    case RiduveMenuColour::orange:
      return ui::darkPalette() ? QColor(255, 159, 10) : QColor(255, 149, 0);
    case RiduveMenuColour::accent:
      return ui::assetColour(ui::asset::kAccentTextColor);
  }
  return palette.color(QPalette::WindowText);
}

// Font height rounded up plus 8, but at least 22: a height of 15.4 gives 24, one of 12 gives 22.
// It is worked out on the first call and kept, so the application object must exist by then.
int standardItemHeight() {
  static const int height = std::max(22, static_cast<int>(std::ceil(QFontMetricsF(menuFont()).height())) + 8);
  return height;
}

// Finds the icon by extension alone: "pdf" is looked up as "file.pdf" and no file is opened. The
// type's own theme icon comes first, then its generic one, then the document symbol. The result is
// cached whichever it was, in a map without a lock, so calls belong on one thread.
QIcon fileIcon(const QString& extension) {
  static std::map<QString, QIcon> cache;
  auto found = cache.find(extension);
  if (found != cache.end()) return found->second;
  static const QMimeDatabase database;
  const auto type = database.mimeTypeForFile(QStringLiteral("file.") + extension, QMimeDatabase::MatchExtension);
  QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
  if (icon.isNull()) icon = ui::symbolIcon(ui::symbol::kDocument);
  return cache.emplace(extension, icon).first->second;
}

RiduveMenuRow::RiduveMenuRow(QWidget* parent) : QWidget(parent) {
  // A static, so the factory is installed once, with the first row of whatever kind; a second
  // installation would only add a duplicate to Qt's list.
  static const bool installed = [] {
    QAccessible::installFactory(accessibleRow);
    return true;
  }();
  (void)installed;
  setMouseTracking(true);
  setFocusPolicy(Qt::NoFocus);
}

void RiduveMenuRow::setItemEnabled(bool enabled) {
  enabled_ = enabled;
  // Keeps the rule that a highlighted row is enabled, which setHighlighted() upholds from its
  // side. Enabling the row again does not bring the highlight back.
  if (!enabled_) highlighted_ = false;
  update();
}

void RiduveMenuRow::setHighlighted(bool highlighted) {
  const bool value = highlighted && enabled_;
  if (value == highlighted_) return;
  highlighted_ = value;
  update();
}

// Returns whether onPress ran, so false covers both a disabled row and one without a handler.
bool RiduveMenuRow::performPress() {
  if (!enabled_ || !onPress) return false;
  onPress();
  return true;
}

void RiduveMenuRow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) performPress();
  // Accepted even when nothing was pressed, so that a click on a disabled row does not go on to
  // the parent widget.
  event->accept();
}

void RiduveMenuRow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    performPress();
    return event->accept();
  }
  // Ignored keys travel on to the parent widget, which gives it the chance to handle arrows or
  // Escape.
  event->ignore();
}

void RiduveMenuRow::enterEvent(QEnterEvent* event) {
  if (onHover && selectable()) onHover();
  QWidget::enterEvent(event);
}

QColor RiduveMenuRow::textColour() const {
  // Can come first without a look at enabled_, since a disabled row is never highlighted.
  if (highlighted_) return palette().color(QPalette::HighlightedText);
  if (enabled_) return palette().color(QPalette::WindowText);
  return palette().color(QPalette::Disabled, QPalette::WindowText);
}

namespace {

void paintHighlight(QPainter& painter, const QWidget& row) {
  QPainterPath path;
  path.addRoundedRect(QRectF(row.rect()).adjusted(5, 0, -5, 0), 5, 5);
  painter.fillPath(path, row.palette().color(QPalette::Highlight));
}

}  // namespace

RiduveItemRow::RiduveItemRow(const RiduveMenuItem& item, QWidget* parent)
    : RiduveMenuRow(parent),
      kind_(item.kind),
      title_(oneLine(ui::text(item.title))),
      subtitle_(item.subtitle ? oneLine(ui::text(*item.subtitle)) : QString()),
      colour_(item.colour) {
  if (item.symbol) icon_ = ui::symbolIcon(*item.symbol);
  if (item.keyEquivalent.size() == 1) {
    // Qt's key codes for letters are their capitals, so "q" becomes Ctrl+Q in the desktop's
    // notation. This is text for display; no shortcut is registered here.
    shortcut_ = QKeySequence(QKeyCombination(Qt::ControlModifier, static_cast<Qt::Key>(QChar(item.keyEquivalent[0]).toUpper().unicode())))
                    .toString(QKeySequence::NativeText);
  }
  // Headers, separators and info rows start disabled whatever item.enabled says, so performPress()
  // does nothing for them.
  setItemEnabled(item.kind == RiduveMenuItem::Kind::action && item.enabled);
  if (!item.toolTip.empty()) ui::setPlainToolTip(*this, ui::text(item.toolTip));
  setAccessibleName(title_);
}

bool RiduveItemRow::selectable() const { return kind_ == RiduveMenuItem::Kind::action && itemEnabled(); }

QSize RiduveItemRow::sizeHint() const {
  if (kind_ == RiduveMenuItem::Kind::separator) return {220, kSeparatorHeight};
  const int subtitle = subtitle_.isEmpty() ? 0 : static_cast<int>(std::ceil(QFontMetricsF(smallFont()).height()));
  // The 60 is a fixed allowance for the right side. Less the inset of 17.5 and the gap of 8, about
  // 34 remain for a shortcut; a wider one makes the title lose its end.
  const double width = kNameLeft + QFontMetricsF(menuFont()).horizontalAdvance(title_) + 60;
  return {static_cast<int>(std::max(220.0, width)), standardItemHeight() + subtitle};
}

void RiduveItemRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (kind_ == RiduveMenuItem::Kind::separator) {
    painter.setPen(quaternary(palette()));
    painter.drawLine(QPointF(14, height() / 2.0), QPointF(width() - 14, height() / 2.0));
    return;
  }
  if (highlighted()) paintHighlight(painter, *this);
  const double h = standardItemHeight();
  QColor colour = textColour();
  // An item's own colour also replaces the grey of a disabled row, but gives way to the
  // highlight's text colour, which has to stay readable on the highlight.
  if (colour_ && !highlighted()) colour = menuColour(*colour_, palette());
  QFont font = menuFont();
  if (kind_ == RiduveMenuItem::Kind::header) {
    font = smallFont();
    font.setBold(true);
    colour = secondary(palette());
  }
  if (!icon_.isNull()) {
    const QRectF box(14, (h - 16) / 2, 16, 16);
    // Info rows are disabled by nature, so they keep a full icon; only a disabled action is faded.
    painter.setOpacity(itemEnabled() || kind_ == RiduveMenuItem::Kind::info ? 1.0 : 0.5);
    icon_.paint(&painter, box.toRect());
    painter.setOpacity(1);
  }
  const double left = kind_ == RiduveMenuItem::Kind::header ? 14 : kNameLeft;
  double right = width() - kRightInset;
  if (!shortcut_.isEmpty()) {
    painter.setFont(menuFont());
    painter.setPen(highlighted() ? colour : secondary(palette()));
    const double shortcutWidth = QFontMetricsF(menuFont()).horizontalAdvance(shortcut_);
    painter.drawText(QRectF(right - shortcutWidth, 0, shortcutWidth, h), Qt::AlignVCenter | Qt::TextSingleLine,
                     shortcut_);
    // The shortcut is placed first because the title and the subtitle get only the width it
    // leaves.
    right -= shortcutWidth + kTrailingGap;
  }
  painter.setFont(font);
  painter.setPen(colour);
  const QFontMetricsF metrics(font);
  const double width = std::max(0.0, right - left);
  painter.drawText(QRectF(left, 0, width, h), Qt::AlignVCenter | Qt::TextSingleLine,
                   metrics.elidedText(title_, Qt::ElideRight, width));
  if (!subtitle_.isEmpty()) {
    painter.setFont(smallFont());
    painter.setPen(highlighted() ? colour : secondary(palette()));
    // Starts 4 above the end of the first line, using up the padding that standardItemHeight()
    // adds, so the subtitle sits close to its title.
    painter.drawText(QRectF(left, h - 4, width, height() - h + 4), Qt::AlignTop | Qt::TextSingleLine,
                     QFontMetricsF(smallFont()).elidedText(subtitle_, Qt::ElideRight, width));
  }
}

RiduveUsageBar::RiduveUsageBar(const RiduveUsageBarData& bar, QWidget* parent) : RiduveMenuRow(parent) {
  setBar(bar);
  setAccessibleName(ui::text(strings::menu::kStorageUsed));
  setFixedHeight(12);
}

void RiduveUsageBar::setBar(const RiduveUsageBarData& bar) {
  // Clamped on the way in, so the fill cannot run past the track. At a width of 220 the track is
  // 192, and a share of 0.25 fills 48.
  used_ = std::clamp(bar.used, 0.0, 1.0);
  colour_ = bar.colour;
  update();
}

void RiduveUsageBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double track = std::max(0.0, width() - 28.0);
  QPainterPath back;
  back.addRoundedRect(QRectF(14, 4, track, 4), 2, 2);
  painter.fillPath(back, quaternary(palette()));
  if (used_ <= 0 || track <= 0) return;
  QPainterPath fill;
  fill.addRoundedRect(QRectF(14, 4, track * used_, 4), 2, 2);
  painter.fillPath(fill, menuColour(colour_, palette()));
}

RiduveFileRow::RiduveFileRow(const RiduveFileRowData& row, QWidget* parent) : RiduveMenuRow(parent), row_(row) {
  // row.icon is either a symbol's name or a file extension, as iconIsSymbol tells.
  icon_ = row.iconIsSymbol ? ui::symbolIcon(row.icon) : fileIcon(ui::text(row.icon));
  setAccessibleName(ui::text(row.name));
  setFixedHeight(sizeHint().height());
}

QSize RiduveFileRow::sizeHint() const {
  return {330, standardItemHeight() + (row_.progress ? static_cast<int>(kBarExtra) : 0)};
}

// An empty value removes the bar and its 6 points of height, while 0 keeps an empty track. The new
// value must be stored first, because both the height and the text announced to assistive tools
// are worked out from row_.
void RiduveFileRow::setProgress(std::optional<double> progress) {
  row_.progress = progress;
  setFixedHeight(sizeHint().height());
  update();
  QAccessibleValueChangeEvent event(this, accessibilityValue());
  QAccessible::updateAccessibility(&event);
}

void RiduveFileRow::setItemToolTip(const QString& text) {
  toolTip_ = text;
  ui::setPlainToolTip(*this, text);
}

QString RiduveFileRow::accessibilityValue() const { return ui::text(rowAccessibilityText(row_)); }

// Exactly as wide as the text and ending at the right inset, so left-aligned drawing still comes
// out flush right.
QRectF RiduveFileRow::trailingRect() const {
  const QFontMetricsF metrics(smallFont());
  const QString trailing = oneLine(ui::text(row_.trailing));
  const double right = width() - kRightInset;
  const double width = metrics.horizontalAdvance(trailing);
  const double h = standardItemHeight();
  return {right - width, (h - metrics.height()) / 2, width, metrics.height()};
}

QRectF RiduveFileRow::nameRect() const {
  const QFontMetricsF metrics(menuFont());
  const double line = std::ceil(metrics.ascent() + metrics.descent());
  const double right = width() - kRightInset;
  // The name gets what the trailing text leaves: in a row 330 wide with a trailing text of 60,
  // that is 312.5 - 60 - 8 - 36 = 208.5. It stops at 0 in a very narrow row.
  const double width = std::max(0.0, right - trailingRect().width() - kTrailingGap - kNameLeft);
  return {kNameLeft, (standardItemHeight() - line) / 2, width, line};
}

// Shortens in the middle, so the start of the name and its extension both stay visible. The
// isolating marks go on afterwards; otherwise the shortening could swallow one of the pair.
QString RiduveFileRow::shownName() const {
  const QString name = QFontMetricsF(menuFont()).elidedText(oneLine(ui::text(row_.name)), Qt::ElideMiddle,
                                                            nameRect().width());
  return QChar(kIsolate) + name + QChar(kPopIsolate);
}

void RiduveFileRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (highlighted()) paintHighlight(painter, *this);
  const double h = standardItemHeight();
  const QColor text = textColour();

  // Fades the icon alone; the text shows the disabled state through textColour().
  painter.setOpacity(itemEnabled() ? 1.0 : 0.5);
  icon_.paint(&painter, QRectF(14, (h - 16) / 2, 16, 16).toRect());
  painter.setOpacity(1);

  QColor trailingColour = secondary(palette());
  if (highlighted()) {
    trailingColour = text;
  } else if (row_.warning) {
    trailingColour = menuColour(RiduveMenuColour::orange, palette());
  }
  painter.setFont(smallFont());
  painter.setPen(trailingColour);
  painter.drawText(trailingRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   oneLine(ui::text(row_.trailing)));

  painter.setFont(menuFont());
  painter.setPen(text);
  painter.drawText(nameRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownName());

  if (!row_.progress) return;
  const double right = width() - kRightInset;
  const double track = std::max(0.0, right - kNameLeft);
  QColor back = quaternary(palette());
  // On the highlight the track is a faint version of the text colour and the fill the full one, so
  // both stand out from the background.
  if (highlighted()) {
    back = text;
    back.setAlphaF(0.35f);
  }
  QPainterPath trackPath;
  trackPath.addRoundedRect(QRectF(kNameLeft, h - 1, track, 3), 1.5, 1.5);
  painter.fillPath(trackPath, back);
  // Clamped here because setProgress() stores the value as given. At a width of 330 the track is
  // 276.5, so a half fills 138.25.
  const double share = std::clamp(*row_.progress, 0.0, 1.0);
  if (share <= 0) return;
  QPainterPath fill;
  fill.addRoundedRect(QRectF(kNameLeft, h - 1, track * share, 3), 1.5, 1.5);
  painter.fillPath(fill, highlighted() ? text : menuColour(RiduveMenuColour::accent, palette()));
}

}  // namespace riduve

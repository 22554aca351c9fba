// The widgets of the status popup's rows: an ordinary item (symbol, title
// in its colour, subtitle, shortcut), a section header, a separator, the
// storage usage bar and the recent-file row (icon, name shortened in the
// middle, trailing status text, optional upload bar). Rows draw what their
// item says; the popup tells them when they are highlighted and runs their
// item when they are pressed. User text is always drawn literally: no
// mnemonics, no markup, and names isolated from the surrounding direction.
// Main actor.
#pragma once

#include <functional>
#include <optional>

#include <QColor>
#include <QIcon>
#include <QWidget>

#include "app/status/menu/menu_item.h"

namespace riduve {

// The colour a row's text of `colour` is drawn in.
QColor menuColour(RiduveMenuColour colour, const QPalette& palette);
// The height of one ordinary menu row, measured once.
int standardItemHeight();
// The icon of files with `extension` from the desktop's theme (a generic
// file icon when it has none), cached per extension.
QIcon fileIcon(const QString& extension);

// What every row shares: whether its item can be chosen, whether it is
// highlighted, and the press that chooses it.
class RiduveMenuRow : public QWidget {
 public:
  explicit RiduveMenuRow(QWidget* parent = nullptr);

  void setItemEnabled(bool enabled);
  bool itemEnabled() const { return enabled_; }
  void setHighlighted(bool highlighted);
  bool highlighted() const { return highlighted_; }
  // Whether the keyboard can land on the row.
  virtual bool selectable() const { return enabled_; }

  // Run by a press; set by the popup.
  std::function<void()> onPress;
  // Run when the pointer enters the row; set by the popup.
  std::function<void()> onHover;
  // Presses the row: runs onPress when the row is enabled. True when it ran.
  bool performPress();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  // The colour of text on this row now.
  QColor textColour() const;

 private:
  bool enabled_ = false;
  bool highlighted_ = false;
};

// An action, information, header or separator item.
class RiduveItemRow final : public RiduveMenuRow {
 public:
  explicit RiduveItemRow(const RiduveMenuItem& item, QWidget* parent = nullptr);
  bool selectable() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  RiduveMenuItem::Kind kind_;
  QString title_;
  QString subtitle_;
  std::optional<RiduveMenuColour> colour_;
  QIcon icon_;
  QString shortcut_;
};

class RiduveUsageBar final : public RiduveMenuRow {
 public:
  RiduveUsageBar(const RiduveUsageBarData& bar, QWidget* parent = nullptr);
  void setBar(const RiduveUsageBarData& bar);
  double used() const { return used_; }
  QSize sizeHint() const override { return {220, 12}; }
  bool selectable() const override { return false; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double used_ = 0;
  RiduveMenuColour colour_ = RiduveMenuColour::accent;
};

class RiduveFileRow final : public RiduveMenuRow {
 public:
  RiduveFileRow(const RiduveFileRowData& row, QWidget* parent = nullptr);

  const RiduveFileRowData& data() const { return row_; }
  // Only the progress changes after creation.
  void setProgress(std::optional<double> progress);
  // The enclosing item's tool tip, shown literally; empty: none.
  void setItemToolTip(const QString& text);
  const QString& itemToolTip() const { return toolTip_; }
  // Trailing text, or trailing text and the whole percentage.
  QString accessibilityValue() const;
  // Where the name, the trailing text and the bar are drawn.
  QRectF nameRect() const;
  QRectF trailingRect() const;
  QString shownName() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  RiduveFileRowData row_;
  QIcon icon_;
  QString toolTip_;
};

}  // namespace riduve

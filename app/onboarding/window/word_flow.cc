/*
 * Breaks a row of items into lines and exposes the result as a Qt layout. Size hint, height for a
 * width and placement all go through the same arrangement function with the same item sizes, so
 * the height a parent reserves matches the lines that are later placed. The arrangement works
 * without margins; the layout methods take them off the width and add them back to the size.
 */
#include "app/onboarding/window/word_flow.h"

#include <algorithm>

#include <QWidget>

namespace riduve {

WordFlowArrangement arrangeWordFlow(const std::vector<QSize>& sizes, std::optional<int> maxWidth, int spacing) {
  WordFlowArrangement result;
  result.positions.reserve(sizes.size());
  int x = 0;
  int y = 0;
  int lineHeight = 0;
  int widest = 0;
  for (const QSize& size : sizes) {
    // x already includes the gap after the previous item. With width 90, spacing 6 and items of
    // 40, the second starts at 46 and ends at 86, while the third would end at 132 and wraps.
    if (x > 0 && maxWidth && *maxWidth < x + size.width()) {
      y += lineHeight + spacing;
      lineHeight = 0;
      x = 0;
    }
    result.positions.emplace_back(x, y);
    x += size.width() + spacing;
    lineHeight = std::max(lineHeight, size.height());
    // x has moved past a gap that no item follows yet, so the gap is taken off again.
    widest = std::max(widest, x - spacing);
  }
  result.size = QSize(widest, y + lineHeight);
  return result;
}

WordFlowLayout::WordFlowLayout(int spacing, QWidget* parent) : QLayout(parent), spacing_(spacing) {
  setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items; takeAt() returns null once the list is empty, which ends the loop.
WordFlowLayout::~WordFlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void WordFlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

// Qt walks a layout by raising the index until it gets null, so an index past the end is a normal
// call.
QLayoutItem* WordFlowLayout::itemAt(int index) const {
  return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* WordFlowLayout::takeAt(int index) {
  return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

std::vector<QSize> WordFlowLayout::itemSizes() const {
  std::vector<QSize> sizes;
  sizes.reserve(static_cast<std::size_t>(items_.size()));
  for (const QLayoutItem* item : items_) sizes.push_back(item->sizeHint());
  return sizes;
}

QSize WordFlowLayout::marginExtent() const {
  const QMargins margins = contentsMargins();
  return {margins.left() + margins.right(), margins.top() + margins.bottom()};
}

QSize WordFlowLayout::sizeHint() const {
  return arrangeWordFlow(itemSizes(), std::nullopt, spacing_).size + marginExtent();
}

QSize WordFlowLayout::minimumSize() const {
  // The widest item alone on its line is the narrowest the flow can be.
  QSize widest;
  for (const QSize& size : itemSizes()) widest = widest.expandedTo(size);
  return widest + marginExtent();
}

int WordFlowLayout::heightForWidth(int width) const {
  const QSize extent = marginExtent();
  // The given width includes the margins, so they come off before the lines are broken.
  return arrangeWordFlow(itemSizes(), width - extent.width(), spacing_).size.height() + extent.height();
}

void WordFlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  const QRect inner = rect.marginsRemoved(contentsMargins());
  const std::vector<QSize> sizes = itemSizes();
  const WordFlowArrangement arrangement = arrangeWordFlow(sizes, inner.width(), spacing_);
  for (std::size_t i = 0; i < arrangement.positions.size(); ++i)
    items_.at(static_cast<qsizetype>(i))->setGeometry(QRect(inner.topLeft() + arrangement.positions[i], sizes[i]));
}

}  // namespace riduve

// Places items left to right in lines, starting a new line when the next
// item would not fit in the width, like words in a paragraph. The chip row
// of a recovery word field lays out its candidate words with it.
#pragma once

#include <optional>
#include <vector>

#include <QLayout>
#include <QList>
#include <QPoint>
#include <QSize>

namespace riduve {

struct WordFlowArrangement {
  std::vector<QPoint> positions;  // one per item, in item order, top-left corners
  QSize size;                     // the wrapped lines' width and height
};

// The line breaking shared by measuring and placing. `sizes` are the
// items' ideal sizes; `maxWidth` none means unbounded (one line). An item is
// moved to a new line only when it is not the first of its line and would
// end beyond `maxWidth`; so an item wider than the width sits alone on its
// line and makes the reported width exceed `maxWidth`. Lines are top
// aligned; `spacing` separates items in a line and the lines themselves.
WordFlowArrangement arrangeWordFlow(const std::vector<QSize>& sizes, std::optional<int> maxWidth, int spacing);

// A layout over arrangeWordFlow(): its height for a width is the wrapped
// height, and each item keeps its ideal size.
class WordFlowLayout : public QLayout {
 public:
  explicit WordFlowLayout(int spacing, QWidget* parent = nullptr);
  ~WordFlowLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  void setGeometry(const QRect& rect) override;

 private:
  std::vector<QSize> itemSizes() const;
  // The margins' extra width and height.
  QSize marginExtent() const;

  int spacing_;
  QList<QLayoutItem*> items_;
};

}  // namespace riduve

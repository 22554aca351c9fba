/*
 * Checks the line breaking as a pure function over a table of sizes, then checks that the layout
 * gives real widgets the same positions. The table needs no application, while the widget test
 * creates one first. Both use a spacing of 6, so their numbers can be compared.
 */
#include "app/onboarding/window/word_flow.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QWidget>

#include "platform/ui/testing/ui_test.h"

namespace riduve {
namespace {

struct FlowCase {
  const char* name;
  std::vector<QSize> sizes;
  std::optional<int> maxWidth;
  std::vector<QPoint> positions;
  QSize size;
};

TEST(WordFlow, ArrangesItemsIntoLines) {
  const int s = 6;
  // In the exact fit row the second item starts at 30 + 6 = 36 and ends at 100, which is not
  // beyond the width, so it stays; the third would start at 106 and wraps.
  const FlowCase cases[] = {
      {"no items", {}, 100, {}, {0, 0}},
      {"no width: one line, widths plus spacing by the tallest",
       {{30, 10}, {40, 20}, {50, 15}},
       std::nullopt,
       {{0, 0}, {36, 0}, {82, 0}},
       {132, 20}},
      {"width 0: every item on a line of its own",
       {{30, 10}, {40, 20}, {50, 15}},
       0,
       {{0, 0}, {0, 16}, {0, 42}},
       {50, 57}},
      {"an item wider than the width sits alone and widens the result",
       {{30, 10}, {200, 10}, {20, 10}},
       100,
       {{0, 0}, {0, 16}, {0, 32}},
       {200, 42}},
      {"an item that exactly fills the rest of the line stays on it",
       {{30, 10}, {64, 10}, {1, 10}},
       100,
       {{0, 0}, {36, 0}, {0, 16}},
       {100, 26}},
      {"lines of different heights start below the previous line's tallest item",
       {{40, 10}, {40, 30}, {40, 12}, {40, 5}},
       90,
       {{0, 0}, {46, 0}, {0, 36}, {46, 36}},
       {86, 48}},
  };
  for (const FlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    const WordFlowArrangement arranged = arrangeWordFlow(c.sizes, c.maxWidth, s);
    EXPECT_EQ(arranged.positions, c.positions);
    EXPECT_EQ(arranged.size, c.size);
  }
}

TEST(WordFlow, TheLayoutPlacesItsItemsWhereTheArrangementSays) {
  ui::testing::testApplication();
  QWidget holder;
  auto* layout = new WordFlowLayout(6, &holder);
  std::vector<QWidget*> chips;
  for (int i = 0; i < 3; ++i) {
    auto* chip = new QWidget(&holder);
    // A plain QWidget has no size hint of its own; the fixed size is what gives its layout item 40
    // by 20.
    chip->setFixedSize(40, 20);
    layout->addWidget(chip);
    chips.push_back(chip);
  }
  EXPECT_EQ(layout->sizeHint(), QSize(132, 20));
  // Two chips take 86 of the 90 pixels and the third wraps, so the height is 20 + 6 + 20.
  EXPECT_EQ(layout->heightForWidth(90), 46);
  // Called directly, so the holder need not be shown. The origin (5, 7) shifts every position: the
  // third chip lands at 7 + 26 = 33.
  layout->setGeometry(QRect(5, 7, 90, 46));
  EXPECT_EQ(chips[0]->geometry(), QRect(5, 7, 40, 20));
  EXPECT_EQ(chips[1]->geometry(), QRect(51, 7, 40, 20));
  EXPECT_EQ(chips[2]->geometry(), QRect(5, 33, 40, 20));
}

}  // namespace
}  // namespace riduve

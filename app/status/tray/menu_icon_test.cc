/*
 * Checks the icon's images pixel by pixel and its animation by stepping a manual clock. The
 * fixture gives each icon a recording target, the clock and a motion setting that a test can flip,
 * and advance() both moves time and runs the jobs that the timers posted. The expected times
 * follow from the icon's constants: 200 ms before a pulse and 150 ms for a settle.
 */
#include "app/status/tray/menu_icon.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>

#include "platform/ui/assets.h"
#include "platform/ui/testing/ui_test.h"

namespace riduve {
namespace {

using Badge = RiduveMenuBadge;
using namespace std::chrono_literals;

// Keeps the newest image and a count, so a test can also tell that nothing was drawn in a stretch
// of time.
class RecordingTarget final : public RiduveIconTarget {
 public:
  void setImage(const QImage& image) override {
    last = image;
    ++images;
  }
  void setToolTip(const QString& text) override { toolTip = text; }
  QImage last;
  int images = 0;
  QString toolTip;
};

class MenuIconTest : public ::testing::Test {
 protected:
  void SetUp() override { ui::testing::testApplication(); }
  // Due timers only post their jobs, so the event queue has to be drained before a test looks at
  // the icon. The jobs then see the time after the whole step.
  void advance(Duration by) {
    clock.advance(by);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
  std::unique_ptr<RiduveMenuIcon> make(bool development = false) {
    // The lambda reads the field at each call, so a test can change reduceMotion later. It also
    // ties the icon to the fixture, which must outlive it.
    return std::make_unique<RiduveMenuIcon>(target, ui::markImage(ui::asset::kMenuMark, Qt::black, 2.0), Qt::black,
                                            development, [this] { return reduceMotion; }, clock);
  }

  ManualClock clock;
  RecordingTarget target;
  bool reduceMotion = false;
};

// Whether any pixel is clearly red, and whether any is opaque and not.
struct Colours {
  bool red = false;
  bool other = false;
};
Colours coloursOf(const QImage& image) {
  Colours found;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor pixel = image.pixelColor(x, y);
      // Leaves out smoothed edges and clear background, whose colour says little.
      if (pixel.alpha() < 200) continue;
      if (pixel.red() > 150 && pixel.green() < 120) {
        found.red = true;
      } else {
        found.other = true;
      }
    }
  }
  return found;
}

TEST_F(MenuIconTest, FiveBadgesHaveTheirWidthsTipsAndOnlyCriticalIsRed) {
  struct Case {
    Badge badge;
    const char* name;
    qreal width;
    bool red;
    const char* tip;
  };
  const std::vector<Case> cases = {
      {Badge::idle, "idle", 15, false, "Riduve"},
      {Badge::syncing, "syncing", 15, false, "Riduve — Working"},
      {Badge::warning, "warning", 22, false, "Riduve — Warning"},
      {Badge::error, "error", 22, false, "Riduve — Error"},
      {Badge::critical, "critical", 22, true, "Riduve — Files at risk"},
  };
  const QImage mark = ui::markImage(ui::asset::kMenuMark, Qt::black, 4.0);
  // Five cells of 26 points at four pixels each, 520 by 80 pixels. The widest icon takes 22
  // points, which leaves 16 pixels between neighbours.
  QImage strip(QSize(5 * 26 * 4, 20 * 4), QImage::Format_ARGB32_Premultiplied);
  strip.fill(Qt::white);
  QPainter painter(&strip);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const QImage image = RiduveMenuIcon::image(mark, Qt::black, 0, true, c.badge, 4.0);
    EXPECT_EQ(image.deviceIndependentSize().width(), c.width) << c.name;
    EXPECT_EQ(image.deviceIndependentSize().height(), 20) << c.name;
    const auto colours = coloursOf(image);
    EXPECT_EQ(colours.red, c.red) << c.name;
    EXPECT_EQ(colours.other, !c.red) << c.name << ": critical is red all over, the others are template";
    EXPECT_EQ(RiduveMenuIcon::toolTip(c.badge, false), QString::fromUtf8(c.tip));
    ui::testing::saveScreenshot("menu_icon", c.name, image);
    QImage scaled = image;
    // The strip has a ratio of 1, so the copy needs the same to be drawn pixel for pixel and not
    // at a quarter of its size.
    scaled.setDevicePixelRatio(1);
    painter.drawImage(QPointF(static_cast<double>(i) * 26 * 4, 0), scaled);
  }
  painter.end();
  ui::testing::saveScreenshot("menu_icon", "strip", strip);
  EXPECT_EQ(RiduveMenuIcon::toolTip(Badge::idle, true), QStringLiteral("Riduve Dev"));
  EXPECT_EQ(RiduveMenuIcon::toolTip(Badge::critical, true), QString::fromUtf8("Riduve Dev — Files at risk"));
}

TEST_F(MenuIconTest, SegmentsSplitTheBandAndTheBaseKeepsTheRest) {
  const QImage mark = ui::markImage(ui::asset::kMenuMark, Qt::black, 2.0);
  // Summed alpha stands for the painted area, with half-covered edge pixels counted in part.
  const auto coverage = [](const QImage& image) {
    long sum = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) sum += image.pixelColor(x, y).alpha();
    }
    return sum;
  };
  const long whole = coverage(RiduveMenuIcon::image(mark, Qt::black, 0, true, Badge::syncing));
  long parts = coverage(RiduveMenuIcon::image(mark, Qt::black, 1, true, Badge::syncing));
  for (int i = 0; i < 3; ++i) {
    const long segment = coverage(RiduveMenuIcon::image(mark, Qt::black, i, false, Badge::syncing));
    EXPECT_GT(segment, 0) << "segment " << i << " shows part of the mark";
    parts += segment;
  }
  EXPECT_NEAR(static_cast<double>(parts), static_cast<double>(whole), whole * 0.03)
      << "base and segments add up to the mark (up to edge smoothing)";
}

TEST_F(MenuIconTest, PulseStartsAfterTwoTenthsOfASecondAndAnotherBadgeCancelsIt) {
  auto icon = make();
  icon->update(Badge::syncing);
  EXPECT_EQ(target.toolTip, QString::fromUtf8("Riduve — Working"));
  // One step short of the 200 ms delay, so the next millisecond tests the exact boundary.
  advance(199ms);
  EXPECT_FALSE(icon->pulsing());
  advance(1ms);
  EXPECT_TRUE(icon->pulsing());
  advance(500ms);
  // At 0.5 s the first segment is at about 0.37, the second at about 0.72 and the third, 0.1 s
  // into its own cycle, at about 0.97.
  const auto dimmed = icon->opacities();
  EXPECT_LT(dimmed[0], 1);
  icon->update(Badge::syncing);  // the same badge: the pulse goes on
  EXPECT_TRUE(icon->pulsing());
  // Exact equality holds because the clock has not moved; a restarted pulse would give three ones.
  EXPECT_EQ(icon->opacities(), dimmed);

  icon->update(Badge::warning);
  EXPECT_FALSE(icon->pulsing()) << "replaced at once";
  EXPECT_EQ(target.last.deviceIndependentSize().width(), 22);

  icon->update(Badge::syncing);
  // Stops halfway through the delay, and the 200 ms that follow the error go past the moment when
  // the pulse was due.
  advance(100ms);
  icon->update(Badge::error);
  advance(200ms);
  EXPECT_FALSE(icon->pulsing()) << "the pending start was cancelled";
}

TEST_F(MenuIconTest, LeavingSyncingForIdleSettlesAndAnOvertakenSettleLeavesTheImage) {
  auto icon = make();
  icon->update(Badge::syncing);
  // Two steps, not one of 700 ms: the pulse takes its start time when its job runs, so after a
  // single jump no segment would have dimmed and there would be nothing to settle.
  advance(200ms);
  advance(500ms);
  icon->update(Badge::idle);
  EXPECT_TRUE(icon->settling());
  advance(150ms);
  EXPECT_FALSE(icon->settling());
  EXPECT_EQ(icon->opacities(), (std::array<double, 3>{1, 1, 1}));
  EXPECT_EQ(target.toolTip, QStringLiteral("Riduve"));

  icon->update(Badge::syncing);
  advance(200ms);
  advance(500ms);
  icon->update(Badge::idle);
  advance(50ms);
  icon->update(Badge::warning);  // overtakes the settle
  // Taken after the warning was drawn, 50 ms into the settle. The next 150 ms cover both its
  // remaining frame and its end, and either would raise the count.
  const int images = target.images;
  advance(150ms);
  EXPECT_EQ(target.images, images) << "the settle's end does not replace the warning";
  EXPECT_EQ(target.last.deviceIndependentSize().width(), 22);
}

TEST_F(MenuIconTest, ReducedMotionShowsTheStillMarkAndStopsARunningPulse) {
  // Set before make(), because the constructor reads the setting once for its starting value.
  reduceMotion = true;
  auto icon = make();
  icon->update(Badge::syncing);
  advance(1s);
  EXPECT_FALSE(icon->pulsing());
  EXPECT_EQ(target.last.deviceIndependentSize().width(), 15);

  reduceMotion = false;
  icon->reduceMotionChanged();
  // The delay counts from the change of setting, although syncing began a second earlier.
  advance(200ms);
  EXPECT_TRUE(icon->pulsing()) << "turned off while syncing: the pulse starts";
  reduceMotion = true;
  icon->reduceMotionChanged();
  EXPECT_FALSE(icon->pulsing()) << "turned on mid-pulse: the segments go at once";
}

}  // namespace
}  // namespace riduve

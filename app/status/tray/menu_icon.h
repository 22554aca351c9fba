// The status item's icon: the mark with a badge for the state the status
// controller chose. Plain when idle; while syncing, three diagonal segments
// of the mark dim and brighten one after another (the pulse, which starts
// 0.2 s after syncing begins); a cut-out warning or error symbol when
// something needs attention, all red when files are at risk. It also sets
// the tool tip, follows the desktop's reduce-motion setting and names the
// development build.
//
// The pulse swaps whole frames: every frame is the mark without its band,
// plus each segment at its opacity of the moment. Time comes from a Clock,
// so tests step the pulse and its settling by hand. Main actor.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>
#include <QString>

#include "app/status/menu/menu_badge.h"
#include "platform/runtime/clock.h"

namespace riduve {

// Where the icon goes: the tray icon, or a test's record.
class RiduveIconTarget {
 public:
  virtual ~RiduveIconTarget() = default;
  // `image` is a template (drawn in the panel's text colour) unless the
  // badge is critical.
  virtual void setImage(const QImage& image) = 0;
  virtual void setToolTip(const QString& text) = 0;
};

class RiduveMenuIcon {
 public:
  static constexpr Duration kPulseDelay = std::chrono::milliseconds(200);
  static constexpr Duration kSettle = std::chrono::milliseconds(150);
  static constexpr Duration kFrame = std::chrono::milliseconds(100);
  static constexpr double kPulsePeriod = 0.7;  // seconds, each way
  static constexpr double kPulseLow = 0.25;
  static constexpr double kPulseStagger = 0.2;  // seconds between segments

  // `mark` is the mark drawn in `colour` (the panel's text colour);
  // `reduceMotion` reads the desktop's setting. `target` and `clock`
  // outlive the icon. Draws nothing until the first update.
  RiduveMenuIcon(RiduveIconTarget& target, QImage mark, QColor colour, bool isDevelopment,
                 std::function<bool()> reduceMotion, Clock& clock);
  ~RiduveMenuIcon();
  RiduveMenuIcon(const RiduveMenuIcon&) = delete;
  RiduveMenuIcon& operator=(const RiduveMenuIcon&) = delete;

  // Shows `badge`; the same badge again changes nothing (a running pulse
  // goes on).
  void update(RiduveMenuBadge badge);
  // The desktop's setting may have changed: read it, and when it did,
  // refresh the animation.
  void reduceMotionChanged();

  std::optional<RiduveMenuBadge> badge() const { return badge_; }
  bool pulsing() const { return pulseStart_.has_value(); }
  bool settling() const { return settle_.has_value(); }
  // The segments' opacities now (1 when neither pulsing nor settling).
  std::array<double, 3> opacities() const;

  // The tool tip of `badge`.
  static QString toolTip(RiduveMenuBadge badge, bool isDevelopment);
  // The image for `badge`, symbols in `colour`: the whole mark (`whole`,
  // part 0), the mark without its band (`whole`, part 1), or segment
  // `part` of the band alone (not `whole`). 15 points wide without a
  // symbol, 22 with one, 20 high.
  static QImage image(const QImage& mark, const QColor& colour, int part, bool whole, RiduveMenuBadge badge,
                      qreal devicePixelRatio = 2.0);
  // The opacity of segment `index` `elapsed` seconds into the pulse.
  static double pulseOpacity(int index, double elapsed);

 private:
  struct Settle {
    std::array<double, 3> from;
    Instant start;
    std::uint64_t generation;
  };
  void refreshAnimation();
  void showStaticImage();
  void startPulse();
  void drawFrame();
  void scheduleFrame();
  QImage frame(const std::array<double, 3>& opacity);
  std::function<void()> guarded(std::function<void(RiduveMenuIcon&)> job);

  RiduveIconTarget& target_;
  QImage mark_;
  QColor colour_;
  std::vector<QImage> pulseImages_;  // the base, then the three segments; drawn once
  bool isDevelopment_;
  std::function<bool()> reduceMotion_;
  Clock& clock_;
  bool reducedMotion_ = false;
  std::optional<RiduveMenuBadge> badge_;
  std::optional<Instant> pulseStart_;
  std::optional<Settle> settle_;
  std::uint64_t generation_ = 0;
  Timer pendingPulse_;
  Timer frameTimer_;
  Timer settleDone_;
  std::shared_ptr<RiduveMenuIcon*> self_;
};

}  // namespace riduve

/*
 * Draws the tray icon and runs its animation. A new badge or a changed motion setting ends in
 * refreshAnimation(), which first drops whatever was running and then picks a still image, a short
 * settle back to full brightness, or a still image followed by a delayed pulse. Timers draw
 * nothing themselves: they post a guarded job to the main actor, and the job checks the icon's
 * state again before acting. pulseStart_ and settle_ are that state; at most one of them is set,
 * and opacities() turns it and the clock into the three values that frame() paints.
 */
#include "app/status/tray/menu_icon.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include <QPainter>
#include <QPainterPath>

#include "app/status/menu/menu_strings.h"
#include "platform/runtime/main_actor.h"
#include "platform/ui/assets.h"
#include "platform/ui/plain_text.h"

namespace riduve {

namespace {

namespace text = strings::menu;

constexpr double kBand = 0.153;
constexpr double kHeight = 20;
constexpr double kMarkSize = 15;
constexpr double kMarkBottom = 2.5;

// Unit coordinates of the mark's square (v grows upwards) in the image's
// coordinates (y grows downwards).
QPointF at(double u, double v) { return {kMarkSize * u, kHeight - kMarkBottom - kMarkSize * v}; }

QPainterPath polygon(std::initializer_list<QPointF> points) {
  QPainterPath path;
  path.addPolygon(QPolygonF(QList<QPointF>(points)));
  path.closeSubpath();
  return path;
}

// Two triangles, one on each side of the diagonal from lower left to upper right, where u and v
// differ by at least kBand. What they leave free, |u - v| < 0.153, is the band that pulses.
QPainterPath staticRegion() {
  QPainterPath path = polygon({at(0, kBand), at(0, 1), at(1 - kBand, 1)});
  path.addPath(polygon({at(kBand, 0), at(1, 0), at(1, 1 - kBand)}));
  return path;
}

// The strip where u + v lies between two bounds, which cuts the band crosswise. The centre (0.5,
// 0.5) has the sum 1 and so falls in segment 1; segment 0 is the lower left end. `index` must be 0
// to 2.
QPainterPath segmentRegion(int index) {
  // Sums inside the square run from 0 to 2, so the outer limits -1 and 3 take in both ends of the
  // band. Neighbours share a bound, so they neither overlap nor leave a gap.
  static constexpr std::array<std::array<double, 2>, 3> kBounds = {{{-1.0, 0.75}, {0.75, 1.25}, {1.25, 3.0}}};
  const auto [lo, hi] = kBounds[static_cast<std::size_t>(index)];
  return polygon({at(lo + 1, -1), at(hi + 1, -1), at(-1, hi + 1), at(-1, lo + 1)});
}

// An empty result means no symbol, and image() also takes it as the sign for the narrow width.
// Error and critical share a symbol; the red fill in image() tells them apart.
std::string_view symbolOf(RiduveMenuBadge badge) {
  switch (badge) {
    case RiduveMenuBadge::warning:
      return ui::symbol::kWarning;
    case RiduveMenuBadge::error:
    case RiduveMenuBadge::critical:
      return ui::symbol::kError;
    case RiduveMenuBadge::idle:
    case RiduveMenuBadge::syncing:
      break;
  }
  return {};
}

// The desktop's red for files at risk.
QColor riskRed() { return ui::assetColour(ui::asset::kErrorColor); }

// Slow at both ends: 0.25 gives 0.125, 0.5 gives 0.5 and 0.75 gives 0.875.
double easeInOut(double x) { return x < 0.5 ? 2 * x * x : 1 - std::pow(-2 * x + 2, 2) / 2; }

double seconds(Duration duration) { return std::chrono::duration<double>(duration).count(); }

}  // namespace

RiduveMenuIcon::RiduveMenuIcon(RiduveIconTarget& target, QImage mark, QColor colour, bool isDevelopment,
                               std::function<bool()> reduceMotion, Clock& clock)
    : target_(target),
      mark_(std::move(mark)),
      colour_(std::move(colour)),
      isDevelopment_(isDevelopment),
      reduceMotion_(std::move(reduceMotion)),
      clock_(clock),
      self_(std::make_shared<RiduveMenuIcon*>(this)) {
  reducedMotion_ = reduceMotion_ && reduceMotion_();
}

RiduveMenuIcon::~RiduveMenuIcon() {
  pendingPulse_.cancel();
  frameTimer_.cancel();
  settleDone_.cancel();
  self_.reset();
}

// The job holds self_ weakly, so one that runs after the destructor does nothing. Locking keeps
// the stored pointer alive, not the icon, so jobs and destruction must happen on the same thread.
std::function<void()> RiduveMenuIcon::guarded(std::function<void(RiduveMenuIcon&)> job) {
  return [weak = std::weak_ptr(self_), job = std::move(job)] {
    if (auto self = weak.lock()) job(**self);
  };
}

QString RiduveMenuIcon::toolTip(RiduveMenuBadge badge, bool isDevelopment) {
  std::string tip(isDevelopment ? text::kIconIdleDev : text::kIconIdle);
  switch (badge) {
    case RiduveMenuBadge::idle:
      break;
    case RiduveMenuBadge::syncing:
      tip += text::kIconSuffixSyncing;
      break;
    case RiduveMenuBadge::warning:
      tip += text::kIconSuffixWarning;
      break;
    case RiduveMenuBadge::error:
      tip += text::kIconSuffixError;
      break;
    case RiduveMenuBadge::critical:
      tip += text::kIconSuffixCritical;
      break;
  }
  return ui::text(tip);
}

QImage RiduveMenuIcon::image(const QImage& mark, const QColor& colour, int part, bool whole, RiduveMenuBadge badge,
                             qreal devicePixelRatio) {
  const auto symbol = symbolOf(badge);
  const double width = symbol.empty() ? kMarkSize : 22;
  QImage out(QSize(qRound(width * devicePixelRatio), qRound(kHeight * devicePixelRatio)),
             QImage::Format_ARGB32_Premultiplied);
  // Set before the painter opens, so that everything below is in points whatever the ratio.
  out.setDevicePixelRatio(devicePixelRatio);
  out.fill(Qt::transparent);
  QPainter painter(&out);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  if (!whole) {
    painter.setClipPath(segmentRegion(part));
  } else if (part == 1) {
    painter.setClipPath(staticRegion());
  }
  painter.drawImage(QRectF(0, 0, kMarkSize, kHeight), mark);
  if (!whole) {
    // Erases the two triangles from what the clip let through, leaving just this segment's piece
    // of the band.
    painter.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    painter.fillPath(staticRegion(), Qt::black);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  }
  if (!symbol.empty()) {
    const QPixmap glyph = ui::symbolPixmap(symbol, colour, 9, devicePixelRatio);
    const QSizeF size = glyph.deviceIndependentSize();
    const double scale = std::min(9 / size.width(), 9 / size.height());
    const QSizeF drawn = size * scale;
    const QPointF centre(16.6, kHeight - 4.5);
    const QRectF box(centre.x() - drawn.width() / 2, centre.y() - drawn.height() / 2, drawn.width(), drawn.height());
    // A clear ring around the symbol first, so it stands apart from the mark.
    painter.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    // Sixteen copies of the glyph, 22.5 degrees apart on a circle of radius 1.3, erase what lies
    // under them. Their union is the glyph's outline grown by about 1.3 points.
    for (int k = 0; k < 16; ++k) {
      const double angle = k * 22.5 * std::numbers::pi / 180;
      painter.drawPixmap(box.translated(1.3 * std::cos(angle), -1.3 * std::sin(angle)), glyph, glyph.rect());
    }
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawPixmap(box, glyph, glyph.rect());
  }
  if (badge == RiduveMenuBadge::critical) {
    // SourceAtop paints only where something is already drawn, so mark and symbol turn red and the
    // background and the ring stay clear.
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter.fillRect(QRectF(0, 0, 22, kHeight), riskRed());
  }
  painter.end();
  return out;
}

// One cycle takes 1.4 s, down to 0.25 and back up. Segment 1 at 0.55 s has run for 0.35 s, so x is
// 0.5, the eased value 0.5 and the opacity 1 - 0.75 * 0.5 = 0.625.
double RiduveMenuIcon::pulseOpacity(int index, double elapsed) {
  const double local = elapsed - kPulseStagger * index;
  if (local <= 0) return 1;  // not begun: held at the start value
  const double phase = std::fmod(local, 2 * kPulsePeriod);
  const double x = phase < kPulsePeriod ? phase / kPulsePeriod : (2 * kPulsePeriod - phase) / kPulsePeriod;
  return 1 + (kPulseLow - 1) * easeInOut(x);
}

std::array<double, 3> RiduveMenuIcon::opacities() const {
  std::array<double, 3> out{1, 1, 1};
  const Instant now = clock_.now();
  if (pulseStart_) {
    for (int i = 0; i < 3; ++i) out[static_cast<std::size_t>(i)] = pulseOpacity(i, seconds(now - *pulseStart_));
  } else if (settle_) {
    // Linear, and clamped because the job that ends the settle may run late. A segment that
    // started at 0.4 stands at 0.7 after 75 of the 150 ms.
    const double progress = std::clamp(seconds(now - settle_->start) / seconds(kSettle), 0.0, 1.0);
    for (std::size_t i = 0; i < 3; ++i) out[i] = settle_->from[i] + (1 - settle_->from[i]) * progress;
  }
  return out;
}

void RiduveMenuIcon::update(RiduveMenuBadge badge) {
  // badge_ is empty before the first call, so even a first idle gets through and draws the mark.
  if (badge_ == badge) return;
  badge_ = badge;
  target_.setToolTip(toolTip(badge, isDevelopment_));
  refreshAnimation();
}

void RiduveMenuIcon::reduceMotionChanged() {
  const bool reduced = reduceMotion_ && reduceMotion_();
  if (reduced == reducedMotion_) return;
  reducedMotion_ = reduced;
  refreshAnimation();
}

void RiduveMenuIcon::refreshAnimation() {
  pendingPulse_.cancel();
  // Must be read before the resets below: they would turn every opacity into 1, and a settle would
  // have nothing to start from.
  const auto noted = opacities();
  pulseStart_.reset();
  settle_.reset();
  frameTimer_.cancel();
  settleDone_.cancel();
  ++generation_;
  const bool dimmed = std::any_of(noted.begin(), noted.end(), [](double opacity) { return opacity < 1; });
  if (badge_ != RiduveMenuBadge::idle || reducedMotion_ || !dimmed) {
    showStaticImage();
  } else {
    // Back to idle mid-pulse: the segments brighten before the plain mark
    // replaces them, unless something else has happened by then.
    settle_ = Settle{noted, clock_.now(), generation_};
    drawFrame();
    scheduleFrame();
    // The job may already be posted when the timer is cancelled. The generation then no longer
    // matches, so an old job cannot cut a newer settle short.
    settleDone_ = clock_.schedule(clock_.now() + kSettle, [job = guarded([generation = generation_](auto& icon) {
                                    if (icon.settle_ && icon.settle_->generation == generation &&
                                        icon.badge_ == RiduveMenuBadge::idle) {
                                      icon.showStaticImage();
                                    }
                                  })] { mainActor::post(job); });
  }
  if (badge_ == RiduveMenuBadge::syncing && !reducedMotion_) {
    // The still mark stays up during the delay, so a sync shorter than 200 ms shows no pulse. The
    // motion setting is read afresh, as it may have changed without reduceMotionChanged() being
    // called.
    pendingPulse_ = clock_.schedule(clock_.now() + kPulseDelay, [job = guarded([](auto& icon) {
                                      if (icon.badge_ == RiduveMenuBadge::syncing && !icon.pulseStart_ &&
                                          !(icon.reduceMotion_ && icon.reduceMotion_())) {
                                        icon.startPulse();
                                      }
                                    })] { mainActor::post(job); });
  }
}

void RiduveMenuIcon::showStaticImage() {
  settle_.reset();
  pulseStart_.reset();
  frameTimer_.cancel();
  if (badge_) target_.setImage(image(mark_, colour_, 0, true, *badge_));
}

void RiduveMenuIcon::startPulse() {
  settle_.reset();
  pulseStart_ = clock_.now();
  drawFrame();
  scheduleFrame();
}

// Each frame arms the next, and the chain ends once neither a pulse nor a settle is running.
// Opacities follow the clock and not a frame count, so a late frame does not slow the pulse.
void RiduveMenuIcon::scheduleFrame() {
  frameTimer_ = clock_.schedule(clock_.now() + kFrame, [job = guarded([](auto& icon) {
                                  if (!icon.pulseStart_ && !icon.settle_) return;
                                  icon.drawFrame();
                                  icon.scheduleFrame();
                                })] { mainActor::post(job); });
}

void RiduveMenuIcon::drawFrame() { target_.setImage(frame(opacities())); }

QImage RiduveMenuIcon::frame(const std::array<double, 3>& opacity) {
  // Built on the first frame and kept, since mark_ and colour_ are set only in the constructor.
  // All four images have the same size and ratio, so drawing each at the origin lines them up.
  if (pulseImages_.empty()) {
    pulseImages_.push_back(image(mark_, colour_, 1, true, RiduveMenuBadge::syncing));
    for (int i = 0; i < 3; ++i) pulseImages_.push_back(image(mark_, colour_, i, false, RiduveMenuBadge::syncing));
  }
  QImage out = pulseImages_[0].copy();
  QPainter painter(&out);
  for (std::size_t i = 0; i < 3; ++i) {
    painter.setOpacity(opacity[i]);
    painter.drawImage(QPointF(0, 0), pulseImages_[i + 1]);
  }
  painter.end();
  return out;
}

}  // namespace riduve

// The status menu's recurring costs on the main thread: one patch of the
// open menu as the one-second poll makes it with 4,000 files in the status
// report and an upload moving on (the connected menu built from the record,
// joined, and applied to the open popup, whose upload row takes the new
// share and redraws, offscreen), and one frame of the icon's pulse.
#include <benchmark/benchmark.h>

#include <QApplication>

#include "app/status/menu/connected_menu.h"
#include "app/status/menu/menu_test_support.h"
#include "app/status/tray/menu_icon.h"
#include "app/status/tray/status_popup.h"
#include "platform/ui/assets.h"
#include "platform/ui/testing/ui_test.h"

namespace riduve {
namespace {

void BM_OpenMenuPatch(benchmark::State& state) {
  ui::testing::testApplication();
  ManualClock clock;
  testing::FakeSetup setup;
  RiduveStatusController controller(setup, {[] {}, [] {}, [] {}, [] {}, [] {}, [] {}}, {&clock, {}, {}, {}, {"en_US", "UTC"}});
  RiduveStatusPopup popup(controller, true);
  popup.open();

  RiduveConnectedMenu record;
  record.observation.lastRefreshSucceeded = true;
  record.observation.attemptedRefresh = true;
  record.observation.pending = true;
  record.observation.remoteSize = 2'000'000'000;
  record.observation.reserved = 0;
  record.observation.allowance = 10'000'000'000;
  record.canOpenFinder = true;
  record.locale = {"en_US", "UTC"};
  const auto files = static_cast<int>(state.range(0));
  for (int i = 0; i < files; ++i) record.admittedShare["fskit/" + std::to_string(i)] = 0.5;
  for (int i = 0; i < 5; ++i) {
    RiduveActivity activity;
    activity.id = "pending/" + std::to_string(i);
    activity.name = "Document " + std::to_string(i) + ".txt";
    activity.kind = RiduveActivity::Kind::pending;
    activity.fileIdentity = "fskit/" + std::to_string(i);
    activity.date = 8.2e8;
    record.activity.push_back(activity);
  }
  controller.menu().replace(joinSections(record.sections()));
  int step = 0;
  for (auto _ : state) {
    record.admittedShare["fskit/0"] = static_cast<double>(++step % 100) / 100.0;
    const bool patched = controller.menu().apply(joinSections(record.sections()));
    QApplication::processEvents();  // the row's redraw
    benchmark::DoNotOptimize(patched);
  }
  popup.close();
}
BENCHMARK(BM_OpenMenuPatch)->Arg(100)->Arg(4000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace riduve

namespace riduve {
namespace {

class DiscardingTarget final : public RiduveIconTarget {
 public:
  void setImage(const QImage& image) override { benchmark::DoNotOptimize(image.constBits()); }
  void setToolTip(const QString&) override {}
};

// One frame of the syncing pulse (the icon draws ten a second).
void BM_PulseFrame(benchmark::State& state) {
  ui::testing::testApplication();
  ManualClock clock;
  DiscardingTarget target;
  RiduveMenuIcon icon(target, ui::markImage(ui::asset::kMenuMark, Qt::black, 2.0), Qt::black, false,
                      [] { return false; }, clock);
  icon.update(RiduveMenuBadge::syncing);
  clock.advance(RiduveMenuIcon::kPulseDelay);
  QApplication::processEvents();
  for (auto _ : state) {
    clock.advance(RiduveMenuIcon::kFrame);
    QApplication::processEvents();
  }
  state.counters["pulsing"] = icon.pulsing() ? 1 : 0;
}
BENCHMARK(BM_PulseFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace riduve

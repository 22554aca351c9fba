// The settings window on the offscreen platform: its first show (made,
// shown, the event loop run until it is idle) and a page switch (the
// selection moved and the loop run once). "rss_open_kib" is the resident
// set with the window open, "rss_closed_kib" after it was closed and
// destroyed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <QApplication>
#include <QListWidget>

#include "app/settings/window/settings_window.h"
#include "app/settings/window/testing/settings_fakes.h"
#include "platform/ui/testing/ui_test.h"

namespace riduve {
namespace {

long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

struct Bench : testing::SettingsModels {

  std::unique_ptr<RiduveSettingsWindow> make() {
    RiduveSettingsConfiguration configuration = testing::SettingsModels::configuration();
    auto window = std::make_unique<RiduveSettingsWindow>(std::move(configuration));
    window->configureWindow(kNoScreenFrame, 0);
    return window;
  }
};

void BM_FirstShow(benchmark::State& state) {
  ui::testing::testApplication();
  Bench bench;
  long open = 0;
  for (auto _ : state) {
    auto window = bench.make();
    window->show();
    QApplication::processEvents();
    state.PauseTiming();
    open = residentKiB();
    window.reset();
    QApplication::processEvents();
    state.ResumeTiming();
  }
  state.counters["rss_open_kib"] = static_cast<double>(open);
  state.counters["rss_closed_kib"] = static_cast<double>(residentKiB());
}
BENCHMARK(BM_FirstShow)->Unit(benchmark::kMillisecond);

void BM_PageSwitch(benchmark::State& state) {
  ui::testing::testApplication();
  Bench bench;
  auto window = bench.make();
  window->show();
  QApplication::processEvents();
  int row = 0;
  for (auto _ : state) {
    row = (row + 1) % 3;
    window->sidebar()->setCurrentRow(row);
    QApplication::processEvents();
  }
}
BENCHMARK(BM_PageSwitch)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace riduve

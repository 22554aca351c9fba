// The baseline of the application's start: a bare Qt application on the
// offscreen platform, started in a fresh process that makes the
// application, shows one window, runs the event loop once and reports its
// resident memory. Time per iteration is the whole process (fork, Qt
// start, first turn of the loop, exit); "idle_rss_kib" is the resident set
// of the idle application.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <QApplication>
#include <QWidget>

namespace riduve {
namespace {

long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void BM_BareOffscreenApplication(benchmark::State& state) {
  long rss = 0;
  for (auto _ : state) {
    int report[2];
    if (::pipe(report) != 0) state.SkipWithError("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      int argc = 1;
      char name[] = "riduve-start-bench";
      char* argv[] = {name, nullptr};
      QApplication application(argc, argv);
      QWidget window;
      window.resize(320, 200);
      window.show();
      QApplication::processEvents();
      const long kib = residentKiB();
      (void)!::write(report[1], &kib, sizeof kib);
      ::_exit(0);
    }
    ::close(report[1]);
    long kib = 0;
    if (::read(report[0], &kib, sizeof kib) == sizeof kib) rss = kib;
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  state.counters["idle_rss_kib"] = static_cast<double>(rss);
}
BENCHMARK(BM_BareOffscreenApplication)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace riduve

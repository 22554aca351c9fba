// The program's start and idle costs, in this process, offscreen, against
// the development service on the local environment's port (its fixture
// takes /tmp/riduve-8793.lock), with a scratch home and an account made by
// riduve-account:
//   - start to the status item: the entry function's start to the status
//     popup shown (without a tray it opens as a window at launch), and to
//     the connected menu up to date (the first connection and mount),
//     cold (the first run in the process) and warm (a second run);
//   - idle with the menu closed: resident memory, and the CPU of the
//     application and of its file-system daemon over 60 s;
//   - with FILES files in the volume, an upload held at the service and the
//     menu open: the CPU of the application over 10 s of the one-second
//     poll.
//   riduve_program_bench [FILES]   (default 4000)
// The installation comes from riduve-account, which makes the development
// flavour's; the program must be of that flavour too, or it finds no
// installation and opens the setup window. A Release build is of the
// production flavour unless configured with
// -DRIDUVE_BUNDLE_FLAVOUR=development; the benchmark refuses to run
// otherwise.
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>

#include "app/delegate/drive/application_driver.h"
#include "app/delegate/program_entry.h"
#include "app/status/tray/status_popup.h"
#include "devservice/devservice_fixture.h"
#include "platform/bundle/bundle.h"

namespace riduve {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr const char* kVoucher = "DEVVCHERDEVVCHER2026";

double seconds(SteadyClock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// CPU seconds of this process.
double ownCpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the file-system daemons this process started.
double daemonCpu() {
  double total = 0;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || line.find("(riduve-fs)") == std::string::npos) continue;
    std::vector<std::string> fields;
    std::string field;
    for (std::size_t at = close + 2; at <= line.size(); ++at) {
      if (at == line.size() || line[at] == ' ') {
        fields.push_back(field);
        field.clear();
      } else {
        field += line[at];
      }
    }
    // After the name: state, ppid, …, utime (12th), stime (13th).
    if (fields.size() > 12 && std::stol(fields[1]) == ::getpid()) {
      total += static_cast<double>(std::stol(fields[11]) + std::stol(fields[12])) / static_cast<double>(ticks);
    }
  }
  return total;
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

int runProgram() {
  std::string program = "riduve";
  std::vector<char*> argv{program.data(), nullptr};
  int argc = 1;
  return riduveMain(argc, argv.data());
}

struct Start {
  double toPopup = 0;
  double toUpToDate = 0;
};

// One run to the menu up to date; `more` adds steps after it.
Start timeStart(const std::function<void(ApplicationDriver&)>& more = {}) {
  Start start;
  const SteadyClock::time_point began = SteadyClock::now();
  ApplicationDriver driver;
  driver.then("popup", [&] {
    if (shownStatusPopup() == nullptr) return false;
    start.toPopup = seconds(SteadyClock::now() - began);
    return true;
  });
  driver.then("up to date", [&] {
    RiduveStatusPopup* popup = shownStatusPopup();
    if (popup == nullptr || !popupIsUpToDate(*popup)) return false;
    start.toUpToDate = seconds(SteadyClock::now() - began);
    return true;
  });
  if (more) more(driver);
  driver.whenFinished = [] { requestQuit(); };
  driver.startWhenRunning();
  runProgram();
  if (driver.failure()) std::fprintf(stderr, "the run stopped: %s\n", driver.failure()->c_str());
  std::fflush(stdout);
  return start;
}

int run(int files) {
  if (Bundle::main()->identifier() != "app.riduve.Riduve.dev") {
    std::fprintf(stderr, "the program is not of the development flavour: configure with "
                         "-DRIDUVE_BUNDLE_FLAVOUR=development\n");
    return 2;
  }
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("riduve-program-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / "data");
  std::filesystem::create_directories(home / "config");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "RIDUVE_LAUNCH_REASON"}) {
    ::unsetenv(name);
  }
  const std::filesystem::path volume = home / "Riduve Dev";
  int status = 0;
  {
    DevServiceFixture service(DevServiceFixture::Options{.port = 8793});
    service.control("/dev/voucher", std::string(R"({"code":")") + kVoucher + R"(","bytes":1000000000,"days":30})");
    const std::string create = std::string(RIDUVE_ACCOUNT_TOOL) + " create --voucher " + kVoucher + " >/dev/null";
    if (std::system(create.c_str()) != 0) return std::fprintf(stderr, "no account\n"), 1;

    const Start cold = timeStart();
    std::printf("start to the status popup, cold   %8.1f ms (up to date %8.1f ms)\n", cold.toPopup * 1e3,
                cold.toUpToDate * 1e3);
    std::fflush(stdout);

    double idleCpu = 0, idleDaemon = 0, pollCpu = 0;
    long idleRss = 0;
    const Start warm = timeStart([&](ApplicationDriver& driver) {
      auto mark = std::make_shared<SteadyClock::time_point>();
      auto cpu = std::make_shared<std::pair<double, double>>();
      driver.then("menu closed", [=] {
        if (RiduveStatusPopup* popup = shownStatusPopup()) popup->close();
        *mark = SteadyClock::now();
        *cpu = {ownCpu(), daemonCpu()};
        return true;
      });
      driver.then("idle 60 s", [&, mark, cpu] {
        if (SteadyClock::now() - *mark < std::chrono::seconds(60)) return false;
        const double elapsed = seconds(SteadyClock::now() - *mark);
        idleCpu = (ownCpu() - cpu->first) / elapsed;
        idleDaemon = (daemonCpu() - cpu->second) / elapsed;
        idleRss = residentKiB();
        return true;
      });
      driver.then("files written", [&, files] {
        std::filesystem::create_directories(volume / "many");
        for (int i = 0; i < files; ++i) std::ofstream(volume / "many" / ("file-" + std::to_string(i))) << i;
        service.control("/dev/fault",
                        R"({"match":{"label":"riduve-transfer-v1","purpose":"put"},"count":1,"action":{"hold":"before"}})");
        std::ofstream(volume / "held.bin") << std::string(1 << 20, 'x');
        postReopen();
        return true;
      });
      driver.then("menu open with an upload", [=] {
        RiduveStatusPopup* popup = shownStatusPopup();
        const RiduveFileRowData* row = popup != nullptr ? popupFileRow(*popup, "held.bin") : nullptr;
        if (row == nullptr || row->trailing != "Uploading…") return false;
        *mark = SteadyClock::now();
        cpu->first = ownCpu();
        return true;
      });
      driver.then("poll 10 s", [&, mark, cpu] {
        if (SteadyClock::now() - *mark < std::chrono::seconds(10)) return false;
        pollCpu = (ownCpu() - cpu->first) / seconds(SteadyClock::now() - *mark);
        service.control("/dev/release", "{}");
        return true;
      });
      driver.then("uploaded", [] {
        RiduveStatusPopup* popup = shownStatusPopup();
        const RiduveFileRowData* row = popup != nullptr ? popupFileRow(*popup, "held.bin") : nullptr;
        return row != nullptr && row->trailing != "Uploading…";
      });
    });
    std::printf("start to the status popup, warm   %8.1f ms (up to date %8.1f ms)\n", warm.toPopup * 1e3,
                warm.toUpToDate * 1e3);
    std::printf("idle, menu closed: resident %ld KiB, CPU %.3f %% (daemon %.3f %%) of a core over 60 s\n", idleRss,
                idleCpu * 100, idleDaemon * 100);
    std::printf("menu open, %d files, an upload held: CPU %.3f %% of a core over 10 s\n", files, pollCpu * 100);
  }
  if (std::ifstream("/proc/self/mounts").good()) ::umount2(volume.c_str(), MNT_DETACH);
  std::error_code error;
  std::filesystem::remove_all(home, error);
  return status;
}

}  // namespace
}  // namespace riduve

int main(int argc, char** argv) { return riduve::run(argc > 1 ? std::atoi(argv[1]) : 4000); }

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
//   - with FILES files in the volume and the upload of one more file held
//     at the service: the CPU of the application and of its daemon over
//     20 s with the menu open (the one-second poll, with the icon pulsing),
//     then over 20 s with the menu closed (the pulse alone). Both windows
//     end before the client gives up on the held request (60 s). Then the
//     daemon's side of one poll: the volume's status asked 20 times in a
//     row, wall time and the daemon's CPU per call.
//   riduve_program_bench [FILES]   (default 4000)
//
// The files go in while the volume is at rest, between two runs of the
// program: riduve-account mounts it, its background work is paused
// ("pause-quit") so nothing is uploaded, the files are written through the
// mount, and it is unmounted. Uploading them all would take the client's
// pacing of transfers about half an hour, so the third run sees what a user
// sees after copying them in: FILES files, all waiting to be uploaded.
// "held.bin" is written first, so its upload is the journal's first, and
// rewritten last, so that the volume's status (which lists the most recently
// changed of the waiting files) names it. The service holds the first transfer it is sent; the benchmark goes on only
// once the popup says it is syncing, the volume's status names held.bin as
// the upload under way and the service holds exactly one request, so the
// request held is held.bin's.
//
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
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <nlohmann/json.hpp>

#include "app/delegate/drive/application_driver.h"
#include "app/delegate/program_entry.h"
#include "app/mount/fskit_mount.h"
#include "app/status/menu/menu_item.h"
#include "app/status/tray/status_popup.h"
#include "app/delegate/local_service/local_run.h"
#include "devservice/devservice_fixture.h"
#include "platform/bundle/bundle.h"
#include "shared/foundation/uuid.h"
#include "shared/fs/control_socket.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
constexpr const char* kVoucher = "DEVVCHERDEVVCHER2026";
constexpr const char* kHeld = "held.bin";

double seconds(SteadyClock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// CPU seconds of this process.
double ownCpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::vector<std::string> commandLine(const fs::path& process) {
  std::ifstream file(process / "cmdline", std::ios::binary);
  std::vector<std::string> words;
  std::string word;
  while (std::getline(file, word, '\0')) words.push_back(word);
  return words;
}

// The file-system daemons serving `volume` (a daemon detaches from the
// program that starts it; its first argument is the mount point).
std::vector<fs::path> daemonsOf(const fs::path& volume) {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::vector<std::string> words = commandLine(entry.path());
    if (words.size() > 1 && fs::path(words[0]).filename() == "riduve-fs" && words[1] == volume.string()) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// CPU seconds of the daemons serving `volume`.
double daemonCpu(const fs::path& volume) {
  double total = 0;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  for (const fs::path& process : daemonsOf(volume)) {
    std::ifstream stat(process / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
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
    if (fields.size() > 12) {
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

// CPU shares of a core over a window: the application's and its daemon's.
struct Share {
  double application = 0;
  double daemon = 0;
};

// Measures from `begin()` until `done()` finds the window over.
class Window {
 public:
  Window(fs::path volume, std::chrono::seconds length) : volume_(std::move(volume)), length_(length) {}
  void begin() {
    start_ = SteadyClock::now();
    application_ = ownCpu();
    daemon_ = daemonCpu(volume_);
  }
  bool done(Share& share) const {
    const double elapsed = seconds(SteadyClock::now() - start_);
    if (elapsed < std::chrono::duration<double>(length_).count()) return false;
    share = {(ownCpu() - application_) / elapsed, (daemonCpu(volume_) - daemon_) / elapsed};
    return true;
  }

 private:
  fs::path volume_;
  std::chrono::seconds length_;
  SteadyClock::time_point start_;
  double application_ = 0;
  double daemon_ = 0;
};

struct Start {
  double toPopup = 0;
  double toUpToDate = 0;
};

// One run to the popup shown, then (with `upToDate`) to the menu up to
// date; `more` adds steps after those. The run quits when the steps are
// done.
Start timeStart(bool upToDate, const std::function<void(ApplicationDriver&)>& more = {}) {
  Start start;
  const SteadyClock::time_point began = SteadyClock::now();
  ApplicationDriver driver;
  driver.then("popup", [&] {
    if (shownStatusPopup() == nullptr) return false;
    start.toPopup = seconds(SteadyClock::now() - began);
    return true;
  });
  if (upToDate) {
    driver.then("up to date", [&] {
      RiduveStatusPopup* popup = shownStatusPopup();
      if (popup == nullptr || !popupIsUpToDate(*popup)) return false;
      start.toUpToDate = seconds(SteadyClock::now() - began);
      return true;
    });
  }
  if (more) more(driver);
  driver.whenFinished = [] { requestQuit(); };
  driver.startWhenRunning();
  runProgram();
  if (driver.failure()) std::fprintf(stderr, "the run stopped: %s\n", driver.failure()->c_str());
  std::fflush(stdout);
  return start;
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
  file.close();
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

Uuid installationOf(const fs::path& container) {
  std::ifstream marker(container / "account-installation");
  std::string text;
  std::getline(marker, text);
  const std::optional<Uuid> installation = Uuid::parse(text);
  if (!installation) throw std::runtime_error("no installation marker in " + container.string());
  return *installation;
}

// The path of the file the volume is uploading, from its status (the file
// with an admitted share); nothing while it uploads none or cannot answer.
std::optional<std::string> fileBeingUploaded(const fs::path& container) {
  try {
    const crypto::Bytes reply =
        FSKitMount::send(ControlCommand::status, installationOf(container), container / std::string(kControlSocketName));
    const nlohmann::json status = nlohmann::json::parse(reply.begin(), reply.end());
    for (const nlohmann::json& file : status.at("files")) {
      if (file.contains("admitted")) return file.at("path").get<std::string>();
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Writes held.bin, then `files` small files, into the volume at rest (see
// the top of the file), and held.bin again; returns the seconds the writing
// took.
double fillAtRest(const fs::path& volume, const fs::path& container, int files) {
  const std::string mount = std::string(RIDUVE_ACCOUNT_TOOL) + " mount >/dev/null";
  if (std::system(mount.c_str()) != 0) throw std::runtime_error("riduve-account could not mount the volume");
  FSKitMount::send(ControlCommand::pauseQuit, installationOf(container), container / std::string(kControlSocketName));

  const SteadyClock::time_point began = SteadyClock::now();
  writeFile(volume / kHeld, std::string(1 << 20, 'x'));
  fs::create_directories(volume / "many");
  for (int i = 0; i < files; ++i) writeFile(volume / "many" / ("file-" + std::to_string(i)), std::to_string(i));
  // The status lists the most recently changed of the waiting files only.
  writeFile(volume / kHeld, std::string(1 << 20, 'y'));
  const double took = seconds(SteadyClock::now() - began);

  const std::vector<fs::path> daemons = daemonsOf(volume);
  const std::string unmount = "fusermount3 -u '" + volume.string() + "'";
  if (std::system(unmount.c_str()) != 0) throw std::runtime_error("the volume at rest did not unmount");
  // Nothing announces a daemon's end; its journal must be closed before
  // the program mounts the volume again.
  for (const fs::path& daemon : daemons) {
    while (fs::exists(daemon)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return took;
}

// The service's held requests.
nlohmann::json heldRequests(const DevServiceFixture& service) {
  return nlohmann::json::parse(service.control("/dev/held", "{}")).at("held");
}

int run(int files) {
  if (Bundle::main()->identifier() != "app.riduve.Riduve.dev") {
    std::fprintf(stderr, "the program is not of the development flavour: configure with "
                         "-DRIDUVE_BUNDLE_FLAVOUR=development\n");
    return 2;
  }
  const fs::path home = testing::useScratchHome("riduve-program-bench");
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const fs::path volume = home / "Riduve Dev";
  const fs::path container = home / "data" / "Riduve" / "group.app.riduve.Riduve.dev";
  int status = 0;
  try {
    const std::unique_ptr<DevServiceFixture> started = testing::startLocalService(kVoucher);
    DevServiceFixture& service = *started;
    const std::string create = std::string(RIDUVE_ACCOUNT_TOOL) + " create --voucher " + kVoucher + " >/dev/null";
    if (std::system(create.c_str()) != 0) throw std::runtime_error("no account");

    const Start cold = timeStart(true);
    std::printf("start to the status popup, cold   %8.1f ms (up to date %8.1f ms)\n", cold.toPopup * 1e3,
                cold.toUpToDate * 1e3);
    std::fflush(stdout);

    Share idle;
    long idleRss = 0;
    const Start warm = timeStart(true, [&](ApplicationDriver& driver) {
      auto window = std::make_shared<Window>(volume, std::chrono::seconds(60));
      driver.then("menu closed", [=] {
        if (RiduveStatusPopup* popup = shownStatusPopup()) popup->close();
        window->begin();
        return true;
      });
      driver.then("idle 60 s", [&, window] {
        if (!window->done(idle)) return false;
        idleRss = residentKiB();
        return true;
      });
    });
    std::printf("start to the status popup, warm   %8.1f ms (up to date %8.1f ms)\n", warm.toPopup * 1e3,
                warm.toUpToDate * 1e3);
    std::printf("idle, menu closed, over 60 s: resident %ld KiB, CPU %.3f %% of a core, daemon %.3f %%\n", idleRss,
                idle.application * 100, idle.daemon * 100);
    std::fflush(stdout);

    const double fill = fillAtRest(volume, container, files);
    std::printf("%d files and %s written into the volume at rest in %.1f s\n", files, kHeld, fill);
    std::fflush(stdout);
    service.control("/dev/fault",
                    R"({"match":{"label":"riduve-transfer-v1","purpose":"put"},"count":1,"action":{"hold":"before"}})");

    Share poll, pulse;
    constexpr int kStatusCalls = 20;
    double statusWall = 0, statusCpu = 0;
    bool measured = false;
    // What went wrong inside a step (a step must not throw into the event
    // loop): the remaining steps pass and the run quits.
    std::optional<std::string> problem;
    const auto heldCount = [&]() -> std::optional<std::size_t> {
      try {
        const nlohmann::json held = heldRequests(service);
        for (const nlohmann::json& ticket : held) {
          if (ticket.value("purpose", "") != "put") problem = "the service holds another request: " + ticket.dump();
        }
        return held.size();
      } catch (const std::exception& error) {
        problem = std::string("the service's held requests: ") + error.what();
        return std::nullopt;
      }
    };
    timeStart(false, [&](ApplicationDriver& driver) {
      auto window = std::make_shared<Window>(volume, std::chrono::seconds(20));
      driver.then("the held upload is held.bin's", [&, window] {
        RiduveStatusPopup* popup = shownStatusPopup();
        if (popup == nullptr || !popupShows(*popup, "Syncing…")) return false;
        // The popup shows five rows of recent activity, which need not
        // include held.bin among thousands of waiting files; the volume's
        // own status names the file whose upload is under way.
        const std::optional<std::string> uploading = fileBeingUploaded(container);
        if (!uploading) return false;
        if (*uploading != kHeld) {
          problem = "the upload under way is " + *uploading + "'s";
          return true;
        }
        const std::optional<std::size_t> held = heldCount();
        if (held == 0) return false;
        if (held != 1 && !problem) problem = "the service holds " + std::to_string(held.value_or(0)) + " requests";
        window->begin();
        return true;
      });
      driver.then("menu open 20 s", [&, window] {
        if (!problem && !window->done(poll)) return false;
        if (RiduveStatusPopup* popup = shownStatusPopup()) popup->close();
        window->begin();
        return true;
      });
      driver.then("menu closed 20 s", [&, window] {
        if (!problem && !window->done(pulse)) return false;
        // Still held.bin's upload, held: nothing moved meanwhile.
        if (!problem) {
          const std::optional<std::size_t> held = heldCount();
          if (!problem && (held != std::optional<std::size_t>(1) || fileBeingUploaded(container) != kHeld)) {
            problem = "the held upload went on during the measurement";
          }
        }
        // The daemon's side of one poll: the status, asked in a row.
        const double daemonBefore = daemonCpu(volume);
        const SteadyClock::time_point asked = SteadyClock::now();
        for (int i = 0; i < kStatusCalls; ++i) (void)fileBeingUploaded(container);
        statusWall = seconds(SteadyClock::now() - asked) / kStatusCalls;
        statusCpu = (daemonCpu(volume) - daemonBefore) / kStatusCalls;
        measured = !problem;
        try {
          service.control("/dev/release", "{}");
        } catch (const std::exception&) {
          // The quit goes on all the same; the service ends with the run.
        }
        return true;
      });
    });
    if (problem) throw std::runtime_error(*problem);
    if (!measured) throw std::runtime_error("the run with the held upload stopped early");
    std::printf("%d files waiting, %s's upload held, menu open (poll and pulse), over 20 s: "
                "CPU %.3f %% of a core, daemon %.3f %%\n",
                files, kHeld, poll.application * 100, poll.daemon * 100);
    std::printf("the same, menu closed (pulse, no poll), over 20 s: CPU %.3f %% of a core, daemon %.3f %%\n",
                pulse.application * 100, pulse.daemon * 100);
    std::printf("the volume's status, asked %d times in a row: %.1f ms each, daemon CPU %.1f ms each\n",
                kStatusCalls, statusWall * 1e3, statusCpu * 1e3);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "riduve_program_bench: %s\n", error.what());
    status = 1;
  }
  if (std::ifstream("/proc/self/mounts").good()) ::umount2(volume.c_str(), MNT_DETACH);
  std::error_code error;
  fs::remove_all(home, error);
  return status;
}

}  // namespace
}  // namespace riduve

int main(int argc, char** argv) { return riduve::run(argc > 1 ? std::atoi(argv[1]) : 4000); }

// riduve-drive: runs the application in this process and drives it through
// its real windows as a new user would, keeping a screenshot of each step.
// A development tool (it carries the development flavour's bundle).
//
//   riduve-drive --screenshots DIR [--voucher CODE] [--check FILE]
//   riduve-drive --sidebar-login PROGRAM
//
// With --voucher: a first start (the setup window, the voucher typed, the
// recovery phrase read and confirmed, the volume mounted, the status popup
// up to date); without: a later start, which connects by itself. With
// --check, a file named FILE is then copied into the volume until recent
// activity shows it uploaded, and "Quit Riduve" is chosen; without, the
// application keeps running until it is asked to quit. The check first
// waits for the volume in the user's file-manager bookmarks, which the
// sidebar agent keeps while the sidebar switch is on.
//
// With --sidebar-login alone: the sidebar switch turned on as the settings
// turn it on, its autostart entry naming PROGRAM; nothing else runs.
//
// Exit status: the application's, or 1 when a step was not reached (or a
// wait outlasted its bound: the application did not quit in time).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/delegate/application_wiring.h"
#include "app/delegate/drive/application_driver.h"
#include "app/delegate/program_entry.h"
#include "platform/bundle/bundle.h"
#include "platform/fs/resolved_path.h"
#include "platform/log/log.h"

int main(int argc, char** argv) {
  std::optional<std::string> voucher;
  std::optional<std::string> check;
  std::optional<std::filesystem::path> screenshots;
  std::optional<std::filesystem::path> sidebarAgent;
  for (int at = 1; at < argc; ++at) {
    const std::string_view option = argv[at];
    if (at + 1 >= argc) {
      std::fprintf(stderr,
                   "usage: riduve-drive --screenshots DIR [--voucher CODE] [--check FILE]\n"
                   "       riduve-drive --sidebar-login PROGRAM\n");
      return 2;
    }
    const char* value = argv[++at];
    if (option == "--voucher") {
      voucher = value;
    } else if (option == "--check") {
      check = value;
    } else if (option == "--screenshots") {
      screenshots = value;
    } else if (option == "--sidebar-login") {
      sidebarAgent = std::filesystem::absolute(value);
    } else {
      std::fprintf(stderr, "riduve-drive: unknown option %s\n", argv[at - 1]);
      return 2;
    }
  }
  if (sidebarAgent) {
    try {
      riduve::enableSidebarAgentAtLogin(riduve::Bundle::main()->identifier().value_or(""), *sidebarAgent);
      return 0;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "riduve-drive: the sidebar switch could not be turned on: %s\n", error.what());
      return 1;
    }
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    std::fprintf(stderr, "riduve-drive: HOME is not set\n");
    return 2;
  }
  // Where the volume is mounted, as the mount table shows it.
  const std::filesystem::path volume = riduve::posix::resolvedPath(home) / "Riduve Dev";

  // The application runs in this process: its lines go where its own go
  // (riduve.log, or the system log under "riduve").
  riduve::Logger::configure("riduve", false);
  riduve::ApplicationDriver driver(screenshots);
  if (voucher) {
    riduve::addFirstStart(driver, *voucher, volume);
  } else {
    riduve::addLaterStart(driver, volume);
  }
  if (check) {
    riduve::addSidebarListing(driver, volume);
    riduve::addUpload(driver, volume, *check);
    riduve::addQuitFromPopup(driver);
    driver.whenFinished = [&driver] { driver.expectQuit(); };
  }
  driver.startWhenRunning();

  // The application sees only its own name: it takes exactly one argument.
  char* programArguments[] = {argv[0], nullptr};
  int programCount = 1;
  const int status = riduve::riduveMain(programCount, programArguments);
  if (driver.failure()) return 1;
  if (check && !driver.finished()) {
    std::fprintf(stderr, "riduve-drive: the application quit before the check ended\n");
    return 1;
  }
  return status;
}

// A run of the program against the development service on the local
// environment's port, from a scratch home: shared by the tests and the
// benchmark that start the program in their own process.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "devservice/devservice_fixture.h"

namespace riduve::testing {

// Makes a fresh private folder `<temp>/<prefix>-<pid>` the home of this
// process (HOME, XDG_DATA_HOME and XDG_CONFIG_HOME below it) and forgets
// the machine's session bus, display and launch reason, so that nothing of
// the machine's own desktop is reached. Returns the folder.
inline std::filesystem::path useScratchHome(const std::string& prefix) {
  const std::filesystem::path home = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home / "data");
  std::filesystem::create_directories(home / "config");
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "RIDUVE_LAUNCH_REASON"}) {
    ::unsetenv(name);
  }
  return home;
}

// Starts the development service on the local environment's port with
// `voucher` redeemable for 1 GB over 30 days.
inline std::unique_ptr<DevServiceFixture> startLocalService(const std::string& voucher) {
  auto service = std::make_unique<DevServiceFixture>(DevServiceFixture::Options{.port = 8793});
  service->control("/dev/voucher", R"({"code":")" + voucher + R"(","bytes":1000000000,"days":30})");
  return service;
}

}  // namespace riduve::testing

// The program's entry function run in this process, offscreen, against the
// development service on the local environment's endpoint, with a scratch
// home: a first start shows the setup window; an installation made by
// riduve-account connects, mounts, and a reopen shows the status popup with
// the connected menu. Each run ends through the quit path (SIGTERM),
// with status 0 and no mount left. The checks run on the application's own
// event loop, from a routine Qt calls when the application is made.
#include <signal.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include "app/delegate/program_entry.h"
#include "app/onboarding/window/account_setup_view.h"
#include "app/status/tray/status_popup.h"
#include "devservice/devservice_fixture.h"
#include "platform/notice/notice_centre.h"
#include "shared/foundation/run_configuration.h"

namespace riduve {
namespace {

constexpr const char* kVoucher = "DEVVCHERDEVVCHER2026";

// What the running application is checked for: called on each turn of the
// check timer until it answers true, then the application is asked to quit.
std::function<bool()> check;
bool checked = false;

void startChecks() {
  auto* timer = new QTimer(qApp);
  timer->setInterval(50);
  QObject::connect(timer, &QTimer::timeout, [timer] {
    if (checked || !check || !check()) return;
    checked = true;
    timer->stop();
    ::raise(SIGTERM);
  });
  timer->start();
}

template <class Widget>
Widget* visibleWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* found = dynamic_cast<Widget*>(widget); found != nullptr && found->isVisible()) return found;
  }
  return nullptr;
}

bool mounted(const std::filesystem::path& path) {
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point, rest;
  while (mounts >> device >> point && std::getline(mounts, rest)) {
    // The table writes a space in a mount point as "\040".
    std::string unescaped;
    for (std::size_t at = 0; at < point.size(); ++at) {
      const bool space = point.compare(at, 4, "\\040") == 0;
      unescaped += space ? ' ' : point[at];
      if (space) at += 3;
    }
    if (unescaped == path.string()) return true;
  }
  return false;
}

class ProgramEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("riduve-entry-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_ / "data");
    std::filesystem::create_directories(home_ / "config");
    std::filesystem::permissions(home_, std::filesystem::perms::owner_all);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "RIDUVE_LAUNCH_REASON"}) {
      ::unsetenv(name);
    }
    service_ = std::make_unique<DevServiceFixture>(DevServiceFixture::Options{.port = 8793});
    service_->control("/dev/voucher", std::string(R"({"code":")") + kVoucher + R"(","bytes":1000000000,"days":30})");
    check = nullptr;
    checked = false;
    static const bool added = (qAddPreRoutine(startChecks), true);
    (void)added;
  }

  void TearDown() override {
    const std::filesystem::path volume = home_ / "Riduve Dev";
    if (mounted(volume)) ::umount2(volume.c_str(), MNT_DETACH);
    service_.reset();
    std::error_code error;
    std::filesystem::remove_all(home_, error);
  }

  int runProgram() {
    std::string program = "riduve";
    std::vector<char*> argv{program.data(), nullptr};
    int argc = 1;
    return riduveMain(argc, argv.data());
  }

  std::filesystem::path home_;
  std::unique_ptr<DevServiceFixture> service_;
};

TEST_F(ProgramEntry, FirstStartShowsTheSetupWindowAndQuits) {
  bool welcome = false;
  check = [&welcome] {
    AccountSetupView* view = visibleWindow<AccountSetupView>();
    if (view == nullptr) return false;
    welcome = view->welcome() != nullptr;
    return true;
  };
  EXPECT_EQ(runProgram(), 0);
  EXPECT_TRUE(checked);
  EXPECT_TRUE(welcome) << "the first start shows the welcome screen";
  EXPECT_FALSE(mounted(home_ / "Riduve Dev"));
}

TEST_F(ProgramEntry, InstalledAccountConnectsAndReopenShowsTheStatus) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse cannot be opened";
  const std::string create = std::string(RIDUVE_ACCOUNT_TOOL) + " create --voucher " + kVoucher + " >/dev/null";
  ASSERT_EQ(std::system(create.c_str()), 0);
  const std::filesystem::path volume = home_ / "Riduve Dev";

  bool reopened = false;
  bool setupShown = false;
  std::string seen;
  check = [&] {
    if (visibleWindow<AccountSetupView>() != nullptr) setupShown = true;
    if (!mounted(volume)) return false;
    if (!reopened) {
      reopened = true;
      NoticeCentre::inContainer(NativeRun().groupContainer()).post(kReopenNotice);
      return false;
    }
    RiduveStatusPopup* popup = visibleWindow<RiduveStatusPopup>();
    if (popup == nullptr) return false;
    seen.clear();
    for (QWidget* row : popup->findChildren<QWidget*>()) {
      const std::string name = row->accessibleName().toStdString();
      if (!name.empty()) seen += name + " | ";
    }
    // The connected menu, once the storage model has read the volume.
    return seen.find("Storage used") != std::string::npos;
  };
  EXPECT_EQ(runProgram(), 0);
  EXPECT_TRUE(checked);
  EXPECT_FALSE(setupShown) << "an installed account connects without onboarding";
  EXPECT_NE(seen.find("Settings…"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Quit Riduve"), std::string::npos) << seen;
  EXPECT_FALSE(mounted(volume)) << "the quit path unmounts the volume";
}

}  // namespace
}  // namespace riduve

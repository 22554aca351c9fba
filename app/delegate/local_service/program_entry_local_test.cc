// The program's entry function run in this process, offscreen, against the
// development service on the local environment's endpoint, with a scratch
// home: a first start shows the setup window; an installation made by
// riduve-account connects, mounts, and a reopen shows the status popup with
// the connected menu; with the sidebar agent running, the volume is listed
// in the user's bookmarks, and an unmount made elsewhere is heard. Each run
// ends through the quit path (SIGTERM), with status 0 and no mount left. The checks run on the application's own
// event loop, from a routine Qt calls when the application is made.
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/delegate/application_wiring.h"
#include "app/delegate/drive/application_driver.h"
#include "app/delegate/drive/wait_reporter.h"
#include "app/delegate/program_entry.h"
#include "app/onboarding/window/recovery_entry_view.h"
#include "app/onboarding/window/setup_scrolling_screen.h"
#include "app/onboarding/window/welcome_view.h"
#include "app/onboarding/window/word_field.h"
#include "app/status/menu/menu_item.h"
#include "app/onboarding/window/account_setup_view.h"
#include "app/status/tray/status_popup.h"
#include "app/status/tray/testing/notification_server.h"
#include "app/delegate/local_service/local_run.h"
#include "devservice/devservice_fixture.h"
#include "platform/bundle/bundle.h"
#include "platform/notice/notice_centre.h"
#include "shared/foundation/replacement_access.h"
#include "shared/foundation/run_configuration.h"

namespace riduve {
namespace {

constexpr const char* kVoucher = "DEVVCHERDEVVCHER2026";

// What the running application is checked for: called on each turn of the
// check timer until it answers true, then the application is asked to quit.
// `checking` names it: while the check waits, the name is reported every 30
// seconds, and a check still waiting after 5 minutes gives up (`gaveUp`)
// and asks the application to quit, well before the test's time-out.
std::function<bool()> check;
std::string checking;
bool checked = false;
std::optional<std::string> gaveUp;
std::unique_ptr<WaitReporter> checkWaits;

void expectCheck(std::string name, std::function<bool()> attempt) {
  checking = std::move(name);
  check = std::move(attempt);
  checkWaits->waitingFor(checking);
}

void startChecks() {
  auto* timer = new QTimer(qApp);
  timer->setInterval(50);
  QObject::connect(timer, &QTimer::timeout, [timer, started = std::chrono::steady_clock::now()] {
    if (checked || gaveUp || !check) return;
    if (!check()) {
      if (std::chrono::steady_clock::now() - started < std::chrono::minutes(5)) return;
      gaveUp = checking;
      std::fprintf(stderr, "gave up waiting for %s\n", checking.c_str());
    } else {
      checked = true;
    }
    checkWaits->done();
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

bool mounted(const std::filesystem::path& path) { return isMountPoint(path); }

class ProgramEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testing::useScratchHome("riduve-entry");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    service_ = testing::startLocalService(kVoucher);
    check = nullptr;
    checked = false;
    gaveUp.reset();
    checkWaits = std::make_unique<WaitReporter>("program test");
    static const bool added = (qAddPreRoutine(startChecks), true);
    (void)added;
  }

  void TearDown() override {
    EXPECT_FALSE(gaveUp) << "gave up waiting for " << *gaveUp;
    checkWaits.reset();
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

  // Forces the storage stage of the account at the service ("auto": the
  // stage its grant gives). The account is the one the program's requests
  // name.
  void setStage(const std::string& stage, const nlohmann::json& times = nlohmann::json::object()) {
    const nlohmann::json log = nlohmann::json::parse(service_->control("/dev/log", "{}"))["log"];
    std::string account;
    for (const nlohmann::json& entry : log) {
      if (entry.contains("account") && entry["account"].is_string()) account = entry["account"];
    }
    if (account.empty()) throw std::runtime_error("no request of the program named its account");
    nlohmann::json request = times;
    request["account"] = account;
    if (stage == "auto") {
      request["auto"] = true;
    } else {
      request["stage"] = stage;
    }
    service_->control("/dev/timeline", request.dump());
  }

  std::filesystem::path home_;
  std::unique_ptr<DevServiceFixture> service_;
};

// Reopens the application with its popup closed first, as a user opens the
// menu again; then waits until `shows` holds for the popup.
std::function<bool()> reopenedPopupShows(std::function<bool(RiduveStatusPopup&)> shows) {
  return [shows = std::move(shows), reopened = false]() mutable {
    RiduveStatusPopup* popup = shownStatusPopup();
    if (!reopened) {
      if (popup != nullptr) popup->close();
      postReopen();
      reopened = true;
      return false;
    }
    return popup != nullptr && shows(*popup);
  };
}

TEST_F(ProgramEntry, FirstStartShowsTheSetupWindowAndQuits) {
  bool welcome = false;
  expectCheck("the setup window", [&welcome] {
    AccountSetupView* view = visibleWindow<AccountSetupView>();
    if (view == nullptr) return false;
    welcome = view->welcome() != nullptr;
    return true;
  });
  EXPECT_EQ(runProgram(), 0);
  EXPECT_TRUE(checked);
  EXPECT_TRUE(welcome) << "the first start shows the welcome screen";
  EXPECT_FALSE(mounted(home_ / "Riduve Dev"));
}

// An update this very build armed never happened: the start is in recovery
// mode, which says so in an alert and shows nothing else once that is gone.
// A termination signal ends it, whether the alert is still open or not; the
// armed marker stays for the next start.
TEST_F(ProgramEntry, RecoveryFromAnUpdateThisBuildArmedEndsOnATerminationSignal) {
  // This process stands for the program beside it, which the install
  // record there describes.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "riduve";
  std::filesystem::create_symlink(program, home_ / "self");
  NativeReplacementAccess::setRunningExecutableLink(home_ / "self");
  struct Reset {
    ~Reset() { NativeReplacementAccess::setRunningExecutableLink(std::nullopt); }
  } reset;
  const std::filesystem::path container = NativeRun().groupContainer();
  {
    NativeReplacementAccess access(container, true);
    access.takeExclusive();
    const std::optional<std::uint64_t> build =
        NativeReplacementAccess::buildNumber(Bundle::main()->string("CFBundleVersion").value_or(""));
    ASSERT_TRUE(build);
    access.arm(std::to_string(*build + 1));
  }
  struct Case {
    const char* name;
    int signal;
    bool alertOpen;  // the signal comes while the launch's alert is open
  };
  for (const Case& c : {Case{"SIGTERM, alert open", SIGTERM, true}, Case{"SIGINT, alert open", SIGINT, true},
                        Case{"SIGTERM, alert gone", SIGTERM, false}}) {
    bool alerted = false;
    std::optional<std::chrono::steady_clock::time_point> signalled;
    bool signalIgnored = false;
    expectCheck(std::string("the update alert, then the end of recovery mode (") + c.name + ")", [&] {
      if (signalled) {
        // A run the signal did not end would never end: this bound only
        // keeps the test from hanging, it is not a measure of speed.
        if (std::chrono::steady_clock::now() - *signalled > std::chrono::seconds(60)) {
          signalIgnored = true;
          QCoreApplication::exit(0);
        }
        return false;
      }
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box != nullptr && box->text() == QStringLiteral("Riduve needs its update to finish")) {
        alerted = true;
        if (!c.alertOpen) {
          box->defaultButton()->click();
          return false;
        }
      } else if (!alerted || QApplication::activeModalWidget() != nullptr) {
        return false;
      }
      signalled = std::chrono::steady_clock::now();
      ::raise(c.signal);
      return false;
    });
    EXPECT_EQ(runProgram(), 0) << c.name;
    EXPECT_TRUE(alerted) << c.name << ": recovery mode says why";
    EXPECT_FALSE(signalIgnored) << c.name << ": the signal did not end recovery mode";
    EXPECT_TRUE(std::filesystem::exists(container / NativeReplacementAccess::kArmedMarkerName)) << c.name;
    EXPECT_FALSE(mounted(home_ / "Riduve Dev")) << c.name;
  }
}

TEST_F(ProgramEntry, InstalledAccountConnectsAndReopenShowsTheStatus) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse cannot be opened";
  const std::string create = std::string(RIDUVE_ACCOUNT_TOOL) + " create --voucher " + kVoucher + " >/dev/null";
  ASSERT_EQ(std::system(create.c_str()), 0);
  const std::filesystem::path volume = home_ / "Riduve Dev";

  bool reopened = false;
  bool setupShown = false;
  std::string seen;
  expectCheck("the volume mounted, then the connected menu in the reopened popup", [&] {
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
  });
  EXPECT_EQ(runProgram(), 0);
  EXPECT_TRUE(checked);
  EXPECT_FALSE(setupShown) << "an installed account connects without onboarding";
  EXPECT_NE(seen.find("Settings…"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Quit Riduve"), std::string::npos) << seen;
  EXPECT_FALSE(mounted(volume)) << "the quit path unmounts the volume";
}


// The modal question titled `title` when it is shown.
QMessageBox* shownQuestion(std::string_view title) {
  auto* box = dynamic_cast<QMessageBox*>(QApplication::activeModalWidget());
  return box != nullptr && box->text().toStdString() == title ? box : nullptr;
}

bool pressQuestionButton(std::string_view title, std::string_view button) {
  QMessageBox* box = shownQuestion(title);
  if (box == nullptr) return false;
  for (QAbstractButton* candidate : box->buttons()) {
    if (candidate->text().toStdString() == button) {
      // The click ends the question's own loop: after this turn.
      QTimer::singleShot(0, candidate, [candidate] { candidate->click(); });
      return true;
    }
  }
  return false;
}

// A new user's whole way through the program in one run: the setup window
// from the welcome screen to a mounted volume, an upload seen while the
// service holds it and then in recent activity, a sign-out through its
// questions to the signed-out screen, and a recovery with the phrase back
// to a ready account. Ended through the quit path.
TEST_F(ProgramEntry, ANewUserSetsUpUploadsSignsOutAndRecovers) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse cannot be opened";
  const std::filesystem::path volume = home_ / "Riduve Dev";
  // The desktop's notification server, on a bus of the test's own; without
  // dbus-daemon the notifications go unchecked.
  PrivateBus bus;
  std::optional<FakeNotificationServer> notifications;
  if (!bus.address().empty()) {
    notifications.emplace(bus.address());
    bus.becomeSessionBus();
  }
  ApplicationDriver driver;
  std::vector<std::string> phrase;
  addFirstStart(driver, kVoucher, volume, &phrase);

  // The file's upload waits at the service until it is seen as uploading.
  driver.then("the next upload is held", [this] {
    service_->control("/dev/fault",
                      R"({"match":{"label":"riduve-transfer-v1","purpose":"put"},"count":1,"action":{"hold":"before"}})");
    std::ofstream(home_ / "Riduve Dev" / "notes.txt") << "Copied by a new user.\n";
    return true;
  });
  driver.then("recent activity shows the file uploading", [] {
    RiduveStatusPopup* popup = shownStatusPopup();
    if (popup == nullptr) return false;
    const RiduveFileRowData* row = popupFileRow(*popup, "notes.txt");
    return row != nullptr && row->trailing == "Uploading…";
  });
  // Released once the service holds it: a release before the request
  // arrives lets nothing go, and the upload then waits for its time-out.
  driver.then("the upload goes on", [this] {
    const nlohmann::json held =
        nlohmann::json::parse(service_->control("/dev/held", R"({"count":1,"timeout":0})"))["held"];
    if (held.empty()) return false;
    service_->control("/dev/release", "{}");
    return true;
  });
  driver.then("recent activity shows the file uploaded", [] {
    RiduveStatusPopup* popup = shownStatusPopup();
    const RiduveFileRowData* row = popup != nullptr ? popupFileRow(*popup, "notes.txt") : nullptr;
    return row != nullptr && !row->progress && row->trailing != "Uploading…" && !row->warning;
  });

  // The service freezes the account's files, and another client asks the
  // volume for a refresh from the service: the popup, left open with
  // nothing pending, learns of it only through the volume's change notice.
  std::future<void> volumeRefreshed;
  driver.then("the service freezes the account's files and the volume refreshes", [this, &volumeRefreshed] {
    // Frozen a day ago, deleted in four weeks.
    const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
    constexpr std::uint64_t kDay = 86'400;
    setStage("frozen", {{"endsAt", now - 20 * kDay},
                        {"pausesAt", now - 15 * kDay},
                        {"freezesAt", now - kDay},
                        {"deletesAt", now + 28 * kDay}});
    // The mount manager's requests wait for the volume's answer: off the
    // application's thread.
    volumeRefreshed = std::async(std::launch::async, [] {
      ApplicationInstallation installation;
      installation.mount.status(installation.run.currentInstallation(), true);
    });
    return true;
  });
  driver.then("the popup, left open, shows the files frozen and the badge critical", [&volumeRefreshed] {
    if (volumeRefreshed.valid() && volumeRefreshed.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      volumeRefreshed.get();  // a failed request fails the step
    }
    RiduveStatusPopup* popup = shownStatusPopup();
    return popup != nullptr && popup->controller().badge() == RiduveMenuBadge::critical &&
           popupShows(*popup, "Frozen: files won’t open");
  });
  driver.then("the desktop shows that the files are frozen", [&notifications] {
    if (!notifications) return true;
    for (const FakeNotificationServer::Shown& shown : notifications->shown()) {
      if (shown.title == "Riduve files are frozen") return true;
    }
    return false;
  });
  // Opening the menu again asks the volume for a full refresh, which reads
  // the storage timeline at once.
  driver.then("the service lifts the freeze", [this] {
    setStage("auto");
    return true;
  });
  driver.then("the popup, opened again, no longer shows the files frozen",
              reopenedPopupShows([](RiduveStatusPopup& popup) {
                return popup.controller().badge() != RiduveMenuBadge::critical &&
                       !popupShows(popup, "Frozen: files won’t open");
              }));

  driver.then("the settings are opened from the popup", [] {
    RiduveStatusPopup* popup = shownStatusPopup();
    return popup != nullptr && clickPopupRow(*popup, "Settings…");
  });
  driver.then("“Sign out…” is pressed in the settings", [] {
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (!window->isVisible()) continue;
      for (QPushButton* button : window->findChildren<QPushButton*>()) {
        if (button->text() == "Sign out…" && button->isEnabled()) {
          QTimer::singleShot(0, button, [button] { button->click(); });
          return true;
        }
      }
    }
    return false;
  });
  driver.then("the sign-out is confirmed", [] { return pressQuestionButton("Sign out of Riduve?", "Sign out"); });
  driver.then("the setup window shows the signed-out screen", [&volume] {
    AccountSetupView* view = shownSetupWindow();
    if (view == nullptr || view->scrolling() == nullptr) return false;
    if (view->model().fields().state != NativeSetupState::signedOut) return false;
    if (isMountPoint(volume)) throw std::runtime_error("the volume is still mounted after the sign-out");
    return true;
  });
  driver.then("recovery is chosen", [] {
    AccountSetupView* view = shownSetupWindow();
    if (view == nullptr || view->scrolling() == nullptr) return false;
    // Where passkeys can be used, the phrase is the second way.
    for (const char* title : {"Use recovery phrase", "Sign in with recovery phrase"}) {
      if (QPushButton* recover = view->scrolling()->footerButton(title)) {
        recover->click();
        return true;
      }
    }
    return false;
  });
  driver.then("the phrase is typed", [&phrase] {
    AccountSetupView* view = shownSetupWindow();
    if (view == nullptr || view->recovery() == nullptr) return false;
    for (std::size_t at = 0; at < phrase.size(); ++at) {
      QLineEdit& field = view->recovery()->grid().field(static_cast<int>(at)).edit();
      field.setFocus();
      QTest::keyClicks(&field, QString::fromStdString(phrase[at]));
    }
    view->recovery()->recoverButton().click();
    return true;
  });
  driver.then("the account is ready again, its volume mounted", [&volume] {
    AccountSetupView* view = shownSetupWindow();
    return view != nullptr && view->model().fields().state == NativeSetupState::ready && isMountPoint(volume);
  });
  driver.whenFinished = [] { requestQuit(); };
  driver.startWhenRunning();

  EXPECT_EQ(runProgram(), 0);
  EXPECT_FALSE(driver.failure()) << *driver.failure();
  EXPECT_TRUE(driver.finished());
  EXPECT_EQ(phrase.size(), 12u);
  EXPECT_FALSE(mounted(volume)) << "the quit path unmounts the volume";
}

// The sidebar agent of the program's flavour, run as the user's session
// runs it: in the test's home, ended with SIGTERM. The build lays it out
// where the program finds it, in finder/agent two folders up from the
// program and so from this test beside it (a build of another flavour has
// its own agent where it builds it).
class SidebarAgent {
 public:
  SidebarAgent() {
    const std::filesystem::path programs = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    std::string path = (programs.parent_path().parent_path() / "finder" / "agent" / "riduve-sidebar").string();
    char* argv[] = {path.data(), nullptr};
    const int failure = ::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ);
    if (failure != 0) throw std::system_error(failure, std::generic_category(), "posix_spawn riduve-sidebar");
  }
  ~SidebarAgent() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  SidebarAgent(const SidebarAgent&) = delete;
  SidebarAgent& operator=(const SidebarAgent&) = delete;

 private:
  pid_t pid_ = -1;
};

// With the sidebar switch on and the agent running, the running program
// has its volume listed in the user's bookmarks; an unmount made outside
// it is heard: the popup shows the drive ejected, and nothing mounts it
// again behind the user's back.
TEST_F(ProgramEntry, InstalledAccountKeepsItsSidebarEntryAndHearsAnUnmountMadeElsewhere) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse cannot be opened";
  if (std::system("command -v fusermount3 >/dev/null") != 0) GTEST_SKIP() << "fusermount3 is missing";
  const std::string create = std::string(RIDUVE_ACCOUNT_TOOL) + " create --voucher " + kVoucher + " >/dev/null";
  ASSERT_EQ(std::system(create.c_str()), 0);
  const std::filesystem::path volume = home_ / "Riduve Dev";
  // The switch as the settings turn it on.
  enableSidebarAgentAtLogin(Bundle::main()->identifier().value_or(""), "riduve-sidebar");
  SidebarAgent agent;

  ApplicationDriver driver;
  driver.then("the installed account mounts its volume", [&volume] { return isMountPoint(volume); });
  addSidebarListing(driver, volume);
  driver.then("the volume is unmounted outside the application", [&volume] {
    const std::string unmount = "fusermount3 -u '" + volume.string() + "'";
    if (std::system(unmount.c_str()) != 0) throw std::runtime_error("fusermount3 -u failed");
    return true;
  });
  driver.then("the popup, opened again, shows the drive ejected",
              reopenedPopupShows([&volume](RiduveStatusPopup& popup) {
                if (isMountPoint(volume)) throw std::runtime_error("the volume was mounted again");
                return popupShows(popup, "Drive ejected");
              }));
  driver.whenFinished = [] { requestQuit(); };
  driver.startWhenRunning();

  EXPECT_EQ(runProgram(), 0);
  EXPECT_FALSE(driver.failure()) << *driver.failure();
  EXPECT_TRUE(driver.finished());
  EXPECT_FALSE(mounted(volume));
}

}  // namespace
}  // namespace riduve

/*
 * Runs the whole notification path on a private bus: an observation goes through the notifier and
 * the local centre to a fake server, and a click comes back. Calls finish on a worker, so tests
 * run the event loop until a condition holds. A manual clock decides which reminders are due.
 * Where no bus can be started, the fixture's tests are skipped.
 */
#include "app/status/tray/desktop_notifications.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/status/tray/testing/notification_server.h"
#include "platform/ui/testing/ui_test.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;

class DesktopNotificationsTest : public ::testing::Test {
 protected:
  static fs::path temporaryDirectory() {
    // A writable array, because `mkdtemp` puts the chosen name in place of the X's.
    char pattern[] = "/tmp/riduve-notifications-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    return pattern;
  }
  // One bus for the whole program: GLib keeps the session connection it
  // opened first for the process's lifetime, and a second bus would meet
  // that connection closed with the first one gone.
  static PrivateBus& sharedBus() {
    static PrivateBus bus;
    bus.becomeSessionBus();
    return bus;
  }
  void SetUp() override {
    ui::testing::testApplication();
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not start a private bus";
    // 2027-01-15 08:00 UTC, the moment from which the dates in the tests are counted.
    clock.setWall(WallTime(std::chrono::seconds(1'800'000'000)));
  }
  void TearDown() override { fs::remove_all(dir); }
  // Runs the event loop until `done`: answers come from the calls' worker.
  static void settleUntil(const char* step, const std::function<bool()>& done) {
    // A failed ASSERT leaves only this helper, so the calling test continues after the failure is
    // recorded.
    ASSERT_TRUE(ui::testing::processEventsUntil(done)) << "never came: " << step;
  }
  static void settle(RiduveDesktopNotifications& desktop) {
    bool idle = false;
    desktop.whenIdle([&] { idle = true; });
    settleUntil("the notifications' calls ended", [&] { return idle; });
  }

  PrivateBus& bus = sharedBus();
  ManualClock clock;
  // Must stay above `preferences`, whose path is built from it.
  const fs::path dir = temporaryDirectory();
  Preferences preferences{dir / "preferences.json"};
};

TEST_F(DesktopNotificationsTest, PlanReachesTheServerAndAClickOpensTheStoragePage) {
  FakeNotificationServer server(bus.address());
  RiduveDesktopNotifications desktop("Riduve");
  // Each object holds on to those before it, so they are declared in this order and destroyed in
  // reverse.
  RiduveLocalNotifications centre(desktop, preferences, clock);
  RiduveOverLimitNotifier notifier(centre, preferences, clock, {"en_US", "UTC"});
  int opened = 0;
  notifier.open = [&] { ++opened; };
  desktop.activated = [&] { notifier.activated(); };

  RiduveStorageObservation observation;
  // Read-only for about eleven and a half days, freezing in one hour and deleted in 40 days:
  // earlier reminders are already due, the freeze itself is not.
  observation.timeline = NativeStorageTimeline{NativeStorageTimeline::Stage::readOnly, 0, 1'799'000'000,
                                               1'800'000'000 + 3'600, 1'800'000'000 + 40 * 86'400};
  notifier.update(observation);
  settleUntil("the first reminder delivered", [&] { return !centre.deliveredIDs().empty(); });
  auto shown = server.shown();
  ASSERT_EQ(shown.size(), 1U) << "of the due reminders only the latest";
  EXPECT_EQ(shown[0].title, "Riduve files freeze on January 15, 2027");
  // The id ends in the freeze time, 1,800,000,000 + 3,600.
  EXPECT_EQ(centre.deliveredIDs(), std::vector<std::string>{"over-limit.freeze-1.1800003600"});

  // Reaches the freeze time exactly; no further `update` is needed for its notification.
  clock.advance(std::chrono::seconds(3'600));
  settleUntil("the freeze delivered", [&] { return centre.deliveredIDs().size() == 2; });
  shown = server.shown();
  ASSERT_EQ(shown.size(), 2U) << "the freeze arrives while the application runs";
  EXPECT_EQ(shown[1].title, "Riduve files are frozen");

  server.click(shown[1].id);
  settleUntil("the click opened the page", [&] { return opened != 0; });
  EXPECT_EQ(opened, 1);

  notifier.clear();
  settleUntil("the notifications taken back", [&] { return centre.deliveredIDs().empty(); });
  // Closing gives no answer, so only an idle queue shows that both requests have run.
  settle(desktop);
  EXPECT_EQ(server.closed().size(), 2U) << "both delivered notifications are taken back";
  EXPECT_TRUE(centre.deliveredIDs().empty());
}

TEST_F(DesktopNotificationsTest, WithoutAServerNothingIsShownAndThePlanWaits) {
  // The bus is there but no server is started on it, so every request must still be answered, with
  // false.
  RiduveDesktopNotifications desktop("Riduve");
  RiduveLocalNotifications centre(desktop, preferences, clock);
  std::vector<bool> answers;
  desktop.available([&](bool answer) { answers.push_back(answer); });
  desktop.show("over-limit.paused", "t", "b", [&](bool answer) { answers.push_back(answer); });
  centre.authorize([&](bool answer) { answers.push_back(answer); });
  settleUntil("three answers", [&] { return answers.size() == 3; });
  EXPECT_EQ(answers, (std::vector<bool>{false, false, false}));
}

#ifndef NDEBUG
// The calls wait for the bus: they refuse the main actor, which the tests
// above run under, so none of theirs ran there.
TEST(DesktopNotificationsDeathTest, LibnotifyCallsRefuseTheMainActor) {
  // This style runs the test program anew for the child, which avoids forking while threads from
  // earlier tests may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        PlainLoop loop;
        RiduveNotifySession("Riduve", nullptr).available();
      },
      "desktop notifications entered on the main actor");
}
#endif

}  // namespace
}  // namespace riduve

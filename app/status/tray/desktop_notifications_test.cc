#include "app/status/tray/desktop_notifications.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>
#include <filesystem>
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
    char pattern[] = "/tmp/riduve-notifications-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    return pattern;
  }
  void SetUp() override {
    ui::testing::testApplication();
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not start a private bus";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    clock.setWall(WallTime(std::chrono::seconds(1'800'000'000)));
  }
  void TearDown() override { fs::remove_all(dir); }
  static void settle() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }

  PrivateBus bus;
  ManualClock clock;
  const fs::path dir = temporaryDirectory();
  Preferences preferences{dir / "preferences.json"};
};

TEST_F(DesktopNotificationsTest, PlanReachesTheServerAndAClickOpensTheStoragePage) {
  FakeNotificationServer server(bus.address());
  RiduveDesktopNotifications desktop("Riduve");
  RiduveLocalNotifications centre(desktop, preferences, clock);
  RiduveOverLimitNotifier notifier(centre, preferences, clock, {"en_US", "UTC"});
  int opened = 0;
  notifier.open = [&] { ++opened; };
  desktop.activated = [&] { notifier.activated(); };

  RiduveStorageObservation observation;
  observation.timeline = NativeStorageTimeline{NativeStorageTimeline::Stage::readOnly, 0, 1'799'000'000,
                                               1'800'000'000 + 3'600, 1'800'000'000 + 40 * 86'400};
  notifier.update(observation);
  settle();
  auto shown = server.shown();
  ASSERT_EQ(shown.size(), 1U) << "of the due reminders only the latest";
  EXPECT_EQ(shown[0].title, "Riduve files freeze on January 15, 2027");
  EXPECT_EQ(centre.deliveredIDs(), std::vector<std::string>{"over-limit.freeze-1.1800003600"});

  clock.advance(std::chrono::seconds(3'600));
  settle();
  shown = server.shown();
  ASSERT_EQ(shown.size(), 2U) << "the freeze arrives while the application runs";
  EXPECT_EQ(shown[1].title, "Riduve files are frozen");

  server.click(shown[1].id);
  while (opened == 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  EXPECT_EQ(opened, 1);

  notifier.clear();
  settle();
  EXPECT_EQ(server.closed().size(), 2U) << "both delivered notifications are taken back";
  EXPECT_TRUE(centre.deliveredIDs().empty());
}

TEST_F(DesktopNotificationsTest, WithoutAServerNothingIsShownAndThePlanWaits) {
  RiduveDesktopNotifications desktop("Riduve");
  EXPECT_FALSE(desktop.available());
  EXPECT_FALSE(desktop.show("over-limit.paused", "t", "b"));
  RiduveLocalNotifications centre(desktop, preferences, clock);
  EXPECT_FALSE(centre.authorize());
}

}  // namespace
}  // namespace riduve

/*
 * Checks the choice of wake source by building the object on a private bus where the test itself
 * plays logind, and on a connection that was never opened.
 */
#include "app/delegate/system_events.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusMessage>

#include "app/status/tray/testing/notification_server.h"
#include "platform/ui/testing/ui_test.h"

namespace riduve {
namespace {

// logind's sleep signal on a bus of the test's own: only the wake (false)
// counts, once.
TEST(ApplicationEvents, LogindsWakeSignalIsOneWake) {
  ui::testing::testApplication();
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not start a private bus";
  const QString address = QString::fromStdString(bus.address());
  QDBusConnection logind = QDBusConnection::connectToBus(address, QStringLiteral("riduve-test-logind"));
  // The name must be owned before the events object is built, since its constructor looks for it
  // only once.
  ASSERT_TRUE(logind.registerService(QString::fromLatin1(ApplicationEvents::kLogind)));
  {
    ApplicationEvents events(QDBusConnection::connectToBus(address, QStringLiteral("riduve-test-events")));
    EXPECT_TRUE(events.followsLogind());
    int wakes = 0;
    const Observation watching = events.observeWake([&] { ++wakes; });
    // If both signals counted, the total would be 2.
    for (const bool sleeping : {true, false}) {
      QDBusMessage signal =
          QDBusMessage::createSignal(QString::fromLatin1(ApplicationEvents::kLogindPath),
                                     QString::fromLatin1(ApplicationEvents::kLogindManager), "PrepareForSleep");
      signal << sleeping;
      ASSERT_TRUE(logind.send(signal));
    }
    ASSERT_TRUE(ui::testing::processEventsUntil([&] { return wakes != 0; })) << "the wake never came";
    // One more pass lets a surplus notification already waiting show up before the count is
    // compared.
    QCoreApplication::processEvents();
    EXPECT_EQ(wakes, 1);
  }
  // Qt keeps named connections until they are disconnected; the object using one is gone by now.
  QDBusConnection::disconnectFromBus(QStringLiteral("riduve-test-events"));
  QDBusConnection::disconnectFromBus(QStringLiteral("riduve-test-logind"));
}

// Without a system bus (or without logind on it) the clock watches for
// wakes instead.
TEST(ApplicationEvents, WithoutLogindTheClockWatches) {
  ui::testing::testApplication();
  // No connection has this name, so isConnected() is false and the constructor goes to the clock.
  ApplicationEvents events(QDBusConnection(QStringLiteral("riduve-test-no-bus")));
  EXPECT_FALSE(events.followsLogind());
}

}  // namespace
}  // namespace riduve

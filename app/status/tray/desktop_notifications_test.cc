#include "app/status/tray/desktop_notifications.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/testing/ui_test.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;

// A message bus of the test's own (dbus-daemon), so nothing reaches the
// desktop's session.
class PrivateBus {
 public:
  PrivateBus() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* stream = ::fdopen(out[0], "r");
    char line[512] = {};
    if (stream != nullptr && std::fgets(line, sizeof line, stream) != nullptr) {
      address_ = line;
      while (!address_.empty() && address_.back() == '\n') address_.pop_back();
    }
    if (stream != nullptr) std::fclose(stream);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

constexpr const char* kInterface = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

// The desktop's notification server, faked on the private bus in a thread
// of its own: it records what it is asked to show and can click a
// notification.
class FakeNotificationServer {
 public:
  struct Shown {
    std::uint32_t id;
    std::uint32_t replaces;
    std::string title;
    std::string body;
  };

  explicit FakeNotificationServer(const std::string& address) {
    thread_ = std::jthread([this, address] { run(address); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_; });
  }
  ~FakeNotificationServer() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::vector<std::uint32_t> closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Clicks notification `id` (its default action).
  void click(std::uint32_t id) {
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
          auto* pair = static_cast<std::pair<FakeNotificationServer*, std::uint32_t>*>(data);
          g_dbus_connection_emit_signal(pair->first->connection_, nullptr, "/org/freedesktop/Notifications",
                                        "org.freedesktop.Notifications", "ActionInvoked",
                                        g_variant_new("(us)", pair->second, "default"), nullptr);
          delete pair;
          return G_SOURCE_REMOVE;
        },
        new std::pair<FakeNotificationServer*, std::uint32_t>(this, id));
  }

 private:
  static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeNotificationServer*>(data);
    const std::string call = name;
    if (call == "Notify") {
      const gchar* title = nullptr;
      const gchar* body = nullptr;
      guint32 replaces = 0;
      g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", nullptr, &replaces, nullptr, &title, &body, nullptr, nullptr,
                    nullptr);
      std::uint32_t id = 0;
      {
        std::lock_guard lock(self->mutex_);
        id = replaces != 0 ? replaces : ++self->next_;
        self->shown_.push_back({id, replaces, title, body});
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (call == "CloseNotification") {
      guint32 id = 0;
      g_variant_get(parameters, "(u)", &id);
      {
        std::lock_guard lock(self->mutex_);
        self->closed_.push_back(id);
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (call == "GetCapabilities") {
      const gchar* capabilities[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "riduve", "1", "1.2"));
    }
  }

  void run(const std::string& address) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable table = {method, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", node->interfaces[0], &table,
                                      this, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    changed_.notify_all();
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(node);
    g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::uint32_t next_ = 0;
  std::vector<Shown> shown_;
  std::vector<std::uint32_t> closed_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::jthread thread_;
};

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

// What tests of the desktop's notifications share: a message bus of the
// test's own and a notification server faked on it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GDBusConnection GDBusConnection;

namespace riduve {

// A message bus of the test's own (dbus-daemon), so nothing reaches the
// desktop's session. The address is empty when the bus could not start.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }
  // Makes this bus the process's session bus. GLib ends a process with
  // SIGTERM when its session connection closes, and this bus closes as the
  // test program ends: the connection is told to let the program end itself.
  void becomeSessionBus();

 private:
  pid_t pid_ = -1;
  std::string address_;
  GDBusConnection* session_ = nullptr;
};

// The desktop's notification server, faked on a private bus in a thread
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

  explicit FakeNotificationServer(const std::string& address);
  ~FakeNotificationServer();
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  std::vector<Shown> shown() const;
  std::vector<std::uint32_t> closed() const;
  // Clicks notification `id` (its default action).
  void click(std::uint32_t id);

 private:
  void run(const std::string& address);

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

}  // namespace riduve

#include "app/status/tray/testing/notification_server.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace riduve {

PrivateBus::PrivateBus() {
  int out[2];
  // Without a pipe pid_ stays -1 and address_ stays empty, which the destructor and
  // becomeSessionBus() both check for.
  if (::pipe(out) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent has closed its write end by now, so if the daemon cannot be executed and the child
  // exits, the read below ends at end of file instead of blocking forever.
  FILE* stream = ::fdopen(out[0], "r");
  char line[512] = {};
  if (stream != nullptr && std::fgets(line, sizeof line, stream) != nullptr) {
    // The daemon prints the address as one line, and the line break must go before the text can
    // serve as an address.
    address_ = line;
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();
  }
  if (stream != nullptr) std::fclose(stream);
}

PrivateBus::~PrivateBus() {
  // The check matters beyond a failed start: kill() with a pid of -1 would signal every process
  // this one may signal. waitpid() then reaps the child so that no zombie remains.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (session_ != nullptr) g_object_unref(session_);
}

void PrivateBus::becomeSessionBus() {
  if (address_.empty() || session_ != nullptr) return;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  // The environment variable has to be set before this call, because GLib looks up the session bus
  // address when it first connects and then shares that connection.
  session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (session_ != nullptr) g_dbus_connection_set_exit_on_close(session_, FALSE);
}

namespace {

// The argument types here have to agree with the format strings in method(): GLib checks incoming
// calls and the replies against this description.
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

// Lends method(), a plain C callback, the server's private fields. It lives on the stack of run(),
// which dispatches the calls, so it is there for as long as they come.
struct Call {
  std::mutex& mutex;
  std::uint32_t& next;
  std::vector<FakeNotificationServer::Shown>& shown;
  std::vector<std::uint32_t>& closed;
};

void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer data) {
  const Call& self = *static_cast<const Call*>(data);
  const std::string call = name;
  if (call == "Notify") {
    const gchar* title = nullptr;
    const gchar* body = nullptr;
    guint32 replaces = 0;
    // The & formats borrow strings from parameters without copying, and a null pointer skips a
    // value. The strings are copied into shown_ before the invocation is answered.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", nullptr, &replaces, nullptr, &title, &body, nullptr, nullptr,
                  nullptr);
    std::uint32_t id = 0;
    {
      std::lock_guard lock(self.mutex);
      // A notification that replaces another keeps its id, and a new one takes the next number.
      // The first gets 1, and a later call with replaces = 1 is recorded with id 1 again.
      id = replaces != 0 ? replaces : ++self.next;
      self.shown.push_back({id, replaces, title, body});
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (call == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(parameters, "(u)", &id);
    {
      std::lock_guard lock(self.mutex);
      self.closed.push_back(id);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (call == "GetCapabilities") {
    const gchar* capabilities[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else {
    // GetServerInformation is the one declared method left, since GLib turns away methods that the
    // interface does not list.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "riduve", "1", "1.2"));
  }
}

}  // namespace

FakeNotificationServer::FakeNotificationServer(const std::string& address) {
  // The thread captures its own copy of the address, as run() uses it by reference. The
  // constructor then waits for ready_, so a test can send notifications as soon as it returns.
  thread_ = std::jthread([this, address] { run(address); });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ready_; });
}

FakeNotificationServer::~FakeNotificationServer() {
  g_main_loop_quit(loop_);
  thread_.join();
}

std::vector<FakeNotificationServer::Shown> FakeNotificationServer::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::vector<std::uint32_t> FakeNotificationServer::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void FakeNotificationServer::click(std::uint32_t id) {
  // The signal is emitted from the server's thread, by way of its context. The callback owns the
  // heap-allocated pair and deletes it after use.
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

void FakeNotificationServer::run(const std::string& address) {
  context_ = g_main_context_new();
  // Object calls are dispatched in the context that is the thread's default at registration, so
  // this must come before the object is registered.
  g_main_context_push_thread_default(context_);
  loop_ = g_main_loop_new(context_, FALSE);
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  static const GDBusInterfaceVTable table = {method, nullptr, nullptr, {}};
  Call call{mutex_, next_, shown_, closed_};
  // The object is registered before the name is requested, so a client that sees the name finds
  // the object behind it.
  g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", node->interfaces[0], &table,
                                    &call, nullptr, nullptr);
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
  // Blocks until the destructor quits the loop; the cleanup after it then runs on this same
  // thread.
  g_main_loop_run(loop_);
  g_dbus_node_info_unref(node);
  g_object_unref(connection_);
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

}  // namespace riduve

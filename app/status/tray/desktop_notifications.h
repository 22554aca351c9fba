// Notifications on the desktop through libnotify (the freedesktop
// notification service on the session bus). Without a bus or a server
// nothing is shown and that is logged once. A click on a notification runs
// `activated`.
//
// Every libnotify call that reaches the bus waits for its answer, so none
// runs on the main actor: RiduveDesktopNotifications (main actor) queues
// them, in the order asked, on one worker at a time (RiduveNotifySession),
// and answers come back on the main actor. Clicks come through the GLib
// main loop, which is Qt's own event loop.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/status/menu/over_limit_notifier.h"
#include "platform/runtime/main_actor.h"

typedef struct _NotifyNotification NotifyNotification;

namespace riduve {

// The libnotify calls. Blocking: off the main actor only (debug and test
// builds stop there); one thread at a time. `clicked` may run on any
// thread.
class RiduveNotifySession {
 public:
  RiduveNotifySession(std::string application, std::function<void()> clicked);
  ~RiduveNotifySession();
  RiduveNotifySession(const RiduveNotifySession&) = delete;
  RiduveNotifySession& operator=(const RiduveNotifySession&) = delete;

  bool available();
  bool show(const std::string& id, const std::string& title, const std::string& body);
  void close(const std::string& id);

 private:
  static void onActivated(NotifyNotification*, char*, void* data);
  void unavailable(const char* why);

  const std::string application_;
  const std::function<void()> clicked_;
  bool initialised_ = false;
  bool logged_ = false;
  std::map<std::string, NotifyNotification*> shown_;
};

class RiduveDesktopNotifications final : public RiduveNotificationPoster {
 public:
  // `application` names the sender (the application's display name).
  explicit RiduveDesktopNotifications(std::string application);
  ~RiduveDesktopNotifications() override;
  RiduveDesktopNotifications(const RiduveDesktopNotifications&) = delete;
  RiduveDesktopNotifications& operator=(const RiduveDesktopNotifications&) = delete;

  void available(std::function<void(bool)> answer) override;
  void show(const std::string& id, const std::string& title, const std::string& body,
            std::function<void(bool)> shown) override;
  void close(const std::string& id) override;

  // Runs `then` once every call asked so far has been answered.
  void whenIdle(std::function<void()> then) { calls_.whenIdle(std::move(then)); }

  std::function<void()> activated;

 private:
  std::shared_ptr<RiduveDesktopNotifications*> self_;
  // Shared with the call under way, which may outlive this object.
  std::shared_ptr<RiduveNotifySession> session_;
  WorkerQueue calls_;
};

}  // namespace riduve

// Notifications on the desktop through libnotify (the freedesktop
// notification service on the session bus). Without a bus or a server
// nothing is shown and that is logged once. A click on a notification runs
// `activated`. Main actor; the GLib main loop that delivers clicks is Qt's
// own event loop.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "app/status/menu/over_limit_notifier.h"

typedef struct _NotifyNotification NotifyNotification;

namespace riduve {

class RiduveDesktopNotifications final : public RiduveNotificationPoster {
 public:
  // `application` names the sender (the application's display name).
  explicit RiduveDesktopNotifications(std::string application);
  ~RiduveDesktopNotifications() override;
  RiduveDesktopNotifications(const RiduveDesktopNotifications&) = delete;
  RiduveDesktopNotifications& operator=(const RiduveDesktopNotifications&) = delete;

  bool available() override;
  bool show(const std::string& id, const std::string& title, const std::string& body) override;
  void close(const std::string& id) override;

  std::function<void()> activated;

 private:
  void unavailable(const char* why);
  std::string application_;
  bool initialised_ = false;
  bool logged_ = false;
  std::map<std::string, NotifyNotification*> shown_;
};

}  // namespace riduve

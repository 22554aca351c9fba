#include "app/status/tray/desktop_notifications.h"

#include <libnotify/notify.h>

#include "platform/log/log.h"

namespace riduve {

namespace {

constexpr const char* kDefaultAction = "default";

void onActivated(NotifyNotification*, char*, gpointer data) {
  auto* self = static_cast<RiduveDesktopNotifications*>(data);
  if (self->activated) self->activated();
}

}  // namespace

RiduveDesktopNotifications::RiduveDesktopNotifications(std::string application)
    : application_(std::move(application)) {}

RiduveDesktopNotifications::~RiduveDesktopNotifications() {
  for (auto& [id, notification] : shown_) g_object_unref(notification);
  if (initialised_) notify_uninit();
}

void RiduveDesktopNotifications::unavailable(const char* why) {
  if (logged_) return;
  logged_ = true;
  static const Logger log("app.riduve.Riduve", "notifications");
  log.notice("Notifications are not shown: %s", why);
}

bool RiduveDesktopNotifications::available() {
  if (!initialised_) initialised_ = notify_init(application_.c_str());
  if (!initialised_) {
    unavailable("no notification service");
    return false;
  }
  char* name = nullptr;
  char* vendor = nullptr;
  char* version = nullptr;
  char* protocol = nullptr;
  const bool answered = notify_get_server_info(&name, &vendor, &version, &protocol);
  g_free(name);
  g_free(vendor);
  g_free(version);
  g_free(protocol);
  if (!answered) unavailable("no notification server answers");
  return answered;
}

bool RiduveDesktopNotifications::show(const std::string& id, const std::string& title, const std::string& body) {
  if (!available()) return false;
  NotifyNotification* notification = nullptr;
  if (auto found = shown_.find(id); found != shown_.end()) {
    notification = found->second;
    notify_notification_update(notification, title.c_str(), body.c_str(), nullptr);
  } else {
    notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    notify_notification_add_action(notification, kDefaultAction, title.c_str(), onActivated, this, nullptr);
    shown_[id] = notification;
  }
  GError* error = nullptr;
  if (!notify_notification_show(notification, &error)) {
    unavailable(error != nullptr ? error->message : "the server refused it");
    if (error != nullptr) g_error_free(error);
    return false;
  }
  return true;
}

void RiduveDesktopNotifications::close(const std::string& id) {
  auto found = shown_.find(id);
  if (found == shown_.end()) return;
  notify_notification_close(found->second, nullptr);
  g_object_unref(found->second);
  shown_.erase(found);
}

}  // namespace riduve

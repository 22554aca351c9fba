/*
 * Shows, replaces and closes desktop notifications and passes clicks back. The main-actor class
 * queues each request for a worker, which runs it on a shared session; the session keeps one
 * libnotify handle per id, so a later request finds the earlier notification. Failures come back
 * as a false answer.
 */
#include "app/status/tray/desktop_notifications.h"

#include <libnotify/notify.h>

#include "platform/log/log.h"

namespace riduve {

namespace {

// The action key that the freedesktop specification reserves for a click on the notification
// itself.
constexpr const char* kDefaultAction = "default";
constexpr const char* kService = "desktop notifications";

}  // namespace

RiduveNotifySession::RiduveNotifySession(std::string application, std::function<void()> clicked)
    : application_(std::move(application)), clicked_(std::move(clicked)) {}

RiduveNotifySession::~RiduveNotifySession() {
  for (auto& [id, notification] : shown_) g_object_unref(notification);
  if (initialised_) notify_uninit();
}

// `data` is the session that `show` passed when it added the action.
void RiduveNotifySession::onActivated(NotifyNotification*, char*, void* data) {
  const auto& clicked = static_cast<RiduveNotifySession*>(data)->clicked_;
  if (clicked) clicked();
}

// Only the first reason is logged, however many later calls fail.
void RiduveNotifySession::unavailable(const char* why) {
  if (logged_) return;
  logged_ = true;
  static const Logger log("app.riduve.Riduve", "notifications");
  log.notice("Notifications are not shown: %s", why);
}

bool RiduveNotifySession::available() {
  mainActor::enterOffMainActor(kService);
  // A failed start is tried again on the next call, so a bus that appears later is still found.
  if (!initialised_) initialised_ = notify_init(application_.c_str());
  if (!initialised_) {
    unavailable("no notification service");
    return false;
  }
  // The details are not used; the question only shows whether a server answers. The strings belong
  // to the caller, and `g_free` accepts the nulls left by a failure.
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

bool RiduveNotifySession::show(const std::string& id, const std::string& title, const std::string& body) {
  mainActor::enterOffMainActor(kService);
  if (!available()) return false;
  NotifyNotification* notification = nullptr;
  if (auto found = shown_.find(id); found != shown_.end()) {
    notification = found->second;
    // Updating the known handle replaces the text on screen instead of adding a second
    // notification.
    notify_notification_update(notification, title.c_str(), body.c_str(), nullptr);
  } else {
    notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    notify_notification_add_action(notification, kDefaultAction, title.c_str(), onActivated, this, nullptr);
    // Kept even if showing fails below, so the next attempt with this id reuses the handle and its
    // action.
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

void RiduveNotifySession::close(const std::string& id) {
  mainActor::enterOffMainActor(kService);
  auto found = shown_.find(id);
  if (found == shown_.end()) return;
  notify_notification_close(found->second, nullptr);
  // Drops the reference held since creation; a later `show` with this id starts a new
  // notification.
  g_object_unref(found->second);
  shown_.erase(found);
}

RiduveDesktopNotifications::RiduveDesktopNotifications(std::string application)
    : self_(std::make_shared<RiduveDesktopNotifications*>(this)),
      // A click comes from the GLib main loop: it reaches `activated` as a
      // main-actor job, and not once this object is gone.
      session_(std::make_shared<RiduveNotifySession>(std::move(application), [weak = std::weak_ptr(self_)] {
        mainActor::post([weak] {
          auto self = weak.lock();
          if (self && (*self)->activated) (*self)->activated();
        });
      })) {}

// The only lasting strong reference goes first, so click jobs still queued find nothing to call.
RiduveDesktopNotifications::~RiduveDesktopNotifications() { self_.reset(); }

void RiduveDesktopNotifications::available(std::function<void(bool)> answer) {
  // Captures the session, not `this`, and a call that ends in an error answers false too.
  calls_.run([session = session_] { return session->available(); },
             [answer = std::move(answer)](Outcome<bool> outcome) { answer(outcome.ok() && outcome.get()); });
}

void RiduveDesktopNotifications::show(const std::string& id, const std::string& title, const std::string& body,
                                      std::function<void(bool)> shown) {
  calls_.run([session = session_, id, title, body] { return session->show(id, title, body); },
             [shown = std::move(shown)](Outcome<bool> outcome) { shown(outcome.ok() && outcome.get()); });
}

void RiduveDesktopNotifications::close(const std::string& id) {
  calls_.run([session = session_, id] { session->close(id); }, [](Outcome<void>) {});
}

}  // namespace riduve

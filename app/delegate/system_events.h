// The desktop's events that ask the running application to look again: the
// application becoming active (one of its windows, or the status popup,
// taking the focus), and the machine waking from sleep. Wakes come from
// logind's PrepareForSleep(false) on the system bus; where nothing answers
// for logind there, from a jump of the wall clock ahead of the monotonic
// one (RiduveWakeWatch).
//
// Main actor (the Qt GUI thread): handlers run there, in the order they
// subscribed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QDBusConnection>
#include <QObject>

#include "app/status/wake_watch.h"
#include "platform/runtime/observable.h"

namespace riduve {

class ApplicationEvents final : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kLogind = "org.freedesktop.login1";
  static constexpr const char* kLogindPath = "/org/freedesktop/login1";
  static constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

  // Follows Qt's application state, and asks `systemBus` for logind's
  // sleep signal; the clock-jump fallback samples every `fallbackInterval`.
  explicit ApplicationEvents(QDBusConnection systemBus = QDBusConnection::systemBus(),
                             std::chrono::milliseconds fallbackInterval = std::chrono::seconds(2));
  ~ApplicationEvents() override;
  ApplicationEvents(const ApplicationEvents&) = delete;
  ApplicationEvents& operator=(const ApplicationEvents&) = delete;

  Observation observeActivation(std::function<void()> handler) { return activation_.add(std::move(handler)); }
  Observation observeWake(std::function<void()> handler) { return wake_.add(std::move(handler)); }
  // Whether wakes come from logind (else from the clock-jump fallback).
  bool followsLogind() const { return fallback_ == nullptr; }

 private Q_SLOTS:
  void prepareForSleep(bool sleeping);

 private:
  ObserverList<> activation_;
  ObserverList<> wake_;
  std::unique_ptr<RiduveWakeWatch> fallback_;
  std::shared_ptr<ApplicationEvents*> self_ = std::make_shared<ApplicationEvents*>(this);
};

}  // namespace riduve

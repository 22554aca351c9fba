/*
 * Turns Qt's state changes and one of two wake sources into observer notifications. The
 * constructor picks the source once: logind's signal if the subscription succeeds, otherwise a
 * clock watch whose wakes are posted to the main actor.
 */
#include "app/delegate/system_events.h"

#include <QDBusConnectionInterface>
#include <QGuiApplication>

#include "platform/log/log.h"
#include "platform/runtime/main_actor.h"

namespace riduve {

ApplicationEvents::ApplicationEvents(QDBusConnection systemBus, std::chrono::milliseconds fallbackInterval) {
  QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) activation_.notify();
  });
  // The terms run left to right, so a dead connection is not asked for its interface, and the last
  // one makes the subscription: if that fails, the clock takes over.
  const bool logind = systemBus.isConnected() && systemBus.interface() != nullptr &&
                      systemBus.interface()->isServiceRegistered(QString::fromLatin1(kLogind)).value() &&
                      systemBus.connect(QString::fromLatin1(kLogind), QString::fromLatin1(kLogindPath),
                                        QString::fromLatin1(kLogindManager), QStringLiteral("PrepareForSleep"), this,
                                        SLOT(prepareForSleep(bool)));
  if (logind) return;
  static const Logger log("app.riduve.Riduve", "events");
  log.notice("No logind on the system bus: wakes are noticed by the clock");
  fallback_ = std::make_unique<RiduveWakeWatch>(
      [weak = std::weak_ptr(self_)] {
        mainActor::post([weak] {
          if (auto self = weak.lock()) (*self)->wake_.notify();
        });
      },
      fallbackInterval);
}

ApplicationEvents::~ApplicationEvents() {
  fallback_.reset();
  // A wake still queued on the main actor then finds its weak pointer expired and does nothing.
  self_.reset();
}

void ApplicationEvents::prepareForSleep(bool sleeping) {
  if (!sleeping) wake_.notify();
}

}  // namespace riduve

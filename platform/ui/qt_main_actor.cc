#include "platform/ui/qt_main_actor.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace riduve {

QtMainActor::QtMainActor() { mainActor::install(*this); }

QtMainActor::~QtMainActor() { mainActor::uninstall(); }

void QtMainActor::enqueue(std::function<void()> job) {
  // Queued calls to one receiver are delivered in the order they were made.
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(job), Qt::QueuedConnection);
}

}  // namespace riduve

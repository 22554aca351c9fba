// The main actor in the application: the Qt GUI thread. Construct one on
// that thread after the QApplication and keep it until just before the
// QApplication goes; posted jobs run from Qt's event loop in posting order.
#pragma once

#include "platform/runtime/main_actor.h"

namespace riduve {

class QtMainActor final : public MainActorLoop {
 public:
  QtMainActor();
  ~QtMainActor() override;
  QtMainActor(const QtMainActor&) = delete;
  QtMainActor& operator=(const QtMainActor&) = delete;

  void enqueue(std::function<void()> job) override;
};

}  // namespace riduve

// The storage body observer: a task-local callback that the signed HTTP
// transport tells when it starts reading a storage answer and when it is
// done with it (how many body bytes it consumed, and whether the body was
// complete). Storage code binds it around the sends it wants to watch;
// bound in one task, it sees only that task's sends (and those of tasks it
// hands its values to, see platform/runtime/task.h).
#pragma once

#include <cstdint>
#include <functional>

#include "platform/runtime/task.h"

namespace riduve {

struct NativeStorageBodyObservation {
  struct Event {
    enum class Kind { finished, started };
    Kind kind = Kind::started;
    std::int64_t consumedBytes = 0;  // finished only
    bool complete = false;           // finished only

    static Event started() { return Event{}; }
    static Event finished(std::int64_t consumedBytes, bool complete) {
      return Event{Kind::finished, consumedBytes, complete};
    }
    friend bool operator==(const Event&, const Event&) = default;
  };

  using Observer = std::function<void(const Event&)>;

  // The current task's observer; empty (none) by default.
  static const TaskLocal<Observer>& observer() {
    static const TaskLocal<Observer> local;
    return local;
  }
};

}  // namespace riduve

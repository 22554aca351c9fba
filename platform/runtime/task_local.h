// Task-local values and the current task's cancellation.
//
// A task-local value is a scoped thread_local: `TaskLocal<T>::Scope` binds a
// value for the current thread until the scope ends, and `get()` reads the
// innermost binding (or the default). The stop token of the current task is
// one such value; a task is cancelled when that token is stopped.
//
// Handing values to threads (the one rule): a thread does not inherit
// anything by itself. Code that starts a thread on behalf of the current task
// starts it with `startTask` (task.h), which captures every task-local value
// of the starting thread, binds them in the new thread before running the
// work, and links cancellation. Code that hands work to an existing thread
// captures `TaskValues::capture()` and runs the work inside a
// `TaskValues::Scope` there (timers do this, see clock.h). Work that does
// not act for the current task (a task of its own that outlives it) starts
// inside a Scope of `TaskValues::none()` and binds what it needs. Values are
// immutable once bound; what they point to must be safe to share between
// threads.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

namespace riduve {

// The current task was cancelled while it was waiting or working.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

namespace detail {
using TaskSlots = std::vector<std::shared_ptr<const void>>;
TaskSlots& taskSlots();           // the calling thread's bindings, by id
std::size_t nextTaskLocalId();
}  // namespace detail

template <class T>
class TaskLocal {
 public:
  explicit TaskLocal(T fallback = T{}) : id_(detail::nextTaskLocalId()), fallback_(std::move(fallback)) {}
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  // The innermost value bound in this thread, or the default.
  const T& get() const {
    const auto& slots = detail::taskSlots();
    if (id_ < slots.size() && slots[id_]) return *static_cast<const T*>(slots[id_].get());
    return fallback_;
  }

  // Binds `value` for the current thread until destroyed. Scopes must end
  // in reverse order of creation, on the thread that created them.
  class [[nodiscard]] Scope {
   public:
    Scope(const TaskLocal& local, T value) : id_(local.id_) {
      auto& slots = detail::taskSlots();
      if (slots.size() <= id_) slots.resize(id_ + 1);
      previous_ = std::move(slots[id_]);
      slots[id_] = std::make_shared<const T>(std::move(value));
    }
    ~Scope() { detail::taskSlots()[id_] = std::move(previous_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::size_t id_;
    std::shared_ptr<const void> previous_;
  };

 private:
  std::size_t id_;
  T fallback_;
};

// Every task-local value of one thread at one moment.
class TaskValues {
 public:
  static TaskValues capture() { return TaskValues(detail::taskSlots()); }
  // No value bound: every task-local reads its default. Bound around a
  // startTask, it starts a task that inherits nothing, not even the
  // starter's cancellation.
  static TaskValues none() { return TaskValues({}); }

  // Replaces the calling thread's values with captured ones until destroyed.
  class [[nodiscard]] Scope {
   public:
    explicit Scope(const TaskValues& values) : previous_(std::move(detail::taskSlots())) {
      detail::taskSlots() = values.slots_;
    }
    ~Scope() { detail::taskSlots() = std::move(previous_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    detail::TaskSlots previous_;
  };

 private:
  explicit TaskValues(detail::TaskSlots slots) : slots_(std::move(slots)) {}
  detail::TaskSlots slots_;
};

// The stop token of the current task (a never-stopping token outside any).
const TaskLocal<std::stop_token>& currentStopTokenLocal();
inline std::stop_token currentStopToken() { return currentStopTokenLocal().get(); }
inline bool isCancelled() { return currentStopToken().stop_requested(); }
// Throws `Cancelled` when the current task has been asked to stop.
inline void throwIfCancelled() {
  if (isCancelled()) throw Cancelled();
}

}  // namespace riduve

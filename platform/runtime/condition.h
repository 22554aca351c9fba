// Condition waits that end when the waiting task is cancelled, and
// optionally at a deadline on an injectable clock.
//
// An actor keeps a `Condition` beside the mutex that guards its state, and
// waits with that mutex held:
//
//   std::unique_lock lock(mutex_);
//   if (!changed_.waitUntil(lock, deadline, [&] { return ready_; })) return timedOut();
//
// and every change that may make a waiter ready is followed by notifyAll()
// (under the mutex or after releasing it). While it waits the mutex is
// released, so the waiter re-checks whatever else it read before waiting.
// Cancellation is the current task's stop token (task_local.h); ending it
// wakes the waiter through a std::stop_callback, so no poll is involved.
#pragma once

#include <condition_variable>
#include <optional>
#include <stop_token>

#include "platform/runtime/clock.h"
#include "platform/runtime/task_local.h"

namespace riduve {

class Condition {
 public:
  // Deadlines are instants of `clock`, which must outlive the condition.
  explicit Condition(Clock& clock = Clock::system()) : clock_(clock) {}
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  void notifyAll() { changed_.notify_all(); }

  // Blocks, with `lock` (a lock on the mutex that guards what `ready` reads)
  // held on entry and on return, until ready() holds. Readiness wins: when
  // ready() already holds nothing waits, even for a cancelled task.
  // Throws `Cancelled` when the current task is cancelled before or while
  // it waits.
  template <class Lock, class Predicate>
  void wait(Lock& lock, Predicate ready) {
    waitUntil(lock, std::nullopt, std::move(ready));
  }

  // Like wait(), but also ends once the clock reaches `deadline` (none: no
  // deadline): returns true when ready() holds, false when the deadline
  // came first. The deadline is met when the clock gets there, through one
  // of the clock's timers; a ManualClock must be advanced to it.
  template <class Lock, class Predicate>
  bool waitUntil(Lock& lock, std::optional<Instant> deadline, Predicate ready) {
    if (ready()) return true;
    const std::stop_token task = currentStopToken();
    if (task.stop_requested()) throw Cancelled();
    if (!deadline) {
      if (changed_.wait(lock, task, ready)) return true;
      throw Cancelled();
    }
    if (clock_.now() >= *deadline) return false;
    // One token that stops for either reason; the wait's own stop callback
    // wakes it without a lost notification.
    std::stop_source woken;
    const std::stop_callback onCancel(task, [&woken] { woken.request_stop(); });
    const Timer atDeadline = clock_.schedule(*deadline, [&woken] { woken.request_stop(); });
    if (changed_.wait(lock, woken.get_token(), ready)) return true;
    if (task.stop_requested()) throw Cancelled();
    return false;
  }

 private:
  Clock& clock_;
  std::condition_variable_any changed_;
};

}  // namespace riduve

// Tasks: work running on a thread of its own, cancelled through a
// std::stop_token, with the task-local values of the code that started it
// (task_local.h).
//
// `startTask(work)` starts `work` on a new thread and returns the `Task`
// that owns the thread. The new thread sees every task-local value of the
// starting thread, and its stop token stops when the task is cancelled
// (cancel(), or destruction of the handle) or when the starting task is
// cancelled. A task is never detached: destroying its handle cancels it and
// waits for its thread to end, so work never outlives what it uses.
//
// The task's outcome is what `work` returns, or the exception that escapes
// it. An escaping exception never ends the process: it is logged (except
// `Cancelled`, the normal end of a cancelled task) and handed to whoever
// waits for or joins the task.
//
// A handle dropped by its own task's thread (a task that clears the slot
// holding it, or that drops the last reference to its owner) cannot wait
// for itself: it lets the thread go, which is then ending its own work.
//
// Cancellation handlers are std::stop_callback objects on the task's token
// (currentStopToken()); waits that end on cancellation are Clock::sleepUntil,
// Condition (condition.h) and Completion (completion.h).
#pragma once

#include <exception>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/runtime/completion.h"
#include "platform/runtime/task_local.h"

namespace riduve {

namespace detail {
// Logs an exception that escaped a task or a timer (`what`: which). Quiet
// for `Cancelled`.
void reportEscaped(const char* what, const std::exception_ptr& error) noexcept;
}  // namespace detail

template <class R = void>
class Task {
 public:
  // An empty handle: no thread, nothing to wait for.
  Task() = default;
  // Cancels and joins the task (its outcome is dropped; an exception was
  // logged when it escaped); on the task's own thread, lets it go instead.
  ~Task() { releaseOwnThread(); }
  Task(Task&&) noexcept = default;
  // Cancels and joins the task this handle held before taking `other`'s.
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      releaseOwnThread();
      outcome_ = std::move(other.outcome_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Asks the task to stop (its stop token stops). Does not wait. Any thread.
  void cancel() { thread_.request_stop(); }

  // The task's outcome, for any number of threads to wait on at once, each
  // cancellably (Completion::wait); a waiter that gives up does not cancel
  // the task. Valid after the handle is gone.
  const Completion<R>& outcome() const { return outcome_; }
  // outcome().wait(): the value, or the exception that escaped the work.
  typename Completion<R>::Result wait() const { return outcome_.wait(); }
  bool done() const { return outcome_.done(); }

  // Owner only: waits, not cancellably, until the thread has ended; then
  // returns the value or rethrows the escaped exception.
  typename Completion<R>::Result join() {
    if (thread_.joinable()) thread_.join();
    return outcome_.wait();
  }
  bool joinable() const { return thread_.joinable(); }

 private:
  template <class F>
  friend Task<std::invoke_result_t<std::decay_t<F>&>> startTask(F&& work);

  // Joining from the task's own thread would never return.
  void releaseOwnThread() noexcept {
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  }

  Completion<R> outcome_;
  std::jthread thread_;  // last: stopped and joined before the outcome goes
};

// Starts `work` (callable with no arguments; it reads its stop token through
// currentStopToken()) on a new thread as a task of the calling one.
template <class F>
Task<std::invoke_result_t<std::decay_t<F>&>> startTask(F&& work) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  Task<R> task;
  std::stop_token parent = currentStopToken();
  task.thread_ = std::jthread([values = TaskValues::capture(), parent = std::move(parent), outcome = task.outcome_,
                               work = std::forward<F>(work)](std::stop_token own) mutable {
    TaskValues::Scope inherited(values);
    std::stop_source linked;
    std::stop_callback fromParent(parent, [&linked] { linked.request_stop(); });
    std::stop_callback fromOwn(own, [&linked] { linked.request_stop(); });
    TaskLocal<std::stop_token>::Scope token(currentStopTokenLocal(), linked.get_token());
    outcome.complete([&]() -> R {
      try {
        return work();
      } catch (...) {
        detail::reportEscaped("task", std::current_exception());
        throw;
      }
    });
  });
  return task;
}

}  // namespace riduve

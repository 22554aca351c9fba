// A one-shot outcome that many threads wait for: a value (nothing for
// Completion<void>) or an exception, set once by whoever produces it.
//
// Completion is a handle: copies share one outcome, so the producer and
// every waiter keep their own copy and none depends on another's lifetime.
// A waiter's wait ends when the outcome is set or when the waiting task is
// cancelled (or at its deadline); a waiter that gives up changes nothing
// for the producer or for the other waiters. This is the stand-in for a
// continuation that an asynchronous call resumes exactly once.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/runtime/clock.h"
#include "platform/runtime/condition.h"

namespace riduve {

namespace detail {
template <class T>
struct CompletionResult {
  using type = const T&;
};
template <>
struct CompletionResult<void> {
  using type = void;
};
}  // namespace detail

template <class T = void>
class Completion {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  // What wait() returns: a reference to the shared value (void for void).
  using Result = typename detail::CompletionResult<T>::type;

  // Deadlines of waitUntil() are instants of `clock`, which must outlive
  // every copy.
  explicit Completion(Clock& clock = Clock::system()) : state_(std::make_shared<State>(clock)) {}

  // Sets the value (no argument for void). The first outcome set wins:
  // returns true when this call set it, false (changing nothing) when the
  // completion already had one. Thread-safe.
  template <class... Args>
  bool succeed(Args&&... value) {
    return set([&](State& s) { s.value.emplace(std::forward<Args>(value)...); });
  }
  // Sets the exception that every wait rethrows. As succeed().
  bool fail(std::exception_ptr error) {
    return set([&](State& s) { s.error = std::move(error); });
  }
  // Runs `produce` and sets its result, or the exception it throws.
  template <class F>
  bool complete(F&& produce) {
    try {
      if constexpr (std::is_void_v<T>) {
        std::forward<F>(produce)();
        return succeed();
      } else {
        return succeed(std::forward<F>(produce)());
      }
    } catch (...) {
      return fail(std::current_exception());
    }
  }

  bool done() const {
    const std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  // Blocks until the outcome is set; returns the value (the reference stays
  // valid while any copy lives) or rethrows the exception. Throws
  // `Cancelled` when the waiting task is cancelled first; the outcome, once
  // set, wins over the waiter's cancellation.
  Result wait() const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->done; });
    return result();
  }

  // Like wait(), but gives up at `deadline`: returns false then, true when
  // the outcome is set (read it with wait(), which then does not block).
  bool waitUntil(Instant deadline) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.waitUntil(lock, deadline, [&] { return state_->done; });
  }

 private:
  struct State {
    explicit State(Clock& clock) : changed(clock) {}
    std::mutex mutex;
    Condition changed;
    bool done = false;
    std::optional<Stored> value;
    std::exception_ptr error;
  };

  template <class Set>
  bool set(Set&& assign) {
    {
      const std::lock_guard lock(state_->mutex);
      if (state_->done) return false;
      assign(*state_);
      state_->done = true;
    }
    state_->changed.notifyAll();
    return true;
  }

  // With the mutex held and the outcome set.
  Result result() const {
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return *state_->value;
  }

  std::shared_ptr<State> state_;
};

}  // namespace riduve

// Time for everything that waits: a continuous clock that keeps counting
// while the machine sleeps (CLOCK_BOOTTIME), the wall clock (CLOCK_REALTIME),
// sleeps that end early when the sleeping task is cancelled, and timers that
// run a function once the continuous clock reaches an instant.
//
// Code that measures or waits takes a `Clock&` (default `Clock::system()`),
// so tests can hand it a `ManualClock` and move time by hand instead of
// sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace riduve {

// CLOCK_BOOTTIME as a std::chrono clock.
struct ContinuousClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ContinuousClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

using Duration = std::chrono::nanoseconds;
using Instant = ContinuousClock::time_point;
using WallTime = std::chrono::system_clock::time_point;

namespace detail {
class TimerQueue;
}

// A scheduled function (see Clock::schedule). Move-only; destroying the
// handle cancels the timer, so a timer never outlives what it points to.
class [[nodiscard]] Timer {
 public:
  Timer() = default;
  ~Timer() { cancel(); }
  Timer(Timer&& other) noexcept : queue_(std::move(other.queue_)), at_(other.at_), id_(other.id_) {}
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Makes sure the function does not run: when it has not started, it never
  // will; when it is running on the timer thread, waits until it has
  // returned (except when called by the function itself). Idempotent; a
  // no-op once the function has run.
  void cancel();

 private:
  friend class Clock;
  Timer(std::shared_ptr<detail::TimerQueue> queue, Instant at, std::uint64_t id)
      : queue_(std::move(queue)), at_(at), id_(id) {}
  std::shared_ptr<detail::TimerQueue> queue_;  // null once cancelled or moved from
  Instant at_;
  std::uint64_t id_ = 0;
};

class Clock {
 public:
  Clock();
  virtual ~Clock();
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  // The continuous clock: monotonic, counts through system sleep.
  virtual Instant now() const = 0;
  // The wall clock, for times that are compared with dates from elsewhere.
  virtual WallTime wallNow() const = 0;

  // Blocks until now() >= `until` or `stop` is requested. Returns true when
  // the time was reached, false when stopped first. Returns at once (true)
  // when `until` is not in the future.
  virtual bool waitUntil(Instant until, std::stop_token stop) = 0;

  // Sleeps on behalf of the current task: like waitUntil with the task's
  // stop token (see task.h), throwing `Cancelled` when it is requested
  // before or during the sleep. `sleeper` names who sleeps (empty: nobody
  // in particular); it changes nothing about the sleep, but a test clock
  // tells sleepers apart by it.
  void sleepUntil(Instant until, std::string_view sleeper = {});
  void sleepFor(Duration duration, std::string_view sleeper = {}) { sleepUntil(now() + duration, sleeper); }

  // Runs `function` once, on this clock's timer thread, as soon as now()
  // has reached `at` (at once when `at` is not in the future). Timers due
  // together run in the order of their instants, then of scheduling. The
  // function runs with the task-local values of the scheduling thread
  // (including its stop token); it must be short and must not wait for
  // anything that another timer of this clock would bring about, since one
  // thread runs them all. An exception escaping it is logged and dropped.
  // Thread-safe. The timer thread runs while timers are pending: it starts
  // with a timer and ends once none is left.
  Timer schedule(Instant at, std::function<void()> function);

  // The process's real clocks. Never destroyed, so that sleeps may still
  // use it while the process exits; its timers, though, stop when the
  // process exits: from then on, none runs (see livesAsLongAsTheProcess).
  // A thread that forks must not hold what a running timer waits for, as
  // the fork waits for that timer to return.
  static Clock& system();

 protected:
  // waitUntil on behalf of a named sleeper (see sleepUntil). Clocks that
  // tell sleepers apart override it; the others just wait.
  virtual bool waitAsSleeper(Instant until, std::stop_token stop, std::string_view sleeper);
  // True when time passes on its own (the timer thread then wakes itself at
  // the next instant); false when only the clock's owner moves it, and
  // calls timeMoved() after every move.
  virtual bool passesByItself() const = 0;
  // Wakes the timer thread to run what is now due, and returns once every
  // timer due at `reached` has run (at once when called from a timer).
  void timeMoved(Instant reached);
  // Timers scheduled and neither run nor cancelled.
  std::size_t pendingTimers() const;
  // Blocks until pendingTimers() >= count, or for at most `patience` of
  // real time: returns false then.
  bool waitForPendingTimers(std::size_t count, Duration patience) const;
  // Stops and joins the timer thread; pending timers never run. A clock
  // whose now() becomes unusable in its destructor calls this first.
  void stopTimers();
  // For the one clock that lives as long as the process (called once, by
  // its constructor). Before each fork the timer thread ends, after the
  // timer it runs, and after the fork it starts again in the parent; the
  // child neither runs nor destroys the timers the parent had pending, and
  // starts a thread for its own. When the process exits, once its exit
  // handlers reach the one registered here, the thread ends for good and
  // no timer runs any more: their owners may be gone by then.
  void livesAsLongAsTheProcess();

 private:
  std::shared_ptr<detail::TimerQueue> timers_;
};

// A clock that moves only when told to, for tests.
//
// In `Mode::advance` a sleep does not block: it moves the clock to the end
// of the sleep itself, so single-threaded code that waits runs at once and
// the test reads back how long it "slept". In `Mode::block` a sleep blocks
// until another thread advances the clock far enough (or stops the sleeper);
// `waitForSleepers` lets that thread wait until the sleeper is parked.
// Advancing moves the continuous and the wall clock together.
//
// Where several threads sleep on the clock, a test tells them apart by the
// name each sleep carries (see Clock::sleepUntil) and waits for the sleep
// of the one it means, never for a count of everybody's sleeps, whose
// order is up to the scheduler.
//
// Timers fire only when the clock is moved (by advance(), or by a sleep in
// `Mode::advance`): the move returns once every timer it made due has run,
// so a test observes their effects right after advancing.
//
// The test's waits (waitForSleepers, waitForSleeps, waitForTimers) give up
// after `patience` of real time and throw std::runtime_error saying what
// never came, so a test that would hang fails instead.
class ManualClock final : public Clock {
 public:
  enum class Mode { advance, block };
  // Far beyond what any wait of a passing test needs, on any machine.
  static constexpr Duration kPatience = std::chrono::seconds(120);

  explicit ManualClock(Mode mode = Mode::advance, Duration patience = kPatience);
  ~ManualClock() override;

  Instant now() const override;
  WallTime wallNow() const override;
  bool waitUntil(Instant until, std::stop_token stop) override;

  void advance(Duration by);
  void setWall(WallTime wall);

  // Length of every sleep that was asked for, in order (until − now at the
  // moment of asking; sleeps that were already due are not recorded).
  std::vector<Duration> sleeps() const;
  // The same, of the sleeps named `sleeper` only.
  std::vector<Duration> sleeps(std::string_view sleeper) const;
  // Blocks until at least `count` threads are parked in waitUntil.
  void waitForSleepers(std::size_t count) const;
  // Blocks until at least `count` sleeps have been asked for in all (see
  // sleeps()). In `Mode::block` the sleeper that asked for the last one is
  // parked by then, unless the clock was moved past its end since: after a
  // move wakes a sleeper, this tells when it has gone back to sleep. Only
  // for a single sleeper: with more, wait for one by its name.
  void waitForSleeps(std::size_t count) const;
  // Blocks until at least `count` sleeps named `sleeper` have been asked
  // for; the last one's sleeper is parked as above.
  void waitForSleeps(std::string_view sleeper, std::size_t count) const;
  // Blocks until at least `count` timers are pending (scheduled, neither
  // run nor cancelled): a test's way to know that a thread has begun a wait
  // with a deadline (see condition.h) before it moves the clock.
  void waitForTimers(std::size_t count) const;

 protected:
  bool passesByItself() const override { return false; }
  bool waitAsSleeper(Instant until, std::stop_token stop, std::string_view sleeper) override;

 private:
  struct Sleep {
    Duration length;
    std::string sleeper;
  };

  std::size_t countOf(std::string_view sleeper) const;  // with mutex_ held
  // Waits for `ready` with mutex_ held by `lock`; after patience_, throws
  // saying what() never came.
  template <class Predicate, class Describe>
  void waitPatiently(std::unique_lock<std::mutex>& lock, Predicate ready, Describe what) const;

  Mode mode_;
  Duration patience_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  Instant now_;
  WallTime wall_;
  std::vector<Sleep> sleeps_;
  std::size_t sleepers_ = 0;
};

}  // namespace riduve

// Time for everything that waits: a continuous clock that keeps counting
// while the machine sleeps (CLOCK_BOOTTIME), the wall clock (CLOCK_REALTIME),
// and sleeps that end early when the sleeping task is cancelled.
//
// Code that measures or waits takes a `Clock&` (default `Clock::system()`),
// so tests can hand it a `ManualClock` and move time by hand instead of
// sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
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

class Clock {
 public:
  virtual ~Clock() = default;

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
  // before or during the sleep.
  void sleepUntil(Instant until);
  void sleepFor(Duration duration) { sleepUntil(now() + duration); }

  // The process's real clocks.
  static Clock& system();
};

// A clock that moves only when told to, for tests.
//
// In `Mode::advance` a sleep does not block: it moves the clock to the end
// of the sleep itself, so single-threaded code that waits runs at once and
// the test reads back how long it "slept". In `Mode::block` a sleep blocks
// until another thread advances the clock far enough (or stops the sleeper);
// `waitForSleepers` lets that thread wait until the sleeper is parked.
// Advancing moves the continuous and the wall clock together.
class ManualClock final : public Clock {
 public:
  enum class Mode { advance, block };

  explicit ManualClock(Mode mode = Mode::advance);
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  Instant now() const override;
  WallTime wallNow() const override;
  bool waitUntil(Instant until, std::stop_token stop) override;

  void advance(Duration by);
  void setWall(WallTime wall);

  // Length of every sleep that was asked for, in order (until − now at the
  // moment of asking; sleeps that were already due are not recorded).
  std::vector<Duration> sleeps() const;
  // Blocks until at least `count` threads are parked in waitUntil.
  void waitForSleepers(std::size_t count) const;

 private:
  Mode mode_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  Instant now_;
  WallTime wall_;
  std::vector<Duration> sleeps_;
  std::size_t sleepers_ = 0;
};

}  // namespace riduve

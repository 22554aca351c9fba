#include "platform/runtime/clock.h"

#include <time.h>

#include <algorithm>

#include "platform/runtime/task.h"

namespace riduve {

ContinuousClock::time_point ContinuousClock::now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

void Clock::sleepUntil(Instant until) {
  std::stop_token stop = currentStopToken();
  if (stop.stop_requested() || !waitUntil(until, stop)) throw Cancelled();
}

namespace {

class SystemClock final : public Clock {
 public:
  Instant now() const override { return ContinuousClock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }

  bool waitUntil(Instant until, std::stop_token stop) override {
    // The condition variable waits on the steady clock, which stops while
    // the machine sleeps; re-reading the continuous clock after every wake
    // keeps the sleep from ending early, at worst it ends a little late.
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    for (;;) {
      if (stop.stop_requested()) return false;
      Duration left = until - now();
      if (left <= Duration::zero()) return true;
      wake.wait_for(lock, stop, left, [] { return false; });
    }
  }
};

}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock(Mode mode)
    : mode_(mode),
      now_(Instant(std::chrono::hours(1000))),
      wall_(WallTime(std::chrono::seconds(1'800'000'000))) {}

Instant ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

WallTime ManualClock::wallNow() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

bool ManualClock::waitUntil(Instant until, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (stop.stop_requested()) return false;
  if (until <= now_) return true;
  sleeps_.push_back(until - now_);
  if (mode_ == Mode::advance) {
    wall_ += until - now_;
    now_ = until;
    changed_.notify_all();
    return true;
  }
  ++sleepers_;
  changed_.notify_all();
  bool reached = changed_.wait(lock, stop, [&] { return now_ >= until; });
  --sleepers_;
  return reached;
}

void ManualClock::advance(Duration by) {
  std::lock_guard lock(mutex_);
  now_ += by;
  wall_ += by;
  changed_.notify_all();
}

void ManualClock::setWall(WallTime wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

std::vector<Duration> ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void ManualClock::waitForSleepers(std::size_t count) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return sleepers_ >= count; });
}

}  // namespace riduve

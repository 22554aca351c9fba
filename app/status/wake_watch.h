// Noticing that the machine woke from sleep without a system bus: the
// monotonic clock stops while the machine sleeps and the wall clock does
// not, so a wall clock that ran well ahead of the monotonic one between two
// samples means the machine slept in between. (A user setting the clock
// forward by as much reads as a wake too; a spare refresh is harmless.)
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

namespace riduve {

class RiduveWakeDetector {
 public:
  // Less than this between the clocks is scheduling noise, not sleep.
  static constexpr std::chrono::seconds kJump{10};

  // One sample of both clocks; true when the machine slept since the last.
  bool observe(std::chrono::nanoseconds monotonic, std::chrono::system_clock::time_point wall);

 private:
  std::optional<std::chrono::nanoseconds> monotonic_;
  std::optional<std::chrono::system_clock::time_point> wall_;
};

// Samples CLOCK_MONOTONIC and the wall clock every `interval` on a thread
// of its own and calls `onWake` there after a sleep. Stops when destroyed.
class RiduveWakeWatch {
 public:
  struct Sample {
    std::chrono::nanoseconds monotonic;
    std::chrono::system_clock::time_point wall;
  };
  // Both clocks now.
  static Sample now();

  // `sample` reads the clocks (the system's unless given).
  RiduveWakeWatch(std::function<void()> onWake, std::chrono::milliseconds interval = std::chrono::seconds(2),
                  std::function<Sample()> sample = now);
  ~RiduveWakeWatch() = default;
  RiduveWakeWatch(const RiduveWakeWatch&) = delete;
  RiduveWakeWatch& operator=(const RiduveWakeWatch&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace riduve

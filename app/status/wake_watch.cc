/*
 * Samples two clocks on a background thread and reports a wake when the wall clock has gained too
 * much on the monotonic one.
 */
#include "app/status/wake_watch.h"

#include <time.h>

#include <condition_variable>
#include <mutex>

namespace riduve {

bool RiduveWakeDetector::observe(std::chrono::nanoseconds monotonic, std::chrono::system_clock::time_point wall) {
  // The first sample has nothing to compare with and gives false. Steps of 2 s monotonic and 3602
  // s wall differ by 3600 s, a wake; 2 s and 12 s differ by exactly kJump, which is not.
  const bool woke = monotonic_ && wall_ && (wall - *wall_) - (monotonic - *monotonic_) > kJump;
  monotonic_ = monotonic;
  wall_ = wall;
  return woke;
}

RiduveWakeWatch::Sample RiduveWakeWatch::now() {
  timespec monotonic {};
  ::clock_gettime(CLOCK_MONOTONIC, &monotonic);
  return {std::chrono::seconds(monotonic.tv_sec) + std::chrono::nanoseconds(monotonic.tv_nsec),
          std::chrono::system_clock::now()};
}

RiduveWakeWatch::RiduveWakeWatch(std::function<void()> onWake, std::chrono::milliseconds interval,
                                 std::function<Sample()> sample)
    : thread_([onWake = std::move(onWake), interval, sample = std::move(sample)](std::stop_token stop) {
        RiduveWakeDetector detector;
        std::mutex mutex;
        std::condition_variable_any wake;
        while (!stop.stop_requested()) {
          const Sample now = sample();
          if (detector.observe(now.monotonic, now.wall)) onWake();
          std::unique_lock lock(mutex);
          // The predicate is never true, so this is a sleep of one interval that a stop request
          // cuts short.
          wake.wait_for(lock, stop, interval, [] { return false; });
        }
      }) {}

}  // namespace riduve

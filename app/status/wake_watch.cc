#include "app/status/wake_watch.h"

#include <time.h>

#include <condition_variable>
#include <mutex>

namespace riduve {

bool RiduveWakeDetector::observe(std::chrono::nanoseconds monotonic, std::chrono::system_clock::time_point wall) {
  const bool woke = monotonic_ && wall_ && (wall - *wall_) - (monotonic - *monotonic_) > kJump;
  monotonic_ = monotonic;
  wall_ = wall;
  return woke;
}

RiduveWakeWatch::RiduveWakeWatch(std::function<void()> onWake, std::chrono::milliseconds interval)
    : thread_([onWake = std::move(onWake), interval](std::stop_token stop) {
        RiduveWakeDetector detector;
        std::mutex mutex;
        std::condition_variable_any wake;
        while (!stop.stop_requested()) {
          timespec now {};
          ::clock_gettime(CLOCK_MONOTONIC, &now);
          const auto monotonic = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
          if (detector.observe(monotonic, std::chrono::system_clock::now())) onWake();
          std::unique_lock lock(mutex);
          wake.wait_for(lock, stop, interval, [] { return false; });
        }
      }) {}

}  // namespace riduve

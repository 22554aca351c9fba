#include "app/status/wake_watch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace riduve {
namespace {

using std::chrono::seconds;

TEST(WakeDetector, AWallClockRunningAheadOfTheMonotonicOneIsASleep) {
  const auto wall = std::chrono::system_clock::time_point(seconds(1'800'000'000));
  struct Case {
    const char* what;
    seconds monotonicStep;
    seconds wallStep;
    bool woke;
  };
  const Case cases[] = {
      {"both ran alike", seconds(2), seconds(2), false},
      {"noise below the threshold", seconds(2), seconds(12), false},
      {"slept an hour", seconds(2), seconds(3602), true},
      {"wall clock set back", seconds(2), seconds(-3600), false},
  };
  for (const auto& c : cases) {
    RiduveWakeDetector detector;
    EXPECT_FALSE(detector.observe(seconds(100), wall)) << c.what;
    EXPECT_EQ(detector.observe(seconds(100) + c.monotonicStep, wall + c.wallStep), c.woke) << c.what;
    // Each sample compares with the one before only.
    EXPECT_FALSE(detector.observe(seconds(100) + c.monotonicStep + seconds(2), wall + c.wallStep + seconds(2)))
        << c.what;
  }
}

TEST(WakeWatch, StopsWhenDestroyed) {
  int wakes = 0;
  { RiduveWakeWatch watch([&] { ++wakes; }, std::chrono::milliseconds(1)); }
  EXPECT_EQ(wakes, 0);
}

// Without logind the watch is what notices a wake: one sleep between two
// samples is one wake, however many samples follow.
TEST(WakeWatch, OneSleepBetweenSamplesIsOneWake) {
  std::mutex mutex;
  std::condition_variable changed;
  int samples = 0;
  int wakes = 0;
  const auto wall = std::chrono::system_clock::time_point(seconds(1'800'000'000));
  auto sample = [&] {
    std::lock_guard lock(mutex);
    const int n = samples++;
    changed.notify_all();
    // The third sample comes an hour of wall time after the second.
    return RiduveWakeWatch::Sample{seconds(100 + 2 * n), wall + seconds(2 * n) + (n >= 2 ? seconds(3600) : seconds(0))};
  };
  {
    RiduveWakeWatch watch(
        [&] {
          std::lock_guard lock(mutex);
          ++wakes;
        },
        std::chrono::milliseconds(1), sample);
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return samples >= 6; });
  }
  EXPECT_EQ(wakes, 1);
}

}  // namespace
}  // namespace riduve

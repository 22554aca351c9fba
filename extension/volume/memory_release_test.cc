#include "extension/volume/memory_release.h"

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace riduve {
namespace {

using std::chrono::seconds;

class MemoryReleaseTest : public ::testing::Test {
 protected:
  // Records the clock's time of each release.
  RiduveMemoryRelease::Release recording() {
    return [this] {
      {
        const std::lock_guard lock(mutex);
        releasedAt.push_back(std::chrono::duration_cast<seconds>(clock.now() - start));
      }
      changed.notify_all();
    };
  }
  // The releases so far, once there are at least `count` (they run on a
  // thread of the release's own).
  std::vector<seconds> released(std::size_t count = 0) {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, ManualClock::kPatience, [&] { return releasedAt.size() >= count; }))
        << "no release " << count;
    return releasedAt;
  }

  ManualClock clock;
  const Instant start = clock.now();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<seconds> releasedAt;  // guarded by mutex
};

TEST_F(MemoryReleaseTest, ReleasesOnceAQuietPeriodFollowsWorkAndNeverWhileIdle) {
  RiduveMemoryRelease memory(clock, recording());
  clock.advance(seconds(60));
  EXPECT_TRUE(released().empty()) << "nothing was done";

  memory.busy();
  memory.busy();
  clock.advance(seconds(4));
  EXPECT_TRUE(released().empty());
  clock.advance(seconds(1));
  EXPECT_EQ(released(1), std::vector<seconds>{seconds(65)});
  clock.advance(seconds(600));

  // Work after a release starts the next quiet period.
  memory.busy();
  clock.advance(RiduveMemoryRelease::kQuiet);
  EXPECT_EQ(released(2), (std::vector<seconds>{seconds(65), seconds(670)}))
      << "an idle volume is released once, not again and again";
}

TEST_F(MemoryReleaseTest, WorkThatGoesOnHoldsTheReleaseBackUntilItStops) {
  RiduveMemoryRelease memory(clock, recording());
  // Work every 2 s for a minute, then quiet.
  for (int second = 0; second <= 60; ++second) {
    if (second % 2 == 0) memory.busy();
    clock.advance(seconds(1));
  }
  clock.advance(seconds(3));
  EXPECT_TRUE(released().empty());
  clock.advance(seconds(1));
  EXPECT_EQ(released(1), std::vector<seconds>{seconds(60) + RiduveMemoryRelease::kQuiet});
}

TEST_F(MemoryReleaseTest, NothingIsReleasedOnceStopped) {
  RiduveMemoryRelease memory(clock, recording());
  memory.busy();
  memory.stop();
  memory.busy();
  clock.advance(seconds(60));
  memory.stop();
  EXPECT_TRUE(released().empty());
}

TEST_F(MemoryReleaseTest, StopWaitsForTheReleaseUnderWay) {
  std::latch started(1);
  std::latch letGo(1);
  std::atomic<bool> ended = false;
  auto memory = std::make_unique<RiduveMemoryRelease>(clock, [&] {
    started.count_down();
    letGo.wait();
    ended = true;
  });
  memory->busy();
  clock.advance(RiduveMemoryRelease::kQuiet);
  started.wait();
  std::jthread stopping([&] {
    memory.reset();
    // What the release uses may go as soon as the release is gone.
    EXPECT_TRUE(ended);
  });
  letGo.count_down();
}

}  // namespace
}  // namespace riduve

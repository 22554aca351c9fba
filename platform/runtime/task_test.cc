/*
 * Checks how a task hands its value, exception or cancellation to those who wait on it or join it,
 * and what becomes of the work when its handle is destroyed, replaced or dropped from inside.
 * Where cancellation must meet a task in mid-work, the body sleeps for 1h on a ManualClock in
 * block mode and waitForSleepers(1) holds the test until it is parked. Other tests hold the body
 * at a latch until the test has set up the situation it checks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

namespace riduve {
namespace {

using namespace std::chrono_literals;

TEST(TaskTest, TheValueReachesEveryWaiterAndTheJoiner) {
  std::latch release(1);
  Task<int> task = startTask([&] {
    release.wait();
    return 42;
  });
  std::vector<int> seen(3);
  std::vector<std::jthread> waiters;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each waiter writes only its own element, so `seen` needs no lock.
    waiters.emplace_back([&seen, i, outcome = task.outcome()] { seen[i] = outcome.wait(); });
  }
  release.count_down();
  EXPECT_EQ(task.join(), 42);
  // Destroying the jthreads joins them, so the three elements are written before they are
  // compared.
  waiters.clear();
  EXPECT_EQ(seen, std::vector<int>(3, 42));
  EXPECT_TRUE(task.done());
}

TEST(TaskTest, AnEscapingExceptionGoesToWaitersAndJoinerInsteadOfEndingTheProcess) {
  Task<> task = startTask([] { throw std::runtime_error("upload failed"); });
  EXPECT_THROW(task.wait(), std::runtime_error);
  EXPECT_THROW(task.join(), std::runtime_error);
  EXPECT_THROW(task.join(), std::runtime_error);  // joined: the outcome stays
  EXPECT_FALSE(task.joinable());
}

TEST(TaskTest, DestroyingTheHandleCancelsTheTaskAndWaitsForItsEnd) {
  ManualClock clock(ManualClock::Mode::block);
  std::atomic<bool> ended{false};
  {
    Task<> task = startTask([&] {
      try {
        clock.sleepFor(1h);
      } catch (const Cancelled&) {
      }
      ended = true;
    });
    clock.waitForSleepers(1);
  }
  EXPECT_TRUE(ended);
}

TEST(TaskTest, ReplacingAHandleStopsAndJoinsTheTaskItHeld) {
  ManualClock clock(ManualClock::Mode::block);
  std::atomic<bool> firstEnded{false};
  Task<> task = startTask([&] {
    try {
      clock.sleepFor(1h);
    } catch (const Cancelled&) {
      firstEnded = true;
    }
  });
  clock.waitForSleepers(1);
  task = startTask([] {});
  EXPECT_TRUE(firstEnded);
  task.join();
}

TEST(TaskTest, ACancelledTaskHandsCancelledToItsJoiner) {
  ManualClock clock(ManualClock::Mode::block);
  Task<> task = startTask([&] { clock.sleepFor(1h); });
  clock.waitForSleepers(1);
  task.cancel();
  EXPECT_THROW(task.join(), Cancelled);
}

TEST(TaskTest, AWaiterThatIsCancelledDoesNotCancelTheTask) {
  std::latch release(1);
  Task<int> worker = startTask([&] {
    release.wait();
    // Gives 1 only if the waiter's cancellation did not spread to this task.
    return isCancelled() ? 0 : 1;
  });
  Task<int> waiter = startTask([outcome = worker.outcome()] { return outcome.wait(); });
  waiter.cancel();
  EXPECT_THROW(waiter.join(), Cancelled);
  release.count_down();
  EXPECT_EQ(worker.join(), 1);
}

TEST(TaskTest, ATaskThatDropsItsOwnHandleEndsInsteadOfWaitingForItself) {
  std::mutex mutex;
  std::optional<Task<>> slot;
  std::latch started(1), dropped(1);
  {
    const std::lock_guard lock(mutex);
    slot = startTask([&] {
      started.wait();
      std::optional<Task<>> own;
      {
        const std::lock_guard lock(mutex);
        own = std::move(slot);
        // A moved-from optional still has a value, so only the reset makes has_value() false.
        slot.reset();
      }
      // Destroys the handle on the task's own thread; if that joined, `dropped` would never count
      // down and the test would hang.
      own.reset();
      dropped.count_down();
    });
  }
  started.count_down();
  dropped.wait();
  const std::lock_guard lock(mutex);
  EXPECT_FALSE(slot.has_value());
}

}  // namespace
}  // namespace riduve

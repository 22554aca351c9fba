/*
 * Checks the ways a wait can end, by readiness, by cancellation of the waiting task or at a
 * deadline, first on Condition through a small flag and then on Completion, which is built on it.
 * Time moves when a test advances its ManualClock, so hour-long deadlines cost no real time. Where
 * a deadline is pending, the test waits for the waiter's timer to be registered before it acts.
 * Elsewhere a latch shows that a waiter has started, though not that it is blocked yet.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/completion.h"
#include "platform/runtime/condition.h"
#include "platform/runtime/task.h"

namespace riduve {
namespace {

using namespace std::chrono_literals;

// An actor's state as the tests wait on it.
struct Flag {
  explicit Flag(Clock& clock) : changed(clock) {}
  void set() {
    {
      // Changing the value under the mutex keeps the change from falling between a waiter's check
      // of the predicate and its going to sleep, where the notification would be lost.
      const std::lock_guard lock(mutex);
      value = true;
    }
    changed.notifyAll();
  }
  std::mutex mutex;
  Condition changed;
  bool value = false;
};

// Binds a fresh stop token as the current task's for the scope.
struct CancellableScope {
  // Declared before the scope because members are initialized in order and the scope's initializer
  // takes its token from this source.
  std::stop_source source;
  TaskLocal<std::stop_token>::Scope token{currentStopTokenLocal(), source.get_token()};
};

TEST(ConditionTest, AWaitEndsWhenTheStateIsReady) {
  ManualClock clock(ManualClock::Mode::block);
  Flag flag(clock);
  // The setter may run before or after the wait begins; both orders pass, since wait() checks the
  // predicate before blocking.
  std::jthread setter([&] { flag.set(); });
  std::unique_lock lock(flag.mutex);
  flag.changed.wait(lock, [&] { return flag.value; });
  EXPECT_TRUE(lock.owns_lock());
}

TEST(ConditionTest, CancellingTheWaitingTaskThrowsWithTheLockHeld) {
  ManualClock clock(ManualClock::Mode::block);
  Flag flag(clock);
  std::latch waiting(1);
  std::atomic<bool> threw{false}, held{false};
  Task<> waiter = startTask([&] {
    // Outside the try block, so the handler can still ask whether the lock is held.
    std::unique_lock lock(flag.mutex);
    try {
      waiting.count_down();
      flag.changed.wait(lock, [&] { return flag.value; });
    } catch (const Cancelled&) {
      threw = true;
      held = lock.owns_lock();
    }
  });
  waiting.wait();
  // The cancellation may arrive before wait() looks at the stop token or while it blocks; either
  // way it throws Cancelled.
  waiter.cancel();
  waiter.join();
  EXPECT_TRUE(threw);
  EXPECT_TRUE(held);
}

TEST(ConditionTest, ReadinessWinsOverCancellationAndAnExpiredDeadline) {
  ManualClock clock;
  Flag flag(clock);
  flag.value = true;
  CancellableScope task;
  task.source.request_stop();
  std::unique_lock lock(flag.mutex);
  EXPECT_NO_THROW(flag.changed.wait(lock, [&] { return flag.value; }));
  EXPECT_TRUE(flag.changed.waitUntil(lock, clock.now() - 1s, [&] { return flag.value; }));
  // With the flag cleared, the same cancelled task now throws, which proves the cancellation was
  // in force during the two calls above.
  flag.value = false;
  EXPECT_THROW(flag.changed.wait(lock, [&] { return flag.value; }), Cancelled);
}

TEST(ConditionTest, TheDeadlineEndsTheWaitOnlyWhenTheClockGetsThere) {
  ManualClock clock(ManualClock::Mode::block);
  Flag flag(clock);
  const Instant deadline = clock.now() + 10s;
  std::atomic<bool> returned{false};
  // Starts true so that the false expected below can only have come from waitUntil().
  bool ready = true;
  std::jthread waiter([&] {
    std::unique_lock lock(flag.mutex);
    ready = flag.changed.waitUntil(lock, deadline, [&] { return flag.value; });
    returned = true;
  });
  // Without this the clock could reach the deadline before the waiter read it, and the wait would
  // return early without using its timer.
  clock.waitForTimers(1);
  clock.advance(9s);  // the deadline's timer has not fired: the waiter cannot have returned
  EXPECT_FALSE(returned);
  clock.advance(1s);
  waiter.join();
  EXPECT_FALSE(ready);
  EXPECT_TRUE(clock.sleeps().empty());  // the wait never moved the clock
}

TEST(ConditionTest, APassedDeadlineReturnsAtOnceAndAReadyWaitLeavesNoTimer) {
  ManualClock clock(ManualClock::Mode::block);
  Flag flag(clock);
  std::unique_lock lock(flag.mutex);
  // A deadline equal to the current time already counts as passed.
  EXPECT_FALSE(flag.changed.waitUntil(lock, clock.now(), [&] { return flag.value; }));
  lock.unlock();
  std::jthread setter([&] {
    // The timer is registered with the mutex held, so set() cannot change the value until the wait
    // has released it.
    clock.waitForTimers(1);
    flag.set();
  });
  lock.lock();
  EXPECT_TRUE(flag.changed.waitUntil(lock, clock.now() + 1h, [&] { return flag.value; }));
  lock.unlock();
  setter.join();
  // Goes past the 1h deadline: the timer's callback refers to a stop source local to waitUntil(),
  // so it must not outlive that call.
  clock.advance(2h);
  // Nothing left to fire, nothing fired into a finished wait.
}

TEST(ConditionTest, CancellationEndsAWaitWithADeadline) {
  ManualClock clock(ManualClock::Mode::block);
  Flag flag(clock);
  Task<> waiter = startTask([&] {
    std::unique_lock lock(flag.mutex);
    flag.changed.waitUntil(lock, clock.now() + 1h, [&] { return flag.value; });
  });
  clock.waitForTimers(1);
  waiter.cancel();
  // The clock never moved, so only the cancellation can have ended the wait; the exception leaves
  // the task body and join() rethrows it.
  EXPECT_THROW(waiter.join(), Cancelled);
}

TEST(CompletionTest, TheFirstOutcomeWinsAndEveryWaiterSeesIt) {
  Completion<std::string> name;
  std::latch started(4);
  std::vector<std::jthread> waiters;
  std::vector<std::string> seen(4);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread waits on its own copy of the handle and writes its own element, so `seen` needs
    // no lock.
    waiters.emplace_back([&, i, name] {
      started.count_down();
      seen[i] = name.wait();
    });
  }
  started.wait();
  EXPECT_TRUE(name.succeed("first"));
  EXPECT_FALSE(name.succeed("second"));
  EXPECT_FALSE(name.fail(std::make_exception_ptr(std::runtime_error("late"))));
  // Destroying the jthreads joins them, so every element is written before it is read.
  waiters.clear();
  EXPECT_EQ(seen, std::vector<std::string>(4, "first"));
  EXPECT_TRUE(name.done());
}

TEST(CompletionTest, AnExceptionIsRethrownToEveryWaiter) {
  Completion<> done;
  // True means that this call set the outcome, even though the outcome is an exception.
  EXPECT_TRUE(done.complete([] { throw std::runtime_error("producer failed"); }));
  EXPECT_THROW(done.wait(), std::runtime_error);
  EXPECT_THROW(done.wait(), std::runtime_error);
  Completion<int> value;
  EXPECT_TRUE(value.complete([] { return 7; }));
  EXPECT_EQ(value.wait(), 7);
}

TEST(CompletionTest, AWaiterThatIsCancelledLeavesTheProducerAndOtherWaitersAlone) {
  Completion<int> result;
  std::latch started(1);
  Task<> gaveUp = startTask([&] {
    started.count_down();
    result.wait();
  });
  Task<int> stays = startTask([result] { return result.wait() + 1; });
  started.wait();
  gaveUp.cancel();
  EXPECT_THROW(gaveUp.join(), Cancelled);
  EXPECT_FALSE(result.done());
  EXPECT_TRUE(result.succeed(41));
  // The surviving waiter adds one to the value: 41 + 1 = 42.
  EXPECT_EQ(stays.join(), 42);
}

TEST(CompletionTest, AWaitWithADeadlineGivesUpWhenTheClockGetsThere) {
  ManualClock clock(ManualClock::Mode::block);
  Completion<int> result(clock);
  const Instant deadline = clock.now() + 60s;
  Task<bool> waiter = startTask([result, deadline] { return result.waitUntil(deadline); });
  clock.waitForTimers(1);
  clock.advance(60s);
  EXPECT_FALSE(waiter.join());
  EXPECT_TRUE(result.succeed(1));
  EXPECT_TRUE(result.waitUntil(deadline));  // set: no wait, the deadline no longer matters
  EXPECT_EQ(result.wait(), 1);
}

}  // namespace
}  // namespace riduve

/*
 * Checks how task-local values and cancellation travel between threads, and how the manual and
 * system clocks wait. Scopes bind values on one thread; startTask or TaskValues carries them to
 * another. The cancellation tests bind a stop token as the current one, park a child in a blocking
 * ManualClock and wait for it to register as a sleeper before stopping anything.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

namespace riduve {
namespace {

using namespace std::chrono_literals;

const TaskLocal<std::string>& label() {
  // One shared instance, so every test uses the same slot id; each thread still has its own
  // bindings for it.
  static const TaskLocal<std::string> local("none");
  return local;
}

TEST(TaskLocalTest, InnermostBindingWinsAndScopesRestoreOnExit) {
  EXPECT_EQ(label().get(), "none");
  {
    TaskLocal<std::string>::Scope outer(label(), "outer");
    EXPECT_EQ(label().get(), "outer");
    {
      TaskLocal<std::string>::Scope inner(label(), "inner");
      EXPECT_EQ(label().get(), "inner");
    }
    EXPECT_EQ(label().get(), "outer");
  }
  EXPECT_EQ(label().get(), "none");
}

TEST(TaskLocalTest, PlainThreadsInheritNothing) {
  TaskLocal<std::string>::Scope bound(label(), "parent");
  std::string seen;
  std::thread([&] { seen = label().get(); }).join();
  EXPECT_EQ(seen, "none");
}

TEST(TaskLocalTest, StartTaskHandsOnValuesAndBindingsInTheChildStayThere) {
  TaskLocal<std::string>::Scope bound(label(), "parent");
  std::string seen, rebound;
  startTask([&] {
    seen = label().get();
    TaskLocal<std::string>::Scope child(label(), "child");
    rebound = label().get();
  }).join();
  EXPECT_EQ(seen, "parent");
  EXPECT_EQ(rebound, "child");
  EXPECT_EQ(label().get(), "parent");
}

TEST(TaskLocalTest, CapturedValuesCanBeInstalledOnAnotherThread) {
  // The binding ends with the lambda, but the captured values share ownership of the string, so it
  // can be installed later.
  TaskValues values = [] {
    TaskLocal<std::string>::Scope bound(label(), "captured");
    return TaskValues::capture();
  }();
  EXPECT_EQ(label().get(), "none");
  std::string seen;
  std::thread([&] {
    TaskValues::Scope scope(values);
    seen = label().get();
  }).join();
  EXPECT_EQ(seen, "captured");
}

TEST(CancellationTest, ChildTaskIsCancelledWithItsParent) {
  ManualClock clock(ManualClock::Mode::block);
  auto parent = std::make_unique<std::stop_source>();
  bool cancelled = false;
  Task<> child;
  {
    // Bound only while startTask runs: the child links to the parent's token at its start, so the
    // link outlasts this scope.
    TaskLocal<std::stop_token>::Scope token(currentStopTokenLocal(), parent->get_token());
    child = startTask([&] {
      try {
        clock.sleepFor(1h);
      } catch (const Cancelled&) {
        cancelled = true;
      }
    });
  }
  clock.waitForSleepers(1);
  parent->request_stop();
  child.join();
  EXPECT_TRUE(cancelled);
}

TEST(CancellationTest, StoppingTheChildDoesNotCancelTheParent) {
  auto parent = std::make_unique<std::stop_source>();
  TaskLocal<std::stop_token>::Scope token(currentStopTokenLocal(), parent->get_token());
  ManualClock clock(ManualClock::Mode::block);
  Task<> child = startTask([&] {
    try {
      clock.sleepFor(1h);
    } catch (const Cancelled&) {
    }
  });
  clock.waitForSleepers(1);
  child.cancel();
  child.join();
  // Reads the parent's token, still bound here; a stop passes from parent to child and not back.
  EXPECT_FALSE(isCancelled());
}

TEST(ManualClockTest, AdvanceModeSleepsMoveTimeAndAreRecorded) {
  ManualClock clock;
  Instant start = clock.now();
  WallTime wall = clock.wallNow();
  clock.sleepFor(7s);
  clock.sleepUntil(start);  // already due: neither waits nor is recorded
  EXPECT_EQ(clock.now() - start, 7s);
  EXPECT_EQ(clock.wallNow() - wall, 7s);
  EXPECT_EQ(clock.sleeps(), std::vector<Duration>{Duration(7s)});
}

TEST(ManualClockTest, BlockModeSleeperWakesOnlyWhenTimeIsReached) {
  ManualClock clock(ManualClock::Mode::block);
  Instant until = clock.now() + 10s;
  std::atomic<bool> woke{false};
  std::jthread sleeper([&](std::stop_token stop) { woke = clock.waitUntil(until, stop); });
  clock.waitForSleepers(1);
  // 9s of the 10s is not enough; the further 1s reaches `until` exactly, which counts as due.
  clock.advance(9s);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
}

TEST(ManualClockTest, CancelledBeforeSleepingThrowsWithoutWaiting) {
  ManualClock clock;
  auto stop = std::make_unique<std::stop_source>();
  stop->request_stop();
  TaskLocal<std::stop_token>::Scope token(currentStopTokenLocal(), stop->get_token());
  // The advance-mode clock would otherwise return at once and record 1s, so the empty list shows
  // the stop is checked first.
  EXPECT_THROW(clock.sleepFor(1s), Cancelled);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(SystemClockTest, ContinuousClockAdvancesAndSleepEndsOnStop) {
  Clock& clock = Clock::system();
  Instant a = clock.now();
  // False means the wait ended by the stop, not by the hour passing.
  std::jthread sleeper([&](std::stop_token stop) { EXPECT_FALSE(clock.waitUntil(clock.now() + 1h, stop)); });
  std::this_thread::sleep_for(10ms);
  sleeper.request_stop();
  sleeper.join();
  EXPECT_GT(clock.now(), a);
  // A default stop_token can never stop, so this wait ends by time.
  EXPECT_TRUE(clock.waitUntil(clock.now() + 1ms, std::stop_token()));
}

}  // namespace
}  // namespace riduve

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/completion.h"
#include "platform/runtime/task.h"

namespace riduve {
namespace {

using namespace std::chrono_literals;

// How long a test waits for a timer to run before it fails: far beyond
// what a passing run needs, so that only a timer that never runs fails.
constexpr Duration kPatience = ManualClock::kPatience;

// What timers have run, in order; written on the timer thread.
class Record {
 public:
  std::function<void()> add(std::string name) {
    return [this, name] {
      const std::lock_guard lock(mutex_);
      names_.push_back(name);
    };
  }
  std::vector<std::string> names() const {
    const std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

TEST(TimerTest, WaitingForSleepsTellsWhenAWokenSleeperSleepsAgain) {
  ManualClock clock(ManualClock::Mode::block);
  Task<> sleeper = startTask([&] {
    for (;;) clock.sleepFor(1s);
  });
  clock.waitForSleeps(1);
  for (std::size_t woken = 1; woken <= 3; ++woken) {
    clock.advance(1s);
    clock.waitForSleeps(woken + 1);
  }
  EXPECT_EQ(clock.sleeps(), std::vector<Duration>(4, 1s));
  sleeper.cancel();
  EXPECT_THROW(sleeper.join(), Cancelled);
}

TEST(TimerTest, SleepersAreToldApartByTheNameTheirSleepsCarry) {
  ManualClock clock(ManualClock::Mode::block);
  Task<> fast = startTask([&] {
    for (;;) clock.sleepFor(1s, "fast");
  });
  Task<> slow = startTask([&] {
    for (;;) clock.sleepFor(3s, "slow");
  });
  clock.waitForSleeps("fast", 1);
  clock.waitForSleeps("slow", 1);
  for (std::size_t woken = 1; woken <= 3; ++woken) {
    clock.advance(1s);
    clock.waitForSleeps("fast", woken + 1);
  }
  clock.waitForSleeps("slow", 2);  // woken at 3 s
  EXPECT_EQ(clock.sleeps("fast"), std::vector<Duration>(4, 1s));
  EXPECT_EQ(clock.sleeps("slow"), std::vector<Duration>(2, 3s));
  EXPECT_TRUE(clock.sleeps("other").empty());
  EXPECT_EQ(clock.sleeps().size(), 6u);
  fast.cancel();
  slow.cancel();
  EXPECT_THROW(fast.join(), Cancelled);
  EXPECT_THROW(slow.join(), Cancelled);
}

TEST(TimerTest, AWaitForWhatNeverComesFailsSayingWhatItWaitedFor) {
  constexpr auto kShort = 10ms;
  ManualClock clock(ManualClock::Mode::block, kShort);
  Task<> sleeper = startTask([&] { clock.sleepFor(1s, "named"); });
  // The clock's patience is short for the failures below, not for the
  // machine to start the sleeper: that wait is retried up to the usual
  // patience.
  for (auto waited = 0ms;; waited += kShort) {
    try {
      clock.waitForSleeps("named", 1);
      break;
    } catch (const std::runtime_error&) {
      ASSERT_LT(waited, ManualClock::kPatience) << "the sleeper never slept";
    }
  }
  const auto failure = [](const std::function<void()>& wait) -> std::string {
    try {
      wait();
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "no failure";
  };
  EXPECT_EQ(failure([&] { clock.waitForSleeps("named", 2); }),
            "ManualClock: sleep 2 of \"named\" (1 asked for) did not come within 10 ms of real time");
  EXPECT_EQ(failure([&] { clock.waitForSleepers(2); }),
            "ManualClock: parked sleeper 2 (1 parked) did not come within 10 ms of real time");
  EXPECT_EQ(failure([&] { clock.waitForTimers(1); }),
            "ManualClock: pending timer 1 (0 pending) did not come within 10 ms of real time");
  clock.advance(1s);
  sleeper.join();
}

TEST(TimerTest, AdvanceRunsWhatBecameDueInOrderOfInstantThenScheduling) {
  ManualClock clock;
  Record ran;
  const Instant start = clock.now();
  Timer late = clock.schedule(start + 10s, ran.add("late"));
  Timer first = clock.schedule(start + 5s, ran.add("first"));
  Timer second = clock.schedule(start + 5s, ran.add("second"));
  clock.advance(4s);
  EXPECT_TRUE(ran.names().empty());
  clock.advance(1s);  // returns once both due timers have run
  EXPECT_EQ(ran.names(), (std::vector<std::string>{"first", "second"}));
  clock.advance(1h);
  EXPECT_EQ(ran.names(), (std::vector<std::string>{"first", "second", "late"}));
}

TEST(TimerTest, SleepingInAdvanceModeMovesTimeAndFiresTimers) {
  ManualClock clock;
  Record ran;
  Timer timer = clock.schedule(clock.now() + 3s, ran.add("retry"));
  clock.sleepFor(3s);
  EXPECT_EQ(ran.names(), std::vector<std::string>{"retry"});
}

TEST(TimerTest, CancelledOrDroppedTimersNeverRun) {
  ManualClock clock;
  Record ran;
  Timer cancelled = clock.schedule(clock.now() + 1s, ran.add("cancelled"));
  { Timer dropped = clock.schedule(clock.now() + 1s, ran.add("dropped")); }
  Timer kept = clock.schedule(clock.now() + 1s, ran.add("kept"));
  Timer moved = clock.schedule(clock.now() + 1s, ran.add("moved"));
  Timer replaced = clock.schedule(clock.now() + 1s, ran.add("replaced"));
  replaced = std::move(moved);  // cancels what `replaced` held
  cancelled.cancel();
  cancelled.cancel();
  clock.advance(1s);
  EXPECT_EQ(ran.names(), (std::vector<std::string>{"kept", "moved"}));
  kept.cancel();  // already run: nothing to do
}

TEST(TimerTest, ATimerAlreadyDueRunsWithoutTheClockMoving) {
  ManualClock clock;
  Completion<> fired;
  Timer timer = clock.schedule(clock.now() - 1s, [fired]() mutable { fired.succeed(); });
  EXPECT_TRUE(fired.waitUntil(Clock::system().now() + kPatience)) << "the due timer never ran";
}

TEST(TimerTest, CancelWaitsForARunningTimerToReturn) {
  ManualClock clock;
  Completion<> started, cancelled;
  std::latch release(1);
  std::atomic<bool> finished{false};
  Timer timer = clock.schedule(clock.now() + 1s, [&, started]() mutable {
    started.succeed();
    release.wait();
    finished = true;
  });
  std::jthread advancing([&] { clock.advance(1s); });
  EXPECT_TRUE(started.waitUntil(Clock::system().now() + kPatience)) << "the timer never ran";
  std::jthread cancelling([&, cancelled]() mutable {
    timer.cancel();
    EXPECT_TRUE(finished);
    cancelled.succeed();
  });
  release.count_down();
  EXPECT_TRUE(cancelled.waitUntil(Clock::system().now() + kPatience)) << "the cancel never returned";
}

TEST(TimerTest, RunsWithTheSchedulersTaskValuesAndSurvivesAThrowingTimer) {
  static const TaskLocal<std::string> label("none");
  ManualClock clock;
  std::string seen;
  Timer throwing, reading;
  {
    TaskLocal<std::string>::Scope bound(label, "scheduler");
    throwing = clock.schedule(clock.now() + 1s, [] { throw std::runtime_error("timer failed"); });
    reading = clock.schedule(clock.now() + 1s, [&] { seen = label.get(); });
  }
  clock.advance(1s);
  EXPECT_EQ(seen, "scheduler");
}

TEST(TimerTest, AHandleMayOutliveItsClock) {
  Record ran;
  Timer timer;
  {
    ManualClock clock;
    timer = clock.schedule(clock.now() + 1s, ran.add("never"));
  }
  timer.cancel();
  EXPECT_TRUE(ran.names().empty());
}

TEST(TimerTest, TheSystemClockRunsDueTimers) {
  Completion<> fired;
  Timer timer = Clock::system().schedule(Clock::system().now() + 1ms, [fired]() mutable { fired.succeed(); });
  EXPECT_TRUE(fired.waitUntil(Clock::system().now() + kPatience)) << "the timer never ran";
}

// The kernel's id of the thread that runs the process-wide clock's timers
// now (it starts one when none runs); 0 when the timer never ran.
pid_t timerThread() {
  Clock& clock = Clock::system();
  Completion<pid_t> ran;
  Timer timer = clock.schedule(clock.now(), [ran]() mutable { ran.succeed(gettid()); });
  if (!ran.waitUntil(clock.now() + kPatience)) return 0;
  return ran.wait();
}

// A process-wide clock idle between uses keeps no thread: one that did
// would be alive in every later fork of the process. Each timer that
// fires or is cancelled as the last one ends the thread, and the next
// timer starts another (again and again, so that a timer added while the
// thread ends is run too). Threads are told apart by their ids, not
// counted: one that has let its last timer go may still be returning when
// the next starts.
TEST(TimerTest, TheTimerThreadRunsOnlyWhileTimersArePending) {
  Clock& clock = Clock::system();
  const auto ends = [](pid_t thread) {
    const std::filesystem::path task = "/proc/self/task/" + std::to_string(thread);
    const auto bound = std::chrono::steady_clock::now() + kPatience;
    while (std::filesystem::exists(task)) {
      if (std::chrono::steady_clock::now() > bound) return false;
      std::this_thread::yield();
    }
    return true;
  };
  for (int round = 0; round < 20; ++round) {
    Timer far = clock.schedule(clock.now() + 1h, [] {});
    const pid_t thread = timerThread();
    ASSERT_NE(thread, 0) << "the timer never ran, round " << round;
    EXPECT_EQ(timerThread(), thread) << "the far timer did not keep the thread, round " << round;
    far.cancel();
    ASSERT_TRUE(ends(thread)) << "the thread outlived the last timer, round " << round;
  }
  // A timer added right after one ran, while the thread may be ending.
  for (int round = 0; round < 20; ++round) {
    Completion<> first, second;
    Timer one = clock.schedule(clock.now(), [first]() mutable { first.succeed(); });
    ASSERT_TRUE(first.waitUntil(clock.now() + kPatience));
    Timer two = clock.schedule(clock.now(), [second]() mutable { second.succeed(); });
    ASSERT_TRUE(second.waitUntil(clock.now() + kPatience)) << "a timer added as the thread ended never ran";
  }
}

// Only the forking thread lives on in the child of a fork, so the
// process-wide clock's thread ends before a fork even while timers are
// pending, and starts again after it in the parent. The child runs timers
// of its own, never the ones the parent had pending: those are the
// parent's to run.
TEST(TimerTest, AForkLeavesTheProcessWideClockRunningOnBothSides) {
  Clock& clock = Clock::system();
  Timer far = clock.schedule(clock.now() + 1h, [] {});  // the thread runs at the fork
  std::mutex mutex;
  std::vector<pid_t> ranIn;
  Completion<> ranInParent;
  Timer inherited = clock.schedule(clock.now() + 1ms, [&, ranInParent]() mutable {
    const std::lock_guard lock(mutex);
    ranIn.push_back(getpid());
    ranInParent.succeed();
  });
  const pid_t child = ::fork();
  if (child == 0) {
    // Waits without the clock's timers, which a deadline would need.
    std::binary_semaphore ran(0);
    Timer own = clock.schedule(clock.now() + 10ms, [&] { ran.release(); });
    if (!ran.try_acquire_for(kPatience)) ::_exit(1);
    const std::lock_guard lock(mutex);
    ::_exit(std::find(ranIn.begin(), ranIn.end(), getpid()) == ranIn.end() ? 0 : 2);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(WEXITSTATUS(status), 1) << "the child's own timer never ran";
  EXPECT_NE(WEXITSTATUS(status), 2) << "the child ran a timer the parent had pending";
  ASSERT_TRUE(ranInParent.waitUntil(clock.now() + kPatience)) << "the parent's pending timer never ran";
  const std::lock_guard lock(mutex);
  EXPECT_EQ(ranIn, std::vector<pid_t>{getpid()});
}

}  // namespace
}  // namespace riduve

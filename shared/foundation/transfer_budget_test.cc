/*
 * Checks the admission limiter, and the read deadlines it paces, on a manual clock, so that waits
 * can be compared to the exact duration. In the default mode a waiting admission moves the clock
 * forward itself and the wait appears in sleeps(). In Mode::block it stays asleep until the test
 * thread advances the clock, which the cancellation and concurrency tests need. Within a test the
 * budget and its deadlines share one clock, since the expected values combine times from both.
 */
#include "shared/foundation/transfer_budget.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/http/transport_error.h"
#include "shared/foundation/read_deadline.h"

namespace riduve {
namespace {

using namespace std::chrono_literals;

// The two URLs differ in their absolute text, which is the key of the budget's windows, so each
// gets a window of its own.
const Url& endpointA() {
  static const Url url = *Url::parse("http://127.0.0.1:8793");
  return url;
}
const Url& endpointB() {
  static const Url url = *Url::parse("https://riduve.invalid");
  return url;
}

// Passes only for a TransportError with the timedOut code. Returning normally is reported as
// "admitted"; another exception type, such as Cancelled, is not caught here and fails the test by
// escaping.
void expectTimedOut(const std::function<void()>& action) {
  try {
    action();
    ADD_FAILURE() << "admitted";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.code(), TransportError::Code::timedOut);
  }
}

// The second request to A comes at 100 ms, while the first, made at 0, holds the only slot until
// 600 ms. That leaves a single sleep of 500 ms; B's request at 100 ms neither waits nor delays A.
TEST(TransferBudgetTest, AccountPacingIsPerEndpoint) {
  ManualClock clock;
  NativeTransferBudget budget(1, 0, 600ms, clock);
  Instant first = clock.now();
  budget.admit(endpointA(), false, std::nullopt);
  clock.advance(100ms);
  budget.admit(endpointB(), false, std::nullopt);  // another endpoint: at once
  EXPECT_EQ(clock.now() - first, 100ms);
  budget.admit(endpointA(), false, std::nullopt);
  EXPECT_EQ(clock.now() - first, 600ms);
  EXPECT_EQ(clock.sleeps(), std::vector<Duration>{Duration(500ms)});
}

TEST(TransferBudgetTest, ReadsKeepTheirReserve) {
  ManualClock clock;
  NativeTransferBudget budget(900, 300, 60s, clock);
  // Alternates reserving and other admissions to show that both count in the same window. The last
  // reserving one, i = 598, finds 598 entries, still below its limit of 600.
  for (int i = 0; i < 600; ++i) budget.admit(endpointA(), i % 2 == 0, std::nullopt);
  EXPECT_TRUE(clock.sleeps().empty());
  budget.admit(endpointA(), false, std::nullopt);  // a foreground read may use the reserve
  EXPECT_TRUE(clock.sleeps().empty());
  // The window now holds 601 entries, all recorded at the same instant, so a reserving admission
  // has to wait the full 60 s for them to expire.
  budget.admit(endpointA(), true, std::nullopt);  // the 602nd non-reserving one waits for a slot
  EXPECT_EQ(clock.sleeps(), std::vector<Duration>{Duration(60s)});
}

// The 900 requests go out at 0, 10, 20 ms and so on, which brings the clock to 9 s. The oldest
// slot frees at 60 s, so the wait is 51 s and not a whole period.
TEST(TransferBudgetTest, AFullWindowWaitsForItsOldestSlot) {
  ManualClock clock;
  NativeTransferBudget budget(900, 300, 60s, clock);
  for (int i = 0; i < 900; ++i) {
    budget.admit(endpointA(), false, std::nullopt);
    clock.advance(10ms);
  }
  Instant before = clock.now();
  budget.admit(endpointA(), false, std::nullopt);
  EXPECT_EQ(clock.now() - before, 60s - 9000ms);
}

TEST(TransferBudgetTest, ADeadlineEndsTheWaitAndRecordsNothing) {
  ManualClock clock;
  NativeTransferBudget budget(1, 0, 10s, clock);
  budget.admit(endpointA(), false, std::nullopt);
  // The slot would free at 10 s but the deadline is at 1 s, so the admission sleeps 1 s and the
  // next pass of the loop throws.
  expectTimedOut([&] { budget.admit(endpointA(), false, clock.now() + 1s); });
  EXPECT_EQ(clock.sleeps(), std::vector<Duration>{Duration(1s)});
  // Already reached: refused before looking at the window.
  expectTimedOut([&] { budget.admit(endpointB(), false, clock.now()); });
  // Brings the clock to exactly 10 s. A slot is free again once it is a full period old, the
  // boundary included; had the refused admission been recorded at 1 s, this one would have to
  // sleep.
  clock.advance(9s);
  budget.admit(endpointA(), false, std::nullopt);  // the refused admissions took no slot
  EXPECT_EQ(clock.sleeps().size(), 1u);
}

// A zero period turns the limiter off before the window is consulted, so a limit of 1 lets five
// requests through at the same instant.
TEST(TransferBudgetTest, AZeroPeriodAdmitsEverything) {
  ManualClock clock;
  NativeTransferBudget budget(1, 0, 0s, clock);
  for (int i = 0; i < 5; ++i) budget.admit(endpointA(), false, std::nullopt);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(TransferBudgetTest, WaitingPacesTheActiveReadDeadlines) {
  ManualClock clock;
  NativeTransferBudget budget(1, 0, 30s, clock);
  budget.admit(endpointA(), false, std::nullopt);
  auto deadline = std::make_shared<NativeReadDeadline>(60s, 120s, false, clock);
  {
    // admit() takes no read deadline as an argument; it finds them through this task-local
    // binding, which lasts until the end of the block.
    TaskLocal<NativeReadDeadline::List>::Scope active(NativeReadDeadline::active(), {deadline});
    budget.admit(endpointA(), false, std::nullopt);
  }
  EXPECT_EQ(clock.sleeps(), std::vector<Duration>{Duration(30s)});
  EXPECT_EQ(deadline->remaining(), 60s);  // the 30 s spent waiting were not working time
}

// The slot frees only at 600 s, whereas the deadline's hard limit falls at 60 + 120 = 180 s.
// Pacing stops the working time but not the hard limit, so the wait is cut there.
TEST(TransferBudgetTest, AWaitNeverOutlastsAnActiveHardLimit) {
  ManualClock clock;
  NativeTransferBudget budget(1, 0, 600s, clock);
  budget.admit(endpointA(), false, std::nullopt);
  auto deadline = std::make_shared<NativeReadDeadline>(60s, 120s, false, clock);
  TaskLocal<NativeReadDeadline::List>::Scope active(NativeReadDeadline::active(), {deadline});
  expectTimedOut([&] { budget.admit(endpointA(), false, std::nullopt); });
  // It slept to the hard limit (180 s), then found no time left.
  EXPECT_EQ(clock.sleeps(), std::vector<Duration>{Duration(180s)});
  EXPECT_LE(deadline->remaining(), Duration::zero());
}

TEST(TransferBudgetTest, AnExpiredActiveDeadlineFailsBeforeAnyPacing) {
  ManualClock clock;
  NativeTransferBudget budget(1, 0, 30s, clock);
  budget.admit(endpointA(), false, std::nullopt);
  // With no extra hard time, both limits are reached after the 1 s advance, and remaining() is
  // zero when the full window would force a wait.
  auto deadline = std::make_shared<NativeReadDeadline>(1s, 0s, false, clock);
  clock.advance(1s);
  TaskLocal<NativeReadDeadline::List>::Scope active(NativeReadDeadline::active(), {deadline});
  expectTimedOut([&] { budget.admit(endpointA(), false, std::nullopt); });
  EXPECT_TRUE(clock.sleeps().empty());
  // An empty window admits even with an expired read deadline active.
  budget.admit(endpointB(), false, std::nullopt);
}

TEST(TransferBudgetTest, CancellationEndsTheWaitAndItsPacing) {
  // The clock must block here: the waiter has to be asleep in the middle of its wait when it is
  // cancelled.
  ManualClock clock(ManualClock::Mode::block);
  NativeTransferBudget budget(1, 0, 60s, clock);
  budget.admit(endpointA(), false, std::nullopt);
  auto deadline = std::make_shared<NativeReadDeadline>(60s, 120s, false, clock);
  bool cancelled = false;
  Task<> waiter;
  {
    TaskLocal<NativeReadDeadline::List>::Scope active(NativeReadDeadline::active(), {deadline});
    // Started while the scope is open, so that the task sees the bound deadline although the scope
    // closes before the task ends.
    waiter = startTask([&] {
      try {
        budget.admit(endpointA(), false, std::nullopt);
      } catch (const Cancelled&) {
        cancelled = true;
      }
    });
  }
  // Without this the clock could advance before the waiter has begun pacing, and the 10 s would
  // count as working time.
  clock.waitForSleepers(1);
  clock.advance(10s);  // paced: not working time
  waiter.cancel();
  // Joining first makes it certain that the task has written `cancelled` and ended its pacing
  // before both are examined.
  waiter.join();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(deadline->remaining(), 60s);
  clock.advance(5s);  // pacing has ended: this is working time again
  EXPECT_EQ(deadline->remaining(), 55s);
}

// Admissions counted as they return, for the test thread to wait on.
class Admissions {
 public:
  void add() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  // False when fewer than `count` have returned after far longer than any
  // passing run needs.
  bool reach(int count) {
    // The predicate is tested under the lock before sleeping, so an admission that returned
    // earlier is not missed.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, ManualClock::kPatience, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;  // guarded by mutex_
};

TEST(TransferBudgetTest, ConcurrentAdmissionsTakeTurns) {
  ManualClock clock(ManualClock::Mode::block);
  NativeTransferBudget budget(1, 0, 600ms, clock);
  Admissions admissions;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      budget.admit(endpointA(), false, std::nullopt);
      admissions.add();
    });
  }
  // Two sleepers mean that the third thread got the slot, but it may not have called add() yet;
  // hence the wait for reach(1) before the exact count.
  clock.waitForSleepers(2);
  EXPECT_TRUE(admissions.reach(1)) << "the first admission never returned";
  EXPECT_EQ(admissions.count(), 1);
  clock.advance(600ms);
  // One of the two wakes takes the slot, the other waits again.
  EXPECT_TRUE(admissions.reach(2)) << "neither woken admission took the slot";
  clock.waitForSleepers(1);
  EXPECT_EQ(admissions.count(), 2);
  clock.advance(600ms);
  // Destroying the jthreads joins them, so the last admission has been counted before the final
  // check.
  threads.clear();
  EXPECT_EQ(admissions.count(), 3);
}

TEST(TransferBudgetDeathTest, ImpossibleBudgetsStopTheProcess) {
  // The second case leaves 300 − 300 = 0 slots for reserving admissions, although other requests
  // would still have room.
  EXPECT_DEATH(NativeTransferBudget(1, 0, -1s), "negative period");
  EXPECT_DEATH(NativeTransferBudget(300, 300, 1s), "no room");
}

TEST(SharedBudgetsTest, AreOnePerProcess) {
  EXPECT_EQ(&NativeTransferBudget::transfer(), &NativeTransferBudget::transfer());
  EXPECT_EQ(&NativeTransferBudget::account(), &NativeTransferBudget::account());
  EXPECT_NE(&NativeTransferBudget::transfer(), &NativeTransferBudget::account());
  EXPECT_FALSE(NativeTransferBudget::backgroundRead().get());
}

// After 50 s paced and 20 s working, 60 − 20 = 40 s of working time remain. The hard limit, 180 s
// after creation, ignores pacing and is 110 s away.
TEST(ReadDeadlineTest, PacedTimeIsNotWorkingTimeButCountsForTheHardLimit) {
  ManualClock clock;
  NativeReadDeadline deadline(60s, 120s, false, clock);
  deadline.beginPacing();
  clock.advance(50s);
  deadline.endPacing();
  clock.advance(20s);
  EXPECT_EQ(deadline.remaining(), 40s);
  EXPECT_EQ(deadline.hardExpires() - clock.now(), 110s);
  NativeReadDeadline tight(60s, 5s, false, clock);
  tight.beginPacing();
  clock.advance(62s);
  EXPECT_EQ(tight.remaining(), 3s);  // hard limit is the smaller one now
}

// The third constructor argument starts the deadline already paced, so its first 30 s cost nothing
// until endPacing() is called.
TEST(ReadDeadlineTest, ADeadlineCreatedPacingWaitsForItsReadToBegin) {
  ManualClock clock;
  NativeReadDeadline deadline(60s, 120s, true, clock);
  clock.advance(30s);
  EXPECT_EQ(deadline.remaining(), 60s);
  deadline.endPacing();
  clock.advance(10s);
  EXPECT_EQ(deadline.remaining(), 50s);
  clock.advance(130s);
  EXPECT_EQ(deadline.remaining(), -80s);  // soft −80 s against hard 10 s: the smaller wins
}

// Working time resumes only with the outermost endPacing(). The inner one, at 10 s, changes
// nothing, so the next 5 s are still free.
TEST(ReadDeadlineTest, NestedPacingCountsOnce) {
  ManualClock clock;
  NativeReadDeadline deadline(60s, 120s, false, clock);
  deadline.beginPacing();
  clock.advance(5s);
  deadline.beginPacing();
  clock.advance(5s);
  deadline.endPacing();
  EXPECT_EQ(deadline.remaining(), 60s);
  clock.advance(5s);
  deadline.endPacing();
  EXPECT_EQ(deadline.remaining(), 60s);
  clock.advance(5s);
  EXPECT_EQ(deadline.remaining(), 55s);
}

// A deadline that has already expired returns without touching the clock; the other sleeps just
// the 60 − 15 = 45 s it has left.
TEST(ReadDeadlineTest, SleepUntilExpired) {
  ManualClock clock;
  NativeReadDeadline expired(0s, 0s, false, clock);
  expired.sleepUntilExpired();
  EXPECT_TRUE(clock.sleeps().empty());
  NativeReadDeadline deadline(60s, 120s, false, clock);
  clock.advance(15s);
  deadline.sleepUntilExpired();
  EXPECT_EQ(clock.sleeps(), std::vector<Duration>{Duration(45s)});
  EXPECT_EQ(deadline.remaining(), 0s);
}

// An unmatched endPacing() ends the process, so code that paces a deadline, as admit() does, must
// keep its calls in pairs.
TEST(ReadDeadlineDeathTest, EndingAPeriodThatWasNeverBegunStopsTheProcess) {
  EXPECT_DEATH(
      {
        ManualClock clock;
        NativeReadDeadline deadline(60s, 0s, false, clock);
        deadline.endPacing();
      },
      "endPacing");
}

}  // namespace
}  // namespace riduve

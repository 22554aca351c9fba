/*
 * Exercises posting to a loop thread, handing work to workers with continuations, one-shot waiters
 * and published properties. Tests that need a loop build a PlainLoop on their own thread and drive
 * it with runUntil or runPending; continuations run inside those calls, so they can write plain
 * locals, while worker code uses latches and atomics. The waiter and property tests run
 * synchronously and need no loop.
 */
#include "platform/runtime/main_actor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runtime/condition.h"
#include "platform/runtime/observable.h"

namespace riduve {
namespace {

TEST(MainActor, PostedJobsRunInPostingOrderOnTheLoopThread) {
  PlainLoop loop;
  std::vector<int> order;
  const auto loopThread = std::this_thread::get_id();
  // A plain bool and vector are enough because the posted jobs touch them on the loop thread; the
  // poster thread only captures references.
  bool allOnLoop = true;
  // A worker posts a numbered series; the loop must see it in order.
  std::jthread poster([&] {
    for (int i = 0; i < 200; ++i) {
      // `i` is captured by value because the job runs after the posting iteration may have ended.
      mainActor::post([&, i] {
        allOnLoop = allOnLoop && std::this_thread::get_id() == loopThread && mainActor::isCurrent();
        order.push_back(i);
      });
    }
  });
  loop.runUntil([&] { return order.size() == 200; });
  EXPECT_TRUE(allOnLoop);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
  // Starts from true, so the check passes only if the other thread really wrote false; the
  // temporary jthread is joined before the return.
  EXPECT_FALSE([] {
    bool current = true;
    std::jthread([&] { current = mainActor::isCurrent(); }).join();
    return current;
  }());
}

TEST(MainActor, ContinuationsOfWorkersRunOnTheMainActorInTheOrderTheyPosted) {
  PlainLoop loop;
  std::vector<std::string> seen;
  // The second step finishes first: its continuation comes first.
  std::latch secondDone(1);
  auto first = runOnWorker(
      [&] {
        secondDone.wait();
        return std::string("first");
      },
      [&](Outcome<std::string> outcome) { seen.push_back(outcome.get()); });
  auto second = runOnWorker([] { return std::string("second"); },
                            [&](Outcome<std::string> outcome) {
                              seen.push_back(outcome.get());
                              // Counting down in the continuation, not in the worker, means the
                              // first worker cannot return until "second" is already in `seen`;
                              // the order is forced, not timed.
                              secondDone.count_down();
                            });
  loop.runUntil([&] { return seen.size() == 2; });
  EXPECT_EQ(seen, (std::vector<std::string>{"second", "first"}));
  EXPECT_FALSE(first.pending());
}

TEST(MainActor, AFailingStepHandsItsExceptionToTheContinuation) {
  PlainLoop loop;
  bool done = false;
  std::string message;
  // The returned handle is dropped at once and the continuation must still run, or runUntil would
  // never end.
  runOnWorker([]() -> int { throw std::runtime_error("refused"); },
              [&](Outcome<int> outcome) {
                EXPECT_FALSE(outcome.ok());
                try {
                  outcome.get();
                } catch (const std::runtime_error& error) {
                  message = error.what();
                }
                // Set whether or not get() threw, so a lost exception shows as an empty message
                // instead of an endless loop.
                done = true;
              });
  loop.runUntil([&] { return done; });
  EXPECT_EQ(message, "refused");
}

// Blocks until the task is cancelled, as a request would until its
// deadline, and throws Cancelled then.
void waitForCancellation() {
  std::mutex mutex;
  std::unique_lock lock(mutex);
  Condition never;
  // The predicate never holds and nothing notifies, so cancellation is the only way out.
  never.wait(lock, [] { return false; });
}

TEST(MainActor, ACancelledOperationsContinuationDoesNotTouchState) {
  PlainLoop loop;
  int state = 0;
  std::latch started(1);
  std::atomic<bool> sawCancellation = false;
  // The continuation holds `sentinel`; once it expired, the job that carried
  // the continuation has come through the loop and gone.
  auto sentinel = std::make_shared<int>();
  std::weak_ptr<int> carried = sentinel;
  auto task = runOnWorker(
      [&] {
        started.count_down();
        try {
          waitForCancellation();
        } catch (const Cancelled&) {
          // The work swallows Cancelled and returns normally; the continuation would set `state`
          // for any outcome, so only skipping it keeps 0.
          sawCancellation = true;
        }
      },
      [&, sentinel](Outcome<void>) { state = 1; });
  // Without this the test's own reference would keep `carried` from expiring and runUntil would
  // not return.
  sentinel.reset();
  // Makes sure the cancel below meets work that has begun.
  started.wait();
  EXPECT_TRUE(task.pending());
  task.cancel();
  EXPECT_FALSE(task.pending());
  loop.runUntil([&] { return carried.expired(); });
  EXPECT_EQ(state, 0);
  EXPECT_TRUE(sawCancellation);

  // Cancelled after the worker finished, before the continuation ran.
  std::latch finished(1);
  sentinel = std::make_shared<int>();
  carried = sentinel;
  auto late = runOnWorker([&] { finished.count_down(); }, [&, sentinel](Outcome<void>) { state = 2; });
  sentinel.reset();
  finished.wait();
  // Nothing has driven the loop since the worker started, so the continuation cannot have run yet,
  // even if it is already posted.
  late.cancel();
  loop.runUntil([&] { return carried.expired(); });
  EXPECT_EQ(state, 0);
}

TEST(MainActor, PostsAfterTheLoopIsGoneAreDropped) {
  bool ran = false;
  {
    PlainLoop loop;
  }
  mainActor::post([&] { ran = true; });
  PlainLoop next;
  // Would run the job if the post had been kept for a later loop.
  next.runPending();
  EXPECT_FALSE(ran);
}

// What a test's workers use may go before the loop: joinWorkers ends them
// first, and the loop still delivers what they posted.
TEST(MainActor, JoiningWorkersCancelsAndWaitsForEachAndKeepsWhatTheyPosted) {
  PlainLoop loop;
  std::latch started(2);
  std::atomic<int> ended = 0;
  int continued = 0;
  for (int i = 0; i < 2; ++i) {
    runOnWorker(
        [&] {
          started.count_down();
          try {
            waitForCancellation();
          } catch (const Cancelled&) {
            ++ended;
            // Rethrown so that the outcome is a failed one, which the continuation checks.
            throw;
          }
        },
        [&](Outcome<void> outcome) {
          EXPECT_FALSE(outcome.ok());
          ++continued;
        });
  }
  started.wait();
  // Unlike cancel() on a handle, this leaves the continuations due: the workers have ended here,
  // but `continued` only moves once runPending runs.
  mainActor::joinWorkers();
  EXPECT_EQ(ended.load(), 2);
  loop.runPending();
  EXPECT_EQ(continued, 2);
}

// A model with a busy flag whose every assignment may resume a waiter, as a
// quit waits for the setup to be idle.
struct BusyModel : ObservableModel {
  Published<bool> busy{*this, false};
  OneShotWaiter<> idleWaiter;
  // Declared last, so it is destroyed before `idleWaiter` and before the observer list in `busy`,
  // which it must not outlive.
  Observation resumeWhenIdle = busy.observe([this](const bool& value) {
    if (!value) idleWaiter.resume();
  });
};

TEST(OneShotWaiter, AWaiterStoredWhileBusyFlipsManyTimesIsResumedOnce) {
  BusyModel model;
  model.busy = true;
  int resumed = 0;
  ASSERT_TRUE(model.idleWaiter.store([&] { ++resumed; }));
  // The refused callback adds 100, so a wrongly kept one would show in the total.
  EXPECT_FALSE(model.idleWaiter.store([&] { resumed += 100; }));  // one waits already
  // Assigns false 20 times, nine of them over an equal false that is still announced; the first
  // resumes the waiter and the other 19 find none.
  for (int i = 0; i < 10; ++i) {
    model.busy = false;
    model.busy = true;
    model.busy = false;
  }
  EXPECT_EQ(resumed, 1);
  EXPECT_FALSE(model.idleWaiter.waiting());
  EXPECT_FALSE(model.idleWaiter.resume());
}

TEST(OneShotWaiter, AContinuationMayStoreTheNextWaiter) {
  OneShotWaiter<int> waiter;
  std::vector<int> seen;
  waiter.store([&](int value) {
    seen.push_back(value);
    // Storing from inside the callback works only if the slot is already free: resume(1) records 1
    // and stores this one, resume(2) records 20, resume(3) finds nothing.
    waiter.store([&](int next) { seen.push_back(next * 10); });
  });
  EXPECT_TRUE(waiter.resume(1));
  EXPECT_TRUE(waiter.resume(2));
  EXPECT_FALSE(waiter.resume(3));
  EXPECT_EQ(seen, (std::vector<int>{1, 20}));
}

TEST(Published, EveryAssignmentIsAnnouncedBeforeItIsStoredEqualValuesIncluded) {
  struct Model : ObservableModel {
    Published<int> count{*this, 3};
  } model;
  std::vector<std::string> events;
  auto will = model.observeWillChange([&] { events.push_back("will:" + std::to_string(model.count.get())); });
  auto did = model.count.observe([&](const int& value) { events.push_back("did:" + std::to_string(value)); });
  // Assigning the equal 3 gives will:3, did:3; assigning 4 then gives will:3, did:4, as the first
  // callback still reads the old value.
  model.count = 3;
  model.count = 4;
  EXPECT_EQ(events, (std::vector<std::string>{"will:3", "did:3", "will:3", "did:4"}));
  did.reset();
  model.count = 5;
  // With `did` ended, the assignment of 5 adds only will:4, so that is the last event.
  EXPECT_EQ(events.back(), "will:4");
}

TEST(Published, AnObserverMayEndAnotherObservationWhileNotified) {
  struct Model : ObservableModel {
    Published<int> value{*this, 0};
  } model;
  Observation second;
  int secondCalls = 0;
  // Added first, so notified first; `second` is in the notification's snapshot but gone from the
  // list when its turn comes, and is skipped.
  auto first = model.value.observe([&](const int&) { second.reset(); });
  second = model.value.observe([&](const int&) { ++secondCalls; });
  model.value = 1;
  EXPECT_EQ(secondCalls, 0);
}

#ifndef NDEBUG
TEST(MainActorDeathTest, BlockingServicesRefuseTheMainActor) {
  // This style runs the dying statement in a fresh run of the test binary rather than a bare fork,
  // which suits a process that has started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        PlainLoop loop;
        mainActor::enterOffMainActor("account client");
      },
      "account client entered on the main actor");
  PlainLoop loop;
  bool entered = false;
  runOnWorker([] { mainActor::enterOffMainActor("journal store"); }, [&](Outcome<void> outcome) {
    // Rethrows if the worker's call failed, so `entered` is set only when it was let through.
    outcome.get();
    entered = true;
  });
  loop.runUntil([&] { return entered; });
}
#endif

}  // namespace
}  // namespace riduve

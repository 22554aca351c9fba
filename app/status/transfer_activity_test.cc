/*
 * Checks that the flag follows the transfers and is published only when it flips. Changes only
 * queue a job, so each test runs the loop before reading the result.
 */
#include "app/status/transfer_activity.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/runtime/main_actor.h"

namespace riduve {
namespace {

TEST(TransferActivityTest, ActiveWhileSomeTransferRunsAndPublishedOnlyOnChange) {
  PlainLoop loop;
  EXPECT_FALSE(RiduveTransferActivity::create({})->active.get()) << "an empty list is never active";

  auto first = std::make_shared<RiduveProgress>();
  auto second = std::make_shared<RiduveProgress>();
  second->setFinished(true);
  auto activity = RiduveTransferActivity::create({first, second});
  EXPECT_TRUE(activity->active.get());
  // Observing does not report the current value, so the count covers later changes only.
  int published = 0;
  auto watch = activity->active.observe([&](bool) { ++published; });

  // Changes come from other threads and are taken on the main actor.
  std::jthread([&] { first->setPaused(true); }).join();
  // The thread was joined first, so its job is already queued when the loop runs.
  loop.runPending();
  EXPECT_FALSE(activity->active.get()) << "pausing the last running transfer";
  std::jthread([&] { second->setCancelled(true); }).join();
  loop.runPending();
  EXPECT_EQ(published, 1) << "still inactive: nothing new published";
  first->setPaused(false);
  loop.runPending();
  EXPECT_TRUE(activity->active.get());
  first->setFinished(true);
  loop.runPending();
  EXPECT_FALSE(activity->active.get());
  // Pause, resume and finish of `first` each flip the flag; cancelling `second`, already finished,
  // adds nothing.
  EXPECT_EQ(published, 3);
}

TEST(TransferActivityTest, AllTransfersDoneFromTheStartStaysInactive) {
  PlainLoop loop;
  auto done = std::make_shared<RiduveProgress>();
  done->setFinished(true);
  auto stopped = std::make_shared<RiduveProgress>();
  stopped->setCancelled(true);
  auto activity = RiduveTransferActivity::create({done, stopped});
  int published = 0;
  auto watch = activity->active.observe([&](bool) { ++published; });
  // Pausing a finished transfer still queues a recomputation, which finds the same value.
  done->setPaused(true);
  loop.runPending();
  EXPECT_FALSE(activity->active.get());
  EXPECT_EQ(published, 0);
}

}  // namespace
}  // namespace riduve

#include "shared/foundation/helper_pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace riduve {
namespace {

// Runs a job of `count` items on `pool`; true when every item ran once.
bool eachRunsOnce(HelperPool& pool, std::size_t count) {
  std::vector<std::atomic<int>> runs(count);
  pool.run(count, [&](std::size_t i) { ++runs[i]; });
  for (const auto& ran : runs) {
    if (ran.load() != 1) return false;
  }
  return true;
}

// Jobs of any size, from several callers at once, run each item once and
// return only when all of them have run.
TEST(HelperPool, EveryItemOfEveryCallerRunsOnce) {
  static auto* const pool = new HelperPool(3);
  for (const std::size_t count : {0, 1, 2, 7, 1000}) EXPECT_TRUE(eachRunsOnce(*pool, count)) << count;
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 6; ++t) {
      callers.emplace_back([&] {
        for (int round = 0; round < 50; ++round) failed += !eachRunsOnce(*pool, 40);
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  // A pool with no helpers runs every item on its caller.
  static auto* const alone = new HelperPool(0);
  const auto caller = std::this_thread::get_id();
  std::atomic<int> elsewhere{0};
  alone->run(50, [&](std::size_t) { elsewhere += std::this_thread::get_id() != caller; });
  EXPECT_EQ(elsewhere.load(), 0);
}

// A caller that forks inside an item of its job, while the helpers run the
// other items: in the child the job ends on the caller alone and the next
// job is helped again; in the parent the job ends with every item run once
// and the pool serves the next job.
TEST(HelperPool, AForkWhileAJobRunsLeavesBothSidesWorking) {
  static auto* const pool = new HelperPool(3);
  EXPECT_TRUE(eachRunsOnce(*pool, 100));  // the helpers are running
  const auto caller = std::this_thread::get_id();
  bool forked = false;
  // The caller takes an item of its own job in all but the rarest runs;
  // a job where it took none is tried again.
  for (int attempt = 0; attempt < 100 && !forked; ++attempt) {
    constexpr std::size_t kItems = 400;
    std::vector<std::atomic<int>> runs(kItems);
    pool->run(kItems, [&](std::size_t i) {
      ++runs[i];
      if (std::this_thread::get_id() != caller || forked) return;
      forked = true;
      const pid_t child = ::fork();
      if (child == 0) ::_exit(eachRunsOnce(*pool, 100) ? 0 : 1);
      int status = 0;
      EXPECT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    });
    for (std::size_t i = 0; i < kItems; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
  }
  EXPECT_TRUE(forked);
  EXPECT_TRUE(eachRunsOnce(*pool, 100));
}

}  // namespace
}  // namespace riduve

// Threads that help a caller run the items of one job at once.
//
// A HelperPool keeps up to `helpers` threads for the life of the process;
// they start on the first job that has more than one item. The caller of
// run() works on its job's items too, so a job ends even while every
// helper is busy with other jobs, or while there are none; the helpers
// only ever run items of a job whose caller is still waiting in run(), so
// no work of theirs outlives its caller (nothing runs on them while the
// process exits, unless a caller does).
//
// Forks: before a fork the helpers finish the items they took and end,
// and until the fork has happened callers run their items alone; after
// it, on either side, the next job starts them again. The child so starts
// with none of them, as a process that forks with threads running may not
// start threads in the child (the sanitizers refuse it). A caller that
// forks while its own job runs finds the job in the child with no helper.
//
// Pools are meant to be static and never destroyed (they register fork
// handlers); run() may be called from any number of threads at once and
// from inside an item of another pool's job.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace riduve {

class HelperPool {
 public:
  // A pool of at most `helpers` threads besides the callers.
  explicit HelperPool(std::size_t helpers);
  HelperPool(const HelperPool&) = delete;
  HelperPool& operator=(const HelperPool&) = delete;

  // Calls item(i) once for every i below `count`, on the calling thread
  // and the helpers, and returns once every call has returned. `item` must
  // not throw: callers keep each item's outcome themselves.
  void run(std::size_t count, const std::function<void(std::size_t)>& item);

 private:
  struct Job {
    Job(std::size_t items, const std::function<void(std::size_t)>& work) : count(items), item(work) {}
    // Runs items until none is left; returns how many it ran.
    std::size_t runItems();
    const std::size_t count;
    const std::function<void(std::size_t)>& item;
    std::atomic<std::size_t> next{0};
    // Guarded by the pool's mutex: items run, helpers still inside.
    std::size_t finished = 0;
    std::size_t helpers = 0;
    std::condition_variable done;
  };

  void endThreads();
  void forkEnded();
  void startChild();
  void serve();

  const std::size_t most_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Job*> jobs_;             // guarded by mutex_
  bool forking_ = false;               // guarded by mutex_
  std::vector<std::jthread> threads_;  // guarded by mutex_
};

}  // namespace riduve

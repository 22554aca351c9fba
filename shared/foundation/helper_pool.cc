#include "shared/foundation/helper_pool.h"

#include <pthread.h>

#include <memory>

namespace riduve {

HelperPool::HelperPool(std::size_t helpers) : most_(helpers) {
  // pthread_atfork takes plain functions: each pool's handlers find it in
  // a list of every pool made, which only grows (pools live as long as the
  // process).
  static std::mutex made;
  static auto* const pools = new std::vector<HelperPool*>();
  const std::lock_guard lock(made);
  if (pools->empty()) {
    ::pthread_atfork(
        [] {
          for (auto* pool : *pools) pool->endThreads();
        },
        [] {
          for (auto* pool : *pools) pool->forkEnded();
        },
        [] {
          for (auto* pool : *pools) pool->startChild();
        });
  }
  pools->push_back(this);
}

std::size_t HelperPool::Job::runItems() {
  std::size_t ran = 0;
  for (std::size_t i = next++; i < count; i = next++, ++ran) item(i);
  return ran;
}

void HelperPool::run(std::size_t count, const std::function<void(std::size_t)>& item) {
  Job job{count, item};
  bool helped = false;
  if (count > 1 && most_ > 0) {
    const std::lock_guard lock(mutex_);
    if (!forking_) {
      helped = true;
      if (threads_.empty()) {
        for (std::size_t n = 0; n < most_; ++n) threads_.emplace_back([this] { serve(); });
      }
      jobs_.push_back(&job);
      wake_.notify_all();
    }
  }
  const std::size_t ran = job.runItems();
  if (helped) {
    std::unique_lock lock(mutex_);
    job.finished += ran;
    std::erase(jobs_, &job);
    job.done.wait(lock, [&] { return job.finished == count && job.helpers == 0; });
  }
}

// Before a fork: every helper leaves once done with its items; until the
// fork has happened, callers run their items alone.
void HelperPool::endThreads() {
  std::vector<std::jthread> leaving;
  {
    const std::lock_guard lock(mutex_);
    forking_ = true;
    leaving = std::move(threads_);
    threads_.clear();
    wake_.notify_all();
  }
  leaving.clear();  // joins them
}

void HelperPool::forkEnded() {
  const std::lock_guard lock(mutex_);
  forking_ = false;
}

// In the child, whose only thread is the one that forked: the jobs of the
// parent's other threads are not its own, and the mutex may have been held
// by one of them at the fork. A job of the forking thread itself counts
// what its caller runs from here on; no helper is inside it.
void HelperPool::startChild() {
  std::construct_at(&mutex_);
  jobs_.clear();
  forking_ = false;
}

void HelperPool::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return forking_ || !jobs_.empty(); });
    if (forking_) return;
    Job* job = jobs_.front();
    if (job->next.load() >= job->count) {
      // Every item taken: the job is its caller's to finish.
      std::erase(jobs_, job);
      continue;
    }
    ++job->helpers;
    lock.unlock();
    const std::size_t ran = job->runItems();
    lock.lock();
    job->finished += ran;
    --job->helpers;
    // Told under the mutex: the caller cannot end the job before this
    // thread has let go of it.
    job->done.notify_all();
  }
}

}  // namespace riduve

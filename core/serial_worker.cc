/*
 * Passes jobs from callers to one background thread, with mutex_ guarding the queue, the busy flag
 * and the stored failure. submit() signals wake_ for the thread, and run() signals idle_ after
 * each job for callers waiting on progress. Jobs run with the mutex released, so callers can queue
 * more meanwhile. failure_ is never cleared once set.
 */
#include "core/serial_worker.h"

#include <system_error>

#include "core/core_error.h"

namespace riduve::core {

SerialWorker::SerialWorker() = default;

SerialWorker::~SerialWorker() {
  // Emptying the queue comes first because run() checks for jobs before it honours a stop, and
  // would otherwise work through the rest.
  cancel();
  if (!thread_.joinable()) return;
  thread_.request_stop();
  wake_.notify_all();
  thread_.join();
}

void SerialWorker::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (failure_) return;
    if (!thread_.joinable()) {
      // The thread waits for this lock before it looks at the queue.
      try {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
      } catch (const std::system_error& error) {
        throw IoError::from_errno(error.code().value());
      }
    }
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

bool SerialWorker::started() {
  std::lock_guard lock(mutex_);
  return thread_.joinable();
}

void SerialWorker::check() {
  std::lock_guard lock(mutex_);
  if (failure_) std::rethrow_exception(failure_);
}

void SerialWorker::drain() {
  std::unique_lock lock(mutex_);
  // run() takes a job off the queue before running it, so an empty queue alone does not mean the
  // work is done.
  idle_.wait(lock, [&] { return jobs_.empty() && !busy_; });
  if (failure_) std::rethrow_exception(failure_);
}

void SerialWorker::wait_below(std::size_t jobs) {
  std::unique_lock lock(mutex_);
  // The running job counts: with one running and one queued, a limit of 1 still waits.
  idle_.wait(lock, [&] { return jobs_.size() + (busy_ ? 1 : 0) <= jobs; });
  if (failure_) std::rethrow_exception(failure_);
}

void SerialWorker::cancel() {
  std::deque<std::function<void()>> dropped;
  std::unique_lock lock(mutex_);
  dropped.swap(jobs_);
  // Calling this from a job would wait forever, since busy_ stays set until that job returns.
  idle_.wait(lock, [&] { return !busy_; });
  lock.unlock();
  // `dropped` releases what the jobs captured outside the lock.
}

void SerialWorker::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, stop, [&] { return !jobs_.empty(); });
    if (jobs_.empty()) return;  // stop requested
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    lock.unlock();
    std::exception_ptr failure;
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
    // Destroys the job's captures outside the lock and before busy_ clears, so they are gone when
    // a waiter wakes.
    job = nullptr;
    lock.lock();
    busy_ = false;
    if (failure && !failure_) {
      failure_ = failure;
      // Nothing after a failed job may run: its input may depend on it.
      std::deque<std::function<void()>> dropped;
      dropped.swap(jobs_);
      lock.unlock();
      dropped.clear();
      lock.lock();
    }
    idle_.notify_all();
  }
}

}  // namespace riduve::core

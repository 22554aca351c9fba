// A thread that runs jobs one after another in the order they were given.
// The core uses a few of them per creation or decryption so that hashing,
// encryption and file writes of consecutive blocks overlap.
//
// The first job that throws stops the worker: later jobs are dropped without
// running, and the failure is rethrown by check() and drain().
//
// The thread starts with the first job, so a worker that is never given one
// costs no thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace riduve::core {

class SerialWorker {
 public:
  SerialWorker();
  // Drops the jobs that have not started and waits for the running one.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues `job`, starting the thread for the first one. Jobs given after a
  // failure are dropped. Throws IoError when no thread can be started.
  void submit(std::function<void()> job);
  // True once the thread was started.
  bool started();
  // Rethrows the failure of a job, if one has failed.
  void check();
  // Waits until every queued job has run, then check().
  void drain();
  // Waits until at most `jobs` jobs are queued or running, then check();
  // bounds how much work a fast producer can pile up.
  void wait_below(std::size_t jobs);
  // Drops the jobs that have not started and waits for the running one. The
  // worker stays usable; a stored failure is kept.
  void cancel();

 private:
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  std::exception_ptr failure_;
  std::jthread thread_;  // last: stops before the state above goes
};

}  // namespace riduve::core

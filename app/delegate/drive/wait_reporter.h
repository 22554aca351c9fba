// Names what a run is waiting for while it waits: after each `every` (30 s)
// without progress, one line on standard error ("<prefix>: still waiting
// for <what> (<n> s)"). A run that something outside ends (a test's
// time-out, a user's Ctrl-C) has then said where it stood, even when the
// thread that waits is itself stuck. It only reports; giving up is the
// caller's decision.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace riduve {

class WaitReporter {
 public:
  explicit WaitReporter(std::string prefix, std::chrono::seconds every = std::chrono::seconds(30));
  ~WaitReporter();
  WaitReporter(const WaitReporter&) = delete;
  WaitReporter& operator=(const WaitReporter&) = delete;

  // From now on the run waits for `what` (its clock starts again).
  void waitingFor(std::string what);
  // Nothing is waited for any more.
  void done() { waitingFor({}); }

 private:
  void watch(std::stop_token stop);

  const std::string prefix_;
  const std::chrono::seconds every_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::string what_;
  std::chrono::steady_clock::time_point since_;
  std::jthread thread_;  // last: it starts once the members above exist
};

}  // namespace riduve

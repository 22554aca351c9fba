// Names what a run is waiting for while it waits: after each `every` (30 s)
// without progress, one line on standard error ("<prefix>: still waiting
// for <what> (<n> s)", with ", at most <m> s" for a bounded wait). A run
// that something outside ends (a test's time-out, a user's Ctrl-C) has then
// said where it stood, even when the thread that waits is itself stuck.
// Giving up is the caller's decision, except where the caller cannot take it:
// a bounded wait that outlasts its bound is told to `overdue` once (on the
// reporter's own thread, no lock held), which may end the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace riduve {

class WaitReporter {
 public:
  // Called with what was waited for and how long.
  using Overdue = std::function<void(const std::string& what, std::chrono::seconds waited)>;

  explicit WaitReporter(std::string prefix, std::chrono::seconds every = std::chrono::seconds(30),
                        Overdue overdue = {});
  ~WaitReporter();
  WaitReporter(const WaitReporter&) = delete;
  WaitReporter& operator=(const WaitReporter&) = delete;

  // From now on the run waits for `what` (its clock starts again), for at
  // most `limit` when one is given.
  void waitingFor(std::string what, std::optional<std::chrono::seconds> limit = std::nullopt);
  // Nothing is waited for any more.
  void done() { waitingFor({}); }

 private:
  void watch(std::stop_token stop);

  const std::string prefix_;
  const std::chrono::seconds every_;
  const Overdue overdue_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::string what_;
  std::optional<std::chrono::seconds> limit_;
  std::chrono::steady_clock::time_point since_;
  std::jthread thread_;  // last: it starts once the members above exist
};

}  // namespace riduve

// The time budget of one ranged read of file contents.
//
// A deadline has a soft limit, `timeout` of working time, and a hard limit,
// `timeout + grace` after creation, that counts everything. Time spent
// "pacing" (waiting for admission by a transfer budget) does not count as
// working time. Pacing periods nest; only the outermost one is measured.
//
// The deadlines a task works for are the task-local list `active()`; users
// bind it (a copy of the current list plus their own) for the duration of a
// read, and hand it to any thread they start for the read (see
// platform/runtime/task.h). Thread-safe: one mutex guards the state and is
// never held while sleeping.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

namespace riduve {

class NativeReadDeadline {
 public:
  // Starts now. With `pacing` the deadline begins inside a pacing period,
  // which its creator ends with endPacing() when the read starts working.
  // Deadlines are shared: create them with std::make_shared.
  NativeReadDeadline(Duration timeout, Duration grace, bool pacing, Clock& clock = Clock::system());
  NativeReadDeadline(const NativeReadDeadline&) = delete;
  NativeReadDeadline& operator=(const NativeReadDeadline&) = delete;

  // Opens a pacing period (only the outermost starts the measurement).
  void beginPacing();
  // Ends one pacing period. Ending more than were begun is a programming
  // error: the process stops.
  void endPacing();

  // The time left: the smaller of the soft limit (timeout minus working
  // time) and the hard limit; zero or negative once expired.
  Duration remaining() const;
  Instant hardExpires() const { return hardExpires_; }

  // Returns once remaining() is not above zero. Throws Cancelled when the
  // current task is cancelled first.
  void sleepUntilExpired();

  using List = std::vector<std::shared_ptr<NativeReadDeadline>>;
  // The read deadlines the current task works for (empty by default).
  static const TaskLocal<List>& active();

 private:
  Clock& clock_;
  const Instant started_;
  const Duration timeout_;
  const Instant hardExpires_;
  mutable std::mutex mutex_;
  std::optional<Instant> pacingStarted_;
  Duration pacing_{0};
  int pacingDepth_ = 0;
};

}  // namespace riduve

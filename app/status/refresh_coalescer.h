// The refresh coalescer of the storage model: many events ask for a fresh
// storage status (service start, mounts, activation, wake, the change
// notice, the open status menu, the network coming back, the user's
// actions); a refresh pass is a long asynchronous operation of the model.
// The coalescer runs at most one pass at a time, merges every request made
// during a pass into exactly one following pass (flags combine by OR), and
// runs nothing while its owner has made it inactive.
//
// Main actor only. A "task" is the run of passes that starts when a
// request finds the coalescer idle; it begins in a posted job, holds the
// coalescer alive until it ends, and ends when nothing is pending.
// Cancelling it (stop(), restart()) lets a pass being awaited finish but
// starts no further pass in it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/runtime/observable.h"

namespace riduve {

class RiduveRefresh : public ObservableModel, public std::enable_shared_from_this<RiduveRefresh> {
 public:
  // One pass with the request flag; it calls `done` once, on the main
  // actor, when it has finished (at once or later).
  using Pass = std::function<void(bool flag, std::function<void()> done)>;

  // Inactive, idle, nothing pending.
  static std::shared_ptr<RiduveRefresh> create(Pass pass);

  RiduveRefresh(const RiduveRefresh&) = delete;
  RiduveRefresh& operator=(const RiduveRefresh&) = delete;

  // True while a pass is being awaited.
  Published<bool> running{*this, false};

  // Dropped while inactive; otherwise raises the pending flag (a pending
  // true stays true) and starts a task when none runs.
  void request(bool flag);
  // Starts a task when none exists, the coalescer is active and a pass is
  // pending. Safe at any time.
  void startIfNeeded();
  // Inactive, nothing pending, the task (if any) cancelled.
  void stop();
  // stop(), then active again: cuts off a pass in progress and accepts new
  // requests at once.
  void restart();
  // The owner's service started or stopped taking requests.
  void setActive(bool active) { active_ = active; }

  bool active() const { return active_; }
  std::optional<bool> pending() const { return pending_; }
  bool hasTask() const { return task_ != nullptr; }
  // Inside a pass: whether its task was cancelled since (stop(),
  // restart()); a cancelled pass records nothing.
  bool taskCancelled() const { return !task_ || task_->cancelled; }
  // Runs `then` once the current task has ended (at once when there is
  // none). Waiting does not change the task.
  void whenTaskEnds(std::function<void()> then);

 private:
  struct Task {
    bool cancelled = false;
    std::vector<std::function<void()>> waiters;
  };

  explicit RiduveRefresh(Pass pass) : pass_(std::move(pass)) {}
  void step(const std::shared_ptr<Task>& task);
  void finish(const std::shared_ptr<Task>& task);

  const Pass pass_;
  bool active_ = false;
  std::optional<bool> pending_;
  std::shared_ptr<Task> task_;
};

}  // namespace riduve

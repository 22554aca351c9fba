// Whether any of a list of transfers is still running: the status menu's
// icon counts as working while one is. A transfer (`RiduveProgress`) may be
// finished, cancelled or paused from any thread; each change schedules a
// recomputation on the main actor, which publishes `active` only when it
// changes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "platform/runtime/observable.h"

namespace riduve {

// The state of one transfer. Thread-safe.
class RiduveProgress {
 public:
  bool isFinished() const { return finished_.load(); }
  bool isCancelled() const { return cancelled_.load(); }
  bool isPaused() const { return paused_.load(); }
  void setFinished(bool value) { set(finished_, value); }
  void setCancelled(bool value) { set(cancelled_, value); }
  void setPaused(bool value) { set(paused_, value); }

  // `changed` runs on the changing thread after each change. Set once,
  // before the progress is shared.
  void onChange(std::function<void()> changed) { changed_ = std::move(changed); }

 private:
  void set(std::atomic<bool>& flag, bool value) {
    if (flag.exchange(value) != value && changed_) changed_();
  }
  std::atomic<bool> finished_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> paused_{false};
  std::function<void()> changed_;
};

class RiduveTransferActivity : public ObservableModel, public std::enable_shared_from_this<RiduveTransferActivity> {
 public:
  // Watches `progress` (fixed for the object's life) and computes `active`
  // once. Main actor.
  static std::shared_ptr<RiduveTransferActivity> create(std::vector<std::shared_ptr<RiduveProgress>> progress);

  Published<bool> active{*this, false};

  // Sets `active` to whether some transfer is neither finished, cancelled
  // nor paused, when that differs from what it holds.
  void update();

 private:
  RiduveTransferActivity() = default;
  std::vector<std::shared_ptr<RiduveProgress>> progress_;
};

}  // namespace riduve

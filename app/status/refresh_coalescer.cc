#include "app/status/refresh_coalescer.h"

#include "platform/runtime/main_actor.h"

namespace riduve {

std::shared_ptr<RiduveRefresh> RiduveRefresh::create(Pass pass) {
  return std::shared_ptr<RiduveRefresh>(new RiduveRefresh(std::move(pass)));
}

void RiduveRefresh::request(bool flag) {
  if (!active_) return;
  pending_ = flag || pending_.value_or(false);
  startIfNeeded();
}

void RiduveRefresh::startIfNeeded() {
  if (task_ || !active_ || !pending_) return;
  task_ = std::make_shared<Task>();
  mainActor::post([self = shared_from_this(), task = task_] { self->step(task); });
}

void RiduveRefresh::stop() {
  active_ = false;
  pending_.reset();
  // The task clears itself when it ends.
  if (task_) task_->cancelled = true;
}

void RiduveRefresh::restart() {
  stop();
  active_ = true;
}

void RiduveRefresh::whenTaskEnds(std::function<void()> then) {
  if (!task_) {
    then();
    return;
  }
  task_->waiters.push_back(std::move(then));
}

void RiduveRefresh::step(const std::shared_ptr<Task>& task) {
  if (task->cancelled || !active_ || !pending_) {
    finish(task);
    return;
  }
  const bool flag = *pending_;
  pending_.reset();
  running = true;
  auto called = std::make_shared<bool>(false);
  pass_(flag, [self = shared_from_this(), task, called] {
    if (std::exchange(*called, true)) return;
    self->running = false;
    // The next step is a job of its own, so a pass that finishes at once
    // does not nest the following ones.
    mainActor::post([self, task] { self->step(task); });
  });
}

void RiduveRefresh::finish(const std::shared_ptr<Task>& task) {
  if (task_ == task) task_.reset();
  for (auto& waiter : std::exchange(task->waiters, {})) waiter();
  // A cancelled task whose coalescer was reactivated and asked again while
  // the cancelled pass was finishing: a fresh task serves that request.
  startIfNeeded();
}

}  // namespace riduve

/*
 * Turns changes to single transfers, made on any thread, into one flag that is recomputed on the
 * main actor.
 */
#include "app/status/transfer_activity.h"

#include <algorithm>

#include "platform/runtime/main_actor.h"

namespace riduve {

std::shared_ptr<RiduveTransferActivity> RiduveTransferActivity::create(
    std::vector<std::shared_ptr<RiduveProgress>> progress) {
  std::shared_ptr<RiduveTransferActivity> activity(new RiduveTransferActivity());
  activity->progress_ = std::move(progress);
  for (const auto& each : activity->progress_) {
    // Weak, because the activity owns its transfers and a strong capture would form a cycle; a job
    // that runs after its end does nothing.
    each->onChange([weak = std::weak_ptr(activity)] {
      mainActor::post([weak] {
        if (auto live = weak.lock()) live->update();
      });
    });
  }
  activity->update();
  return activity;
}

void RiduveTransferActivity::update() {
  const bool running = std::any_of(progress_.begin(), progress_.end(), [](const auto& each) {
    return !each->isFinished() && !each->isCancelled() && !each->isPaused();
  });
  if (running != active.get()) active = running;
}

}  // namespace riduve

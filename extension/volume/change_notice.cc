#include "extension/volume/change_notice.h"

#include "shared/fs/control_socket.h"

namespace riduve {

std::string RiduveChangeNotice::notificationName(const Uuid& installation, const Bundle& bundle) {
  return changedNotificationName(bundle, installation);
}

std::shared_ptr<RiduveChangeNotice> RiduveChangeNotice::make(std::string name, Sender send, Clock& clock) {
  return std::shared_ptr<RiduveChangeNotice>(new RiduveChangeNotice(std::move(name), std::move(send), clock));
}

void RiduveChangeNotice::post() {
  {
    std::lock_guard lock(lock_);
    if (scheduled_ || stopped_) return;
    scheduled_ = true;
  }
  Timer next = clock_.schedule(clock_.now() + kDelay, [weak = weak_from_this()] {
    if (const auto notice = weak.lock()) notice->fire();
  });
  {
    std::lock_guard lock(lock_);
    if (!stopped_) next = std::exchange(timer_, std::move(next));
  }
  // `next` is cancelled as it goes, outside the lock: the new notice when
  // stopped meanwhile, or else nothing, as the notice that went out took
  // its own handle.
}

void RiduveChangeNotice::stop() {
  Timer pending;
  {
    std::lock_guard lock(lock_);
    stopped_ = true;
    pending = std::move(timer_);
  }
  pending.cancel();
  // A notice being sent has let go of its handle.
  std::unique_lock lock(lock_);
  sent_.wait(lock, [&] { return !sending_; });
}

void RiduveChangeNotice::fire() {
  // Let go on this, the timer's own thread, which a handle's cancel never
  // waits on: the post that schedules the next notice does not wait for
  // this one to be sent.
  Timer done;
  {
    std::lock_guard lock(lock_);
    if (stopped_) return;
    scheduled_ = false;
    sending_ = true;
    done = std::move(timer_);
  }
  const auto sent = [&] {
    std::lock_guard lock(lock_);
    sending_ = false;
    sent_.notify_all();
  };
  try {
    send_(name_);
  } catch (...) {
    sent();
    throw;
  }
  sent();
}

}  // namespace riduve

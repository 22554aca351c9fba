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
    if (scheduled_) return;
    scheduled_ = true;
  }
  Timer next = clock_.schedule(clock_.now() + kDelay, [self = shared_from_this()] { self->fire(); });
  Timer previous;
  {
    std::lock_guard lock(lock_);
    previous = std::exchange(timer_, std::move(next));
  }
  // The previous notice has gone out (or is going out): nothing is left to
  // cancel, and it has cleared the flag, so it never waits on this lock.
}

void RiduveChangeNotice::fire() {
  {
    std::lock_guard lock(lock_);
    scheduled_ = false;
  }
  send_(name_);
}

}  // namespace riduve

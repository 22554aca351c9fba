// Tells the application that the volume changed: posts are coalesced into
// one notice 0.1 s after the first, with at most one notice pending, so a
// burst of changes costs one status refresh.
//
// Every post is followed by a notice within about 0.1 s: the pending flag is
// cleared before the notice goes out, so a post that comes while the notice
// is being sent schedules the next one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/bundle/bundle.h"
#include "platform/runtime/clock.h"
#include "shared/foundation/uuid.h"

namespace riduve {

class RiduveChangeNotice : public std::enable_shared_from_this<RiduveChangeNotice> {
 public:
  static constexpr std::chrono::milliseconds kDelay{100};

  // Sends a notice of a name (the notice centre's post in the daemon).
  using Sender = std::function<void(const std::string& name)>;

  // The name for an installation from the bundle's "RiduveGroup"
  // (PosixError EINVAL when missing or not text).
  static std::string notificationName(const Uuid& installation, const Bundle& bundle = *Bundle::main());

  // A notice with nothing scheduled. `clock` must outlive every notice
  // still scheduled on it.
  static std::shared_ptr<RiduveChangeNotice> make(std::string name, Sender send, Clock& clock = Clock::system());

  // Asks for a notice; returns at once, never fails, any thread. A notice
  // still scheduled keeps this object alive until it has gone out.
  void post();

  const std::string& name() const { return name_; }

 private:
  RiduveChangeNotice(std::string name, Sender send, Clock& clock)
      : name_(std::move(name)), send_(std::move(send)), clock_(clock) {}
  void fire();

  const std::string name_;
  const Sender send_;
  Clock& clock_;
  std::mutex lock_;
  bool scheduled_ = false;  // guarded by lock_
  Timer timer_;             // guarded by lock_; the notice scheduled last
};

}  // namespace riduve

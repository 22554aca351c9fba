// Tells the application that the volume changed: posts are coalesced into
// one notice 0.1 s after the first, with at most one notice pending, so a
// burst of changes costs one status refresh.
//
// Every post is followed by a notice within about 0.1 s, until the notice
// is stopped: the pending flag is cleared before the notice goes out, so a
// post that comes while the notice is being sent schedules the next one.
//
// The notice ends with its volume: stopped (at unmount) or destroyed, it
// sends nothing more, and a notice still pending then is dropped. The
// application learns that a volume went away from the mount table, and a
// refresh it would make for a late notice finds no volume to ask.
#pragma once

#include <chrono>
#include <condition_variable>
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

  // A notice with nothing scheduled. `clock` must outlive the notice. The
  // scheduled notice holds it only weakly: destroying it drops a notice
  // still pending.
  static std::shared_ptr<RiduveChangeNotice> make(std::string name, Sender send, Clock& clock = Clock::system());

  RiduveChangeNotice(const RiduveChangeNotice&) = delete;
  RiduveChangeNotice& operator=(const RiduveChangeNotice&) = delete;

  // Asks for a notice; returns at once, never fails, any thread. Nothing
  // once stopped.
  void post();

  // Ends the notice for good: a notice pending never goes out, one being
  // sent has gone out when this returns, and later posts send nothing.
  // Idempotent; any thread, though not from inside the Sender.
  void stop();

  const std::string& name() const { return name_; }

 private:
  RiduveChangeNotice(std::string name, Sender send, Clock& clock)
      : name_(std::move(name)), send_(std::move(send)), clock_(clock) {}
  void fire();

  const std::string name_;
  const Sender send_;
  Clock& clock_;
  std::mutex lock_;
  std::condition_variable sent_;  // told when a send ends
  bool scheduled_ = false;        // guarded by lock_
  bool sending_ = false;          // guarded by lock_; the Sender runs
  bool stopped_ = false;          // guarded by lock_
  Timer timer_;                   // guarded by lock_; the notice scheduled last
};

}  // namespace riduve

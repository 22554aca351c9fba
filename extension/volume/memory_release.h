// Gives the memory the volume's work left behind back to the system once
// the volume is quiet.
//
// The allocator keeps what a burst of work freed (a large copy's gathered
// writes, the pages it sealed) for the next allocation, and the readers
// keep the ciphertext they fetched for the next read; a daemon that then
// sits idle for hours would hold it all that time. So every piece of work
// (a kernel request, a change of the journal) is noted, and once kQuiet
// has passed since the last, the release runs once: by default it hands
// the allocator's free pages back (malloc_trim). More work starts the next
// quiet period; with no work the release never runs again, so an idle
// volume is never woken for it.
//
// Noting work costs a read of the clock and two atomic operations; only
// the first work after a release takes the mutex, to set a timer on the
// clock, which then sets itself again for as long as work goes on. The
// release itself runs on a thread of the release's own, one at a time,
// never on the clock's timer thread: what it drops may wait for fetches
// whose deadlines are timers of the same clock.
//
// Thread-safe. stop() (or destroying the release) cancels what is pending
// and waits for a release under way.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/runtime/clock.h"

namespace riduve {

class RiduveMemoryRelease {
 public:
  static constexpr std::chrono::seconds kQuiet{5};

  // What is given back. A failure gives nothing back this time; the next
  // quiet period tries again.
  using Release = std::function<void()>;

  // Hands the allocator's free pages back to the system.
  static void trimHeap() noexcept;

  // `clock` must outlive the release.
  explicit RiduveMemoryRelease(Clock& clock, Release release = trimHeap);
  ~RiduveMemoryRelease();
  RiduveMemoryRelease(const RiduveMemoryRelease&) = delete;
  RiduveMemoryRelease& operator=(const RiduveMemoryRelease&) = delete;

  // Work was done. Never fails; any thread.
  void busy() noexcept;
  // Nothing more is released; one under way has ended when this returns.
  // Idempotent; any thread but the release's own.
  void stop();

 private:
  // What the timer holds: it may still run while the release goes.
  struct State {
    explicit State(Clock& clock) : clock(clock) {}
    // When the volume has been quiet long enough, the last work noted.
    Instant quietFrom() const;

    Clock& clock;
    std::atomic<Duration::rep> lastWork{0};  // the clock's time of the last work noted
    std::atomic<bool> armed{false};          // a timer is set, or being set
    std::mutex mutex;
    std::condition_variable_any wanted;  // told when `release` is set
    bool release = false;                // guarded by mutex: quiet came
    bool stopped = false;                // guarded by mutex
    Timer timer;                         // guarded by mutex
  };

  // Sets the timer; with the mutex held.
  static void arm(const std::shared_ptr<State>& state);
  // The timer: the volume quiet, or the timer set again.
  static void check(const std::shared_ptr<State>& state);
  void run(const std::stop_token& stop);

  const Release release_;
  const std::shared_ptr<State> state_;
  std::mutex stopping_;  // one stop() at a time
  std::jthread thread_;  // last: started once the rest is made
};

}  // namespace riduve

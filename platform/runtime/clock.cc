#include "platform/runtime/clock.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/runtime/task.h"

namespace riduve {

ContinuousClock::time_point ContinuousClock::now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

namespace detail {

// The timers of one clock and the one thread that runs them. Shared with
// the Timer handles, so a handle may outlive its clock.
//
// The thread runs only while timers are pending: it ends once none is
// left, and the next timer starts another (joining the one that ended
// first). A clock that lives for the process, idle between uses, then
// keeps no thread of its own alive.
class TimerQueue {
 public:
  using Key = std::pair<Instant, std::uint64_t>;  // instant, then order of scheduling

  explicit TimerQueue(const Clock& clock) : clock_(clock) {}

  Key add(Instant at, std::function<void()> function, bool passesByItself) {
    const std::lock_guard lock(mutex_);
    passesByItself_ = passesByItself;
    const Key key{at, nextId_++};
    entries_.emplace(key, Entry{std::move(function), TaskValues::capture()});
    startThread();
    changed_.notify_all();
    return key;
  }

  void cancel(Key key) {
    Entry dropped;  // destroyed after the lock is released: it may own timers
    std::unique_lock lock(mutex_);
    if (auto found = entries_.find(key); found != entries_.end()) {
      dropped = std::move(found->second);
      entries_.erase(found);
      changed_.notify_all();
      return;
    }
    if (std::this_thread::get_id() == threadId_) return;
    changed_.wait(lock, [&] { return running_ != key.second; });
  }

  void moved(Instant reached) {
    std::unique_lock lock(mutex_);
    ++moves_;
    changed_.notify_all();
    if (!threadRunning_ || std::this_thread::get_id() == threadId_) return;
    changed_.wait(lock, [&] {
      return stopped_ || (running_ == 0 && (entries_.empty() || entries_.begin()->first.first > reached));
    });
  }

  std::size_t pending() const {
    const std::lock_guard lock(mutex_);
    return entries_.size();
  }

  bool waitForPending(std::size_t count, Duration patience) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return entries_.size() >= count; });
  }

  // The clock is going: the thread ends after the timer it runs, and the
  // pending timers are dropped.
  void stop() {
    std::jthread thread;
    std::map<Key, Entry> dropped;
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
      thread = std::move(thread_);
      dropped = std::move(entries_);
      entries_.clear();
      changed_.notify_all();
    }
    if (thread.joinable()) thread.join();
  }

  // The process is exiting: the thread ends after the timer it runs, and
  // no timer runs again. The pending ones are kept, never run: destroying
  // them could reach into objects the exit is tearing down.
  void stopForExit() {
    std::jthread thread;
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
      thread = std::move(thread_);
      changed_.notify_all();
    }
    if (!thread.joinable()) return;
    // A timer's function that exits cannot wait for itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

  // Before a fork: the thread ends after the timer it runs, so that the
  // process forks without it, and none starts until the fork is done.
  void pauseForFork() {
    std::jthread thread;
    {
      const std::lock_guard lock(mutex_);
      forking_ = true;
      // A timer's function that forks keeps its thread, which it is on.
      if (thread_.get_id() != std::this_thread::get_id()) thread = std::move(thread_);
      changed_.notify_all();
    }
    if (thread.joinable()) thread.join();
  }

  // After a fork, in the parent: the pending timers run on.
  void resumeAfterFork() {
    const std::lock_guard lock(mutex_);
    forking_ = false;
    startThread();
  }

  // After a fork, in the child, whose only thread is the one that forked.
  // The mutex and the condition may have been held by threads the child
  // does not have. The pending timers are the parent's, which runs them:
  // here they are set aside, never run and never destroyed, as what they
  // hold may be in the middle of a change by one of those threads. The
  // child's own timers start a thread of their own.
  void startChild() {
    std::construct_at(&mutex_);
    std::construct_at(&changed_);
    forking_ = false;
    parents_.merge(entries_);
  }

 private:
  struct Entry {
    std::function<void()> function;
    TaskValues values = TaskValues::capture();
  };

  bool halted() const { return stopped_ || forking_; }

  // Starts the thread when timers are pending and none runs; with the
  // mutex held. The thread that ran before has left run(), where it let
  // the mutex go for the last time, so joining it here is brief.
  void startThread() {
    if (threadRunning_ || halted() || entries_.empty()) return;
    if (thread_.joinable()) thread_.join();
    thread_ = std::jthread([this] { run(); });
    threadId_ = thread_.get_id();
    threadRunning_ = true;
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (!halted() && !entries_.empty()) {
      const Key first = entries_.begin()->first;
      const Instant now = clock_.now();
      if (first.first <= now) {
        Entry entry = std::move(entries_.begin()->second);
        entries_.erase(entries_.begin());
        running_ = first.second;
        lock.unlock();
        {
          TaskValues::Scope values(entry.values);
          try {
            entry.function();
          } catch (...) {
            detail::reportEscaped("timer", std::current_exception());
          }
        }
        entry = Entry{};
        lock.lock();
        running_ = 0;
        changed_.notify_all();
      } else if (passesByItself_) {
        // Waits on the steady clock, which stops while the machine sleeps;
        // the loop re-reads the continuous clock, so a timer is at worst late.
        changed_.wait_for(lock, first.first - now, [&] {
          return halted() || entries_.empty() || entries_.begin()->first < first;
        });
      } else {
        const std::uint64_t seen = moves_;
        changed_.wait(lock, [&] {
          return halted() || moves_ != seen || entries_.empty() || entries_.begin()->first < first;
        });
      }
    }
    // Under the mutex: a timer added from here on starts another thread,
    // which joins this one first.
    threadRunning_ = false;
    changed_.notify_all();
  }

  const Clock& clock_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<Key, Entry> entries_;
  std::map<Key, Entry> parents_;  // in a forked child: the parent's timers, set aside
  std::uint64_t nextId_ = 1;
  std::uint64_t running_ = 0;  // id of the timer running now, 0 when none
  std::uint64_t moves_ = 0;    // counts timeMoved() calls
  bool passesByItself_ = true;
  bool stopped_ = false;        // for good: the clock is going or the process exiting
  bool forking_ = false;        // between the two halves of a fork
  bool threadRunning_ = false;  // the thread is in run(), not yet past its end
  std::thread::id threadId_;
  std::jthread thread_;  // the last thread started, until joined
};

}  // namespace detail

void Timer::cancel() {
  if (!queue_) return;
  queue_->cancel({at_, id_});
  queue_.reset();
}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    cancel();
    queue_ = std::move(other.queue_);
    at_ = other.at_;
    id_ = other.id_;
  }
  return *this;
}

Clock::Clock() : timers_(std::make_shared<detail::TimerQueue>(*this)) {}

Clock::~Clock() { stopTimers(); }

Timer Clock::schedule(Instant at, std::function<void()> function) {
  const auto key = timers_->add(at, std::move(function), passesByItself());
  return Timer(timers_, key.first, key.second);
}

void Clock::timeMoved(Instant reached) { timers_->moved(reached); }
std::size_t Clock::pendingTimers() const { return timers_->pending(); }
bool Clock::waitForPendingTimers(std::size_t count, Duration patience) const {
  return timers_->waitForPending(count, patience);
}
void Clock::stopTimers() { timers_->stop(); }

namespace {
// The queue of the clock that lives as long as the process: the fork and
// exit handlers take plain functions.
detail::TimerQueue* processTimers = nullptr;
}  // namespace

void Clock::livesAsLongAsTheProcess() {
  processTimers = timers_.get();
  ::pthread_atfork([] { processTimers->pauseForFork(); }, [] { processTimers->resumeAfterFork(); },
                   [] { processTimers->startChild(); });
  std::atexit([] { processTimers->stopForExit(); });
}

void Clock::sleepUntil(Instant until, std::string_view sleeper) {
  std::stop_token stop = currentStopToken();
  if (stop.stop_requested() || !waitAsSleeper(until, stop, sleeper)) throw Cancelled();
}

bool Clock::waitAsSleeper(Instant until, std::stop_token stop, std::string_view) { return waitUntil(until, stop); }

namespace {

class SystemClock final : public Clock {
 public:
  SystemClock() { livesAsLongAsTheProcess(); }

  Instant now() const override { return ContinuousClock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }

  bool waitUntil(Instant until, std::stop_token stop) override {
    // The condition variable waits on the steady clock, which stops while
    // the machine sleeps; re-reading the continuous clock after every wake
    // keeps the sleep from ending early, at worst it ends a little late.
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    for (;;) {
      if (stop.stop_requested()) return false;
      Duration left = until - now();
      if (left <= Duration::zero()) return true;
      wake.wait_for(lock, stop, left, [] { return false; });
    }
  }

 protected:
  bool passesByItself() const override { return true; }
};

}  // namespace

Clock& Clock::system() {
  static SystemClock* const clock = new SystemClock;
  return *clock;
}

ManualClock::ManualClock(Mode mode, Duration patience)
    : mode_(mode),
      patience_(patience),
      now_(Instant(std::chrono::hours(1000))),
      wall_(WallTime(std::chrono::seconds(1'800'000'000))) {}

// The timer thread reads now(), so it stops before the members go. A task
// cancelled a moment ago may still be on its way out of waitAsSleeper:
// the members stay until it has left (a sleeper nobody stopped is the
// test's own fault, and is only waited for as long as the clock's
// patience).
ManualClock::~ManualClock() {
  stopTimers();
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, patience_, [&] { return sleepers_ == 0; });
}

Instant ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

WallTime ManualClock::wallNow() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

bool ManualClock::waitUntil(Instant until, std::stop_token stop) { return waitAsSleeper(until, stop, {}); }

bool ManualClock::waitAsSleeper(Instant until, std::stop_token stop, std::string_view sleeper) {
  std::unique_lock lock(mutex_);
  if (stop.stop_requested()) return false;
  if (until <= now_) return true;
  sleeps_.push_back(Sleep{until - now_, std::string(sleeper)});
  if (mode_ == Mode::advance) {
    wall_ += until - now_;
    now_ = until;
    changed_.notify_all();
    lock.unlock();
    timeMoved(until);
    return true;
  }
  ++sleepers_;
  changed_.notify_all();
  bool reached = changed_.wait(lock, stop, [&] { return now_ >= until; });
  --sleepers_;
  changed_.notify_all();
  return reached;
}

void ManualClock::advance(Duration by) {
  Instant reached;
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    wall_ += by;
    reached = now_;
    changed_.notify_all();
  }
  timeMoved(reached);
}

void ManualClock::setWall(WallTime wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

std::vector<Duration> ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  std::vector<Duration> lengths;
  for (const Sleep& sleep : sleeps_) lengths.push_back(sleep.length);
  return lengths;
}

std::vector<Duration> ManualClock::sleeps(std::string_view sleeper) const {
  std::lock_guard lock(mutex_);
  std::vector<Duration> lengths;
  for (const Sleep& sleep : sleeps_) {
    if (sleep.sleeper == sleeper) lengths.push_back(sleep.length);
  }
  return lengths;
}

std::size_t ManualClock::countOf(std::string_view sleeper) const {
  return static_cast<std::size_t>(
      std::count_if(sleeps_.begin(), sleeps_.end(), [&](const Sleep& sleep) { return sleep.sleeper == sleeper; }));
}

namespace {

// What a test's wait on the clock throws when `what` never came.
std::runtime_error neverCame(const std::string& what, Duration patience) {
  using std::chrono::duration_cast;
  const auto seconds = duration_cast<std::chrono::seconds>(patience);
  const std::string length = seconds == patience
                                 ? std::to_string(seconds.count()) + " s"
                                 : std::to_string(duration_cast<std::chrono::milliseconds>(patience).count()) + " ms";
  return std::runtime_error("ManualClock: " + what + " did not come within " + length + " of real time");
}

}  // namespace

template <class Predicate, class Describe>
void ManualClock::waitPatiently(std::unique_lock<std::mutex>& lock, Predicate ready, Describe what) const {
  if (!changed_.wait_for(lock, patience_, ready)) throw neverCame(what(), patience_);
}

void ManualClock::waitForSleepers(std::size_t count) const {
  std::unique_lock lock(mutex_);
  waitPatiently(
      lock, [&] { return sleepers_ >= count; },
      [&] { return "parked sleeper " + std::to_string(count) + " (" + std::to_string(sleepers_) + " parked)"; });
}

void ManualClock::waitForSleeps(std::size_t count) const {
  std::unique_lock lock(mutex_);
  waitPatiently(
      lock, [&] { return sleeps_.size() >= count; },
      [&] { return "sleep " + std::to_string(count) + " (" + std::to_string(sleeps_.size()) + " asked for)"; });
}

void ManualClock::waitForSleeps(std::string_view sleeper, std::size_t count) const {
  std::unique_lock lock(mutex_);
  waitPatiently(
      lock, [&] { return countOf(sleeper) >= count; },
      [&] {
        return "sleep " + std::to_string(count) + " of \"" + std::string(sleeper) + "\" (" +
               std::to_string(countOf(sleeper)) + " asked for)";
      });
}

void ManualClock::waitForTimers(std::size_t count) const {
  if (!waitForPendingTimers(count, patience_)) {
    throw neverCame("pending timer " + std::to_string(count) + " (" + std::to_string(pendingTimers()) + " pending)",
                    patience_);
  }
}

}  // namespace riduve

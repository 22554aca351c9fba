#include "platform/runtime/clock.h"

#include <time.h>

#include <algorithm>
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
// left, and the next timer starts another. A clock that lives for the
// process, idle between uses, then keeps no thread of its own alive, so a
// process that forks after its timers ran does so with the threads it
// knows of.
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  using Key = std::pair<Instant, std::uint64_t>;  // instant, then order of scheduling

  explicit TimerQueue(const Clock& clock) : clock_(clock) {}

  Key add(Instant at, std::function<void()> function, bool passesByItself) {
    const std::lock_guard lock(mutex_);
    if (!threadRunning_ && !stopped_) {
      passesByItself_ = passesByItself;
      // The thread keeps the queue until it has returned: one that ended
      // for want of timers is joined by nobody.
      thread_ = std::jthread([this, self = shared_from_this()](std::stop_token stop) { run(stop); });
      threadId_ = thread_.get_id();
      threadRunning_ = true;
    }
    const Key key{at, nextId_++};
    entries_.emplace(key, Entry{std::move(function), TaskValues::capture()});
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
    thread.request_stop();
    if (thread.joinable()) thread.join();
  }

 private:
  struct Entry {
    std::function<void()> function;
    TaskValues values = TaskValues::capture();
  };

  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested() && !entries_.empty()) {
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
        changed_.wait_for(lock, stop, first.first - now, [&] {
          return entries_.empty() || entries_.begin()->first < first;
        });
      } else {
        const std::uint64_t seen = moves_;
        changed_.wait(lock, stop, [&] {
          return moves_ != seen || entries_.empty() || entries_.begin()->first < first;
        });
      }
    }
    // Under the mutex: a timer added from here on starts another thread.
    // Ended for want of timers, the thread lets itself go; stopped, it was
    // taken by stop(), which joins it.
    threadRunning_ = false;
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  }

  const Clock& clock_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  std::map<Key, Entry> entries_;
  std::uint64_t nextId_ = 1;
  std::uint64_t running_ = 0;  // id of the timer running now, 0 when none
  std::uint64_t moves_ = 0;    // counts timeMoved() calls
  bool passesByItself_ = true;
  bool stopped_ = false;
  bool threadRunning_ = false;  // the thread is in run(), not yet past its end
  std::thread::id threadId_;
  std::jthread thread_;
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

void Clock::sleepUntil(Instant until, std::string_view sleeper) {
  std::stop_token stop = currentStopToken();
  if (stop.stop_requested() || !waitAsSleeper(until, stop, sleeper)) throw Cancelled();
}

bool Clock::waitAsSleeper(Instant until, std::stop_token stop, std::string_view) { return waitUntil(until, stop); }

namespace {

class SystemClock final : public Clock {
 public:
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

#include "platform/runtime/main_actor.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace riduve {
namespace mainActor {
namespace {

struct Registry {
  std::mutex mutex;
  MainActorLoop* loop = nullptr;
  std::thread::id thread;
  // Workers of runOnWorker; finished ones are dropped when the next starts.
  std::vector<Task<void>> workers;
};

// Never destroyed: a main actor that lives in a static of its own may be
// uninstalled after this file's statics would be gone.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

}  // namespace

void install(MainActorLoop& loop) {
  auto& r = registry();
  const std::lock_guard lock(r.mutex);
  if (r.loop != nullptr) {
    std::fputs("riduve: a second main actor was installed\n", stderr);
    std::abort();
  }
  r.loop = &loop;
  r.thread = std::this_thread::get_id();
}

void uninstall() {
  {
    auto& r = registry();
    const std::lock_guard lock(r.mutex);
    r.loop = nullptr;
    r.thread = {};
  }
  // Their posts find no loop and are dropped.
  joinWorkers();
}

void joinWorkers() {
  auto& r = registry();
  std::vector<Task<void>> workers;
  {
    const std::lock_guard lock(r.mutex);
    workers.swap(r.workers);
  }
  // All cancelled before any is joined, outside the lock: a finishing
  // worker may still be posting.
  for (Task<void>& worker : workers) worker.cancel();
  workers.clear();
}

bool isCurrent() {
  auto& r = registry();
  const std::lock_guard lock(r.mutex);
  return r.loop != nullptr && r.thread == std::this_thread::get_id();
}

void post(std::function<void()> job) {
  auto& r = registry();
  const std::lock_guard lock(r.mutex);
  if (r.loop != nullptr) r.loop->enqueue(std::move(job));
}

#ifndef NDEBUG
void enterOffMainActor(const char* service) {
  if (!isCurrent()) return;
  std::fprintf(stderr, "riduve: %s entered on the main actor\n", service);
  std::abort();
}
#endif

namespace detail {

void startWorker(std::function<void()> work, std::stop_token stop) {
  Task<void> worker;
  {
    // The worker's token follows `stop` (startTask links the caller's).
    TaskLocal<std::stop_token>::Scope token(currentStopTokenLocal(), std::move(stop));
    worker = startTask(std::move(work));
  }
  auto& r = registry();
  std::vector<Task<void>> finished;
  {
    const std::lock_guard lock(r.mutex);
    if (r.loop == nullptr) {
      finished.push_back(std::move(worker));  // no main actor to continue on
    } else {
      std::erase_if(r.workers, [&](Task<void>& w) {
        if (!w.done()) return false;
        finished.push_back(std::move(w));
        return true;
      });
      r.workers.push_back(std::move(worker));
    }
  }
  // Joined outside the lock: a finishing worker may still be posting.
}

}  // namespace detail
}  // namespace mainActor

struct WorkerQueue::State : std::enable_shared_from_this<State> {
  std::deque<std::function<void(Finished)>> jobs;
  bool running = false;
  bool posted = false;  // a start of the next job is on its way
  bool dropped = false;
  std::vector<std::function<void()>> idleWaiters;

  void schedule() {
    if (running || posted) return;
    posted = true;
    mainActor::post([self = shared_from_this()] {
      self->posted = false;
      self->next();
    });
  }

  void next() {
    if (running) return;
    if (jobs.empty()) {
      for (auto& waiter : std::exchange(idleWaiters, {})) waiter();
      return;
    }
    auto start = std::move(jobs.front());
    jobs.pop_front();
    running = true;
    // Held strongly: a dropped queue still tells its idle waiters.
    start([self = shared_from_this()] {
      self->running = false;
      self->next();
    });
  }
};

WorkerQueue::WorkerQueue() : state_(std::make_shared<State>()) {}

WorkerQueue::~WorkerQueue() {
  state_->dropped = true;
  state_->jobs.clear();
  if (!state_->running) state_->next();
}

bool WorkerQueue::dropped(const State& state) { return state.dropped; }

void WorkerQueue::add(std::function<void(Finished)> start) {
  state_->jobs.push_back(std::move(start));
  state_->schedule();
}

void WorkerQueue::whenIdle(std::function<void()> then) {
  if (idle()) return then();
  state_->idleWaiters.push_back(std::move(then));
}

bool WorkerQueue::idle() const { return !state_->running && state_->jobs.empty(); }

struct PlainLoop::Queue {
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<std::function<void()>> jobs;

  // Takes the next job, waiting for one when `wait` is set.
  std::function<void()> next(bool wait) {
    std::unique_lock lock(mutex);
    if (wait) posted.wait(lock, [&] { return !jobs.empty(); });
    if (jobs.empty()) return nullptr;
    auto job = std::move(jobs.front());
    jobs.pop_front();
    return job;
  }
};

PlainLoop::PlainLoop() : queue_(std::make_unique<Queue>()) { mainActor::install(*this); }

PlainLoop::~PlainLoop() { mainActor::uninstall(); }

void PlainLoop::enqueue(std::function<void()> job) {
  {
    const std::lock_guard lock(queue_->mutex);
    queue_->jobs.push_back(std::move(job));
  }
  queue_->posted.notify_one();
}

void PlainLoop::runUntil(const std::function<bool()>& done) {
  while (!done()) {
    if (auto job = queue_->next(true)) job();
  }
}

void PlainLoop::runPending() {
  while (auto job = queue_->next(false)) job();
}

}  // namespace riduve

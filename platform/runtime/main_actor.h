// The main actor: the one thread that owns every user-interface object and
// the models the views read (the setup model, the storage model, the status
// and settings models). In the application it is the Qt GUI thread
// (platform/ui/qt_main_actor.h); in headless model tests it is a PlainLoop
// driven by the test's own thread.
//
// Work reaches the main actor only by posting: `post(job)` from any thread
// queues `job`, and jobs run one at a time in the order they were posted.
// Work that blocks (a request, a file walk, a control-socket call) never runs
// on the main actor: `runOnWorker(work, then)` runs `work` on a worker
// thread and then `then(outcome)` on the main actor. That continuation is an
// await: everything the main actor did meanwhile has happened, so it must
// read the model's state again instead of trusting what it saw before.
//
// Services that block (the account client, the credential store, the mount
// manager, the journal store) call `enterOffMainActor(name)` at their
// entries: in debug and test builds, a call on the main actor thread ends
// the process with a message naming the service; release builds compile it
// away.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/runtime/task.h"

namespace riduve {

// What runs the main actor's jobs. Implementations run posted jobs on one
// thread, in posting order.
class MainActorLoop {
 public:
  virtual ~MainActorLoop() = default;
  // Queues `job`. Called from any thread, under the main actor's lock: must
  // not block and must not call back into this module.
  virtual void enqueue(std::function<void()> job) = 0;
};

namespace mainActor {

// Makes `loop` the main actor, run by the calling thread; replaces nothing:
// installing while another loop is installed aborts. The loop must stay
// alive until `uninstall()`.
void install(MainActorLoop& loop);
// Removes the installed loop: later posts are dropped. Then cancels every
// worker started by runOnWorker and waits for them to end (their
// continuations are dropped). Called by the loop's owner before it goes,
// on the main actor thread.
void uninstall();

// Cancels every worker started by runOnWorker and waits for them to end;
// what they posted stays queued. For the loop's owner, and for a test whose
// workers use what goes before the loop does (its own locals, or a fixture
// under the Qt main actor, which stays for the whole process).
void joinWorkers();

// True on the main actor thread while a loop is installed.
bool isCurrent();

// Queues `job` on the main actor. Any thread. Dropped (never run) when no
// loop is installed.
void post(std::function<void()> job);

// Debug and test builds: aborts with "<service> entered on the main actor"
// when called on the main actor thread.
#ifdef NDEBUG
inline void enterOffMainActor(const char*) {}
#else
void enterOffMainActor(const char* service);
#endif

namespace detail {
// Starts `work` on a worker thread owned by this module (joined at
// uninstall). The worker's stop token stops when `stop` does.
void startWorker(std::function<void()> work, std::stop_token stop);
}  // namespace detail

}  // namespace mainActor

// The result of a step that ran on a worker: its value (nothing for void)
// or the exception it threw.
template <class R>
class Outcome {
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

 public:
  static Outcome success(Stored value) { return Outcome(std::move(value)); }
  static Outcome failure(std::exception_ptr error) { return Outcome(std::move(error)); }

  bool ok() const { return std::holds_alternative<Stored>(state_); }
  // The value, or rethrows the step's exception.
  decltype(auto) get() {
    if (auto* error = std::get_if<std::exception_ptr>(&state_)) std::rethrow_exception(*error);
    if constexpr (std::is_void_v<R>) {
      return;
    } else {
      return std::get<Stored>(state_);
    }
  }
  // The exception, or null on success.
  std::exception_ptr error() const {
    auto* error = std::get_if<std::exception_ptr>(&state_);
    return error != nullptr ? *error : nullptr;
  }

 private:
  explicit Outcome(Stored value) : state_(std::move(value)) {}
  explicit Outcome(std::exception_ptr error) : state_(std::move(error)) {}
  std::variant<Stored, std::exception_ptr> state_;
};

// A handle on one runOnWorker operation. Dropping the handle does not cancel
// it (views start operations they do not keep); cancel() does.
class MainTask {
 public:
  MainTask() = default;

  // Main actor: the continuation will not run (whether the worker finished
  // or not), and the worker's stop token stops. Idempotent.
  void cancel() {
    if (!state_) return;
    state_->cancelled.store(true);
    state_->stop.request_stop();
  }
  // True from the start until the continuation ran or the task was
  // cancelled.
  bool pending() const { return state_ && !state_->finished.load() && !state_->cancelled.load(); }

 private:
  template <class F, class Then>
  friend MainTask runOnWorker(F&& work, Then&& then);

  struct State {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};
    std::stop_source stop;
  };
  std::shared_ptr<State> state_;
};

// Runs `work()` on a worker thread (its cancellation through
// currentStopToken(), task-local values inherited from the caller), then
// posts `then(Outcome<R>)` to the main actor, unless the task was cancelled
// by then. Call it on the main actor.
template <class F, class Then>
MainTask runOnWorker(F&& work, Then&& then) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  MainTask task;
  task.state_ = std::make_shared<MainTask::State>();
  auto stop = task.state_->stop.get_token();
  mainActor::detail::startWorker(
      [state = task.state_, work = std::forward<F>(work), then = std::forward<Then>(then)]() mutable {
        std::optional<Outcome<R>> outcome;
        try {
          if constexpr (std::is_void_v<R>) {
            work();
            outcome.emplace(Outcome<R>::success({}));
          } else {
            outcome.emplace(Outcome<R>::success(work()));
          }
        } catch (...) {
          outcome.emplace(Outcome<R>::failure(std::current_exception()));
        }
        mainActor::post([state, then = std::move(then), outcome = std::move(*outcome)]() mutable {
          if (state->cancelled.load()) return;
          state->finished.store(true);
          then(std::move(outcome));
        });
      },
      std::move(stop));
  return task;
}

// Jobs run one at a time, in the order queued: a job starts on the main
// actor once the job before it has finished, and it finishes when it calls
// its `finished` there, so its blocking work (run on a worker) and its
// report come before the next job's. Jobs start from posted jobs, never
// inside the call that queued them. Main actor only. Dropping the queue
// drops the jobs not started; the one under way runs to its end without
// reporting (run() below), and idle waiters are told all the same.
class WorkerQueue {
 public:
  using Finished = std::function<void()>;

  WorkerQueue();
  ~WorkerQueue();
  WorkerQueue(const WorkerQueue&) = delete;
  WorkerQueue& operator=(const WorkerQueue&) = delete;

  // Queues `start(finished)`; `finished` must be called once, on the main
  // actor.
  void add(std::function<void(Finished)> start);

  // Queues `work()` on a worker, then `then(Outcome<R>)` on the main actor
  // unless the queue was dropped by then.
  template <class F, class Then>
  void run(F work, Then then) {
    add([state = state_, work = std::move(work), then = std::move(then)](Finished finished) mutable {
      runOnWorker(std::move(work), [state, then = std::move(then), finished = std::move(finished)](auto outcome) mutable {
        if (!dropped(*state)) then(std::move(outcome));
        finished();
      });
    });
  }

  // Runs `then` once every job queued so far has finished: at once when
  // idle.
  void whenIdle(std::function<void()> then);
  bool idle() const;

 private:
  struct State;
  static bool dropped(const State& state);
  std::shared_ptr<State> state_;
};

// A continuation stored until an event happens, resumed at most once: the
// first resume() runs it and forgets it; later ones find nothing. Main actor
// only (it holds model callbacks).
namespace detail {
template <class T>
struct WaiterCallback {
  using type = std::function<void(T)>;
};
template <>
struct WaiterCallback<void> {
  using type = std::function<void()>;
};
}  // namespace detail

template <class T = void>
class OneShotWaiter {
  using Callback = typename detail::WaiterCallback<T>::type;

 public:
  OneShotWaiter() = default;
  OneShotWaiter(const OneShotWaiter&) = delete;
  OneShotWaiter& operator=(const OneShotWaiter&) = delete;

  // Stores `callback`. Returns false, storing nothing, while another
  // continuation still waits.
  bool store(Callback callback) {
    if (callback_) return false;
    callback_ = std::move(callback);
    return true;
  }
  bool waiting() const { return static_cast<bool>(callback_); }

  // Runs the stored continuation (after forgetting it, so a continuation
  // that stores a new one keeps it). False when none waited.
  template <class... Args>
  bool resume(Args&&... value) {
    if (!callback_) return false;
    Callback callback = std::exchange(callback_, nullptr);
    callback(std::forward<Args>(value)...);
    return true;
  }

 private:
  Callback callback_;
};

// A main actor run by the calling thread: the headless stand-in for the GUI
// thread in model tests. Installed for its lifetime.
class PlainLoop final : public MainActorLoop {
 public:
  PlainLoop();
  ~PlainLoop() override;
  PlainLoop(const PlainLoop&) = delete;
  PlainLoop& operator=(const PlainLoop&) = delete;

  // Runs queued jobs until `done()` is true, waiting for posts in between
  // (never on a clock). The owning thread only.
  void runUntil(const std::function<bool()>& done);
  // Runs the jobs queued now and those they queue, until none is left.
  void runPending();

  void enqueue(std::function<void()> job) override;

 private:
  struct Queue;
  std::unique_ptr<Queue> queue_;
};

}  // namespace riduve

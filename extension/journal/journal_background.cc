#include "extension/journal/journal_background.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stop_token>

#include "core/core_error.h"
#include "shared/foundation/native_failure.h"
#include "platform/http/transport_error.h"
#include "platform/log/log.h"
#include "platform/runtime/completion.h"
#include "platform/runtime/task_local.h"
#include "shared/foundation/failure_class.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/shared_failure.h"
#include "shared/foundation/transfer_budget.h"

namespace riduve {

namespace {

constexpr std::chrono::seconds kRefreshInterval(10);
constexpr std::chrono::seconds kFirstRetry(1);
constexpr std::uint64_t kLongestRetrySeconds = 8;

// The level a retried failure is logged at: what clears by itself is
// told quietly, a lost answer is noticed, and a failure that needs
// somebody to act (a refusal, a fault here) is an error, each once per
// episode.
Logger::Level retriedLevel(FailureClass failure) {
  switch (failure) {
    case FailureClass::passing:
      return Logger::Level::info;
    case FailureClass::answerUnknown:
      return Logger::Level::notice;
    case FailureClass::final:
      return Logger::Level::error;
  }
  return Logger::Level::error;
}

// `work` (an "upload" or a "refresh") made to return its failure instead
// of throwing it, for a task whose outcome several threads wait for (the
// upload slot's). Every failure is retried (by the retry task, the
// refresh loop or the caller's next sync), so each is logged as an
// episode: once when it starts and once when it clears. A cancellation is
// no failure.
template <class F>
auto keepingFailure(FailureEpisodes& episodes, const char* name, F work) {
  return [&episodes, name, work = std::move(work)]() mutable {
    try {
      work();
      episodes.succeeded(name);
      return SharedFailure();
    } catch (const Cancelled&) {
      return SharedFailure::of(std::current_exception());
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      episodes.failed(name, describeFailure(error), retriedLevel(failureClass(error)));
      return SharedFailure::of(error);
    }
  };
}

// Starts `work` as a task of its own, with none of the starting thread's
// task-local values: cancelling the task that starts it (a volume
// operation, an upload) leaves it running, and what that thread was bound
// to (the deadlines of a read it serves, a body observer, the background
// flag) does not follow the retry task or the refresh loop into every later
// pass, where an expired deadline would fail each admission that has to
// wait. What a pass needs, it binds itself (BackgroundReads).
template <class F>
auto startOwnTask(F&& work) {
  const TaskValues::Scope clean(TaskValues::none());
  return startTask(std::forward<F>(work));
}

// Waits for a task's outcome whether or not the waiting task is cancelled;
// throws the task's failure.
void awaitEnd(const Completion<SharedFailure>& outcome) {
  const TaskLocal<std::stop_token>::Scope unlinked(currentStopTokenLocal(), std::stop_token());
  outcome.wait().raise();
}

template <class R>
void awaitEndQuietly(const Completion<R>& outcome) {
  const TaskLocal<std::stop_token>::Scope unlinked(currentStopTokenLocal(), std::stop_token());
  try {
    outcome.wait();
  } catch (...) {
    // Ended: its failure belongs to whoever started it.
  }
}

// Sets the flag that sends the task's remote reads to the background reader.
class BackgroundReads {
 public:
  BackgroundReads() : flag_(NativeTransferBudget::backgroundRead(), true) {}

 private:
  TaskLocal<bool>::Scope flag_;
};

}  // namespace

NativeFSBackground::NativeFSBackground(const NativeFSJournalHooks& hooks, Clock& clock, NativeFSJournalMutex& mutex,
                                       NativeFSJournalState& state, NativeFSLocalContent& content,
                                       NativeFSReconcile& reconcile, NativeFSUpload& upload)
    : hooks_(hooks),
      clock_(clock),
      mutex_(mutex),
      state_(state),
      content_(content),
      reconcile_(reconcile),
      upload_(upload),
      episodes_(journalLog()) {}

void NativeFSBackground::shutdown() {
  // Nobody else holds the journal now, but its loops may still be running
  // (or this may be one of them, dropping the last reference).
  std::optional<Task<void>> tasks[2];
  std::optional<Task<SharedFailure>> uploading;
  {
    const Lock lock(mutex_);
    state_.setStopping();
    quitPaused_ = true;
    endSettleWaits(lock);
    tasks[0] = std::move(refreshing_);
    tasks[1] = std::move(retrying_);
    uploading = std::move(uploading_);
  }
  for (auto& task : tasks) {
    if (task) task->cancel();
  }
  if (uploading) uploading->cancel();
  for (auto& task : tasks) task.reset();
  uploading.reset();
}

template <class R>
void NativeFSBackground::dropTask(Lock& lock, std::optional<Task<R>>& slot) {
  std::optional<Task<R>> ended = std::move(slot);
  slot.reset();
  const Unlocked unlocked(lock);
  ended.reset();
}

void NativeFSBackground::endSettleWaits(const Lock&) {
  settleWaits_.request_stop();
  settleWaits_ = std::stop_source();
}

void NativeFSBackground::refuseRemoteWork(const Lock&, const char* what) const {
  if (state_.stopping() || !state_.writer()) fail(EBADF, what);
  if (quitPaused_) fail(EBUSY, what);
}

// ---- Sync and refresh --------------------------------------------------

void NativeFSBackground::sync(NativeFSUpload::Settling* settling) {
  Lock lock(mutex_);
  refuseRemoteWork(lock, "sync");
  // Join what runs in the slot, each task once; a task started meanwhile
  // by somebody else is joined in turn. A settling sync leaves what clears
  // by itself (the retry task's upload met a file that its program changed
  // under it, a refresh met a view the account moved past) to its own
  // upload, which takes such a file as it stands: only a task that ended
  // well has done the sync's work, even where nothing is left to publish.
  std::uint64_t awaited = 0;
  while (uploading_ && uploadingSerial_ != awaited) {
    awaited = uploadingSerial_;
    const Completion<SharedFailure> outcome = uploading_->outcome();
    bool endedWell = true;
    {
      const Unlocked unlocked(lock);
      state_.hook("sync-joined");
      try {
        awaitEnd(outcome);
      } catch (const Cancelled&) {
        throw;
      } catch (...) {
        if (!settling || failureClass(std::current_exception()) != FailureClass::passing) throw;
        endedWell = false;
      }
    }
    if (endedWell && !upload_.pendingWork(lock)) return;
    refuseRemoteWork(lock, "sync");
  }

  // The caller's cancellation reaches the upload task, which is linked to
  // it as a task started by it.
  runOwnTask(lock, startTask(keepingFailure(episodes_, "upload", [this, settling] {
               const BackgroundReads background;
               upload_.upload(settling);
               reconcile_.refreshUsage();
             })),
             false);
}

void NativeFSBackground::syncSettling() {
  const Instant began = clock_.now();
  std::uint64_t delaySeconds = 1;
  NativeFSUpload::Settling settling;
  for (;;) {
    std::exception_ptr error;
    try {
      sync(&settling);
      return;
    } catch (const Cancelled&) {
      throw;
    } catch (...) {
      error = std::current_exception();
    }
    // A final failure is handed over at once, unless the service has yet
    // to say what became of the prepared attempt: that answer is waited for
    // whatever else fails meanwhile.
    {
      const Lock lock(mutex_);
      if (failureClass(error) == FailureClass::final && !state_.awaitedAnswer(lock)) std::rethrow_exception(error);
    }
    const std::chrono::seconds delay(delaySeconds);
    if (clock_.now() + delay - began > journal::kSettleBound) {
      journalLog().notice("A sync failing for %lld s hands its failure over: %s",
                          static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - began).count()),
                          describeFailure(error).c_str());
      std::rethrow_exception(error);
    }
    std::stop_token ended;
    {
      const Lock lock(mutex_);
      if (state_.stopping() || quitPaused_) std::rethrow_exception(error);
      ended = settleWaits_.get_token();
    }
    // The wait ends with the caller's cancellation, or with a quit pause or
    // stop, which hand the last failure over at once.
    std::stop_source waiting;
    const std::stop_token caller = currentStopToken();
    {
      const std::stop_callback onCaller(caller, [&waiting] { waiting.request_stop(); });
      const std::stop_callback onEnd(ended, [&waiting] { waiting.request_stop(); });
      const TaskLocal<std::stop_token>::Scope scope(currentStopTokenLocal(), waiting.get_token());
      try {
        clock_.sleepFor(delay, journal::kSettleSleeper);
      } catch (const Cancelled&) {
        if (caller.stop_requested()) throw;
        std::rethrow_exception(error);
      }
    }
    delaySeconds = std::min(delaySeconds * 2, kLongestRetrySeconds);
  }
}

void NativeFSBackground::refresh(bool force, bool joinUpload) {
  Lock lock(mutex_);
  refuseRemoteWork(lock, "refresh");
  if (force) state_.observed().timelineRead.reset();
  if (uploading_) {
    if (!joinUpload && !uploadingRefresh_) {
      // The upload reconciles as it goes: only the usage (and the
      // timeline) are read, beside it, and the outcome is recorded as a
      // refresh's is.
      lock.unlock();
      try {
        reconcile_.refreshUsage();
      } catch (...) {
        recordFailure(std::current_exception());
        throw;
      }
      lock.lock();
      state_.observed().lastFailure.reset();
      state_.observed().authenticationRejected = false;
      return;
    }
    const Completion<SharedFailure> outcome = uploading_->outcome();
    const Unlocked unlocked(lock);
    awaitEnd(outcome);
    return;
  }
  // Not linked to the caller: a refresh runs to its end once started.
  runOwnTask(lock, startOwnTask(keepingFailure(episodes_, "refresh", [this] {
               const BackgroundReads background;
               reconcile_.refresh();
             })),
             true);
}

void NativeFSBackground::runOwnTask(Lock& lock, Task<SharedFailure> task, bool refreshing) {
  std::optional<Task<SharedFailure>> replaced = std::move(uploading_);
  uploading_ = std::move(task);
  uploadingRefresh_ = refreshing;
  const std::uint64_t serial = uploadingSerial_ = ++taskSerial_;
  const Completion<SharedFailure> outcome = uploading_->outcome();
  std::exception_ptr error;
  {
    const Unlocked unlocked(lock);
    replaced.reset();
    try {
      awaitEnd(outcome);
    } catch (...) {
      error = std::current_exception();
    }
  }
  const bool ours = uploading_ && uploadingSerial_ == serial;
  if (!error) {
    if (refreshing) state_.observed().lastRefresh = clock_.wallNow();
    if (ours) {
      state_.observed().lastFailure.reset();
      state_.observed().authenticationRejected = false;
      dropTask(lock, uploading_);
    }
    return;
  }
  lock.unlock();
  recordFailure(error);
  lock.lock();
  if (uploading_ && uploadingSerial_ == serial) dropTask(lock, uploading_);
  std::rethrow_exception(error);
}

// ---- Background work ---------------------------------------------------

void NativeFSBackground::startBackgroundWork(const Owner& owner) {
  const Lock lock(mutex_);
  if (state_.stopping() || quitPaused_ || !state_.writer()) return;
  retryEnabled_ = true;
  scheduleRetry(lock, owner);
  if (refreshing_) return;
  if (owner.expired()) return;
  refreshing_ = startOwnTask([owner, this, &clock = clock_] { refreshLoop(owner, *this, clock); });
}

// The refresh loop: a pass at once, then one 10 s after each pass ended,
// until cancelled.
void NativeFSBackground::refreshLoop(const Owner& owner, NativeFSBackground& background, Clock& clock) {
  for (;;) {
    if (isCancelled()) return;
    if (const std::shared_ptr<const void> journal = owner.lock()) background.refreshPass();
    // Checked before the clock is touched: a journal dropped by this very
    // thread has cancelled the loop on its way out.
    if (isCancelled()) return;
    clock.sleepFor(kRefreshInterval, journal::kRefreshSleeper);
  }
}

void NativeFSBackground::refreshPass() {
  try {
    Lock lock(mutex_);
    if (state_.stopping() || quitPaused_ || isCancelled()) return;
    lock.unlock();
    content_.sweepContentStores();
    refresh(false, true);
  } catch (...) {
    recordFailure(std::current_exception());
  }
}

void NativeFSBackground::scheduleRetry(const Lock& lock, const Owner& owner) {
  if (hooks_.scheduleRetry) hooks_.scheduleRetry();
  if (!retryEnabled_ || state_.stopping() || quitPaused_ || retrying_) return;
  if (!upload_.pendingWork(lock)) return;
  if (owner.expired()) return;
  retrying_ = startOwnTask([owner, this, &clock = clock_] { retryLoop(owner, *this, clock); });
  retryingSerial_ = ++taskSerial_;
}

// The retry task: its first pass 1 s after it started, then as each pass
// says.
void NativeFSBackground::retryLoop(const Owner& owner, NativeFSBackground& background, Clock& clock) {
  if (isCancelled()) return;
  clock.sleepFor(kFirstRetry, journal::kRetrySleeper);
  for (;;) {
    std::pair<std::uint64_t, bool> next;
    {
      const std::shared_ptr<const void> journal = owner.lock();
      if (!journal) return;
      next = background.retryOnce();
    }
    if (next.second || isCancelled()) return;
    clock.sleepFor(std::chrono::seconds(next.first), journal::kRetrySleeper);
  }
}

std::pair<std::uint64_t, bool> NativeFSBackground::retryOnce() {
  Lock lock(mutex_);
  if (state_.stopping() || quitPaused_ || isCancelled() || !upload_.pendingWork(lock)) {
    retryFailures_ = 0;
    retryDelaySeconds_ = 1;
    dropTask(lock, retrying_);
    return {0, true};
  }
  std::exception_ptr error;
  {
    const Unlocked unlocked(lock);
    try {
      sync();
    } catch (...) {
      error = std::current_exception();
    }
    if (error) recordFailure(error);
  }
  if (!error) {
    retryFailures_ = 0;
    retryDelaySeconds_ = 1;
  } else {
    const std::uint64_t multiplier = retryFailures_ == 0 ? 1 : 2;
    ++retryFailures_;
    retryDelaySeconds_ = std::min(retryDelaySeconds_ * multiplier, kLongestRetrySeconds);
  }
  if (!state_.stopping() && !quitPaused_ && upload_.pendingWork(lock)) return {retryDelaySeconds_, false};
  dropTask(lock, retrying_);
  return {0, true};
}

void NativeFSBackground::pauseForQuit(const Owner& owner) {
  Lock lock(mutex_);
  quitPaused_ = true;
  endSettleWaits(lock);
  for (auto* slot : {&refreshing_, &retrying_}) {
    if (*slot) (*slot)->cancel();
  }
  if (uploading_) uploading_->cancel();
  // The retry task and the refresh loop: each waited for, then cleared
  // unless a pass of its own cleared it meanwhile.
  if (retrying_) {
    const std::uint64_t serial = retryingSerial_;
    const Completion<void> outcome = retrying_->outcome();
    {
      const Unlocked unlocked(lock);
      awaitEndQuietly(outcome);
    }
    if (retrying_ && retryingSerial_ == serial) dropTask(lock, retrying_);
  }
  if (refreshing_) {
    const Completion<void> outcome = refreshing_->outcome();
    {
      const Unlocked unlocked(lock);
      awaitEndQuietly(outcome);
    }
    // Only this pause or a later one clears the loop, and no loop starts
    // while paused.
    if (refreshing_ && refreshing_->done()) dropTask(lock, refreshing_);
  }
  // A resume that came while this pause waited (the application gives up
  // waiting for the pause after a few seconds and resumes) found the slots
  // still held by the ending tasks and started nothing: without this, the
  // volume would stay mounted with neither a refresh loop nor a retry task.
  if (!quitPaused_ && !state_.stopping() && retryEnabled_) {
    const Unlocked unlocked(lock);
    startBackgroundWork(owner);
  }
  // The sync or refresh that started the upload or refresh task clears it.
  if (uploading_) {
    const Completion<SharedFailure> outcome = uploading_->outcome();
    const Unlocked unlocked(lock);
    awaitEndQuietly(outcome);
  }
}

void NativeFSBackground::resumeQuit(const Owner& owner) {
  {
    const Lock lock(mutex_);
    if (state_.stopping() || !quitPaused_) return;
    quitPaused_ = false;
    if (!retryEnabled_) return;
  }
  startBackgroundWork(owner);
}

bool NativeFSBackground::quitPaused() const {
  const Lock lock(mutex_);
  return quitPaused_;
}

// ---- Failures ----------------------------------------------------------

std::string NativeFSBackground::failureWord(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const NativeStorageFailure& failure) {
    switch (failure.value()) {
      case NativeStorageFailure::Case::authentication:
        return "authentication";
      case NativeStorageFailure::Case::capacity:
        return "capacity";
      case NativeStorageFailure::Case::maintenance:
        return "maintenance";
      default:
        return "unavailable";
    }
  } catch (const PosixError& failure) {
    return failure.errnoValue() == ENOSPC ? "local-space" : "unavailable";
  } catch (const TransportError&) {
    return "network";
  } catch (...) {
    return "unavailable";
  }
}

void NativeFSBackground::recordFailure(std::exception_ptr error) {
  // A file that changed while its payload was prepared (EAGAIN) is a
  // failure neither of the service nor of this computer: the next pass
  // takes its newer content. A program appending to a file it keeps open
  // with an fsync each time meets it at almost every pass.
  try {
    std::rethrow_exception(error);
  } catch (const PosixError& failure) {
    if (failure.errnoValue() == EAGAIN) return;
  } catch (...) {
  }
  std::string word = failureWord(error);
  const std::lock_guard lock(mutex_);
  state_.observed().authenticationRejected = word == "authentication";
  state_.observed().lastFailure = std::move(word);
}

}  // namespace riduve

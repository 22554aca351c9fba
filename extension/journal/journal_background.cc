// Sync and refresh, and the journal's background work: the refresh loop,
// the retry task and the quit pause.
//
// Every task handle lives in a slot of the journal under its mutex. A
// handle is only ever ended (which joins its thread) with the mutex
// released, so a task that is about to take the mutex cannot block the
// thread that waits for it. Waits for a task's outcome are not cut short
// by the waiter's cancellation: the waiter's own task is cancelled through
// it (sync) or by the quit pause, and a slot is cleared only once its task
// has ended.
#include "extension/journal/journal.h"
#include "extension/journal/journal_internal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stop_token>

#include "platform/http/transport_error.h"
#include "platform/runtime/completion.h"
#include "platform/runtime/task_local.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/shared_failure.h"
#include "shared/foundation/transfer_budget.h"

namespace riduve {

namespace {

constexpr std::chrono::seconds kRefreshInterval(10);
constexpr std::chrono::seconds kFirstRetry(1);
constexpr std::uint64_t kLongestRetrySeconds = 8;

// `work` made to return its failure instead of throwing it, for a task
// whose outcome several threads wait for (the upload slot's).
template <class F>
auto keepingFailure(F work) {
  return [work = std::move(work)]() mutable {
    try {
      work();
      return SharedFailure();
    } catch (...) {
      detail::reportEscaped("task", std::current_exception());
      return SharedFailure::of(std::current_exception());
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

NativeFSJournal::~NativeFSJournal() {
  // Nobody else holds the journal now, but its loops may still be running
  // (or this may be one of them, dropping the last reference).
  std::optional<Task<void>> tasks[2];
  std::optional<Task<SharedFailure>> uploading;
  {
    const Lock lock(mutex_);
    stopping_ = true;
    quitPaused_ = true;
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
  endCollector();
}

template <class R>
void NativeFSJournal::dropTask(Lock& lock, std::optional<Task<R>>& slot) {
  std::optional<Task<R>> ended = std::move(slot);
  slot.reset();
  const Unlocked unlocked(lock);
  ended.reset();
}

void NativeFSJournal::refuseRemoteWork(const Lock&, const char* what) const {
  if (stopping_ || !writer_) fail(EBADF, what);
  if (quitPaused_) fail(EBUSY, what);
}

// ---- Sync and refresh --------------------------------------------------

void NativeFSJournal::sync() {
  Lock lock(mutex_);
  refuseRemoteWork(lock, "sync");
  // Join what runs in the slot, each task once; a task started meanwhile
  // by somebody else is joined in turn.
  std::uint64_t awaited = 0;
  while (uploading_ && uploadingSerial_ != awaited) {
    awaited = uploadingSerial_;
    const Completion<SharedFailure> outcome = uploading_->outcome();
    {
      const Unlocked unlocked(lock);
      awaitEnd(outcome);
    }
    if (!pendingWork(lock)) return;
    refuseRemoteWork(lock, "sync");
  }

  // The caller's cancellation reaches the upload task, which is linked to
  // it as a task started by it.
  runOwnTask(lock, startTask(keepingFailure([this] {
               const BackgroundReads background;
               upload();
               refreshUsage();
             })),
             false);
}

void NativeFSJournal::refresh(bool force, bool joinUpload) {
  Lock lock(mutex_);
  refuseRemoteWork(lock, "refresh");
  if (force) timelineRead_.reset();
  if (uploading_) {
    if (!joinUpload && !uploadingRefresh_) {
      // The upload reconciles as it goes: only the usage (and the
      // timeline) are read, beside it, and the outcome is recorded as a
      // refresh's is.
      lock.unlock();
      try {
        refreshUsage();
      } catch (...) {
        recordFailure(std::current_exception());
        throw;
      }
      lock.lock();
      lastFailure_.reset();
      authenticationRejected_ = false;
      return;
    }
    const Completion<SharedFailure> outcome = uploading_->outcome();
    const Unlocked unlocked(lock);
    awaitEnd(outcome);
    return;
  }
  // Not linked to the caller: a refresh runs to its end once started.
  runOwnTask(lock, startOwnTask(keepingFailure([this] {
               const BackgroundReads background;
               refreshRemote();
             })),
             true);
}

void NativeFSJournal::runOwnTask(Lock& lock, Task<SharedFailure> task, bool refreshing) {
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
    if (refreshing) lastRefresh_ = clock_.wallNow();
    if (ours) {
      lastFailure_.reset();
      authenticationRejected_ = false;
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

void NativeFSJournal::refreshRemote() {
  std::exception_ptr first;
  try {
    reconcileWithRemote();
    refreshUsage();
  } catch (const Cancelled&) {
    throw;
  } catch (const TransportError&) {
    throw;
  } catch (...) {
    first = std::current_exception();
  }
  if (first) {
    try {
      refreshTimeline();
    } catch (...) {
      // The first failure is what counts.
    }
  }
  if (storageDeleted(remoteTimeline())) {
    checkStorageTimeline();
    return;
  }
  if (first) std::rethrow_exception(first);
}

// ---- Background work ---------------------------------------------------

void NativeFSJournal::startBackgroundWork() {
  const Lock lock(mutex_);
  if (stopping_ || quitPaused_ || !writer_) return;
  retryEnabled_ = true;
  scheduleRetry(lock);
  if (refreshing_) return;
  const std::weak_ptr<NativeFSJournal> weak = weak_from_this();
  if (weak.expired()) return;
  refreshing_ = startOwnTask([weak, &clock = clock_] { refreshLoop(weak, clock); });
}

// The refresh loop: a pass at once, then one 10 s after each pass ended,
// until cancelled.
void NativeFSJournal::refreshLoop(const std::weak_ptr<NativeFSJournal>& weak, Clock& clock) {
  for (;;) {
    if (isCancelled()) return;
    if (const std::shared_ptr<NativeFSJournal> journal = weak.lock()) journal->refreshPass();
    // Checked before the clock is touched: a journal dropped by this very
    // thread has cancelled the loop on its way out.
    if (isCancelled()) return;
    clock.sleepFor(kRefreshInterval, kRefreshSleeper);
  }
}

void NativeFSJournal::refreshPass() {
  try {
    Lock lock(mutex_);
    if (stopping_ || quitPaused_ || isCancelled()) return;
    lock.unlock();
    sweepContentStores();
    refresh(false);
  } catch (...) {
    recordFailure(std::current_exception());
  }
}

void NativeFSJournal::scheduleRetry() {
  const Lock lock(mutex_);
  scheduleRetry(lock);
}

void NativeFSJournal::scheduleRetry(const Lock& lock) {
  if (hooks_.scheduleRetry) hooks_.scheduleRetry();
  if (!retryEnabled_ || stopping_ || quitPaused_ || retrying_) return;
  if (!pendingWork(lock)) return;
  const std::weak_ptr<NativeFSJournal> weak = weak_from_this();
  if (weak.expired()) return;
  retrying_ = startOwnTask([weak, &clock = clock_] { retryLoop(weak, clock); });
  retryingSerial_ = ++taskSerial_;
}

// The retry task: its first pass 1 s after it started, then as each pass
// says.
void NativeFSJournal::retryLoop(const std::weak_ptr<NativeFSJournal>& weak, Clock& clock) {
  if (isCancelled()) return;
  clock.sleepFor(kFirstRetry, kRetrySleeper);
  for (;;) {
    std::pair<std::uint64_t, bool> next;
    {
      const std::shared_ptr<NativeFSJournal> journal = weak.lock();
      if (!journal) return;
      next = journal->retryOnce();
    }
    if (next.second || isCancelled()) return;
    clock.sleepFor(std::chrono::seconds(next.first), kRetrySleeper);
  }
}

std::pair<std::uint64_t, bool> NativeFSJournal::retryOnce() {
  Lock lock(mutex_);
  if (stopping_ || quitPaused_ || isCancelled() || !pendingWork(lock)) {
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
  if (!stopping_ && !quitPaused_ && pendingWork(lock)) return {retryDelaySeconds_, false};
  dropTask(lock, retrying_);
  return {0, true};
}

void NativeFSJournal::pauseForQuit() {
  Lock lock(mutex_);
  quitPaused_ = true;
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
  if (!quitPaused_ && !stopping_ && retryEnabled_) {
    const Unlocked unlocked(lock);
    startBackgroundWork();
  }
  // The sync or refresh that started the upload or refresh task clears it.
  if (uploading_) {
    const Completion<SharedFailure> outcome = uploading_->outcome();
    const Unlocked unlocked(lock);
    awaitEndQuietly(outcome);
  }
}

void NativeFSJournal::resumeQuit() {
  {
    const Lock lock(mutex_);
    if (stopping_ || !quitPaused_) return;
    quitPaused_ = false;
    if (!retryEnabled_) return;
  }
  startBackgroundWork();
}

bool NativeFSJournal::quitPaused() const {
  const Lock lock(mutex_);
  return quitPaused_;
}

void NativeFSJournal::stop() {
  {
    const Lock lock(mutex_);
    stopping_ = true;
    publicationReadCollection_.reset();
  }
  pauseForQuit();
  std::shared_ptr<NativeRangeReading> reader, background;
  std::unique_ptr<NativeFSJournalWriter> writer;
  {
    const Lock lock(mutex_);
    reader = reader_;
    background = backgroundReader_;
  }
  if (reader) reader->invalidate();
  if (background) background->invalidate();
  // The collector finishes what it was given while the writer is there.
  endCollector();
  {
    const Lock lock(mutex_);
    writer = std::move(writer_);
  }
  // Closing the lease file releases "writer.lock".
  writer.reset();
}

}  // namespace riduve

// The journal's background work: the slot that sync() and refresh() share
// (one upload or refresh task at a time), the settling sync that the
// control command waits for, the retry task and its back-off, the refresh
// loop, the quit pause, and the failure the status reports.
//
// The refresh loop and the retry task run on threads of their own and
// hold the journal weakly (the `owner` handed to the calls that may start
// them), so they never keep a dropped journal alive; without an owner no
// background task starts. Their sleeps, and a settling sync's, are on the
// journal's clock, named journal::kRefreshSleeper, journal::kRetrySleeper
// and journal::kSettleSleeper. Every failure of an upload or refresh task
// is tried again (by the retry task, the refresh loop or the next pass of
// a settling sync), so each is logged as an episode: once when it starts
// and once when it clears, at a level set by its class (failure_class.h).
//
// Threads. Every task handle lives in a slot guarded by the journal's
// mutex. A handle is only ever ended (which joins its thread) with the
// mutex released, so a task that is about to take the mutex cannot block
// the thread that waits for it. Waits for a task's outcome are not cut
// short by the waiter's cancellation: the waiter's own task is cancelled
// through it (sync) or by the quit pause, and a slot is cleared only once
// its task has ended.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "extension/journal/journal_content.h"
#include "extension/journal/journal_context.h"
#include "extension/journal/journal_support.h"
#include "extension/journal/journal_reconcile.h"
#include "extension/journal/journal_state.h"
#include "extension/journal/journal_upload.h"
#include "platform/log/failure_episodes.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "shared/foundation/shared_failure.h"

namespace riduve {

class NativeFSBackground {
 public:
  using Lock = NativeFSJournalLock;
  using Owner = std::weak_ptr<const void>;

  // Everything given must outlive the background work; the journal ends
  // it (shutdown()) before any of them goes.
  NativeFSBackground(const NativeFSJournalHooks& hooks, Clock& clock, NativeFSJournalMutex& mutex, NativeFSJournalState& state,
                     NativeFSLocalContent& content, NativeFSReconcile& reconcile, NativeFSUpload& upload);
  NativeFSBackground(const NativeFSBackground&) = delete;
  NativeFSBackground& operator=(const NativeFSBackground&) = delete;

  // The journal's sync(), syncSettling(), refresh(), startBackgroundWork(),
  // retryOnce(), pauseForQuit(), resumeQuit() and quitPaused(): see there.
  // With `settling`, sync() is a pass of a settling sync: its own upload is
  // one (NativeFSUpload::Settling), and a joined task's failure that clears
  // by itself is left to that own upload.
  void sync(NativeFSUpload::Settling* settling = nullptr);
  void syncSettling();
  void refresh(bool force, bool joinUpload);
  void startBackgroundWork(const Owner& owner);
  std::pair<std::uint64_t, bool> retryOnce();
  // `owner`: for the background work a resume asked for while it waited.
  void pauseForQuit(const Owner& owner);
  void resumeQuit(const Owner& owner);
  bool quitPaused() const;
  // The journal's scheduleRetry() with the mutex held.
  void scheduleRetry(const Lock& lock, const Owner& owner);
  // Cancels every task and waits for them; no task starts afterwards.
  void shutdown();

  // The word of `error` recorded as the last failure (with whether it was
  // an authentication refusal).
  void recordFailure(std::exception_ptr error);
  // The failure word of `error`: "authentication", "capacity",
  // "maintenance", "local-space", "network" or "unavailable".
  static std::string failureWord(std::exception_ptr error);

 private:
  // Tests read the slots and back-off through it.
  friend struct NativeFSJournalProbe;
  using Unlocked = NativeFSJournalUnlocked;

  void refuseRemoteWork(const Lock&, const char* what) const;
  // Ends the settling syncs' waits under way; later ones wait afresh.
  void endSettleWaits(const Lock&);
  // Puts `task` (an upload or a refresh) into the upload slot and waits for
  // it without the mutex; then clears the slot unless somebody replaced it
  // meanwhile. A success clears the recorded failure (and, for a
  // refresh, notes the refresh time); a failure is recorded and thrown.
  void runOwnTask(Lock& lock, Task<SharedFailure> task, bool refreshing);
  // One pass of the refresh loop; a failure is recorded.
  void refreshPass();
  static void refreshLoop(const Owner& owner, NativeFSBackground& background, Clock& clock);
  static void retryLoop(const Owner& owner, NativeFSBackground& background, Clock& clock);
  // Moves the task out of `slot`, and ends its handle without the mutex.
  template <class R>
  void dropTask(Lock& lock, std::optional<Task<R>>& slot);

  const NativeFSJournalHooks& hooks_;
  Clock& clock_;
  NativeFSJournalMutex& mutex_;
  NativeFSJournalState& state_;
  NativeFSLocalContent& content_;
  NativeFSReconcile& reconcile_;
  NativeFSUpload& upload_;

  // The tasks (each with the serial number that tells it apart from a
  // later one in the same slot) and the retry back-off. Several threads
  // wait for the upload slot's task at once: its failure reaches each of
  // them as a copy of its own.
  std::optional<Task<SharedFailure>> uploading_;
  std::optional<Task<void>> refreshing_;
  std::optional<Task<void>> retrying_;
  std::uint64_t uploadingSerial_ = 0;
  bool uploadingRefresh_ = false;  // the upload slot's task is a refresh
  std::uint64_t retryingSerial_ = 0;
  std::uint64_t taskSerial_ = 0;
  int retryFailures_ = 0;
  std::uint64_t retryDelaySeconds_ = 1;
  bool retryEnabled_ = false;
  bool quitPaused_ = false;
  // Ends the waits of settling syncs: requested (and replaced by a fresh
  // one) by the quit pause and the shutdown.
  std::stop_source settleWaits_;
  // The upload and refresh tasks' failures, logged when they start and
  // when they clear.
  FailureEpisodes episodes_;
};

}  // namespace riduve

// The journal brought onto the account's state on the service: the
// remote catalog merged into the namespace, a prepared attempt settled,
// the usage and the storage timeline read, and the reset that follows a
// deleted storage. The upload pipeline reconciles before every pass; the
// refresh task runs refresh().
//
// Threads. Every operation takes the journal's mutex itself and releases
// it for each wait on the service; every decision taken before a wait is
// checked again after it (EAGAIN when the catalog checkpoint or the
// prepared attempt changed meanwhile: the next pass starts over).
//
// Failures are the remote adapter's, unchanged (NativeStorageFailure,
// NativeSignedHTTP::Status, TransportError), persistence's, Cancelled, and
// those each operation names.
#pragma once

#include "extension/journal/journal_content.h"
#include "extension/journal/journal_context.h"
#include "extension/journal/journal_support.h"
#include "extension/journal/journal_reads.h"
#include "extension/journal/journal_state.h"
#include "platform/runtime/clock.h"

namespace riduve {

class NativeFSReconcile {
 public:
  using Lock = NativeFSJournalLock;

  static constexpr Duration kTimelinePacing = std::chrono::seconds(300);

  // Everything given must outlive the reconciliation.
  NativeFSReconcile(const NativeFSJournalContext& context, const NativeFSJournalHooks& hooks, Clock& clock,
                    NativeFSJournalMutex& mutex, NativeFSJournalState& state, NativeFSRemoteReads& reads,
                    NativeFSLocalContent& content);
  NativeFSReconcile(const NativeFSReconcile&) = delete;
  NativeFSReconcile& operator=(const NativeFSReconcile&) = delete;

  // Settles or retires a prepared attempt, merges the remote catalog into
  // the namespace, and invalidates the readers when the authority or the
  // device access changed (stage "authority-adopted").
  void reconcileWithRemote();
  // The journal's checkStorageTimeline(): see there.
  void checkStorageTimeline();
  // The body of the refresh task: reconciliation, usage, and the
  // storage-timeline check when the storage is deleted.
  void refresh();
  // Reads usage through the adapter (and the timeline at most every 300 s
  // while the usage stays the same); failures are thrown unchanged.
  void refreshUsage();
  void refreshTimeline();
  // Records `usage` when the state still has `access` and stands on
  // `checkpoint`, and nothing stops the journal.
  void recordUsage(const NativeUsage& usage, const NativeDeviceAccess& access, const NativeCheckpoint& checkpoint);

 private:
  using Unlocked = NativeFSJournalUnlocked;
  using State = NativeFSJournalState::State;
  using Entry = NativeFSJournalState::Entry;

  const NativeFSJournalContext& context_;
  const NativeFSJournalHooks& hooks_;
  Clock& clock_;
  NativeFSJournalMutex& mutex_;
  NativeFSJournalState& state_;
  NativeFSRemoteReads& reads_;
  NativeFSLocalContent& content_;
};

}  // namespace riduve

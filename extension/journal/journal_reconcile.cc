// Reconciliation with the account's catalog on the service, and the reset
// that follows a deleted storage.
#include <cerrno>
#include <memory>
#include <unordered_set>

#include "extension/journal/conflict_name.h"
#include "extension/journal/journal.h"
#include "extension/journal/journal_internal.h"
#include "extension/publication/namespace_merge.h"
#include "extension/publication/namespace_resolution.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"

namespace riduve {

namespace {

NativeEarlierOutcome outcomeOf(const NativeResolution& resolution) {
  return {resolution.kind == NativeResolution::Kind::committed ? NativeEarlierOutcome::Kind::committed
                                                               : NativeEarlierOutcome::Kind::unseen,
          nullptr};
}

}  // namespace

std::unique_ptr<NativeFSRemote> NativeFSJournal::remote(const Lock&) const {
  auto adapter = hooks_.makeRemote ? hooks_.makeRemote(client_) : nullptr;
  if (!adapter) fail(EIO, "no remote adapter");
  return adapter;
}

void NativeFSJournal::reconcileWithRemote() {
  refreshReaders();
  Lock lock(mutex_);
  const NativeCheckpoint base = state_.collection.checkpoint;
  const NativeDeviceAccess access = state_.access.copy();
  const std::optional<NativePreparedMutation> prepared = state_.prepared;

  // What the service says of a prepared attempt; a failed question is
  // handed on to the decision rather than thrown.
  NativeEarlierOutcome earlier;
  if (prepared) {
    auto adapter = remote(lock);
    const Unlocked unlocked(lock);
    try {
      earlier = outcomeOf(adapter->committedCollection(*prepared));
    } catch (const Cancelled&) {
      throw;
    } catch (...) {
      earlier = {NativeEarlierOutcome::Kind::failed, std::current_exception()};
    }
  } else {
    // Without an attempt, an unchanged head means nothing to take in.
    auto adapter = remote(lock);
    const Unlocked unlocked(lock);
    try {
      if (adapter->isCurrent(base)) return;
    } catch (const NativeStorageFailure& failure) {
      if (failure.value() != NativeStorageFailure::Case::authentication) throw;
    }
  }

  std::shared_ptr<NativeAccountSnapshot> snapshot;
  {
    auto adapter = remote(lock);
    const Unlocked unlocked(lock);
    snapshot = adapter->snapshot(base);
  }
  const NativeCheckpoint& remoteCheckpoint = snapshot->collection.checkpoint;
  const bool sameAuthority = remoteCheckpoint.authorityFrame == base.authorityFrame;

  std::optional<State> decided = resolution(state_, *snapshot, earlier);
  if (!decided) return;
  if (prepared) {
    persist(lock, std::move(*decided));
    hook("stale-attempt-retired");
    lock.unlock();
    pruneContentDirectories();
    lock.lock();
  }
  if (remoteCheckpoint == state_.collection.checkpoint && snapshot->access == state_.access) return;

  std::unordered_set<std::uint64_t> open;
  for (const auto& [id, count] : opens_) {
    if (count >= 1) open.insert(id);
  }
  const NativeMergeEnvironment environment{
      [](std::string_view name, const std::vector<Entry>& entries, std::uint64_t parent) {
        return NativeConflictName::make(name, entries, parent);
      },
      now()};
  persist(lock, merging(*snapshot, state_, *namespace_, open, environment));

  const std::shared_ptr<NativeRangeReading> keptReader = reader_;
  const std::shared_ptr<NativeRangeReading> keptBackground = backgroundReader_;
  const bool sameAccess = state_.access == access;
  lock.unlock();
  refreshReaders();
  if (sameAuthority && sameAccess) return;

  // The authority or the device access changed: reads in flight under the
  // old ones must fail.
  if (keptReader) keptReader->invalidate();
  if (keptBackground) keptBackground->invalidate();
  hook("authority-adopted");
}

void NativeFSJournal::checkStorageTimeline() { fail(ENOSYS, "checkStorageTimeline"); }

}  // namespace riduve

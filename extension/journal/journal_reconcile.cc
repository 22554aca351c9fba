// Reconciliation with the account's catalog on the service, and the reset
// that follows a deleted storage.
//
// Stage labels told to the boundary hook here: "stale-attempt-retired"
// (reconciliation settled a prepared attempt), "authority-adopted"; and,
// in the order of the storage reset, "reset-attempt-retired" (an attempt
// of the old storage settled), "reset-prepared" (the begin attempt
// durable), "reset-published" (the service committed it, before the new
// catalog is installed).
#include "extension/journal/journal_reconcile.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <unordered_set>

#include "extension/journal/conflict_name.h"
#include "platform/http/transport_error.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_local.h"
#include "extension/publication/catalog_revision.h"
#include "extension/publication/namespace_merge.h"
#include "extension/publication/namespace_resolution.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"

namespace riduve {

namespace {

NativeEarlierOutcome outcomeOf(const NativeResolution& resolution) {
  return {resolution.kind == NativeResolution::Kind::committed ? NativeEarlierOutcome::Kind::committed
                                                               : NativeEarlierOutcome::Kind::unseen,
          nullptr};
}

// The shape of the begin revision: no file it expects, and nothing in the
// catalog it leads to. A metadata-only revision that empties the catalog
// has it too, and is published on a deleted storage just the same.
bool isResetAttempt(const NativePreparedMutation& attempt) {
  if (attempt.expected) return false;
  const auto entries = attempt.expectedCollection->find("entries");
  return entries != attempt.expectedCollection->end() && entries->is_array() && entries->empty();
}

// An answer about `attempt` that came while the journal was released
// concerns the state only while that attempt is still the prepared one.
void requirePrepared(const NativeFSJournalRecords::State& state, const NativePreparedMutation& attempt) {
  if (!sameOperation(state.prepared, attempt)) fail(EAGAIN, "prepared attempt changed during the storage reset");
}

// The state still stands on `checkpoint` with `prepared` as its attempt
// after the journal was released; EAGAIN otherwise.
void requireUnchanged(const NativeFSJournalRecords::State& state, const NativeCheckpoint& checkpoint,
                      const std::optional<NativePreparedMutation>& prepared) {
  if (state.collection.checkpoint != checkpoint || state.prepared.has_value() != prepared.has_value() ||
      (prepared && !sameOperation(state.prepared, prepared))) {
    fail(EAGAIN, "catalog or prepared attempt changed during reconciliation");
  }
}

}  // namespace

NativeFSReconcile::NativeFSReconcile(const NativeFSJournalContext& context, const NativeFSJournalHooks& hooks,
                                     Clock& clock, NativeFSJournalMutex& mutex, NativeFSJournalState& state,
                                     NativeFSRemoteReads& reads, NativeFSLocalContent& content)
    : context_(context), hooks_(hooks), clock_(clock), mutex_(mutex), state_(state), reads_(reads), content_(content) {}

void NativeFSReconcile::reconcileWithRemote() {
  reads_.refreshReaders();
  Lock lock(mutex_);
  const NativeCheckpoint base = state_.current().collection.checkpoint;
  const NativeDeviceAccess access = state_.current().access.copy();
  const std::optional<NativePreparedMutation> prepared = state_.current().prepared;

  // What the service says of a prepared attempt; a failed question is
  // handed on to the decision rather than thrown.
  NativeEarlierOutcome earlier;
  if (prepared) {
    {
      auto adapter = reads_.remote(lock);
      const Unlocked unlocked(lock);
      try {
        earlier = outcomeOf(adapter->committedCollection(*prepared));
      } catch (const Cancelled&) {
        throw;
      } catch (...) {
        earlier = {NativeEarlierOutcome::Kind::failed, std::current_exception()};
      }
    }
    state_.noteAnswer(lock, *prepared, earlier.kind != NativeEarlierOutcome::Kind::failed);
  } else {
    // Without an attempt, an unchanged head means nothing to take in.
    auto adapter = reads_.remote(lock);
    const Unlocked unlocked(lock);
    try {
      if (adapter->isCurrent(base)) return;
    } catch (const NativeStorageFailure& failure) {
      if (failure.value() != NativeStorageFailure::Case::authentication) throw;
    }
  }

  std::shared_ptr<NativeAccountSnapshot> snapshot;
  {
    auto adapter = reads_.remote(lock);
    const Unlocked unlocked(lock);
    snapshot = adapter->snapshot(base);
  }
  // The decision rests on the catalog and the attempt read before the
  // waits; an upload that published or prepared meanwhile makes it void.
  requireUnchanged(state_.current(), base, prepared);
  const NativeCheckpoint& remoteCheckpoint = snapshot->collection.checkpoint;
  const bool sameAuthority = remoteCheckpoint.authorityFrame == base.authorityFrame;

  std::optional<State> decided = resolution(state_.current(), *snapshot, earlier);
  if (!decided) return;
  if (prepared) {
    state_.persist(lock, std::move(*decided));
    state_.hook("stale-attempt-retired");
    const NativeCheckpoint settled = state_.current().collection.checkpoint;
    lock.unlock();
    content_.prune();
    lock.lock();
    requireUnchanged(state_.current(), settled, std::nullopt);
  }
  if (remoteCheckpoint == state_.current().collection.checkpoint && snapshot->access == state_.current().access) return;

  const std::unordered_set<std::uint64_t> open = content_.openIDs();
  const NativeMergeEnvironment environment{
      [](std::string_view name, const std::vector<Entry>& entries, std::uint64_t parent) {
        return NativeConflictName::make(name, entries, parent);
      },
      state_.now()};
  state_.persist(lock, merging(*snapshot, state_.current(), state_.index(), open, environment));

  const std::shared_ptr<NativeRangeReading> keptReader = reads_.reader();
  const std::shared_ptr<NativeRangeReading> keptBackground = reads_.backgroundReader();
  const bool sameAccess = state_.current().access == access;
  lock.unlock();
  reads_.refreshReaders();
  if (sameAuthority && sameAccess) return;

  // The authority or the device access changed: reads in flight under the
  // old ones must fail.
  if (keptReader) keptReader->invalidate();
  if (keptBackground) keptBackground->invalidate();
  state_.hook("authority-adopted");
}

void NativeFSReconcile::checkStorageTimeline() {
  reads_.refreshReaders();
  try {
    refreshTimeline();
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    // The last stage read stands in for this one.
  }

  Lock lock(mutex_);
  if (!storageDeleted(state_.observed().timeline)) return;

  // An attempt of the old storage: adopt what the service made of it, or
  // cancel its reservation and ask once more, since it may have been
  // committed after all before the cancel arrived.
  if (state_.current().prepared && !isResetAttempt(*state_.current().prepared)) {
    const NativePreparedMutation attempt = *state_.current().prepared;
    NativeResolution answer;
    {
      auto adapter = reads_.remote(lock);
      const Unlocked unlocked(lock);
      answer = adapter->committedCollection(attempt);
      if (answer.kind == NativeResolution::Kind::unseen) {
        adapter->cancelReservation(attempt);
        answer = adapter->committedCollection(attempt);
      }
    }
    requirePrepared(state_.current(), attempt);
    State next = answer.kind == NativeResolution::Kind::committed && answer.collection
                     ? updatingRemoteFiles(state_.current(), *answer.collection, std::nullopt, false)
                     : state_.current();
    next.prepared.reset();
    next.upload.reset();
    state_.persist(lock, std::move(next));
    state_.hook("reset-attempt-retired");
    lock.unlock();
    content_.prune();
    lock.lock();
  }

  if (!state_.current().prepared) {
    lock.unlock();
    reconcileWithRemote();
    refreshTimeline();
    lock.lock();
    if (!storageDeleted(state_.observed().timeline)) return;
  }
  // Another operation may have prepared an attempt meanwhile: only one of
  // the reset's shape is published here; the next check settles any other.
  if (state_.current().prepared && !isResetAttempt(*state_.current().prepared)) return;

  if (!state_.current().prepared) {
    // What is still to be published stays linked (with its folders); open
    // files keep their contents for their handles.
    const std::unordered_set<std::uint64_t> open = content_.openIDs();
    State next = entriesAfterReset(state_.current(), state_.index(), open);

    const std::filesystem::path staging = context_.journalDirectory / Uuid::random().text();
    if (::mkdir(staging.c_str(), 0700) != 0) throwErrno("mkdir staging");
    try {
      next.prepared = NativeCatalogRevision::prepare(NativeCatalogRevision::Change::reset(), state_.current().collection,
                                                     state_.current().access, staging);
      NativeProfile::syncDirectory(staging);
      NativeProfile::syncDirectory(context_.journalDirectory);
    } catch (...) {
      std::error_code ignored;
      std::filesystem::remove_all(staging, ignored);
      throw;
    }
    next.upload.reset();
    state_.persist(lock, std::move(next));
    state_.hook("reset-prepared");
    if (!state_.current().prepared) throw NativeFailure::uncertain();
  }

  // Publication of the begin attempt, a fresh one or one left by an
  // earlier check.
  const NativePreparedMutation attempt = *state_.current().prepared;
  NativePublication publication;
  {
    auto adapter = reads_.remote(lock);
    const Unlocked unlocked(lock);
    publication = adapter->commit(attempt, {});
  }
  requirePrepared(state_.current(), attempt);
  if (publication.kind == NativePublication::Kind::retired) {
    State next = state_.current();
    next.prepared.reset();
    next.upload.reset();
    state_.persist(lock, std::move(next));
    lock.unlock();
    content_.prune();
    return;
  }
  if (!publication.collection) throw NativeFailure::uncertain();
  state_.hook("reset-published");
  State next = updatingRemoteFiles(state_.current(), *publication.collection, std::nullopt, false);
  next.prepared.reset();
  next.upload.reset();
  state_.persist(lock, std::move(next));

  // Nothing cached from the old storage may be served again.
  const std::shared_ptr<NativeRangeReading> reader = reads_.reader();
  const std::shared_ptr<NativeRangeReading> background = reads_.backgroundReader();
  lock.unlock();
  if (hooks_.purgeMetadataCache) hooks_.purgeMetadataCache();
  if (reader) reader->reclaim();
  if (background) background->reclaim();
  content_.prune();
  lock.lock();
  state_.observed().timelineRead.reset();
  lock.unlock();
  refreshUsage();
}

// ---- Usage and the storage timeline ------------------------------------

void NativeFSReconcile::recordUsage(const NativeUsage& usage, const NativeDeviceAccess& access,
                                  const NativeCheckpoint& checkpoint) {
  const std::lock_guard lock(mutex_);
  if (isCancelled() || state_.stopping() || !state_.writer()) return;
  if (!(state_.current().access == access) || !(state_.current().collection.checkpoint == checkpoint)) return;
  state_.setUsage(usage);
}

void NativeFSReconcile::refreshUsage() {
  Lock lock(mutex_);
  const NativeCheckpoint checkpoint = state_.current().collection.checkpoint;
  auto remote = reads_.remote(lock);
  NativeUsage usage;
  {
    const Unlocked unlocked(lock);
    usage = remote->storageState(checkpoint);
  }
  state_.setUsage(usage);
  state_.observed().lastRefresh = clock_.wallNow();
  state_.observed().lastFailure.reset();
  state_.observed().authenticationRejected = false;
  if (state_.observed().timelineRead && state_.observed().timelineRead->usage == state_.observed().usage && clock_.now() - state_.observed().timelineRead->at < kTimelinePacing) {
    return;
  }
  lock.unlock();
  try {
    refreshTimeline();
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    // The timeline is read again on the next refresh.
  }
}

void NativeFSReconcile::refreshTimeline() {
  Lock lock(mutex_);
  state_.observed().timelineRead = NativeFSJournalState::Observed::TimelineRead{clock_.now(), state_.observed().usage};
  const NativeCheckpoint checkpoint = state_.current().collection.checkpoint;
  auto remote = reads_.remote(lock);
  NativeStorageTimeline timeline;
  {
    const Unlocked unlocked(lock);
    timeline = remote->storageTimeline(checkpoint);
  }
  if (state_.observed().timeline && *state_.observed().timeline == timeline) return;
  state_.observed().timeline = timeline;
  if (hooks_.changed) hooks_.changed(NativeFSJournalChange{});
}


void NativeFSReconcile::refresh() {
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
  bool deleted = false;
  {
    const Lock lock(mutex_);
    deleted = storageDeleted(state_.observed().timeline);
  }
  if (deleted) {
    checkStorageTimeline();
    return;
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace riduve

// Reconciliation with the account's catalog on the service, and the reset
// that follows a deleted storage.
//
// Stage labels told to the boundary hook here: "stale-attempt-retired"
// (reconciliation settled a prepared attempt), "authority-adopted"; and,
// in the order of the storage reset, "reset-attempt-retired" (an attempt
// of the old storage settled), "reset-prepared" (the begin attempt
// durable), "reset-published" (the service committed it, before the new
// catalog is installed).
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <unordered_set>

#include "extension/journal/conflict_name.h"
#include "extension/journal/journal.h"
#include "extension/journal/journal_internal.h"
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
    {
      auto adapter = remote(lock);
      const Unlocked unlocked(lock);
      try {
        earlier = outcomeOf(adapter->committedCollection(*prepared));
      } catch (const Cancelled&) {
        throw;
      } catch (...) {
        earlier = {NativeEarlierOutcome::Kind::failed, std::current_exception()};
      }
    }
    noteAnswer(lock, *prepared, earlier.kind != NativeEarlierOutcome::Kind::failed);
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
  // The decision rests on the catalog and the attempt read before the
  // waits; an upload that published or prepared meanwhile makes it void.
  requireUnchanged(state_, base, prepared);
  const NativeCheckpoint& remoteCheckpoint = snapshot->collection.checkpoint;
  const bool sameAuthority = remoteCheckpoint.authorityFrame == base.authorityFrame;

  std::optional<State> decided = resolution(state_, *snapshot, earlier);
  if (!decided) return;
  if (prepared) {
    persist(lock, std::move(*decided));
    hook("stale-attempt-retired");
    const NativeCheckpoint settled = state_.collection.checkpoint;
    lock.unlock();
    pruneContentDirectories();
    lock.lock();
    requireUnchanged(state_, settled, std::nullopt);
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

void NativeFSJournal::checkStorageTimeline() {
  refreshReaders();
  try {
    refreshTimeline();
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    // The last stage read stands in for this one.
  }

  Lock lock(mutex_);
  if (!storageDeleted(remoteTimeline_)) return;

  // An attempt of the old storage: adopt what the service made of it, or
  // cancel its reservation and ask once more, since it may have been
  // committed after all before the cancel arrived.
  if (state_.prepared && !isResetAttempt(*state_.prepared)) {
    const NativePreparedMutation attempt = *state_.prepared;
    NativeResolution answer;
    {
      auto adapter = remote(lock);
      const Unlocked unlocked(lock);
      answer = adapter->committedCollection(attempt);
      if (answer.kind == NativeResolution::Kind::unseen) {
        adapter->cancelReservation(attempt);
        answer = adapter->committedCollection(attempt);
      }
    }
    requirePrepared(state_, attempt);
    State next = answer.kind == NativeResolution::Kind::committed && answer.collection
                     ? updatingRemoteFiles(state_, *answer.collection, std::nullopt, false)
                     : state_;
    next.prepared.reset();
    next.upload.reset();
    persist(lock, std::move(next));
    hook("reset-attempt-retired");
    lock.unlock();
    pruneContentDirectories();
    lock.lock();
  }

  if (!state_.prepared) {
    lock.unlock();
    reconcileWithRemote();
    refreshTimeline();
    lock.lock();
    if (!storageDeleted(remoteTimeline_)) return;
  }
  // Another operation may have prepared an attempt meanwhile: only one of
  // the reset's shape is published here; the next check settles any other.
  if (state_.prepared && !isResetAttempt(*state_.prepared)) return;

  if (!state_.prepared) {
    // What is still to be published stays linked (with its folders); open
    // files keep their contents for their handles.
    std::unordered_set<std::uint64_t> open;
    for (const auto& [id, count] : opens_) {
      if (count > 0) open.insert(id);
    }
    State next = entriesAfterReset(state_, *namespace_, open);

    const std::filesystem::path staging = context_.journalDirectory / Uuid::random().text();
    if (::mkdir(staging.c_str(), 0700) != 0) throwErrno("mkdir staging");
    try {
      next.prepared = NativeCatalogRevision::prepare(NativeCatalogRevision::Change::reset(), state_.collection,
                                                     state_.access, staging);
      NativeProfile::syncDirectory(staging);
      NativeProfile::syncDirectory(context_.journalDirectory);
    } catch (...) {
      std::error_code ignored;
      std::filesystem::remove_all(staging, ignored);
      throw;
    }
    next.upload.reset();
    persist(lock, std::move(next));
    hook("reset-prepared");
    if (!state_.prepared) throw NativeFailure::uncertain();
  }

  // Publication of the begin attempt, a fresh one or one left by an
  // earlier check.
  const NativePreparedMutation attempt = *state_.prepared;
  NativePublication publication;
  {
    auto adapter = remote(lock);
    const Unlocked unlocked(lock);
    publication = adapter->commit(attempt, {});
  }
  requirePrepared(state_, attempt);
  if (publication.kind == NativePublication::Kind::retired) {
    State next = state_;
    next.prepared.reset();
    next.upload.reset();
    persist(lock, std::move(next));
    lock.unlock();
    pruneContentDirectories();
    return;
  }
  if (!publication.collection) throw NativeFailure::uncertain();
  hook("reset-published");
  State next = updatingRemoteFiles(state_, *publication.collection, std::nullopt, false);
  next.prepared.reset();
  next.upload.reset();
  persist(lock, std::move(next));

  // Nothing cached from the old storage may be served again.
  const std::shared_ptr<NativeRangeReading> reader = reader_;
  const std::shared_ptr<NativeRangeReading> background = backgroundReader_;
  lock.unlock();
  if (hooks_.purgeMetadataCache) hooks_.purgeMetadataCache();
  if (reader) reader->reclaim();
  if (background) background->reclaim();
  pruneContentDirectories();
  lock.lock();
  timelineRead_.reset();
  lock.unlock();
  refreshUsage();
}

}  // namespace riduve

#include "extension/journal/journal_reads.h"

#include "platform/runtime/task.h"
#include "platform/runtime/task_local.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/signed_http.h"
#include "shared/foundation/transfer_budget.h"
#include "extension/publication/collection_file.h"

namespace riduve {

namespace {

bool isTransferStatus(const NativeSignedHTTP::Status& status, int code) {
  return status.path() == "v3/transfer" && status.code() == code;
}

}  // namespace

NativeFSRemoteReads::NativeFSRemoteReads(const NativeFSJournalHooks& hooks, Clock& clock, NativeFSJournalMutex& mutex,
                                         NativeFSJournalState& state, Refresher& refresher)
    : hooks_(hooks), clock_(clock), mutex_(mutex), state_(state), refresher_(refresher) {
  transportAccess_ = state_.current().access.copy();
  client_ = hooks_.makeClient ? hooks_.makeClient(state_.current().access) : nullptr;
  if (hooks_.makeReader) {
    reader_ = hooks_.makeReader(client_);
    backgroundReader_ = hooks_.makeReader(client_);
  }
}

std::unique_ptr<NativeFSRemote> NativeFSRemoteReads::remote(const Lock&) const {
  auto adapter = hooks_.makeRemote ? hooks_.makeRemote(client_) : nullptr;
  if (!adapter) fail(EIO, "no remote adapter");
  return adapter;
}

std::optional<NativeCollection> NativeFSRemoteReads::readVersion(const NativeConfirmedVersion& version) const {
  if (state_.publicationRead() && state_.current().prepared &&
      state_.publicationRead()->checkpoint == state_.current().prepared->candidate) {
    const auto file = NativeCollectionFiles::file(*state_.publicationRead(), version.fileID);
    if (file && file->version == version) return state_.publicationRead();
  }
  const auto file = NativeCollectionFiles::file(state_.current().collection, version.fileID);
  if (file && file->version == version) return state_.current().collection;
  return std::nullopt;
}

// The service opens no session on an authority that another installation
// replaced (by its recovery, an enrolment or a rotation) and answers with
// unavailability until this one takes up the new authority. The refresh
// loop does so within seconds, but a read that comes first need not fail
// for it: it joins or runs one refresh and is tried once more, with the
// reader of whatever access that refresh left. Never more than once, so a
// service that keeps refusing ends the read; a refresh that fails ends it
// with the read's own failure.
//
// A read during which the journal took up another authority or device
// access (another installation's recovery, enrolment or rotation) is tried
// once more too, whatever ended it: the refresh that took them up
// invalidated its reader (its reads end as cancelled), the service opens
// no session on the authority its collection stands on, and under a new
// key epoch no reader can open that collection any more. So the second try
// keeps to the state as it is now: its reader, and a collection the
// journal now stands on that holds the version. When none does (the
// version was replaced meanwhile), the read fails with EAGAIN, for the
// caller to look at the entry again.
crypto::Bytes NativeFSRemoteReads::read(Lock& lock, const NativeConfirmedVersion& version,
                                          const NativeCollection& collection, std::uint64_t offset,
                                          std::size_t count) {
  const NativeDeviceAccess access = state_.current().access.copy();
  const crypto::Bytes authority = state_.current().collection.checkpoint.authorityFrame;
  const auto movedOn = [&] {
    return !(state_.current().access == access) || state_.current().collection.checkpoint.authorityFrame != authority;
  };
  std::exception_ptr failure;
  bool refused = false;
  try {
    return readOnce(lock, version, collection, offset, count);
  } catch (const Cancelled&) {
    if (isCancelled()) throw;
    failure = std::current_exception();
  } catch (const NativeFailure& refusal) {
    failure = std::current_exception();
    refused = refusal.kind() == NativeFailure::Kind::unavailable;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!movedOn() && !(refused && refreshedForRead(lock))) std::rethrow_exception(failure);
  if (state_.stopping()) std::rethrow_exception(failure);
  if (movedOn() && !readVersion(version)) fail(EAGAIN, "version replaced with the authority");
  return readOnce(lock, version, collection, offset, count);
}

bool NativeFSRemoteReads::refreshedForRead(Lock& lock) {
  // The slot's own tasks read with the background flag set; one of them
  // would wait here for itself.
  if (NativeTransferBudget::backgroundRead().get()) return false;
  const Unlocked unlocked(lock);
  try {
    refresher_.refreshForRead();
    return true;
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    return false;
  }
}

crypto::Bytes NativeFSRemoteReads::readOnce(Lock& lock, const NativeConfirmedVersion& version,
                                              const NativeCollection& collection, std::uint64_t offset,
                                              std::size_t count) {
  // The state may already stand on an access whose readers the refresh
  // that installed it has yet to build: a collection of the new epoch
  // goes to a reader of the new access, never to one of the old.
  rebuildReaders(lock);
  const NativeDeviceAccess access = state_.current().access.copy();
  const auto reader = NativeTransferBudget::backgroundRead().get() ? backgroundReader_ : reader_;
  if (!reader) fail(EIO, "no reader");
  const NativeCollection source = readVersion(version).value_or(collection);
  NativeRangeReading::CollectionRecovery recovery{
      readRecoveryOwner_, [this, version, access = std::make_shared<const NativeDeviceAccess>(access.copy())](
                              const NativeCheckpoint& failed) { return recoverReadCollection(failed, version, *access); }};
  if (isCancelled()) throw Cancelled();
  const Uuid waiter = Uuid::random();
  crypto::Bytes bytes;
  try {
    const Unlocked unlocked(lock);
    const std::stop_callback onCancel(currentStopToken(), [reader, waiter] { reader->scheduleCancel(waiter); });
    bytes = reader->read(version, source, offset, count, recovery, waiter);
  } catch (const NativeSignedHTTP::Status& status) {
    if (!isTransferStatus(status, 403)) throw;
    state_.observed().frozenReadAt = clock_.wallNow();
    state_.observed().timelineRead.reset();
    if (hooks_.changed) hooks_.changed(NativeFSJournalChange{});
    throw NativeContentsFrozen();
  }
  if (isCancelled()) throw Cancelled();
  return bytes;
}

std::optional<NativeCollection> NativeFSRemoteReads::recoverReadCollection(const NativeCheckpoint& failed,
                                                                       const NativeConfirmedVersion& version,
                                                                       const NativeDeviceAccess& access) {
  Lock lock(mutex_);
  const auto lost = [&] { return state_.stopping() || !state_.writer() || !(state_.current().access == access); };
  for (;;) {
    if (isCancelled()) throw Cancelled();
    if (lost()) return std::nullopt;
    if (auto served = readVersion(version);
        served && !(served->checkpoint == failed) &&
        (!state_.current().prepared || served->checkpoint == state_.current().prepared->candidate)) {
      return served;
    }
    if (!state_.current().prepared) return std::nullopt;
    const NativePreparedMutation mutation = *state_.current().prepared;
    const NativeCheckpoint standing = state_.current().collection.checkpoint;
    const auto moved = [&] { return !state_.current().prepared || state_.current().prepared->operationID != mutation.operationID; };
    // A remote call: true with `out` set, false when the loop starts again,
    // none when recovery gives up.
    enum class Outcome { done, again, none };
    const auto ask = [&](auto&& call) -> Outcome {
      try {
        auto remote = hooks_.makeRemote ? hooks_.makeRemote(client_) : nullptr;
        if (!remote) return Outcome::none;
        const Unlocked unlocked(lock);
        call(*remote);
        return Outcome::done;
      } catch (const Cancelled&) {
        throw;
      } catch (const NativeSignedHTTP::Status& status) {
        if (isCancelled()) throw Cancelled();
        if (!isTransferStatus(status, 409) || lost()) return Outcome::none;
        return moved() || !(state_.current().collection.checkpoint == standing) ? Outcome::again : Outcome::none;
      } catch (...) {
        if (isCancelled()) throw Cancelled();
        return Outcome::none;
      }
    };
    NativeResolution resolution;
    Outcome outcome = ask([&](NativeFSRemote& remote) { resolution = remote.committedCollection(mutation); });
    if (outcome == Outcome::again) continue;
    if (outcome == Outcome::none || lost()) return std::nullopt;
    if (moved()) continue;
    if (resolution.kind == NativeResolution::Kind::unseen || !resolution.collection) {
      auto served = readVersion(version);
      if (served && !(served->checkpoint == failed)) return served;
      return std::nullopt;
    }
    const NativeCollection committed = *resolution.collection;
    const auto file = NativeCollectionFiles::file(committed, version.fileID);
    if (!file || !(file->version == version)) return std::nullopt;
    NativeCollection loaded;
    outcome = ask([&](NativeFSRemote& remote) { loaded = remote.collection(committed.checkpoint); });
    if (outcome == Outcome::again) continue;
    if (outcome == Outcome::none) return std::nullopt;
    auto sortedEntries = [](std::vector<NativeCatalogEntry> entries) {
      NativeCatalogEntry::sortByIdentifier(entries);
      return entries;
    };
    try {
      if (!(loaded.checkpoint == committed.checkpoint) || loaded.projection() != committed.projection() ||
          sortedEntries(loaded.entries) != sortedEntries(committed.entries)) {
        return std::nullopt;
      }
    } catch (...) {
      return std::nullopt;
    }
    if (lost()) return std::nullopt;
    if (moved()) continue;
    state_.publicationRead() = loaded;
    return loaded;
  }
}

void NativeFSRemoteReads::refreshReaders() {
  const Lock lock(mutex_);
  rebuildReaders(lock);
}

void NativeFSRemoteReads::rebuildReaders(const Lock&) {
  if (transportAccess_ == state_.current().access) return;
  state_.publicationRead().reset();
  auto client = hooks_.makeClient ? hooks_.makeClient(state_.current().access) : nullptr;
  client_ = std::move(client);
  reader_ = hooks_.makeReader ? hooks_.makeReader(client_) : nullptr;
  transportAccess_ = state_.current().access.copy();
  backgroundReader_ = hooks_.makeReader ? hooks_.makeReader(client_) : nullptr;
}

void NativeFSRemoteReads::reclaimReaders() {
  std::shared_ptr<NativeRangeReading> reader;
  std::shared_ptr<NativeRangeReading> background;
  {
    const std::lock_guard lock(mutex_);
    reader = reader_;
    background = backgroundReader_;
  }
  if (reader) reader->reclaim();
  if (background) background->reclaim();
}

}  // namespace riduve

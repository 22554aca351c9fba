// The upload pipeline: pending local changes become published catalog
// revisions, one attempt at a time.
//
// Every attempt goes through the same stages, each ending with a label for
// the boundary hook: "prepared" (the attempt persisted as the state's
// prepared one), "published" (the service committed it), "readback" (the
// committed catalog and the file's content read back and compared),
// "confirmed" (the new version adopted, the local copy dropped), "retired"
// (leftovers pruned); or "closed-attempt-retired" when the service closed
// the upload without committing it. A crash after "prepared" leaves the
// attempt in the state, and the next call settles or publishes it again.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stop_token>
#include <utility>

#include "extension/journal/journal.h"
#include "extension/journal/journal_internal.h"
#include "extension/publication/catalog_revision.h"
#include "extension/publication/collection_file.h"
#include "extension/publication/namespace_merge.h"
#include "extension/publication/namespace_placement.h"
#include "platform/crypto/sha256.h"
#include "platform/runtime/task_local.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/fs/native_name.h"
#include "shared/storage/storage_client.h"

namespace riduve {

namespace fs = std::filesystem;

namespace {

// Passes begun anew without a confirmation in between that one call
// tolerates; the next one is EBUSY.
constexpr int kRestartLimit = 127;

// The usage check that the service's own accounting cannot fail: the bytes
// stored cannot be fewer than the file being replaced.
constexpr unsigned kUsageBelowReplaced = 27;
constexpr const char* kStorageClientUnit = "NativeStorageClient";

bool isCapacity(const NativeStorageFailure& failure) {
  return failure.value() == NativeStorageFailure::Case::capacity;
}

// Whether growing a file from `replaced` to `size` bytes fits the account's
// free allowance. A usage whose sum overflows leaves no room.
bool fitsAllowance(const NativeUsage& usage, std::uint64_t size, std::uint64_t replaced) {
  if (size <= replaced) return true;
  if (usage.reserved > std::numeric_limits<std::uint64_t>::max() - usage.current) return false;
  const std::uint64_t used = usage.current + usage.reserved;
  return usage.allowance >= used && usage.allowance - used >= size - replaced;
}

// The catalog equality the read-back demands: checkpoint, reference page
// and the entries regardless of their order.
bool sameCatalog(const NativeCollection& a, const NativeCollection& b) {
  if (!(a.checkpoint == b.checkpoint) || a.projection() != b.projection()) return false;
  std::vector<NativeCatalogEntry> left = a.entries, right = b.entries;
  NativeCatalogEntry::sortByIdentifier(left);
  NativeCatalogEntry::sortByIdentifier(right);
  return left == right;
}

}  // namespace

struct NativeFSJournal::UploadRun {
  int restarts = 0;
  bool closedAttempt = false;
  // Published file id to path when the content entry was chosen.
  NativeFileIDMap paths;
};

void NativeFSJournal::upload() {
  {
    const std::lock_guard lock(mutex_);
    if (remoteTimeline_ && remoteTimeline_->stage == NativeStorageTimeline::Stage::deleted) {
      // A deleted storage is settled by the storage-timeline check.
      throw NativeStorageFailure(NativeStorageFailure::Case::maintenance);
    }
  }
  refreshReaders();
  UploadRun run;
  for (;;) {
    throwIfCancelled();
    reconcileWithRemote();
    Lock lock(mutex_);
    const PassEnd end = gatherHeldWrites(lock) ? uploadPass(lock, run) : PassEnd::restart;
    switch (end) {
      case PassEnd::complete:
        return;
      case PassEnd::confirmed:
        run.restarts = 0;
        break;
      case PassEnd::restart:
        if (run.restarts >= kRestartLimit) fail(EBUSY, "upload kept restarting");
        ++run.restarts;
        break;
    }
  }
}

// The volume installs the writes it still holds for the file the pass
// would publish, before the pass starts and with the mutex released: the
// upload then sends them, instead of a version that the file's close
// replaces at once and that goes out again. Nothing inside the pass calls
// out to the volume.
bool NativeFSJournal::gatherHeldWrites(Lock& lock) {
  if (!hooks_.installGathered || state_.prepared) return true;
  const Entry* next = nextContentUpload(*namespace_);
  if (!next) return true;
  const Entry chosen = *next;
  {
    const Unlocked unlocked(lock);
    hooks_.installGathered(chosen.id);
  }
  // What it installed is a newer version, chosen afresh by the next pass.
  const Entry* now = namespace_->entry(chosen.id);
  return now && now->linked && !namespace_->isUnderSystemFolder(*now) && now->generation == chosen.generation &&
         now->content == chosen.content;
}

NativeFSJournal::PassEnd NativeFSJournal::uploadPass(Lock& lock, UploadRun& run) {
  // An attempt persisted by an earlier pass or run goes out first.
  if (state_.prepared) return publish(lock, run);
  if (const Entry* next = nextContentUpload(*namespace_)) {
    const Entry chosen = *next;
    run.paths = pathsByFileID(*namespace_);
    return admitContent(lock, run, chosen);
  }
  if (matchesRemoteCatalog(*namespace_)) {
    // Everything else is out; a file too large for a payload stays pending
    // until it is made smaller or removed, and the call says so.
    const auto& entries = namespace_->entries();
    const bool tooLarge = std::any_of(entries.begin(), entries.end(),
                                      [&](const Entry& entry) { return namespace_->isTooLarge(entry); });
    lock.unlock();
    pruneContentDirectories();
    if (tooLarge) throw NativeStorageFailure(NativeStorageFailure::Case::capacity);
    return PassEnd::complete;
  }
  return prepareMetadata(lock, run, std::nullopt);
}

NativeFSJournal::PassEnd NativeFSJournal::admitContent(Lock& lock, UploadRun& run, const Entry& chosen) {
  // The journal ran other operations meanwhile: the entry must still be
  // the one chosen, and the published files where they were.
  const auto unchanged = [&](const Entry* now) {
    return now && now->linked && !namespace_->isUnderSystemFolder(*now) && now->generation == chosen.generation &&
           now->content == chosen.content;
  };
  const NativeCheckpoint checkpoint = state_.collection.checkpoint;
  const NativeDeviceAccess access = state_.access.copy();

  // Size and base version first, so that a change that cannot be
  // published fails before its content is encrypted.
  std::pair<std::uint64_t, std::uint64_t> change;
  try {
    change = NativeStorageClient::sizeChange(
        chosen.size, chosen.file ? std::optional(chosen.file->version) : std::nullopt, state_.collection);
  } catch (const NativeStorageFailure& failure) {
    if (!isCapacity(failure)) throw;
    return capacityFallback(lock, run, std::current_exception());
  }
  const auto [size, replaced] = change;

  NativeUsage usage;
  try {
    auto adapter = remote(lock);
    const Unlocked unlocked(lock);
    usage = adapter->storageState(checkpoint);
  } catch (const NativeStorageFailure& failure) {
    if (!isCapacity(failure)) throw;
    return capacityFallback(lock, run, std::current_exception());
  }
  if (usage.current < replaced) throw NativeFailure::validation(kStorageClientUnit, kUsageBelowReplaced);
  {
    const Unlocked unlocked(lock);
    recordUsage(usage, access, checkpoint);
  }
  if (!fitsAllowance(usage, size, replaced)) {
    return capacityFallback(lock, run,
                            std::make_exception_ptr(NativeStorageFailure(NativeStorageFailure::Case::capacity)));
  }

  if (pathsByFileID(*namespace_) != run.paths || !unchanged(namespace_->entry(chosen.id))) return PassEnd::restart;
  const Entry current = *namespace_->entry(chosen.id);
  NativePreparedMutation attempt;
  {
    const Unlocked unlocked(lock);
    attempt = preparePayload(current);
  }
  // Between the preparation's own checks and now the journal was free
  // again: an attempt built on a catalog or an entry that moved on is left
  // for pruning, and the pass starts over.
  if (state_.prepared || !(state_.collection.checkpoint == checkpoint) || !(state_.access == access) ||
      !unchanged(namespace_->entry(chosen.id))) {
    return PassEnd::restart;
  }
  return adoptAttempt(lock, run, std::move(attempt), Upload{current.id, current.generation, current.id});
}

NativeFSJournal::PassEnd NativeFSJournal::capacityFallback(Lock& lock, UploadRun& run, std::exception_ptr capacity) {
  // A remote file survives unless its only local copies are unlinked and
  // none of them was replaced by a linked item of the same name and folder.
  std::vector<NativeRemoteFile> survivors;
  const std::vector<NativeRemoteFile> files = state_.collection.files();
  for (const NativeRemoteFile& file : files) {
    bool copies = false, replaced = false;
    for (const Entry& entry : state_.entries) {
      if (entry.linked || !entry.file || entry.file->version.fileID != file.version.fileID) continue;
      copies = true;
      if (entry.replacementRetirement) continue;
      replaced = replaced || std::any_of(state_.entries.begin(), state_.entries.end(), [&](const Entry& other) {
                   return other.linked && other.parentID == entry.parentID && NativeName::equal(other.name, entry.name);
                 });
    }
    if (!copies || replaced) survivors.push_back(file);
  }
  if (survivors.size() == files.size()) std::rethrow_exception(capacity);
  // The content change waits; publishing the deletions frees room first.
  return prepareMetadata(lock, run, survivors);
}

NativeFSJournal::PassEnd NativeFSJournal::prepareMetadata(Lock& lock, UploadRun& run,
                                                         const std::optional<std::vector<NativeRemoteFile>>& survivors) {
  const fs::path staging = context_.journalDirectory / Uuid::random().text();
  if (::mkdir(staging.c_str(), 0700) != 0) throwErrno("mkdir staging");

  NativePlacements placements;
  if (survivors) {
    for (const NativeRemoteFile& file : *survivors) {
      placements.files.emplace(file.version.fileID, NativeCatalogRevision::Placement{file.parentID, file.name});
    }
    for (const NativeCatalogEntry& entry : state_.collection.entries) {
      if (const auto* folder = entry.asFolder()) {
        placements.folders.emplace(folder->id, NativeCatalogRevision::Placement{folder->parentID, folder->name});
      }
    }
  } else {
    placements = placementsByID(*namespace_);
  }
  const NativeCollection collection = state_.collection;
  const NativeDeviceAccess access = state_.access.copy();
  NativePreparedMutation attempt;
  try {
    // Signing and sealing need none of the journal's state.
    const Unlocked unlocked(lock);
    attempt = NativeCatalogRevision::prepare(
        NativeCatalogRevision::Change::placements(std::move(placements.files), std::move(placements.folders)),
        collection, access, staging);
    // The persisted attempt names these files: a crash must find them.
    NativeProfile::syncDirectory(staging);
    NativeProfile::syncDirectory(context_.journalDirectory);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    throw;
  }
  if (state_.prepared || !(state_.collection.checkpoint == collection.checkpoint) || !(state_.access == access)) {
    return PassEnd::restart;
  }
  return adoptAttempt(lock, run, std::move(attempt), std::nullopt);
}

NativeFSJournal::PassEnd NativeFSJournal::adoptAttempt(Lock& lock, UploadRun& run, NativePreparedMutation attempt,
                                                      std::optional<Upload> upload) {
  State next = state_;
  next.prepared = std::move(attempt);
  next.upload = upload;
  persist(lock, std::move(next));
  hook("prepared");
  return publish(lock, run);
}

NativeFSJournal::PassEnd NativeFSJournal::publish(Lock& lock, UploadRun& run) {
  const NativePreparedMutation attempt = *state_.prepared;
  using Operation = RiduveAnalyticsEvent::Operation;
  std::optional<Operation> operation;
  if (attempt.expected) {
    operation = NativeCollectionFiles::file(state_.collection, attempt.expected->fileID) ? Operation::update
                                                                                         : Operation::create;
  } else if (NativeCollection::fromJson(attempt.expectedCollection).files().size() <
             state_.collection.files().size()) {
    operation = Operation::delete_;
  }

  auto adapter = remote(lock);
  NativePublication publication;
  std::exception_ptr refused;
  {
    const Unlocked unlocked(lock);
    setAdmitted(0.0);
    try {
      publication = adapter->commit(attempt, [this](double progress) { setAdmitted(progress); });
    } catch (const NativeStorageFailure& failure) {
      setAdmitted(std::nullopt);
      if (!isCapacity(failure) || !attempt.expected) throw;
      refused = std::current_exception();
    } catch (...) {
      setAdmitted(std::nullopt);
      throw;
    }
    setAdmitted(std::nullopt);
  }
  if (refused) {
    // The service refused to reserve room for the new content, so the
    // attempt holds nothing there. Kept, it would go out first on every
    // call and be refused again, and the local deletions that make room
    // would never be published: it is dropped, the change stays pending,
    // and the pass goes on as if the usage check had refused it.
    if (!state_.prepared || state_.prepared->operationID != attempt.operationID) return PassEnd::restart;
    dropAttempt(lock);
    {
      const Unlocked unlocked(lock);
      pruneContentDirectories();
    }
    return capacityFallback(lock, run, refused);
  }
  if (publication.kind == NativePublication::Kind::retired) return retireClosedAttempt(lock, run);
  // A commit reported without its catalog cannot be confirmed; the attempt
  // stays for the next call to settle.
  if (!publication.collection) fail(EIO, "commit answered without a catalog");
  hook("published");
  const NativeCollection readCollection = readBack(lock, attempt, *publication.collection);
  return confirm(lock, attempt, readCollection, operation);
}

void NativeFSJournal::dropAttempt(Lock& lock) {
  State next = state_;
  next.prepared.reset();
  next.upload.reset();
  persist(lock, std::move(next));
}

NativeFSJournal::PassEnd NativeFSJournal::retireClosedAttempt(Lock& lock, UploadRun& run) {
  dropAttempt(lock);
  hook("closed-attempt-retired");
  {
    const Unlocked unlocked(lock);
    pruneContentDirectories();
  }
  // Once more the change is prepared anew; a second closed upload in one
  // call means the service's state cannot be told.
  if (run.closedAttempt) throw NativeFailure::uncertain();
  run.closedAttempt = true;
  return PassEnd::restart;
}

NativeCollection NativeFSJournal::readBack(Lock& lock, const NativePreparedMutation& attempt,
                                           const NativeCollection& committed) {
  NativeCollection served;
  {
    auto adapter = remote(lock);
    const Unlocked unlocked(lock);
    served = adapter->collection(committed.checkpoint);
  }
  if (!sameCatalog(served, committed)) fail(EIO, "read-back catalog differs from the committed one");
  if (!stopping_ && state_.prepared && state_.prepared->operationID == attempt.operationID) {
    publicationReadCollection_ = served;
  }
  if (attempt.expected) verifyContent(lock, *attempt.expected, served);
  hook("readback");
  return served;
}

void NativeFSJournal::verifyContent(Lock& lock, const NativeConfirmedVersion& expected,
                                    const NativeCollection& collection) {
  const std::shared_ptr<NativeRangeReading> reader = backgroundReader_;
  if (!reader) fail(EIO, "no reader");
  const Unlocked unlocked(lock);
  crypto::Sha256 digest;
  for (std::uint64_t offset = 0; offset < expected.size;) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(expected.size - offset, kMaxTransfer));
    const Uuid waiter = Uuid::random();
    crypto::Bytes bytes;
    {
      const std::stop_callback cancel(currentStopToken(), [&] { reader->scheduleCancel(waiter); });
      bytes = reader->read(expected, collection, offset, count, std::nullopt, waiter);
    }
    throwIfCancelled();
    if (bytes.size() != count) fail(EIO, "short read-back");
    digest.update(bytes);
    offset += count;
  }
  const crypto::Digest sum = digest.finish();
  if (!std::equal(sum.begin(), sum.end(), expected.plaintextDigest.begin(), expected.plaintextDigest.end())) {
    fail(EIO, "read-back content differs");
  }
}

NativeFSJournal::PassEnd NativeFSJournal::confirm(Lock& lock, const NativePreparedMutation& attempt,
                                                  const NativeCollection& readBack,
                                                  std::optional<RiduveAnalyticsEvent::Operation> operation) {
  // The copy kept for open handles of the uploaded entry is given up with
  // the local content.
  const std::optional<std::uint64_t> owner = currentUploadID(state_);
  NativeFSContentStore* store = nullptr;
  std::optional<Snapshot> taken;
  if (owner) {
    if (const auto found = chunks_.find(*owner); found != chunks_.end() && found->second->held) {
      store = found->second.get();
      taken = std::exchange(store->held, std::nullopt);
    }
  }
  State next = updatingRemoteFiles(
      state_, readBack, attempt.expected ? std::optional(attempt.expected->fileID) : std::nullopt, true);
  next.prepared.reset();
  next.upload.reset();
  try {
    persist(lock, std::move(next));
  } catch (...) {
    // Not installed: the attempt is still pending and the open handles
    // keep their copy.
    if (store && !store->held && state_.prepared && state_.prepared->operationID == attempt.operationID) {
      store->held = taken;
    }
    throw;
  }
  if (taken) release(*owner, *taken);
  hook("confirmed");
  if (operation && hooks_.analytics) hooks_.analytics(RiduveAnalyticsEvent::confirmedOperation(*operation));
  {
    const Unlocked unlocked(lock);
    pruneContentDirectories();
  }
  hook("retired");
  return PassEnd::confirmed;
}

}  // namespace riduve

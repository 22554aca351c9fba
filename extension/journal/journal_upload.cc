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
#include "extension/journal/journal_upload.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>
#include <stop_token>
#include <utility>

#include "extension/publication/catalog_revision.h"
#include "extension/publication/collection_file.h"
#include "extension/publication/namespace_merge.h"
#include "extension/publication/namespace_placement.h"
#include "core/core_error.h"
#include "extension/content/payload_preparation.h"
#include "platform/crypto/sha256.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_local.h"
#include "shared/account/sign_out.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/failure_class.h"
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

NativeFSUpload::NativeFSUpload(const NativeFSJournalContext& context, const NativeFSJournalHooks& hooks, NativeFSJournalMutex& mutex,
                               NativeFSJournalState& state, NativeFSRemoteReads& reads, NativeFSLocalContent& content,
                               NativeFSReconcile& reconcile)
    : context_(context),
      hooks_(hooks),
      mutex_(mutex),
      state_(state),
      reads_(reads),
      content_(content),
      reconcile_(reconcile) {}

struct NativeFSUpload::UploadRun {
  int restarts = 0;
  bool closedAttempt = false;
  Settling* settling = nullptr;
  // Published file id to path when the content entry was chosen.
  NativeFileIDMap paths;
};

void NativeFSUpload::upload(Settling* settling) {
  {
    const std::lock_guard lock(mutex_);
    if (state_.observed().timeline && state_.observed().timeline->stage == NativeStorageTimeline::Stage::deleted) {
      // A deleted storage is settled by the storage-timeline check.
      throw NativeStorageFailure(NativeStorageFailure::Case::maintenance);
    }
  }
  reads_.refreshReaders();
  UploadRun run;
  run.settling = settling;
  setFilesSent(0);
  struct Ended {
    NativeFSUpload& upload;
    ~Ended() { upload.setFilesSent(std::nullopt); }
  } ended{*this};
  for (;;) {
    throwIfCancelled();
    reconcile_.reconcileWithRemote();
    Lock lock(mutex_);
    const PassEnd end = gatherHeldWrites(lock, run) ? uploadPass(lock, run) : PassEnd::restart;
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

const NativeFSUpload::Entry* NativeFSUpload::nextContent(const UploadRun& run) const {
  return run.settling ? nextContentUpload(state_.index(), run.settling->sent) : nextContentUpload(state_.index());
}

// The volume installs the writes it still holds for the file the pass
// would publish, before the pass starts and with the mutex released: the
// upload then sends them, instead of a version that the file's close
// replaces at once and that goes out again. Nothing inside the pass calls
// out to the volume.
bool NativeFSUpload::gatherHeldWrites(Lock& lock, const UploadRun& run) {
  if (!hooks_.installGathered || state_.current().prepared) return true;
  const Entry* next = nextContent(run);
  if (!next) return true;
  const Entry chosen = *next;
  {
    const Unlocked unlocked(lock);
    hooks_.installGathered(chosen.id);
  }
  // What it installed is a newer version, chosen afresh by the next pass.
  // A settling run takes it at once when it is still the file to send: a
  // program that keeps writing would otherwise send every pass back.
  const Entry* now = state_.index().entry(chosen.id);
  if (now && now->linked && !state_.index().isUnderSystemFolder(*now) && now->generation == chosen.generation &&
      now->content == chosen.content) {
    return true;
  }
  const Entry* again = run.settling ? nextContent(run) : nullptr;
  return again && again->id == chosen.id;
}

NativeFSUpload::PassEnd NativeFSUpload::uploadPass(Lock& lock, UploadRun& run) {
  // An attempt persisted by an earlier pass or run goes out first.
  if (state_.current().prepared) return publish(lock, run);
  if (const Entry* next = nextContent(run)) {
    const Entry chosen = *next;
    run.paths = pathsByFileID(state_.index());
    return admitContent(lock, run, chosen);
  }
  if (matchesRemoteCatalog(state_.index())) {
    // Everything else is out; a file too large for a payload stays pending
    // until it is made smaller or removed, and the call says so.
    const auto& entries = state_.index().entries();
    const bool tooLarge = std::any_of(entries.begin(), entries.end(),
                                      [&](const Entry& entry) { return state_.index().isTooLarge(entry); });
    state_.observed().spaceWait.reset();
    lock.unlock();
    content_.prune();
    if (tooLarge) throw NativeStorageFailure(NativeStorageFailure::Case::capacity);
    return PassEnd::complete;
  }
  // The names go out while some content waits (unfinished, too large or
  // already sent by this run): a file moved over another would take its
  // new name in a record that still holds the replaced file's content.
  returnTakenRecords(lock);
  return prepareMetadata(lock, run, std::nullopt);
}

void NativeFSUpload::returnTakenRecords(Lock& lock) {
  // One still where the account has the record it took (a save through a
  // temporary file, under the replaced file's name) keeps it: that name
  // held that content, and the file is not shown deleted meanwhile. One
  // moved over a file never published took no record, but gave its own
  // away all the same.
  std::vector<std::uint64_t> swapped;
  for (const Entry& entry : state_.current().entries) {
    if (entry.linked && entry.swappedWith && !matchesRemote(state_.index(), entry)) {
      swapped.push_back(entry.id);
    }
  }
  if (swapped.empty()) return;
  NativeFSJournalState::Edit edit(state_);
  for (const std::uint64_t id : swapped) {
    const Entry* holder = state_.find(*edit.entry(id).swappedWith);
    std::optional<NativeRemoteFile> own;
    if (holder && !holder->linked && holder->replacementRetirement) {
      // The replaced file's record goes as that file's deletion.
      Entry& replaced = edit.entry(holder->id);
      own = std::move(replaced.file);
      replaced.file = edit.entry(id).file;
      replaced.replacementRetirement = false;
    }
    // Without the holder (its record was deleted, or the file had none)
    // the file goes out as a new one.
    Entry& moved = edit.entry(id);
    moved.file = std::move(own);
    moved.swappedWith.reset();
  }
  state_.persist(lock, edit);
}

NativeFSUpload::PassEnd NativeFSUpload::admitContent(Lock& lock, UploadRun& run, const Entry& chosen) {
  // The journal ran other operations meanwhile: the entry must still be
  // the one chosen, and the published files where they were. A settling
  // run goes on with a file written meanwhile, as the same published file
  // with content to send: it sends the version it prepares, and what is
  // written while it prepares it stays pending.
  const auto unchanged = [&](const Entry* now) {
    if (!now) return false;
    if (run.settling) return now->file == chosen.file && awaitsContentUpload(state_.index(), *now);
    return now->linked && !state_.index().isUnderSystemFolder(*now) && now->generation == chosen.generation &&
           now->content == chosen.content;
  };
  const NativeCheckpoint checkpoint = state_.current().collection.checkpoint;
  const NativeDeviceAccess access = state_.current().access.copy();

  // Size and base version first, so that a change that cannot be
  // published fails before its content is encrypted.
  std::pair<std::uint64_t, std::uint64_t> change;
  try {
    change = NativeStorageClient::sizeChange(
        chosen.size, chosen.file ? std::optional(chosen.file->version) : std::nullopt, state_.current().collection);
  } catch (const NativeStorageFailure& failure) {
    if (!isCapacity(failure)) throw;
    return capacityFallback(lock, run, std::current_exception());
  }
  const std::uint64_t replaced = change.second;

  NativeUsage usage;
  try {
    auto adapter = reads_.remote(lock);
    const Unlocked unlocked(lock);
    usage = adapter->storageState(checkpoint);
  } catch (const NativeStorageFailure& failure) {
    if (!isCapacity(failure)) throw;
    return capacityFallback(lock, run, std::current_exception());
  }
  if (usage.current < replaced) throw NativeFailure::validation(NativeStorageClient::kUnit, kUsageBelowReplaced);
  {
    const Unlocked unlocked(lock);
    reconcile_.recordUsage(usage, access, checkpoint);
  }

  if (pathsByFileID(state_.index()) != run.paths || !unchanged(state_.index().entry(chosen.id))) return PassEnd::restart;
  // The size it has now: a settling run's file may have grown meanwhile.
  const Entry current = *state_.index().entry(chosen.id);
  if (!fitsAllowance(usage, current.size, replaced)) {
    return capacityFallback(lock, run,
                            std::make_exception_ptr(NativeStorageFailure(NativeStorageFailure::Case::capacity)));
  }
  NativePreparedMutation attempt;
  {
    const Unlocked unlocked(lock);
    attempt = preparePayload(current, run.settling != nullptr);
  }
  // Between the preparation's own checks and now the journal was free
  // again: an attempt built on a catalog or an entry that moved on is left
  // for pruning, and the pass starts over.
  if (state_.current().prepared || !(state_.current().collection.checkpoint == checkpoint) || !(state_.current().access == access) ||
      !unchanged(state_.index().entry(chosen.id))) {
    return PassEnd::restart;
  }
  return adoptAttempt(lock, run, std::move(attempt), Upload{current.id, current.generation, current.id});
}

NativeFSUpload::PassEnd NativeFSUpload::capacityFallback(Lock& lock, UploadRun& run, std::exception_ptr capacity) {
  // A remote file survives unless its only local copies are unlinked and
  // none of them was replaced by a linked item of the same name and folder.
  // Nor does a moved file's own record, which the entry it replaced holds
  // (Entry::swappedWith) until the file's content goes out: till then it
  // is the only version of that file the account has, and it stays while
  // the account is full.
  const std::vector<Entry>& entries = state_.current().entries;
  std::set<std::uint64_t> holders;
  for (const Entry& entry : entries) {
    if (entry.linked && entry.swappedWith) holders.insert(*entry.swappedWith);
  }
  std::vector<NativeRemoteFile> survivors;
  const std::vector<NativeRemoteFile> files = state_.current().collection.files();
  for (const NativeRemoteFile& file : files) {
    bool copies = false, kept = false;
    for (const Entry& entry : entries) {
      if (entry.linked || !entry.file || entry.file->version.fileID != file.version.fileID) continue;
      copies = true;
      if (holders.contains(entry.id)) kept = true;
      if (kept || entry.replacementRetirement) continue;
      kept = std::any_of(entries.begin(), entries.end(), [&](const Entry& other) {
        return other.linked && other.parentID == entry.parentID && NativeName::equal(other.name, entry.name);
      });
    }
    if (!copies || kept) survivors.push_back(file);
  }
  if (survivors.size() == files.size()) std::rethrow_exception(capacity);
  // The content change waits; publishing the deletions frees room first.
  return prepareMetadata(lock, run, survivors);
}

NativeFSUpload::PassEnd NativeFSUpload::prepareMetadata(Lock& lock, UploadRun& run,
                                                         const std::optional<std::vector<NativeRemoteFile>>& survivors) {
  const fs::path staging = context_.journalDirectory / Uuid::random().text();
  if (::mkdir(staging.c_str(), 0700) != 0) throwErrno("mkdir staging");

  NativePlacements placements;
  if (survivors) {
    for (const NativeRemoteFile& file : *survivors) {
      placements.files.emplace(file.version.fileID, NativeCatalogRevision::Placement{file.parentID, file.name});
    }
    for (const NativeCatalogEntry& entry : state_.current().collection.entries) {
      if (const auto* folder = entry.asFolder()) {
        placements.folders.emplace(folder->id, NativeCatalogRevision::Placement{folder->parentID, folder->name});
      }
    }
  } else {
    placements = placementsByID(state_.index());
  }
  const NativeCollection collection = state_.current().collection;
  const NativeDeviceAccess access = state_.current().access.copy();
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
  if (state_.current().prepared || !(state_.current().collection.checkpoint == collection.checkpoint) || !(state_.current().access == access)) {
    return PassEnd::restart;
  }
  return adoptAttempt(lock, run, std::move(attempt), std::nullopt);
}

NativeFSUpload::PassEnd NativeFSUpload::adoptAttempt(Lock& lock, UploadRun& run, NativePreparedMutation attempt,
                                                      std::optional<Upload> upload) {
  std::set<fs::path> staging;
  for (const std::string& url : attempt.immutableFiles) staging.insert(pathOfFileURL(url).parent_path());
  const crypto::Bytes operationID = attempt.operationID;
  State next = state_.current();
  next.prepared = std::move(attempt);
  next.upload = upload;
  try {
    state_.persist(lock, std::move(next));
  } catch (...) {
    // An attempt no state on disk names (a full disk refused it) leaves
    // nothing behind: its staged payload goes now, not at a pruning that
    // the same full disk may keep from coming.
    const bool named = state_.current().prepared && state_.current().prepared->operationID == operationID;
    if (state_.reclamationSafe() && !named) {
      const Unlocked unlocked(lock);
      for (const fs::path& directory : staging) {
        if (directory.parent_path() != context_.journalDirectory) continue;
        std::error_code ignored;
        fs::remove_all(directory, ignored);
      }
    }
    throw;
  }
  state_.hook("prepared");
  return publish(lock, run);
}

NativeFSUpload::PassEnd NativeFSUpload::publish(Lock& lock, UploadRun& run) {
  const NativePreparedMutation attempt = *state_.current().prepared;
  using Operation = RiduveAnalyticsEvent::Operation;
  std::optional<Operation> operation;
  if (attempt.expected) {
    operation = NativeCollectionFiles::file(state_.current().collection, attempt.expected->fileID) ? Operation::update
                                                                                         : Operation::create;
  } else if (NativeCollection::fromJson(attempt.expectedCollection).files().size() <
             state_.current().collection.files().size()) {
    operation = Operation::delete_;
  }

  auto adapter = reads_.remote(lock);
  NativePublication publication;
  std::exception_ptr refused, failed;
  {
    const Unlocked unlocked(lock);
    setAdmitted(0.0);
    try {
      publication = adapter->commit(attempt, [this](double progress) { setAdmitted(progress); });
    } catch (const NativeStorageFailure& failure) {
      (isCapacity(failure) && attempt.expected ? refused : failed) = std::current_exception();
    } catch (const Cancelled&) {
      setAdmitted(std::nullopt);
      throw;
    } catch (...) {
      failed = std::current_exception();
    }
    setAdmitted(std::nullopt);
  }
  // A failed commit leaves the attempt in place: whether the service saved
  // it is asked again on every pass until it answers. It is named as
  // waiting for that answer only when the answer is what went missing (a
  // refusal is an answer, and a fault on this computer asked nothing).
  state_.noteAnswer(lock, attempt, !failed || failureClass(failed) != FailureClass::answerUnknown);
  if (failed) std::rethrow_exception(failed);
  if (refused) {
    // The service refused to reserve room for the new content, so the
    // attempt holds nothing there. Kept, it would go out first on every
    // call and be refused again, and the local deletions that make room
    // would never be published: it is dropped, the change stays pending,
    // and the pass goes on as if the usage check had refused it.
    if (!state_.current().prepared || state_.current().prepared->operationID != attempt.operationID) return PassEnd::restart;
    dropAttempt(lock);
    {
      const Unlocked unlocked(lock);
      content_.prune();
    }
    return capacityFallback(lock, run, refused);
  }
  if (publication.kind == NativePublication::Kind::retired) return retireClosedAttempt(lock, run);
  // A commit reported without its catalog cannot be confirmed; the attempt
  // stays for the next call to settle.
  if (!publication.collection) fail(EIO, "commit answered without a catalog");
  state_.hook("published");
  const NativeCollection readCollection = readBack(lock, attempt, *publication.collection);
  const std::optional<Upload> sent = attempt.expected ? state_.current().upload : std::nullopt;
  const PassEnd end = confirm(lock, attempt, readCollection, operation);
  if (run.settling && sent) run.settling->sent.insert(sent->owner);
  return end;
}

void NativeFSUpload::dropAttempt(Lock& lock) {
  State next = state_.current();
  next.prepared.reset();
  next.upload.reset();
  state_.persist(lock, std::move(next));
}

NativeFSUpload::PassEnd NativeFSUpload::retireClosedAttempt(Lock& lock, UploadRun& run) {
  dropAttempt(lock);
  state_.hook("closed-attempt-retired");
  {
    const Unlocked unlocked(lock);
    content_.prune();
  }
  // Once more the change is prepared anew; a second closed upload in one
  // call means the service's state cannot be told.
  if (run.closedAttempt) throw NativeFailure::uncertain();
  run.closedAttempt = true;
  return PassEnd::restart;
}

NativeCollection NativeFSUpload::readBack(Lock& lock, const NativePreparedMutation& attempt,
                                           const NativeCollection& committed) {
  NativeCollection served;
  {
    auto adapter = reads_.remote(lock);
    const Unlocked unlocked(lock);
    served = adapter->collection(committed.checkpoint);
  }
  if (!sameCatalog(served, committed)) fail(EIO, "read-back catalog differs from the committed one");
  if (!state_.stopping() && state_.current().prepared && state_.current().prepared->operationID == attempt.operationID) {
    state_.publicationRead() = served;
  }
  if (attempt.expected) verifyContent(lock, *attempt.expected, served);
  state_.hook("readback");
  return served;
}

void NativeFSUpload::verifyContent(Lock& lock, const NativeConfirmedVersion& expected,
                                    const NativeCollection& collection) {
  const std::shared_ptr<NativeRangeReading> reader = reads_.backgroundReader();
  if (!reader) fail(EIO, "no reader");
  const Unlocked unlocked(lock);
  crypto::Sha256 digest;
  for (std::uint64_t offset = 0; offset < expected.size;) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(expected.size - offset, journal::kMaxTransfer));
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

NativeFSUpload::PassEnd NativeFSUpload::confirm(Lock& lock, const NativePreparedMutation& attempt,
                                                  const NativeCollection& readBack,
                                                  std::optional<RiduveAnalyticsEvent::Operation> operation) {
  // The copy kept for open handles of the uploaded entry is given up with
  // the local content.
  const std::optional<std::uint64_t> owner = currentUploadID(state_.current());
  std::optional<Snapshot> taken;
  if (owner) taken = content_.takeHeld(*owner);
  State next = updatingRemoteFiles(
      state_.current(), readBack, attempt.expected ? std::optional(attempt.expected->fileID) : std::nullopt, true);
  next.prepared.reset();
  next.upload.reset();
  try {
    state_.persist(lock, std::move(next));
  } catch (...) {
    // Not installed: the attempt is still pending and the open handles
    // keep their copy.
    if (taken && state_.current().prepared && state_.current().prepared->operationID == attempt.operationID) {
      content_.putHeld(*owner, *taken);
    }
    throw;
  }
  if (taken) content_.release(*owner, *taken);
  std::optional<unsigned long long> uploaded;
  if (attempt.expected) {
    uploaded = attempt.expected->size;
    // Counted with the local content gone, so that a status never sees the
    // file neither sent nor waiting.
    const std::lock_guard progress(admittedLock_);
    if (filesSent_) ++*filesSent_;
  }
  state_.hook("confirmed");
  if (operation && hooks_.analytics) hooks_.analytics(RiduveAnalyticsEvent::confirmedOperation(*operation));
  {
    const Unlocked unlocked(lock);
    // The size only: names are the user's, and the log is not encrypted.
    if (uploaded) journalLog().info("File uploaded: %llu bytes", *uploaded);
    content_.prune();
  }
  state_.hook("retired");
  return PassEnd::confirmed;
}


// ---- Pending work and progress -----------------------------------------

bool NativeFSUpload::pendingWork(const Lock&) const {
  if (state_.needsRetirement() || state_.current().prepared) return true;
  if (!matchesRemoteCatalog(state_.index()) || nextContentUpload(state_.index())) return true;
  for (const auto& entry : state_.current().entries) {
    if (entry.linked) continue;
    if (!content_.isOpen(entry.id)) return true;
  }
  return false;
}

std::optional<double> NativeFSUpload::admitted() const {
  const std::lock_guard lock(admittedLock_);
  return admitted_;
}

void NativeFSUpload::setAdmitted(std::optional<double> value) {
  const std::lock_guard lock(admittedLock_);
  admitted_ = value;
}

std::optional<NativeFSUploadProgress> NativeFSUpload::progress(const Lock&) const {
  std::optional<std::int64_t> sent;
  {
    const std::lock_guard lock(admittedLock_);
    sent = filesSent_;
  }
  if (!sent) return std::nullopt;
  const std::int64_t count = *sent + contentUploadCount(state_.index());
  if (count == 0) return std::nullopt;
  return NativeFSUploadProgress{*sent, count};
}

void NativeFSUpload::setFilesSent(std::optional<std::int64_t> value) {
  const std::lock_guard lock(admittedLock_);
  filesSent_ = value;
}

void NativeFSUpload::mapStorageFailure(std::exception_ptr fallback, const std::function<void()>& body) {
  try {
    body();
  } catch (const CoreError& error) {
    if (error.code() != CoreError::Code::StorageFailed) std::rethrow_exception(fallback);
    switch (error.kind()) {
      case StorageKind::noSpace:
        fail(ENOSPC, "no space");
      case StorageKind::permissionDenied:
        fail(EACCES, "permission denied");
      case StorageKind::readOnly:
        fail(EROFS, "read-only");
      default:
        fail(EIO, "storage failed");
    }
  } catch (...) {
    std::rethrow_exception(fallback);
  }
}

// ---- Upload preparation ------------------------------------------------

NativePreparedMutation NativeFSUpload::preparePayload(const Entry& requested, bool settling) {
  Lock lock(mutex_);
  const Entry fresh = state_.require(requested.id);
  if (!fresh.content && !content_.heldSnapshot(fresh.id)) fail(EIO, "no local content");
  // A settling sync records the version it asked for as the one it sends.
  if (settling && fresh.generation != requested.generation) fail(EAGAIN, "entry changed before preparation");
  std::optional<NativePreparedMutation> mutation;
  // What the attempt takes of the disk: the payload, the revision's
  // objects beside it and the state that records the attempt.
  std::uint64_t size = 0;
  const auto needFor = [](std::uint64_t bytes) {
    return [bytes](std::uint64_t block) { return NativePreparedPayload::diskBytes(bytes, block) + kRevisionSpace; };
  };
  const auto need = [&](std::uint64_t block) { return needFor(size)(block); };
  const NativeFSLocalContent::Body body = [&](Lock& held, NativeFSContentStore& store, const Snapshot& base) {
    const NativeCollection collection = state_.current().collection;
    const NativeDeviceAccess access = state_.current().access.copy();
    const auto revalidate = [&] {
      if (state_.stopping() || !state_.writer() || !(state_.current().access == access) ||
          !(state_.current().collection.checkpoint == collection.checkpoint)) {
        fail(EAGAIN, "journal changed during preparation");
      }
      if (!settling) {
        state_.ensureUnchanged(fresh);
        return;
      }
      // The pinned version goes out whatever is written meanwhile, while
      // the entry is still the same published file.
      const Entry* now = state_.find(fresh.id);
      if (!now) fail(ENOENT, "entry gone");
      if (!now->linked || now->file != fresh.file) fail(EAGAIN, "entry changed");
    };
    // It never takes the space kept for removals; while the payload is
    // written without the mutex, the room it still needs is held for it.
    size = base.size;
    state_.requireSpace(need);
    const std::uint64_t block = diskRoom(context_, hooks_).value_or(NativeFSDiskRoom{}).block;
    NativeFSJournalState::SpaceClaim claim(state_);
    claim.hold(need(block));
    const fs::path staging = context_.journalDirectory / Uuid::random().text();
    if (::mkdir(staging.c_str(), 0700) != 0) throwErrno("mkdir staging");
    try {
      // The content is read, encrypted and written to the staging
      // directory with the mutex released: the snapshot is pinned, and
      // reads, writes and namespace changes of the volume go on meanwhile.
      // What they changed is checked after each block.
      const auto eio = std::make_exception_ptr(PosixError(EIO, "payload"));
      std::shared_ptr<CreateSession> session;
      {
        Unlocked unlocked(held);
        mapStorageFailure(eio, [&] { session = NativePreparedPayload::beginSession(base.size, staging); });
      }
      crypto::Sha256 digest;
      for (std::uint64_t offset = 0; offset < base.size;) {
        if (isCancelled()) throw Cancelled();
        const std::uint64_t count = std::min(base.size - offset, kPreparationBlock);
        {
          Unlocked unlocked(held);
          crypto::Bytes bytes = store.read(base, offset, count);
          if (bytes.size() < count) fail(EIO, "short content read");
          digest.update(bytes);
          appendMappingStorageErrors(eio, *session, std::move(bytes));
        }
        offset += count;
        claim.hold(need(block) - std::min(need(block), offset));
        state_.hook("preparation-block");
        revalidate();
      }
      if (isCancelled()) throw Cancelled();
      const crypto::Digest sum = digest.finish();
      const NativeSourceDescriptor source{base.size, crypto::Bytes(sum.begin(), sum.end())};
      NativePreparedPayload payload;
      {
        Unlocked unlocked(held);
        payload = NativePreparedPayload::finish(*session, source, staging);
        NativeProfile::syncDirectory(staging);
        NativeProfile::syncDirectory(context_.journalDirectory);
      }
      revalidate();

      // Signing and sealing the revision runs off the mutex.
      auto task = startTask([file = fresh.file, access = access.copy(), payload = std::move(payload), collection,
                             staging] {
        if (isCancelled()) throw Cancelled();
        const crypto::Bytes parentID = file ? file->parentID : access.rootDirectoryID;
        const std::string name = file ? file->name : std::string(kStagingNamePrefix) + Uuid::random().text();
        const std::optional<NativeConfirmedVersion> base = file ? std::optional(file->version) : std::nullopt;
        using Change = NativeCatalogRevision::Change;
        return NativeCatalogRevision::prepare(Change::content(parentID, name, base, payload), collection, access,
                                              staging);
      });
      NativePreparedMutation built;
      std::exception_ptr failure;
      {
        Unlocked unlocked(held);
        try {
          built = task.wait();
        } catch (...) {
          // A cancelled wait: end the build here rather than under the mutex.
          failure = std::current_exception();
          task.cancel();
          try {
            task.join();
          } catch (...) {
          }
        }
      }
      if (failure) std::rethrow_exception(failure);
      if (isCancelled()) throw Cancelled();
      revalidate();
      mutation = std::move(built);
    } catch (...) {
      std::error_code ignored;
      fs::remove_all(staging, ignored);
      throw;
    }
  };
  try {
    content_.withLocalContent(lock, fresh, false, body);
  } catch (const PosixError& failure) {
    // A complete file that waits for room says so; the status counts what
    // it lacks as the disk stands when it is read.
    if (failure.errnoValue() == ENOSPC) state_.observed().spaceWait = {fresh.id, needFor(size)};
    throw;
  }
  state_.observed().spaceWait.reset();
  return std::move(*mutation);
}

}  // namespace riduve

/*
 * Serves plaintext ranges of a file version by fetching ciphertext extents, decrypting them and
 * caching them. read() joins an identical request or queues a new one and then waits;
 * startNextRead() runs one read at a time on a worker, which goes through work(), runRead() and
 * perform() to finish(), where waiters are answered and the next read starts. One mutex guards the
 * queue, the active read, the waiters and the cache. Timers, ended tasks and observations are
 * gathered in a Deferred under that mutex and must be released after unlocking, since letting go
 * of them can wait for code that takes it.
 */
#include "extension/content/range_reader.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/payload_layout.h"
#include "extension/content/payload_preparation.h"
#include "platform/crypto/sha256.h"
#include "platform/http/transport_error.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/shared_failure.h"
#include "shared/foundation/signed_http.h"
#include "shared/foundation/signed_request.h"
#include "shared/foundation/transfer_budget.h"
#include "shared/storage/storage_client.h"

namespace riduve {

namespace {

// The ceiling at which counters and the observation sequence stop instead of wrapping to zero.
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

// The fallback failure handed to the MappingStorageErrors helpers in this reader.
std::exception_ptr invalidInput() { return std::make_exception_ptr(NativeFailure::invalidInput()); }

// Cancellation and the deadline, checked between the steps of a read.
void checkLive(const NativeReadDeadline& deadline) {
  // Cancellation is tested first, so a read that is both cancelled and late reports the
  // cancellation.
  throwIfCancelled();
  if (deadline.remaining() <= Duration::zero()) {
    throw TransportError(TransportError::Code::timedOut, "read deadline passed");
  }
}

// The result points into `collection` and is valid only as long as that object. Null covers both
// an absent ID and an entry that is not a file.
const NativeRemoteFile* fileOf(const NativeCollection& collection, const crypto::Bytes& fileID) {
  for (const auto& entry : collection.entries) {
    const NativeRemoteFile* file = entry.asFile();
    if (file != nullptr && file->version.fileID == fileID) return file;
  }
  return nullptr;
}

// Cached ciphertext is keyed by everything that names the payload's bytes,
// so that a cache entry can never serve another version or catalog.
crypto::Bytes cacheVersion(const NativeCheckpoint& checkpoint, const NativeConfirmedVersion& version,
                           const NativeManifest& manifest, const NativeRemoteFile& file) {
  // The checkpoint's authority frame is part of the key, so after a recovery that brings a
  // different frame, earlier ciphertext is no longer found and is fetched again.
  crypto::Sha256 hash;
  hash.update(checkpoint.authorityFrame);
  hash.update(version.fileID);
  hash.update(version.catalogDigest);
  hash.update(manifest.versionID);
  hash.update(file.manifestReference.digest);
  hash.update(manifest.planDigest);
  hash.update(manifest.prefixDigest);
  const crypto::Digest digest = hash.finish();
  return crypto::Bytes(digest.begin(), digest.end());
}

// A waiter's answer: the bytes, or the failure that each waiter throws as
// its own copy.
struct Answer {
  // Meaningful only when `failure` is empty; the failing() helpers leave it empty.
  crypto::Bytes bytes;
  SharedFailure failure;  // empty on success
};

// Takes the error by its concrete type, because a copy for each waiter can only be made while that
// type is known.
template <class E>
Answer failing(E error) {
  return Answer{{}, SharedFailure::copying(std::move(error))};
}

// Uses the same code and text as checkLive(), so a waiter sees one kind of timeout whether the
// timer or the worker noticed it.
Answer timedOut() { return failing(TransportError(TransportError::Code::timedOut, "read deadline passed")); }

std::vector<CipherPart> cipherParts(const std::vector<NativeRangeCache::Piece>& pieces) {
  std::vector<CipherPart> parts;
  parts.reserve(pieces.size());
  for (const auto& [part, extent] : pieces) {
    // Copies the bytes, since the caller still needs its pieces afterwards to carry them on or
    // store them in the cache.
    parts.push_back(CipherPart{part, static_cast<std::uint64_t>(extent.offset), extent.bytes});
  }
  return parts;
}

}  // namespace

// ---- Counts ----

void NativeRangeReader::Counts::increase(std::uint64_t Counts::*counter, std::uint64_t amount) {
  // Compares by subtraction because the sum itself could wrap. With the counter 2 below the
  // maximum, adding 2 lands exactly on the maximum without a flag, while adding 3 saturates and
  // sets both flags.
  if (this->*counter > kSaturated - amount) {
    this->*counter = kSaturated;
    overflow = true;
    incomplete = true;
  } else {
    this->*counter += amount;
  }
}

void NativeRangeReader::Counts::add(const Counts& other) {
  // The counters to merge are listed by hand; one left out here would be missing from the
  // cumulative totals.
  for (auto counter : {&Counts::workersStarted, &Counts::workersFinished, &Counts::exchangeAttempts,
                       &Counts::completeBodies, &Counts::failedAttempts, &Counts::storageExchangeBodyBytes,
                       &Counts::payloadCiphertextBytes}) {
    increase(counter, other.*counter);
  }
  incomplete = incomplete || other.incomplete;
  overflow = overflow || other.overflow;
}

void NativeRangeReader::BodyCounts::record(const NativeStorageBodyObservation::Event& event) {
  const std::lock_guard lock(lock_);
  // An attempt is counted when it starts and again, as complete or failed, when it ends. Attempts
  // beyond the sum of those two are exchanges still running.
  if (event.kind == NativeStorageBodyObservation::Event::Kind::started) {
    value_.increase(&Counts::exchangeAttempts, 1);
    return;
  }
  // A negative count is taken as 0; cast directly to unsigned, it would become huge and saturate
  // the counter.
  value_.increase(&Counts::storageExchangeBodyBytes, static_cast<std::uint64_t>(std::max<std::int64_t>(0, event.consumedBytes)));
  if (event.complete) {
    value_.increase(&Counts::completeBodies, 1);
  } else {
    value_.increase(&Counts::failedAttempts, 1);
    value_.incomplete = true;
  }
}

void NativeRangeReader::BodyCounts::addCiphertext(std::uint64_t bytes) {
  // The worker and its requests ahead report from several threads at once, so the counts have a
  // lock of their own, separate from the reader's mutex.
  const std::lock_guard lock(lock_);
  value_.increase(&Counts::payloadCiphertextBytes, bytes);
}

NativeRangeReader::Counts NativeRangeReader::BodyCounts::value() const {
  const std::lock_guard lock(lock_);
  return value_;
}

// ---- Observation names ----

namespace {
// Position is meaning: rawValue() indexes with the enumerator's value and eventNamed() casts the
// index back. The order must follow the enum, and each enumerator needs a name, or the lookup
// reads past the array.
constexpr std::string_view kEventNames[] = {"created", "started", "finished", "idle", "reclaimed", "invalidated"};
constexpr std::string_view kOutcomeNames[] = {"none", "success", "failure"};
}  // namespace

std::string_view NativeRangeReader::Observation::rawValue(Event event) {
  return kEventNames[static_cast<std::size_t>(event)];
}

std::string_view NativeRangeReader::Observation::rawValue(Outcome outcome) {
  return kOutcomeNames[static_cast<std::size_t>(outcome)];
}

std::optional<NativeRangeReader::Observation::Event> NativeRangeReader::Observation::eventNamed(std::string_view raw) {
  for (std::size_t i = 0; i < std::size(kEventNames); ++i) {
    if (kEventNames[i] == raw) return static_cast<Event>(i);
  }
  // The match is exact, so a different spelling or case counts as unknown.
  return std::nullopt;
}

std::optional<NativeRangeReader::Observation::Outcome> NativeRangeReader::Observation::outcomeNamed(std::string_view raw) {
  for (std::size_t i = 0; i < std::size(kOutcomeNames); ++i) {
    if (kOutcomeNames[i] == raw) return static_cast<Outcome>(i);
  }
  return std::nullopt;
}

// ---- Reads ----

struct NativeRangeReader::Read {
  Read(Duration timeout, Clock& clock, NativeConfirmedVersion version,
       std::shared_ptr<const NativeCollection> collection, std::uint64_t offset, std::int64_t count,
       std::optional<CollectionRecovery> recovery)
      : clock(std::make_shared<NativeReadDeadline>(timeout, kGrace, true, clock)),
        id(Uuid::random()),
        version(std::move(version)),
        collection(std::move(collection)),
        offset(offset),
        count(count),
        background(NativeTransferBudget::backgroundRead().get()),
        recoverCollection(std::move(recovery)) {}

  bool identical(const NativeConfirmedVersion& v, const std::shared_ptr<const NativeCollection>& c,
                 std::uint64_t o, std::int64_t n, const std::optional<CollectionRecovery>& r) const {
    // A read with recovery never shares with one without it, because only the former may survive a
    // stale checkpoint. Where both have one, the owners are compared, not the resolve functions.
    if (recoverCollection.has_value() != r.has_value()) return false;
    if (r && recoverCollection->owner != r->owner) return false;
    // The pointer test comes before the deep comparison of the collections, which then runs only
    // for callers that hold separate copies.
    return version == v && offset == o && count == n && (collection == c || *collection == *c);
  }

  const std::shared_ptr<NativeReadDeadline> clock;
  const Uuid id;
  const NativeConfirmedVersion version;
  const std::shared_ptr<const NativeCollection> collection;
  const std::uint64_t offset;
  const std::int64_t count;
  // Taken from the creating request's task-local flag. work() sets it again for the worker, so a
  // later caller that joins does not change it.
  const bool background;
  const std::optional<CollectionRecovery> recoverCollection;
  // The task-local values of the request that created the read; its
  // worker runs with them.
  const TaskValues values = TaskValues::capture();

  // Guarded by the reader's mutex.
  std::map<Uuid, Completion<Answer>> waiters;
  std::stop_source workerStop;  // the worker's cancellation
  Timer deadline;               // the next look at `clock`
  bool deadlineEnded = false;   // no further look: finished, abandoned, expired or invalidated
  std::shared_ptr<BodyCounts> bodyCounts;  // set before the worker starts, when observed
  // Cache size when the worker started; set only when there is an observer. cachePeak begins at
  // the same value and is raised by storeInCache().
  std::int64_t cacheStart = 0;
  std::int64_t cachePeak = 0;
};

struct NativeRangeReader::Deferred {
  // Holds timers moved out under the mutex. Destroying one there could wait for an onDeadline()
  // call that is itself waiting for the mutex, and neither would proceed.
  std::vector<Timer> timers;
  // A list, so that startNextRead() can splice ended tasks over from workers_ without moving the
  // task objects.
  std::list<Task<void>> tasks;
  bool deliver = false;
};

NativeRangeReader::NativeRangeReader(std::shared_ptr<Storage> storage, Duration readTimeout, Observer observer,
                                     Clock& clock)
    : storage_(std::move(storage)),
      readTimeout_(readTimeout),
      observer_(std::move(observer)),
      clock_(clock),
      observationID_(Uuid::random()) {
  if (observer_) {
    Observation created;
    created.reader = observationID_;
    // Called directly, without the queue that emit() and deliver() use, since no other thread can
    // hold the reader yet.
    observer_(created);
  }
}

NativeRangeReader::~NativeRangeReader() {
  Deferred deferred;
  std::list<Task<void>> workers;
  {
    const std::lock_guard lock(mutex_);
    // From here on read() throws Cancelled, and neither a timer nor a worker is started any more.
    closing_ = true;
    for (auto& read : queued_) dropRead(*read, deferred);
    if (active_) dropRead(*active_, deferred);
    queued_.clear();
    // Moved out so that the join below happens without the mutex, which each ending worker needs
    // in finish().
    workers = std::move(workers_);
  }
  release(deferred);
  // Joins every worker; those still running end through finish(), which
  // starts nothing new once closing_ is set.
  workers.clear();
  Deferred rest;
  {
    const std::lock_guard lock(mutex_);
    for (auto& task : workers_) rest.tasks.push_back(std::move(task));
    workers_.clear();
  }
  release(rest);
}

crypto::Bytes NativeRangeReader::read(const NativeConfirmedVersion& version, const NativeCollection& collection,
                                      std::uint64_t offset, std::int64_t count,
                                      const std::optional<CollectionRecovery>& recoverCollection) {
  // Copies the collection into shared ownership, because the read may still be running on its
  // worker after this caller has been cancelled and its reference is gone.
  return read(version, std::make_shared<const NativeCollection>(collection), offset, count, recoverCollection);
}

crypto::Bytes NativeRangeReader::read(const NativeConfirmedVersion& version,
                                      const std::shared_ptr<const NativeCollection>& collection, std::uint64_t offset,
                                      std::int64_t count, const std::optional<CollectionRecovery>& recoverCollection) {
  throwIfCancelled();
  // An offset equal to the size is allowed and yields no bytes: with size 1000, offset 1000 passes
  // and 1001 is refused.
  if (count < 0 || count > kMaxCount || offset > version.size) throw NativeFailure::validation(kUnit, kLineRequest);
  const Uuid waiter = Uuid::random();
  Completion<Answer> done;
  {
    Deferred deferred;
    {
      const std::lock_guard lock(mutex_);
      // Checked again under the mutex, since the reader may have begun to close or the caller been
      // cancelled after the first check.
      if (isCancelled() || closing_) throw Cancelled();
      std::shared_ptr<Read> joined;
      for (const auto& read : queued_) {
        if (read->identical(version, collection, offset, count, recoverCollection)) {
          joined = read;
          break;
        }
      }
      // An active read without waiters has been dropped or has expired, and its worker is only
      // winding down. Joining it would hand the new caller that old failure, so a new read is
      // queued instead.
      if (!joined && active_ && !active_->waiters.empty() &&
          active_->identical(version, collection, offset, count, recoverCollection)) {
        joined = active_;
      }
      if (joined) {
        joined->waiters.emplace(waiter, done);
      } else {
        auto read = std::make_shared<Read>(readTimeout_, clock_, version, collection, offset, count, recoverCollection);
        read->waiters.emplace(waiter, done);
        queued_.push_back(read);
        // Armed while the read is still queued, so a read stuck behind a slow one can expire
        // without ever having a worker.
        armDeadline(read, deferred);
        startNextRead(deferred);
      }
      waiterAdded_.notify_all();
    }
    // Comes before the wait, so that timers, ended tasks and observations are not held back until
    // this read is answered.
    release(deferred);
  }
  try {
    const Answer& answer = done.wait();
    // Throws this waiter's own copy of the failure, or does nothing on success.
    answer.failure.raise();
    crypto::Bytes bytes = answer.bytes;
    // A caller cancelled while its answer arrived still gets Cancelled, not the bytes.
    throwIfCancelled();
    return bytes;
  } catch (const Cancelled&) {
    // Withdraws this waiter so that a read nobody wants is stopped. When it was already answered,
    // cancelWaiter() finds no holder and does nothing.
    cancelWaiter(waiter);
    throw;
  }
}

void NativeRangeReader::cancelWaiter(const Uuid& waiter) {
  Deferred deferred;
  {
    const std::lock_guard lock(mutex_);
    std::shared_ptr<Read> holder;
    for (const auto& read : queued_) {
      if (read->waiters.contains(waiter)) {
        holder = read;
        break;
      }
    }
    if (!holder && active_ && active_->waiters.contains(waiter)) holder = active_;
    if (!holder) return;
    const auto found = holder->waiters.find(waiter);
    // The failure travels inside a successful completion: wait() returns an Answer and raise()
    // throws from it.
    found->second.succeed(failing(Cancelled()));
    holder->waiters.erase(found);
    // Other waiters still want the result, so the read goes on. With two waiters, the first
    // cancellation only removes its own entry.
    if (!holder->waiters.empty()) return;
    // Nobody waits for the read any more: a queued read never starts, an
    // active one stays active until its cancelled worker has ended.
    dropRead(*holder, deferred);
    queued_.remove_if([&](const auto& read) { return read->id == holder->id; });
  }
  release(deferred);
}

void NativeRangeReader::expire(const Uuid& readID) {
  Deferred deferred;
  {
    const std::lock_guard lock(mutex_);
    std::shared_ptr<Read> expired;
    for (const auto& read : queued_) {
      if (read->id == readID) {
        expired = read;
        break;
      }
    }
    if (!expired && active_ && active_->id == readID) expired = active_;
    if (!expired) return;
    // Only a request to stop. An expired active read stays in active_ until its worker reaches
    // finish(), so the next queued read does not start before that, although the waiters are
    // answered at once.
    expired->workerStop.request_stop();
    for (auto& [id, waiter] : expired->waiters) {
      waiter.succeed(timedOut());
    }
    expired->waiters.clear();
    expired->deadlineEnded = true;
    queued_.remove_if([&](const auto& read) { return read->id == readID; });
  }
  release(deferred);
}

// Stops a read for good (under the mutex): its worker is cancelled, its
// deadline no longer watched, its waiters answered with Cancelled.
void NativeRangeReader::dropRead(Read& read, Deferred& deferred) {
  read.workerStop.request_stop();
  read.deadlineEnded = true;
  // Moved out and not destroyed here, because the mutex is held.
  deferred.timers.push_back(std::move(read.deadline));
  for (auto& [id, waiter] : read.waiters) waiter.succeed(failing(Cancelled()));
  read.waiters.clear();
}

void NativeRangeReader::armDeadline(const std::shared_ptr<Read>& read, Deferred& deferred) {
  if (read->deadlineEnded || closing_) return;
  // A deadline already passed is scheduled for now, not for a moment in the past.
  const Duration left = std::max(Duration::zero(), read->clock->remaining());
  // The read owns its timer, so a strong reference in the callback would form a cycle and keep the
  // read alive.
  const std::weak_ptr<Read> weak = read;
  Timer next = clock_.schedule(clock_.now() + left, [this, weak] {
    if (const auto read = weak.lock()) onDeadline(read);
  });
  // The replaced timer goes to the Deferred, since this runs under the mutex.
  deferred.timers.push_back(std::exchange(read->deadline, std::move(next)));
}

void NativeRangeReader::onDeadline(const std::shared_ptr<Read>& read) {
  bool expired = false;
  {
    Deferred deferred;
    {
      const std::lock_guard lock(mutex_);
      // The read may have finished or been dropped while this callback waited for the mutex.
      if (read->deadlineEnded) return;
      // Paced time does not count, so the deadline may have moved on.
      if (read->clock->remaining() > Duration::zero()) {
        // If 2 seconds are left at this look, another one is scheduled 2 seconds from now; the
        // read expires only when a look finds nothing left.
        armDeadline(read, deferred);
      } else {
        expired = true;
      }
    }
    release(deferred);
  }
  // Called after unlocking, as expire() takes the mutex itself. It looks the read up by ID, so a
  // read that finished in between is not found and nothing happens.
  if (expired) expire(read->id);
}

// Requires the mutex. Ended tasks are swept out first, even when no read can start, so finished
// workers do not pile up. The calling worker is not yet done and stays in the list for a later
// sweep.
void NativeRangeReader::startNextRead(Deferred& deferred) {
  for (auto task = workers_.begin(); task != workers_.end();) {
    if (task->done()) {
      // The post-increment moves the loop on before the splice takes the node into the other list.
      deferred.tasks.splice(deferred.tasks.end(), workers_, task++);
    } else {
      ++task;
    }
  }
  if (closing_ || active_ || queued_.empty()) return;
  active_ = queued_.front();
  queued_.pop_front();
  if (observer_) {
    active_->bodyCounts = std::make_shared<BodyCounts>();
    // Sets both marks to the present size, so a read that stores nothing reports a peak equal to
    // its start.
    active_->cacheStart = active_->cachePeak = cache_.retainedBytes();
    cumulative_.increase(&Counts::workersStarted, 1);
    emit(Observation::Event::started, active_.get(), Observation::Outcome::none, {}, 0, std::nullopt, deferred);
  }
  const std::shared_ptr<Read> read = active_;
  // The worker belongs to the read, not to the thread that happens to start
  // it: it runs with the values of the read's request and stops only when
  // the read is given up.
  const TaskValues::Scope values(read->values);
  // This may run on the thread of the previous worker, inside finish(). Without the new token, the
  // next read would inherit the stop request of a cancelled predecessor.
  const TaskLocal<std::stop_token>::Scope stop(currentStopTokenLocal(), read->workerStop.get_token());
  workers_.push_back(startTask([this, read] { work(read); }));
}

void NativeRangeReader::work(const std::shared_ptr<Read>& read) {
  read->clock->endPacing();
  // Starts from the deadlines already in force for the request and adds the read's own, so the
  // outer ones keep applying on the worker.
  NativeReadDeadline::List deadlines = NativeReadDeadline::active().get();
  deadlines.push_back(read->clock);
  NativeStorageBodyObservation::Observer observer;
  if (read->bodyCounts) {
    // Captures the counts by shared pointer, not the read, so an event that arrives late still has
    // a valid place to be recorded.
    observer = [counts = read->bodyCounts](const NativeStorageBodyObservation::Event& event) { counts->record(event); };
  }
  Completion<crypto::Bytes> result;
  {
    const TaskLocal<NativeStorageBodyObservation::Observer>::Scope observing(NativeStorageBodyObservation::observer(),
                                                                            std::move(observer));
    const TaskLocal<bool>::Scope background(NativeTransferBudget::backgroundRead(), read->background);
    const TaskLocal<NativeReadDeadline::List>::Scope active(NativeReadDeadline::active(), std::move(deadlines));
    result.complete([&] { return runRead(*read); });
  }
  // Runs after the scopes have closed, so this read's observer and deadlines are no longer in
  // force when finish() starts the next worker.
  finish(read, result);
}

void NativeRangeReader::finish(const std::shared_ptr<Read>& read, const Completion<crypto::Bytes>& result) {
  std::exception_ptr failure;
  const crypto::Bytes* bytes = nullptr;
  try {
    // The result is already complete, so this does not block; it returns the bytes or throws what
    // runRead() threw.
    bytes = &result.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  Deferred deferred;
  {
    const std::lock_guard lock(mutex_);
    read->deadlineEnded = true;
    deferred.timers.push_back(std::move(read->deadline));
    for (auto& [id, waiter] : read->waiters) {
      // Each waiter gets its own copy of the bytes. The map is empty when the read expired or was
      // dropped, and the result is then discarded.
      waiter.succeed(failure ? Answer{{}, SharedFailure::of(failure)} : Answer{*bytes, {}});
    }
    read->waiters.clear();
    // Must precede the emit below, which adds the active read's counts to the totals. They are
    // merged into cumulative_ a few lines down and would otherwise be counted twice.
    if (active_ == read) active_.reset();
    if (read->bodyCounts) {
      Counts counts = read->bodyCounts->value();
      // A read can fail without a failed exchange, for example in decryption, and its counts are
      // marked incomplete then too.
      if (failure) counts.incomplete = true;
      const auto outcome = failure ? Observation::Outcome::failure : Observation::Outcome::success;
      const auto returned = failure ? 0 : static_cast<std::int64_t>(bytes->size());
      cumulative_.add(counts);
      cumulative_.increase(&Counts::workersFinished, 1);
      emit(Observation::Event::finished, read.get(), outcome, counts, returned, std::nullopt, deferred);
    }
    startNextRead(deferred);
    // Tested after the attempt to start another read, so idle is reported only when the queue is
    // really empty and not between two reads.
    if (!active_ && queued_.empty() && observer_) {
      emit(Observation::Event::idle, nullptr, Observation::Outcome::none, {}, 0, std::nullopt, deferred);
    }
  }
  release(deferred);
}

void NativeRangeReader::emptyCache(Deferred& deferred) {
  // Remembered before clearing, because emit() would otherwise take the size after it as the start
  // value.
  const std::int64_t old = cache_.retainedBytes();
  cache_.clear();
  emit(Observation::Event::reclaimed, nullptr, Observation::Outcome::none, {}, 0, old, deferred);
}

void NativeRangeReader::reclaim() {
  Deferred deferred;
  {
    const std::lock_guard lock(mutex_);
    emptyCache(deferred);
  }
  release(deferred);
}

void NativeRangeReader::invalidate() {
  Deferred deferred;
  {
    const std::lock_guard lock(mutex_);
    emptyCache(deferred);
    for (auto& read : queued_) dropRead(*read, deferred);
    // The active read is stopped but remains in active_ until its worker ends, so a read queued
    // after the invalidation waits for that worker.
    if (active_) dropRead(*active_, deferred);
    queued_.clear();
    emit(Observation::Event::invalidated, nullptr, Observation::Outcome::none, {}, 0, std::nullopt, deferred);
  }
  release(deferred);
}

std::size_t NativeRangeReader::waiterCount() const {
  const std::lock_guard lock(mutex_);
  return waitersHeld();
}

// Requires the mutex, which waitForWaiters() already holds when its predicate runs; waiterCount()
// is the variant that locks.
std::size_t NativeRangeReader::waitersHeld() const {
  std::size_t count = active_ ? active_->waiters.size() : 0;
  for (const auto& read : queued_) count += read->waiters.size();
  return count;
}

bool NativeRangeReader::waitForWaiters(std::size_t count, Duration patience) const {
  std::unique_lock lock(mutex_);
  // Returns false when `patience` runs out first. Only added waiters trigger a wake-up, which is
  // enough because the condition asks for at least `count`.
  return waiterAdded_.wait_for(lock, patience, [&] { return waitersHeld() >= count; });
}

std::size_t NativeRangeReader::queuedCount() const {
  const std::lock_guard lock(mutex_);
  return queued_.size();
}

bool NativeRangeReader::hasActiveRead() const {
  const std::lock_guard lock(mutex_);
  return active_ != nullptr;
}

std::int64_t NativeRangeReader::retainedBytes() const {
  const std::lock_guard lock(mutex_);
  return cache_.retainedBytes();
}

// ---- Observations ----

void NativeRangeReader::emit(Observation::Event event, const Read* read, Observation::Outcome outcome,
                             const Counts& operation, std::int64_t returned, std::optional<std::int64_t> cacheStart,
                             Deferred& deferred) {
  if (!observer_) return;
  // At the ceiling the sequence stays put and the totals are flagged, so repeated numbers can be
  // told from a regular run.
  if (observationSequence_ == kSaturated) {
    cumulative_.overflow = true;
    cumulative_.incomplete = true;
  } else {
    ++observationSequence_;
  }
  const std::int64_t retained = cache_.retainedBytes();
  Observation observation;
  observation.reader = observationID_;
  observation.sequence = observationSequence_;
  observation.event = event;
  observation.outcome = outcome;
  observation.operation = operation;
  observation.cumulative = cumulative_;
  // A running read's counts are not in cumulative_ yet. They are added to the observation's copy
  // only, which leaves finish() to merge them once for good.
  if (active_ && active_->bodyCounts) observation.cumulative.add(active_->bodyCounts->value());
  observation.requestedBytes = read ? read->count : 0;
  observation.returnedBytes = returned;
  observation.cacheStart = cacheStart ? *cacheStart : (read ? read->cacheStart : retained);
  observation.cacheEnd = retained;
  observation.cachePeak = read ? read->cachePeak : retained;
  observation.sessionCachePeak = sessionCachePeak_;
  observation.queued = static_cast<std::int64_t>(queued_.size());
  observation.active = active_ != nullptr;
  // Appended under the mutex, so the list keeps the order of the sequence numbers.
  undelivered_.push_back(std::move(observation));
  deferred.deliver = true;
}

// Must be called without the mutex, as each of the three steps may wait for code that takes it.
void NativeRangeReader::release(Deferred& deferred) {
  deferred.timers.clear();  // waits for a deadline look in progress on another thread
  deferred.tasks.clear();   // joins workers that have ended
  if (deferred.deliver) deliver();
}

void NativeRangeReader::deliver() {
  // Held across the whole loop so that two threads cannot hand over their batches out of order.
  // mutex_ is taken only for the swap, which leaves it free while the observer runs.
  const std::lock_guard delivering(delivery_);
  for (;;) {
    std::vector<Observation> batch;
    {
      const std::lock_guard lock(mutex_);
      batch.swap(undelivered_);
    }
    // Events added during the callbacks are picked up by the next round. A thread that then gets
    // its turn may find nothing left and return.
    if (batch.empty()) return;
    for (const auto& observation : batch) observer_(observation);
  }
}

// ---- The worker's data path ----

struct NativeRangeReader::Ahead {
  // One gap of a piece ahead, [offset, end) of a part, being read on a task
  // of its own. The task fills `received` and never throws.
  struct Request {
    struct Received {
      crypto::Bytes bytes;
      std::exception_ptr failure;
    };
    std::uint32_t part = 0;
    std::int64_t offset = 0;
    std::int64_t end = 0;
    // Shared with the task, so its target does not depend on where the request itself lives.
    std::shared_ptr<Received> received = std::make_shared<Received>();
    Task<void> task;
  };

  Ahead(const PayloadReader& payload, std::uint64_t offset, std::uint64_t length,
        const std::vector<NativeRangeCache::Piece>& opening, const crypto::Bytes& version,
        const NativePayloadPlan& plan, const NativeCheckpoint& checkpoint)
      : payload(payload),
        offset(offset),
        length(length),
        pieceLimit(payload_limits().maxRangeLength),
        pieces((length + pieceLimit - 1) / pieceLimit),
        opening(opening),
        version(version),
        plan(plan),
        checkpoint(checkpoint) {}

  // The planned extents of piece `index`; none when it cannot be planned
  // (its turn then meets the failure).
  const std::vector<PartExtent>* planned(std::size_t index) {
    // A plan is computed once and kept until its piece is past, since requestAhead() may look at
    // the same piece over several rounds. Map nodes stay in place, so the returned pointer
    // survives later insertions.
    if (const auto found = plans.find(index); found != plans.end()) return &found->second;
    const std::uint64_t start = index * pieceLimit;
    try {
      auto extents = planMappingStorageErrors(invalidInput(), payload, offset + start,
                                              std::min(pieceLimit, length - start));
      return &plans.emplace(index, std::move(extents)).first->second;
    } catch (...) {
      return nullptr;
    }
  }

  // The outstanding request of `part` that holds `at`, or the end.
  std::list<Request>::iterator holding(std::uint32_t part, std::int64_t at) {
    return std::find_if(requests.begin(), requests.end(),
                        [&](const Request& r) { return r.part == part && r.offset <= at && at < r.end; });
  }
  // The smallest start above `at` of an outstanding request of `part`.
  std::optional<std::int64_t> nextStart(std::uint32_t part, std::int64_t at) const {
    std::optional<std::int64_t> next;
    for (const Request& r : requests) {
      if (r.part == part && r.offset > at && (!next || r.offset < *next)) next = r.offset;
    }
    return next;
  }

  const PayloadReader& payload;
  const std::uint64_t offset;
  const std::uint64_t length;
  const std::uint64_t pieceLimit;
  // Rounded up: with a limit of 4, a length of 9 gives (9 + 3) / 4 = 3 pieces, the last of length
  // 1.
  const std::size_t pieces;
  // A reference, like the other inputs. In perform() these objects are declared before the Ahead,
  // so they outlive it and its running tasks.
  const std::vector<NativeRangeCache::Piece>& opening;  // held by the read from its start
  const crypto::Bytes& version;
  const NativePayloadPlan& plan;
  const NativeCheckpoint& checkpoint;

  std::map<std::size_t, std::vector<PartExtent>> plans;
  std::size_t nextPiece = 0;  // pieces below it have every gap requested
  bool stopped = false;       // a piece ahead could not be planned: nothing more ahead
  // Started and not yet taken; destroyed last, which cancels and waits for
  // the requests still running.
  std::list<Request> requests;
};

void NativeRangeReader::requestAhead(Ahead& ahead, std::size_t piece, Read& read) {
  // Plans of pieces already served are not needed again, which bounds the map on a long read.
  std::erase_if(ahead.plans, [&](const auto& entry) { return entry.first < piece; });
  // New requests are appended at the tail, so this count marks the first one still to be started.
  const std::size_t outstanding = ahead.requests.size();
  {
    const std::lock_guard lock(mutex_);
    for (std::size_t index = std::max(ahead.nextPiece, piece);
         !ahead.stopped && index < ahead.pieces && ahead.requests.size() < kRequestsInFlight; ++index) {
      const std::vector<PartExtent>* planned = ahead.planned(index);
      if (planned == nullptr) {
        // Planning ahead gives up silently. The failure surfaces when perform() plans the same
        // piece in its turn, after the pieces before it were served.
        ahead.stopped = true;
        break;
      }
      bool whole = true;
      for (const PartExtent& extent : *planned) {
        // Checked here because the tasks index plan.parts directly; fetch() raises the failure
        // when the piece's turn comes.
        if (extent.part >= ahead.plan.parts.size()) {
          ahead.stopped = true;
          break;
        }
        auto cursor = static_cast<std::int64_t>(extent.offset);
        const auto end = static_cast<std::int64_t>(extent.offset + extent.length);
        while (cursor < end) {
          // Bytes the read holds from its start, that the cache holds, or
          // that a request ahead already asks for are not asked for again.
          std::optional<std::int64_t> held;
          std::optional<std::int64_t> next = ahead.nextStart(extent.part, cursor);
          const auto nearer = [&](std::int64_t at) {
            if (at > cursor && (!next || at < *next)) next = at;
          };
          for (const auto& [index, opened] : ahead.opening) {
            if (index != extent.part) continue;
            if (opened.contains(cursor)) held = opened.end();
            nearer(opened.offset);
          }
          // Uses heldUntil() and not cachedBytes(), so looking ahead refreshes no stamp. An extent
          // seen here may be evicted before its piece is read; fetch() then requests the bytes
          // itself.
          if (!held) held = cache_.heldUntil(ahead.version, extent.part, cursor);
          if (const auto requested = ahead.holding(extent.part, cursor); !held && requested != ahead.requests.end()) {
            held = requested->end;
          }
          if (held) {
            cursor = std::min(end, *held);
            continue;
          }
          if (ahead.requests.size() >= kRequestsInFlight) {
            // No slot is left and the piece still has a gap. nextPiece is not advanced, so a later
            // call walks the piece again and skips what is held or requested by then.
            whole = false;
            break;
          }
          if (const auto cached = cache_.nextStart(ahead.version, extent.part, cursor)) nearer(*cached);
          // Stops at the nearest start found in the opening pieces, the requests or the cache. For
          // an extent [0, 100) with [40, 60) cached, this asks for [0, 40), skips to 60 and then
          // asks for [60, 100).
          const std::int64_t gapEnd = std::min(end, next.value_or(end));
          Ahead::Request& request = ahead.requests.emplace_back();
          request.part = extent.part;
          request.offset = cursor;
          request.end = gapEnd;
          cursor = gapEnd;
        }
        if (!whole || ahead.stopped) break;
      }
      if (!whole || ahead.stopped) break;
      ahead.nextPiece = index + 1;
    }
  }
  // Started with the mutex free; each runs with the worker's task values
  // (background flag, deadlines, body observer) and stops with it.
  for (auto request = std::next(ahead.requests.begin(), static_cast<std::ptrdiff_t>(outstanding));
       request != ahead.requests.end(); ++request) {
    const NativePayloadPlan::Part& part = ahead.plan.parts[request->part];
    request->task = startTask([this, &part, &read, &checkpoint = ahead.checkpoint, offset = request->offset,
                               count = request->end - request->offset, received = request->received] {
      try {
        // A request may wait before its task runs, so a read that has meanwhile ended is noticed
        // before anything is sent.
        checkLive(*read.clock);
        received->bytes = requestExtent(part, offset, count, checkpoint, read);
      } catch (...) {
        // Kept until fetch() reaches this gap. A failure far ahead therefore does not overtake an
        // earlier piece.
        received->failure = std::current_exception();
      }
    });
  }
}

crypto::Bytes NativeRangeReader::requestExtent(const NativePayloadPlan::Part& part, std::int64_t offset,
                                               std::int64_t count, const NativeCheckpoint& checkpoint, Read& read) {
  crypto::Bytes bytes =
      storage_->readExtents(part.objectID, static_cast<std::int64_t>(part.length), offset, count, checkpoint);
  // Counts the bytes that came back, not those asked for; cache hits never get here.
  if (read.bodyCounts) read.bodyCounts->addCiphertext(bytes.size());
  return bytes;
}

crypto::Bytes NativeRangeReader::runRead(Read& read) {
  const NativeCollection* collection = read.collection.get();
  std::optional<NativeCollection> fresher;
  for (;;) {
    checkLive(*read.clock);
    std::exception_ptr stale;
    try {
      return perform(read.version, *collection, read.offset, read.count, read);
    } catch (const NativeSignedHTTP::Status& status) {
      // Only a 409 from the transfer path, in a read that brought a recovery, is taken for a stale
      // checkpoint. Other failures go straight to the waiters.
      if (status.path() != NativeStorageClient::transferPath || status.code() != 409 || !read.recoverCollection) {
        throw;
      }
      stale = std::current_exception();
    }
    checkLive(*read.clock);
    if (!read.recoverCollection->resolve) std::rethrow_exception(stale);
    std::optional<NativeCollection> next = read.recoverCollection->resolve(collection->checkpoint);
    // Trying again with the same checkpoint would meet the same refusal, so the original failure
    // is thrown instead.
    if (!next || next->checkpoint == collection->checkpoint) std::rethrow_exception(stale);
    const NativeRemoteFile* file = fileOf(*next, read.version.fileID);
    // The newer collection must still hold exactly the version asked for; otherwise the caller
    // would get the bytes of different content.
    if (file == nullptr || file->version != read.version) std::rethrow_exception(stale);
    fresher = std::move(next);
    // `collection` pointed at the previous value of `fresher` from the second recovery on, so it
    // is set anew right after the move.
    collection = &*fresher;
  }
}

crypto::Bytes NativeRangeReader::perform(const NativeConfirmedVersion& version, const NativeCollection& collection,
                                         std::uint64_t offset, std::int64_t count, Read& read) {
  const NativeReadDeadline& deadline = *read.clock;
  if (count < 0 || count > kMaxCount || offset > version.size) throw NativeFailure::validation(kUnit, kLineWorker);
  // With size 1000, offset 900 and count 500 this gives min(100, 500) = 100. The check above keeps
  // the subtraction from wrapping.
  const std::uint64_t length = std::min(version.size - offset, static_cast<std::uint64_t>(count));

  const NativeManifest manifest = storage_->manifest(version, collection);
  const auto plan = collection.payloadPlans.find(manifest.payloadID);
  if (plan == collection.payloadPlans.end()) throw NativeFailure::invalidInput();
  const NativePayloadPlan parts = manifest.verifyPayloadPlan(plan->second);
  const NativeRemoteFile* file = fileOf(collection, version.fileID);
  if (file == nullptr) throw NativeFailure::invalidInput();
  const crypto::Bytes key = cacheVersion(collection.checkpoint, version, manifest, *file);
  checkLive(deadline);

  const auto opening = openExtentsMappingStorageErrors(invalidInput(), manifest);
  // The ciphertext needed to open the payload comes first, with nothing carried and no requests
  // ahead, because planning the pieces needs the opened reader.
  const auto openingPieces = fetch(opening, {}, key, parts, collection.checkpoint, read, nullptr);
  PayloadDescriptor descriptor{manifest.identity, manifest.size, manifest.plaintextDigest, manifest.cipherSize,
                               manifest.prefixDigest};
  const auto payload =
      openReaderMappingStorageErrors(invalidInput(), std::move(descriptor), cipherParts(openingPieces));

  const std::uint64_t pieceLimit = payload_limits().maxRangeLength;
  crypto::Bytes result;
  result.reserve(length);
  std::uint64_t done = 0;
  // The first piece can reuse the opening bytes from here. They are not in the cache yet, as they
  // are stored only once a piece has decrypted.
  std::vector<NativeRangeCache::Piece> carried = openingPieces;
  std::optional<Ahead> ahead;
  // A read that fits in one piece has nothing to look ahead to.
  if (length > pieceLimit) ahead.emplace(*payload, offset, length, openingPieces, key, parts, collection.checkpoint);
  // The end test stands at the bottom, so an empty range still passes through once, with a piece
  // length of 0, and returns no bytes.
  for (std::size_t piece = 0;; ++piece) {
    checkLive(deadline);
    const std::uint64_t pieceLength = std::min(length - done, pieceLimit);
    const std::uint64_t pieceOffset = offset + done;
    const auto planned = planMappingStorageErrors(invalidInput(), *payload, pieceOffset, pieceLength);
    if (done != 0) {
      // Keeps the opening ciphertext among the recently used extents while
      // a long read fills the cache.
      const std::lock_guard lock(mutex_);
      cache_.touch(key, openingPieces);
    }
    // Comes before fetch(), so the gaps of the current piece go out together with those ahead and
    // fetch() mostly collects what is already under way.
    if (ahead) requestAhead(*ahead, piece, read);
    auto fetched = fetch(planned, carried, key, parts, collection.checkpoint, read, ahead ? &*ahead : nullptr);
    const crypto::Bytes plain =
        readMappingStorageErrors(invalidInput(), *payload, pieceOffset, pieceLength, cipherParts(fetched));
    // A short piece would shift everything after it in the result, so it is refused rather than
    // appended.
    if (plain.size() != pieceLength) throw NativeFailure::validation(kUnit, kLinePiece);
    checkLive(deadline);
    // Only ciphertext that has just decrypted enters the cache.
    carried.insert(carried.end(), std::make_move_iterator(fetched.begin()), std::make_move_iterator(fetched.end()));
    // Carried and fetched pieces may overlap here; the cache stores only bytes it does not hold
    // yet.
    storeInCache(key, sortExtents(std::move(carried)));
    result.insert(result.end(), plain.begin(), plain.end());
    done += pieceLength;
    if (done >= length) break;
    // Also brings the moved-from vector back to a known empty state. Later pieces find the opening
    // ciphertext in the cache.
    carried.clear();
  }
  checkLive(deadline);
  return result;
}

std::vector<NativeRangeCache::Piece> NativeRangeReader::fetch(const std::vector<PartExtent>& planned,
                                                              const std::vector<NativeRangeCache::Piece>& carried,
                                                              const crypto::Bytes& version,
                                                              const NativePayloadPlan& plan,
                                                              const NativeCheckpoint& checkpoint, Read& read,
                                                              Ahead* ahead) {
  // Filled with back-to-back pieces that cover each planned extent in order. At each cursor
  // position the sources are tried from cheapest to dearest: carried bytes, the cache, a request
  // ahead, and last a request of its own.
  std::vector<NativeRangeCache::Piece> result;
  for (const PartExtent& extent : planned) {
    if (extent.part >= plan.parts.size()) throw NativeFailure::invalidInput();
    const NativePayloadPlan::Part& part = plan.parts[extent.part];
    auto cursor = static_cast<std::int64_t>(extent.offset);
    const auto end = static_cast<std::int64_t>(extent.offset + extent.length);
    while (cursor < end) {
      checkLive(*read.clock);
      const auto carriedHit = std::find_if(carried.begin(), carried.end(), [&](const auto& piece) {
        return piece.first == extent.part && piece.second.contains(cursor);
      });
      if (carriedHit != carried.end()) {
        const auto& bytes = carriedHit->second.bytes;
        const std::int64_t stop = std::min(end, carriedHit->second.end());
        const auto from = bytes.begin() + (cursor - carriedHit->second.offset);
        result.push_back({extent.part, {cursor, crypto::Bytes(from, from + (stop - cursor)), 0}});
        cursor = stop;
        continue;
      }
      std::optional<crypto::Bytes> cached;
      std::int64_t gapEnd = end;
      {
        const std::lock_guard lock(mutex_);
        // Lookup and next start share one lock, so the gap is measured against the same state of
        // the cache that missed.
        cached = cache_.cachedBytes(version, extent.part, cursor, end - cursor);
        if (!cached) gapEnd = std::min(gapEnd, cache_.nextStart(version, extent.part, cursor).value_or(end));
      }
      if (cached) {
        const auto length = static_cast<std::int64_t>(cached->size());
        result.push_back({extent.part, {cursor, std::move(*cached), 0}});
        cursor += length;
        continue;
      }
      if (ahead) {
        if (const auto request = ahead->holding(extent.part, cursor); request != ahead->requests.end()) {
          // Waits without the mutex, so other callers can use the reader meanwhile.
          request->task.wait();
          Ahead::Request::Received& received = *request->received;
          if (received.failure) std::rethrow_exception(received.failure);
          const std::int64_t stop = std::min(end, request->end);
          crypto::Bytes bytes;
          // A request used whole gives up its buffer without a copy.
          if (cursor == request->offset && stop == request->end) {
            bytes = std::move(received.bytes);
          } else {
            // A partial use copies. From a request [0, 100) with the cursor at 40 and the extent
            // ending at 70, bytes 40 to 69 are taken and the request stays listed for the extent
            // that needs the rest.
            const auto from = received.bytes.begin() + (cursor - request->offset);
            bytes.assign(from, from + (stop - cursor));
          }
          // Taken up to its end: no longer outstanding.
          if (stop == request->end) ahead->requests.erase(request);
          result.push_back({extent.part, {cursor, std::move(bytes), 0}});
          cursor = stop;
          continue;
        }
        if (const auto next = ahead->nextStart(extent.part, cursor)) gapEnd = std::min(gapEnd, *next);
      }
      for (const auto& [index, piece] : carried) {
        // Ends the gap before carried bytes that begin further on, so they are not requested a
        // second time.
        if (index == extent.part && piece.offset > cursor) gapEnd = std::min(gapEnd, piece.offset);
      }
      crypto::Bytes bytes = requestExtent(part, cursor, gapEnd - cursor, checkpoint, read);
      result.push_back({extent.part, {cursor, std::move(bytes), 0}});
      cursor = gapEnd;
    }
  }
  return result;
}

void NativeRangeReader::storeInCache(const crypto::Bytes& version, const std::vector<NativeRangeCache::Piece>& pieces) {
  const std::lock_guard lock(mutex_);
  const std::int64_t peak = cache_.store(version, pieces);
  if (!observer_) return;
  sessionCachePeak_ = std::max(sessionCachePeak_, peak);
  // Called from the worker of the active read, which stays in active_ until finish(), so the peak
  // is credited to the right read.
  if (active_) active_->cachePeak = std::max(active_->cachePeak, peak);
}

}  // namespace riduve

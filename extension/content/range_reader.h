// NativeRangeReader: plaintext byte ranges of remote file versions, served
// by fetching, caching and decrypting ciphertext ranges.
//
// A request waits as a waiter on a read. Identical requests (same version,
// collection, offset, count and recovery owner) share one read; other
// requests queue behind it, and one read at a time runs, in queue order, on
// a worker thread of its own. Every read has a deadline created with it:
// `readTimeout` of working time (time spent queued or waiting in the
// transfer budget does not count) and at most readTimeout + 120 s in all;
// an expired read answers its waiters with TransportError timedOut.
//
// The worker looks up the version's manifest, checks its payload plan,
// fetches the opening ciphertext (prefix and last chunk), opens the
// payload, and then plans, fetches and decrypts the range in pieces of at
// most 768 KiB. Ciphertext comes from the reader's cache when it can
// (range_cache.h, 32 MiB) and otherwise from the storage, one request per
// gap, covering exactly the missing bytes; fetched ciphertext enters the
// cache only once it has been decrypted. A 409 from "v3/transfer" makes the
// worker ask the request's collection recovery for a fresher collection and
// retry while the file's version is unchanged.
//
// Each request costs several milliseconds however few bytes it carries, so
// a read of more than one piece does not wait for one request to end before
// the next begins: the gaps of the pieces ahead are requested on tasks of
// the worker's own, at most kRequestsInFlight at a time, while the worker
// decrypts the pieces in order. The requests are those a piece-by-piece
// read would make (bytes already requested count as held, so nothing is
// requested twice), each is taken by the piece that needs it, and a failed
// one fails the read only when that piece is reached: the pieces before it
// are decrypted and cached as usual. Requests made ahead go through the
// transfer budget and the read's deadline like any other; when the read
// ends, those still running are cancelled and waited for. A read of one
// piece requests its gaps one after another on the worker.
//
// Threads: the reader is an actor; one mutex guards its state and is never
// held while it waits for the storage, a recovery, a worker or the
// observer. read() blocks its caller; any number of threads may call every
// operation at once. The observer is called in order of the observations'
// sequence numbers, on whatever thread emitted them, never with the
// reader's mutex held, but one observation at a time: it must not block,
// and must not call the reader.
//
// The reader must outlive every read() in progress. Destroying it answers
// the waiters left with Cancelled and waits for its workers to end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "extension/content/range_cache.h"
#include "platform/crypto/secret.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/completion.h"
#include "platform/runtime/task.h"
#include "shared/foundation/account_records.h"
#include "shared/foundation/read_deadline.h"
#include "shared/foundation/storage_body_observation.h"
#include "shared/foundation/uuid.h"
#include "shared/storage/collection.h"
#include "shared/storage/manifest.h"

namespace riduve {

class NativeRangeReader {
 public:
  static constexpr std::string_view kUnit = "NativeRangeReader";
  static constexpr unsigned kLineRequest = 126;  // count or offset refused when asked
  static constexpr unsigned kLineWorker = 261;   // count or offset refused when the read starts
  static constexpr unsigned kLinePiece = 285;    // a piece decrypted to another length

  static constexpr std::int64_t kMaxCount = 0x800000;  // 8 MiB per request
  // Ciphertext requests of one read running at once (each at most 1 MiB).
  static constexpr std::size_t kRequestsInFlight = 3;
  static constexpr Duration kGrace = std::chrono::seconds(120);

  // The storage reads a reader makes. Implementations are shared by the
  // readers of one storage client and called from their workers at once.
  class Storage {
   public:
    virtual ~Storage() = default;
    // The manifest of `version`, checked against `collection`.
    virtual NativeManifest manifest(const NativeConfirmedVersion& version, const NativeCollection& collection) = 0;
    // Exactly `count` bytes of the ciphertext part `partID` (of
    // `partLength` bytes) from `offset`, read under `checkpoint`.
    virtual crypto::Bytes readExtents(crypto::ByteView partID, std::int64_t partLength, std::int64_t offset,
                                      std::int64_t count, const NativeCheckpoint& checkpoint) = 0;
  };

  // How a read may obtain a fresher collection when the service says its
  // view is stale. `resolve` takes the checkpoint of the collection that
  // failed and returns the collection to retry with, or nothing.
  struct CollectionRecovery {
    Uuid owner;
    std::function<std::optional<NativeCollection>(const NativeCheckpoint&)> resolve;
  };

  // Counters of reads. Every counter stops at 2^64 - 1; a step that would
  // pass it sets `overflow` and `incomplete`.
  struct Counts {
    std::uint64_t workersStarted = 0;
    std::uint64_t workersFinished = 0;
    std::uint64_t exchangeAttempts = 0;
    std::uint64_t completeBodies = 0;
    std::uint64_t failedAttempts = 0;
    std::uint64_t storageExchangeBodyBytes = 0;
    std::uint64_t payloadCiphertextBytes = 0;
    bool incomplete = false;
    bool overflow = false;

    // Adds `other` counter by counter (saturating), then ors the flags.
    void add(const Counts& other);
    // counter += amount, saturating.
    void increase(std::uint64_t Counts::*counter, std::uint64_t amount);

    friend bool operator==(const Counts&, const Counts&) = default;
  };

  // The live counts of one running read: updated by the storage transport's
  // reports from the read's worker and read by the reader. Thread-safe.
  class BodyCounts {
   public:
    void record(const NativeStorageBodyObservation::Event& event);
    void addCiphertext(std::uint64_t bytes);
    Counts value() const;

   private:
    mutable std::mutex lock_;
    Counts value_;
  };

  struct Observation {
    enum class Event { created, started, finished, idle, reclaimed, invalidated };
    enum class Outcome { none, success, failure };

    Uuid reader;
    std::uint64_t sequence = 0;
    Event event = Event::created;
    Outcome outcome = Outcome::none;
    Counts operation;
    Counts cumulative;
    std::int64_t requestedBytes = 0;
    std::int64_t returnedBytes = 0;
    std::int64_t cacheStart = 0;
    std::int64_t cacheEnd = 0;
    std::int64_t cachePeak = 0;
    std::int64_t sessionCachePeak = 0;
    std::int64_t queued = 0;
    bool active = false;

    // Raw strings: "created", "started", "finished", "idle", "reclaimed",
    // "invalidated"; "none", "success", "failure". Other strings: nothing.
    static std::string_view rawValue(Event event);
    static std::string_view rawValue(Outcome outcome);
    static std::optional<Event> eventNamed(std::string_view raw);
    static std::optional<Outcome> outcomeNamed(std::string_view raw);
  };
  using Observer = std::function<void(const Observation&)>;

  // A reader over `storage` (shared, must be thread-safe). Deadlines run on
  // `clock`, which must outlive the reader. With an observer, it is called
  // at once with "created" (sequence 0).
  NativeRangeReader(std::shared_ptr<Storage> storage, Duration readTimeout, Observer observer = {},
                    Clock& clock = Clock::system());
  ~NativeRangeReader();
  NativeRangeReader(const NativeRangeReader&) = delete;
  NativeRangeReader& operator=(const NativeRangeReader&) = delete;

  // The plaintext of `version` from `offset` to the smaller of offset +
  // count and its size; `collection` is the one the version was found in.
  // The current task's background-read flag is recorded in the read and
  // set again for its worker. Throws, in this order: Cancelled when the
  // task is already cancelled; validation (kUnit, kLineRequest) when count
  // is negative or above kMaxCount or offset above the size; then, after
  // the wait: Cancelled when the task was cancelled while waiting (the other
  // waiters of the read are not affected) or invalidate() ran;
  // TransportError timedOut when the read's deadline expired; otherwise the
  // worker's failure, the same for every waiter of the read:
  //   - validation (kUnit, kLineWorker): count or offset out of range;
  //   - the storage's failures (manifest, ciphertext ranges), a
  //     NativeSignedHTTP::Status 409 on "v3/transfer" once recovery gives
  //     up (no recovery, nothing returned, the same checkpoint, or the
  //     file's version changed or gone), the recovery's own failure;
  //   - invalidInput: no plan for the manifest's payload or the version's
  //     file missing from the collection, a plan part missing for a
  //     planned extent, the payload core refusing or failing to decrypt;
  //     the plan check's failures (NativeManifest::verifyPayloadPlan);
  //   - PosixError ENOSPC, EACCES, EROFS or EIO for a core storage failure;
  //   - validation (kUnit, kLinePiece): a piece of another length.
  crypto::Bytes read(const NativeConfirmedVersion& version, const NativeCollection& collection, std::uint64_t offset,
                     std::int64_t count, const std::optional<CollectionRecovery>& recoverCollection = std::nullopt);
  // The same, with the collection shared instead of copied: a read keeps
  // its collection, and requests that pass the same one join without
  // comparing it field by field. The collection must not change.
  crypto::Bytes read(const NativeConfirmedVersion& version, const std::shared_ptr<const NativeCollection>& collection,
                     std::uint64_t offset, std::int64_t count,
                     const std::optional<CollectionRecovery>& recoverCollection = std::nullopt);

  // Empties the ciphertext cache; observed as "reclaimed".
  void reclaim();

  // reclaim(), then answers every waiter with Cancelled and stops every
  // read: queued reads are dropped, the active read's worker is cancelled
  // (it stays active until it has ended). Observed as "invalidated".
  void invalidate();

  // For diagnostics and tests: waiters registered on queued and active
  // reads, reads queued, whether a read is active, bytes in the cache.
  std::size_t waiterCount() const;
  // Blocks until waiterCount() >= count, or for at most `patience` of real
  // time: returns false then.
  bool waitForWaiters(std::size_t count, Duration patience) const;
  std::size_t queuedCount() const;
  bool hasActiveRead() const;
  std::int64_t retainedBytes() const;

 private:
  struct Read;
  // The requests a read of several pieces made ahead of its pieces.
  struct Ahead;
  // Work that must happen once the mutex is released: observations to
  // deliver, timers and finished threads to let go.
  struct Deferred;

  void cancelWaiter(const Uuid& waiter);
  std::size_t waitersHeld() const;  // with mutex_ held
  void expire(const Uuid& readID);
  void onDeadline(const std::shared_ptr<Read>& read);
  void armDeadline(const std::shared_ptr<Read>& read, Deferred& deferred);
  void startNextRead(Deferred& deferred);
  void work(const std::shared_ptr<Read>& read);
  void finish(const std::shared_ptr<Read>& read, const Completion<crypto::Bytes>& result);
  void dropRead(Read& read, Deferred& deferred);
  void emptyCache(Deferred& deferred);
  void emit(Observation::Event event, const Read* read, Observation::Outcome outcome, const Counts& operation,
            std::int64_t returned, std::optional<std::int64_t> cacheStart, Deferred& deferred);
  void release(Deferred& deferred);
  void deliver();

  crypto::Bytes runRead(Read& read);
  crypto::Bytes perform(const NativeConfirmedVersion& version, const NativeCollection& collection,
                        std::uint64_t offset, std::int64_t count, Read& read);
  std::vector<NativeRangeCache::Piece> fetch(const std::vector<PartExtent>& planned,
                                             const std::vector<NativeRangeCache::Piece>& carried,
                                             const crypto::Bytes& version, const NativePayloadPlan& plan,
                                             const NativeCheckpoint& checkpoint, Read& read, Ahead* ahead);
  // Requests the gaps of the pieces from `piece` on that nothing holds or
  // requested yet, while fewer than kRequestsInFlight are outstanding.
  void requestAhead(Ahead& ahead, std::size_t piece, Read& read);
  crypto::Bytes requestExtent(const NativePayloadPlan::Part& part, std::int64_t offset, std::int64_t count,
                              const NativeCheckpoint& checkpoint, Read& read);
  void storeInCache(const crypto::Bytes& version, const std::vector<NativeRangeCache::Piece>& pieces);

  const std::shared_ptr<Storage> storage_;
  const Duration readTimeout_;
  const Observer observer_;
  Clock& clock_;
  const Uuid observationID_;

  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable waiterAdded_;
  std::uint64_t observationSequence_ = 0;
  Counts cumulative_;
  std::int64_t sessionCachePeak_ = 0;
  NativeRangeCache cache_;
  std::list<std::shared_ptr<Read>> queued_;
  std::shared_ptr<Read> active_;
  std::list<Task<void>> workers_;  // running or ended, not yet joined
  bool closing_ = false;           // set by the destructor: no new work
  std::vector<Observation> undelivered_;

  std::mutex delivery_;  // held while the observer runs: one observation at a time, in order
};

}  // namespace riduve

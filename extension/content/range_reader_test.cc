/*
 * Checks the range reader against a scripted in-memory storage and a clock the tests move by hand:
 * how reads join, queue, end and recover, and which ciphertext they ask for. A read starts on a
 * task, its worker looks up the manifest and then fetches ciphertext, and the storage can hold it
 * at a gate in either step while the test arranges the next event. Such a test closes the gate
 * before starting the read, waits until the worker has arrived, acts, and opens the gate again.
 * Observations land in a recorder, and a test waits for the idle event before judging them,
 * because a returned read does not show that they were delivered. Exact lists of storage calls
 * show what was cached, shared or split.
 */
#include "extension/content/range_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "extension/content/range_testing.h"
#include "platform/http/transport_error.h"
#include "platform/runtime/condition.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/signed_http.h"
#include "shared/foundation/transfer_budget.h"
#include "shared/storage/storage_client.h"

namespace riduve {
namespace {

using namespace std::chrono_literals;
using testing::RemotePayload;
using Observation = NativeRangeReader::Observation;
using Event = Observation::Event;
using Recovery = NativeRangeReader::CollectionRecovery;

// What an action ended with, as one comparable word.
std::string outcomeOf(const std::function<void()>& action) {
  // The first matching handler wins, so the one for std::exception has to stay last, or it would
  // take every type derived from it and the tests would see "other ..." instead of the specific
  // word. A 409 on v3/transfer, for example, becomes "status v3/transfer 409", which the stale
  // view tests compare literally.
  try {
    action();
    return "ok";
  } catch (const Cancelled&) {
    return "cancelled";
  } catch (const TransportError& error) {
    return std::string("transport ") + TransportError::name(error.code());
  } catch (const NativeSignedHTTP::Status& status) {
    return "status " + status.path() + " " + std::to_string(status.code());
  } catch (const NativeFailure& failure) {
    return failure.what();
  } catch (const PosixError& error) {
    return "posix " + std::to_string(error.errnoValue());
  } catch (const std::exception& error) {
    return std::string("other ") + error.what();
  }
}

// Waits for the task to end and words whatever wait() throws. A result is dropped, so a test that
// needs the bytes calls wait() itself.
template <class R>
std::string outcomeOf(const Task<R>& task) {
  return outcomeOf([&] { task.wait(); });
}

// Waits until `waiters` are registered (the reader signals each one it
// takes in), then checks that `queued` reads stand in line behind the
// active one.
void queuedBehind(const NativeRangeReader& reader, std::size_t waiters, std::size_t queued) {
  // The reads register from their own threads, so the queue length means something only after this
  // wait. A failed ASSERT leaves this helper alone and the calling test goes on. The active read
  // is not counted as queued: with one active and one waiting read, the arguments are 2 and 1.
  ASSERT_TRUE(reader.waitForWaiters(waiters, ManualClock::kPatience)) << "waiters: " << reader.waiterCount();
  EXPECT_EQ(reader.queuedCount(), queued);
}

// The memory storage, scriptable: manifest lookups can be held at a gate
// (cancellably, or not) or failed; ciphertext reads are recorded with what
// their task carried, refused for stale checkpoints, or corrupted.
class FakeStorage : public testing::MemoryRangeStorage {
 public:
  // One ciphertext request as the reader made it, with the offset counted within the part. Whole
  // values are compared, so a test pins down the part, the start and the length together.
  struct Call {
    crypto::Bytes partID;
    std::int64_t offset = 0;
    std::int64_t count = 0;
    friend bool operator==(const Call&, const Call&) = default;
  };
  // What each ciphertext read saw of its task: the background-read flag
  // and the read deadlines it works for.
  struct Context {
    bool background = false;
    std::size_t deadlines = 0;
    friend bool operator==(const Context&, const Context&) = default;
  };

  // Manifest lookups wait until allowed, one per permit.
  void gate(bool cancellable = true) {
    // Holds lookups that arrive from now on; one that is already past the gate is not called back,
    // so this comes before the read is started. Permits left over from an earlier allow() remain
    // valid.
    const std::lock_guard lock(mutex_);
    gated_ = true;
    cancellable_ = cancellable;
  }
  // Permits add up and each held lookup uses one. After allow(1) the first lookup goes on and the
  // next one stops at the gate, which is how a test lets exactly one queued read move up.
  void allow(int permits) {
    const std::lock_guard lock(mutex_);
    permits_ += permits;
    changed_.notifyAll();
  }
  void open() {
    const std::lock_guard lock(mutex_);
    gated_ = false;
    changed_.notifyAll();
  }
  // Counts lookups since the storage was made, not since the last wait, so a test with one
  // finished read behind it waits for 2. A lookup is counted before it reaches the gate, so on
  // return a gated worker is inside the storage. There is no time limit here.
  void waitForManifests(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return manifestCalls_ >= count; });
  }
  std::size_t manifestCalls() const {
    const std::lock_guard lock(mutex_);
    return manifestCalls_;
  }
  // Whether a held lookup found its worker cancelled when it went on.
  bool sawCancellation() const {
    const std::lock_guard lock(mutex_);
    return sawCancellation_;
  }
  // A null pointer clears the failure again, which the table of failing reads uses between its
  // cases. A failing lookup still counts and still passes the gate first.
  void failManifests(std::exception_ptr failure) {
    const std::lock_guard lock(mutex_);
    manifestFailure_ = std::move(failure);
  }
  // Only ciphertext reads are refused for a stale authority frame. Manifest lookups with the same
  // collection still succeed, so the refusal reaches the reader in the middle of its work.
  void markStale(const crypto::Bytes& authority) {
    const std::lock_guard lock(mutex_);
    stale_.insert(authority);
  }
  void allStale() {
    const std::lock_guard lock(mutex_);
    allStale_ = true;
  }
  // Flips the byte at `offset` of part `partID` in every answer that holds it.
  void corrupt(const crypto::Bytes& partID, std::int64_t offset) {
    // The offset counts from the start of the part, like those of the requests. There is one entry
    // for each part, so a second call for the same part moves the corruption instead of adding
    // one.
    const std::lock_guard lock(mutex_);
    corruptions_[partID] = offset;
  }
  // Ciphertext reads wait at a gate of their own (cancellably) until it
  // opens; the reads inside readExtents at once are counted.
  void gateReads() {
    const std::lock_guard lock(mutex_);
    readsGated_ = true;
  }
  void openReads() {
    const std::lock_guard lock(mutex_);
    readsGated_ = false;
    changed_.notifyAll();
  }
  void waitForReadsInside(std::size_t count) {
    // Waits for the exact number, not for at least that many, so that 0 can mean that every read
    // has left. With "at least", a wait for 0 would return at once.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return readsInside_ == count; });
  }
  std::size_t mostReadsInside() const {
    const std::lock_guard lock(mutex_);
    return mostReadsInside_;
  }
  // A ciphertext read whose range holds byte `offset` of part `partID`
  // fails with `failure`.
  void failReadsAt(const crypto::Bytes& partID, std::int64_t offset, std::exception_ptr failure) {
    // The failure stays armed for the rest of the test, and a part holds one at a time. Later
    // reads succeed only if none of their requests covers the byte.
    const std::lock_guard lock(mutex_);
    readFailures_[partID] = {offset, std::move(failure)};
  }
  std::vector<Call> takeCalls() {
    // Hands over the calls and leaves the list empty, so the next take shows only what was
    // requested in between. Tests call it once just to drop the calls of their preparation.
    const std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  std::vector<Context> takeContexts() {
    const std::lock_guard lock(mutex_);
    return std::exchange(contexts_, {});
  }

  // Counts the lookup, passes the gate, then fails if told to, and only then asks the base class.
  // The inner block ends the lock before that last step, so the base class runs without this mutex
  // held.
  NativeManifest manifest(const NativeConfirmedVersion& version, const NativeCollection& collection) override {
    {
      std::unique_lock lock(mutex_);
      ++manifestCalls_;
      changed_.notifyAll();
      if (gated_) {
        auto released = [&] { return !gated_ || permits_ > 0; };
        if (cancellable_) {
          changed_.wait(lock, released);
        } else {
          // An empty stop token stands in for the worker's own during this wait, so a cancelled
          // worker stays held like one that is slow to wind down. The scope ends with this branch,
          // so the check for cancellation further down sees the worker's real token again.
          const TaskLocal<std::stop_token>::Scope deaf(currentStopTokenLocal(), std::stop_token{});
          changed_.wait(lock, released);
        }
        // A permit is used up only while the gate is closed. If open() released the lookup with 0
        // permits, taking one would leave -1, and after a later gate() a call of allow(1) would
        // bring it to 0 and release nothing.
        if (gated_) --permits_;
        sawCancellation_ = sawCancellation_ || isCancelled();
      }
      if (manifestFailure_) std::rethrow_exception(manifestFailure_);
    }
    return MemoryRangeStorage::manifest(version, collection);
  }

  // Works in fixed steps: record the call, refuse it if the view is stale, wait at the read gate,
  // fail if told to, report the exchange, then fetch and perhaps corrupt the bytes. A refused read
  // is therefore recorded but never counted as inside, and a refused or failed one reports no
  // exchange to the observer.
  crypto::Bytes readExtents(crypto::ByteView partID, std::int64_t partLength, std::int64_t offset, std::int64_t count,
                            const NativeCheckpoint& checkpoint) override {
    // The call only lends a view of the part's name. The owned copy can be kept in the recorded
    // calls after the return and serves as the key for the maps below.
    const crypto::Bytes id(partID.begin(), partID.end());
    std::optional<std::int64_t> corruption;
    {
      const std::lock_guard lock(mutex_);
      // Calls and contexts are appended under one lock, so entry i of both lists belongs to the
      // same request even when several requests arrive at once. The context is read here because
      // its values belong to the running task.
      calls_.push_back({id, offset, count});
      contexts_.push_back({NativeTransferBudget::backgroundRead().get(), NativeReadDeadline::active().get().size()});
      if (allStale_ || stale_.contains(checkpoint.authorityFrame)) {
        throw NativeSignedHTTP::Status(std::string(NativeStorageClient::transferPath), 409);
      }
      if (const auto found = corruptions_.find(id); found != corruptions_.end()) corruption = found->second;
    }
    {
      std::unique_lock lock(mutex_);
      ++readsInside_;
      // The peak can only rise when a read enters, so updating it here is enough. It is not reset,
      // and a test that compares it needs a storage of its own, which the fixture provides.
      mostReadsInside_ = std::max(mostReadsInside_, readsInside_);
      changed_.notifyAll();
      struct Leaving {
        FakeStorage& storage;
        // Runs on every way out of the block, also when the wait is cancelled or the scripted
        // failure is thrown, so the count cannot stay too high. The guard is declared after the
        // lock and so destroyed before it, which means the count changes while the mutex is still
        // held.
        ~Leaving() {
          --storage.readsInside_;
          storage.changed_.notifyAll();
        }
      } leaving{*this};
      // The wait sees the worker's own stop token, unlike the one for an uncancellable manifest
      // gate, so cancelling a read ends its requests here without the gate being opened.
      changed_.wait(lock, [&] { return !readsGated_; });
      if (const auto found = readFailures_.find(id);
          found != readFailures_.end() && found->second.first >= offset && found->second.first < offset + count) {
        std::rethrow_exception(found->second.second);
      }
    }
    // Reports the exchange as the transport does: begun, then its whole body.
    if (const auto& observer = NativeStorageBodyObservation::observer().get()) {
      observer(NativeStorageBodyObservation::Event::started());
      observer(NativeStorageBodyObservation::Event::finished(count, true));
    }
    crypto::Bytes bytes = MemoryRangeStorage::readExtents(partID, partLength, offset, count, checkpoint);
    // Turns the part's offset into an index of this answer. If the byte is 7 past the start of
    // chunk 3 and the request begins at chunk 0, the index is 3 * 65552 + 7 = 196663. Only this
    // answer's copy changes and its length stays the same, so the reader can notice the change
    // only by decrypting.
    if (corruption && *corruption >= offset && *corruption < offset + count) bytes[*corruption - offset] ^= 0x01;
    return bytes;
  }

 private:
  // Guards all the fields below. Workers, their parallel requests and the test's thread use them
  // at once, and each change that a wait depends on is followed by a notification on changed_.
  mutable std::mutex mutex_;
  Condition changed_;
  bool gated_ = false;
  bool cancellable_ = true;
  // Lookups that may still pass while the gate is closed; it stays at 0 or above.
  int permits_ = 0;
  std::size_t manifestCalls_ = 0;
  bool sawCancellation_ = false;
  std::exception_ptr manifestFailure_;
  std::set<crypto::Bytes, BytesOrder> stale_;
  bool allStale_ = false;
  std::map<crypto::Bytes, std::int64_t, BytesOrder> corruptions_;
  bool readsGated_ = false;
  std::size_t readsInside_ = 0;
  std::size_t mostReadsInside_ = 0;
  std::map<crypto::Bytes, std::pair<std::int64_t, std::exception_ptr>, BytesOrder> readFailures_;
  std::vector<Call> calls_;
  std::vector<Context> contexts_;
};

// Collects observations; tests wait for the one they expect.
class Recorder {
 public:
  // The returned function keeps a pointer to this recorder, so the recorder has to outlive each
  // reader it is given to. The lock makes it usable from the threads that deliver observations
  // while the test reads the list.
  NativeRangeReader::Observer observer() {
    return [this](const Observation& observation) {
      const std::lock_guard lock(mutex_);
      seen_.push_back(observation);
      changed_.notifyAll();
    };
  }
  // Waits until `count` observations of `event` were delivered.
  void waitFor(Event event, std::size_t count = 1) {
    // Counts from the start of the recording, not from the previous wait. A test with two reads
    // one after the other waits for one idle event, then for 2; asking for 1 again would return at
    // once.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return static_cast<std::size_t>(std::count_if(seen_.begin(), seen_.end(),
                                                    [&](const auto& o) { return o.event == event; })) >= count;
    });
  }
  std::vector<Observation> seen() const {
    // Returns a copy, so callers can walk through it or index it while further observations
    // arrive. The two helpers below go through this method and take no lock themselves, since the
    // mutex cannot be locked twice by one thread.
    const std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<Event> events() const {
    std::vector<Event> events;
    for (const auto& observation : seen()) events.push_back(observation.event);
    return events;
  }
  std::vector<std::int64_t> startedCounts() const {
    std::vector<std::int64_t> counts;
    for (const auto& observation : seen()) {
      // Only the started event is looked at, so a read that was queued and then dropped leaves no
      // entry. That makes this list show both the order of the reads and which of them ran.
      if (observation.event == Event::started) counts.push_back(observation.requestedBytes);
    }
    return counts;
  }

 private:
  mutable std::mutex mutex_;
  Condition changed_;
  std::vector<Observation> seen_;
};

// Gives each test a new storage, clock, collection and recorder, while the two payloads are shared
// by the whole suite. Readers are locals of the tests and so end before the recorder and the clock
// they refer to.
class RangeReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Built once before the first test and deleted after the last, so a test that changed a
    // payload would change it for those that follow. In chunks of 65536 bytes, 200'000 bytes make
    // 4 chunks with a last one of 3392 bytes, and 3 MiB make 48 full chunks, numbered 0 to 47.
    small_ = new RemotePayload(testing::corePayload(200'000, 1, testing::idOf(0x0F, 1)));
    medium_ = new RemotePayload(testing::corePayload(3 << 20, 2, testing::idOf(0x0F, 2)));
  }
  static void TearDownTestSuite() {
    delete small_;
    delete medium_;
  }

  RangeReaderTest() {
    storage_->add(*small_);
    storage_->add(*medium_);
  }

  std::unique_ptr<NativeRangeReader> reader(bool observed = false) {
    // The 60 s are the time a read may work; the timeout tests count with this number. Without
    // observation the reader gets an empty function, so the recorder stays empty.
    return std::make_unique<NativeRangeReader>(storage_, 60s, observed ? recorder_.observer() : NativeRangeReader::Observer{}, clock_);
  }

  Task<crypto::Bytes> readLater(NativeRangeReader& reader, const RemotePayload& payload, std::uint64_t offset,
                                std::int64_t count, std::optional<Recovery> recovery = std::nullopt,
                                const NativeCollection* collection = nullptr) {
    // The task keeps references to the reader and the payload and a pointer to the collection, so
    // all three have to outlive it. The recovery is copied into the task. Reading starts on
    // another thread, and a test that depends on the order waits for the reader or the storage
    // before its next step.
    const NativeCollection* in = collection != nullptr ? collection : &collection_;
    return startTask([&reader, &payload, in, offset, count, recovery] {
      return reader.read(payload.version(), *in, offset, count, recovery);
    });
  }

  static RemotePayload* small_;
  static RemotePayload* medium_;
  // The reader's timeouts are measured on this clock, so a test passes minutes with advance()
  // instead of waiting for them.
  ManualClock clock_{ManualClock::Mode::block};
  std::shared_ptr<FakeStorage> storage_ = std::make_shared<FakeStorage>();
  // The repeated byte sets the collection's checkpoint apart from others. Tests that need a
  // different view of the same files build one with another byte.
  NativeCollection collection_ = testing::collectionOf({small_, medium_}, crypto::Bytes(40, 0x41));
  Recorder recorder_;
};

RemotePayload* RangeReaderTest::small_ = nullptr;
RemotePayload* RangeReaderTest::medium_ = nullptr;

// ---- Requests, waiters and the queue ----

TEST_F(RangeReaderTest, IdenticalRequestsShareOneReadAndALaterOneStartsAnother) {
  auto reader = this->reader();
  storage_->gate();
  auto first = readLater(*reader, *small_, 10, 1000);
  // The first read is now held in its lookup. The later requests must arrive while it is still
  // active, since only then is there something to join; the waits for 2 and 3 waiters make sure of
  // that before the gate opens.
  storage_->waitForManifests(1);
  auto second = readLater(*reader, *small_, 10, 1000);
  ASSERT_TRUE(reader->waitForWaiters(2, ManualClock::kPatience));
  // An equal collection passed as a shared one joins too.
  const auto shared = std::make_shared<const NativeCollection>(collection_);
  auto third = startTask([&] { return reader->read(small_->version(), shared, 10, 1000); });
  ASSERT_TRUE(reader->waitForWaiters(3, ManualClock::kPatience));
  EXPECT_EQ(reader->queuedCount(), 0u);
  storage_->open();
  EXPECT_EQ(first.wait(), small_->slice(10, 1000));
  EXPECT_EQ(second.wait(), small_->slice(10, 1000));
  EXPECT_EQ(third.wait(), small_->slice(10, 1000));
  EXPECT_EQ(storage_->manifestCalls(), 1u);

  // The same range once more, but nothing is active now, so the reader starts a new read. Its
  // second manifest lookup shows this even though the bytes may come from the cache.
  EXPECT_EQ(reader->read(small_->version(), collection_, 10, 1000), small_->slice(10, 1000));
  EXPECT_EQ(storage_->manifestCalls(), 2u);
}

TEST_F(RangeReaderTest, OtherCountsQueueAndStartInOrder) {
  auto reader = this->reader(true);
  storage_->gate();
  auto first = readLater(*reader, *small_, 0, 100);
  storage_->waitForManifests(1);
  auto second = readLater(*reader, *small_, 0, 200);
  // Waiting here fixes the order of arrival. If the second and third read were started together,
  // their threads could register in either order and the list of started counts would vary.
  queuedBehind(*reader, 2, 1);
  auto third = readLater(*reader, *small_, 0, 300);
  queuedBehind(*reader, 3, 2);
  EXPECT_EQ(storage_->manifestCalls(), 1u);
  storage_->open();
  EXPECT_EQ(first.wait(), small_->slice(0, 100));
  EXPECT_EQ(second.wait(), small_->slice(0, 200));
  EXPECT_EQ(third.wait(), small_->slice(0, 300));
  recorder_.waitFor(Event::idle);
  EXPECT_EQ(recorder_.startedCounts(), (std::vector<std::int64_t>{100, 200, 300}));
}

TEST_F(RangeReaderTest, OnlyRequestsWithTheSameRecoveryOwnerJoin) {
  const Uuid owner = Uuid::random();
  const std::optional<Recovery> none;
  const struct {
    const char* name;
    std::optional<Recovery> first, second;
    bool joins;
  } cases[] = {
      {"both without", none, none, true},
      {"same owner", Recovery{owner, {}}, Recovery{owner, {}}, true},
      {"first with, second without", Recovery{owner, {}}, none, false},
      {"first without, second with", none, Recovery{owner, {}}, false},
      {"other owners", Recovery{owner, {}}, Recovery{Uuid::random(), {}}, false},
  };
  // Each case has its own storage and reader, so the lookups count from 0. A request that joins
  // leaves the queue empty and needs one lookup; one that does not stands in line and makes a
  // second. The recoveries hold no function, which is fine because no view is stale here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto storage = std::make_shared<FakeStorage>();
    storage->add(*small_);
    NativeRangeReader reader(storage, 60s, nullptr, clock_);
    storage->gate();
    auto first = startTask([&] { return reader.read(small_->version(), collection_, 0, 10, c.first); });
    storage->waitForManifests(1);
    auto second = startTask([&] { return reader.read(small_->version(), collection_, 0, 10, c.second); });
    ASSERT_TRUE(reader.waitForWaiters(2, ManualClock::kPatience));
    EXPECT_EQ(reader.queuedCount(), c.joins ? 0u : 1u);
    storage->open();
    EXPECT_EQ(first.wait(), small_->slice(0, 10));
    EXPECT_EQ(second.wait(), small_->slice(0, 10));
    EXPECT_EQ(storage->manifestCalls(), c.joins ? 1u : 2u);
  }
}

TEST_F(RangeReaderTest, CancellingOneOfTwoWaitersLeavesTheOtherItsData) {
  auto reader = this->reader();
  storage_->gate();
  auto kept = readLater(*reader, *small_, 0, 500);
  storage_->waitForManifests(1);
  auto cancelled = readLater(*reader, *small_, 0, 500);
  ASSERT_TRUE(reader->waitForWaiters(2, ManualClock::kPatience));
  // The gate is still closed, so the cancelled task ends while the shared worker has yet to make
  // progress. One waiter remains and keeps the read alive, and its data arrives after the gate
  // opens.
  cancelled.cancel();
  EXPECT_EQ(outcomeOf(cancelled), "cancelled");
  EXPECT_EQ(reader->waiterCount(), 1u);
  storage_->open();
  EXPECT_EQ(kept.wait(), small_->slice(0, 500));
}

TEST_F(RangeReaderTest, CancellingTheOnlyWaiterOfAQueuedReadRemovesItUnstarted) {
  auto reader = this->reader(true);
  storage_->gate();
  auto first = readLater(*reader, *small_, 0, 100);
  storage_->waitForManifests(1);
  auto queued = readLater(*reader, *small_, 0, 200);
  queuedBehind(*reader, 2, 1);
  // With its last waiter gone, the entry leaves the queue before its turn. The storage sees no
  // second lookup, and only the count of 100 appears among the started reads.
  queued.cancel();
  EXPECT_EQ(outcomeOf(queued), "cancelled");
  EXPECT_EQ(reader->queuedCount(), 0u);
  storage_->open();
  EXPECT_EQ(first.wait(), small_->slice(0, 100));
  recorder_.waitFor(Event::idle);
  EXPECT_EQ(recorder_.startedCounts(), (std::vector<std::int64_t>{100}));
  EXPECT_EQ(storage_->manifestCalls(), 1u);
}

TEST_F(RangeReaderTest, CancellingTheActiveReadStopsItsWorkerAndANewRequestQueuesBehind) {
  auto reader = this->reader();
  // The worker has to stay in its lookup after the cancellation, or the reader could become free
  // before the checks below look at it.
  storage_->gate(/*cancellable=*/false);
  auto abandoned = readLater(*reader, *small_, 0, 100);
  storage_->waitForManifests(1);
  abandoned.cancel();
  EXPECT_EQ(outcomeOf(abandoned), "cancelled");
  EXPECT_TRUE(reader->hasActiveRead());  // its worker has not wound down yet

  auto again = readLater(*reader, *small_, 0, 100);
  // One waiter, because the abandoned read has none left, and one queued read, because an
  // identical request does not join a read that was given up. It runs after the old worker has
  // left, which gives the second lookup.
  queuedBehind(*reader, 1, 1);
  storage_->open();
  EXPECT_EQ(again.wait(), small_->slice(0, 100));
  EXPECT_TRUE(storage_->sawCancellation());
  EXPECT_EQ(storage_->manifestCalls(), 2u);
}

TEST_F(RangeReaderTest, AReadQueuedPastTheHardLimitTimesOutWithoutStarting) {
  auto reader = this->reader(true);
  // The running read times out at 60 s, but its worker ignores that in the gate and keeps the
  // reader occupied. With a cancellable gate the worker would leave and the queued read would
  // start, so the hard limit would not be reached in the queue.
  storage_->gate(/*cancellable=*/false);
  auto running = readLater(*reader, *small_, 0, 100);
  storage_->waitForManifests(1);
  auto queued = readLater(*reader, *small_, 0, 200);
  queuedBehind(*reader, 2, 1);

  // Queued time is paced: only the hard limit, 60 s + 120 s, ends it.
  clock_.advance(179s);
  EXPECT_EQ(outcomeOf(running), "transport timedOut");  // its 60 s of work are over
  EXPECT_FALSE(queued.done());
  clock_.advance(1s);
  EXPECT_EQ(outcomeOf(queued), "transport timedOut");
  EXPECT_EQ(reader->queuedCount(), 0u);
  storage_->open();
  recorder_.waitFor(Event::idle);
  EXPECT_EQ(recorder_.startedCounts(), (std::vector<std::int64_t>{100}));
}

TEST_F(RangeReaderTest, TimeQueuedDoesNotCountAgainstTheWorkingTimeout) {
  auto reader = this->reader();
  storage_->gate();
  auto first = readLater(*reader, *small_, 0, 100);
  storage_->waitForManifests(1);
  auto second = readLater(*reader, *small_, 0, 200);
  queuedBehind(*reader, 2, 1);
  clock_.advance(30s);
  // Lets only the first lookup through. The second read then starts at 30 s and is held in its own
  // lookup, so the clock can run against its working time.
  storage_->allow(1);
  EXPECT_EQ(first.wait(), small_->slice(0, 100));
  storage_->waitForManifests(2);  // the second read works from here on

  // The second read began working at 30 s, so 59 s more bring the clock to 89 s and it is still
  // within its 60 s. The next second brings 90 s and ends it. Had the time in the queue counted,
  // it would have ended at 60 s.
  clock_.advance(59s);
  EXPECT_FALSE(second.done());
  clock_.advance(1s);
  EXPECT_EQ(outcomeOf(second), "transport timedOut");
  storage_->open();
}

TEST_F(RangeReaderTest, InvalidateAnswersEveryWaiterAndEmptiesQueueAndCache) {
  auto reader = this->reader(true);
  reader->read(small_->version(), collection_, 0, 1000);
  const std::int64_t cached = reader->retainedBytes();
  ASSERT_GT(cached, 0);
  recorder_.waitFor(Event::idle);

  storage_->gate(/*cancellable=*/false);
  auto active = readLater(*reader, *small_, 0, 100);
  // The read that filled the cache made the first lookup, so the active one is the second.
  storage_->waitForManifests(2);
  auto queued = readLater(*reader, *small_, 0, 200);
  queuedBehind(*reader, 2, 1);
  reader->invalidate();
  EXPECT_EQ(outcomeOf(active), "cancelled");
  EXPECT_EQ(outcomeOf(queued), "cancelled");
  EXPECT_EQ(reader->queuedCount(), 0u);
  EXPECT_EQ(reader->retainedBytes(), 0);

  storage_->open();
  recorder_.waitFor(Event::idle, 2);
  const auto seen = recorder_.seen();
  const auto events = recorder_.events();
  // The last five events belong to the second read. Its worker is held until open(), so it
  // finishes after the invalidation, and the queued read adds no started event. Counted from the
  // end, the reclaimed event is fourth and the finished one second, which the indexes below rely
  // on.
  const std::vector<Event> tail(events.end() - 5, events.end());
  EXPECT_EQ(tail, (std::vector<Event>{Event::started, Event::reclaimed, Event::invalidated, Event::finished,
                                      Event::idle}));
  const Observation& reclaimed = seen[seen.size() - 4];
  EXPECT_EQ(reclaimed.cacheStart, cached);
  EXPECT_EQ(reclaimed.cacheEnd, 0);
  EXPECT_EQ(seen[seen.size() - 2].outcome, Observation::Outcome::failure);
  EXPECT_TRUE(storage_->sawCancellation());
}

// ---- Observations and counters ----

TEST_F(RangeReaderTest, ASuccessfulReadIsObservedFromCreationToIdle) {
  auto reader = this->reader(true);
  const crypto::Bytes bytes = reader->read(small_->version(), collection_, 70'000, 5000);
  EXPECT_EQ(bytes, small_->slice(70'000, 5000));
  recorder_.waitFor(Event::idle);
  std::int64_t fetched = 0;
  // The bytes the storage was asked for are the expected value of the ciphertext counters, so the
  // check holds whatever the size of the prefix or the last chunk.
  for (const auto& call : storage_->takeCalls()) fetched += call.count;

  const auto seen = recorder_.seen();
  ASSERT_EQ(recorder_.events(), (std::vector<Event>{Event::created, Event::started, Event::finished, Event::idle}));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].sequence, i);
    EXPECT_EQ(seen[i].reader, seen[0].reader);
  }
  // Sequence numbers start at 0 and the order of events was just checked, so the fixed indexes 0
  // to 3 mean created, started, finished and idle. Cumulative counts begin at zero, and the worker
  // is counted when it starts and again when it finishes.
  EXPECT_EQ(seen[0].cumulative, NativeRangeReader::Counts{});
  EXPECT_EQ(seen[1].requestedBytes, 5000);
  EXPECT_TRUE(seen[1].active);
  EXPECT_EQ(seen[1].cumulative.workersStarted, 1u);

  const Observation& finished = seen[2];
  EXPECT_EQ(finished.outcome, Observation::Outcome::success);
  EXPECT_EQ(finished.returnedBytes, 5000);
  EXPECT_EQ(finished.operation.payloadCiphertextBytes, static_cast<std::uint64_t>(fetched));
  EXPECT_FALSE(finished.operation.incomplete);
  EXPECT_EQ(finished.cumulative.workersFinished, 1u);
  EXPECT_EQ(finished.cumulative.payloadCiphertextBytes, static_cast<std::uint64_t>(fetched));
  EXPECT_FALSE(finished.active);
  EXPECT_EQ(finished.cacheStart, 0);
  EXPECT_EQ(finished.cacheEnd, reader->retainedBytes());
  EXPECT_EQ(finished.cachePeak, reader->retainedBytes());
  EXPECT_EQ(finished.sessionCachePeak, reader->retainedBytes());
  EXPECT_EQ(seen[3].outcome, Observation::Outcome::none);
  EXPECT_EQ(seen[3].operation, NativeRangeReader::Counts{});
}

TEST_F(RangeReaderTest, TheWorkerRunsWithTheRequestsBackgroundFlagItsDeadlineAndItsBodyCounts) {
  auto reader = this->reader(true);
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background);
    // The flag is set on the thread that asks, yet the storage has to find it in the worker's
    // task, so the reader must carry it over. The scope ends with each pass, so false and true do
    // not mix.
    const TaskLocal<bool>::Scope flag(NativeTransferBudget::backgroundRead(), background);
    // Chunk 0, then chunk 1 (the opening ciphertext is cached by then).
    const std::uint64_t offset = background ? 70'000 : 0;
    EXPECT_EQ(reader->read(small_->version(), collection_, offset, 100), small_->slice(offset, 100));
    recorder_.waitFor(Event::idle, background ? 2 : 1);
    const auto calls = storage_->takeCalls();
    // The first pass fetches the prefix, the last chunk and chunk 0, three requests. The second
    // needs only chunk 1, as offset 70'000 lies between 65536 and 131071. Together they give the 4
    // attempts expected at the end.
    ASSERT_EQ(calls.size(), background ? 1u : 3u);
    std::uint64_t bytes = 0;
    for (const auto& call : calls) bytes += static_cast<std::uint64_t>(call.count);
    EXPECT_EQ(storage_->takeContexts(), std::vector<FakeStorage::Context>(calls.size(), {background, 1}));

    const auto seen = recorder_.seen();
    const Observation& finished = seen[seen.size() - 2];
    ASSERT_EQ(finished.event, Event::finished);
    EXPECT_EQ(finished.operation.exchangeAttempts, calls.size());
    EXPECT_EQ(finished.operation.completeBodies, calls.size());
    EXPECT_EQ(finished.operation.failedAttempts, 0u);
    EXPECT_EQ(finished.operation.storageExchangeBodyBytes, bytes);
    EXPECT_EQ(finished.operation.payloadCiphertextBytes, bytes);
  }
  EXPECT_EQ(recorder_.seen().back().cumulative.exchangeAttempts, 4u);
}

TEST_F(RangeReaderTest, AFailedReadIsObservedAsIncomplete) {
  auto reader = this->reader(true);
  storage_->failManifests(std::make_exception_ptr(NativeFailure::unavailable()));
  EXPECT_EQ(outcomeOf([&] { reader->read(small_->version(), collection_, 0, 10); }), "unavailable");
  recorder_.waitFor(Event::idle);
  // Index 2 follows from the order created, started, finished. The operation counts as incomplete
  // although no ciphertext was requested at all.
  const Observation finished = recorder_.seen()[2];
  EXPECT_EQ(finished.event, Event::finished);
  EXPECT_EQ(finished.outcome, Observation::Outcome::failure);
  EXPECT_EQ(finished.returnedBytes, 0);
  EXPECT_TRUE(finished.operation.incomplete);
  EXPECT_TRUE(finished.cumulative.incomplete);
}

TEST(RangeReaderCounts, CountersStopAtTheLargestValueAndSayWhy) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  using Counts = NativeRangeReader::Counts;

  Counts total;
  total.storageExchangeBodyBytes = kMax - 1;
  Counts more;
  more.storageExchangeBodyBytes = 1;
  more.completeBodies = 3;
  // The first addition lands exactly on the largest value, which is still a true total. The second
  // one would pass it, so the field stays there and both flags are set, while the other fields go
  // on counting: completeBodies reaches 3 + 3 = 6.
  total.add(more);
  EXPECT_EQ(total.storageExchangeBodyBytes, kMax);
  EXPECT_FALSE(total.overflow);  // reaching the largest value is no overflow
  total.add(more);
  EXPECT_EQ(total.storageExchangeBodyBytes, kMax);
  EXPECT_EQ(total.completeBodies, 6u);
  EXPECT_TRUE(total.overflow);
  EXPECT_TRUE(total.incomplete);

  Counts flags;
  flags.incomplete = true;
  Counts plain;
  plain.add(flags);
  EXPECT_TRUE(plain.incomplete);
  EXPECT_FALSE(plain.overflow);

  // One started event gives one attempt, and the two finished events give one complete and one
  // failed body. The -5 adds nothing, so 100 body bytes remain. The ciphertext counter is filled
  // to its limit first, so adding 1 more overflows it.
  NativeRangeReader::BodyCounts body;
  body.record(NativeStorageBodyObservation::Event::started());
  body.record(NativeStorageBodyObservation::Event::finished(100, true));
  body.record(NativeStorageBodyObservation::Event::finished(-5, false));  // never negative
  body.addCiphertext(kMax);
  body.addCiphertext(1);
  const Counts value = body.value();
  EXPECT_EQ(value.exchangeAttempts, 1u);
  EXPECT_EQ(value.completeBodies, 1u);
  EXPECT_EQ(value.failedAttempts, 1u);
  EXPECT_EQ(value.storageExchangeBodyBytes, 100u);
  EXPECT_EQ(value.payloadCiphertextBytes, kMax);
  EXPECT_TRUE(value.overflow);
  EXPECT_TRUE(value.incomplete);
}

TEST(RangeReaderObservation, NamesAreTheirRawStrings) {
  // Each name is checked in both directions, so a renamed event fails here even if the two
  // conversions still agree with each other. The lookup is exact: "Created" with a capital letter
  // finds nothing.
  const std::pair<Event, const char*> events[] = {{Event::created, "created"},   {Event::started, "started"},
                                                  {Event::finished, "finished"}, {Event::idle, "idle"},
                                                  {Event::reclaimed, "reclaimed"}, {Event::invalidated, "invalidated"}};
  for (const auto& [event, raw] : events) {
    EXPECT_EQ(Observation::rawValue(event), raw);
    EXPECT_EQ(Observation::eventNamed(raw), event);
  }
  for (const auto outcome : {Observation::Outcome::none, Observation::Outcome::success, Observation::Outcome::failure}) {
    EXPECT_EQ(Observation::outcomeNamed(Observation::rawValue(outcome)), outcome);
  }
  EXPECT_FALSE(Observation::eventNamed("Created"));
  EXPECT_FALSE(Observation::outcomeNamed(""));
}

// ---- Request bounds ----

TEST_F(RangeReaderTest, RequestBoundsAreCheckedBeforeAnythingIsAsked) {
  auto reader = this->reader();
  const std::uint64_t size = medium_->plain.size();
  const std::string refused = "validation (NativeRangeReader, 126)";
  const struct {
    std::uint64_t offset;
    std::int64_t count;
    std::string outcome;
    std::size_t returned;
  } cases[] = {
      {0, NativeRangeReader::kMaxCount, "ok", size},
      {0, NativeRangeReader::kMaxCount + 1, refused, 0},
      {0, -1, refused, 0},
      {size + 1, 0, refused, 0},
      {size - 10, 100, "ok", 10},
  };
  // A refused request must not reach the storage, so its lookup count stays as it was, while each
  // accepted one adds 1. Reads that run past the end are shortened: from size - 10 a count of 100
  // returns 10 bytes. An offset one past the size is refused even for 0 bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    const std::size_t before = storage_->manifestCalls();
    crypto::Bytes bytes;
    EXPECT_EQ(outcomeOf([&] { bytes = reader->read(medium_->version(), collection_, c.offset, c.count); }), c.outcome);
    EXPECT_EQ(bytes.size(), c.returned);
    EXPECT_EQ(storage_->manifestCalls(), before + (c.outcome == "ok" ? 1 : 0));
  }
}

TEST_F(RangeReaderTest, AnEmptyReadStillOpensThePayload) {
  const std::uint64_t size = small_->plain.size();
  for (const auto& [offset, count] : std::vector<std::pair<std::uint64_t, std::int64_t>>{{size, 10}, {500, 0}}) {
    // A new reader for each pair, since a second empty read on the same one would find the opening
    // ciphertext in its cache and request nothing. An offset equal to the size is the highest one
    // allowed.
    auto reader = this->reader();
    EXPECT_TRUE(reader->read(small_->version(), collection_, offset, count).empty());
    // The prefix and the last chunk were fetched and opened the payload.
    const auto calls = storage_->takeCalls();
    EXPECT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].offset, 0);
  }
}

// ---- The data path ----

TEST_F(RangeReaderTest, ATwoMiBReadDecryptsInThreePieces) {
  auto reader = this->reader();
  // The range covers chunks 0 to 31 and so stays clear of chunk 47, which opening the payload
  // already fetched. Otherwise a piece would find part of its ciphertext cached and ask for less.
  EXPECT_EQ(reader->read(medium_->version(), collection_, 0, 2 << 20), medium_->slice(0, 2 << 20));
  auto calls = storage_->takeCalls();
  ASSERT_EQ(calls.size(), 5u);
  const auto prefix = static_cast<std::int64_t>(medium_->layout.prefixLength);
  constexpr std::int64_t kChunk = 65552;  // 64 KiB of plaintext and its tag
  // Opening: the prefix and the last chunk.
  EXPECT_EQ(calls[0], (FakeStorage::Call{medium_->partIDs[0], 0, prefix}));
  EXPECT_EQ(calls[1].offset + calls[1].count, static_cast<std::int64_t>(medium_->cipher.size()));
  // Pieces of 786432, 786432 and 524288 plaintext bytes: 12, 12 and 8
  // chunks, requested at once and so in any order.
  std::sort(calls.begin() + 2, calls.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
  EXPECT_EQ(calls[2], (FakeStorage::Call{medium_->partIDs[0], prefix, 12 * kChunk}));
  EXPECT_EQ(calls[3], (FakeStorage::Call{medium_->partIDs[0], prefix + 12 * kChunk, 12 * kChunk}));
  EXPECT_EQ(calls[4], (FakeStorage::Call{medium_->partIDs[0], prefix + 24 * kChunk, 8 * kChunk}));
}

// ---- Requests ahead of the pieces ----

TEST_F(RangeReaderTest, AReadOfSeveralPiecesKeepsRequestsInFlightAndAsksForEveryByteOnce) {
  const RemotePayload large = testing::corePayload(20 << 20, 4, testing::idOf(0x0F, 4));  // three parts
  storage_->add(large);
  const NativeCollection collection = testing::collectionOf({&large}, crypto::Bytes(40, 0x43));
  auto reader = this->reader(true);
  const TaskLocal<bool>::Scope flag(NativeTransferBudget::backgroundRead(), true);
  // Opening the payload first leaves only the requests of the large read in the lists cleared
  // below. It also adds an idle event, so the test later waits for the second one.
  EXPECT_TRUE(reader->read(large.version(), collection, 0, 0).empty());  // the opening ciphertext, cached
  storage_->takeCalls();
  storage_->takeContexts();

  // 8 MiB off the chunk grid and across a part boundary: pieces share
  // their edge chunks, and some pieces have a gap in each part.
  constexpr std::int64_t kChunk = 65552;
  const std::uint64_t offset = (5 << 20) + 1000;
  const auto count = static_cast<std::int64_t>(NativeRangeReader::kMaxCount);
  storage_->gateReads();
  auto reading = startTask([&] { return reader->read(large.version(), collection, offset, count); });
  // With the gate closed no request can finish, so the reader must have this many under way at
  // once for the wait to end. The peak compared afterwards shows that it did not go beyond that
  // number either.
  storage_->waitForReadsInside(NativeRangeReader::kRequestsInFlight);
  storage_->openReads();
  EXPECT_EQ(reading.wait(), large.slice(offset, static_cast<std::uint64_t>(count)));
  EXPECT_EQ(storage_->mostReadsInside(), NativeRangeReader::kRequestsInFlight);

  auto calls = storage_->takeCalls();
  std::map<crypto::Bytes, std::vector<FakeStorage::Call>, BytesOrder> byPart;
  std::int64_t requested = 0;
  for (const auto& call : calls) {
    byPart[call.partID].push_back(call);
    requested += call.count;
  }
  EXPECT_EQ(byPart.size(), 2u);
  for (auto& [part, list] : byPart) {
    // Requests arrive in any order, so they are sorted before neighbours are compared. Each must
    // begin where the one before ended: a later start would be a gap, an earlier one a byte
    // fetched twice.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
    for (std::size_t i = 1; i < list.size(); ++i) {
      EXPECT_EQ(list[i].offset, list[i - 1].offset + list[i - 1].count) << "a gap or a byte asked for twice";
    }
  }
  // The range runs from byte 5243880 to byte 13632487, that is from chunk 80 to chunk 208, so 129
  // chunks. Its 8 MiB alone would fill 128; the offset of 1000 adds one. At 65552 bytes each,
  // 8456208 bytes of ciphertext are expected.
  const std::uint64_t chunks = (offset + static_cast<std::uint64_t>(count) - 1) / 65536 - offset / 65536 + 1;
  EXPECT_EQ(requested, static_cast<std::int64_t>(chunks) * kChunk);
  // Requests made ahead run with the read's background flag and deadline,
  // and count towards its ciphertext.
  EXPECT_EQ(storage_->takeContexts(), std::vector<FakeStorage::Context>(calls.size(), {true, 1}));
  recorder_.waitFor(Event::idle, 2);
  const auto seen = recorder_.seen();
  EXPECT_EQ(seen[seen.size() - 2].operation.payloadCiphertextBytes, static_cast<std::uint64_t>(requested));
}

TEST_F(RangeReaderTest, AFailedRequestAheadFailsTheReadAtItsPieceAfterCachingThePiecesBefore) {
  auto reader = this->reader();
  const auto prefix = static_cast<std::int64_t>(medium_->layout.prefixLength);
  constexpr std::int64_t kChunk = 65552;
  constexpr std::uint64_t kPiece = 786432;
  // Chunk 30 is in the third of four pieces.
  storage_->failReadsAt(medium_->partIDs[0], prefix + 30 * kChunk, std::make_exception_ptr(NativeFailure::unavailable()));
  // The expected word comes from the same failure passed through the same helper, so the test
  // shows that the reader hands it on unchanged. Pieces hold 12 chunks, so chunk 30 belongs to the
  // one with chunks 24 to 35, and chunks 0 to 23 come before it.
  EXPECT_EQ(outcomeOf([&] { reader->read(medium_->version(), collection_, 0, 3 << 20); }),
            outcomeOf([] { throw NativeFailure::unavailable(); }));
  storage_->takeCalls();

  EXPECT_EQ(reader->read(medium_->version(), collection_, 0, 2 * kPiece), medium_->slice(0, 2 * kPiece));
  EXPECT_TRUE(storage_->takeCalls().empty()) << "the pieces before the failure were cached";
  // Ciphertext fetched ahead for a piece after the failure was never
  // decrypted, so never cached.
  EXPECT_EQ(reader->read(medium_->version(), collection_, 3 * kPiece, 100), medium_->slice(3 * kPiece, 100));
  // Piece 3 begins at chunk 36, and 100 bytes need just that one. The single request shows that
  // the chunk was not cached. Chunk 30 still fails on request, but neither of the two later reads
  // covers it.
  EXPECT_EQ(storage_->takeCalls(), (std::vector<FakeStorage::Call>{{medium_->partIDs[0], prefix + 36 * kChunk, kChunk}}));
}

TEST_F(RangeReaderTest, CancellingAReadWithRequestsInFlightEndsThemAndCachesNothingOfThem) {
  auto reader = this->reader(true);
  EXPECT_TRUE(reader->read(medium_->version(), collection_, 0, 0).empty());
  // The opening ciphertext is cached beforehand, so its size is the amount to expect after the
  // cancellation. Anything more would come from the cancelled read.
  const std::int64_t opening = reader->retainedBytes();
  storage_->gateReads();
  auto reading = readLater(*reader, *medium_, 0, 3 << 20);
  storage_->waitForReadsInside(NativeRangeReader::kRequestsInFlight);
  reading.cancel();
  EXPECT_EQ(outcomeOf(reading), "cancelled");
  // The worker ends only once its requests have.
  recorder_.waitFor(Event::idle, 2);
  // The read gate is still closed at this point, so the requests can only have left through their
  // cancellation.
  storage_->waitForReadsInside(0);
  EXPECT_EQ(reader->retainedBytes(), opening);
  storage_->openReads();
}

TEST_F(RangeReaderTest, ARepeatedReadTransfersNothing) {
  auto reader = this->reader();
  EXPECT_EQ(reader->read(medium_->version(), collection_, 100'000, 1'000'000), medium_->slice(100'000, 1'000'000));
  EXPECT_FALSE(storage_->takeCalls().empty());
  // The range covers chunks 1 to 16. The second read finds these and the opening ciphertext in the
  // cache, so not even the prefix is fetched again.
  EXPECT_EQ(reader->read(medium_->version(), collection_, 100'000, 1'000'000), medium_->slice(100'000, 1'000'000));
  EXPECT_TRUE(storage_->takeCalls().empty());
}

TEST_F(RangeReaderTest, AReadBetweenTwoCachedRangesFetchesExactlyTheGapOnce) {
  auto reader = this->reader();
  constexpr std::uint64_t kChunk = 65536;
  reader->read(medium_->version(), collection_, 0, 100);           // chunk 0
  reader->read(medium_->version(), collection_, 4 * kChunk, 100);  // chunk 4
  storage_->takeCalls();
  // Chunks 0 and 4 are cached, so chunks 1 to 3 are missing. One request starts at the second
  // chunk after the prefix and takes 3 * 65552 = 196656 bytes; separate requests for each chunk
  // would fail the comparison.
  EXPECT_EQ(reader->read(medium_->version(), collection_, 0, 5 * kChunk), medium_->slice(0, 5 * kChunk));
  const auto prefix = static_cast<std::int64_t>(medium_->layout.prefixLength);
  EXPECT_EQ(storage_->takeCalls(),
            (std::vector<FakeStorage::Call>{{medium_->partIDs[0], prefix + 65552, 3 * 65552}}));
}

TEST_F(RangeReaderTest, RandomRangesOfALargeFileEqualTheSource) {
  const RemotePayload large = testing::corePayload(20 << 20, 3, testing::idOf(0x0F, 3));
  storage_->add(large);
  const NativeCollection collection = testing::collectionOf({&large}, crypto::Bytes(40, 0x42));
  auto reader = this->reader();
  std::mt19937_64 random(20);
  // Chosen ranges come before the random ones: a single byte, 20 bytes across 8 MiB, a read past
  // the end that is cut to 5000 bytes, and one across 16 MiB. The generator has a fixed seed, so a
  // failing range comes up again in the next run.
  std::vector<std::pair<std::uint64_t, std::int64_t>> ranges = {
      {0, 1}, {(8 << 20) - 10, 20}, {(20 << 20) - 5000, 8 << 20}, {(16 << 20) - 300'000, 600'000}};
  for (int i = 0; i < 8; ++i) {
    const std::uint64_t offset = random() % large.plain.size();
    ranges.emplace_back(offset, static_cast<std::int64_t>(random() % (3 << 20)));
  }
  for (const auto& [offset, count] : ranges) {
    SCOPED_TRACE(offset);
    const auto expected = std::min<std::uint64_t>(count, large.plain.size() - offset);
    EXPECT_EQ(reader->read(large.version(), collection, offset, count), large.slice(offset, expected));
  }
  EXPECT_LE(reader->retainedBytes(), NativeRangeCache::kBudget);
}

TEST_F(RangeReaderTest, CiphertextThatFailsToDecryptIsNeitherReturnedNorCached) {
  auto reader = this->reader();
  const auto prefix = static_cast<std::int64_t>(medium_->layout.prefixLength);
  // The changed byte lies in chunk 3, and the read below takes chunks 0 to 4 as one piece. The
  // piece fails as a whole, so its undamaged chunks are not kept either, nor is the opening
  // ciphertext.
  storage_->corrupt(medium_->partIDs[0], prefix + 3 * 65552 + 7);
  EXPECT_EQ(outcomeOf([&] { reader->read(medium_->version(), collection_, 0, 5 * 65536); }), "invalidInput");
  EXPECT_EQ(reader->retainedBytes(), 0);
  // What was fetched for the failed read is fetched again.
  storage_->takeCalls();
  EXPECT_EQ(reader->read(medium_->version(), collection_, 0, 1000), medium_->slice(0, 1000));
  EXPECT_FALSE(storage_->takeCalls().empty());
}

TEST_F(RangeReaderTest, ManifestPlanAndCatalogProblemsFailTheRead) {
  NativeCollection withoutPlan = collection_;
  withoutPlan.payloadPlans.erase(small_->manifest.payloadID);
  NativeCollection withoutFile = collection_;
  // Removes the first entry, which has to be the one of small_ for this case to test what its name
  // says.
  withoutFile.entries.erase(withoutFile.entries.begin());
  NativeCollection otherPlan = collection_;
  otherPlan.payloadPlans[small_->manifest.payloadID] = medium_->plan;
  const struct {
    const char* name;
    const NativeCollection* collection;
    std::exception_ptr manifestFailure;
    std::string outcome;
  } cases[] = {
      {"manifest lookup fails", &collection_, std::make_exception_ptr(NativeFailure::conflict()), "conflict"},
      {"no plan for the payload", &withoutPlan, nullptr, "invalidInput"},
      {"file not in the collection", &withoutFile, nullptr, "invalidInput"},
      {"plan of another payload", &otherPlan, nullptr, "validation (NativeCollection, 320)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the failure of this case or, with a null pointer, removes that of the case before.
    // Without this call the first case's conflict would end all the others too.
    storage_->failManifests(c.manifestFailure);
    auto reader = this->reader();
    EXPECT_EQ(outcomeOf([&] { reader->read(small_->version(), *c.collection, 0, 10); }), c.outcome);
    EXPECT_TRUE(storage_->takeCalls().empty());
  }
}

// ---- Stale catalog views ----

TEST_F(RangeReaderTest, AStaleViewIsRecoveredOnlyWithAFresherCollectionOfTheSameVersion) {
  // Its checkpoint differs from that of collection_, the only one marked stale, so ciphertext
  // reads through this view are answered. The next two collections keep that fresh checkpoint and
  // differ only in the file, so their cases fail because of the version and not because of the
  // view.
  const NativeCollection fresh = testing::collectionOf({small_}, crypto::Bytes(40, 0x51));
  NativeCollection changed = fresh;
  std::get<NativeRemoteFile>(changed.entries[0].value).version.size += 1;
  NativeCollection gone = fresh;
  gone.entries.clear();
  const std::string stale = "status v3/transfer 409";
  // An answer that does not help leaves the original 409 as the outcome, while a recovery that
  // throws replaces it with its own failure. That lambda names its return type because its body
  // only throws, and the type deduced from it would not fit the function's result.
  const struct {
    const char* name;
    bool recover;
    std::function<std::optional<NativeCollection>()> resolve;
    std::string outcome;
    int resolves;
  } cases[] = {
      {"no recovery", false, {}, stale, 0},
      {"recovery finds nothing", true, [] { return std::nullopt; }, stale, 1},
      {"same checkpoint", true, [&] { return collection_; }, stale, 1},
      {"version changed", true, [&] { return changed; }, stale, 1},
      {"file gone", true, [&] { return gone; }, stale, 1},
      {"recovery fails", true, []() -> std::optional<NativeCollection> { throw NativeFailure::uncertain(); },
       "uncertain", 1},
      {"fresher view", true, [&] { return fresh; }, "ok", 1},
  };
  storage_->markStale(collection_.checkpoint.authorityFrame);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = this->reader();
    int resolves = 0;
    std::optional<Recovery> recovery;
    if (c.recover) {
      // The function refers to locals of this pass, which is fine because the read has ended
      // before they go. It must be given the checkpoint that was refused, so that the caller knows
      // which view to replace.
      recovery = Recovery{Uuid::random(), [&](const NativeCheckpoint& failed) {
                            ++resolves;
                            EXPECT_EQ(failed, collection_.checkpoint);
                            return c.resolve();
                          }};
    }
    crypto::Bytes bytes;
    EXPECT_EQ(outcomeOf([&] { bytes = reader->read(small_->version(), collection_, 5, 50, recovery); }), c.outcome);
    EXPECT_EQ(resolves, c.resolves);
    if (c.outcome == "ok") {
      EXPECT_EQ(bytes, small_->slice(5, 50));
    }
  }
}

TEST_F(RangeReaderTest, AConflictOutsideTheTransferPathIsNotRecovered) {
  auto reader = this->reader();
  // The status code is the same as for a stale view, but the path is not the transfer path. The
  // reader has to look at both, so the recovery is not asked and the failure arrives unchanged.
  storage_->failManifests(std::make_exception_ptr(NativeSignedHTTP::Status("v3/control", 409)));
  int resolves = 0;
  const Recovery recovery{Uuid::random(), [&](const NativeCheckpoint&) -> std::optional<NativeCollection> {
                            ++resolves;
                            return std::nullopt;
                          }};
  EXPECT_EQ(outcomeOf([&] { reader->read(small_->version(), collection_, 0, 10, recovery); }),
            "status v3/control 409");
  EXPECT_EQ(resolves, 0);
}

TEST_F(RangeReaderTest, EndlessStaleAnswersEndAtTheReadDeadline) {
  auto reader = this->reader();
  storage_->allStale();
  int resolves = 0;
  // Each recovery takes 10 s of working time and finds yet another view.
  const Recovery recovery{Uuid::random(), [&](const NativeCheckpoint&) -> std::optional<NativeCollection> {
                            ++resolves;
                            clock_.advance(10s);
                            // The counter also fills the checkpoint bytes, giving 1, 2, 3 and so
                            // on. Each view thus differs from the one just refused and the reader
                            // tries again. After six recoveries of 10 s the 60 s of working time
                            // are used up and the read times out.
                            return testing::collectionOf({small_}, crypto::Bytes(40, static_cast<std::uint8_t>(resolves)));
                          }};
  EXPECT_EQ(outcomeOf([&] { reader->read(small_->version(), collection_, 0, 10, recovery); }), "transport timedOut");
  EXPECT_EQ(resolves, 6);
}

// ---- Interoperability ----

TEST_F(RangeReaderTest, ReadsBackAFileTheAgeToolEncrypted) {
  const char* age = "/usr/bin/age";
  const char* keygen = "/usr/bin/age-keygen";
  if (!std::filesystem::exists(age) || !std::filesystem::exists(keygen)) GTEST_SKIP() << "no age tool";
  testing::TempDir work;
  const auto path = [&](const char* name) { return (work / name).string(); };
  // The first command writes a new key file and the second derives the matching recipient from it.
  // Each exit status is checked, so a failing tool stops the test here and not later with a
  // confusing difference in bytes.
  ASSERT_EQ(std::system((std::string(keygen) + " -o " + path("key") + " 2>/dev/null").c_str()), 0);
  ASSERT_EQ(std::system((std::string(keygen) + " -y -o " + path("recipient") + " " + path("key")).c_str()), 0);
  std::string identity, recipient;
  {
    std::ifstream key(path("key"));
    // The key file also holds comment lines, so the identity is picked out by its prefix.
    for (std::string line; std::getline(key, line);) {
      if (line.starts_with("AGE-SECRET-KEY-1")) identity = line;
    }
    std::ifstream(path("recipient")) >> recipient;
  }
  ASSERT_FALSE(identity.empty());
  // 17'000'000 bytes exceed 16 MiB, so the payload takes a third part, and the last chunk is only
  // partly filled.
  testing::write_file(path("plain"), testing::pattern(17'000'000, 4));
  ASSERT_EQ(std::system((std::string(age) + " -r " + recipient + " -o " + path("file.age") + " " + path("plain")).c_str()), 0);
  ASSERT_EQ(std::system((std::string(age) + " -d -i " + path("key") + " -o " + path("decrypted") + " " +
                         path("file.age"))
                            .c_str()),
            0);
  // The expected plaintext is what the tool itself decrypted, and the ciphertext is the tool's
  // file, so the reader is compared with the tool on both sides.
  const RemotePayload payload = testing::remotePayload(testing::read_file(path("decrypted")), identity,
                                                       testing::read_file(path("file.age")), testing::idOf(0x0F, 4));
  ASSERT_EQ(payload.parts.size(), 3u);
  storage_->add(payload);
  const NativeCollection collection = testing::collectionOf({&payload}, crypto::Bytes(40, 0x43));
  auto reader = this->reader();
  // The ranges touch the places where an offset could go wrong: the start, the crossings at 8 MiB
  // and 16 MiB, the latter with one byte on each side, and the end, where 5000 bytes from
  // 16'999'000 are cut to 1000.
  for (const auto& [offset, count] : std::vector<std::pair<std::uint64_t, std::int64_t>>{
           {0, 4096}, {(8 << 20) - 100, 786'432}, {(16 << 20) - 1, 2}, {16'999'000, 5000}, {3'000'000, 8 << 20}}) {
    SCOPED_TRACE(offset);
    const auto expected = std::min<std::uint64_t>(count, payload.plain.size() - offset);
    EXPECT_EQ(reader->read(payload.version(), collection, offset, count), payload.slice(offset, expected));
  }
}

}  // namespace
}  // namespace riduve

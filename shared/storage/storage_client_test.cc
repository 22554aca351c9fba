// End-to-end: the storage client against the development service (its
// localProof mode on a free port, so these tests run in parallel).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/crypto/sha256.h"
#include "platform/http/transport_error.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/package.h"
#include "shared/foundation/signed_frame.h"
#include "shared/foundation/storage_body_observation.h"
#include "shared/foundation/test_support.h"
#include "shared/storage/storage_client.h"
#include "shared/storage/testing/storage_service.h"

namespace riduve {
namespace {

using riduve::testing::expectFailure;
using riduve::testing::expectValidation;
using riduve::testing::StorageService;
using riduve::testing::wallSeconds;
using Kind = NativeFailure::Kind;
using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string kClientUnit{NativeStorageClient::kUnit};

// Match patterns for the service's fault calls. With path, label and purpose all given, a fault
// hits one kind of request; the tests further down match on a path or a purpose alone when the
// kind does not matter.
const json kTimeline = {{"path", "v3/control"}, {"label", "riduve-entitlement-v1"}, {"purpose", "timeline"}};
const json kCancel = {{"path", "v3/control"}, {"label", "riduve-reservation-v1"}, {"purpose", "cancel"}};
const json kRead = {{"path", "v3/transfer"}, {"label", "riduve-transfer-v1"}, {"purpose", "read"}};

// Runs the action and returns the HTTP status it failed with, or 0 when it returned normally, so
// an expected 503 also fails the test if nothing is thrown. Any other exception type passes
// through and ends the test.
int statusOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const NativeSignedHTTP::Status& status) {
    return status.code();
  }
  return 0;
}

// Gives a test its own development service and one device client on it. The storage client must
// not outlive the account client that the service owns, which the order of the two members below
// ensures.
class StorageClientTest : public ::testing::Test {
 protected:
  // Emptying the log here drops whatever the setup sent, so the request counts in the tests start
  // at zero.
  StorageClientTest() : storage_(service_.deviceClient()) { service_.takeStorageLog(); }

  // The request counter kept in the installation's state directory. An envelope draws one id when
  // it is signed, so the difference between two readings tells how many envelopes were signed,
  // whereas the storage log tells how many requests arrived.
  std::uint64_t counter() const { return StorageService::requestCounter(service_.installation().directory()); }
  // The waits the service's clock has recorded so far. They add up over a test, so one that checks
  // two scenarios calls clearSleeps() in between.
  std::vector<Duration> sleeps() const { return service_.clock().sleeps(); }
  const NativeCheckpoint& genesis() const { return service_.genesis(); }
  // The genesis root object: its id, length and digest from the catalog
  // statement.
  NativeObjectReference genesisRoot() const {
    const auto catalog = statementOf(genesis().catalogFrame);
    // Element 11 of the catalog statement encodes the root's object reference in 68 bytes. Reading
    // it needs the epoch key, so this works only with the account's own material.
    const auto record = NativeProfile::data(catalog[11], 68);
    NativeByteReader reader(record);
    return NativeObjectReference::fromReader(reader, false, service_.account().material.epochKey().view());
  }
  static std::vector<std::string> statementOf(const crypto::Bytes& frame) {
    // The statement is the frame without its last 64 bytes; it must have 13 elements. The
    // subtraction is unsigned, so the frame has to be at least 64 bytes long.
    return NativeProfile::parseStatement(crypto::ByteView(frame).first(frame.size() - 64), "riduve-metadata-v1",
                                         "catalog", 13, 4096);
  }
  // Cancels an operation drawn at random, so no reservation is touched and the call can be
  // repeated. On an unmoved head the service still answers "cancelled". It travels through
  // exchange(), which makes it the counterpart of storageTimeline(), the tests' request through
  // control().
  void cancelUnknown(NativeStorageClient& client) {
    client.cancelReservation(NativeProfile::randomBytes(16), crypto::bytes_of(std::string("payload")), genesis());
  }

  // Declared before storage_, so it is built first and destroyed last: the client is made from it
  // and refers to the account client inside it.
  mutable StorageService service_;
  std::unique_ptr<NativeStorageClient> storage_;
};

// ---- Construction ----

TEST_F(StorageClientTest, ConstructionRefusesAForeignEndpointAndAKeyThatIsNotTheRecoveryKey) {
  // This address passes the check for the environment and fails only in the comparison with the
  // account client's endpoint, hence the client's own line number.
  auto other = *Url::parse("http://127.0.0.1:1");
  expectValidation([&] { NativeStorageClient(other, service_.client(), service_.account().access(), "/tmp"); }, kClientUnit,
                   NativeStorageClient::kEndpointMismatch);
  // This one is already refused by the environment check, which runs first. Its failure is passed
  // on unchanged from the layer below, so the kind alone is compared here, not a line of this
  // client.
  expectFailure(
      [&] {
        NativeStorageClient(*Url::parse("https://riduve.invalid"), service_.client(), service_.account().access(),
                            "/tmp");
      },
      Kind::validation);
  // The device key is no recovery key; checked before anything else.
  expectValidation(
      [&] {
        // The empty session and the missing directory would be unusable, yet the key mismatch is
        // what gets reported. The constructor takes the key by value, so it is handed a copy and
        // the account keeps its own.
        NativeStorageClient(NativeSession{}, service_.account().access(), "/nonexistent",
                            service_.account().material.deviceSigning().copy(), service_.client());
      },
      kClientUnit, NativeStorageClient::kRecoveryKeyMismatch);
  // A device client borrows the account client's transport instead of opening one, and keeps a
  // pointer to the account client as its session source.
  EXPECT_EQ(&storage_->http(), &service_.client().http());
  EXPECT_EQ(storage_->accountClient(), &service_.client());
  EXPECT_FALSE(storage_->signsWithRecoveryKey());
}

// ---- Control and exchange ----

TEST_F(StorageClientTest, ControlRidesOutServerErrorsWithOneEnvelope) {
  const auto before = counter();
  // Two failures leave the third send, the last one control() makes, to be answered properly.
  service_.fault(kTimeline, 2, {{"status", 503}});
  EXPECT_EQ(storage_->storageTimeline(genesis()).stage, NativeStorageTimeline::Stage::none);
  EXPECT_EQ(sleeps(), (std::vector<Duration>{1s, 2s}));
  // Three sends but one id drawn: the envelope is signed before the retry loop and its bytes are
  // reused. A fresh envelope per attempt would move the counter by 3.
  EXPECT_EQ(counter(), before + 1);
  const auto log = service_.takeStorageLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].at("requestBytes"), log[2].at("requestBytes"));
  EXPECT_EQ(log[2].at("status"), 200);

  service_.clock().clearSleeps();
  // With a third 503 the status is thrown instead of waited out, so the waits are again 1 s and 2
  // s, with none after the last send.
  service_.fault(kTimeline, 3, {{"status", 503}});
  EXPECT_EQ(statusOf([&] { storage_->storageTimeline(genesis()); }), 503);
  EXPECT_EQ(service_.takeStorageLog().size(), 3u);
  EXPECT_EQ(sleeps(), (std::vector<Duration>{1s, 2s}));
}

TEST_F(StorageClientTest, ControlWaitsOutTwoRateLimitsAndFailsBusyOnTheThird) {
  const auto before = counter();
  // The service asks for 2 s each time. The first two answers are waited out as told, not by the 1
  // s and 2 s steps used for server errors; the third turns into "busy" without a wait, giving
  // three sends, two waits and one envelope.
  service_.fault(kTimeline, 3, {{"status", 429}, {"retryAfter", "2"}});
  try {
    storage_->storageTimeline(genesis());
    ADD_FAILURE() << "expected busy";
  } catch (const NativeStorageFailure& failure) {
    EXPECT_EQ(failure.value(), NativeStorageFailure::Case::busy);
  }
  EXPECT_EQ(sleeps(), (std::vector<Duration>{2s, 2s}));
  EXPECT_EQ(service_.takeStorageLog().size(), 3u);
  EXPECT_EQ(counter(), before + 1);
}

TEST_F(StorageClientTest, ControlFailsAtOnceOnClientStatusesAndMalformedAnswers) {
  // A status below 500 other than 429 is final for control(), so one request is logged.
  service_.fault(kTimeline, 1, {{"status", 400}});
  EXPECT_EQ(statusOf([&] { storage_->storageTimeline(genesis()); }), 400);
  EXPECT_EQ(service_.takeStorageLog().size(), 1u);

  // A malformed answer is a validation failure, neither a TransportError nor a server error, so
  // control() does not send again even though the service did reply.
  for (const char* malformed : {"encoding", "type"}) {
    service_.fault(kTimeline, 1, {{"headers", malformed}});
    expectValidation([&] { storage_->storageTimeline(genesis()); }, "NativeSignedHTTP", 92);
    EXPECT_EQ(service_.takeStorageLog().size(), 1u) << malformed;
  }
  service_.fault(kTimeline, 1, {{"headers", "no-length"}});
  expectFailure([&] { storage_->storageTimeline(genesis()); }, Kind::invalidInput);
  // Covers all four faults above: none of them led to a wait.
  EXPECT_TRUE(sleeps().empty());
}

TEST_F(StorageClientTest, ExchangeSignsAFreshEnvelopeAfterARateLimitAndNeverRetriesServerErrors) {
  auto before = counter();
  // Unlike control(), exchange() signs inside its retry loop: two sends draw two ids here.
  service_.fault(kCancel, 1, {{"status", 429}, {"retryAfter", "1"}});
  cancelUnknown(*storage_);
  EXPECT_EQ(counter(), before + 2);
  EXPECT_EQ(service_.takeStorageLog().size(), 2u);

  before = counter();
  // A server error is not ridden out by exchange(), so the 500 arrives after one send and one id.
  service_.fault(kCancel, 1, {{"status", 500}});
  EXPECT_EQ(statusOf([&] { cancelUnknown(*storage_); }), 500);
  EXPECT_EQ(service_.takeStorageLog().size(), 1u);
  EXPECT_EQ(counter(), before + 1);

  // The service carries out the request and then alters the answer. Element 0 has to be the state
  // label, and another label is refused before the cancellation's own check gets to see the
  // answer.
  service_.fault(kCancel, 1, {{"applyThen", "replace"}, {"element", 0}, {"value", "riduve-account-v1"}});
  expectValidation([&] { cancelUnknown(*storage_); }, kClientUnit, NativeStorageClient::kNotStateAnswer);
}

TEST_F(StorageClientTest, FailureWordsBecomeStorageFailuresAndUploadClosed) {
  service_.fault(kCancel, 1, {{"word", "maintenance"}});
  try {
    cancelUnknown(*storage_);
    ADD_FAILURE();
  } catch (const NativeStorageFailure& failure) {
    EXPECT_EQ(failure.value(), NativeStorageFailure::Case::maintenance);
  }
  // This word has an exception type of its own, which lets callers tell an upload that must be
  // settled from a failure of the service.
  service_.fault(kCancel, 1, {{"word", "attempts-exhausted"}});
  EXPECT_THROW(cancelUnknown(*storage_), NativeUploadClosed);
}

TEST_F(StorageClientTest, ASignOutInProgressStopsEveryRequestBeforeItLeaves) {
  auto recovery = service_.recoveryClient(service_.installation().directory() / "entitlement");
  service_.installation().localState().setSignOutInProgress(true);
  // A device client is stopped already where its session is asked for; a
  // recovery client, whose session is fixed, by the gate before sending.
  expectValidation([&] { storage_->storageTimeline(genesis()); }, "NativeSignOut", 51);
  // The three calls take the three ways out of the client, control(), exchange() and read(), and
  // stop at the same line of the gate.
  expectValidation([&] { recovery->storageTimeline(genesis()); }, "NativeSignOut", 47);
  expectValidation([&] { cancelUnknown(*recovery); }, "NativeSignOut", 47);
  expectValidation([&] { recovery->read(genesisRoot().id, 0, 10, genesis()); }, "NativeSignOut", 47);
  EXPECT_TRUE(service_.takeStorageLog().empty());
}

TEST_F(StorageClientTest, ARecoveryClientSignsUnderTheRecoveryCredential) {
  const auto directory = service_.installation().directory() / "entitlement";
  auto recovery = service_.recoveryClient(directory);
  EXPECT_TRUE(recovery->signsWithRecoveryKey());
  EXPECT_EQ(recovery->accountClient(), nullptr);
  EXPECT_EQ(recovery->storageTimeline(genesis()).stage, NativeStorageTimeline::Stage::none);
  // The recovery client keeps its journal in the directory it was given, so its first request
  // leaves that counter at 1, however many the device client has signed in its own directory.
  EXPECT_EQ(StorageService::requestCounter(directory), 1u);
  // Its reads say "recovery" and its cache keeps objects in memory only.
  const auto root = genesisRoot();
  // fetchObject() goes through read() and the digest check and keeps the bytes in the memory
  // table, which the loads below build on.
  EXPECT_EQ(recovery->fetchObject(root, genesis()).size(), static_cast<std::size_t>(root.length));
  EXPECT_FALSE(std::filesystem::exists(directory / "metadata-ciphertext"));
  // A whole catalog read keeps its objects in that memory alone: loaded
  // again with every read refused, it needs none.
  const auto collection = recovery->loadCollection(genesis());
  EXPECT_FALSE(std::filesystem::exists(directory / "metadata-ciphertext"));
  service_.fault({{"path", "v3/transfer"}}, 5, {{"status", 403}});
  EXPECT_EQ(recovery->loadCollection(genesis()), collection);
  // Removes the refusals, which the second load has left unused, before the deletion requests
  // follow.
  service_.control("/dev/faults/clear", json::object());
  service_.takeStorageLog();

  // Deletion is the recovery key's: the device's is refused, the recovery's
  // answered "deleting", and a spoiled answer is refused.
  EXPECT_EQ(statusOf([&] { storage_->requestDeletion(genesis()); }), 401);
  // The deletion takes effect here and only its answer is spoiled. Anything but the exact
  // "deleting" answer is a failure to the caller, so a failed call does not prove that nothing was
  // deleted.
  service_.fault({{"purpose", "delete"}}, 1, {{"applyThen", "replace"}, {"element", 2}, {"value", "deleted"}});
  expectValidation([&] { recovery->requestDeletion(genesis()); }, kClientUnit, NativeStorageClient::kDeletionAnswer);
}

TEST_F(StorageClientTest, DeletionByTheRecoveryClientIsAccepted) {
  auto recovery = service_.recoveryClient(service_.installation().directory() / "entitlement");
  recovery->requestDeletion(genesis());
  // Once the deletion is accepted, the recovery credential no longer opens the timeline either;
  // control() passes the 401 on at once.
  EXPECT_EQ(statusOf([&] { recovery->storageTimeline(genesis()); }), 401);
}

// ---- Transfers and verified object reads ----

TEST_F(StorageClientTest, ReadsRetryConflictsAfterATenthAndTwoTenthsOfASecond) {
  const auto root = genesisRoot();
  std::vector<NativeStorageBodyObservation::Event> events;
  NativeStorageBodyObservation::Observer observer = [&](const auto& event) { events.push_back(event); };
  // The observer is task-local and stays installed until the scope ends, so it sees the reads this
  // test makes on its own thread.
  TaskLocal<NativeStorageBodyObservation::Observer>::Scope scope(NativeStorageBodyObservation::observer(), observer);

  service_.fault(kRead, 2, {{"status", 409}});
  const auto bytes = storage_->read(root.id, 0, root.length, genesis());
  EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), root.length);
  EXPECT_EQ(sleeps(), (std::vector<Duration>{100ms, 200ms}));
  // Three sends, two refused and one answered, make six events, beginning with a start and ending
  // with a finish that reports the full length.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0], NativeStorageBodyObservation::Event::started());
  EXPECT_EQ(events[5], NativeStorageBodyObservation::Event::finished(root.length, true));

  // After waits of 0.1 s and 0.2 s a third conflict is thrown as it is.
  service_.fault(kRead, 3, {{"status", 409}});
  EXPECT_EQ(statusOf([&] { storage_->read(root.id, 0, 16, genesis()); }), 409);
  // A range past the end, and negative ranges refused locally.
  EXPECT_EQ(statusOf([&] { storage_->read(root.id, 1, root.length, genesis()); }), 416);
  service_.takeStorageLog();
  expectFailure([&] { storage_->read(root.id, -1, 1, genesis()); }, Kind::invalidInput);
  expectFailure([&] { storage_->read(root.id, 0, -1, genesis()); }, Kind::invalidInput);
  EXPECT_TRUE(service_.takeStorageLog().empty());
  // A count of zero is valid and gives an empty result; only negative values count as bad input.
  EXPECT_TRUE(storage_->read(root.id, 0, 0, genesis()).empty());
}

TEST_F(StorageClientTest, ObjectsAreReadInMebibyteSlicesAndCheckedAgainstTheirDigest) {
  const crypto::Bytes id = NativeProfile::randomBytes(32);
  // One byte more than the 1048576-byte slice, so the object takes two reads, one of 1 MiB and one
  // of a single byte, as the log size below confirms.
  const crypto::Bytes bytes = NativeProfile::randomBytes(1048577);
  service_.control("/dev/append-frames",
                   {{"account", service_.accountHex()},
                    {"objects", {{{"id", NativeProfile::hex(id)}, {"bytes", NativeProfile::hex(bytes)}, {"part", true}}}}});
  const auto digest = crypto::sha256(bytes);
  EXPECT_EQ(storage_->readObject(id, 1048577, digest, genesis()), bytes);
  const auto log = service_.takeStorageLog();
  ASSERT_EQ(log.size(), 2u);

  auto wrong = crypto::Bytes(digest.begin(), digest.end());
  // One flipped bit is enough: the slices arrive in full length, and the mismatch shows when the
  // digest of the joined bytes is compared.
  wrong[0] ^= 1;
  expectValidation([&] { storage_->readObject(id, 1048577, wrong, genesis()); }, kClientUnit,
                   NativeStorageClient::kObjectDigest);
  // Lengths just outside the accepted range: 0 and -1 lie below the minimum of 1, and 8388609 is 8
  // MiB plus one, above the payload part size.
  for (const std::int64_t length : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{8388609}}) {
    expectValidation([&] { storage_->readObject(id, length, digest, genesis()); }, kClientUnit,
                     NativeStorageClient::kObjectLength);
  }
}

TEST_F(StorageClientTest, AFetchedObjectIsCachedOnlyWhenItsDigestMatchesAndServesWithoutTheNetwork) {
  auto root = genesisRoot();
  auto wrong = root;
  // Id and length stay right, so the bytes do arrive and fail only at the digest. The empty memory
  // table afterwards shows that the check comes before the caching.
  wrong.digest[0] ^= 1;
  expectValidation([&] { storage_->fetchObject(wrong, genesis()); }, kClientUnit, NativeStorageClient::kObjectDigest);
  EXPECT_EQ(storage_->metadataCache().memoryByteCount(), 0u);

  const auto bytes = storage_->fetchObject(root, genesis());
  EXPECT_EQ(storage_->metadataCache().memoryByteCount(), bytes.size());
  service_.takeStorageLog();
  // With the service down, the second fetch can only come from the cache. read() never looks
  // there, so the same object fails at the transport.
  service_.service().stop();
  EXPECT_EQ(storage_->fetchObject(root, genesis()), bytes);
  EXPECT_THROW(storage_->read(root.id, 0, 1, genesis()), TransportError);
  service_.service().start();
}

TEST(StorageObjectDeadline, AnObjectReadStillWaitingWhenItsDeadlineRunsOutFailsTimedOut) {
  // In this mode a sleeping thread stays blocked until the test advances the clock, so the
  // deadline can be made to expire at a chosen moment without real waiting.
  ManualClock clock(ManualClock::Mode::block);
  clock.setWall(Clock::system().wallNow());
  StorageService service(&clock);
  auto storage = service.deviceClient();
  // The same decoding as genesisRoot(), repeated because this test needs a service on its own
  // clock and does not use the fixture.
  const auto catalog = NativeProfile::parseStatement(
      crypto::ByteView(service.genesis().catalogFrame).first(service.genesis().catalogFrame.size() - 64),
      "riduve-metadata-v1", "catalog", 13, 4096);
  const auto record = NativeProfile::data(catalog[11], 68);
  NativeByteReader reader(record);
  const auto root = NativeObjectReference::fromReader(reader, false, service.account().material.epochKey().view());

  // The manual wall clock stands still while the service's runs on: set it
  // a little ahead, so that nothing the service issues lies in its future
  // (the service accepts request expiries up to 10 s beyond the client's).
  clock.setWall(Clock::system().wallNow() + 5s);
  // The service receives the read but withholds the answer until it is told to release it, which
  // leaves the client waiting when the deadline passes.
  service.fault(kRead, 1, {{"hold", "before"}});
  std::jthread timekeeper([&] {
    // The order matters: first the service must hold the request, then the deadline's sleeper must
    // exist, and only then may time move. A jump made earlier could fall before the deadline was
    // set and would not expire it. If nothing is held the thread gives up.
    if (service.control("/dev/held", {{"count", 1}}).at("held").empty()) return;
    clock.waitForSleepers(1);  // the watchdog
    // Past the 60 s of working time but well short of the 180 s allowed in all.
    clock.advance(61s);
  });
  try {
    storage->readObject(root.id, root.length, root.digest, service.genesis());
    ADD_FAILURE() << "expected a time-out";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.code(), TransportError::Code::timedOut);
  } catch (const std::exception& other) {
    ADD_FAILURE() << other.what();
  }
  timekeeper.join();
  // Lets the withheld request go, after the client has given up on it and the timekeeper is done.
  service.control("/dev/release", json::object());
}

// ---- Collections ----

TEST_F(StorageClientTest, LoadsACatalogWithInnerPagesFoldersAndFilesFromTheServiceAndThenFromTheCache) {
  auto writer = service_.writer();
  const auto root = writer->rootDirectoryID();
  std::vector<testing::FolderSpec> folders;
  std::vector<testing::FileSpec> files;
  for (std::uint32_t n = 0; n < 20; ++n) {
    folders.push_back({testing::idOf(4, n), crypto::Bytes(root.begin(), root.end()), "folder " + std::to_string(n)});
  }
  // 300 files over 20 folders put 15 in each, and with the folders make 320 entries, which are the
  // 320 records counted below. That is enough for more than one leaf page and so for an inner
  // page.
  for (std::uint32_t n = 0; n < 300; ++n) {
    files.push_back({testing::idOf(5, n), testing::idOf(4, n % 20), "file " + std::to_string(n), 1000 + n});
  }
  writer->writeTree(folders, files);
  const NativeCheckpoint checkpoint = service_.publish(*writer);
  ASSERT_TRUE(checkpoint.catalogHistory);
  service_.takeStorageLog();

  const NativeCollection collection = storage_->loadCollection(checkpoint);
  EXPECT_EQ(collection.entries.size(), 320u);
  EXPECT_EQ(collection.files().size(), 300u);
  EXPECT_EQ(collection.projection(), writer->projection());
  const auto cold = service_.takeStorageLog();
  // Root, 3 leaves and one inner page, 320 records and 300 manifests.
  EXPECT_EQ(cold.size(), 1u + 3u + 1u + 320u + 300u);
  EXPECT_TRUE(std::filesystem::exists(service_.installation().directory() / "metadata-ciphertext"));

  // Warm in memory: no transfer at all.
  EXPECT_EQ(storage_->loadCollection(checkpoint), collection);
  EXPECT_TRUE(service_.takeStorageLog().empty());

  // Warm on disk only: another process of the installation, the first
  // client gone.
  storage_.reset();
  auto another = service_.installation().openAnother(
      NativeAccountClient::Options{&service_.clock(), nullptr, nullptr});
  NativeStorageClient fresh(another->endpoint(), *another, service_.account().access(),
                            service_.installation().directory());
  // Confirms that the memory table starts empty, so the load below draws on the disk.
  EXPECT_EQ(fresh.metadataCache().memoryByteCount(), 0u);
  EXPECT_EQ(fresh.loadCollection(checkpoint), collection);
  EXPECT_TRUE(service_.takeStorageLog().empty());
}

TEST_F(StorageClientTest, TheDeletedStageFallsBackToTheReducedCollectionOnlyForNonNetworkFailures) {
  auto writer = service_.writer();
  writer->writeTree({}, {{testing::idOf(5, 1),
                          crypto::Bytes(writer->rootDirectoryID().begin(), writer->rootDirectoryID().end()), "a", 10}});
  const NativeCheckpoint checkpoint = service_.publish(*writer);
  // In this stage the service refuses the catalog's objects with 403. That is no network failure,
  // so loadCollection() asks the timeline, sees "deleted" and returns the collection built from
  // the checkpoint alone.
  service_.control("/dev/timeline", {{"account", service_.accountHex()}, {"stage", "deleted"}, {"endsAt", "1"},
                                     {"pausesAt", "1"}, {"freezesAt", "2"}, {"deletesAt", "3"}});
  EXPECT_EQ(storage_->loadCollection(checkpoint), NativeCollection::fromCheckpoint(checkpoint));

  // A network failure is never taken for a deleted account: the timeline is
  // not even asked.
  service_.takeStorageLog();
  // (The HTTP layer sends a request once more when a reused connection
  // closes before any answer.)
  service_.fault({{"path", "v3/transfer"}}, 2, {{"applyThen", "drop"}});
  EXPECT_THROW(storage_->loadCollection(checkpoint), TransportError);
  for (const auto& entry : service_.takeStorageLog()) EXPECT_NE(entry.value("purpose", ""), "timeline");

  // The timeline query failing too leaves the catalog's failure.
  service_.fault(kTimeline, 1, {{"status", 400}});
  // The 403 of the catalog read is reported, not the 400 of the timeline query: the second failure
  // does not hide the first.
  EXPECT_EQ(statusOf([&] { storage_->loadCollection(checkpoint); }), 403);

  // Frozen: metadata objects stay readable, no fallback needed.
  service_.control("/dev/timeline", {{"account", service_.accountHex()}, {"stage", "frozen"}, {"endsAt", "1"},
                                     {"pausesAt", "1"}, {"freezesAt", "2"}, {"deletesAt", "3"}});
  EXPECT_EQ(storage_->loadCollection(checkpoint).entries.size(), 1u);
}

TEST_F(StorageClientTest, AFailedCatalogReadWritesNothingToDisk) {
  auto writer = service_.writer();
  writer->writeTree({}, {{testing::idOf(5, 1),
                          crypto::Bytes(writer->rootDirectoryID().begin(), writer->rootDirectoryID().end()), "a", 10}});
  const NativeCheckpoint checkpoint = service_.publish(*writer);
  // The root arrives; the leaf page is not found.
  service_.control("/dev/fault", {{"match", {{"path", "v3/transfer"}}}, {"count", 1}, {"skip", 1},
                                  {"action", {{"status", 404}}}});
  EXPECT_EQ(statusOf([&] { storage_->loadCollection(checkpoint); }), 404);
  // Objects are written to disk once the whole catalog read has succeeded, so even the root that
  // did arrive leaves no trace there. The timeline does not say "deleted", hence the 404 stands.
  EXPECT_FALSE(std::filesystem::exists(service_.installation().directory() / "metadata-ciphertext"));
}

// ---- Reservations, publications and recovery settling ----

std::vector<std::string> purposes(const std::vector<json>& log) {
  // Lists the purposes in the order the requests arrived, so a test can compare a whole sequence.
  // An entry without a purpose becomes an empty string and still counts.
  std::vector<std::string> out;
  for (const auto& entry : log) out.push_back(entry.value("purpose", ""));
  return out;
}

TEST_F(StorageClientTest, ResultQueriesAskAgainWhileNotAdmittedAndRefuseBadPayloadsBeforeSending) {
  const NativeCheckpoint head = service_.client().refreshAccess(service_.account().access()).second;
  const auto attempt = service_.recoveryAttempt(wallSeconds() + 3600);
  const json result{{"purpose", "result"}};

  // The third query is answered truthfully: the publication was never sent, so it is "unseen" and
  // the result is empty. One more "not-admitted", as below, uses up the three queries and ends in
  // "uncertain".
  service_.fault(result, 2, {{"outcome", "not-admitted"}});
  EXPECT_FALSE(storage_->publicationResult(attempt.publicationPayload, head));
  EXPECT_EQ(service_.takeStorageLog().size(), 3u);
  service_.fault(result, 3, {{"outcome", "not-admitted"}});
  expectFailure([&] { storage_->publicationResult(attempt.publicationPayload, head); }, Kind::uncertain);
  EXPECT_EQ(service_.takeStorageLog().size(), 3u);

  // A statement has three leading elements before its fields, so a valid publication carries four
  // fields. Three fields give 6 elements and five give 8, one on either side of the required 7.
  for (const auto& fields : std::vector<std::vector<std::string>>{{"a", "b", "c"}, {"a", "b", "c", "d", "e"}}) {
    const std::string payload = NativeProfile::statement("riduve-publication-v1", "publish", fields);
    EXPECT_ANY_THROW(storage_->publicationResult(crypto::bytes_of(payload), head));
  }
  EXPECT_TRUE(service_.takeStorageLog().empty());
}

TEST_F(StorageClientTest, ACommittedAnswerMustNameTheAttemptsSizeAndCandidateExactly) {
  const NativeCheckpoint head = service_.client().refreshAccess(service_.account().access()).second;
  const std::uint64_t expiry = wallSeconds() + 3600;
  auto attempt = service_.recoveryAttempt(expiry);
  EXPECT_NO_THROW(attempt.validate());
  EXPECT_EQ(attempt.enrollmentExpiry(), expiry);
  auto recovery = service_.recoveryClient(service_.installation().directory() / "recovery");
  const auto publication = NativeProfile::parseStatement(attempt.publicationPayload, "riduve-publication-v1",
                                                         "publish", 7, 4096);
  // Built by hand in the order the check expects. Element 4 repeats the publication's own element
  // 4. The candidate's authority is named by its signed body digest but its catalog by SHA-256 of
  // the whole frame, so the two are not interchangeable.
  std::vector<std::string> committed{"riduve-state-v1",
                                     std::string(NativeProfile::productionOrigin),
                                     "outcome",
                                     "committed",
                                     publication[4],
                                     "0",
                                     service_.accountHex(),
                                     NativeProfile::hex(crypto::sha256(attempt.publicationPayload)),
                                     NativeProfile::hex(signedBodyDigest(attempt.candidate.authorityFrame)),
                                     NativeProfile::hex(crypto::sha256(attempt.candidate.catalogFrame))};
  EXPECT_NO_THROW(recovery->verifyRecoveryPublication(committed, attempt));
  // Element 5 is the size the attempt states; a difference of one byte is enough for refusal.
  committed[5] = "1";
  expectValidation([&] { recovery->verifyRecoveryPublication(committed, attempt); }, kClientUnit,
                   NativeStorageClient::kCommittedAnswer);

  // Only a recovery client commits or settles, before any request.
  expectValidation([&] { storage_->commitRecovery(attempt); }, kClientUnit, NativeStorageClient::kRecoveryClient);
  expectValidation([&] { storage_->settleRecovery(attempt); }, kClientUnit, NativeStorageClient::kRecoveryClient);
  EXPECT_TRUE(service_.takeStorageLog().empty());
}

// A recovery committed in full: reserved, its root put and published, after
// as many passes as the service asks for. The candidate becomes the head,
// settling finds it, and the recovered device reads the collection under the
// new epoch. A third unverified pass closes the upload and moves nothing.
TEST_F(StorageClientTest, ACommittedRecoveryBecomesTheHeadTheNewDeviceReads) {
  for (const int notVerified : {0, 2, 3}) {
    SCOPED_TRACE(std::to_string(notVerified) + " passes not verified");
    // A new service for each case, because a committed recovery moves the head and the next
    // attempt would stand on an outdated one.
    StorageService service;
    service.client().refreshAccess(service.account().access());
    const auto attempt = service.recoveryAttempt(wallSeconds() + 3600);
    auto recovery = service.recoveryClient(service.installation().directory() / "recovery");
    if (notVerified > 0) service.fault({{"purpose", "publish"}}, notVerified, {{"outcome", "not-verified"}});
    // Elements 5 and 6 of the reservation's answer carry nothing the
    // recovery checks.
    if (notVerified == 0) {
      service.fault({{"purpose", "prepare"}}, 1, {{"applyThen", "replace"}, {"element", 5}, {"value", "anything"}});
    }
    service.takeStorageLog();

    std::vector<std::string> expected{"prepare"};
    // One reservation, then one put and one publication per pass, with at most three passes. With
    // 0 refusals that is one pass; with 2 the third succeeds; with 3 the third is refused as well
    // and no fourth follows, so min(3, 2) + 1 = 3.
    for (int pass = 0; pass <= std::min(notVerified, 2); ++pass) expected.insert(expected.end(), {"put", "publish"});
    if (notVerified == 3) {
      EXPECT_THROW(recovery->commitRecovery(attempt), NativeUploadClosed);
      EXPECT_EQ(purposes(service.takeStorageLog()), expected);
      const auto state = service.control("/dev/state", {{"account", service.accountHex()}}).at("state");
      // The head is still the checkpoint the attempt started from.
      EXPECT_EQ(state.at("catalogDigest"), NativeProfile::hex(crypto::sha256(attempt.before.catalogFrame)));
      continue;
    }
    recovery->commitRecovery(attempt);
    EXPECT_EQ(purposes(service.takeStorageLog()), expected);

    const auto state = service.control("/dev/state", {{"account", service.accountHex()}}).at("state");
    EXPECT_EQ(state.at("catalogDigest"), NativeProfile::hex(crypto::sha256(attempt.candidate.catalogFrame)));
    EXPECT_EQ(state.at("epoch"), NativeProfile::decimal(attempt.access.epoch));
    EXPECT_EQ(state.at("total"), attempt.currentSize);

    // Settling after success asks for the result and returns the candidate, so it can be repeated
    // without harm to the commit.
    const auto settled = recovery->settleRecovery(attempt);
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->catalogFrame, attempt.candidate.catalogFrame);
    EXPECT_EQ(settled->authorityFrame, attempt.candidate.authorityFrame);

    // The recovered device works with the attempt's new access; its refresh must land on the
    // candidate.
    const auto [access, head] = service.client().refreshAccess(attempt.access);
    EXPECT_EQ(head.catalogFrame, attempt.candidate.catalogFrame);
    NativeStorageClient device(service.client().endpoint(), service.client(), access.copy(),
                               service.installation().directory());
    EXPECT_NO_THROW(device.loadCollection(head));
  }
}

// A commit whose reservation never arrived, settled by a session that began
// after the enrollment expired: a reservation said to be prepared is
// cancelled and the result asked once more.
TEST_F(StorageClientTest, ASettlementToldTheReservationIsPreparedCancelsItAndAsksAgain) {
  service_.client().refreshAccess(service_.account().access());
  const auto attempt = service_.recoveryAttempt(wallSeconds() - 1000);
  auto recovery = service_.recoveryClient(service_.installation().directory() / "recovery");
  service_.takeStorageLog();
  // The first result query is answered truthfully and the second is told "prepared". That answer
  // triggers the cancellation, and the query after it finds nothing published, so no checkpoint is
  // returned.
  service_.control("/dev/fault", {{"match", {{"purpose", "result"}}}, {"count", 1}, {"skip", 1},
                                  {"action", {{"outcome", "prepared"}}}});
  EXPECT_FALSE(recovery->settleRecovery(attempt));
  EXPECT_EQ(purposes(service_.takeStorageLog()), (std::vector<std::string>{"result", "result", "cancel", "result"}));
}

// A metadata-only revision of this device on the genesis head: a new root
// record and nothing else, reserved, put and published as the file-system
// extension does.
struct Revision {
  // The three parts must belong together: the operation id appears in both payloads, and the
  // publication names the digest of the reservation.
  crypto::Bytes operationID;
  crypto::Bytes prepare;
  crypto::Bytes publication;
  crypto::Bytes rootID, rootBytes;
};

// Builds the reservation and publication payloads for a revision on top of `head`, along with the
// root object to put in between. It sends nothing; the caller runs prepare, put and publish in
// that order.
Revision metadataRevision(StorageService& service, const NativeCheckpoint& head) {
  const std::string account = service.accountHex();
  const std::string change = NativeProfile::hex(NativeProfile::randomBytes(16));
  Revision revision;
  revision.operationID = NativeProfile::randomBytes(16);
  const std::string operation = NativeProfile::hex(revision.operationID);
  auto writer = service.writer();
  writer->writeTree({}, {});
  // The candidate catalog carries the same change id as the begin and publish statements below,
  // which ties the three together.
  const NativeCheckpoint candidate = writer->checkpoint([&](auto& elements) { elements[10] = change; });
  // Names the head being replaced by its authority and catalog digests, so the reservation holds
  // for that predecessor and no other.
  const std::string begin = NativeProfile::statement(
      "riduve-publication-v1", "begin",
      {account, operation, change, "metadata-only", NativeProfile::hex(signedBodyDigest(head.authorityFrame)),
       NativeProfile::hex(crypto::sha256(head.catalogFrame))});
  const auto bytesOf = [](const std::string& text) { return crypto::Bytes(text.begin(), text.end()); };
  const crypto::Bytes beginPackage =
      NativeProfile::pack(2, {bytesOf(begin), candidate.catalogFrame, writer->rootBytes(), writer->projection(),
                              crypto::Bytes(4, 0), crypto::Bytes{0}, crypto::Bytes{}});
  revision.prepare = NativeProfile::pack(
      6, {bytesOf(NativeProfile::statement("riduve-reservation-v1", "prepare", {account, operation})), beginPackage,
          bytesOf(NativeProfile::statement("riduve-transfer-v1", "plan", {account, operation, "5b5d"}))});
  // Has to come last: it includes SHA-256 of the finished reservation package, so changing a byte
  // of `prepare` afterwards would leave the publication naming another reservation.
  revision.publication = bytesOf(NativeProfile::statement(
      "riduve-publication-v1", "publish",
      {account, change, operation, NativeProfile::hex(crypto::sha256(revision.prepare))}));
  revision.rootID = writer->rootReference().id;
  revision.rootBytes = writer->rootBytes();
  return revision;
}

TEST_F(StorageClientTest, PutsAreAdmittedUnderTheTransferKeyOfTheCurrentPass) {
  const NativeCheckpoint& head = genesis();
  const Revision revision = metadataRevision(service_, head);
  const auto prepared = storage_->exchange("riduve-reservation-v1", "prepare", revision.prepare, head);
  ASSERT_EQ(prepared.size(), 11u);
  ASSERT_EQ(prepared[3], "prepared");

  // A spoiled catalog digest in the answer is refused; the put itself took
  // effect and is admitted again.
  service_.fault({{"purpose", "put"}}, 1, {{"applyThen", "replace"}, {"element", 8}, {"value", std::string(64, '0')}});
  expectValidation([&] { storage_->put(revision.rootBytes, revision.rootID, revision.operationID, head, 0); },
                   kClientUnit, NativeStorageClient::kPutAnswer);
  storage_->put(revision.rootBytes, revision.rootID, revision.operationID, head, 0);

  // "not-verified": the next pass takes attempt 1 and no longer attempt 0.
  service_.fault({{"purpose", "publish"}}, 1, {{"outcome", "not-verified"}});
  EXPECT_EQ(storage_->exchange("riduve-publication-v1", "publish", revision.publication, head).back(),
            "not-verified");
  EXPECT_EQ(statusOf([&] { storage_->put(revision.rootBytes, revision.rootID, revision.operationID, head, 0); }),
            400);
  storage_->put(revision.rootBytes, revision.rootID, revision.operationID, head, 1);
  const auto committed = storage_->exchange("riduve-publication-v1", "publish", revision.publication, head);
  ASSERT_EQ(committed.size(), 10u);
  EXPECT_EQ(committed[3], "committed");

  // The result query returns the committed answer; a cancel now is answered
  // "cancelled" and leaves the commit in place.
  EXPECT_EQ(storage_->publicationResult(revision.publication, head), committed);
  storage_->cancelReservation(revision.operationID, revision.prepare, head);
  EXPECT_EQ(storage_->publicationResult(revision.publication, head), committed);
  // A put of the closed operation is answered "closed".
  EXPECT_THROW(storage_->put(revision.rootBytes, revision.rootID, revision.operationID, head, 1), NativeUploadClosed);
}

// Another device publishes while a recovery stands on the old head: the
// reservation is answered "closed", and settling finds nothing to report.
TEST_F(StorageClientTest, ARecoveryThatLostTheRaceSettlesWithNoCollectionAndNoError) {
  // Keeps the head from before the race, to check that the attempts stand on it and that the other
  // device's publication really moved it.
  const NativeCheckpoint before = service_.client().refreshAccess(service_.account().access()).second;
  // Both attempts stand on the head before the other device publishes.
  const auto expired = service_.recoveryAttempt(wallSeconds() - 1000);
  const auto live = service_.recoveryAttempt(wallSeconds() + 3600);
  ASSERT_EQ(expired.before.catalogFrame, before.catalogFrame);
  auto writer = service_.writer();
  writer->writeTree({}, {});
  const NativeCheckpoint moved = service_.publish(*writer);
  ASSERT_NE(moved.catalogFrame, before.catalogFrame);

  auto recovery = service_.recoveryClient(service_.installation().directory() / "recovery");
  // The enrollment expired before the session began: the reservation's
  // state is asked, found never seen, and nothing is cancelled.
  service_.takeStorageLog();
  EXPECT_THROW(recovery->commitRecovery(expired), NativeUploadClosed);
  EXPECT_FALSE(recovery->settleRecovery(expired));
  // The first request comes from commitRecovery(), the two queries from settleRecovery(). Nothing
  // is cancelled for the expired enrollment.
  EXPECT_EQ(purposes(service_.takeStorageLog()), (std::vector<std::string>{"prepare", "result", "result"}));

  // A live enrollment: the refused reservation is cancelled, its answer
  // naming the predecessor the recovery stood on, and asked again.
  EXPECT_THROW(recovery->commitRecovery(live), NativeUploadClosed);
  EXPECT_FALSE(recovery->settleRecovery(live));
  EXPECT_EQ(purposes(service_.takeStorageLog()), (std::vector<std::string>{"prepare", "result", "cancel", "result"}));

  // A cancel of an operation the service never saw, against the old head,
  // is answered with the new head's catalog: refused.
  expectValidation([&] { cancelUnknown(*storage_); }, kClientUnit, NativeStorageClient::kCancelAnswer);
}

}  // namespace
}  // namespace riduve

// Sync and refresh through the journal's one task slot, the refresh loop,
// the retry task's back-off, the quit pause and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "extension/journal/journal.h"
#include "extension/journal/journal_background.h"
#include "extension/journal/journal_state.h"
#include "extension/journal/testing/boundary_gate.h"
#include "extension/journal/testing/journal_fixture.h"
#include "platform/http/transport_error.h"
#include "platform/log/log.h"
#include "platform/runtime/task.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/read_deadline.h"
#include "shared/foundation/signed_http.h"
#include "shared/foundation/storage_body_observation.h"
#include "shared/foundation/transfer_budget.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/test_support.h"
#include "shared/fs/journal_store.h"

namespace riduve {

// What the tests read of the journal's background state.
struct NativeFSJournalProbe {
  static bool retrying(const NativeFSJournal& journal) {
    const std::lock_guard lock(journal.mutex_);
    return journal.background_.retrying_.has_value();
  }
  static bool refreshing(const NativeFSJournal& journal) {
    const std::lock_guard lock(journal.mutex_);
    return journal.background_.refreshing_.has_value();
  }
  static bool uploading(const NativeFSJournal& journal) {
    const std::lock_guard lock(journal.mutex_);
    return journal.background_.uploading_.has_value();
  }
  static bool timelineRead(const NativeFSJournal& journal) {
    const std::lock_guard lock(journal.mutex_);
    return journal.state_.observed().timelineRead.has_value();
  }
};

namespace {

using namespace std::chrono_literals;
using riduve::testing::errnoOf;
using riduve::testing::expectFailure;
using Probe = NativeFSJournalProbe;
constexpr std::string_view kRefreshSleeper = NativeFSJournal::kRefreshSleeper;
constexpr std::string_view kRetrySleeper = NativeFSJournal::kRetrySleeper;

// Waits for a state that another thread brings about and that has nothing
// to wait on; it never depends on how long that takes. False when the
// state has not come after far longer than any passing run needs.
template <class Predicate>
[[nodiscard]] bool eventually(Predicate holds) {
  const auto bound = std::chrono::steady_clock::now() + ManualClock::kPatience;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::yield();
  }
  return true;
}

class JournalBackground : public riduve::testing::JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    // Sleeps block until the test moves the clock.
    journal_ = std::make_shared<NativeFSJournal>(context(), hooks(), blocking_);
    remote_->usage = NativeUsage{100, 5, 5000, std::nullopt};
  }

  int usageReads() {
    const std::lock_guard lock(remote_->mutex);
    return remote_->usageReads;
  }
  int timelineReads() {
    const std::lock_guard lock(remote_->mutex);
    return remote_->timelineReads;
  }

  // The sleeps of the retry task, in seconds.
  std::vector<long> retrySleeps() const {
    std::vector<long> seconds;
    for (const Duration sleep : blocking_.sleeps(kRetrySleeper)) {
      seconds.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(sleep).count()));
    }
    return seconds;
  }

  std::uint64_t createFile(const std::string& name) {
    return journal_->create(name, false, NativeFSJournal::kRootID, 0644).id;
  }

  // Every usage request fails with `error` (none: answers again).
  void failWith(std::exception_ptr error) {
    const std::lock_guard lock(remote_->mutex);
    remote_->usageFailure = std::move(error);
  }
  // Every sync fails at admission, when it asks for the account's usage.
  void failSyncs(bool failing) {
    failWith(failing ? std::make_exception_ptr(NativeStorageFailure(NativeStorageFailure::Case::busy)) : nullptr);
  }

  // Waits until `sleeper` (the refresh loop or the retry task) asks for
  // its next sleep, and is parked in it.
  void awaitSleep(std::string_view sleeper) { blocking_.waitForSleeps(sleeper, ++asked_[sleeper]); }

  // Starts the background work over a pending file whose syncs fail, and
  // waits for the retry task's first 1 s and the refresh loop's 10 s after
  // its first pass. Returns the file.
  std::uint64_t startFailingRetries() {
    const std::uint64_t id = createFile("new.txt");
    failSyncs(true);
    journal_->startBackgroundWork();
    awaitSleep(kRetrySleeper);
    awaitSleep(kRefreshSleeper);
    return id;
  }
  // Moves the clock to `instant` after the start.
  void moveTo(Duration instant) {
    blocking_.advance(instant - at_);
    at_ = instant;
  }
  // Moves the clock to `instant`, the end of a sleep of `sleeper`, and
  // waits until it sleeps again.
  void passAt(Duration instant, std::string_view sleeper) {
    moveTo(instant);
    awaitSleep(sleeper);
  }

  // Starts the background work over a new pending file (holding
  // `content`) whose every sync fails as set up, and follows the passes up
  // to 24 s: the retry task never goes away and its sleeps back off to 8 s.
  void expectBackOffWhileFailing(const crypto::Bytes& content = {}) {
    const std::uint64_t id = createFile("new.txt");
    if (!content.empty()) journal_->write(id, 0, content);
    journal_->startBackgroundWork();
    awaitSleep(kRetrySleeper);
    awaitSleep(kRefreshSleeper);
    const std::pair<Duration, std::string_view> passes[] = {
        {1s, kRetrySleeper},    {2s, kRetrySleeper},  {4s, kRetrySleeper},    {8s, kRetrySleeper},
        {10s, kRefreshSleeper}, {16s, kRetrySleeper}, {20s, kRefreshSleeper}, {24s, kRetrySleeper}};
    for (const auto& [instant, sleeper] : passes) {
      passAt(instant, sleeper);
      ASSERT_TRUE(Probe::retrying(*journal_)) << "no pass scheduled after " << instant.count() << " s";
    }
    EXPECT_EQ(retrySleeps(), (std::vector<long>{1, 1, 2, 4, 8, 8, 8}));
  }

  ManualClock blocking_{ManualClock::Mode::block};
  Duration at_ = 0s;
  std::map<std::string_view, std::size_t> asked_;  // sleeps waited for, by sleeper
};

// ---- Sync and refresh ------------------------------------------------------

TEST_F(JournalBackground, SyncAndRefreshRefuseWhilePausedAndOnceStopped) {
  auto& journal = *journal_;
  journal.pauseForQuit();
  EXPECT_EQ(errnoOf([&] { journal.sync(); }), EBUSY);
  EXPECT_EQ(errnoOf([&] { journal.refresh(true); }), EBUSY);
  journal.resumeQuit();
  EXPECT_FALSE(journal.quitPaused());
  journal.refresh(false);
  EXPECT_EQ(usageReads(), 1);

  journal.stop();
  EXPECT_EQ(errnoOf([&] { journal.sync(); }), EBADF);
  EXPECT_EQ(errnoOf([&] { journal.refresh(true); }), EBADF);
  journal.resumeQuit();  // a stopped journal stays paused
  EXPECT_TRUE(journal.quitPaused());
  // Refusals are no failures of the service.
  EXPECT_FALSE(journal.lastFailure().has_value());
  EXPECT_EQ(usageReads(), 1);
}

TEST_F(JournalBackground, ARefreshReadsUsageAndAForcedOneReadsTheTimelineAgain) {
  auto& journal = *journal_;
  journal.refresh(false);
  EXPECT_EQ(usageReads(), 1);
  EXPECT_EQ(timelineReads(), 1);
  EXPECT_TRUE(journal.lastRefresh().has_value());
  journal.refresh(false);  // same usage, within the timeline's pacing
  EXPECT_EQ(usageReads(), 2);
  EXPECT_EQ(timelineReads(), 1);
  journal.refresh(true);
  EXPECT_EQ(timelineReads(), 2);
  EXPECT_FALSE(Probe::uploading(journal));
}

TEST_F(JournalBackground, RefreshFailuresAreRecordedAndOnlyServiceAnswersReadTheTimeline) {
  struct Row {
    const char* what;
    std::exception_ptr error;
    const char* word;
    int timelineReads;  // read after the failure
  };
  const Row rows[] = {
      {"service refusal", std::make_exception_ptr(NativeStorageFailure(NativeStorageFailure::Case::maintenance)),
       "maintenance", 1},
      {"transport", std::make_exception_ptr(TransportError(TransportError::Code::timedOut)), "network", 0},
  };
  auto& journal = *journal_;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    failWith(row.error);
    const int before = timelineReads();
    EXPECT_ANY_THROW(journal.refresh(true));
    EXPECT_EQ(journal.lastFailure(), row.word);
    EXPECT_EQ(timelineReads(), before + row.timelineReads);
    EXPECT_FALSE(Probe::uploading(journal));  // the slot is free again
  }
  failWith(nullptr);
  journal.refresh(false);
  EXPECT_FALSE(journal.lastFailure().has_value());
}

// A file that changed while its upload was prepared (a program appending
// with an fsync each time) fails that pass, but is no failure to show:
// status and unmount would blame the service for it.
TEST_F(JournalBackground, AFileChangedWhileItsUploadWasPreparedRecordsNoFailure) {
  auto& journal = *journal_;
  createFile("new.txt");
  failWith(std::make_exception_ptr(PosixError(EAGAIN, "entry changed")));
  EXPECT_ANY_THROW(journal.sync());
  EXPECT_FALSE(journal.lastFailure().has_value());
}

TEST_F(JournalBackground, OnADeletedStorageARefreshFailingAtTheServiceResetsTheStorageInstead) {
  auto& journal = *journal_;
  {
    const std::lock_guard lock(remote_->mutex);
    remote_->timeline.stage = NativeStorageTimeline::Stage::deleted;
    remote_->commit = [](const NativePreparedMutation& attempt, const std::function<void(double)>&) {
      return NativePublication{NativePublication::Kind::committed,
                               NativeCollection::fromJson(attempt.expectedCollection)};
    };
  }
  const auto commits = [&] {
    const std::lock_guard lock(remote_->mutex);
    return remote_->commits;
  };
  // The refresh's usage request fails once; the reset's own succeeds.
  std::exception_ptr once;
  remote_->duringUsage = [&](const NativeCheckpoint&) {
    if (const std::exception_ptr error = std::exchange(once, nullptr)) std::rethrow_exception(error);
  };
  // A transport failure is thrown at once: nothing tells the storage is gone.
  once = std::make_exception_ptr(TransportError(TransportError::Code::timedOut));
  EXPECT_THROW(journal.refresh(false), TransportError);
  EXPECT_EQ(commits(), 0);
  // A failure answered by the service gives way to the reset.
  once = std::make_exception_ptr(NativeStorageFailure(NativeStorageFailure::Case::maintenance));
  EXPECT_NO_THROW(journal.refresh(false));
  EXPECT_EQ(commits(), 1);  // the begin revision of the new storage
}

TEST_F(JournalBackground, AForcedRefreshJoiningARunningRefreshStillMakesItReadTheTimeline) {
  auto& journal = *journal_;
  journal.refresh(false);  // the timeline is read, and paced from now on
  ASSERT_TRUE(Probe::timelineRead(journal));
  const int usage = usageReads(), timelines = timelineReads();

  remote_->hold();
  Task<> running = startTask([&] { journal.refresh(false); });
  remote_->waitForParked(1);  // inside the refresh task's reconciliation
  Task<> forced = startTask([&] { journal.refresh(true); });
  ASSERT_TRUE(eventually([&] { return !Probe::timelineRead(journal); })) << "the forced refresh never joined";
  remote_->release();
  running.join();
  forced.join();

  EXPECT_EQ(usageReads(), usage + 1);  // one task ran, the forced call joined it
  EXPECT_EQ(timelineReads(), timelines + 1);
  EXPECT_FALSE(Probe::uploading(journal));
}

TEST_F(JournalBackground, ARefreshDuringAnUploadJoinsItAndGetsItsFailureUnchanged) {
  auto& journal = *journal_;
  journal.refresh(false);
  const auto refreshed = journal.lastRefresh();
  createFile("new.txt");  // its upload fails: the service takes no commit

  remote_->hold();
  Task<> uploading = startTask([&] { journal.sync(); });
  remote_->waitForParked(1);
  Task<> refreshing = startTask([&] { journal.refresh(true); });
  ASSERT_TRUE(eventually([&] { return !Probe::timelineRead(journal); })) << "the refresh never joined";
  remote_->release();
  EXPECT_THROW(uploading.join(), std::runtime_error);
  EXPECT_THROW(refreshing.join(), std::runtime_error);
  EXPECT_EQ(journal.lastRefresh(), refreshed);  // joining sets nothing
  EXPECT_EQ(journal.lastFailure(), "unavailable");
  EXPECT_FALSE(Probe::uploading(journal));
}

// A settling sync that finds a refresh under way waits for it, and the
// refresh's failure that a later pass may clear (here a view the account
// moved past, as another installation's publications make it) is no
// success of the sync's: with nothing of its own to publish, it still
// passes itself, and ends once a pass of its own succeeds.
TEST_F(JournalBackground, ASettlingSyncThatJoinsAFailingRefreshPassesItselfUntilAPassSucceeds) {
  riduve::testing::BoundaryGate joined("sync-joined");
  auto hooks = this->hooks();
  hooks.boundary = [&joined](std::string_view label) { joined.meet(label); };
  journal_.reset();
  journal_ = std::make_shared<NativeFSJournal>(context(), std::move(hooks), blocking_);
  auto& journal = *journal_;
  // Nothing is left to publish, nor to retire.
  journal.sync();
  // From here on the account has moved on; the refresh's head check waits
  // until the sync has joined it.
  std::atomic<int> checks = 0;
  std::atomic<bool> moved = true;
  std::latch refreshChecking(1), refreshFails(1);
  {
    const std::lock_guard lock(remote_->mutex);
    remote_->current = [&](const NativeCheckpoint&) -> bool {
      if (++checks == 1) {
        refreshChecking.count_down();
        refreshFails.wait();
      }
      if (moved) throw NativeFailure::unavailable();
      return true;
    };
  }

  Task<> refreshing = startTask([&] { journal.refresh(false); });
  refreshChecking.wait();
  Task<> syncing = startTask([&] { journal.syncSettling(); });
  joined.awaitReached();
  joined.open();
  refreshFails.count_down();
  expectFailure([&] { refreshing.join(); }, NativeFailure::Kind::unavailable);

  // Its own pass meets the same failure and waits 1 s for the next.
  ASSERT_TRUE(eventually([&] {
    return syncing.outcome().done() || !blocking_.sleeps(NativeFSJournal::kSettleSleeper).empty();
  }));
  ASSERT_FALSE(syncing.outcome().done()) << "the sync ended on the refresh's failure without a pass of its own";
  EXPECT_EQ(checks, 2);
  moved = false;
  blocking_.advance(1s);
  EXPECT_NO_THROW(syncing.join());
  EXPECT_EQ(checks, 3);
}

// ---- Background work -------------------------------------------------------

TEST_F(JournalBackground, RetriesBackOffOverFailingSyncsAndStartAfreshAfterAnIdlePass) {
  auto& journal = *journal_;
  const std::uint64_t id = startFailingRetries();
  // Failing retry passes at 1, 2, 4, 8, 16 and 24 s; refresh passes at 10
  // and 20 s.
  const std::pair<Duration, std::string_view> passes[] = {
      {1s, kRetrySleeper},  {2s, kRetrySleeper},   {4s, kRetrySleeper},  {8s, kRetrySleeper},
      {10s, kRefreshSleeper}, {16s, kRetrySleeper}, {20s, kRefreshSleeper}, {24s, kRetrySleeper}};
  for (const auto& [instant, sleeper] : passes) passAt(instant, sleeper);
  EXPECT_EQ(retrySleeps(), (std::vector<long>{1, 1, 2, 4, 8, 8, 8}));
  EXPECT_EQ(journal.lastFailure(), "unavailable");

  // With nothing left, the pass at 32 s ends the task.
  journal.remove(id, "new.txt", NativeFSJournal::kRootID);
  journal.pruneContentDirectories();
  ASSERT_FALSE(journal.hasPendingWork());
  passAt(30s, kRefreshSleeper);
  moveTo(32s);
  ASSERT_TRUE(eventually([&] { return !Probe::retrying(journal); })) << "the retry task never ended";

  // The next change schedules a new task, whose back-off starts again.
  createFile("next.txt");
  EXPECT_TRUE(Probe::retrying(journal));
  awaitSleep(kRetrySleeper);
  passAt(33s, kRetrySleeper);
  const std::vector<long> last = retrySleeps();
  EXPECT_EQ(std::vector<long>(last.end() - 2, last.end()), (std::vector<long>{1, 1}));
}

// A request that timed out (the transport gave up, or the service answered
// after the request's expiry) is a failure like any other: while the change
// is pending the retry task stays scheduled and backs off, and the refresh
// loop keeps its 10 s.
TEST_F(JournalBackground, RetriesAfterATimedOutUsageRequestFollowTheBackOff) {
  failWith(std::make_exception_ptr(TransportError(TransportError::Code::timedOut)));
  expectBackOffWhileFailing();
  EXPECT_EQ(journal_->lastFailure(), "network");
}

TEST_F(JournalBackground, RetriesAfterATimedOutCommitFollowTheBackOff) {
  {
    const std::lock_guard lock(remote_->mutex);
    remote_->commit = [](const NativePreparedMutation&, const std::function<void(double)>&) -> NativePublication {
      throw TransportError(TransportError::Code::timedOut);
    };
  }
  expectBackOffWhileFailing();
  EXPECT_TRUE(journal_->state().prepared);  // kept for the next pass to settle
}

// A request that waited so long (in the machine's queues or the service's)
// that the service checked it after its expiry is refused with 401. That
// says nothing against the device: the next request is signed afresh, with
// a new expiry and, when the session ran out meanwhile, a renewed session.
// So the retry task backs off as after any failure and never stops while
// the change is pending, and the refusal is not taken for a refused device.
struct ExpiredRequestRow {
  const char* what;
  const char* path;  // where the service refused the request
  bool atCommit;     // refused at the commit (a put); else at the usage request
};

class JournalBackgroundExpiredRequest : public JournalBackground,
                                        public ::testing::WithParamInterface<ExpiredRequestRow> {};

TEST_P(JournalBackgroundExpiredRequest, RetriesFollowTheBackOff) {
  const ExpiredRequestRow& row = GetParam();
  const auto refused = std::make_exception_ptr(NativeSignedHTTP::Status(row.path, 401));
  if (row.atCommit) {
    const std::lock_guard lock(remote_->mutex);
    remote_->commit = [refused](const NativePreparedMutation&, const std::function<void(double)>&)
        -> NativePublication { std::rethrow_exception(refused); };
  } else {
    failWith(refused);
  }
  expectBackOffWhileFailing();
  EXPECT_EQ(journal_->lastFailure(), "unavailable");
  EXPECT_FALSE(journal_->authenticationRejected());
  EXPECT_EQ(journal_->state().prepared.has_value(), row.atCommit);
}

INSTANTIATE_TEST_SUITE_P(Rows, JournalBackgroundExpiredRequest,
                         ::testing::Values(ExpiredRequestRow{"usage", "v3/control", false},
                                           ExpiredRequestRow{"put", "v3/transfer", true}),
                         [](const ::testing::TestParamInfo<ExpiredRequestRow>& info) {
                           return std::string(info.param.what);
                         });

// The retry task and the refresh loop are tasks of their own. The thread
// that starts them may be serving a read (its deadlines, its body observer
// bound) or run a pass itself (the background flag): none of it may follow
// them into every later pass, where a deadline long expired fails each
// admission that has to wait, without anything being sent.
TEST_F(JournalBackground, BackgroundPassesInheritNothingFromTheThreadThatScheduledThem) {
  struct Seen {
    std::size_t deadlines;
    bool observed;
    bool background;
  };
  std::mutex seenMutex;
  std::vector<Seen> seen;
  remote_->duringUsage = [&](const NativeCheckpoint&) {
    const std::lock_guard lock(seenMutex);
    seen.push_back({NativeReadDeadline::active().get().size(), bool(NativeStorageBodyObservation::observer().get()),
                    NativeTransferBudget::backgroundRead().get()});
  };
  failSyncs(true);
  {
    const auto expired = std::make_shared<NativeReadDeadline>(0s, 0s, false, blocking_);
    const TaskLocal<NativeReadDeadline::List>::Scope deadlines(NativeReadDeadline::active(), {expired});
    const TaskLocal<NativeStorageBodyObservation::Observer>::Scope observing(
        NativeStorageBodyObservation::observer(), [](const NativeStorageBodyObservation::Event&) {});
    journal_->startBackgroundWork();  // the refresh loop
    createFile("new.txt");            // the retry task
  }
  awaitSleep(kRefreshSleeper);  // after the loop's first pass
  awaitSleep(kRetrySleeper);
  passAt(1s, kRetrySleeper);  // the retry task's first pass
  const std::lock_guard lock(seenMutex);
  ASSERT_EQ(seen.size(), 2u);  // one usage request each
  for (const Seen& pass : seen) {
    EXPECT_EQ(pass.deadlines, 0u);
    EXPECT_FALSE(pass.observed);
    EXPECT_TRUE(pass.background);  // bound by the pass itself
  }
}

// The upload's read-back of what it committed is a ranged transfer, which
// times out like any other. The pass fails after the commit, and while the
// service stays slow (the next passes' questions about the attempt time out
// too) the retry task stays scheduled and backs off, keeping the attempt.
TEST_F(JournalBackground, RetriesAfterATimedOutReadBackFollowTheBackOff) {
  const auto timedOut = std::make_exception_ptr(TransportError(TransportError::Code::timedOut));
  {
    const std::lock_guard lock(remote_->mutex);
    auto served = std::make_shared<std::optional<NativeCollection>>();
    remote_->commit = [served](const NativePreparedMutation& attempt, const std::function<void(double)>&) {
      *served = NativeCollection::fromJson(attempt.expectedCollection);
      return NativePublication{NativePublication::Kind::committed, **served};
    };
    remote_->collection = [served](const NativeCheckpoint&) { return served->value(); };
    remote_->snapshot = [timedOut](const NativeCheckpoint&) -> NativeAccountSnapshot {
      std::rethrow_exception(timedOut);
    };
  }
  reader_->failWith(timedOut);
  expectBackOffWhileFailing(crypto::Bytes(3000, 0x5a));
  EXPECT_EQ(reader_->calls().size(), 1u);  // the first pass read back, and timed out
  EXPECT_EQ(journal_->lastFailure(), "network");
  EXPECT_TRUE(journal_->state().prepared);
}

TEST_F(JournalBackground, ASuccessfulSyncResetsTheBackOff) {
  auto& journal = *journal_;
  const std::uint64_t id = startFailingRetries();
  for (const Duration instant : {1s, 2s, 4s}) passAt(instant, kRetrySleeper);
  EXPECT_EQ(retrySleeps(), (std::vector<long>{1, 1, 2, 4}));

  // The pass at 8 s publishes what is left (the removal) and succeeds.
  journal.remove(id, "new.txt", NativeFSJournal::kRootID);
  failSyncs(false);
  moveTo(8s);
  ASSERT_TRUE(eventually([&] { return !Probe::retrying(journal); })) << "the retry task never ended";
  EXPECT_FALSE(journal.hasPendingWork());
  EXPECT_FALSE(journal.lastFailure().has_value());

  // A failure after the success waits 1 s again, not twice the last delay.
  failSyncs(true);
  createFile("next.txt");
  awaitSleep(kRetrySleeper);
  passAt(9s, kRetrySleeper);
  EXPECT_EQ(retrySleeps(), (std::vector<long>{1, 1, 2, 4, 1, 1}));
}

// During an outage every pass fails the same way: the log says so once,
// and once more when a pass gets through, whatever the failure is (the
// service out of reach, a 5xx after the client's three sends, an answer
// the service could not give, a disk that cannot read).
struct RetriedFailureRow {
  const char* what;
  std::exception_ptr failure;
};

class JournalBackgroundRetriedFailure : public JournalBackground,
                                        public ::testing::WithParamInterface<RetriedFailureRow> {};

TEST_P(JournalBackgroundRetriedFailure, IsLoggedWhenItStartsAndWhenItClears) {
  auto& journal = *journal_;
  Logger::configure("riduve-journal-test", true);
  ::testing::internal::CaptureStderr();
  failWith(GetParam().failure);
  const std::uint64_t id = createFile("new.txt");
  journal.startBackgroundWork();
  awaitSleep(kRetrySleeper);
  awaitSleep(kRefreshSleeper);
  for (const Duration instant : {1s, 2s, 4s}) passAt(instant, kRetrySleeper);
  journal.remove(id, "new.txt", NativeFSJournal::kRootID);
  failWith(nullptr);
  moveTo(8s);
  ASSERT_TRUE(eventually([&] { return !Probe::retrying(journal); })) << "the retry task never ended";
  const std::string log = ::testing::internal::GetCapturedStderr();

  auto count = [&](const std::string& line) {
    std::size_t found = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++found;
    return found;
  };
  const std::string failure = describeFailure(GetParam().failure);
  EXPECT_EQ(count("upload failing, retrying: " + failure + "\n"), 1u) << log;
  EXPECT_EQ(count("upload works again after 3 failed attempts: " + failure + "\n"), 1u) << log;
  EXPECT_EQ(count("Exception escaped"), 0u) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, JournalBackgroundRetriedFailure,
    ::testing::Values(
        RetriedFailureRow{"serviceOutOfReach",
                          std::make_exception_ptr(TransportError(TransportError::Code::cannotConnectToHost))},
        RetriedFailureRow{"serverError", std::make_exception_ptr(NativeSignedHTTP::Status("v3/control", 503))},
        RetriedFailureRow{"answerUncertain", std::make_exception_ptr(NativeFailure::uncertain())},
        RetriedFailureRow{"diskCannotRead", std::make_exception_ptr(PosixError(EIO, "read"))}),
    [](const ::testing::TestParamInfo<RetriedFailureRow>& info) { return std::string(info.param.what); });

// ---- Settling syncs ----------------------------------------------------------

// A sync that somebody waits for does not hand over at once what a later
// pass may settle by itself (the account moved on under the pass, the
// service busy, an answer not known yet): it passes again after 1, 2, 4,
// 8, 8, ... s until it succeeds, its failure is final, or the next pass
// would start more than a minute after it began. Here each pass fails
// where it first asks the service, at the head check.
TEST_F(JournalBackground, ASettlingSyncPassesAgainUntilItsFailureIsFinalOrTheBoundPasses) {
  struct Row {
    const char* what;
    std::exception_ptr failure;
    int failingPasses;  // -1: every pass
    std::vector<long> sleeps;
  };
  const Row rows[] = {
      {"a view the account moved past", std::make_exception_ptr(NativeFailure::unavailable()), 1, {1}},
      {"the service busy", std::make_exception_ptr(NativeStorageFailure(NativeStorageFailure::Case::busy)), 2,
       {1, 2}},
      {"an answer never known", std::make_exception_ptr(NativeFailure::uncertain()), -1,
       {1, 2, 4, 8, 8, 8, 8, 8, 8}},
      {"a check that fired", std::make_exception_ptr(NativeFailure::validation("Test", 1)), -1, {}},
      {"a disk that cannot read", std::make_exception_ptr(PosixError(EIO, "read")), -1, {}},
  };
  // Sleeps pass at once on the fixture's advancing clock.
  auto& journal = open();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int failing = row.failingPasses;
    {
      const std::lock_guard lock(remote_->mutex);
      remote_->current = [&failing, failure = row.failure](const NativeCheckpoint&) {
        if (failing == 0) return true;
        if (failing > 0) --failing;
        std::rethrow_exception(failure);
      };
    }
    const std::size_t before = clock_.sleeps(NativeFSJournal::kSettleSleeper).size();
    std::exception_ptr thrown;
    try {
      journal.syncSettling();
    } catch (...) {
      thrown = std::current_exception();
    }
    if (row.failingPasses >= 0) {
      EXPECT_FALSE(thrown) << describeFailure(thrown);
    } else {
      EXPECT_EQ(describeFailure(thrown), describeFailure(row.failure));
    }
    std::vector<long> sleeps;
    const auto all = clock_.sleeps(NativeFSJournal::kSettleSleeper);
    for (std::size_t i = before; i < all.size(); ++i) {
      sleeps.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(all[i]).count()));
    }
    EXPECT_EQ(sleeps, row.sleeps);
    const std::lock_guard lock(remote_->mutex);
    remote_->current = nullptr;
  }
}

// A quit pause does not wait for a settling sync's next pass: the sync
// hands over its last failure at once.
TEST_F(JournalBackground, AQuitPauseEndsASettlingSyncsWaitWithItsLastFailure) {
  auto& journal = *journal_;
  {
    const std::lock_guard lock(remote_->mutex);
    remote_->current = [](const NativeCheckpoint&) -> bool { throw NativeFailure::uncertain(); };
  }
  Task<> syncing = startTask([&] { journal.syncSettling(); });
  blocking_.waitForSleeps(NativeFSJournal::kSettleSleeper, 1);
  journal.pauseForQuit();
  expectFailure([&] { syncing.join(); }, NativeFailure::Kind::uncertain);
  EXPECT_EQ(blocking_.sleeps(NativeFSJournal::kSettleSleeper).size(), 1u);
}

TEST_F(JournalBackground, ScheduleRetryStartsATaskOnlyWhenEnabledUnpausedAndNeeded) {
  auto& journal = *journal_;
  // Nothing pending: starting the background work starts the loop only.
  journal.startBackgroundWork();
  EXPECT_TRUE(Probe::refreshing(journal));
  EXPECT_FALSE(Probe::retrying(journal));
  journal.pauseForQuit();
  EXPECT_FALSE(Probe::refreshing(journal));
  createFile("paused.txt");  // persisted while paused: only waits
  journal.scheduleRetry();
  EXPECT_FALSE(Probe::retrying(journal));
  journal.resumeQuit();
  EXPECT_TRUE(Probe::refreshing(journal));
  EXPECT_TRUE(Probe::retrying(journal));
  journal.scheduleRetry();  // one task at a time
  journal.stop();
  EXPECT_FALSE(Probe::retrying(journal));
  EXPECT_FALSE(Probe::refreshing(journal));
  journal.startBackgroundWork();
  journal.scheduleRetry();
  EXPECT_FALSE(Probe::retrying(journal));
  EXPECT_FALSE(Probe::refreshing(journal));
}

TEST_F(JournalBackground, WithoutStartedBackgroundWorkNoChangeOrResumeStartsATask) {
  auto& journal = *journal_;
  createFile("new.txt");
  journal.scheduleRetry();
  EXPECT_FALSE(Probe::retrying(journal));
  journal.resumeQuit();  // without a pause
  journal.pauseForQuit();
  journal.resumeQuit();  // never mounted
  EXPECT_FALSE(journal.quitPaused());
  EXPECT_FALSE(Probe::refreshing(journal));
  EXPECT_FALSE(Probe::retrying(journal));
  EXPECT_EQ(usageReads(), 0);
}

TEST_F(JournalBackground, PauseCancelsTheRunningTaskAndReturnsOnlyAfterItEnded) {
  struct Row {
    const char* what;
    std::function<void(NativeFSJournal&)> run;
  };
  const Row rows[] = {
      {"refresh", [](NativeFSJournal& journal) { journal.refresh(false); }},
      {"upload", [](NativeFSJournal& journal) { journal.sync(); }},
  };
  createFile("new.txt");  // something to upload
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto& journal = *journal_;
    // The first question either task asks once it is let go.
    std::atomic<int> cancelledCalls{0};
    const auto note = [&](const NativeCheckpoint&) {
      if (isCancelled()) ++cancelledCalls;
    };
    remote_->current = [note](const NativeCheckpoint& at) {
      note(at);
      return true;
    };
    remote_->duringUsage = note;
    remote_->hold();
    Task<> running = startTask([&] {
      try {
        row.run(journal);
      } catch (...) {
        // Whatever the cancelled pass ends with.
      }
    });
    remote_->waitForParked(1);
    Task<> pausing = startTask([&] { journal.pauseForQuit(); });
    ASSERT_TRUE(eventually([&] { return journal.quitPaused(); })) << "the pause never began";
    EXPECT_FALSE(pausing.done());  // the task still runs
    remote_->release();
    pausing.join();
    EXPECT_GE(cancelledCalls, 1);
    running.join();  // its caller answers for the ended task
    EXPECT_FALSE(Probe::uploading(journal));
    journal.resumeQuit();
  }
}

TEST_F(JournalBackground, ResumeRestartsTheLoopAndTheRetryTaskOfAMountedJournal) {
  auto& journal = *journal_;
  createFile("new.txt");
  journal.startBackgroundWork();
  awaitSleep(kRetrySleeper);
  awaitSleep(kRefreshSleeper);
  const int usage = usageReads();
  journal.pauseForQuit();
  EXPECT_FALSE(Probe::refreshing(journal));
  EXPECT_FALSE(Probe::retrying(journal));
  journal.resumeQuit();
  EXPECT_TRUE(Probe::refreshing(journal));
  EXPECT_TRUE(Probe::retrying(journal));
  // A refresh at once, then the loop's 10 s; the retry task's 1 s.
  awaitSleep(kRefreshSleeper);
  awaitSleep(kRetrySleeper);
  EXPECT_EQ(usageReads(), usage + 1);
}

// The application waits a few seconds for "pause-quit"; on a loaded machine
// it may give up and send "resume-quit" while the pause still waits for the
// tasks it cancelled. The resume then finds their slots taken and starts
// nothing, and once the pause has cleared them the volume stays mounted
// with pending changes and no background work at all.
TEST_F(JournalBackground, AResumeWhileThePauseWaitsLeavesTheBackgroundWorkRunning) {
  auto& journal = *journal_;
  createFile("new.txt");
  remote_->hold();
  journal.startBackgroundWork();
  remote_->waitForParked(1);  // the loop's first refresh, at the service
  awaitSleep(kRetrySleeper);
  Task<> pausing = startTask([&] { journal.pauseForQuit(); });
  ASSERT_TRUE(eventually([&] { return journal.quitPaused(); })) << "the pause never began";
  journal.resumeQuit();  // the loop cannot have ended: its refresh is held
  remote_->release();
  pausing.join();

  EXPECT_FALSE(journal.quitPaused());
  ASSERT_TRUE(Probe::refreshing(journal));
  ASSERT_TRUE(Probe::retrying(journal));
  // Both run: a new loop refreshed and sleeps, a new retry task waits 1 s.
  awaitSleep(kRefreshSleeper);
  awaitSleep(kRetrySleeper);
}

TEST_F(JournalBackground, StopReleasesTheWriterLeaseAndInvalidatesBothReaders) {
  auto& journal = *journal_;
  journal.startBackgroundWork();
  awaitSleep(kRefreshSleeper);  // after its first pass
  EXPECT_EQ(errnoOf([&] { NativeFSJournalStore::Lease(directory_, false); }), EBUSY);
  const std::size_t invalidations = reader_->invalidations();
  journal.stop();
  EXPECT_EQ(reader_->invalidations(), invalidations + 2);
  EXPECT_NO_THROW(NativeFSJournalStore::Lease(directory_, false));
  EXPECT_EQ(errnoOf([&] { createFile("late.txt"); }), EBADF);
  EXPECT_FALSE(Probe::refreshing(journal));
}

TEST_F(JournalBackground, DroppingTheJournalEndsItsTasks) {
  createFile("new.txt");
  journal_->startBackgroundWork();
  awaitSleep(kRetrySleeper);
  awaitSleep(kRefreshSleeper);
  journal_.reset();  // the loop and the retry task are cancelled and joined
  EXPECT_NO_THROW(NativeFSJournalStore::Lease(directory_, false));
  blocking_.advance(1h);  // nothing is left to wake
  EXPECT_EQ(blocking_.sleeps().size(), 2u);
}

TEST_F(JournalBackground, ALoopThatDropsTheLastReferenceEndsTheJournalWithoutWaitingForItself) {
  remote_->hold();
  journal_->startBackgroundWork();
  remote_->waitForParked(1);  // the loop's first refresh holds the journal
  const std::weak_ptr<NativeFSJournal> weak = journal_;
  journal_.reset();
  remote_->release();
  ASSERT_TRUE(eventually([&] { return weak.expired(); })) << "the loop kept the journal";
  // Its destruction, on the loop's own thread, releases the lease.
  ASSERT_TRUE(eventually([&] {
    try {
      const NativeFSJournalStore::Lease lease(directory_, false);
      return true;
    } catch (const PosixError&) {
      return false;
    }
  })) << "the lease was never released";
  EXPECT_TRUE(blocking_.sleeps().empty());  // the loop ended instead of sleeping
}

}  // namespace
}  // namespace riduve

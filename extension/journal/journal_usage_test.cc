// Failure words, usage, the storage timeline, core storage failures and the
// status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/core_error.h"
#include "extension/journal/journal.h"
#include "extension/journal/testing/journal_fixture.h"
#include "platform/runtime/task.h"
#include "platform/http/transport_error.h"
#include "shared/foundation/native_failure.h"
#include "shared/storage/collection_store.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using riduve::testing::errnoOf;

// Only some failures keep a word of their own; the rest share "unavailable". For a PosixError the
// errno decides: ENOSPC becomes "local-space", while EIO falls to the shared word.
TEST(JournalFailures, WordsOfFailures) {
  using Case = NativeStorageFailure::Case;
  struct Row {
    std::exception_ptr error;
    const char* word;
  };
  const Row rows[] = {
      {std::make_exception_ptr(NativeStorageFailure(Case::authentication)), "authentication"},
      {std::make_exception_ptr(NativeStorageFailure(Case::capacity)), "capacity"},
      {std::make_exception_ptr(NativeStorageFailure(Case::maintenance)), "maintenance"},
      {std::make_exception_ptr(NativeStorageFailure(Case::busy)), "unavailable"},
      {std::make_exception_ptr(NativeStorageFailure(Case::uncertain)), "unavailable"},
      {std::make_exception_ptr(NativeStorageFailure(Case::transport)), "unavailable"},
      {std::make_exception_ptr(PosixError(ENOSPC, "write")), "local-space"},
      {std::make_exception_ptr(PosixError(EIO, "write")), "unavailable"},
      {std::make_exception_ptr(TransportError(TransportError::Code::timedOut)), "network"},
      {std::make_exception_ptr(NativeFailure::conflict()), "unavailable"},
  };
  // The loop names no row, but a mismatch prints both words, which is enough to find the row
  // unless two "unavailable" rows are confused.
  for (const auto& row : rows) EXPECT_EQ(NativeFSJournal::failureWord(row.error), row.word);
}

// Runs a throwing body under mapStorageFailure and looks at the errno that comes out. The first
// three rows expect something other than the fallback's EIO, so handing the fallback through for
// every CoreError would fail them.
TEST(JournalFailures, CoreStorageFailuresBecomePosixErrors) {
  const auto fallback = std::make_exception_ptr(PosixError(EIO, "fallback"));
  struct Row {
    CoreError error;
    int expected;
  };
  const Row rows[] = {
      {CoreError::storage_failed(StorageKind::noSpace), ENOSPC},
      {CoreError::storage_failed(StorageKind::permissionDenied), EACCES},
      {CoreError::storage_failed(StorageKind::readOnly), EROFS},
      {CoreError::storage_failed(StorageKind::other), EIO},
      {CoreError(CoreError::Code::DigestMismatch), EIO},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(errnoOf([&] { NativeFSJournal::mapStorageFailure(fallback, [&] { throw row.error; }); }), row.expected);
  }
  // EPERM appears in no row above, so seeing it here shows that an exception which is not a
  // CoreError is replaced by the fallback itself.
  const auto other = std::make_exception_ptr(PosixError(EPERM, "fallback"));
  EXPECT_EQ(errnoOf([&] { NativeFSJournal::mapStorageFailure(other, [] { throw std::runtime_error("x"); }); }), EPERM);
  // A body that returns normally must not raise the fallback; errnoOf then yields 0.
  EXPECT_EQ(errnoOf([&] { NativeFSJournal::mapStorageFailure(other, [] {}); }), 0);
}

class JournalUsage : public riduve::testing::JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    openSeeded();
    // In order: current size 100, reserved 5, allowance 5000, as the status test reads them back.
    // The journal knows nothing of these until a refresh or recordUsage brings them in.
    remote_->usage = NativeUsage{100, 5, 5000, std::nullopt};
  }
};

// The rejection flag follows the newest failure rather than sticking: a later busy failure takes
// it back. A refresh that succeeds then clears the word altogether and leaves a refresh time.
TEST_F(JournalUsage, RecordedFailuresAndTheirClearing) {
  auto& journal = *journal_;
  journal.recordFailure(std::make_exception_ptr(NativeStorageFailure(NativeStorageFailure::Case::authentication)));
  EXPECT_EQ(journal.lastFailure(), "authentication");
  EXPECT_TRUE(journal.authenticationRejected());
  journal.recordFailure(std::make_exception_ptr(NativeStorageFailure(NativeStorageFailure::Case::busy)));
  EXPECT_EQ(journal.lastFailure(), "unavailable");
  EXPECT_FALSE(journal.authenticationRejected());
  journal.refreshUsage();
  EXPECT_FALSE(journal.lastFailure().has_value());
  EXPECT_TRUE(journal.lastRefresh().has_value());
}

// A usage answer counts only for the checkpoint it was asked under. One extra byte in catalogFrame
// makes the checkpoint a different one, so the first record is dropped and the second, with the
// journal's own checkpoint, is taken.
TEST_F(JournalUsage, UsageOfAnOlderStateIsDropped) {
  auto& journal = *journal_;
  const auto state = journal.state();
  NativeCheckpoint other = state.collection.checkpoint;
  other.catalogFrame.push_back(1);
  journal.recordUsage(remote_->usage, state.access, other);
  EXPECT_FALSE(journal.remoteUsage().has_value());
  journal.recordUsage(remote_->usage, state.access, state.collection.checkpoint);
  EXPECT_EQ(journal.remoteUsage(), remote_->usage);
  const auto capacity = journal.capacity().value();
  // Here the catalog's kBigSize + 30 outweighs the reported current size of 100, so the expected
  // figure holds no trace of the 100; only the reserved 5 is added on top.
  EXPECT_EQ(capacity.allowance, 5000u);
  // used = max(current, catalog sizes) + reserved
  EXPECT_EQ(capacity.usedBytes, kBigSize + 30 + 5);
}

TEST_F(JournalUsage, TimelineIsReadAtMostEveryFiveMinutesWhileUsageStays) {
  auto& journal = *journal_;
  // Opening the journal may already have signalled, so the test counts from this value instead of
  // from zero.
  const int changed = changed_;
  journal.refreshUsage();
  EXPECT_EQ(remote_->timelineReads, 1);
  EXPECT_EQ(changed_, changed + 1);  // the first timeline always signals
  clock_.advance(std::chrono::seconds(10));
  journal.refreshUsage();
  EXPECT_EQ(remote_->timelineReads, 1);
  // 10 + 290 seconds make exactly 300 since the first read, so the five-minute limit is inclusive:
  // the read is due at the boundary, not after it.
  clock_.advance(std::chrono::seconds(290));
  journal.refreshUsage();
  EXPECT_EQ(remote_->timelineReads, 2);
  EXPECT_EQ(changed_, changed + 1);  // an equal timeline does not signal
  // A changed usage lifts the wait: the third read comes only 10 seconds after the second.
  remote_->usage.current = 200;
  clock_.advance(std::chrono::seconds(10));
  journal.refreshUsage();
  EXPECT_EQ(remote_->timelineReads, 3);
  // refreshTimeline is called with the clock standing still and still picks up the new stage, so
  // the interval does not bind it. The count of two signals also shows that the third read, of an
  // equal timeline, was silent.
  remote_->timeline.stage = NativeStorageTimeline::Stage::frozen;
  journal.refreshTimeline();
  EXPECT_EQ(changed_, changed + 2);
  EXPECT_EQ(journal.remoteTimeline()->stage, NativeStorageTimeline::Stage::frozen);
}

// The clock never moves here, so without the NativeContentsFrozen failure in between the second
// refresh would be held back by the five-minute wait and the count would stay at 1.
TEST_F(JournalUsage, FrozenReadLetsTheTimelineBeReadAtOnce) {
  journal_->refreshUsage();
  freeze();
  EXPECT_THROW(journal_->read(small_, 0, 1), NativeContentsFrozen);
  journal_->refreshUsage();
  EXPECT_EQ(remote_->timelineReads, 2);
}

TEST_F(JournalUsage, StatusReportsTheStateAndWhatWasObserved) {
  auto& journal = *journal_;
  // A fresh journal has observed nothing.
  auto status = journal.status();
  EXPECT_EQ(status.installationID, testing::kJournalRun);
  EXPECT_EQ(status.totalFileCount, 3);
  EXPECT_EQ(status.pendingCount, 0);
  // One check for six optionals: each must be empty, since a zero or default in its place would
  // look like an observation.
  EXPECT_FALSE(status.remoteSize || status.allowance || status.lastRefresh || status.failure || status.timeline ||
               status.frozenReadAt);
  EXPECT_FALSE(status.authenticationRejected);

  journal.refreshUsage();
  const auto created = journal.create("new.txt", false, NativeFSJournal::kRootID, 0644);
  // These bytes exist only locally, which makes new.txt pending and gives the lower bound of 5000
  // below. The bound is not an equality because the allocation covers the whole journal directory.
  journal.write(created.id, 0, crypto::Bytes(5000, 1));
  journal.setAdmitted(0.25);
  freeze();
  EXPECT_THROW(journal.read(small_, 0, 1), NativeContentsFrozen);
  // Must come after refreshUsage, because a successful refresh clears the recorded failure.
  journal.recordFailure(std::make_exception_ptr(NativeStorageFailure(NativeStorageFailure::Case::authentication)));

  status = journal.status();
  EXPECT_EQ(status.totalFileCount, 4);
  EXPECT_GT(status.pendingCount, 0);
  EXPECT_GE(status.pendingAllocation, 5000);
  EXPECT_EQ(status.remoteSize, 100u);
  EXPECT_EQ(status.reserved, 5u);
  EXPECT_EQ(status.allowance, 5000u);
  EXPECT_EQ(status.lastRefresh, referenceSeconds(*journal.lastRefresh()));
  EXPECT_EQ(status.failure, "authentication");
  EXPECT_TRUE(status.authenticationRejected);
  EXPECT_EQ(status.timeline, journal.remoteTimeline());
  EXPECT_EQ(status.frozenReadAt, referenceSeconds(*journal.frozenReadAt()));
  const auto row = std::find_if(status.files.begin(), status.files.end(),
                                [](const NativeFSStatus::File& file) { return file.name == "new.txt"; });
  // Stops the test here if the file is missing, as the next line dereferences the iterator.
  ASSERT_NE(row, status.files.end());
  EXPECT_TRUE(row->pending);
}

// The status measures the journal directory with listings kept from one
// answer to the next: after every kind of change its figure is a full
// walk's.
TEST_F(JournalUsage, StatusAllocationFollowsEveryChangeOfTheJournalDirectory) {
  // A second store over the same directory, whose walk owes nothing to the listings the journal
  // keeps.
  const NativeFSJournalStore store(directory_);
  const auto expectWalked = [&](const char* step) {
    SCOPED_TRACE(step);
    // Page removals may still be running after a change; unless they finish first, the walk and
    // the status could measure different moments.
    journal_->awaitCollection();
    const std::int64_t walked = store.allocatedBytes();
    EXPECT_EQ(journal_->status().pendingAllocation, walked);
    // Asked twice on purpose: the first answer may renew the kept listings, the second must come
    // out right from what was kept.
    EXPECT_EQ(journal_->status().pendingAllocation, walked);
  };
  expectWalked("opened");
  const auto file = journal_->create("new.txt", false, NativeFSJournal::kRootID, 0644).id;
  const auto pages = directory_ / ("content-" + std::to_string(file)) / "chunks" / "collection-pages";
  expectWalked("created");
  journal_->write(file, 0, crypto::Bytes(300000, 1));
  expectWalked("written");
  // Replaces bytes 100000 to 169999, inside the 300000 already written, so the length stays while
  // pages are exchanged.
  journal_->write(file, 100000, crypto::Bytes(70000, 2));
  expectWalked("overwritten");
  journal_->truncate(file, 40000);
  expectWalked("cut short");

  // A page nothing names and a save's temporary, as a crash leaves them,
  // then the sweep that deletes them.
  const NativeCollectionStore stray(pages.parent_path(), writer_->access());
  // Saved through a separate store, behind the journal's back, so the status has to notice a
  // change it did not make itself.
  stray.save({crypto::Bytes(32768, 'x'), std::nullopt});
  const auto temporary = pages / ("." + Uuid::random().text() + ".preparing");
  std::ofstream(temporary) << "partial";
  expectWalked("left by a crash");
  journal_->sweepContentStores();
  // Proves that the sweep really deleted something; otherwise the next comparison would only
  // repeat the previous one.
  ASSERT_FALSE(std::filesystem::exists(temporary));
  expectWalked("swept");

  journal_->remove(file, "new.txt", NativeFSJournal::kRootID);
  expectWalked("removed");
  journal_->pruneContentDirectories();
  // Checked after the prune, not after the remove: the page directory has to be gone before the
  // status is compared again, so that a listing kept for it would show.
  ASSERT_FALSE(std::filesystem::exists(pages));
  expectWalked("pruned");

  const auto kept = journal_->create("kept.txt", false, NativeFSJournal::kRootID, 0644).id;
  journal_->write(kept, 0, crypto::Bytes(100000, 3));
  expectWalked("written again");
  // Opens the journal anew on the same directory, so the figures must be rebuilt from disk; the id
  // in `kept` stays valid across it.
  open();
  expectWalked("remounted");
  journal_->write(kept, 0, crypto::Bytes(200000, 4));
  expectWalked("written after the remount");
}

// The usage is asked before the timeline, and its failure ends the refresh: the exception reaches
// the caller, the capacity stays as it was and no timeline read is made.
TEST_F(JournalUsage, FailedUsageReadChangesNothing) {
  remote_->usageFailure = std::make_exception_ptr(NativeStorageFailure(NativeStorageFailure::Case::maintenance));
  const auto before = journal_->capacity().value();
  EXPECT_THROW(journal_->refreshUsage(), NativeStorageFailure);
  EXPECT_FALSE(journal_->remoteUsage().has_value());
  EXPECT_EQ(journal_->capacity().value().usedBytes, before.usedBytes);
  EXPECT_EQ(remote_->timelineReads, 0);
}

}  // namespace
}  // namespace riduve

namespace riduve {
namespace {

// Parks the remote call halfway through a refresh and uses the journal from this thread meanwhile.
// If the refresh kept the journal to itself while waiting, create would never return and release
// would never be reached.
TEST_F(JournalUsage, OtherCallersGoOnWhileTheUsageIsAsked) {
  remote_->hold();
  auto refreshing = startTask([this] { journal_->refreshUsage(); });
  // Without this wait, create and read could run before the refresh had started, and the test
  // would prove nothing.
  remote_->waitForParked(1);
  journal_->create("meanwhile", false, NativeFSJournal::kRootID, 0644);
  // Asks for 100 bytes of a 10-byte file: the read is cut at the end of the file.
  EXPECT_EQ(journal_->read(small_, 0, 100).size(), 10u);
  remote_->release();
  refreshing.join();
  // Read only after the join, when the answer has been recorded. The create in between did not
  // make it count as outdated.
  EXPECT_EQ(journal_->remoteUsage(), remote_->usage);
}

}  // namespace
}  // namespace riduve

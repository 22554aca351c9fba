// The storage-timeline check: a deleted storage settles the attempt of the
// old storage, resets the entries, publishes the begin revision and purges
// what was cached of the old storage; a crash at any of its steps resumes
// on the next check without a second begin revision.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "extension/journal/journal.h"
#include "extension/journal/testing/journal_fixture.h"
#include "extension/publication/catalog_revision.h"
#include "extension/publication/collection_file.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using Stage = NativeStorageTimeline::Stage;
using riduve::testing::StageFailure;

class JournalReset : public riduve::testing::JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    installScripts();
  }

  // A new journal directory, a new script and no labels, for the next row
  // of a table.
  void fresh() {
    journal_.reset();
    fs::remove_all(directory_);
    remote_ = std::make_shared<riduve::testing::FakeRemoteScript>();
    installScripts();
    std::lock_guard lock(hookMutex_);
    labels_.clear();
    published_.clear();
    stagingAtCommit_.clear();
  }

  void installScripts() {
    setStage(Stage::deleted);
    // The service commits whatever it is given, and tells which attempts
    // it was asked to publish.
    remote_->commit = [this](const NativePreparedMutation& attempt, const std::function<void(double)>&) {
      std::lock_guard lock(hookMutex_);
      published_.push_back(attempt);
      stagingAtCommit_.push_back(stagingDirectories());
      return NativePublication{NativePublication::Kind::committed,
                               NativeCollection::fromJson(attempt.expectedCollection)};
    };
  }

  void setStage(Stage stage) {
    std::lock_guard lock(remote_->mutex);
    remote_->timeline.stage = stage;
  }

  // A content attempt for "small.txt" with new local bytes, made the
  // prepared one; the catalog its publication leads to.
  NativeCollection prepareNormalAttempt() {
    journal_->write(small_, 0, crypto::Bytes(10, 0x42));
    const auto attempt = journal_->preparePayload(entryOf(small_));
    auto state = journal_->state();
    state.prepared = attempt;
    state.upload = NativeFSJournal::Upload{small_, 1, small_};
    journal_->persistState(std::move(state));
    return NativeCollection::fromJson(attempt.expectedCollection);
  }

  std::size_t stagingDirectories() const {
    std::size_t count = 0;
    for (const auto& item : fs::directory_iterator(directory_)) {
      if (item.is_directory() && Uuid::parse(item.path().filename().string())) ++count;
    }
    return count;
  }

  std::size_t labelCount(const std::string& label) {
    const auto all = labels();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), label));
  }
  std::vector<std::string> resetLabels() {
    std::vector<std::string> found;
    for (const auto& label : labels()) {
      if (label.starts_with("reset-")) found.push_back(label);
    }
    return found;
  }
  std::set<crypto::Bytes> publishedOperations() {
    std::lock_guard lock(hookMutex_);
    std::set<crypto::Bytes> ids;
    for (const auto& attempt : published_) ids.insert(attempt.operationID);
    return ids;
  }
  std::vector<NativePreparedMutation> published() {
    std::lock_guard lock(hookMutex_);
    return published_;
  }

  // The journal after a completed reset: on the begin catalog, no record,
  // no attempt, and nothing left of the old storage's caches.
  void expectReset() {
    const auto state = journal_->state();
    EXPECT_TRUE(state.collection.entries.empty());
    EXPECT_FALSE(state.prepared);
    EXPECT_FALSE(state.upload);
    for (const auto& entry : state.entries) EXPECT_FALSE(entry.file) << entry.id;
    EXPECT_EQ(stagingDirectories(), 0u);
  }

  std::vector<NativePreparedMutation> published_;
  std::vector<std::size_t> stagingAtCommit_;
};

TEST_F(JournalReset, OtherStagesOnlyRefreshReadersAndTimeline) {
  for (const Stage stage : {Stage::none, Stage::ending, Stage::readOnly, Stage::frozen}) {
    SCOPED_TRACE(static_cast<int>(stage));
    fresh();
    openSeeded();
    prepareNormalAttempt();
    const auto before = journal_->state();
    const int timelineReads = remote_->timelineReads;
    setStage(stage);
    journal_->checkStorageTimeline();
    EXPECT_EQ(remote_->timelineReads, timelineReads + 1);
    EXPECT_EQ(remote_->committedReads + remote_->cancels + remote_->currentReads + remote_->commits, 0);
    EXPECT_EQ(journal_->state().toJson(), before.toJson());
  }
  // Without any stage read yet, a failed read decides nothing either.
  fresh();
  openSeeded();
  remote_->timelineFailure = std::make_exception_ptr(std::runtime_error("offline"));
  journal_->checkStorageTimeline();
  EXPECT_EQ(remote_->commits, 0);
}

TEST_F(JournalReset, AFailedFirstTimelineReadGoesOnWithTheLastKnownDeletedStage) {
  openSeeded();
  journal_->refreshTimeline();
  remote_->timelineFailure = std::make_exception_ptr(std::runtime_error("offline"));
  journal_->checkStorageTimeline();
  EXPECT_EQ(resetLabels(), (std::vector<std::string>{"reset-prepared", "reset-published"}));
  expectReset();
}

TEST_F(JournalReset, PublicationOfTheResetClearsRecordsCachesAndReadsAfresh) {
  openSeeded();
  const auto created = journal_->create("fresh.txt", false, NativeFSJournal::kRootID, 0644);
  journal_->write(created.id, 0, crypto::Bytes{1, 2, 3});
  journal_->open(small_, false);
  journal_->refreshTimeline();
  const int timelineReads = remote_->timelineReads;

  journal_->checkStorageTimeline();
  expectReset();
  EXPECT_EQ(purges_, 1);
  EXPECT_EQ(reader_->reclaims(), 2) << "the volume's reader and the background reader";
  EXPECT_EQ(remote_->usageReads, 1);
  // The check's own two reads, then the one after the publication.
  EXPECT_EQ(remote_->timelineReads, timelineReads + 3);
  ASSERT_EQ(published().size(), 1u);
  EXPECT_EQ(published()[0].predecessor, collection_.checkpoint);

  // What awaits publication stays; the rest of the old storage leaves the
  // namespace, and an open file keeps serving its handle as a stale open.
  EXPECT_TRUE(entryOf(created.id).linked);
  EXPECT_FALSE(entryOf(small_).linked);
  EXPECT_TRUE(entryOf(small_).staleOpen);
  EXPECT_FALSE(journal_->entry(big_)) << "nothing refers to it any more";
  EXPECT_FALSE(journal_->entry(docs_));
}

// The service's answers about an attempt of the old storage, before and
// after its reservation is cancelled.
TEST_F(JournalReset, ANormalAttemptIsSettledBeforeTheReset) {
  struct Case {
    const char* name;
    std::vector<bool> committedAnswers;
    int cancels;
    bool adopted;
  };
  for (const auto& row : std::vector<Case>{{"committed at once", {true}, 0, true},
                                           {"unseen, then committed after the cancel", {false, true}, 1, true},
                                           {"never committed", {false, false}, 1, false}}) {
    SCOPED_TRACE(row.name);
    fresh();
    openSeeded();
    const NativeCollection committed = prepareNormalAttempt();
    const auto oldRecord = entryOf(small_).file;
    auto answers = std::make_shared<std::vector<bool>>(row.committedAnswers);
    remote_->committed = [answers, committed](const NativePreparedMutation&) {
      const bool yes = answers->front();
      answers->erase(answers->begin());
      return yes ? NativeResolution::committed(committed) : NativeResolution::unseen();
    };
    // Stop once the begin attempt is durable, to look at what it stands on.
    failAt("reset-prepared");
    EXPECT_THROW(journal_->checkStorageTimeline(), StageFailure);
    failAt("");

    EXPECT_EQ(remote_->committedReads, static_cast<int>(row.committedAnswers.size()));
    EXPECT_EQ(remote_->cancels, row.cancels);
    const auto state = journal_->state();
    ASSERT_TRUE(state.prepared);
    EXPECT_FALSE(state.upload);
    const NativeCheckpoint base = row.adopted ? committed.checkpoint : collection_.checkpoint;
    EXPECT_EQ(state.collection.checkpoint, base);
    EXPECT_EQ(state.prepared->predecessor, base);
    // The file records follow the catalog the reset stands on.
    const auto record = entryOf(small_).file;
    ASSERT_TRUE(record);
    if (row.adopted) {
      EXPECT_EQ(record, NativeCollectionFiles::file(committed, record->version.fileID));
      EXPECT_NE(record, oldRecord);
    } else {
      EXPECT_EQ(record, oldRecord);
    }
    EXPECT_EQ(stagingDirectories(), 1u) << "the old attempt's directory is pruned";
  }
}

TEST_F(JournalReset, AFailedQuestionLeavesTheNormalAttemptInPlace) {
  openSeeded();
  prepareNormalAttempt();
  const auto before = journal_->state();
  remote_->committed = [](const NativePreparedMutation&) -> NativeResolution {
    throw std::runtime_error("offline");
  };
  EXPECT_THROW(journal_->checkStorageTimeline(), std::runtime_error);
  EXPECT_EQ(journal_->state().toJson(), before.toJson());
  EXPECT_TRUE(resetLabels().empty());
}

// Another operation replaces the prepared attempt while the check waits
// for the service: the answer no longer concerns the state, which keeps
// the new attempt.
TEST_F(JournalReset, AnAttemptReplacedWhileTheServiceAnswersIsLeftInPlace) {
  openSeeded();
  prepareNormalAttempt();
  std::optional<NativePreparedMutation> replacement;
  auto replace = [&](const NativePreparedMutation& asked, std::uint8_t tag) {
    replacement = asked;
    replacement->operationID = crypto::Bytes(asked.operationID.size(), tag);
    replacement->expected = NativeConfirmedVersion{};
    auto state = journal_->state();
    state.prepared = replacement;
    journal_->persistState(std::move(state));
  };

  // While the old attempt is asked about.
  remote_->committed = [&](const NativePreparedMutation& asked) {
    replace(asked, 0x71);
    return NativeResolution::committed(NativeCollection::fromJson(asked.expectedCollection));
  };
  EXPECT_EQ(riduve::testing::errnoOf([&] { journal_->checkStorageTimeline(); }), EAGAIN);
  EXPECT_EQ(journal_->state().prepared, replacement);
  EXPECT_EQ(journal_->state().collection.checkpoint, collection_.checkpoint);

  // While the begin attempt is published.
  remote_->committed = nullptr;
  remote_->commit = [&](const NativePreparedMutation& asked, const std::function<void(double)>&) {
    replace(asked, 0x72);
    return NativePublication{NativePublication::Kind::committed,
                             NativeCollection::fromJson(asked.expectedCollection)};
  };
  EXPECT_EQ(riduve::testing::errnoOf([&] { journal_->checkStorageTimeline(); }), EAGAIN);
  EXPECT_EQ(journal_->state().prepared, replacement);
  EXPECT_EQ(resetLabels(), (std::vector<std::string>{"reset-attempt-retired", "reset-prepared"}));
  EXPECT_EQ(purges_, 0);
}

TEST_F(JournalReset, NoBeginAttemptOnceTheStageMovesOnDuringReconciliation) {
  openSeeded();
  const auto before = journal_->state();
  remote_->current = [this](const NativeCheckpoint&) {
    setStage(Stage::none);
    return true;
  };
  journal_->checkStorageTimeline();
  EXPECT_EQ(remote_->currentReads, 1);
  EXPECT_EQ(remote_->commits, 0);
  EXPECT_TRUE(resetLabels().empty());
  EXPECT_EQ(journal_->state().toJson(), before.toJson());
  EXPECT_EQ(stagingDirectories(), 0u);
}

TEST_F(JournalReset, ARetiredBeginAttemptIsDroppedAndPreparedAnew) {
  openSeeded();
  auto commit = remote_->commit;
  remote_->commit = [](const NativePreparedMutation&, const std::function<void(double)>&) {
    return NativePublication{NativePublication::Kind::retired, std::nullopt};
  };
  journal_->checkStorageTimeline();
  EXPECT_EQ(resetLabels(), (std::vector<std::string>{"reset-prepared"}));
  EXPECT_FALSE(journal_->state().prepared);
  EXPECT_EQ(journal_->state().collection.checkpoint, collection_.checkpoint);
  EXPECT_EQ(stagingDirectories(), 0u);
  EXPECT_EQ(purges_, 0);

  remote_->commit = commit;
  journal_->checkStorageTimeline();
  EXPECT_EQ(resetLabels(), (std::vector<std::string>{"reset-prepared", "reset-prepared", "reset-published"}));
  expectReset();
}

TEST_F(JournalReset, AnAttemptOfTheResetShapeIsPublishedWithoutQuestions) {
  // A metadata-only revision that leaves the catalog empty, as the upload
  // pipeline may prepare it.
  openSeeded();
  const fs::path staging = directory_ / Uuid::random().text();
  fs::create_directory(staging);
  auto state = journal_->state();
  state.prepared =
      NativeCatalogRevision::prepare(NativeCatalogRevision::Change::reset(), state.collection, state.access, staging);
  const auto attempt = *state.prepared;
  journal_->persistState(std::move(state));

  journal_->checkStorageTimeline();
  EXPECT_EQ(remote_->committedReads + remote_->cancels + remote_->currentReads, 0);
  ASSERT_EQ(published().size(), 1u);
  EXPECT_EQ(published()[0], attempt);
  EXPECT_EQ(resetLabels(), (std::vector<std::string>{"reset-published"}));
  expectReset();
}

// A crash at each step: a new journal on the same directory finishes the
// reset with the same begin attempt.
TEST_F(JournalReset, ACrashAtEachStepResumesWithOneBeginAttempt) {
  for (const std::string label : {"reset-attempt-retired", "reset-prepared", "reset-published"}) {
    SCOPED_TRACE(label);
    fresh();
    openSeeded();
    prepareNormalAttempt();
    failAt(label);
    EXPECT_THROW(journal_->checkStorageTimeline(), StageFailure);
    failAt("");

    open();
    journal_->checkStorageTimeline();
    expectReset();
    EXPECT_EQ(labelCount("reset-attempt-retired"), 1u);
    EXPECT_EQ(labelCount("reset-prepared"), 1u);
    EXPECT_EQ(labelCount("reset-published"), label == "reset-published" ? 2u : 1u);
    EXPECT_EQ(publishedOperations().size(), 1u);
    if (label != "reset-attempt-retired") {
      // (A crash before pruning leaves the old attempt's directory until
      // the reset's own pruning.)
      for (const std::size_t count : stagingAtCommit_) EXPECT_EQ(count, 1u) << "no second staging directory";
    }
    EXPECT_EQ(remote_->committedReads, 2) << "the old attempt is asked about in one check only";

    // A later check on the stage the service now reports does nothing.
    setStage(Stage::none);
    const int commits = remote_->commits;
    journal_->checkStorageTimeline();
    EXPECT_EQ(remote_->commits, commits);
  }
}

}  // namespace
}  // namespace riduve

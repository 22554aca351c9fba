// End to end: the journal's uploads survive the service going away, the
// process ending at any stage and a lost publication answer, against the
// development service (each test on a service of its own).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string_view>

#include "extension/journal/testing/sync_scene.h"
#include "shared/foundation/native_failure.h"

namespace riduve {
namespace {

using namespace std::chrono_literals;
using testing::SyncedJournal;
using testing::SyncScene;
constexpr std::uint64_t kResumeRoot = NativeFSJournal::kRootID;
constexpr std::string_view kResumeRetrySleeper = NativeFSJournal::kRetrySleeper;

TEST(JournalResumeService, ChangesMadeWhileTheServiceIsAwayArePublishedOnceItIsBack) {
  SyncScene scene;
  ManualClock clock(ManualClock::Mode::block);
  clock.setWall(Clock::system().wallNow());
  SyncedJournal a(scene.first(), clock);
  const auto kept = testing::patterned(20 * 1024, 1);
  const auto keptID = a.writeFile("kept.bin", kept);
  a->sync();
  const auto number = scene.catalogNumber();

  // Writes, creates and renames go on locally while the service is away;
  // a file held only by the service moves without its content.
  scene.service().stop();
  const auto folder = a->create("Later", true, kResumeRoot, 0755);
  a->rename(keptID, kResumeRoot, "kept.bin", "moved.bin", folder.id, std::nullopt);
  EXPECT_FALSE(a->entry(keptID)->content);
  const auto fresh = testing::patterned(30 * 1024 + 5, 3);
  const auto freshID = a.writeFile("fresh.bin", fresh);
  const auto edited = testing::patterned(fresh.size(), 2);
  a->write(freshID, 0, edited);
  EXPECT_THROW(a->sync(), std::exception);
  auto status = a->status();
  EXPECT_EQ(status.pendingCount, 3);
  EXPECT_EQ(status.failure, "network");
  EXPECT_TRUE(a->hasPendingWork());

  // The retry task backs off while every pass fails. Each pass starts when
  // the clock reaches the end of the task's sleep; the refresh loop sleeps
  // on the same clock and wakes as the clock passes its own ends.
  a->startBackgroundWork();
  const std::vector<Duration> expected = {1s, 1s, 2s, 4s, 8s, 8s};
  for (std::size_t pass = 0; pass < expected.size(); ++pass) {
    clock.waitForSleeps(kResumeRetrySleeper, pass + 1);
    clock.advance(clock.sleeps(kResumeRetrySleeper)[pass]);
  }
  clock.waitForSleeps(kResumeRetrySleeper, expected.size() + 1);
  auto seen = clock.sleeps(kResumeRetrySleeper);
  seen.resize(expected.size());
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(a->status().failure, "network");

  // Back on the same state and port: the next pass publishes everything,
  // each change once.
  scene.service().start();
  clock.advance(clock.sleeps(kResumeRetrySleeper).back());
  ASSERT_TRUE(a.waitUntil([&] { return !a->hasPendingWork(); })) << "the changes were never published";
  a->pauseForQuit();
  EXPECT_EQ(a->status().pendingCount, 0);
  EXPECT_EQ(scene.catalogNumber(), number + testing::kNewFileRevisions);
  EXPECT_EQ(scene.total(), kept.size() + edited.size());
  EXPECT_EQ(scene.livePlans(), 2u);
  const auto moved = a->lookup("moved.bin", folder.id);
  EXPECT_EQ(moved.id, keptID);
  EXPECT_FALSE(moved.content);
  EXPECT_EQ(a.readAll(keptID), kept);
  EXPECT_FALSE(a->entry(freshID)->content);
  EXPECT_EQ(a.readAll(freshID), edited);
}

// For every stage the upload reports, the process ends there and a new
// journal resumes on the directory: the change is committed exactly once.
TEST(JournalResumeService, AnUploadEndedAtAnyStageIsPublishedOnceByTheNextJournal) {
  SyncScene scene;
  SyncedJournal a(scene.first());
  const auto id = a.writeFile("ledger.dat", testing::patterned(24 * 1024, 3));
  a->sync();
  std::uint32_t seed = 10;
  const auto rewrite = [&] {
    const auto content = testing::patterned(24 * 1024 + seed, seed);
    ++seed;
    a->truncate(id, 0);
    a->write(id, 0, content);
    return content;
  };

  // The stages of a clean rewrite: every label with its occurrence, block
  // reads and preparation blocks once (they repeat per block).
  rewrite();
  a.boundary().clear();
  a->sync();
  std::vector<std::pair<std::string, int>> stages;
  std::map<std::string, int> seen;
  for (const auto& label : a.boundary().labels()) {
    const int occurrence = ++seen[label];
    if (occurrence > 1 && (label == "chunk-read" || label == "preparation-block")) continue;
    stages.emplace_back(label, occurrence);
  }
  for (const char* stage : {"prepared", "published", "readback", "confirmed", "retired"}) {
    EXPECT_EQ(seen[stage], 1) << stage;
  }

  for (const auto& [stage, occurrence] : stages) {
    SCOPED_TRACE(stage + " #" + std::to_string(occurrence));
    const auto content = rewrite();
    const auto number = scene.catalogNumber();
    a.boundary().stopAt(stage, occurrence);
    EXPECT_THROW(a->sync(), testing::StageStop);
    a.reopen();
    a->sync();

    EXPECT_EQ(scene.catalogNumber(), number + 1);
    EXPECT_FALSE(a->hasPendingWork());
    EXPECT_EQ(a.readAll(id), content);
    EXPECT_EQ(scene.total(), content.size());
    EXPECT_TRUE(a.stagingDirectories().empty());
    const auto state = scene.serviceState();
    for (const auto& reservation : state.at("reservations")) {
      EXPECT_NE(reservation.at(1), "prepared") << reservation.dump();
    }
  }
}

// The publish takes effect but its answer is lost: the next sync learns the
// outcome from the result query and commits nothing twice.
TEST(JournalResumeService, APublishWhoseAnswerIsLostIsSettledByTheResultQuery) {
  SyncScene scene;
  SyncedJournal a(scene.first());
  const auto content = testing::patterned(64 * 1024, 4);
  const auto id = a.writeFile("lost.bin", content);
  const auto number = scene.catalogNumber();
  scene.account().control("/dev/fault", {{"match", {{"purpose", "publish"}}},
                                         {"count", 1},
                                         {"action", {{"applyThen", "drop"}}}});
  try {
    a->sync();
  } catch (const std::exception&) {
    a->sync();
  }
  EXPECT_EQ(scene.catalogNumber(), number + testing::kNewFileRevisions);
  EXPECT_FALSE(a->hasPendingWork());
  EXPECT_FALSE(a->entry(id)->content);
  EXPECT_EQ(a.readAll(id), content);
  const auto log = testing::storageRequests(scene.takeLog());
  EXPECT_NE(std::find(log.begin(), log.end(), "riduve-state-v1/result"), log.end());
}

}  // namespace
}  // namespace riduve

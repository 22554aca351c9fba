// End to end: journals of an account's installations publish and read
// files through the development service, each test on a service of its
// own. Uploads are few and files small: every upload is one catalog
// revision.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "extension/journal/testing/sync_scene.h"
#include "platform/runtime/task.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"

namespace riduve {
namespace {

using testing::ConnectedInstallation;
using testing::SyncedJournal;
using testing::SyncScene;
constexpr std::uint64_t kSyncRoot = NativeFSJournal::kRootID;


crypto::Bytes slice(const crypto::Bytes& bytes, std::size_t offset, std::size_t count) {
  return crypto::Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                       bytes.begin() + static_cast<std::ptrdiff_t>(offset + count));
}

bool contains(const std::vector<std::string>& labels, const std::string& label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

TEST(JournalSyncService, AWrittenFileIsUploadedAndAnotherInstallationReadsItByRanges) {
  SyncScene scene;
  SyncedJournal a(scene.first());
  const auto content = testing::patterned(1536 * 1024 + 7, 1);
  const auto id = a.writeFile("notes.bin", content);
  const auto before = scene.catalogNumber();
  const auto allocatedBefore = a->status().pendingAllocation;
  EXPECT_EQ(a->status().pendingCount, 1);

  a->sync();

  // Published: the local copy is dropped and its pages freed, nothing is
  // pending, the usage counts the file.
  const auto entry = a->entry(id);
  ASSERT_TRUE(entry && entry->file);
  EXPECT_FALSE(entry->content);
  EXPECT_EQ(entry->file->version.size, content.size());
  const auto status = a->status();
  EXPECT_EQ(status.pendingCount, 0);
  EXPECT_FALSE(a->hasPendingWork());
  EXPECT_LT(status.pendingAllocation, allocatedBefore - static_cast<std::int64_t>(content.size() / 2));
  ASSERT_TRUE(a->remoteUsage());
  EXPECT_EQ(a->remoteUsage()->current, content.size());
  EXPECT_EQ(scene.catalogNumber(), before + testing::kNewFileRevisions);
  EXPECT_EQ(scene.total(), content.size());
  EXPECT_EQ(a.readAll(id), content);

  // A second installation joined by recovery reads it by ranges: only the
  // parts a range needs cross the wire.
  auto second = scene.joinByRecovery();
  SyncedJournal b(*second);
  const auto remote = b.find("notes.bin");
  ASSERT_TRUE(remote);
  EXPECT_FALSE(remote->content);
  scene.takeLog();
  EXPECT_EQ(b->read(remote->id, 700000, 65536), slice(content, 700000, 65536));
  const auto log = scene.takeLog();
  EXPECT_GE(testing::readBytes(log), 65536u);
  EXPECT_LT(testing::readBytes(log), content.size() / 2);
  EXPECT_EQ(b.readAll(remote->id), content);
  EXPECT_FALSE(b->entry(remote->id)->content);
}

// Each kind of change publishes exactly one revision.
TEST(JournalSyncService, RewriteRenameAtomicSaveAndDeleteEachPublishOneRevision) {
  SyncScene scene;
  SyncedJournal a(scene.first());
  const auto first = testing::patterned(300 * 1024, 2);
  const auto id = a.writeFile("report.txt", first);
  a->sync();
  const auto published = a->entry(id)->file->version;

  // Rewrite: a content revision on the published base; the old plan leaves
  // the live set.
  auto number = scene.catalogNumber();
  const auto second = testing::patterned(200 * 1024 + 3, 3);
  a->truncate(id, 0);
  a->write(id, 0, second);
  a->sync();
  EXPECT_EQ(scene.catalogNumber(), ++number);
  EXPECT_EQ(scene.livePlans(), 1u);
  EXPECT_EQ(scene.total(), second.size());
  EXPECT_EQ(a->entry(id)->file->version.fileID, published.fileID);
  EXPECT_NE(a->entry(id)->file->version.plaintextDigest, published.plaintextDigest);
  EXPECT_EQ(a.readAll(id), second);

  // Rename. A remote-only file is made local before it moves, so its
  // content goes out again in a content revision before the metadata-only
  // one that moves it; the service still holds one live copy.
  a->rename(id, kSyncRoot, "report.txt", "summary.txt", kSyncRoot, std::nullopt);
  a->sync();
  number += 2;
  EXPECT_EQ(scene.catalogNumber(), number);
  EXPECT_EQ(scene.livePlans(), 1u);
  EXPECT_EQ(scene.total(), second.size());
  EXPECT_EQ(a.rootNames(), std::vector<std::string>{"summary.txt"});
  EXPECT_EQ(a.readAll(id), second);

  // While the contents are frozen a rename leaves the file remote: it goes
  // out metadata only, without a part. (A new journal: the old one's
  // readers still hold the ciphertext they read.)
  a.reopen();
  const std::string account = scene.account().accountHex();
  scene.account().control("/dev/timeline", {{"account", account}, {"stage", "frozen"}});
  scene.takeLog();
  a->rename(id, kSyncRoot, "summary.txt", "final.txt", kSyncRoot, std::nullopt);
  EXPECT_FALSE(a->entry(id)->content);
  a->sync();
  EXPECT_EQ(scene.catalogNumber(), ++number);
  std::uint64_t put = 0;
  for (const auto& request : scene.takeLog()) {
    if (request.value("purpose", "") == "put") put += request.value("requestBytes", std::uint64_t{0});
  }
  EXPECT_LT(put, second.size());
  scene.account().control("/dev/timeline", {{"account", account}, {"auto", true}});
  a->rename(id, kSyncRoot, "final.txt", "summary.txt", kSyncRoot, std::nullopt);
  a->sync();
  number += 2;
  ASSERT_EQ(scene.catalogNumber(), number);

  // Atomic save: a new file written beside it and renamed over it becomes
  // one content revision of the same file; the temporary name never
  // reaches the catalog.
  const auto third = testing::patterned(100 * 1024 + 9, 4);
  const auto temporary = a.writeFile("summary.txt.tmp", third);
  a->rename(temporary, kSyncRoot, "summary.txt.tmp", "summary.txt", kSyncRoot, id);
  a->sync();
  EXPECT_EQ(scene.catalogNumber(), ++number);
  EXPECT_EQ(a.rootNames(), std::vector<std::string>{"summary.txt"});
  const auto saved = a.find("summary.txt");
  ASSERT_TRUE(saved && saved->file);
  EXPECT_EQ(saved->file->version.fileID, published.fileID);
  EXPECT_EQ(a.readAll(saved->id), third);
  EXPECT_EQ(scene.livePlans(), 1u);

  // Delete: the usage falls by the file's size.
  a->remove(saved->id, "summary.txt", kSyncRoot);
  a->sync();
  EXPECT_EQ(scene.catalogNumber(), ++number);
  EXPECT_EQ(scene.total(), 0u);
  EXPECT_EQ(scene.livePlans(), 0u);
  ASSERT_TRUE(a->remoteUsage());
  EXPECT_EQ(a->remoteUsage()->current, 0u);
  EXPECT_EQ(a->status().pendingCount, 0);
}

// A recovery elsewhere moves the account to a new epoch: the first
// installation adopts the new authority and access at its next refresh and
// goes on reading and uploading.
TEST(JournalSyncService, AnInstallationKeepsWorkingAfterAnotherJoinedByRecovery) {
  SyncScene scene;
  SyncedJournal a(scene.first());
  const auto before = testing::patterned(80 * 1024, 5);
  const auto id = a.writeFile("before.bin", before);
  a->sync();
  const auto epoch = scene.serviceState().at("epoch");

  auto second = scene.joinByRecovery();
  EXPECT_NE(scene.serviceState().at("epoch"), epoch);
  SyncedJournal b(*second);

  a.boundary().clear();
  a->refresh(true);
  EXPECT_TRUE(contains(a.boundary().labels(), "authority-adopted"));
  EXPECT_EQ(a.readAll(id), before);

  const auto after = testing::patterned(90 * 1024 + 1, 6);
  const auto written = a.writeFile("after.bin", after);
  const auto number = scene.catalogNumber();
  a->sync();
  EXPECT_EQ(scene.catalogNumber(), number + testing::kNewFileRevisions);
  EXPECT_FALSE(a->entry(written)->content);

  b->refresh(true);
  const auto seen = b.find("after.bin");
  ASSERT_TRUE(seen);
  EXPECT_EQ(b.readAll(seen->id), after);
}

// An account whose first installation published "dated.txt" and holds none
// of it, and a second installation that joined by recovery: the account
// stands on a new epoch that the first has not taken up yet.
struct EpochMove {
  explicit EpochMove(bool changedThere) {
    a->sync();
    second = scene.joinByRecovery();
    b = std::make_unique<SyncedJournal>(*second);
    if (!changedThere) return;
    const auto there = b->find("dated.txt");
    EXPECT_TRUE(there);
    if (!there) return;
    (*b)->truncate(there->id, 0);
    (*b)->write(there->id, 0, changed);
    (*b)->sync();
  }

  const crypto::Bytes original = testing::patterned(3000, 12);
  const crypto::Bytes changed = testing::patterned(3500, 13);
  SyncScene scene;
  SyncedJournal a{scene.first()};
  const std::uint64_t id = a.writeFile("dated.txt", original);
  std::unique_ptr<ConnectedInstallation> second;
  std::unique_ptr<SyncedJournal> b;
};

// A read that races the first installation's move to the new epoch gives
// the version it began with or the one that replaced it, never EIO:
// whether it comes once the new access is installed but before readers
// of it exist, is in flight when the refresh takes the new access up (its
// reader is then invalidated), or is refused on the old authority (the
// service opens no session on a replaced one) and waits for that refresh.
// A file open here whose version the other installation replaced is a
// stale open: the version its handle began with can no longer be read,
// so the handle reads ESTALE, and the name gives the new version.
TEST(JournalSyncService, AReadThatRacesTheMoveToANewEpochIsReadAgainUnderTheNewAccess) {
  using Read = std::function<crypto::Bytes(EpochMove&)>;
  const Read beforeItsReaders = [](EpochMove& move) {
    // What the refresh's merge installs, before the refresh builds the
    // readers of the new access: its access and catalog.
    auto state = move.a->state();
    const auto there = (*move.b)->state();
    NativeDeviceAccess access = state.access.copy();
    access.journalKey = state.access.effectiveJournalKey().copy();
    access.epoch = there.access.epoch;
    access.epochKey = there.access.epochKey.copy();
    state.access = std::move(access);
    state.collection = there.collection;
    move.a->persistState(std::move(state));
    return move.a->read(move.id, 0, 8192);
  };
  const Read inFlight = [](EpochMove& move) {
    auto& service = move.scene.account();
    service.control("/dev/fault", {{"match", {{"purpose", "read"}}}, {"count", 1}, {"action", {{"hold", "before"}}}});
    auto reading = startTask([&] { return move.a->read(move.id, 0, 8192); });
    EXPECT_EQ(service.control("/dev/held", {{"count", 1}}).at("held").size(), 1u);
    move.a->refresh(true);
    std::exception_ptr failure;
    crypto::Bytes bytes;
    try {
      bytes = reading.wait();
    } catch (...) {
      failure = std::current_exception();
    }
    service.control("/dev/release", nlohmann::json::object());
    if (failure) std::rethrow_exception(failure);
    return bytes;
  };
  const Read refused = [](EpochMove& move) {
    // The refresh waits at the service once it holds a session on the new
    // authority; then the read's request for a session on the old one
    // waits too.
    auto& service = move.scene.account();
    service.control("/dev/fault", {{"match", {{"command", "read-state"}, {"view", "catalog"}}},
                                   {"count", 1},
                                   {"action", {{"hold", "before"}}}});
    auto refreshing = startTask([&] { move.a->refresh(true); });
    EXPECT_EQ(service.control("/dev/held", {{"count", 1}}).at("held").size(), 1u);
    service.control("/dev/fault", {{"match", {{"kind", "intent"}}}, {"count", 1}, {"action", {{"hold", "before"}}}});
    auto reading = startTask([&] { return move.a->read(move.id, 0, 8192); });
    EXPECT_EQ(service.control("/dev/held", {{"count", 2}}).at("held").size(), 2u);
    service.control("/dev/release", nlohmann::json::object());
    refreshing.join();
    return reading.wait();
  };
  struct Case {
    const char* name;
    bool changedThere;
    bool openHere;
    Read read;
    const char* outcome;  // "original", "changed" or "ESTALE"
  };
  const std::vector<Case> cases{
      {"installed before its readers", false, false, beforeItsReaders, "original"},
      {"in flight", false, true, inFlight, "original"},
      {"refused on the old authority", true, false, refused, "changed"},
      {"refused on the old authority, open here", true, true, refused, "ESTALE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EpochMove move(c.changedThere);
    ASSERT_FALSE(move.a->entry(move.id)->content);
    if (c.openHere) move.a->open(move.id, false);
    std::string outcome;
    try {
      const auto bytes = c.read(move);
      outcome = bytes == move.original ? "original" : bytes == move.changed ? "changed" : "other bytes";
    } catch (const PosixError& error) {
      outcome = error.errnoValue() == ESTALE ? "ESTALE" : error.what();
    } catch (const std::exception& error) {
      outcome = error.what();
    } catch (...) {
      outcome = "a failure";
    }
    EXPECT_EQ(outcome, c.outcome);
    if (c.openHere) move.a->close(move.id);
    const auto named = move.a.find("dated.txt");
    ASSERT_TRUE(named);
    EXPECT_EQ(move.a.readAll(named->id), c.changedThere ? move.changed : move.original);
  }
}

// Two installations sync at the same moment, and the one that loses the
// race to the other's publication settles it inside the same sync (as the
// control command runs it), with nothing handed to its caller: its read of
// the account's views meets a publication that moved the account on
// (the service answers "stale-view"), or its reservation is closed because
// the account moved past what it built on, twice in one pass.
TEST(JournalSyncService, ASettlingSyncWinsTheRaceItLostToTheOtherInstallation) {
  for (const bool staleView : {true, false}) {
    SCOPED_TRACE(staleView ? "a view read that meets the other's publication" : "reservations closed twice");
    SyncScene scene;
    SyncedJournal a(scene.first());
    auto second = scene.joinByRecovery();
    SyncedJournal b(*second);
    a.writeFile("from-a.txt", testing::patterned(1000, 1));
    a->sync();  // b's view is now behind the account
    const auto fromB = testing::patterned(2000, 2);
    b.writeFile("from-b.txt", fromB);

    if (staleView) {
      // b's read of the catalog waits at the service while a publishes.
      scene.account().control("/dev/fault", {{"match", {{"command", "read-state"}, {"view", "catalog"}}},
                                             {"count", 1},
                                             {"action", {{"hold", "before"}}}});
      auto syncing = startTask([&] { b->syncSettling(); });
      ASSERT_EQ(scene.account().control("/dev/held", {{"count", 1}}).at("held").size(), 1u);
      a.writeFile("again.txt", testing::patterned(1000, 3));
      a->sync();
      scene.account().control("/dev/release", nlohmann::json::object());
      syncing.join();
    } else {
      scene.account().control("/dev/fault", {{"match", {{"purpose", "prepare"}}},
                                             {"count", 2},
                                             {"action", {{"word", "closed"}}}});
      b->syncSettling();
    }
    EXPECT_FALSE(b->hasPendingWork());
    a->refresh(true);
    const auto seen = a.find("from-b.txt");
    ASSERT_TRUE(seen);
    EXPECT_EQ(a.readAll(seen->id), fromB);
  }
}

// Both installations edit one file from the same base: the later upload
// keeps the earlier one's version under the name and its own edit as a
// conflict copy beside it, on both installations. The other's revision
// lands either before the upload starts, or while its publication waits
// at the service (which then closes it: the pass reconciles and goes on).
class JournalSyncConflict : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(JournalSyncService, JournalSyncConflict, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WhilePublishing" : "BeforeTheUpload"; });

TEST_P(JournalSyncConflict, EditsOfOneBaseOnTwoInstallationsEndAsTheFileAndAConflictCopy) {
  SyncScene scene;
  SyncedJournal a(scene.first());
  const auto id = a.writeFile("plan.txt", testing::patterned(40 * 1024, 7));
  a->sync();
  auto second = scene.joinByRecovery();
  SyncedJournal b(*second);
  a->refresh(true);

  const auto fromB = testing::patterned(50 * 1024, 8);
  const auto fromA = testing::patterned(60 * 1024, 9);
  const auto onB = b.find("plan.txt");
  ASSERT_TRUE(onB);
  b->truncate(onB->id, 0);
  b->write(onB->id, 0, fromB);
  a->truncate(id, 0);
  a->write(id, 0, fromA);

  if (GetParam()) {
    scene.account().control("/dev/fault",
                            {{"match", {{"purpose", "publish"}}}, {"count", 1}, {"action", {{"hold", "before"}}}});
    auto upload = startTask([&] { a->syncSettling(); });
    EXPECT_EQ(scene.account().control("/dev/held", {{"count", 1}}).at("held").size(), 1u);
    b->sync();
    scene.account().control("/dev/release", nlohmann::json::object());
    upload.join();
    EXPECT_TRUE(contains(a.boundary().labels(), "closed-attempt-retired"));
  } else {
    b->sync();
    a->syncSettling();
  }
  EXPECT_FALSE(a->hasPendingWork());

  const auto check = [&](SyncedJournal& journal) {
    const auto names = journal.rootNames();
    ASSERT_EQ(names.size(), 2u);
    const auto original = std::find(names.begin(), names.end(), "plan.txt");
    ASSERT_NE(original, names.end());
    const auto copy = names[original == names.begin() ? 1 : 0];
    EXPECT_TRUE(testing::isConflictCopyOf(copy, "plan", ".txt")) << copy;
    EXPECT_EQ(journal.readAll(journal.find("plan.txt")->id), fromB);
    EXPECT_EQ(journal.readAll(journal.find(copy)->id), fromA);
  };
  {
    SCOPED_TRACE("first installation");
    check(a);
  }
  b->refresh(true);
  {
    SCOPED_TRACE("second installation");
    check(b);
  }
}

// A remote-only file open on one installation and removed on the other
// stays readable as a stale open; writing to it makes a conflict copy in
// the root folder.
TEST(JournalSyncService, AnOpenFileRemovedElsewhereBecomesAStaleOpenWhoseWriteIsKeptAsACopy) {
  SyncScene scene;
  SyncedJournal a(scene.first());
  const auto original = testing::patterned(30 * 1024, 10);
  const auto id = a.writeFile("draft.md", original);
  a->sync();
  auto second = scene.joinByRecovery();
  SyncedJournal b(*second);
  a->refresh(true);
  ASSERT_FALSE(a->entry(id)->content);
  a->open(id, true);

  const auto onB = b.find("draft.md");
  ASSERT_TRUE(onB);
  b->remove(onB->id, "draft.md", kSyncRoot);
  b->sync();

  a->refresh(true);
  const auto stale = a->entry(id);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->staleOpen);
  EXPECT_FALSE(a.find("draft.md"));

  const auto edit = testing::patterned(original.size(), 11);
  a->write(id, 0, edit);
  a->close(id);
  a->sync();
  const auto names = a.rootNames();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(testing::isConflictCopyOf(names[0], "draft", ".md")) << names[0];
  EXPECT_EQ(a.readAll(a.find(names[0])->id), edit);

  b->refresh(true);
  EXPECT_EQ(b.rootNames(), names);
}

}  // namespace
}  // namespace riduve

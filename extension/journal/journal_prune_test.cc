// Pruning: dead entries, content directories of gone entries, staging
// directories of attempts that are over.
#include <gtest/gtest.h>

#include <errno.h>

#include <fstream>

#include "extension/journal/journal.h"
#include "extension/journal/testing/boundary_gate.h"
#include "extension/journal/testing/journal_fixture.h"
#include "platform/log/log.h"
#include "shared/account/sign_out.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using riduve::testing::errnoOf;
using Entry = NativeFSJournal::Entry;

// Exercises pruneContentDirectories() against a real journal directory, checking both what goes
// and what must stay. A test builds a journal, brings entries or directories into a given
// condition, prunes, and then looks at the journal's entries and at the file system. Where a
// condition has no direct call, the test takes a copy of state(), edits it and hands it back
// through persistState(), so the edit counts only after that call. Several tests then lift the
// protecting condition and prune again, showing that the same item goes once nothing holds it.
class JournalPrune : public riduve::testing::JournalFixture {
 protected:
  std::uint64_t createFile(const std::string& name) {
    const auto id = journal_->create(name, false, NativeFSJournal::kRootID, 0644).id;
    journal_->write(id, 0, crypto::Bytes{1, 2, 3});
    return id;
  }
  bool hasEntry(std::uint64_t id) { return journal_->entry(id).has_value(); }
  // The name carries the id in plain decimal, so id 7 gives "content-7"; pruning reads the id back
  // out of that name.
  fs::path contentDirectory(std::uint64_t id) { return directory_ / ("content-" + std::to_string(id)); }
  void touch(const fs::path& path) { std::ofstream(path) << "x"; }
};

TEST_F(JournalPrune, DropsOnlyUnlinkedEntriesNothingRefersTo) {
  openSeeded();
  const auto open = createFile("open.txt");
  const auto owner = createFile("owner.txt");
  const auto uploading = createFile("uploading.txt");
  const auto dead = createFile("dead.txt");
  // The handle is taken before the removal below, so this entry is unlinked while open.
  journal_->open(open, true);
  for (const auto& [id, name] : std::vector<std::pair<std::uint64_t, std::string>>{
           {open, "open.txt"}, {owner, "owner.txt"}, {uploading, "uploading.txt"}, {dead, "dead.txt"}, {small_, "small.txt"}}) {
    // Removal only unlinks: the entry and its content directory outlast this call, and it is
    // pruning that drops them.
    journal_->remove(id, name, NativeFSJournal::kRootID);
  }
  auto state = journal_->state();
  // Two entries are tied to one upload, by different fields, so each reference has to protect its
  // entry by itself.
  state.upload = NativeFSJournal::Upload{uploading, 1, owner};
  journal_->persistState(std::move(state));
  // Without this check the later absence of the directory could pass for a directory that never
  // existed.
  ASSERT_TRUE(fs::exists(contentDirectory(dead)));

  journal_->pruneContentDirectories();
  EXPECT_FALSE(hasEntry(dead));
  EXPECT_FALSE(fs::exists(contentDirectory(dead)));
  EXPECT_TRUE(hasEntry(open)) << "still open";
  EXPECT_TRUE(hasEntry(owner)) << "the upload's owner";
  EXPECT_TRUE(hasEntry(uploading)) << "the uploaded entry";
  EXPECT_TRUE(hasEntry(small_)) << "still has a remote record";
  EXPECT_TRUE(fs::exists(contentDirectory(open)));

  // Once its last handle closes, the open entry goes at the next call.
  journal_->close(open);
  journal_->pruneContentDirectories();
  EXPECT_FALSE(hasEntry(open));
  EXPECT_FALSE(fs::exists(contentDirectory(open)));
  // The upload is still recorded in the state, so closing an unrelated handle does not release its
  // owner.
  EXPECT_TRUE(hasEntry(owner));
}

TEST_F(JournalPrune, PersistsNothingWhenNoEntryIsDropped) {
  openSeeded();
  const int before = changed_;
  journal_->pruneContentDirectories();
  EXPECT_EQ(changed_, before);
}

TEST_F(JournalPrune, KeepsTheContentOfAGoneEntryWhileItIsHeldOpen) {
  openSeeded();
  journal_->open(small_, false);
  ASSERT_EQ(journal_->read(small_, 0, 10).size(), 10u);  // whole: kept locally while open
  // The entry leaves the state (as a change from elsewhere would do it).
  auto state = journal_->state();
  // Erasing the entry from the state, instead of calling remove(), leaves no unlinked entry
  // behind, so the open handle is all that can keep the directory.
  std::erase_if(state.entries, [&](const Entry& entry) { return entry.id == small_; });
  journal_->persistState(std::move(state));
  ASSERT_TRUE(fs::exists(contentDirectory(small_)));

  journal_->pruneContentDirectories();
  EXPECT_TRUE(fs::exists(contentDirectory(small_)));

  journal_->close(small_);
  journal_->pruneContentDirectories();
  EXPECT_FALSE(fs::exists(contentDirectory(small_)));
}

TEST_F(JournalPrune, ContentNameWithoutADecimalIdIsEIOAndKeepsRetirementPending) {
  // The whole suffix must be digits that fit 64 bits: empty, trailing letter, sign and space are
  // refused, and 18446744073709551616 is 2^64, one more than the largest id.
  for (const std::string name :
       {"content-", "content-x", "content-12x", "content-+1", "content--1", "content- 1", "content-18446744073709551616"}) {
    SCOPED_TRACE(name);
    openSeeded();
    open();  // a reopened journal needs retirement
    ASSERT_TRUE(journal_->needsRetirement());
    fs::create_directory(directory_ / name);
    EXPECT_EQ(errnoOf([&] { journal_->pruneContentDirectories(); }), EIO);
    EXPECT_TRUE(fs::exists(directory_ / name));
    // A failed pruning must leave the flag set, so that a later call tries again; below, the same
    // call succeeds once the bad name is gone.
    EXPECT_TRUE(journal_->needsRetirement());
    fs::remove(directory_ / name);
    journal_->pruneContentDirectories();
    EXPECT_FALSE(journal_->needsRetirement());
  }
}

// Dropping a dead entry gives up its content, and pruning then removes
// the entry's store: the release queued for that store goes with it,
// instead of meeting the directory missing once the collector gets to it.
TEST_F(JournalPrune, ReleasesOfAStoreItRemovesAreNoFailures) {
  const riduve::testing::HangGuard guard(std::chrono::seconds(120));
  riduve::testing::BoundaryGate gate("collecting");
  auto hooks = this->hooks();
  // The collector stops in this hook until the gate opens, which fixes the order of release and
  // removal that would otherwise depend on timing.
  hooks.collecting = [&gate] { gate.meet("collecting"); };
  journal_ = std::make_shared<NativeFSJournal>(context(), std::move(hooks), clock_);
  const auto kept = createFile("kept.txt");
  const auto dead = createFile("dead.txt");
  journal_->remove(dead, "dead.txt", NativeFSJournal::kRootID);
  Logger::configure(program_invocation_short_name, true);
  ::testing::internal::CaptureStderr();
  // The collector is held while pruning queues the release and removes
  // the store.
  journal_->write(kept, 0, crypto::Bytes{4, 5, 6});
  // Waiting here ensures the collector is already held when pruning starts; otherwise it could
  // handle the dead entry's release before the store is removed.
  gate.awaitReached();
  journal_->pruneContentDirectories();
  EXPECT_FALSE(fs::exists(contentDirectory(dead)));
  gate.open();
  // The queued releases must have run before the captured output is read, or a failure logged late
  // would be missed.
  journal_->awaitCollection();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  Logger::configure(program_invocation_short_name, false);
  EXPECT_EQ(logged.find("Content release failed"), std::string::npos) << logged;
  EXPECT_EQ(journal_->read(kept, 0, 3), (crypto::Bytes{4, 5, 6}));
}

TEST_F(JournalPrune, RemovesStagingDirectoriesExceptThePreparedAttempts) {
  openSeeded();
  const fs::path outside = root_ / "outside";
  fs::create_directory(outside);
  touch(outside / "keep");

  const std::string prepared = Uuid::random().text();
  const std::string stale = Uuid::random().text();
  // A fixed lower-case spelling, to show that it counts as a staging name too.
  const std::string lower = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
  const std::string linked = Uuid::random().text();
  for (const auto& name : {prepared, stale, lower}) {
    fs::create_directory(directory_ / name);
    touch(directory_ / name / "object");
  }
  fs::create_directory_symlink(outside, directory_ / linked);
  // Names that are neither content directories nor staging directories.
  const std::vector<std::string> others = {"notes.txt", "content", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "x" + stale};
  // Near misses: "content" lacks the hyphen, the third name is a UUID one digit short (11 in its
  // last group, not 12), and the last has a character in front of a full UUID.
  for (const auto& name : others) touch(directory_ / name);

  auto state = journal_->state();
  state.prepared = NativePreparedMutation{};
  // The attempt names files, not its directory, so the directory to keep follows from their
  // parent; "root" is never created here, only named.
  state.prepared->immutableFiles = {fileURLText(directory_ / prepared / "object"),
                                    fileURLText(directory_ / prepared / "root")};
  journal_->persistState(std::move(state));

  journal_->pruneContentDirectories();
  EXPECT_TRUE(fs::exists(directory_ / prepared / "object"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(directory_ / stale)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(directory_ / lower)));
  // symlink_status looks at the link itself, whereas a plain exists() would follow it and report
  // on its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(directory_ / linked)));
  EXPECT_TRUE(fs::exists(outside / "keep")) << "a link is removed, not followed";
  for (const auto& name : others) EXPECT_TRUE(fs::exists(directory_ / name)) << name;

  // Without an attempt every staging directory goes.
  state = journal_->state();
  state.prepared.reset();
  journal_->persistState(std::move(state));
  journal_->pruneContentDirectories();
  EXPECT_FALSE(fs::exists(directory_ / prepared));
}

}  // namespace
}  // namespace riduve

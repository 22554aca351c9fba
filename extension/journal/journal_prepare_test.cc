// Upload preparation: the local content of one entry encrypted into a
// staging directory and the catalog revision that would publish it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>

#include "extension/journal/journal.h"
#include "extension/journal/testing/journal_fixture.h"
#include "platform/runtime/task.h"
#include "shared/account/sign_out.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using riduve::testing::errnoOf;
using riduve::testing::StageFailure;

class JournalPrepare : public riduve::testing::JournalFixture {
 protected:
  std::uint64_t createFile(const std::string& name, std::size_t size) {
    const auto id = journal_->create(name, false, NativeFSJournal::kRootID, 0644).id;
    crypto::Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13);
    if (size > 0) journal_->write(id, 0, bytes);
    return id;
  }
  // The UUID-named directories in the journal directory.
  std::vector<std::string> stagingDirectories() {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(directory_)) {
      const std::string name = item.path().filename();
      if (Uuid::parse(name)) names.push_back(name);
    }
    return names;
  }
  long blocks() {
    const auto all = labels();
    return std::count(all.begin(), all.end(), "preparation-block");
  }
};

TEST_F(JournalPrepare, EncryptsInBlocksIntoOneStagingDirectory) {
  struct Case {
    std::size_t size;
    long blocks;
  };
  for (const Case c : {Case{0, 0}, Case{262144, 1}, Case{262145, 2}}) {
    SCOPED_TRACE(c.size);
    openSeeded();
    const auto id = createFile("f" + std::to_string(c.size), c.size);
    const auto before = journal_->state();
    const long blocksBefore = blocks();
    const auto mutation = journal_->preparePayload(*journal_->entry(id));
    EXPECT_EQ(blocks() - blocksBefore, c.blocks);
    ASSERT_FALSE(mutation.immutableFiles.empty());
    const fs::path staging = pathOfFileURL(mutation.immutableFiles.front()).parent_path();
    EXPECT_EQ(staging.parent_path(), directory_);
    EXPECT_TRUE(Uuid::parse(staging.filename().string()));
    EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const auto& url : mutation.immutableFiles) EXPECT_EQ(pathOfFileURL(url).parent_path(), staging) << url;
    EXPECT_EQ(journal_->state().entries, before.entries) << "preparation changes no state";

    // Once it is the prepared attempt, pruning keeps its directory.
    auto state = journal_->state();
    state.prepared = mutation;
    journal_->persistState(std::move(state));
    journal_->pruneContentDirectories();
    EXPECT_TRUE(fs::exists(staging));
    state = journal_->state();
    state.prepared.reset();
    journal_->persistState(std::move(state));
    journal_->pruneContentDirectories();
    EXPECT_FALSE(fs::exists(staging));
  }
}

TEST_F(JournalPrepare, APublishedFileIsRevisedInPlace) {
  openSeeded();
  journal_->write(small_, 0, crypto::Bytes(10, 7));
  // Built on the published version, under its name: without them the
  // revision would be refused as a conflict (the name is taken).
  const auto version = entryOf(small_).file->version;
  const auto mutation = journal_->preparePayload(entryOf(small_));
  ASSERT_TRUE(mutation.expected);
  EXPECT_EQ(mutation.expected->fileID, version.fileID);
  EXPECT_NE(mutation.expected->catalogDigest, version.catalogDigest);
}

TEST_F(JournalPrepare, RefusedBeforeAnythingIsWritten) {
  openSeeded();
  EXPECT_EQ(errnoOf([&] { journal_->preparePayload(entryOf(small_)); }), EIO) << "content only remote";
  auto gone = entryOf(small_);
  gone.id = 999999;
  EXPECT_EQ(errnoOf([&] { journal_->preparePayload(gone); }), ENOENT);
  EXPECT_TRUE(stagingDirectories().empty());
}

// A payload, with room for its revision and the state recording it, never
// takes the space kept for removals: it is refused before anything is
// written, and the file is named with the room it lacks, exactly, until a
// preparation succeeds.
TEST_F(JournalPrepare, APayloadThatWouldTakeTheReserveWaitsNamingTheRoomItLacks) {
  openSeeded();
  const auto id = createFile("a", 300000);
  freeSpace_ = journal::kSpaceReserve + 300000;  // room for its bytes, not for its files
  EXPECT_EQ(errnoOf([&] { journal_->preparePayload(entryOf(id)); }), ENOSPC);
  EXPECT_TRUE(stagingDirectories().empty());
  const auto waiting = journal_->status().waitingForSpace;
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->path, "a");
  EXPECT_GT(waiting->missingBytes, 1000000u) << "the revision's room and the state's are counted";

  freeSpace_ += waiting->missingBytes - 1;
  EXPECT_EQ(errnoOf([&] { journal_->preparePayload(entryOf(id)); }), ENOSPC);
  EXPECT_EQ(journal_->status().waitingForSpace->missingBytes, 1u);
  freeSpace_ += 1;
  journal_->preparePayload(entryOf(id));
  EXPECT_EQ(stagingDirectories().size(), 1u);
  EXPECT_FALSE(journal_->status().waitingForSpace.has_value());
}

// The status tells the room as the disk stands when it is read, not as
// the last preparation found it: room freed since (outside the volume, with
// nothing run meanwhile) shrinks what the waiting file lacks, and once
// nothing lacks, neither the file nor the full disk is named any more. A
// full disk with no file waiting is the failure while the reserve is short.
TEST_F(JournalPrepare, AFullDiskIsToldOnlyWhileItLasts) {
  openSeeded();
  const auto id = createFile("a", 300000);
  const auto recordFull = [&] { journal_->recordFailure(std::make_exception_ptr(PosixError(ENOSPC, "payload"))); };
  freeSpace_ = journal::kSpaceReserve + 300000;
  EXPECT_EQ(errnoOf([&] { journal_->preparePayload(entryOf(id)); }), ENOSPC);
  recordFull();
  const std::uint64_t missing = journal_->status().waitingForSpace.value().missingBytes;
  EXPECT_EQ(journal_->status().failure, "local-space");

  freeSpace_ += missing / 2;
  auto status = journal_->status();
  ASSERT_TRUE(status.waitingForSpace.has_value());
  EXPECT_EQ(status.waitingForSpace->missingBytes, missing - missing / 2);
  EXPECT_EQ(status.failure, "local-space");

  freeSpace_ += missing;
  status = journal_->status();
  EXPECT_FALSE(status.waitingForSpace.has_value());
  EXPECT_FALSE(status.failure.has_value());
  EXPECT_EQ(journal_->lastFailure(), "local-space") << "nothing ran since";

  journal_->remove(id, "a", NativeFSJournal::kRootID);
  freeSpace_ = journal::kSpaceReserve / 2;
  recordFull();
  EXPECT_EQ(journal_->status().failure, "local-space");
  freeSpace_ = std::uint64_t{1} << 40;
  EXPECT_FALSE(journal_->status().failure.has_value());
}

TEST_F(JournalPrepare, AFailureRemovesTheStagingDirectory) {
  openSeeded();
  const auto id = createFile("a", 300000);
  const auto empty = createFile("b", 0);
  failAt("preparation-block");
  EXPECT_THROW(journal_->preparePayload(entryOf(id)), StageFailure);
  EXPECT_TRUE(stagingDirectories().empty());
  failAt("");

  // A stopped journal gives up after the first block, or, for an empty
  // file, after the revision is built.
  journal_->stop();
  EXPECT_EQ(errnoOf([&] { journal_->preparePayload(entryOf(id)); }), EAGAIN);
  EXPECT_EQ(errnoOf([&] { journal_->preparePayload(entryOf(empty)); }), EAGAIN);
  EXPECT_TRUE(stagingDirectories().empty());
}

TEST_F(JournalPrepare, CancellationAfterABlockRemovesTheStagingDirectory) {
  openSeeded();
  const auto id = createFile("a", 300000);
  std::latch reached(1), cancelled(1);
  auto hooks = this->hooks();
  hooks.boundary = [&](std::string_view label) {
    if (label != "preparation-block") return;
    reached.count_down();
    cancelled.wait();
  };
  journal_.reset();
  journal_ = std::make_shared<NativeFSJournal>(context(), hooks, clock_);
  const auto entry = entryOf(id);
  auto task = startTask([&] { return journal_->preparePayload(entry); });
  reached.wait();
  task.cancel();
  cancelled.count_down();
  EXPECT_THROW(task.join(), Cancelled);
  EXPECT_TRUE(stagingDirectories().empty());
}

TEST_F(JournalPrepare, TheVolumeChangesWhileTheContentIsReadAndSealed) {
  openSeeded();
  const auto id = createFile("a", 300000);
  std::latch reading(1), release(1);
  std::atomic<bool> gate = false;
  auto hooks = this->hooks();
  hooks.boundary = [&](std::string_view label) {
    if (label != "chunk-read" || !gate.exchange(false)) return;
    reading.count_down();
    release.wait();
  };
  journal_.reset();
  journal_ = std::make_shared<NativeFSJournal>(context(), hooks, clock_);
  const auto entry = entryOf(id);
  gate = true;
  auto task = startTask([&] { return journal_->preparePayload(entry); });
  reading.wait();
  // Held in its first read: a create and a write of another file do not
  // wait for it, and leave nothing it relies on changed.
  const auto other = journal_->create("b", false, NativeFSJournal::kRootID, 0644).id;
  journal_->write(other, 0, crypto::Bytes(10, 7));
  release.count_down();
  const auto mutation = task.join();
  EXPECT_EQ(mutation.expected->size, 300000u);
  EXPECT_EQ(journal_->entry(other)->size, 10u);
}

}  // namespace
}  // namespace riduve

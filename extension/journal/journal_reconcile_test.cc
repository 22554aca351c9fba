// Reconciliation with the account's catalog on the service: the head
// shortcut, a stale attempt retired against an unchanged remote, an access
// change that invalidates the readers, and an attempt still in flight.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "extension/journal/journal.h"
#include "extension/journal/testing/journal_fixture.h"
#include "extension/publication/catalog_revision.h"
#include "platform/crypto/secret.h"
#include "shared/account/sign_out.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;

class JournalReconcile : public riduve::testing::JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    giveHistories();
  }

  // The service serves `collection` to `access`.
  void serve(const NativeCollection& collection, const NativeDeviceAccess& access) {
    remote_->snapshot = [collection, &access](const NativeCheckpoint&) {
      return NativeAccountSnapshot(collection.checkpoint, access.copy(), collection);
    };
  }

  // A content attempt for "small.txt" on the journal's catalog, persisted
  // as the prepared one.
  NativePreparedMutation prepareAttempt() {
    journal_->write(small_, 0, crypto::Bytes(10, 1));
    auto attempt = journal_->preparePayload(entryOf(small_));
    auto state = journal_->state();
    state.prepared = attempt;
    state.upload = NativeFSJournal::Upload{small_, entryOf(small_).generation, small_};
    journal_->persistState(std::move(state));
    return attempt;
  }

  // The seeded catalog with "big.bin" renamed: another revision on the
  // same base.
  NativeCollection renamedCatalog() {
    NativeCatalogRevision::PlacementMap files, folders;
    for (const auto& entry : collection_.entries) {
      if (const auto* file = entry.asFile()) {
        files[file->version.fileID] = {file->parentID, file->name == "big.bin" ? "big2.bin" : file->name};
      } else if (const auto* folder = entry.asFolder()) {
        folders[folder->id] = {folder->parentID, folder->name};
      }
    }
    const fs::path staging = root_ / "other-revision";
    EXPECT_EQ(::mkdir(staging.c_str(), 0700), 0);
    const auto mutation = NativeCatalogRevision::prepare(NativeCatalogRevision::Change::placements(files, folders),
                                                         collection_, writer_->access(), staging);
    return NativeCollection::fromJson(mutation.expectedCollection);
  }

  bool reported(const std::string& label) {
    const auto all = labels();
    return std::find(all.begin(), all.end(), label) != all.end();
  }
};

TEST_F(JournalReconcile, AnUnchangedHeadAsksForNoSnapshot) {
  openSeeded();
  const crypto::SecretText before = journal_->state().encode();
  const int changes = changed_;
  journal_->reconcileWithRemote();
  EXPECT_EQ(remote_->currentReads, 1);
  EXPECT_EQ(remote_->snapshotReads, 0);
  EXPECT_EQ(journal_->state().encode(), before);
  EXPECT_EQ(changed_, changes);
}

TEST_F(JournalReconcile, AStaleAttemptIsRetiredAndAnUnchangedRemoteMergesNothing) {
  openSeeded();
  const NativeCollection other = renamedCatalog();
  prepareAttempt();
  // The journal already stands on the other revision, which passed the
  // attempt over.
  auto state = journal_->state();
  state.collection = other;
  journal_->persistState(std::move(state));
  serve(other, writer_->access());

  const int changes = changed_;
  journal_->reconcileWithRemote();
  EXPECT_TRUE(reported("stale-attempt-retired"));
  EXPECT_FALSE(reported("authority-adopted"));
  const auto after = journal_->state();
  EXPECT_FALSE(after.prepared);
  EXPECT_FALSE(after.upload);
  EXPECT_EQ(after.collection.checkpoint, other.checkpoint);
  EXPECT_TRUE(entryOf(small_).content) << "the change stays pending";
  EXPECT_EQ(changed_, changes + 1) << "the retirement only, no merge";
  EXPECT_EQ(reader_->invalidations(), 0u);
}

TEST_F(JournalReconcile, AChangedDeviceAccessInvalidatesTheReaders) {
  openSeeded();
  // The same account and journal, one key epoch later.
  NativeDeviceAccess next = writer_->access().copy();
  next.journalKey = next.effectiveJournalKey().copy();
  next.epoch += 1;
  next.epochKey = crypto::SecretBytes(NativeProfile::randomBytes(32));
  serve(collection_, next);
  remote_->current = [](const NativeCheckpoint&) { return false; };
  const int readers = readersMade_;

  journal_->reconcileWithRemote();
  EXPECT_EQ(remote_->snapshotReads, 1);
  EXPECT_TRUE(journal_->state().access == next);
  EXPECT_EQ(readersMade_, readers + 2) << "both readers rebuilt";
  EXPECT_EQ(reader_->invalidations(), 2u) << "the old reader and background reader";
  EXPECT_TRUE(reported("authority-adopted"));
}

TEST_F(JournalReconcile, AnAttemptInFlightIsLeftAlone) {
  openSeeded();
  const auto attempt = prepareAttempt();
  serve(collection_, writer_->access());
  const crypto::SecretText before = journal_->state().encode();

  journal_->reconcileWithRemote();
  EXPECT_EQ(remote_->committedReads, 1);
  EXPECT_EQ(remote_->snapshotReads, 1);
  EXPECT_EQ(journal_->state().encode(), before);
  EXPECT_EQ(reader_->invalidations(), 0u);
  for (const auto& url : attempt.immutableFiles) EXPECT_TRUE(fs::exists(pathOfFileURL(url))) << url;
  EXPECT_FALSE(reported("stale-attempt-retired"));
}

// What reconciliation decided rests on the catalog and the attempt it read
// before asking the service; a change while it waited voids the decision.
// The service answers with the seeded catalog, older than the one the
// journal may move to meanwhile.
TEST_F(JournalReconcile, ACatalogPublishedWhileTheServiceIsAskedIsNotMergedOver) {
  openSeeded();
  const NativeCollection other = renamedCatalog();
  const NativeCollection seeded = collection_;
  remote_->current = [](const NativeCheckpoint&) { return false; };
  remote_->snapshot = [&](const NativeCheckpoint&) {
    auto state = journal_->state();
    state.collection = other;
    journal_->persistState(std::move(state));
    return NativeAccountSnapshot(seeded.checkpoint, writer_->access().copy(), seeded);
  };
  EXPECT_EQ(riduve::testing::errnoOf([&] { journal_->reconcileWithRemote(); }), EAGAIN);
  EXPECT_EQ(journal_->state().collection.checkpoint, other.checkpoint);
}

TEST_F(JournalReconcile, AnAttemptPreparedWhileTheServiceIsAskedIsLeftForTheNextPass) {
  openSeeded();
  const NativeCollection other = renamedCatalog();
  remote_->current = [](const NativeCheckpoint&) { return false; };
  remote_->snapshot = [&](const NativeCheckpoint&) {
    prepareAttempt();
    return NativeAccountSnapshot(other.checkpoint, writer_->access().copy(), other);
  };
  EXPECT_EQ(riduve::testing::errnoOf([&] { journal_->reconcileWithRemote(); }), EAGAIN);
  const auto after = journal_->state();
  EXPECT_TRUE(after.prepared);
  EXPECT_EQ(after.collection.checkpoint, collection_.checkpoint);
  EXPECT_FALSE(reported("stale-attempt-retired"));
}

}  // namespace
}  // namespace riduve

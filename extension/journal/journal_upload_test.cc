// The upload pipeline over a scripted remote adapter: admission of a
// content change against the account's usage, the capacity fallback,
// metadata-only revisions, publication, read-back, confirmation, closed
// uploads, restarts, and resumption after a failure at every stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "extension/journal/journal.h"
#include "extension/journal/testing/journal_fixture.h"
#include "extension/publication/catalog_revision.h"
#include "platform/crypto/sha256.h"
#include "platform/http/transport_error.h"
#include "platform/runtime/task.h"
#include "shared/account/sign_out.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/signed_http.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using riduve::testing::errnoOf;
using riduve::testing::StageFailure;
using Operation = RiduveAnalyticsEvent::Operation;

constexpr std::uint64_t kPiece = 0x800000;
const std::vector<std::string> kStages = {"prepared", "published", "readback", "confirmed", "retired",
                                          "closed-attempt-retired"};

crypto::Bytes bytesOf(std::size_t size, std::uint8_t seed) {
  crypto::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return bytes;
}

crypto::Bytes digestOf(const crypto::Bytes& bytes) {
  crypto::Sha256 digest;
  digest.update(bytes);
  const crypto::Digest sum = digest.finish();
  return crypto::Bytes(sum.begin(), sum.end());
}

NativeStorageFailure::Case storageCaseOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const NativeStorageFailure& failure) {
    return failure.value();
  }
  ADD_FAILURE() << "no storage failure";
  return NativeStorageFailure::Case::transport;
}

class JournalUpload : public riduve::testing::JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    giveHistories();
    served_ = collection_;
    // Room for everything the tests write.
    remote_->usage = {collection_.totalSize(), 0, collection_.totalSize() + 64 * kPiece, std::nullopt};
    remote_->commit = [this](const NativePreparedMutation& mutation, const std::function<void(double)>& progress) {
      EXPECT_EQ(journal_->admitted(), 0.0);
      // The journal is free while the service works, its attempt persisted.
      EXPECT_EQ(journal_->state().prepared, mutation);
      // Its objects lie in an owner-only staging directory named by an
      // upper-case UUID in the journal directory.
      for (const auto& url : mutation.immutableFiles) {
        const fs::path staging = pathOfFileURL(url).parent_path();
        EXPECT_EQ(staging.parent_path(), directory_);
        const auto name = Uuid::parse(staging.filename().string());
        EXPECT_TRUE(name && name->text() == staging.filename().string()) << staging;
        EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms::owner_all);
      }
      progress(0.5);
      EXPECT_EQ(journal_->admitted(), 0.5);
      const std::lock_guard lock(mutex_);
      operations_.push_back(mutation.operationID);
      const bool retire = retirements_ > 0;
      if (retire) --retirements_;
      if (retire) return NativePublication{NativePublication::Kind::retired, std::nullopt};
      committed_.push_back(mutation.operationID);
      return NativePublication{NativePublication::Kind::committed, publishLocked(mutation)};
    };
    remote_->collection = [this](const NativeCheckpoint&) {
      const std::lock_guard lock(mutex_);
      return served_;
    };
    // The service knows the attempts it committed.
    remote_->committed = [this](const NativePreparedMutation& mutation) {
      const std::lock_guard lock(mutex_);
      const bool seen = std::find(committed_.begin(), committed_.end(), mutation.operationID) != committed_.end();
      return seen ? NativeResolution::committed(NativeCollection::fromJson(mutation.expectedCollection))
                  : NativeResolution::unseen();
    };
    remote_->snapshot = [this](const NativeCheckpoint&) {
      const std::lock_guard lock(mutex_);
      return NativeAccountSnapshot(served_.checkpoint, writer_->access().copy(), served_);
    };
  }

  // A fresh directory, catalog, reader and remote script, for one row of
  // a table.
  void restart() {
    TearDown();
    reader_ = std::make_shared<riduve::testing::FakeRangeReader>();
    remote_ = std::make_shared<riduve::testing::FakeRemoteScript>();
    {
      const std::lock_guard lock(hookMutex_);
      labels_.clear();
    }
    {
      const std::lock_guard lock(mutex_);
      operations_.clear();
      committed_.clear();
      retirements_ = 0;
      events_.clear();
    }
    SetUp();
  }

  // The catalog the service now serves, and the file's bytes behind it.
  NativeCollection publishLocked(const NativePreparedMutation& mutation) {
    served_ = NativeCollection::fromJson(mutation.expectedCollection);
    if (mutation.expected) reader_->setContent(mutation.expected->fileID, written_[mutation.expected->plaintextDigest]);
    return served_;
  }

  void openUploading() {
    journal_.reset();
    auto hooks = this->hooks();
    hooks.analytics = [this](const RiduveAnalyticsEvent& event) {
      EXPECT_EQ(event.kind, RiduveAnalyticsEvent::Kind::operation);
      EXPECT_EQ(event.outcome, RiduveAnalyticsEvent::OperationOutcome::confirmed);
      const std::lock_guard lock(mutex_);
      events_.push_back(event.operation);
    };
    hooks.installGathered = [this](std::uint64_t id) {
      if (installGathered_) installGathered_(id);
    };
    hooks.boundary = [this, recorded = std::move(hooks.boundary)](std::string_view label) {
      recorded(label);
      if (reported_) reported_(label);
    };
    journal_ = std::make_shared<NativeFSJournal>(context(), hooks, clock_);
    big_ = idOfName("big.bin");
    small_ = idOfName("small.txt");
    docs_ = idOfName("Docs");
    inner_ = idOfName("inner.txt", docs_);
  }

  // Writes `bytes` as the whole content of `id`, in writes the journal
  // takes.
  void writeAll(std::uint64_t id, const crypto::Bytes& bytes) {
    journal_->truncate(id, 0);
    for (std::size_t offset = 0; offset < bytes.size(); offset += kPiece) {
      const std::size_t count = std::min<std::size_t>(kPiece, bytes.size() - offset);
      journal_->write(id, static_cast<std::int64_t>(offset), crypto::ByteView(bytes.data() + offset, count));
    }
    const std::lock_guard lock(mutex_);
    written_[digestOf(bytes)] = bytes;
  }
  std::uint64_t createFile(const std::string& name, const crypto::Bytes& bytes) {
    const auto id = journal_->create(name, false, NativeFSJournal::kRootID, 0644).id;
    writeAll(id, bytes);
    return id;
  }

  std::vector<std::string> stages() {
    std::vector<std::string> found;
    for (const auto& label : labels()) {
      if (std::find(kStages.begin(), kStages.end(), label) != kStages.end()) found.push_back(label);
    }
    return found;
  }
  std::vector<Operation> events() {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  NativeCollection served() {
    const std::lock_guard lock(mutex_);
    return served_;
  }
  std::size_t distinctOperations() {
    const std::lock_guard lock(mutex_);
    auto ids = operations_;
    std::sort(ids.begin(), ids.end());
    return static_cast<std::size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
  }
  void setUsage(std::uint64_t current, std::uint64_t reserved, std::uint64_t allowance) {
    const std::lock_guard lock(remote_->mutex);
    remote_->usage = {current, reserved, allowance, std::nullopt};
  }
  // The read-back reads of file `fileID`: (offset, count) in order.
  std::vector<std::pair<std::uint64_t, std::size_t>> readsOf(const crypto::Bytes& fileID) {
    std::vector<std::pair<std::uint64_t, std::size_t>> reads;
    for (const auto& call : reader_->calls()) {
      if (call.version.fileID == fileID) reads.emplace_back(call.offset, call.count);
    }
    return reads;
  }
  bool hasFile(const NativeCollection& collection, const std::string& name) {
    const auto files = collection.files();
    return std::any_of(files.begin(), files.end(), [&](const NativeRemoteFile& file) { return file.name == name; });
  }

  std::mutex mutex_;
  NativeCollection served_;
  std::vector<crypto::Bytes> operations_;  // of every commit
  std::vector<crypto::Bytes> committed_;   // of the commits the service took
  int retirements_ = 0;
  std::map<crypto::Bytes, crypto::Bytes> written_;
  std::vector<Operation> events_;
  // The volume's installation of the writes it still holds for a file.
  std::function<void(std::uint64_t)> installGathered_;
  // Told every stage label after the fixture recorded it.
  std::function<void(std::string_view)> reported_;
};

TEST_F(JournalUpload, NothingPendingPublishesNothing) {
  openUploading();
  const fs::path stray = directory_ / Uuid::random().text();
  fs::create_directory(stray);
  journal_->upload();
  EXPECT_EQ(remote_->currentReads, 1) << "one reconciliation";
  EXPECT_EQ(remote_->usageReads, 0);
  EXPECT_EQ(remote_->commits, 0);
  EXPECT_FALSE(fs::exists(stray)) << "pruned";
  EXPECT_TRUE(stages().empty());
}

TEST_F(JournalUpload, ARewriteGoesThroughEveryStageAndIsReportedAsUpdate) {
  openUploading();
  const auto bytes = bytesOf(10, 3);
  writeAll(small_, bytes);
  journal_->upload();

  EXPECT_EQ(stages(), (std::vector<std::string>{"prepared", "published", "readback", "confirmed", "retired"}));
  EXPECT_EQ(events(), std::vector<Operation>{Operation::update});
  EXPECT_EQ(remote_->commits, 1);
  EXPECT_EQ(journal_->admitted(), std::nullopt);
  const auto entry = entryOf(small_);
  EXPECT_FALSE(entry.content) << "the local copy is dropped";
  ASSERT_TRUE(entry.file);
  EXPECT_EQ(entry.file->version.plaintextDigest, digestOf(bytes));
  const auto state = journal_->state();
  EXPECT_FALSE(state.prepared);
  EXPECT_FALSE(state.upload);
  EXPECT_EQ(state.collection.checkpoint, served().checkpoint);
  EXPECT_EQ(journal_->read(small_, 0, 10), bytes);
}

// The volume is told which entries a change touched, and of them which
// show as they were (an upload recording a published version, dropping
// the local copy): the kernel's cached size of a file a program appends
// to is then no change from elsewhere.
TEST_F(JournalUpload, AnUploadsChangesOfTheUploadedFileShowItAsItWas) {
  openUploading();
  const auto bytes = bytesOf(10, 3);
  writeAll(small_, bytes);
  const auto told = [&](bool recordOnly) {
    std::lock_guard lock(hookMutex_);
    for (const NativeFSJournal::Change& change : changes_) {
      const bool touched = std::find(change.entries.begin(), change.entries.end(), small_) != change.entries.end();
      const bool only =
          std::find(change.recordsOnly.begin(), change.recordsOnly.end(), small_) != change.recordsOnly.end();
      if (touched && only == recordOnly) return true;
    }
    return false;
  };
  EXPECT_TRUE(told(false)) << "the write changed what the file shows";
  {
    std::lock_guard lock(hookMutex_);
    changes_.clear();
  }
  journal_->upload();
  EXPECT_TRUE(told(true)) << "the upload recorded its version";
  EXPECT_FALSE(told(false)) << "the upload changed nothing the file shows";
}

TEST_F(JournalUpload, ANewFileIsCreatedAndReadBackInPiecesOf8MiB) {
  struct Case {
    std::size_t size;
    std::vector<std::pair<std::uint64_t, std::size_t>> reads;
  };
  const Case cases[] = {
      {0, {}},
      {kPiece, {{0, kPiece}}},
      {kPiece + 1, {{0, kPiece}, {kPiece, 1}}},
  };
  openUploading();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string name = "new-" + std::to_string(c.size);
    const auto id = createFile(name, bytesOf(c.size, 9));
    const int commits = remote_->commits;
    const std::size_t eventsBefore = events().size();
    journal_->upload();
    const auto all = events();
    // The content goes out under a staging name, then a second revision
    // puts it in its place; only the first is a usage event.
    EXPECT_EQ(remote_->commits - commits, 2);
    EXPECT_EQ(std::vector<Operation>(all.begin() + static_cast<std::ptrdiff_t>(eventsBefore), all.end()),
              std::vector<Operation>{Operation::create});
    const auto entry = entryOf(id);
    ASSERT_TRUE(entry.file);
    EXPECT_FALSE(entry.content);
    EXPECT_EQ(entry.file->name, name);
    EXPECT_TRUE(hasFile(served(), name));
    EXPECT_EQ(readsOf(entry.file->version.fileID), c.reads);
  }
}

// New files go out one by one under staging names and are placed together
// at the end, so the pending count stands still meanwhile: the status says
// how many of the files the running upload sent, and nothing once it ends.
// Saying so costs no revision of its own.
TEST_F(JournalUpload, TheStatusCountsTheFilesTheRunningUploadSent) {
  openUploading();
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) createFile(name, bytesOf(10, 5));
  EXPECT_FALSE(journal_->status().uploadProgress);
  std::vector<std::optional<NativeFSUploadProgress>> seen;
  std::set<std::int64_t> pending;
  const auto commit = remote_->commit;
  remote_->commit = [&, commit](const NativePreparedMutation& mutation, const std::function<void(double)>& progress) {
    const NativeFSStatus status = journal_->status();
    pending.insert(status.pendingCount);
    seen.push_back(status.uploadProgress);
    return commit(mutation, progress);
  };
  journal_->upload();
  EXPECT_EQ(pending.size(), 1u) << "the pending count moved during the upload";

  using Progress = NativeFSUploadProgress;
  EXPECT_EQ(seen, (std::vector<std::optional<Progress>>{Progress{0, 3}, Progress{1, 3}, Progress{2, 3},
                                                        Progress{3, 3}}))
      << "three files' content, then their places";
  EXPECT_EQ(remote_->commits, 4);
  const NativeFSStatus after = journal_->status();
  EXPECT_FALSE(after.uploadProgress);
  EXPECT_EQ(after.pendingCount, 0);
}

TEST_F(JournalUpload, AnOpenFileGivesUpItsKeptCopyOnceConfirmed) {
  openUploading();
  journal_->open(small_, true);
  const auto before = journal_->read(small_, 0, 10);  // kept locally while open
  const auto bytes = bytesOf(10, 21);
  ASSERT_NE(before, bytes);
  writeAll(small_, bytes);
  journal_->upload();
  EXPECT_FALSE(entryOf(small_).content);
  EXPECT_EQ(journal_->read(small_, 0, 10), bytes) << "the published version, not the copy kept at open";
  journal_->close(small_);
}

TEST_F(JournalUpload, WritesTheVolumeStillHoldsForAFileGoOutWithItsUpload) {
  openUploading();
  writeAll(small_, bytesOf(10, 3));  // the last saved version
  const auto held = bytesOf(10, 4);
  std::vector<std::uint64_t> asked;
  installGathered_ = [&](std::uint64_t id) {
    asked.push_back(id);
    if (asked.size() == 1) writeAll(id, held);  // what the volume held, installed now
  };
  journal_->upload();
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{small_, small_}));
  EXPECT_EQ(remote_->commits, 1) << "the saved version never goes out";
  ASSERT_TRUE(entryOf(small_).file);
  EXPECT_EQ(entryOf(small_).file->version.plaintextDigest, digestOf(held));
  EXPECT_FALSE(journal_->hasPendingWork());
}

TEST_F(JournalUpload, AdmissionAgainstTheFreeAllowance) {
  // Each row rewrites "small.txt"; `free` is allowance - (current + reserved).
  struct Case {
    const char* what;
    std::size_t size;
    std::uint64_t current, reserved;
    std::int64_t free;
    bool admitted;
  };
  const Case cases[] = {
      {"same size while over the allowance", 10, 1000, 50, -500, true},
      {"shrinking while over the allowance", 4, 1000, 0, -1, true},
      {"growth of exactly the free allowance", 14, 900, 100, 10, true},
      {"one byte more than the free allowance", 25, 900, 100, 10, false},
  };
  openUploading();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeAll(small_, bytesOf(c.size, 1));
    const std::uint64_t used = c.current + c.reserved;
    setUsage(c.current, c.reserved, static_cast<std::uint64_t>(static_cast<std::int64_t>(used) + c.free));
    const int commits = remote_->commits;
    if (c.admitted) {
      journal_->upload();
      EXPECT_EQ(remote_->commits, commits + 1);
      EXPECT_FALSE(entryOf(small_).content);
    } else {
      EXPECT_EQ(storageCaseOf([&] { journal_->upload(); }), NativeStorageFailure::Case::capacity);
      EXPECT_EQ(remote_->commits, commits) << "nothing published";
      EXPECT_TRUE(entryOf(small_).content);
    }
  }
}

TEST_F(JournalUpload, FailuresOfTheAdmission) {
  openUploading();
  writeAll(small_, bytesOf(10, 5));

  // Another failure of the usage request ends the call unchanged.
  remote_->usageFailure = std::make_exception_ptr(NativeStorageFailure(NativeStorageFailure::Case::busy));
  EXPECT_EQ(storageCaseOf([&] { journal_->upload(); }), NativeStorageFailure::Case::busy);
  remote_->usageFailure = std::make_exception_ptr(NativeStorageFailure(NativeStorageFailure::Case::capacity));
  EXPECT_EQ(storageCaseOf([&] { journal_->upload(); }), NativeStorageFailure::Case::capacity);
  remote_->usageFailure = nullptr;

  // The account cannot store less than the file being replaced.
  setUsage(9, 0, 1000);
  riduve::testing::expectFailure([&] { journal_->upload(); }, NativeFailure::Kind::validation, "NativeStorageClient",
                                 27);

  // A base version the catalog no longer holds.
  setUsage(1000, 0, 100000);
  editEntry(small_, [](NativeFSJournal::Entry& entry) { entry.file->version.size = 11; });
  riduve::testing::expectFailure([&] { journal_->upload(); }, NativeFailure::Kind::conflict);

  // A file beyond the payload limits is a capacity failure.
  editEntry(small_, [](NativeFSJournal::Entry& entry) {
    entry.file->version.size = 10;
    entry.size = NativeFSJournal::kFileAllowance + 1;
  });
  EXPECT_EQ(storageCaseOf([&] { journal_->upload(); }), NativeStorageFailure::Case::capacity);
  EXPECT_EQ(remote_->commits, 0);
  EXPECT_FALSE(journal_->state().prepared);
}

// A file grown past what a payload may hold can never be published. It
// comes first in the journal here, and still holds back none of the files
// after it; the call ends as a capacity failure and the status names it.
TEST_F(JournalUpload, AFileTooLargeToPublishHoldsBackNoOther) {
  openUploading();
  journal_->truncate(small_, static_cast<std::int64_t>(NativeFSJournal::kFileAllowance) + 1);
  const auto added = createFile("after.txt", bytesOf(30, 6));
  writeAll(inner_, bytesOf(20, 7));
  EXPECT_EQ(storageCaseOf([&] { journal_->upload(); }), NativeStorageFailure::Case::capacity);
  // The rewrite, the new file, and the revision putting it in its place.
  EXPECT_EQ(remote_->commits, 3);
  EXPECT_TRUE(hasFile(served(), "after.txt"));
  EXPECT_FALSE(entryOf(added).content);
  EXPECT_FALSE(entryOf(inner_).content);
  EXPECT_TRUE(entryOf(small_).content);
  EXPECT_FALSE(journal_->state().prepared);
  NativeFSStatus status = journal_->status();
  EXPECT_EQ(status.tooLarge, std::vector<std::string>{"small.txt"});
  EXPECT_EQ(status.pendingCount, 1);

  // Rewritten to a size a payload holds, it goes out as well.
  writeAll(small_, bytesOf(10, 8));
  journal_->upload();
  EXPECT_FALSE(entryOf(small_).content);
  status = journal_->status();
  EXPECT_TRUE(status.tooLarge.empty());
  EXPECT_EQ(status.pendingCount, 0);
}

// A file whose writes were installed in part, ahead of the close or fsync
// that ends them, is never published as it stands: not while it is being
// written (its close has it published whole), and not once the rest of
// its writes was lost (a full disk) or the process writing it ended (a
// crash): it is damaged then, and the status names it, until it is written
// anew. The service keeps the version it had, and the other files go out.
TEST_F(JournalUpload, AFileWrittenInPartIsNeverPublishedAsItStands) {
  openUploading();
  const auto published = [&] { return remote_->commits; };
  const auto writeAhead = [&](std::uint64_t id, std::uint64_t offset, const crypto::Bytes& bytes, bool finished) {
    const NativeFSJournal::Extent extent{static_cast<std::int64_t>(offset), crypto::ByteView(bytes)};
    journal_->write(id, {.extents = std::span(&extent, 1), .finished = finished});
  };
  // The service serves what was published of it.
  const auto remember = [&](const crypto::Bytes& whole) {
    const std::lock_guard lock(mutex_);
    written_[digestOf(whole)] = whole;
  };

  // Being written: held back without a failure, named by no status.
  const crypto::Bytes head = bytesOf(100, 1), tail = bytesOf(50, 2);
  writeAhead(small_, 0, head, false);
  EXPECT_NO_THROW(journal_->upload());
  EXPECT_EQ(published(), 0);
  EXPECT_EQ(journal_->status().pendingCount, 1);
  EXPECT_TRUE(journal_->status().damaged.empty());
  // Its close: published whole.
  crypto::Bytes whole = head;
  whole.insert(whole.end(), tail.begin(), tail.end());
  remember(whole);
  writeAhead(small_, head.size(), tail, true);
  journal_->upload();
  EXPECT_EQ(published(), 1);
  ASSERT_TRUE(entryOf(small_).file);
  EXPECT_EQ(entryOf(small_).file->version.plaintextDigest, digestOf(whole));

  // The rest of a rewrite lost: damaged, named, never published, whatever
  // is written into it.
  writeAhead(small_, 0, bytesOf(100, 3), false);
  failAt("content-durable");
  EXPECT_THROW(writeAhead(small_, 100, bytesOf(100, 4), false), StageFailure);
  failAt("");
  journal_->writesLost(small_);
  EXPECT_EQ(journal_->status().damaged, std::vector<std::string>{"small.txt"});
  writeAhead(small_, 100, bytesOf(100, 5), true);
  const auto added = createFile("after.txt", bytesOf(30, 6));
  journal_->upload();
  EXPECT_FALSE(entryOf(added).content) << "the other files go out";
  EXPECT_EQ(entryOf(small_).file->version.plaintextDigest, digestOf(whole)) << "the service keeps its version";
  NativeFSStatus status = journal_->status();
  EXPECT_EQ(status.damaged, std::vector<std::string>{"small.txt"});
  EXPECT_EQ(status.pendingCount, 1);
  EXPECT_FALSE(journal_->hasPendingWork()) << "nothing for the retry task to go on trying";

  // A file being written when its process ended is damaged as well, and
  // named as such.
  const auto copy = journal_->create("copy.bin", false, NativeFSJournal::kRootID, 0644).id;
  writeAhead(copy, 0, bytesOf(100, 7), false);
  openUploading();
  EXPECT_EQ(journal_->status().damaged, (std::vector<std::string>{"small.txt", "copy.bin"}));
  EXPECT_EQ(journal_->status().interrupted, std::vector<std::string>{"copy.bin"});

  // Written anew, it goes out.
  const crypto::Bytes again = bytesOf(120, 8);
  writeAll(small_, again);
  journal_->upload();
  EXPECT_EQ(entryOf(small_).file->version.plaintextDigest, digestOf(again));
  EXPECT_EQ(journal_->status().damaged, std::vector<std::string>{"copy.bin"});
  EXPECT_FALSE(hasFile(served(), "copy.bin"));
}

// A new file whose writer has not closed it is no version of its own: the
// volume, asked for the file's writes before an upload publishes it,
// installs its begun writes ahead (a cut that cuts nothing), and the
// upload passes the empty file over. Its close has it published, empty if
// nothing was written.
TEST_F(JournalUpload, ANewFileIsNotPublishedEmptyWhileItsWriterHasItOpen) {
  openUploading();
  const auto created = journal_->create("new.bin", false, NativeFSJournal::kRootID, 0644).id;
  installGathered_ = [&](std::uint64_t id) {
    if (id == created) journal_->write(id, {.cut = NativeFSJournal::Cut{0, 0}, .finished = false});
  };
  journal_->upload();
  EXPECT_FALSE(hasFile(served(), "new.bin"));
  EXPECT_EQ(journal_->status().pendingCount, 1);
  EXPECT_TRUE(journal_->status().damaged.empty()) << "being written";
  EXPECT_FALSE(journal_->hasPendingWork()) << "nothing for the retry task to go on trying";

  installGathered_ = nullptr;
  journal_->write(created, {});
  journal_->upload();
  EXPECT_TRUE(hasFile(served(), "new.bin"));
  EXPECT_EQ(journal_->status().pendingCount, 0);
}

TEST_F(JournalUpload, OverCapacityLocalDeletionsArePublishedFirst) {
  openUploading();
  journal_->remove(inner_, "inner.txt", docs_);
  writeAll(big_, bytesOf(kBigSize + 100, 2));
  setUsage(collection_.totalSize(), 0, collection_.totalSize() + 10);

  // The deletion goes out; the growth still does not fit afterwards.
  EXPECT_EQ(storageCaseOf([&] { journal_->upload(); }), NativeStorageFailure::Case::capacity);
  EXPECT_EQ(remote_->commits, 1);
  EXPECT_EQ(events(), std::vector<Operation>{Operation::delete_});
  EXPECT_FALSE(hasFile(served(), "inner.txt"));
  EXPECT_TRUE(hasFile(served(), "big.bin"));
  EXPECT_EQ(served().files().size(), 2u);
  EXPECT_TRUE(entryOf(big_).content) << "the content change waits";

  // Without local deletions nothing is published.
  EXPECT_EQ(storageCaseOf([&] { journal_->upload(); }), NativeStorageFailure::Case::capacity);
  EXPECT_EQ(remote_->commits, 1);
}

TEST_F(JournalUpload, AReplacedRemoteFileSurvivesTheCapacityFallback) {
  // "small.txt" unlinked, a new linked "small.txt" in its place: the remote
  // file is replaced, not deleted, unless the copy is marked for retirement.
  for (const bool retirement : {false, true}) {
    SCOPED_TRACE(retirement);
    restart();
    openUploading();
    editEntry(small_, [&](NativeFSJournal::Entry& entry) {
      entry.linked = false;
      entry.replacementRetirement = retirement;
    });
    createFile("small.txt", bytesOf(50, 4));
    setUsage(collection_.totalSize(), 0, collection_.totalSize());
    EXPECT_EQ(storageCaseOf([&] { journal_->upload(); }), NativeStorageFailure::Case::capacity);
    EXPECT_EQ(remote_->commits, retirement ? 1 : 0);
    EXPECT_EQ(hasFile(served(), "small.txt"), !retirement);
  }
}

TEST_F(JournalUpload, MetadataOnlyRevisionsAreReportedOnlyWhenTheyDelete) {
  openUploading();
  // A move as the namespace records it (a rename through the volume
  // would first make the file's content local).
  editEntry(small_, [&](NativeFSJournal::Entry& entry) {
    entry.name = "renamed.txt";
    entry.parentID = docs_;
  });
  journal_->upload();
  EXPECT_EQ(remote_->commits, 1);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(hasFile(served(), "renamed.txt"));
  EXPECT_EQ(stages(), (std::vector<std::string>{"prepared", "published", "readback", "confirmed", "retired"}));

  journal_->remove(small_, "renamed.txt", docs_);
  journal_->upload();
  EXPECT_EQ(remote_->commits, 2);
  EXPECT_EQ(events(), std::vector<Operation>{Operation::delete_});
  EXPECT_FALSE(hasFile(served(), "renamed.txt"));
  EXPECT_TRUE(reader_->calls().empty()) << "no content to read back";

  // The staging directory is made 0700 in the journal directory; pruning
  // removes it once the attempt is over.
  for (const auto& item : fs::directory_iterator(directory_)) {
    EXPECT_FALSE(Uuid::parse(item.path().filename().string())) << item.path();
  }
}

TEST_F(JournalUpload, AReadBackThatDiffersLeavesTheAttemptPrepared) {
  struct Case {
    const char* what;
    std::function<void()> script;
    std::size_t reads;
  };
  const Case cases[] = {
      {"catalog served differs",
       [this] { remote_->collection = [this](const NativeCheckpoint&) { return collection_; }; }, 0},
      {"first piece short, the next would complete the file",
       [this] {
         reader_->setScript([](const riduve::testing::FakeRangeReader::Call& call, const auto&) {
           return bytesOf(call.offset == 0 ? call.count - 1 : call.count + 1, 0);
         });
       },
       1},
      {"content digest differs",
       [this] {
         reader_->setScript([](const riduve::testing::FakeRangeReader::Call& call, const auto&) {
           return crypto::Bytes(call.count, 0);
         });
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    openUploading();
    const auto id = createFile("new", bytesOf(kPiece + 1, 6));
    c.script();
    EXPECT_EQ(errnoOf([&] { journal_->upload(); }), EIO);
    const auto state = journal_->state();
    ASSERT_TRUE(state.prepared);
    EXPECT_TRUE(state.upload);
    EXPECT_TRUE(entryOf(id).content);
    EXPECT_EQ(readsOf(state.prepared->expected->fileID).size(), c.reads);
    EXPECT_EQ(journal_->admitted(), std::nullopt);
  }
}

TEST_F(JournalUpload, ACatalogWithAFullHistoryRefusesTheChangeAndKeepsItLocal) {
  // Readers accept a history of 8,192 frames: a catalog at sequence 8,191
  // takes no further revision.
  for (const bool content : {true, false}) {
    SCOPED_TRACE(content);
    restart();
    collection_.checkpoint =
        writer_->checkpoint([](std::vector<std::string>& elements) { elements[CatalogStatement::number] = "8191"; });
    openUploading();
    if (content) {
      writeAll(small_, bytesOf(10, 12));
    } else {
      editEntry(small_, [](NativeFSJournal::Entry& entry) { entry.name = "moved.txt"; });
    }
    riduve::testing::expectFailure([&] { journal_->upload(); }, NativeFailure::Kind::validation,
                                   "NativeCatalogRevision", NativeCatalogRevision::kLineHistory);
    EXPECT_EQ(remote_->commits, 0);
    EXPECT_FALSE(journal_->state().prepared);
    EXPECT_TRUE(journal_->hasPendingWork());
    EXPECT_EQ(entryOf(small_).content.has_value(), content);
    for (const auto& item : fs::directory_iterator(directory_)) {
      EXPECT_FALSE(Uuid::parse(item.path().filename().string())) << "no staging left: " << item.path();
    }
  }
}

TEST_F(JournalUpload, AFailedCommitLeavesTheAttemptPrepared) {
  openUploading();
  writeAll(small_, bytesOf(10, 8));
  remote_->commit = [this](const NativePreparedMutation&, const std::function<void(double)>& progress) {
    progress(0.25);
    EXPECT_EQ(journal_->admitted(), 0.25);
    throw NativeStorageFailure(NativeStorageFailure::Case::transport);
    return NativePublication{};
  };
  EXPECT_EQ(storageCaseOf([&] { journal_->upload(); }), NativeStorageFailure::Case::transport);
  EXPECT_EQ(journal_->admitted(), std::nullopt);
  EXPECT_TRUE(journal_->state().prepared);
  EXPECT_EQ(stages(), std::vector<std::string>{"prepared"});
}

// The status names a change the service has not yet said it saved only
// when the commit's answer went missing; a refusal is an answer, and a
// fault on this computer asked the service nothing.
TEST_F(JournalUpload, OnlyAnUnknownAnswerNamesAnAttemptUnconfirmed) {
  struct Case {
    const char* what;
    std::exception_ptr failure;
    bool unconfirmed;
  };
  using Storage = NativeStorageFailure::Case;
  const Case cases[] = {
      {"connection lost", std::make_exception_ptr(TransportError(TransportError::Code::networkConnectionLost)), true},
      {"timed out", std::make_exception_ptr(NativeStorageFailure(Storage::transport)), true},
      {"publication not settled", std::make_exception_ptr(NativeFailure::uncertain()), true},
      {"service error", std::make_exception_ptr(NativeSignedHTTP::Status("v3/control", 503)), true},
      {"refused", std::make_exception_ptr(NativeSignedHTTP::Status("v3/control", 409)), false},
      {"busy", std::make_exception_ptr(NativeStorageFailure(Storage::busy)), false},
      {"signed out", std::make_exception_ptr(NativeStorageFailure(Storage::authentication)), false},
      {"too many open files", std::make_exception_ptr(PosixError(EMFILE, "open")), false},
      {"staged part unreadable", std::make_exception_ptr(NativeFailure::validation("NativeProfile", 146)), false},
  };
  openUploading();
  writeAll(small_, bytesOf(10, 8));
  // One attempt throughout: each call asks first whether the service saved
  // it (unseen), then sends it again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remote_->commit = [&c](const NativePreparedMutation&, const std::function<void(double)>&) -> NativePublication {
      std::rethrow_exception(c.failure);
    };
    EXPECT_ANY_THROW(journal_->upload());
    ASSERT_TRUE(journal_->state().prepared);
    EXPECT_EQ(journal_->status().unconfirmed,
              c.unconfirmed ? std::vector<std::string>{"small.txt"} : std::vector<std::string>{});
  }
}

TEST_F(JournalUpload, AClosedUploadIsPreparedAgainOnce) {
  openUploading();
  writeAll(small_, bytesOf(10, 2));
  retirements_ = 1;
  journal_->upload();
  EXPECT_EQ(stages(), (std::vector<std::string>{"prepared", "closed-attempt-retired", "prepared", "published",
                                                "readback", "confirmed", "retired"}));
  EXPECT_EQ(remote_->commits, 2);
  EXPECT_EQ(distinctOperations(), 2u) << "prepared anew";
  EXPECT_FALSE(entryOf(small_).content);

  writeAll(small_, bytesOf(10, 3));
  retirements_ = 2;
  riduve::testing::expectFailure([&] { journal_->upload(); }, NativeFailure::Kind::uncertain);
  EXPECT_EQ(remote_->commits, 4);
  EXPECT_FALSE(journal_->state().prepared);
  EXPECT_TRUE(entryOf(small_).content) << "the change stays pending";
}

TEST_F(JournalUpload, AnEntryThatChangedDuringTheUsageRequestIsNotPrepared) {
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<Operation> events;
    long preparations;
  };
  const Case cases[] = {
      {"moved",
       [this] { journal_->rename(small_, NativeFSJournal::kRootID, "small.txt", "moved.txt", docs_, std::nullopt); },
       {Operation::update},
       1},
      {"unlinked", [this] { journal_->remove(small_, "small.txt", NativeFSJournal::kRootID); },
       {Operation::delete_},
       0},
      {"rewritten", [this] { writeAll(small_, bytesOf(10, 77)); }, {Operation::update}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    openUploading();
    writeAll(small_, bytesOf(10, 7));
    bool once = true;
    remote_->duringUsage = [&](const NativeCheckpoint&) {
      if (std::exchange(once, false)) c.change();
    };
    journal_->upload();
    const auto all = labels();
    // A 10-byte file is one block: only the second choice was prepared.
    EXPECT_EQ(std::count(all.begin(), all.end(), "preparation-block"), c.preparations);
    EXPECT_EQ(events(), c.events);
    EXPECT_FALSE(journal_->hasPendingWork());
  }
  // The rewrite published the newer bytes.
  EXPECT_EQ(journal_->read(small_, 0, 10), bytesOf(10, 77));
}

TEST_F(JournalUpload, RestartsAreToleratedUpTo127) {
  for (const int restarts : {127, 128}) {
    SCOPED_TRACE(restarts);
    restart();
    openUploading();
    writeAll(small_, bytesOf(10, 0));
    int changes = 0;
    remote_->duringUsage = [&](const NativeCheckpoint&) {
      if (changes < restarts) writeAll(small_, bytesOf(10, static_cast<std::uint8_t>(++changes)));
    };
    if (restarts == 127) {
      journal_->upload();
      EXPECT_EQ(remote_->commits, 1);
    } else {
      EXPECT_EQ(errnoOf([&] { journal_->upload(); }), EBUSY);
      EXPECT_EQ(remote_->commits, 0);
    }
    EXPECT_EQ(remote_->usageReads, 128);
  }
}

// A settling sync publishes what was pending when it began, and ends,
// however often the file's program writes meanwhile: what it writes while
// the usage is asked for goes out with the file, and what it writes while
// the file is prepared stays pending, the version the preparation began
// with going out. Neither fails the sync, sends it back to the start or
// costs a second publication; the newest version stays pending, and the
// next sync sends it.
TEST_F(JournalUpload, ASettlingSyncSendsAFileThatKeepsChangingOnce) {
  struct Case {
    const char* while_;
    std::uint8_t published;  // the version that went out; 0 the one there at the start
  };
  for (const Case c : {Case{"the usage is asked for", 1}, Case{"the file is prepared", 0}}) {
    SCOPED_TRACE(c.while_);
    restart();
    openUploading();
    const bool preparing = std::string_view(c.while_) == "the file is prepared";
    writeAll(small_, bytesOf(10, 0));
    // The program writes the next version at every chance it gets: at each
    // usage request, or at the first page each preparation reads (from a
    // thread of its own, as the preparation reads without the mutex).
    std::uint8_t version = 0;
    bool armed = false;
    const auto writeNext = [&] { writeAll(small_, bytesOf(10, ++version)); };
    remote_->duringUsage = [&](const NativeCheckpoint&) { preparing ? void(armed = true) : writeNext(); };
    reported_ = [&](std::string_view label) {
      if (label == "chunk-read" && std::exchange(armed, false)) std::thread(writeNext).join();
    };
    journal_->syncSettling();
    reported_ = nullptr;
    remote_->duringUsage = nullptr;

    EXPECT_EQ(remote_->commits, 1);
    ASSERT_TRUE(entryOf(small_).file);
    EXPECT_EQ(entryOf(small_).file->version.plaintextDigest, digestOf(bytesOf(10, c.published)));
    EXPECT_GT(version, c.published);
    EXPECT_EQ(journal_->status().pendingCount, 1);
    EXPECT_EQ(journal_->read(small_, 0, 10), bytesOf(10, version)) << "the file reads as last written";
    journal_->syncSettling();
    EXPECT_EQ(remote_->commits, 2);
    EXPECT_EQ(entryOf(small_).file->version.plaintextDigest, digestOf(bytesOf(10, version)));
    EXPECT_EQ(journal_->status().pendingCount, 0);
  }
}

TEST_F(JournalUpload, ADeletedStorageEndsTheCallBeforeAnythingElse) {
  openUploading();
  writeAll(small_, bytesOf(10, 1));
  remote_->timeline.stage = NativeStorageTimeline::Stage::deleted;
  journal_->refreshTimeline();
  EXPECT_EQ(storageCaseOf([&] { journal_->upload(); }), NativeStorageFailure::Case::maintenance);
  EXPECT_EQ(remote_->currentReads, 0);
  EXPECT_EQ(remote_->usageReads, 0);
}

TEST_F(JournalUpload, AFailureAtEveryStageResumesInANewJournal) {
  for (const std::string stage : {"prepared", "published", "readback", "confirmed", "retired"}) {
    SCOPED_TRACE(stage);
    restart();
    openUploading();
    const auto bytes = bytesOf(10, 42);
    writeAll(small_, bytes);
    failAt(stage);
    EXPECT_THROW(journal_->upload(), StageFailure);
    failAt("");
    // Up to the read-back the attempt stays; once confirmed it is gone.
    const auto pending = journal_->state().prepared;
    EXPECT_EQ(pending.has_value(), stage == "prepared" || stage == "published" || stage == "readback");

    openUploading();
    journal_->upload();
    EXPECT_EQ(distinctOperations(), 1u) << "one attempt, published once";
    if (pending) {
      const std::lock_guard lock(mutex_);
      EXPECT_EQ(operations_.back(), pending->operationID) << "the persisted attempt, not a new one";
    }
    EXPECT_FALSE(journal_->hasPendingWork());
    EXPECT_FALSE(journal_->state().prepared);
    EXPECT_EQ(entryOf(small_).file->version.plaintextDigest, digestOf(bytes));
    EXPECT_EQ(served().checkpoint, journal_->state().collection.checkpoint);
    EXPECT_EQ(journal_->read(small_, 0, 10), bytes);
  }
}

// An attempt the disk has no room to record leaves no payload behind: a
// full disk is not made fuller by every retry.
TEST_F(JournalUpload, AnAttemptThatCannotBePersistedLeavesNoPayloadBehind) {
  openUploading();
  const auto bytes = bytesOf(300000, 9);
  writeAll(small_, bytes);
  // The next installation after the volume was asked for the file's
  // writes is the one recording the attempt.
  installGathered_ = [this](std::uint64_t) {
    failOnce("snapshot-pages", 1, std::make_exception_ptr(PosixError(ENOSPC, "full disk")));
  };
  EXPECT_EQ(errnoOf([&] { journal_->upload(); }), ENOSPC);
  installGathered_ = nullptr;
  EXPECT_FALSE(journal_->state().prepared);
  for (const auto& item : fs::directory_iterator(directory_)) {
    EXPECT_FALSE(Uuid::parse(item.path().filename().string())) << "staging left: " << item.path();
  }
  journal_->upload();
  EXPECT_EQ(entryOf(small_).file->version.plaintextDigest, digestOf(bytes));
}

TEST_F(JournalUpload, CancellingTheContentReadBackCancelsItsRead) {
  openUploading();
  writeAll(small_, bytesOf(10, 4));
  reader_->hold();
  auto task = startTask([this] { journal_->upload(); });
  reader_->waitForParked(1);
  task.cancel();
  EXPECT_THROW(task.join(), Cancelled);
  reader_->release();
  EXPECT_TRUE(journal_->state().prepared) << "the attempt stays for the next call";
}

}  // namespace
}  // namespace riduve

#include "extension/volume/pending_writes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "shared/foundation/posix_error.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using crypto::Bytes;
using riduve::testing::errnoOf;

constexpr fskit::ItemID kFile = 40;

Bytes filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

// What the journal was asked to install, per call.
struct Installed {
  fskit::ItemID item = 0;
  std::vector<std::pair<std::uint64_t, Bytes>> extents;
  std::optional<WallTime> modified;
};

class PendingWritesTest : public ::testing::Test {
 protected:
  RiduvePendingWrites pending_{[this](fskit::ItemID item, std::span<const NativeFSJournal::Extent> extents,
                                      std::optional<WallTime> modified) {
    Installed call{item, {}, modified};
    for (const auto& extent : extents) {
      call.extents.emplace_back(static_cast<std::uint64_t>(extent.offset),
                                Bytes(extent.data.begin(), extent.data.end()));
    }
    installs_.push_back(std::move(call));
    if (!failures_.empty()) {
      const int failure = failures_.front();
      failures_.erase(failures_.begin());
      throw PosixError(failure, "install");
    }
  }};
  std::vector<Installed> installs_;
  std::vector<int> failures_;  // answers of the next installations
};

// Writes in any order and overlap come out as ordered, separate extents
// whose bytes are those of the writes applied one after another.
TEST_F(PendingWritesTest, OverlappingAndMeetingWritesAreJoinedAsTheLaterOnesLeaveThem) {
  struct Write {
    std::uint64_t offset;
    std::size_t size;
  };
  struct Case {
    const char* label;
    std::vector<Write> writes;
    std::size_t extents;
  };
  const std::vector<Case> cases = {
      {"appends", {{0, 4096}, {4096, 4096}, {8192, 100}}, 1},
      {"a hole between", {{0, 10}, {20, 10}}, 2},
      {"inside an earlier one", {{0, 100}, {10, 5}}, 1},
      {"over the start of one", {{50, 100}, {20, 40}}, 1},
      {"over the end of one", {{0, 100}, {90, 40}}, 1},
      {"bridging two", {{0, 10}, {30, 10}, {5, 30}}, 1},
      {"covering several", {{10, 5}, {20, 5}, {30, 5}, {0, 100}}, 1},
      {"meeting from before", {{100, 10}, {90, 10}}, 1},
      {"descending, apart", {{300, 10}, {200, 10}, {100, 10}}, 3},
  };
  for (const Case& c : cases) {
    installs_.clear();
    Bytes expected;
    std::uint8_t value = 1;
    for (const Write& write : c.writes) {
      const Bytes data = filled(write.size, value++);
      if (expected.size() < write.offset + write.size) expected.resize(write.offset + write.size);
      std::copy(data.begin(), data.end(), expected.begin() + static_cast<std::ptrdiff_t>(write.offset));
      pending_.add(kFile, write.offset, data);
    }
    pending_.install(kFile);
    ASSERT_EQ(installs_.size(), 1u) << c.label;
    const auto& extents = installs_.front().extents;
    EXPECT_EQ(extents.size(), c.extents) << c.label;
    Bytes got(expected.size());
    std::uint64_t end = 0;
    for (const auto& [offset, bytes] : extents) {
      EXPECT_GT(offset + 1, end) << c.label << ": out of order or overlapping";
      std::copy(bytes.begin(), bytes.end(), got.begin() + static_cast<std::ptrdiff_t>(offset));
      end = offset + bytes.size();
    }
    EXPECT_EQ(got, expected) << c.label;
    EXPECT_EQ(pending_.gatheredBytes(), 0u) << c.label;
  }
}

TEST_F(PendingWritesTest, ReadsAndSizesSeeGatheredWritesOverTheJournalsBytes) {
  pending_.add(kFile, 4, filled(4, 7));
  pending_.add(kFile, 20, filled(2, 9));
  EXPECT_TRUE(pending_.setModified(kFile, WallTime(std::chrono::seconds(1000))));
  EXPECT_FALSE(pending_.setModified(kFile + 1, WallTime(std::chrono::seconds(1000))));

  struct Case {
    std::uint64_t offset;
    std::uint64_t count;
    Bytes journal;  // what the journal answered
    Bytes expected;
  };
  const std::vector<Case> cases = {
      // Shorter journal content: extended with zeros to the gathered end.
      {0, 30, Bytes(6, 1), {1, 1, 1, 1, 7, 7, 7, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9}},
      // Only within what was asked.
      {5, 2, Bytes(2, 1), {7, 7}},
      {21, 5, {}, {9}},
      {30, 5, {}, {}},
  };
  for (const Case& c : cases) {
    Bytes bytes = c.journal;
    RiduvePendingWrites::apply(pending_.overlay(kFile, c.offset, c.count), c.offset, c.count, bytes);
    EXPECT_EQ(bytes, c.expected) << c.offset << "+" << c.count;
  }
  const auto overlay = pending_.overlay(kFile, 0, 0);
  EXPECT_EQ(overlay.end, 22u);
  EXPECT_EQ(overlay.modified, WallTime(std::chrono::seconds(1000)));
  EXPECT_EQ(pending_.overlay(kFile + 1, 0, 100).end, 0u);

  pending_.install(kFile);
  ASSERT_EQ(installs_.size(), 1u);
  EXPECT_EQ(installs_.front().modified, WallTime(std::chrono::seconds(1000)));
  EXPECT_EQ(pending_.overlay(kFile, 0, 100).end, 0u);
}

// A read that comes while the journal installs the writes still sees them:
// the journal may not hold them yet.
TEST(PendingWritesInstalling, ReadsSeeWritesWhileTheyAreInstalled) {
  std::mutex mutex;
  std::condition_variable changed;
  bool installing = false;
  bool release = false;
  RiduvePendingWrites pending([&](fskit::ItemID, std::span<const NativeFSJournal::Extent>,
                                  std::optional<WallTime>) {
    std::unique_lock lock(mutex);
    installing = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  pending.add(kFile, 0, filled(3, 5));
  std::thread installer([&] { pending.install(kFile); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return installing; });
  }
  Bytes bytes;
  RiduvePendingWrites::apply(pending.overlay(kFile, 0, 10), 0, 10, bytes);
  EXPECT_EQ(bytes, filled(3, 5));
  EXPECT_EQ(pending.gatheredBytes(), 0u);
  {
    const std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  installer.join();
  EXPECT_EQ(pending.overlay(kFile, 0, 10).end, 0u);
}

TEST_F(PendingWritesTest, AFileGatheringMoreThanItsLimitInstallsWhatItHadFirst) {
  const std::uint64_t mib = 1 << 20;
  const std::uint64_t perItem = RiduvePendingWrites::kItemLimit / mib;
  for (std::uint64_t k = 0; k < perItem; ++k) pending_.add(kFile, k * mib, filled(mib, 1));
  EXPECT_TRUE(installs_.empty());
  pending_.add(kFile, perItem * mib, filled(1, 2));
  ASSERT_EQ(installs_.size(), 1u);
  EXPECT_EQ(installs_.front().extents.size(), 1u);
  EXPECT_EQ(installs_.front().extents.front().second.size(), RiduvePendingWrites::kItemLimit);
  EXPECT_EQ(pending_.gatheredBytes(), 1u);
  EXPECT_EQ(errnoOf([&] { pending_.add(kFile, 0, filled(RiduvePendingWrites::kItemLimit + 1, 3)); }), EFBIG);

  // All files together: passing the total installs every file's.
  pending_.install(kFile);
  installs_.clear();
  const std::uint64_t files = RiduvePendingWrites::kTotalLimit / RiduvePendingWrites::kItemLimit;
  for (std::uint64_t file = 1; file <= files; ++file) {
    for (std::uint64_t k = 0; k < perItem; ++k) pending_.add(kFile + file, k * mib, filled(mib, 1));
  }
  EXPECT_TRUE(installs_.empty());
  pending_.add(kFile + files + 1, 0, filled(1, 4));
  EXPECT_EQ(installs_.size(), files + 1);
  EXPECT_EQ(pending_.gatheredBytes(), 0u);
}

// Writes that arrive while an installation runs count toward the limit
// of the write that started it, so no installation takes more than the
// journal accepts at once.
TEST(PendingWritesInstalling, WritesGatheredDuringAnInstallationKeepTheNextWithinTheLimit) {
  const std::size_t mib = 1 << 20;
  std::vector<std::uint64_t> installed;
  RiduvePendingWrites* self = nullptr;
  RiduvePendingWrites pending([&](fskit::ItemID, std::span<const NativeFSJournal::Extent> extents,
                                  std::optional<WallTime>) {
    std::uint64_t total = 0;
    for (const auto& extent : extents) total += extent.data.size();
    installed.push_back(total);
    if (installed.size() > 1) return;
    // Other writes of the kernel fill the file up again meanwhile.
    for (std::uint64_t k = 0; k < RiduvePendingWrites::kItemLimit / mib; ++k) {
      self->add(kFile, (8 + k) * mib, filled(mib, 2));
    }
  });
  self = &pending;
  for (std::uint64_t k = 0; k <= RiduvePendingWrites::kItemLimit / mib; ++k) pending.add(kFile, k * mib, filled(mib, 1));
  pending.install(kFile);
  ASSERT_EQ(installed.size(), 3u);
  for (const std::uint64_t total : installed) EXPECT_LE(total, RiduvePendingWrites::kItemLimit);
}

// Writes that could not be installed are dropped, as the kernel drops
// pages it could not write; the close or fsync that follows a failure no
// one was told of reports it once. EAGAIN (the file changed while its
// content was copied in) is tried again.
TEST_F(PendingWritesTest, AnInstallationForAnUploadNeverFailsAndLeavesItsFailureToTheClose) {
  pending_.settle(kFile);
  EXPECT_TRUE(installs_.empty()) << "nothing gathered, nothing installed";
  pending_.add(kFile, 0, filled(10, 1));
  pending_.settle(kFile);
  EXPECT_EQ(installs_.size(), 1u);
  EXPECT_EQ(pending_.gatheredBytes(), 0u);
  pending_.install(kFile);
  EXPECT_EQ(installs_.size(), 1u) << "the close finds nothing left";

  failures_ = {ENOSPC};
  pending_.add(kFile, 0, filled(10, 2));
  pending_.settle(kFile);
  EXPECT_EQ(errnoOf([&] { pending_.install(kFile); }), ENOSPC) << "the close is told";
  pending_.install(kFile);
}

TEST_F(PendingWritesTest, FailedInstallationsAreReportedOnceAndAgainIsRetried) {
  failures_ = {EAGAIN, EAGAIN};
  pending_.add(kFile, 0, filled(10, 1));
  pending_.install(kFile);
  EXPECT_EQ(installs_.size(), 3u);
  // Given up: not EAGAIN, which a caller would try again and find nothing
  // left to install.
  failures_ = {EAGAIN, EAGAIN, EAGAIN, EAGAIN};
  pending_.add(kFile, 0, filled(10, 1));
  EXPECT_EQ(errnoOf([&] { pending_.install(kFile); }), EIO);

  // Failed when a close asked: that close is told, and nothing is kept.
  failures_ = {ENOSPC};
  pending_.add(kFile, 0, filled(10, 1));
  EXPECT_EQ(errnoOf([&] { pending_.install(kFile); }), ENOSPC);
  EXPECT_EQ(pending_.gatheredBytes(), 0u);
  pending_.install(kFile);

  // Failed when a write passed the limit: the write and the next close are
  // told.
  failures_ = {EIO};
  pending_.add(kFile, 0, filled(RiduvePendingWrites::kItemLimit, 1));
  EXPECT_EQ(errnoOf([&] { pending_.add(kFile, 0, filled(1, 2)); }), EIO);
  EXPECT_EQ(errnoOf([&] { pending_.install(kFile); }), EIO);
  pending_.install(kFile);
  EXPECT_EQ(pending_.gatheredBytes(), 0u);
}

}  // namespace
}  // namespace riduve

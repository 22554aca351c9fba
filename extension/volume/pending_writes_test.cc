#include "extension/volume/pending_writes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/runtime/clock.h"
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
  std::optional<RiduvePendingWrites::Cut> cut;
  std::optional<WallTime> modified;
  bool finished = false;
};

class PendingWritesTest : public ::testing::Test {
 protected:
  // A write of the kernel, with the size the journal holds for the file.
  void add(fskit::ItemID item, std::uint64_t offset, const Bytes& data) {
    pending_.add(item, offset, data, sizes_[item]);
  }

  RiduvePendingWrites pending_{
      [this](fskit::ItemID item, const RiduvePendingWrites::WriteBatch& batch) {
        if (during_) during_();
        Installed call{item, {}, batch.cut, batch.modified, batch.finished};
        for (const auto& extent : batch.extents) {
          call.extents.emplace_back(static_cast<std::uint64_t>(extent.offset),
                                    Bytes(extent.data.begin(), extent.data.end()));
        }
        installs_.push_back(std::move(call));
        if (!failures_.empty()) {
          const int failure = failures_.front();
          failures_.erase(failures_.begin());
          if (failure != 0) throw PosixError(failure, "install");
        }
        if (batch.cut) sizes_[item] = batch.cut->size;
        for (const auto& extent : batch.extents) {
          sizes_[item] = std::max(sizes_[item], static_cast<std::uint64_t>(extent.offset) + extent.data.size());
        }
      },
      [this](fskit::ItemID item, const RiduvePendingWrites::Loss& loss) {
        lost_.push_back(item);
        losses_.push_back(loss);
      }};
  std::vector<Installed> installs_;
  std::vector<int> failures_;  // answers of the next installations (0: success)
  std::map<fskit::ItemID, std::uint64_t> sizes_;  // the journal's
  std::vector<fskit::ItemID> lost_;               // files whose writes were dropped
  std::vector<RiduvePendingWrites::Loss> losses_;  // and what they were told
  std::function<void()> during_;                  // runs inside each installation
};

// What `journal` holds once `installs` went in, one after another.
std::string applied(std::string journal, const std::vector<Installed>& installs) {
  for (const Installed& installed : installs) {
    if (installed.cut) {
      journal.resize(installed.cut->keep);
      journal.resize(installed.cut->size, '\0');
    }
    for (const auto& [offset, bytes] : installed.extents) {
      if (journal.size() < offset + bytes.size()) journal.resize(offset + bytes.size(), '\0');
      std::copy(bytes.begin(), bytes.end(), journal.begin() + static_cast<std::ptrdiff_t>(offset));
    }
  }
  return journal;
}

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
      add(kFile, write.offset, data);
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
  add(kFile, 4, filled(4, 7));
  add(kFile, 20, filled(2, 9));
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
  EXPECT_EQ(overlay.size(0), 22u);
  EXPECT_EQ(overlay.modified, WallTime(std::chrono::seconds(1000)));
  EXPECT_EQ(pending_.overlay(kFile + 1, 0, 100).size(0), 0u);

  pending_.install(kFile);
  ASSERT_EQ(installs_.size(), 1u);
  EXPECT_EQ(installs_.front().modified, WallTime(std::chrono::seconds(1000)));
  EXPECT_EQ(pending_.overlay(kFile, 0, 100).size(0), 0u);
}

// A read that comes while the journal installs the writes still sees them:
// the journal may not hold them yet.
// A new file's first content is installed at its writer's release, which
// reaches the volume after the close: the next program may open it to
// write further while that runs, and read the journal before it ended (an
// empty new file, its writes to start from nothing). The writes take the
// journal's state again where no installation can end meanwhile: the
// second open's bytes join the first's, which no fresh start cuts away.
TEST(PendingWritesInstalling, AWriterWhoseLookAnInstallationOutdatedKeepsWhatItInstalled) {
  std::string journal;  // the file's bytes, as installed
  std::vector<Installed> installs;
  RiduvePendingWrites pending(
      [&](fskit::ItemID, const RiduvePendingWrites::WriteBatch& batch) {
        Installed call{kFile, {}, batch.cut, batch.modified, batch.finished};
        for (const auto& extent : batch.extents) {
          call.extents.emplace_back(static_cast<std::uint64_t>(extent.offset),
                                    Bytes(extent.data.begin(), extent.data.end()));
        }
        journal = applied(journal, {call});
        installs.push_back(std::move(call));
      },
      {}, {}, Clock::system(),
      [&](fskit::ItemID) -> std::optional<RiduvePendingWrites::Held> {
        return RiduvePendingWrites::Held{journal.size(), journal.empty() && installs.empty()};
      });
  const RiduvePendingWrites::Opening empty{.held = 0, .fresh = true};
  pending.opened(kFile, 1, empty);
  pending.add(kFile, 0, Bytes{'h', 'e', 'l', 'l', 'o'}, 0);
  pending.closed(kFile, 1);
  // The second writer read the journal here, before the release below.
  pending.released(kFile, 1);
  ASSERT_EQ(journal, "hello");
  pending.opened(kFile, 2, empty);
  pending.add(kFile, 10, Bytes{'e', 'n', 'd'}, 0);
  pending.closed(kFile, 2);
  pending.released(kFile, 2);
  EXPECT_EQ(journal, std::string("hello\0\0\0\0\0end", 13));
}

TEST(PendingWritesInstalling, ReadsSeeWritesWhileTheyAreInstalled) {
  std::mutex mutex;
  std::condition_variable changed;
  bool installing = false;
  bool release = false;
  RiduvePendingWrites pending([&](fskit::ItemID, const RiduvePendingWrites::WriteBatch&) {
    std::unique_lock lock(mutex);
    installing = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  pending.add(kFile, 0, filled(3, 5), 0);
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
  EXPECT_EQ(pending.overlay(kFile, 0, 10).size(0), 0u);
}

TEST_F(PendingWritesTest, AFileGatheringMoreThanItsLimitInstallsWhatItHadFirst) {
  const std::uint64_t mib = 1 << 20;
  const std::uint64_t perItem = RiduvePendingWrites::kItemLimit / mib;
  for (std::uint64_t k = 0; k < perItem; ++k) add(kFile, k * mib, filled(mib, 1));
  EXPECT_TRUE(installs_.empty());
  add(kFile, perItem * mib, filled(1, 2));
  ASSERT_EQ(installs_.size(), 1u);
  EXPECT_EQ(installs_.front().extents.size(), 1u);
  EXPECT_EQ(installs_.front().extents.front().second.size(), RiduvePendingWrites::kItemLimit);
  EXPECT_EQ(pending_.gatheredBytes(), 1u);
  EXPECT_EQ(errnoOf([&] { add(kFile, 0, filled(RiduvePendingWrites::kItemLimit + 1, 3)); }), EFBIG);

  // All files together: passing the total installs every file's.
  pending_.install(kFile);
  installs_.clear();
  const std::uint64_t files = RiduvePendingWrites::kTotalLimit / RiduvePendingWrites::kItemLimit;
  for (std::uint64_t file = 1; file <= files; ++file) {
    for (std::uint64_t k = 0; k < perItem; ++k) add(kFile + file, k * mib, filled(mib, 1));
  }
  EXPECT_TRUE(installs_.empty());
  add(kFile + files + 1, 0, filled(1, 4));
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
  RiduvePendingWrites pending([&](fskit::ItemID, const RiduvePendingWrites::WriteBatch& batch) {
    std::uint64_t total = 0;
    for (const auto& extent : batch.extents) total += extent.data.size();
    installed.push_back(total);
    if (installed.size() > 1) return;
    // Other writes of the kernel fill the file up again meanwhile.
    for (std::uint64_t k = 0; k < RiduvePendingWrites::kItemLimit / mib; ++k) {
      self->add(kFile, (8 + k) * mib, filled(mib, 2), 0);
    }
  });
  self = &pending;
  for (std::uint64_t k = 0; k <= RiduvePendingWrites::kItemLimit / mib; ++k) {
    pending.add(kFile, k * mib, filled(mib, 1), 0);
  }
  pending.install(kFile);
  ASSERT_EQ(installed.size(), 2u);
  for (const std::uint64_t total : installed) EXPECT_LE(total, RiduvePendingWrites::kItemLimit);
}

// An upload has a file's writes installed ahead of its close: they go in
// unfinished, and the close then finishes them, with nothing more to
// install. A failure of such an installation is left to the close, which
// is told once.
TEST_F(PendingWritesTest, AnInstallationForAnUploadNeverFailsAndLeavesItsFailureToTheClose) {
  pending_.settle(kFile);
  EXPECT_TRUE(installs_.empty()) << "nothing gathered, nothing installed";
  add(kFile, 0, filled(10, 1));
  pending_.settle(kFile);
  ASSERT_EQ(installs_.size(), 1u);
  EXPECT_FALSE(installs_[0].finished);
  EXPECT_EQ(pending_.gatheredBytes(), 0u);
  pending_.finish(kFile);
  ASSERT_EQ(installs_.size(), 2u) << "the close finishes what went in ahead";
  EXPECT_TRUE(installs_[1].finished);
  EXPECT_TRUE(installs_[1].extents.empty());
  pending_.finish(kFile);
  EXPECT_EQ(installs_.size(), 2u) << "nothing left to finish";

  failures_ = {ENOSPC};
  add(kFile, 0, filled(10, 2));
  pending_.settle(kFile);
  EXPECT_EQ(lost_, std::vector<fskit::ItemID>{kFile});
  EXPECT_EQ(errnoOf([&] { pending_.finish(kFile); }), ENOSPC) << "the close is told";
  pending_.finish(kFile);
  EXPECT_EQ(installs_.size(), 3u);
}

// Once an installation failed, what the kernel still sends of the file
// (its cached writes, written before the close that will learn of the
// failure) lands past what was lost: those writes are refused and dropped
// too, the ones gathered while the installation ran as well, until the
// close or fsync is told. Other files go on.
TEST_F(PendingWritesTest, WritesAfterALostInstallationAreDroppedUntilTheCloseIsTold) {
  const std::uint64_t limit = RiduvePendingWrites::kItemLimit;
  add(kFile, 0, filled(limit, 1));
  add(kFile + 1, 0, filled(10, 9));
  failures_ = {ENOSPC};
  during_ = [&] { add(kFile, limit + 100, filled(10, 2)); };  // sent meanwhile
  EXPECT_EQ(errnoOf([&] { add(kFile, limit, filled(10, 3)); }), ENOSPC);
  during_ = nullptr;
  EXPECT_EQ(lost_, std::vector<fskit::ItemID>{kFile});
  EXPECT_EQ(errnoOf([&] { add(kFile, limit + 10, filled(10, 4)); }), ENOSPC);
  EXPECT_EQ(pending_.gatheredBytes(), 10u) << "only the other file's";
  EXPECT_EQ(pending_.overlay(kFile, 0, 2 * limit).size(0), 0u) << "reads see the journal's content alone";

  EXPECT_EQ(errnoOf([&] { pending_.finish(kFile); }), ENOSPC);
  EXPECT_EQ(installs_.size(), 1u);
  // Told: what comes now is written anew.
  add(kFile, 0, filled(10, 5));
  pending_.finish(kFile);
  ASSERT_EQ(installs_.size(), 2u);
  EXPECT_TRUE(installs_.back().finished);
  EXPECT_EQ(installs_.back().extents.size(), 1u);
  pending_.finish(kFile + 1);
  EXPECT_EQ(lost_.size(), 1u);
}

// Installed ahead of the close, a file's writes go in file order, a full
// installation at a time: only what continues the beginning of what was
// written without a gap, so that a crash leaves as much as it can of a
// file written from start to end. A gap (a write still on its way) is
// waited for up to the cap, the write that reaches it included; only then
// does what continues the file go alone, or, when nothing does, the first
// writes as they are, and what comes after them waits for the gap again.
// Zeros a rewrite's size change set ahead of its writes are no beginning
// either. The close installs the rest, a full installation at a time, the
// last finishing the writes.
TEST_F(PendingWritesTest, WritesInstalledAheadOfTheCloseContinueTheFileWithoutAGap) {
  constexpr std::uint64_t mib = 1 << 20;
  using Range = std::pair<std::uint64_t, std::uint64_t>;  // offset, size
  struct Case {
    const char* label;
    std::uint64_t size;            // the journal's
    std::vector<Range> writes;     // as they arrive
    std::vector<Range> installed;  // ahead of the close
    // A rewrite that first sets the file to this size.
    std::optional<std::uint64_t> sizedAhead = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"a write overtaken",
       0,
       {{0, 7 * mib}, {8 * mib, mib}, {7 * mib, mib}, {9 * mib, mib}},
       {{0, 8 * mib}}},
      {"a gap up to the cap", 0, {{0, 3 * mib}, {4 * mib, 8 * mib}, {12 * mib, 6 * mib}}, {{0, 3 * mib}}},
      {"rewrites within the file",
       16 * mib,
       {{10 * mib, 2 * mib}, {2 * mib, 2 * mib}, {6 * mib, 4 * mib}, {14 * mib, mib}},
       {{2 * mib, 2 * mib}, {6 * mib, 6 * mib}}},
      {"nothing continues the file", 0, {{mib, 8 * mib}, {9 * mib, 8 * mib}, {17 * mib, mib}}, {{mib, 8 * mib}}},
      {"the write overtaken reaches the cap",
       0,
       {{mib, 8 * mib}, {9 * mib, 8 * mib}, {0, mib}},
       {{0, 8 * mib}, {8 * mib, 8 * mib}}},
      {"sized ahead of its writes",
       4 * mib,
       {{mib, 8 * mib}, {9 * mib, mib}, {0, mib}},
       {{0, 8 * mib}},
       32 * mib},
  };
  fskit::ItemID item = kFile;
  for (const Case& c : cases) {
    ++item;
    installs_.clear();
    sizes_[item] = c.size;
    if (c.sizedAhead) {
      pending_.opened(item, item, {.held = c.size, .truncating = true});
      pending_.truncate(item, *c.sizedAhead, c.size);
    }
    std::uint64_t end = 0;
    for (const auto& [offset, size] : c.writes) {
      add(item, offset, filled(size, 1));
      end = std::max(end, offset + size);
    }
    std::vector<Range> installed;
    for (const Installed& call : installs_) {
      EXPECT_FALSE(call.finished) << c.label;
      for (const auto& [offset, bytes] : call.extents) installed.emplace_back(offset, bytes.size());
    }
    EXPECT_EQ(installed, c.installed) << c.label;
    const std::size_t ahead = installs_.size();
    pending_.finish(item);
    ASSERT_GT(installs_.size(), ahead) << c.label;
    for (std::size_t k = ahead; k < installs_.size(); ++k) {
      std::uint64_t bytes = 0;
      for (const auto& extent : installs_[k].extents) bytes += extent.second.size();
      EXPECT_LE(bytes, RiduvePendingWrites::kItemLimit) << c.label;
      EXPECT_EQ(installs_[k].finished, k + 1 == installs_.size()) << c.label;
    }
    EXPECT_EQ(sizes_[item], std::max(end, c.sizedAhead.value_or(c.size))) << c.label;
  }
  // An upload's installation takes nothing that would leave a gap.
  installs_.clear();
  add(item + 1, mib, filled(10, 1));
  pending_.settle(item + 1);
  EXPECT_TRUE(installs_.empty());
  pending_.finish(item + 1);
  ASSERT_EQ(installs_.size(), 1u);
  EXPECT_TRUE(installs_[0].finished);
}

// A rewrite in place: the cut of a truncating open, or of a size change
// through a descriptor, and the writes that follow it are one change at
// the close; reads and sizes show the file cut meanwhile. Writes past a
// cut go with it, and room a later size change adds past a cut reads as
// zeros, not as the bytes the journal holds there.
TEST_F(PendingWritesTest, ACutAndTheWritesAfterItAreOneChangeAtTheClose) {
  using Cut = RiduvePendingWrites::Cut;
  struct Step {
    std::uint64_t at;
    std::string written;  // none: a size change to `at`
  };
  struct Case {
    const char* label;
    std::uint64_t held;  // the journal's bytes: 'O's
    std::vector<Step> steps;
    Cut cut;                                          // installed first
    std::vector<std::pair<std::uint64_t, std::string>> extents;  // then these
    std::string file;                                 // what reads see meanwhile
  };
  const std::vector<Case> cases = {
      {"an open that truncates, then writes", 6, {{0, ""}, {0, "ab"}}, {0, 0}, {{0, "ab"}}, "ab"},
      {"writes, then a shorter size", 0, {{0, "abcdef"}, {3, ""}}, {3, 3}, {{0, "abc"}}, "abc"},
      {"shorter, then longer again", 6, {{2, ""}, {5, ""}}, {2, 5}, {}, std::string("OO\0\0\0", 5)},
      {"writes kept before a cut, more past it",
       6,
       {{1, "xy"}, {4, ""}, {6, "z"}},
       {4, 4},
       {{1, "xy"}, {6, "z"}},
       std::string("OxyO\0\0z", 7)},
  };
  fskit::ItemID item = kFile;
  for (const Case& c : cases) {
    ++item;
    installs_.clear();
    sizes_[item] = c.held;
    for (const Step& step : c.steps) {
      if (step.written.empty()) {
        pending_.truncate(item, step.at, sizes_[item]);
      } else {
        add(item, step.at, Bytes(step.written.begin(), step.written.end()));
      }
    }
    EXPECT_TRUE(installs_.empty()) << c.label;
    Bytes seen(c.held, 'O');
    RiduvePendingWrites::apply(pending_.overlay(item, 0, 64), 0, 64, seen);
    EXPECT_EQ(std::string(seen.begin(), seen.end()), c.file) << c.label;
    EXPECT_EQ(pending_.overlay(item, 0, 0).size(c.held), c.file.size()) << c.label;

    pending_.finish(item);
    ASSERT_EQ(installs_.size(), 1u) << c.label;
    EXPECT_TRUE(installs_[0].finished) << c.label;
    EXPECT_EQ(installs_[0].cut, std::optional<Cut>(c.cut)) << c.label;
    std::vector<std::pair<std::uint64_t, std::string>> extents;
    for (const auto& [offset, bytes] : installs_[0].extents) extents.emplace_back(offset, std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(extents, c.extents) << c.label;
    EXPECT_EQ(pending_.overlay(item, 0, 64).layers.size(), 0u) << c.label;
  }
}

// An upload asks for a file's writes ahead of their close, and so do a
// sync and the quit. A cut that drops bytes the journal holds is not
// installed then: the version the file had is what may go out, and what
// a crash leaves. A new file's begun
// writes are: the empty file is no version of its own, so it goes in
// unfinished and the upload passes it over. Past the limit, a cut goes in
// ahead with the first writes after it.
TEST_F(PendingWritesTest, AnUploadNeverTakesACutThatDropsTheVersionTheFileHad) {
  using Cut = RiduvePendingWrites::Cut;
  sizes_[kFile] = 6;
  pending_.truncate(kFile, 0, 6);
  add(kFile, 0, filled(2, 1));
  pending_.settle(kFile);
  EXPECT_TRUE(installs_.empty()) << "the rewrite waits for its close";
  pending_.installAll();
  EXPECT_TRUE(installs_.empty()) << "and neither a sync nor the quit installs it";
  pending_.finish(kFile);
  ASSERT_EQ(installs_.size(), 1u);
  EXPECT_EQ(installs_[0].cut, std::optional<Cut>(Cut{0, 0}));

  installs_.clear();
  const fskit::ItemID created = kFile + 1;
  pending_.opened(created, 1, {.fresh = true});
  pending_.settle(created);
  ASSERT_EQ(installs_.size(), 1u) << "the new file goes in unfinished";
  EXPECT_EQ(installs_[0].cut, std::optional<Cut>(Cut{0, 0}));
  EXPECT_TRUE(installs_[0].extents.empty());
  EXPECT_FALSE(installs_[0].finished);
  add(created, 0, filled(3, 2));
  pending_.finish(created);
  ASSERT_EQ(installs_.size(), 2u);
  EXPECT_FALSE(installs_[1].cut);
  EXPECT_TRUE(installs_[1].finished);

  // Begun over writes already gathered: nothing to add.
  installs_.clear();
  add(created + 1, 0, filled(3, 3));
  pending_.opened(created + 1, 1, {.fresh = true});
  pending_.finish(created + 1);
  ASSERT_EQ(installs_.size(), 1u);
  EXPECT_FALSE(installs_[0].cut);

  // Past the limit: the cut and the first writes go in ahead, unfinished.
  installs_.clear();
  const std::uint64_t mib = 1 << 20;
  sizes_[kFile + 3] = 100;
  pending_.truncate(kFile + 3, 0, 100);
  for (std::uint64_t k = 0; k <= RiduvePendingWrites::kItemLimit / mib; ++k) add(kFile + 3, k * mib, filled(mib, 4));
  ASSERT_EQ(installs_.size(), 1u);
  EXPECT_EQ(installs_[0].cut, std::optional<Cut>(Cut{0, 0}));
  EXPECT_FALSE(installs_[0].finished);
  pending_.finish(kFile + 3);
  EXPECT_FALSE(installs_.back().cut);
}

// A failed installation tells from which byte on the file's writes are
// missing: the lowest of the writes it dropped, of a cut dropped with
// them, or of a gap that writes installed ahead left before later ones.
// The journal cuts a file holding part of its writes there, so that it is
// always a beginning of them.
TEST_F(PendingWritesTest, AFailedInstallationTellsTheFirstByteItLeavesMissing) {
  constexpr std::uint64_t mib = 1 << 20;
  struct Write {
    std::uint64_t offset;
    std::uint64_t size;  // none: a size change to `offset`
  };
  struct Case {
    const char* label;
    std::uint64_t held;
    std::vector<Write> writes;
    std::vector<int> answers;  // of the installations, the close's last
    std::optional<std::uint64_t> firstMissing;
    bool writer = false;  // a program's open began the writes
  };
  const std::vector<Case> cases = {
      {"nothing installed before", 0, {{0, 10}, {10, 10}}, {ENOSPC}, 0},
      {"after writes installed ahead", 0, {{0, 8 * mib}, {8 * mib, mib}}, {0, ENOSPC}, 8 * mib},
      // Nothing continues the 4 MiB the file holds: at the cap the writes
      // go in as they are, after a gap.
      {"past a gap installed ahead",
       4 * mib,
       {{5 * mib, 8 * mib}, {13 * mib, 8 * mib}, {21 * mib, mib}},
       {0, 0, ENOSPC},
       4 * mib},
      {"a cut of its own bytes dropped with the writes",
       0,
       {{0, 8 * mib}, {8 * mib, 10}, {4, 0}, {6, 2}},
       {0, ENOSPC},
       4,
       true},
      // A change goes in whole or not at all: until a rewrite's cut went
      // in, the journal holds the version the file had, of which it
      // misses nothing (a file none of whose writes went in keeps it).
      {"a rewrite's cut never in", 100, {{50, 0}, {60, 10}}, {ENOSPC}, std::nullopt, true},
      {"a rewrite's cut never in, over writes in place that went in ahead",
       8 * mib,
       {{0, 8 * mib}, {8 * mib, 1}, {10, 0}, {12, 2}},
       {0, ENOSPC},
       std::nullopt,
       true},
      // Over the version the file had when its writer began, lost writes
      // leave no hole: a damaged file keeps that version's length.
      {"writes in place over the version the writer began with", 100, {{0, 10}}, {ENOSPC}, 100, true},
      {"writes in place, then appended", 100, {{50, 100}}, {ENOSPC}, 100, true},
  };
  fskit::ItemID item = kFile;
  for (const Case& c : cases) {
    ++item;
    losses_.clear();
    sizes_[item] = c.held;
    failures_ = c.answers;
    if (c.writer) pending_.opened(item, 1, {.held = c.held});
    for (const Write& write : c.writes) {
      if (write.size == 0) {
        pending_.truncate(item, write.offset, sizes_[item], c.writer ? std::optional<fskit::OpenID>(1) : std::nullopt);
      } else {
        add(item, write.offset, filled(static_cast<std::size_t>(write.size), 1));
      }
    }
    EXPECT_EQ(errnoOf([&] { pending_.finish(item); }), ENOSPC) << c.label;
    ASSERT_EQ(losses_.size(), 1u) << c.label;
    EXPECT_EQ(losses_[0].error, ENOSPC) << c.label;
    EXPECT_EQ(losses_[0].firstMissing, c.firstMissing) << c.label;
    EXPECT_TRUE(failures_.empty()) << c.label;
  }
}

// Another program's operation on a file being written (a rename, a
// removal, a size or time change by its name) has the file's writes
// installed first, and goes on whatever became of them: a failure stays
// for the writer, whose writes are refused until its close or fsync
// reports it.
TEST_F(PendingWritesTest, AnInstallationForAnotherOperationLeavesItsFailureToTheWriter) {
  add(kFile, 0, filled(10, 1));
  failures_ = {ENOSPC};
  EXPECT_EQ(errnoOf([&] { pending_.install(kFile); }), 0);
  EXPECT_EQ(lost_, std::vector<fskit::ItemID>{kFile});
  pending_.install(kFile);
  EXPECT_EQ(errnoOf([&] { add(kFile, 10, filled(10, 2)); }), ENOSPC) << "later writes land past what was lost";
  EXPECT_EQ(errnoOf([&] { pending_.finish(kFile); }), ENOSPC) << "the writer is told";
  EXPECT_EQ(errnoOf([&] { pending_.finish(kFile); }), 0) << "once";
  EXPECT_EQ(installs_.size(), 1u);
}

// A failure concerns every open writing the file: the kernel sends any
// writer's pages at any writer's fsync, without saying whose. Each open
// hears it at each of its closes (the first may be a child's exit, which
// shares the program's descriptor) until its own fsync hears it; one
// open's fsync, even the one whose installation failed, takes it from
// none of the others; an open begun after it has none to hear at its
// closes.
TEST_F(PendingWritesTest, AFailureReachesEveryOpenWritingTheFileUntilItsOwnFsync) {
  enum class By { upload, firstsFsync, firstsClose, secondsClose, aWritePastTheLimit };
  const std::vector<std::pair<const char*, By>> cases = {
      {"an upload's installation", By::upload},
      {"the first open's fsync", By::firstsFsync},
      {"the first open's close", By::firstsClose},
      {"the second open's close", By::secondsClose},
      {"a write past the limit", By::aWritePastTheLimit},
  };
  fskit::ItemID item = kFile;
  for (const auto& [label, by] : cases) {
    ++item;
    installs_.clear();
    sizes_[item] = 10;
    pending_.opened(item, 1, {.held = 10});
    pending_.opened(item, 2, {.held = 10});
    add(item, 10, filled(10, 1));  // whose, the kernel does not say
    failures_ = {ENOSPC};
    // The failing installation, and what its caller is told.
    switch (by) {
      case By::upload:
        pending_.settle(item);
        break;
      case By::firstsFsync:
        EXPECT_EQ(errnoOf([&] { pending_.synchronize(item, 1); }), ENOSPC) << label;
        break;
      case By::firstsClose:
        EXPECT_EQ(errnoOf([&] { pending_.closed(item, 1); }), ENOSPC) << label;
        break;
      case By::secondsClose:
        EXPECT_EQ(errnoOf([&] { pending_.closed(item, 2); }), ENOSPC) << label;
        break;
      case By::aWritePastTheLimit:
        EXPECT_EQ(errnoOf([&] { add(item, 20, filled(RiduvePendingWrites::kItemLimit, 2)); }), ENOSPC) << label;
        break;
    }
    ASSERT_EQ(losses_.size(), 1u) << label;
    losses_.clear();
    EXPECT_TRUE(failures_.empty()) << label;
    pending_.opened(item, 3, {.held = 10});  // after it
    EXPECT_EQ(errnoOf([&] { pending_.closed(item, 3); }), 0) << label << ": an open begun after it";
    EXPECT_EQ(errnoOf([&] { pending_.closed(item, 2); }), ENOSPC) << label << ": the other open's close";
    EXPECT_EQ(errnoOf([&] { pending_.closed(item, 2); }), ENOSPC) << label << ": and its next";
    EXPECT_EQ(errnoOf([&] { pending_.synchronize(item, 2); }), ENOSPC) << label << ": its fsync";
    EXPECT_EQ(errnoOf([&] { pending_.closed(item, 2); }), 0) << label << ": heard";
    EXPECT_EQ(errnoOf([&] { pending_.synchronize(item, 2); }), 0) << label << ": heard";
    if (by != By::firstsFsync) {
      EXPECT_EQ(errnoOf([&] { pending_.closed(item, 1); }), ENOSPC) << label << ": the first open's close";
      EXPECT_EQ(errnoOf([&] { pending_.synchronize(item, 1); }), ENOSPC) << label << ": the first open's fsync";
    }
    EXPECT_EQ(errnoOf([&] { pending_.closed(item, 1); }), 0) << label << ": heard";
    EXPECT_EQ(errnoOf([&] { pending_.synchronize(item, 4); }), 0) << label << ": a reader's fsync";
    // Every writer was told: the file is written again, on what it kept.
    EXPECT_EQ(errnoOf([&] { add(item, 10, filled(1, 3)); }), 0) << label << ": written again once all were told";
    for (const fskit::OpenID open : {1, 2, 3}) pending_.released(item, open);
    // Its writers are done: what comes now is written anew.
    pending_.opened(item, 5, {.held = 10});
    add(item, 10, filled(10, 4));
    EXPECT_EQ(errnoOf([&] { pending_.closed(item, 5); }), 0) << label;
    pending_.released(item, 5);
    EXPECT_TRUE(losses_.empty()) << label;
    EXPECT_EQ(applied(std::string(10, 'x'), {installs_.back()}).size(), 20u) << label;
  }
}

// An fsync answers for every write of the file, whoever wrote it: a
// failure no fsync has heard yet (the writes dropped at a close nobody
// saw, a child's exit, or by an upload) reaches the fsync of an open begun
// after it, and a reader's, as Linux's errseq gives a new open a failure
// nobody has seen. Once an fsync heard it, later opens have none to hear.
TEST_F(PendingWritesTest, AFailureNoFsyncHeardReachesTheNextFsyncWhenItsOpenBegan) {
  enum class By { aChildsClose, anUpload, theWritersFsync };
  struct Case {
    const char* label;
    By by;
    int laterWritersFsync;
    bool readerFirst;  // a reader's fsync before the later open began
  };
  const std::vector<Case> cases = {
      {"dropped at a child's close", By::aChildsClose, ENOSPC, false},
      {"dropped by an upload, a reader's fsync first", By::anUpload, 0, true},
      {"heard by the writer's own fsync", By::theWritersFsync, 0, false},
  };
  fskit::ItemID item = kFile;
  for (const Case& test : cases) {
    ++item;
    sizes_[item] = 10;
    pending_.opened(item, 1, {.held = 10});
    add(item, 0, filled(10, 1));
    failures_ = {ENOSPC};
    switch (test.by) {
      case By::aChildsClose:
        EXPECT_EQ(errnoOf([&] { pending_.closed(item, 1); }), ENOSPC) << test.label << ": nobody hears it";
        break;
      case By::anUpload:
        pending_.settle(item);
        break;
      case By::theWritersFsync:
        EXPECT_EQ(errnoOf([&] { pending_.synchronize(item, 1); }), ENOSPC) << test.label;
        break;
    }
    ASSERT_EQ(losses_.size(), 1u) << test.label;
    losses_.clear();
    if (test.readerFirst) {
      EXPECT_EQ(errnoOf([&] { pending_.synchronize(item, 3); }), ENOSPC) << test.label << ": a reader's fsync";
    }
    pending_.opened(item, 2, {.held = 10});  // after it, the first still open
    EXPECT_EQ(errnoOf([&] { pending_.synchronize(item, 2); }), test.laterWritersFsync)
        << test.label << ": the later open's fsync";
    EXPECT_EQ(errnoOf([&] { pending_.synchronize(item, 2); }), 0) << test.label << ": heard";
    EXPECT_EQ(errnoOf([&] { pending_.synchronize(item, 3); }), 0) << test.label << ": a reader's fsync, heard";
    EXPECT_EQ(errnoOf([&] { pending_.closed(item, 2); }), 0) << test.label << ": the later open's close";
    if (test.by != By::theWritersFsync) {
      EXPECT_EQ(errnoOf([&] { pending_.closed(item, 1); }), ENOSPC) << test.label << ": the first open's close";
    }
    for (const fskit::OpenID open : {1, 2}) pending_.released(item, open);
    EXPECT_TRUE(losses_.empty()) << test.label;
  }
}

// A failure no fsync has heard stays with the file once its last writer
// is done, as errseq keeps it on the inode: a close no program looks at
// heard it ("cmd >> f &", whose exit is its open's last close), or the
// last release's own installation met it, which reaches nobody. The next
// fsync hears it, through an open begun after it or a reader's, also
// while a save is under way; and a reader open across the failure hears
// it at its own fsync even once another fsync did (each open has its own
// sample). Once heard, an open begun after has none to hear.
TEST_F(PendingWritesTest, AFailureNoFsyncHeardOutlastsTheFilesLastWriter) {
  enum class By { aCloseNobodyChecks, theLastRelease };
  struct Case {
    const char* label;
    By by;
    bool saving;  // a save in place under way when the reader's fsync comes
  };
  const std::vector<Case> cases = {
      {"cmd >> f &", By::aCloseNobodyChecks, false},
      {"the last release's own installation", By::theLastRelease, false},
      {"cmd >> f &, then a save under way", By::aCloseNobodyChecks, true},
  };
  fskit::ItemID item = kFile;
  for (const Case& c : cases) {
    ++item;
    sizes_[item] = 10;
    pending_.openedToRead(item, 9);  // across the failure
    const bool rewrite = c.by == By::theLastRelease;
    pending_.opened(item, 1, {.held = 10, .truncating = rewrite});
    add(item, rewrite ? 0 : 10, filled(10, 1));
    failures_ = {ENOSPC};
    if (c.by == By::aCloseNobodyChecks) {
      EXPECT_EQ(errnoOf([&] { pending_.closed(item, 1); }), ENOSPC) << c.label << ": a close nobody looks at";
      EXPECT_EQ(errnoOf([&] { pending_.released(item, 1); }), 0) << c.label;
    } else {
      EXPECT_EQ(errnoOf([&] { pending_.closed(item, 1); }), 0) << c.label << ": a save ends at its release";
      EXPECT_EQ(errnoOf([&] { pending_.released(item, 1); }), ENOSPC) << c.label << ": a release nobody hears";
    }
    ASSERT_EQ(losses_.size(), 1u) << c.label;
    losses_.clear();
    if (c.saving) pending_.opened(item, 2, {.held = 10, .truncating = true});
    pending_.openedToRead(item, 3);
    EXPECT_EQ(errnoOf([&] { pending_.synchronize(item, 3); }), ENOSPC) << c.label << ": a reader begun after it";
    EXPECT_EQ(errnoOf([&] { pending_.synchronize(item, 3); }), 0) << c.label << ": heard";
    EXPECT_EQ(errnoOf([&] { pending_.synchronize(item, 9); }), ENOSPC) << c.label << ": the reader across it";
    EXPECT_EQ(errnoOf([&] { pending_.synchronize(item, 9); }), 0) << c.label << ": heard";
    pending_.opened(item, 4, {.held = 10});
    EXPECT_EQ(errnoOf([&] { pending_.synchronize(item, 4); }), 0) << c.label << ": an open begun once it was heard";
    for (const fskit::OpenID open : {2, 3, 4, 9}) pending_.released(item, open);
    EXPECT_TRUE(losses_.empty()) << c.label;
  }
}

// A write refused while the file's writes are refused is a failure of its
// own: the kernel drops the pages and tells only the first close or fsync
// of the file, whichever program's (a reader's close may take it), so the
// open that wrote them, begun after the first failure, hears it from the
// volume at its close.
TEST_F(PendingWritesTest, AWriteRefusedAfterAFailureReachesTheCloseOfAnOpenBegunSince) {
  sizes_[kFile] = 10;
  pending_.opened(kFile, 1, {.held = 10});
  add(kFile, 0, filled(10, 1));
  failures_ = {ENOSPC};
  pending_.settle(kFile);  // an upload's installation: the first open is not told yet
  pending_.opened(kFile, 2, {.held = 10});
  EXPECT_EQ(errnoOf([&] { pending_.closed(kFile, 2); }), 0) << "nothing of its own refused yet";
  EXPECT_EQ(errnoOf([&] { add(kFile, 0, filled(4, 2)); }), ENOSPC);
  EXPECT_EQ(errnoOf([&] { pending_.closed(kFile, 2); }), ENOSPC) << "its write was refused";
  EXPECT_EQ(errnoOf([&] { pending_.synchronize(kFile, 2); }), ENOSPC);
  EXPECT_EQ(errnoOf([&] { pending_.closed(kFile, 2); }), 0) << "heard";
  EXPECT_EQ(errnoOf([&] { add(kFile, 0, filled(4, 3)); }), ENOSPC) << "the first open was not told yet";
  for (const fskit::OpenID open : {1, 2}) pending_.released(kFile, open);
  EXPECT_TRUE(installs_.size() == 1u && losses_.size() == 1u) << "nothing else went in nor was dropped";
}

// Once each open writing the file heard a failure at its fsync, the
// file's writes, size changes and reads go on, on the version it kept: a
// program that keeps the file open (a database, a log) goes on once room
// returns, where it would have failed every call until it closed the
// file. A close that reported it may have been a child's: the refusal
// stays until the fsync. An open whose writes bypass the kernel's cache
// hears each refusal at the write, and holds nothing back.
TEST_F(PendingWritesTest, AFileWhoseWritersHeardAFailureIsWrittenAgain) {
  enum class Told { byFsync, byClose, directWriter };
  const std::vector<std::pair<const char*, Told>> cases = {
      {"heard at its fsync", Told::byFsync},
      {"told at a close, then heard at its fsync", Told::byClose},
      {"writes that bypass the cache", Told::directWriter},
  };
  fskit::ItemID item = kFile;
  for (const auto& [label, told] : cases) {
    ++item;
    installs_.clear();
    sizes_[item] = 10;
    const bool direct = told == Told::directWriter;
    pending_.opened(item, 1, {.held = 10, .direct = direct});
    add(item, 10, filled(10, 1));
    failures_ = {ENOSPC};
    pending_.settle(item);  // the failure, found in the background
    ASSERT_EQ(losses_.size(), 1u) << label;
    losses_.clear();
    if (!direct) {
      EXPECT_EQ(errnoOf([&] { add(item, 20, filled(4, 2)); }), ENOSPC) << label << ": not told yet";
      EXPECT_NE(pending_.overlay(item, 0, 10).refused, std::nullopt) << label << ": nor its reads";
      if (told == Told::byClose) {
        EXPECT_EQ(errnoOf([&] { pending_.closed(item, 1); }), ENOSPC) << label;
        EXPECT_EQ(errnoOf([&] { add(item, 20, filled(4, 2)); }), ENOSPC) << label << ": a close may be a child's";
      }
      EXPECT_EQ(errnoOf([&] { pending_.synchronize(item, 1); }), ENOSPC) << label;
    }
    EXPECT_EQ(pending_.overlay(item, 0, 10).refused, std::nullopt) << label << ": its reads go on";
    add(item, 10, filled(4, 3));
    // Direct, it never heard the failure at an fsync: its close does.
    EXPECT_EQ(errnoOf([&] { pending_.closed(item, 1); }), direct ? ENOSPC : 0) << label;
    EXPECT_EQ(errnoOf([&] { pending_.synchronize(item, 1); }), direct ? ENOSPC : 0) << label;
    EXPECT_EQ(errnoOf([&] { pending_.synchronize(item, 1); }), 0) << label << ": heard";
    pending_.released(item, 1);
    EXPECT_TRUE(losses_.empty()) << label;
    // The installations after the one that failed.
    const std::vector<Installed> after(installs_.begin() + 1, installs_.end());
    EXPECT_EQ(applied(std::string(10, 'x'), after), std::string(10, 'x') + std::string(4, '\3')) << label;
  }
}

// A save that only empties the file ("> f", ": > f"), opened while the
// installation of the save before it runs, has its cut dropped with that
// save's writes when the installation fails: its close must say so, not
// answer success for a file that keeps its bytes.
TEST_F(PendingWritesTest, ASaveOpenedWhileTheLastOnesInstallationFailsHearsIt) {
  sizes_[kFile] = 6;
  pending_.opened(kFile, 1, {.held = 6, .truncating = true});
  add(kFile, 0, filled(4, 1));
  pending_.closed(kFile, 1);
  failures_ = {ENOSPC};
  during_ = [&] {
    during_ = nullptr;
    pending_.opened(kFile, 2, {.held = 6, .truncating = true});
  };
  EXPECT_EQ(errnoOf([&] { pending_.released(kFile, 1); }), ENOSPC) << "logged: nobody hears a release";
  EXPECT_EQ(errnoOf([&] { pending_.closed(kFile, 2); }), ENOSPC) << "the emptying save";
  pending_.released(kFile, 2);
  EXPECT_EQ(installs_.size(), 1u) << "nothing but the failed installation";
}

// A size change through a descriptor is a rewrite when it drops bytes the
// file held when that descriptor's open began: bytes another program's
// close made durable before are a version the file had, and a crash
// while the save is held must leave them, not its half. Bytes an open
// appended itself are its to cut.
TEST_F(PendingWritesTest, ACutOfBytesTheFileHeldWhenItsOpenBeganIsARewrite) {
  sizes_[kFile] = 0;
  pending_.opened(kFile, 1, {.held = 0});
  add(kFile, 0, filled(100, 'A'));
  pending_.closed(kFile, 1);  // a duplicate's close: the appended bytes are durable
  ASSERT_EQ(sizes_[kFile], 100u);
  pending_.opened(kFile, 2, {.held = 100});
  pending_.truncate(kFile, 0, sizes_[kFile], 2);
  add(kFile, 0, filled(10, 'H'));
  installs_.clear();
  pending_.closed(kFile, 2);  // a duplicate of the save's
  pending_.settle(kFile);
  pending_.installAll();
  EXPECT_TRUE(installs_.empty()) << "a rewrite waits for its end";
  EXPECT_EQ(pending_.stillWriting(), std::vector<fskit::ItemID>{kFile});
  pending_.synchronize(kFile, 2);
  pending_.released(kFile, 2);
  EXPECT_EQ(applied(std::string(100, 'A'), installs_), std::string(10, 'H'));

  // The first open cuts what it appended itself: in place, durable at its close.
  add(kFile, 10, filled(10, 'B'));
  pending_.closed(kFile, 1);
  installs_.clear();
  pending_.truncate(kFile, 15, sizes_[kFile], 1);
  EXPECT_TRUE(pending_.stillWriting().empty());
  pending_.closed(kFile, 1);
  EXPECT_EQ(applied(std::string(10, 'H') + std::string(10, 'B'), installs_), std::string(10, 'H') + "BBBBB");
  pending_.released(kFile, 1);
}

TEST_F(PendingWritesTest, FailedInstallationsAreReportedOnceAndAgainIsRetried) {
  failures_ = {EAGAIN, EAGAIN};
  add(kFile, 0, filled(10, 1));
  pending_.finish(kFile);
  EXPECT_EQ(installs_.size(), 3u);
  // Given up: not EAGAIN, which a caller would try again and find nothing
  // left to install.
  failures_ = {EAGAIN, EAGAIN, EAGAIN, EAGAIN};
  add(kFile, 0, filled(10, 1));
  EXPECT_EQ(errnoOf([&] { pending_.finish(kFile); }), EIO);

  // Failed when a close asked: that close is told, and nothing is kept.
  failures_ = {ENOSPC};
  add(kFile, 0, filled(10, 1));
  EXPECT_EQ(errnoOf([&] { pending_.finish(kFile); }), ENOSPC);
  EXPECT_EQ(pending_.gatheredBytes(), 0u);
  pending_.finish(kFile);

  // Failed when a write passed the limit: the write and the next close are
  // told.
  failures_ = {EIO};
  add(kFile, 0, filled(RiduvePendingWrites::kItemLimit, 1));
  EXPECT_EQ(errnoOf([&] { add(kFile, RiduvePendingWrites::kItemLimit, filled(1, 2)); }), EIO);
  EXPECT_EQ(errnoOf([&] { pending_.finish(kFile); }), EIO);
  pending_.finish(kFile);
  EXPECT_EQ(pending_.gatheredBytes(), 0u);
}

// A rewrite (an open that truncates, a new file's first writes, a size
// change through a descriptor that drops held bytes) is one change at the
// release of the file's last open to write: a flush of any descriptor, a
// reader's or another writer's, installs none of it, and neither does the
// release of an open while another writes, nor a reader's fsync. Other
// writes go in at each flush of a writer. A writer's fsync ends a rewrite
// at once.
TEST_F(PendingWritesTest, ARewriteEndsAtTheReleaseOfTheFilesLastWriterAndOtherWritesAtEachFlush) {
  using Cut = RiduvePendingWrites::Cut;
  using Opening = RiduvePendingWrites::Opening;
  struct Case {
    const char* label;
    Opening opening;                               // the first writer's
    std::optional<std::uint64_t> truncate;         // then through the descriptor
    std::optional<Cut> cut;                        // installed with the writes
    bool rewrite;
  };
  const std::vector<Case> cases = {
      {"an open that truncates", {.held = 6, .truncating = true}, std::nullopt, Cut{0, 0}, true},
      {"an open that truncates an empty file", {.held = 0, .truncating = true}, std::nullopt, Cut{0, 0}, true},
      {"a new file", {.held = 0, .fresh = true}, std::nullopt, Cut{0, 0}, true},
      {"a cut through a descriptor", {.held = 6}, 2, Cut{2, 2}, true},
      {"writes in place", {.held = 6}, std::nullopt, std::nullopt, false},
      {"a size change that drops nothing", {.held = 6}, 9, Cut{9, 9}, false},
  };
  fskit::ItemID item = kFile;
  for (const Case& c : cases) {
    ++item;
    installs_.clear();
    sizes_[item] = 6;
    pending_.opened(item, 1, c.opening);
    if (c.truncate) pending_.truncate(item, *c.truncate, 6, 1);
    pending_.opened(item, 2, {.held = 6});
    pending_.closed(item, 1);  // a shell's first close, before its command writes
    add(item, 0, filled(2, 7));
    pending_.closed(item, 1);
    pending_.closed(item, 3);  // a reader's
    pending_.synchronize(item, 3);
    pending_.released(item, 3);
    pending_.released(item, 1);
    pending_.closed(item, 2);
    const std::size_t flushed = installs_.size();
    if (c.rewrite) {
      EXPECT_EQ(flushed, 0u) << c.label;
      EXPECT_EQ(pending_.stillWriting(), std::vector<fskit::ItemID>{item}) << c.label;
    } else {
      EXPECT_NE(flushed, 0u) << c.label;
      EXPECT_TRUE(pending_.stillWriting().empty()) << c.label;
    }
    pending_.released(item, 2);
    ASSERT_EQ(installs_.size(), c.rewrite ? 1u : flushed) << c.label;
    EXPECT_EQ(installs_.front().cut, c.cut) << c.label;
    EXPECT_EQ(installs_.back().extents.size(), 1u) << c.label;
    for (const Installed& call : installs_) EXPECT_TRUE(call.finished) << c.label;
    EXPECT_TRUE(pending_.stillWriting().empty()) << c.label;
  }

  installs_.clear();
  ++item;
  pending_.opened(item, 1, {.held = 6, .truncating = true});
  add(item, 0, filled(2, 7));
  pending_.synchronize(item, 1);
  ASSERT_EQ(installs_.size(), 1u) << "an fsync";
  EXPECT_TRUE(installs_[0].finished);
  add(item, 2, filled(2, 8));
  pending_.closed(item, 1);
  EXPECT_EQ(installs_.size(), 2u) << "the rewrite ended: later writes go in at a flush";
}

// Two saves of one file in a row ("cmd1 > f; cmd2 > f", a save then an
// autosave): the kernel sends the first's release after its close()
// returned, so the second's truncating open may come before it, while its
// installation runs, or after; and a writer's fsync may be installing the
// first when the second opens. Whenever it opens, the second save is one
// unit until its own last release: the end of the first's installation
// ends only the first, and installs nothing of the second.
TEST_F(PendingWritesTest, ASaveBegunAnyMomentAfterTheLastOneIsOneUnitUntilItsOwnRelease) {
  using Cut = RiduvePendingWrites::Cut;
  enum class When { beforeRelease, duringRelease, afterRelease, duringFsync };
  const std::vector<std::pair<const char*, When>> cases = {
      {"before the first's release", When::beforeRelease},
      {"while the first's release is installed", When::duringRelease},
      {"after the first's release", When::afterRelease},
      {"while the first writer's fsync is installed", When::duringFsync},
  };
  const Bytes second = filled(2, 2);
  fskit::ItemID item = kFile;
  for (const auto& [label, when] : cases) {
    ++item;
    installs_.clear();
    sizes_[item] = 6;
    pending_.opened(item, 1, {.held = 6, .truncating = true});
    add(item, 0, filled(4, 1));
    const auto nextSave = [&, item = item] {
      pending_.opened(item, 2, {.held = sizes_[item], .truncating = true});
      add(item, 0, second);
    };
    bool begun = false;
    const auto inTheInstallation = [&] {
      if (!std::exchange(begun, true)) nextSave();
    };
    if (when == When::duringFsync) {
      during_ = inTheInstallation;
      pending_.synchronize(item, 1);
      during_ = nullptr;
    }
    pending_.closed(item, 1);
    if (when == When::beforeRelease) nextSave();
    if (when == When::duringRelease) during_ = inTheInstallation;
    pending_.released(item, 1);
    during_ = nullptr;
    if (when == When::afterRelease) nextSave();
    pending_.closed(item, 2);  // close(dup(fd)): the second save goes on

    EXPECT_EQ(pending_.stillWriting(), std::vector<fskit::ItemID>{item}) << label;
    for (const Installed& call : installs_) {
      for (const auto& [offset, bytes] : call.extents) EXPECT_NE(bytes, second) << label << ": installed early";
    }
    installs_.clear();
    pending_.released(item, 2);
    ASSERT_EQ(installs_.size(), 1u) << label;
    EXPECT_EQ(installs_[0].cut, std::optional<Cut>(Cut{0, 0})) << label;
    ASSERT_EQ(installs_[0].extents.size(), 1u) << label;
    EXPECT_EQ(installs_[0].extents[0], std::make_pair(std::uint64_t{0}, second)) << label;
    EXPECT_TRUE(installs_[0].finished) << label;
    EXPECT_TRUE(pending_.stillWriting().empty()) << label;
  }
}

// Writes appended or in place are durable when their close returns,
// whatever a sync or an upload installed of them meanwhile: a cut of
// bytes the writer appended itself replaces no version the file had, so
// the close installs it with the writes after it, as one change. Only a
// cut below what the file held at the open is a rewrite.
TEST_F(PendingWritesTest, ACloseOfWritesInPlaceIsDurableWhateverWentInBeforeACutOfTheirOwnBytes) {
  enum class Between { nothing, sync, upload };
  struct Case {
    const char* label;
    Between between;
    std::uint64_t cut;
    bool rewrite;
    std::string file;  // what the writer's end leaves
  };
  const std::vector<Case> cases = {
      {"a cut of appended bytes", Between::nothing, 12, false, "CCCCOOOOOOBB"},
      {"a cut of appended bytes a sync installed", Between::sync, 12, false, "CCCCOOOOOOBB"},
      {"a cut of appended bytes an upload installed", Between::upload, 12, false, "CCCCOOOOOOBB"},
      {"a cut of held bytes after a sync", Between::sync, 5, true, "CCCCO"},
  };
  fskit::ItemID item = kFile;
  for (const Case& c : cases) {
    ++item;
    installs_.clear();
    sizes_[item] = 10;
    std::string journal(10, 'O');
    pending_.opened(item, 1, {.held = 10});
    add(item, 10, filled(4, 'B'));
    if (c.between == Between::sync) pending_.installAll();
    if (c.between == Between::upload) pending_.settle(item);
    pending_.truncate(item, c.cut, sizes_[item], 1);
    add(item, 0, filled(4, 'C'));
    journal = applied(journal, installs_);
    installs_.clear();
    EXPECT_EQ(errnoOf([&] { pending_.closed(item, 1); }), 0) << c.label;
    if (c.rewrite) {
      EXPECT_TRUE(installs_.empty()) << c.label;
    } else {
      EXPECT_EQ(applied(journal, installs_), c.file) << c.label << ": the close left it durable";
      EXPECT_TRUE(!installs_.empty() && installs_.back().finished) << c.label;
    }
    EXPECT_EQ(pending_.stillWriting().empty(), !c.rewrite) << c.label;
    pending_.released(item, 1);
    EXPECT_EQ(applied(journal, installs_), c.file) << c.label;
  }
}

// A writer that cuts bytes it appended itself writes in place, durable
// at its close; until then a crash must leave what its fsync or close
// answered for, whole. An upload asking for the file's writes ahead of
// that close leaves such a cut gathered (installed, the journal would
// hold a beginning of writes not yet ended, shorter than that version,
// and a crash would leave the file cut and damaged); a save that cuts
// further, below what the open began with, then replaces that version
// whole. Bytes only a sync or an upload installed are no such version:
// a cut of them goes in ahead.
TEST_F(PendingWritesTest, AnUploadLeavesACutOfBytesAWritersCloseAnsweredForToItsEnd) {
  enum class Durable { fsync, close, upload };
  struct Case {
    const char* label;
    Durable durable;  // what installed the appended bytes
    bool installed;   // the upload's installation took the cut
    std::string crash;  // what a crash during the save leaves
  };
  const std::vector<Case> cases = {
      {"an fsync", Durable::fsync, false, "OOOOOOOOOOAAAAAAAAAA"},
      {"a duplicate's close", Durable::close, false, "OOOOOOOOOOAAAAAAAAAA"},
      {"an upload", Durable::upload, true, "OOOOOOOOOOAAAAA"},
  };
  fskit::ItemID item = kFile;
  for (const Case& c : cases) {
    ++item;
    installs_.clear();
    sizes_[item] = 10;
    pending_.opened(item, 1, {.held = 10});
    add(item, 10, filled(10, 'A'));
    if (c.durable == Durable::fsync) pending_.synchronize(item, 1);
    if (c.durable == Durable::close) pending_.closed(item, 1);
    if (c.durable == Durable::upload) pending_.settle(item);
    ASSERT_EQ(sizes_[item], 20u) << c.label;
    const std::size_t before = installs_.size();
    pending_.truncate(item, 15, sizes_[item], 1);  // its own bytes: in place
    pending_.settle(item);
    EXPECT_EQ(installs_.size() > before, c.installed) << c.label;
    pending_.truncate(item, 5, sizes_[item], 1);  // below what it began with: a save
    add(item, 5, filled(3, 'N'));
    pending_.settle(item);
    pending_.closed(item, 1);
    EXPECT_EQ(applied(std::string(10, 'O'), installs_), c.crash) << c.label;
    EXPECT_EQ(installs_.back().finished, c.durable != Durable::upload) << c.label << ": damaged after a crash";
    pending_.released(item, 1);
    EXPECT_EQ(applied(std::string(10, 'O'), installs_), "OOOOONNN") << c.label;
    EXPECT_TRUE(installs_.back().finished) << c.label;
  }
}

// A size change by name while the file's writers gather a rewrite joins
// it (installed first, the rewrite's cut would undo it at its end).
TEST_F(PendingWritesTest, ASizeChangeByNameJoinsARewriteStillGathered) {
  using Cut = RiduvePendingWrites::Cut;
  sizes_[kFile] = 6;
  pending_.opened(kFile, 1, {.held = 6, .truncating = true});
  add(kFile, 0, filled(3, 7));
  EXPECT_TRUE(pending_.resize(kFile, 5, 6));
  EXPECT_TRUE(installs_.empty());
  pending_.released(kFile, 1);
  ASSERT_EQ(installs_.size(), 1u);
  EXPECT_EQ(installs_[0].cut, std::optional<Cut>(Cut{0, 5}));
}

// Otherwise the caller changes the journal's size at once, and the writes
// gathered before it stay for their writer's close: installed ahead of
// it, a crash would leave them without an earlier write the kernel still
// caches (a write in place of another descriptor, sent later), a version
// no program wrote. What the journal holds until the close is the version
// the file had, at its new size; the close then lays the writes on it as
// the size change left them.
TEST_F(PendingWritesTest, ASizeChangeByNameLeavesOtherWritesGatheredForTheirWriter) {
  struct Step {
    char kind;  // 'w': a write, 't': a size change through the descriptor, 'n': by name
    std::uint64_t at;
    std::string written;
  };
  struct Case {
    const char* label;
    std::uint64_t held;  // the journal's bytes: 'O's
    std::vector<Step> steps;
    std::string file;  // what the close leaves
  };
  const std::vector<Case> cases = {
      {"a write in place, then longer", 6, {{'w', 1, "xy"}, {'n', 9, ""}}, std::string("OxyOOO\0\0\0", 9)},
      {"a write past the end, then shorter", 4, {{'w', 2, "abcd"}, {'n', 5, ""}}, "OOabc"},
      {"a write, then shorter than where it began", 4, {{'w', 3, "ab"}, {'n', 2, ""}}, "OO"},
      {"longer through the descriptor, a write, longer by name",
       6,
       {{'t', 9, ""}, {'w', 7, "z"}, {'n', 12, ""}},
       std::string("OOOOOO\0z\0\0\0\0", 12)},
      {"longer through the descriptor, then shorter by name", 6, {{'t', 9, ""}, {'n', 3, ""}}, "OOO"},
  };
  fskit::ItemID item = kFile;
  for (const Case& c : cases) {
    ++item;
    installs_.clear();
    sizes_[item] = c.held;
    std::string journal(c.held, 'O');
    pending_.opened(item, 1, {.held = c.held});
    for (const Step& step : c.steps) {
      if (step.kind == 'w') {
        add(item, step.at, Bytes(step.written.begin(), step.written.end()));
      } else if (step.kind == 't') {
        pending_.truncate(item, step.at, sizes_[item]);
      } else {
        EXPECT_FALSE(pending_.resize(item, step.at, sizes_[item])) << c.label;
        journal.resize(step.at, '\0');
        sizes_[item] = step.at;
      }
    }
    EXPECT_TRUE(installs_.empty()) << c.label << ": what a crash leaves is the version the file had";
    Bytes seen(journal.begin(), journal.end());
    RiduvePendingWrites::apply(pending_.overlay(item, 0, 64), 0, 64, seen);
    EXPECT_EQ(std::string(seen.begin(), seen.end()), c.file) << c.label;

    // One change at most: nothing, when the size change by name took all
    // the writes gathered away.
    pending_.closed(item, 1);
    pending_.released(item, 1);
    ASSERT_LE(installs_.size(), 1u) << c.label;
    for (const Installed& installed : installs_) EXPECT_TRUE(installed.finished) << c.label;
    EXPECT_EQ(applied(journal, installs_), c.file) << c.label;
  }
}

// A size change by name is durable when it returns: a refusal of the
// writes gathered around it never leaves the file shorter, nor the first
// missing byte below it, even where writes went in ahead and the change
// grew the file past them.
TEST_F(PendingWritesTest, ALossLeavesASizeChangeByNameWhereItWas) {
  sizes_[kFile] = 100;
  pending_.opened(kFile, 1, {.held = 100});
  add(kFile, 100, filled(1000, 1));
  pending_.settle(kFile);  // an upload takes the appended bytes ahead
  ASSERT_EQ(sizes_[kFile], 1100u);
  pending_.truncate(kFile, 900, sizes_[kFile], 1);  // its own bytes
  pending_.settle(kFile);
  ASSERT_EQ(sizes_[kFile], 900u);
  EXPECT_FALSE(pending_.resize(kFile, 1200, sizes_[kFile]));
  sizes_[kFile] = 1200;
  add(kFile, 950, filled(10, 2));  // into the room it made
  failures_ = {ENOSPC};
  EXPECT_EQ(errnoOf([&] { pending_.closed(kFile, 1); }), ENOSPC);
  ASSERT_EQ(losses_.size(), 1u);
  EXPECT_EQ(losses_[0].firstMissing, std::optional<std::uint64_t>(1200));
  pending_.released(kFile, 1);
}

// While a writer not yet told holds a file whose writes were dropped, a
// size change by name is refused as its cuts are: the program making it
// sees the size the dropped writes gave the file, and the journal keeps
// the version they were to replace (here a rewrite's), which it would
// otherwise grow with zeros into a file no program made. Once the writer
// was told it goes on.
TEST_F(PendingWritesTest, ASizeChangeByNameOfAFileWhoseWritesWereDroppedWaitsForItsWriters) {
  sizes_[kFile] = 100;
  pending_.opened(kFile, 1, {.held = 100, .truncating = true});
  add(kFile, 0, filled(10, 1));
  pending_.closed(kFile, 1);
  pending_.opened(kFile, 2, {.held = 100});
  pending_.released(kFile, 1);
  add(kFile, 50, filled(10, 2));
  failures_ = {ENOSPC};
  // Written back past what a file gathers at most: the kernel hears the
  // failure, not yet the writer.
  constexpr std::uint64_t limit = RiduvePendingWrites::kItemLimit;
  add(kFile, 60, filled(limit, 3));
  EXPECT_EQ(errnoOf([&] { add(kFile, 60 + limit, filled(limit, 3)); }), ENOSPC);
  ASSERT_EQ(installs_.size(), 1u);
  EXPECT_EQ(errnoOf([&] { pending_.resize(kFile, 200, sizes_[kFile]); }), ENOSPC);
  EXPECT_EQ(errnoOf([&] { pending_.synchronize(kFile, 2); }), ENOSPC);
  EXPECT_FALSE(pending_.resize(kFile, 200, sizes_[kFile]));
  pending_.released(kFile, 2);
  EXPECT_EQ(installs_.size(), 1u);
}

// A sync sends what a program appends to a file it keeps open (a log),
// and what it writes in place: those writes go in and end, the file then
// holding every byte it had. A rewrite's cut stays gathered, and writes
// that leave a hole, or a new file's, go in unfinished: none of them is
// a version of the file yet.
TEST_F(PendingWritesTest, ASyncEndsAppendedWritesButNoRewriteNorAHole) {
  constexpr std::uint64_t mib = 1 << 20;
  using Opening = RiduvePendingWrites::Opening;
  struct Case {
    const char* label;
    Opening opening;  // its held bytes are the journal's
    std::function<void(fskit::ItemID)> writes;
    std::size_t installed;  // by the sync
    bool finished;
  };
  const auto inPlace = [&](fskit::ItemID id) { add(id, 0, filled(4, 1)); };
  const std::vector<Case> cases = {
      {"appended", {.held = 6}, [&](fskit::ItemID id) { add(id, 6, filled(4, 1)); }, 1, true},
      {"written in place", {.held = 6}, [&](fskit::ItemID id) { add(id, 2, filled(2, 1)); }, 1, true},
      {"appended past what went in ahead",
       {.held = 0},
       [&](fskit::ItemID id) {
         for (std::uint64_t k = 0; k <= 8; ++k) add(id, k * mib, filled(mib, 1));
       },
       1, true},
      {"a hole", {.held = 6}, [&](fskit::ItemID id) { add(id, 10, filled(4, 1)); }, 1, false},
      {"a rewrite", {.held = 6, .truncating = true}, inPlace, 0, false},
      {"the next save's rewrite, after the last one's appended bytes went in",
       {.held = 0},
       [&](fskit::ItemID id) {
         add(id, 0, filled(6, 1));
         pending_.closed(id, 1);
         pending_.opened(id, 2, {.held = sizes_[id], .truncating = true});
         inPlace(id);
       },
       0, false},
      {"a new file", {.held = 0, .fresh = true}, inPlace, 1, false},
  };
  fskit::ItemID item = kFile;
  for (const Case& c : cases) {
    ++item;
    sizes_[item] = c.opening.held;
    pending_.opened(item, 1, c.opening);
    c.writes(item);
    installs_.clear();
    pending_.installAll();
    ASSERT_EQ(installs_.size(), c.installed) << c.label;
    if (c.installed != 0) {
      EXPECT_EQ(installs_.back().finished, c.finished) << c.label;
    }
    EXPECT_EQ(pending_.stillWriting(), c.finished ? std::vector<fskit::ItemID>{} : std::vector<fskit::ItemID>{item})
        << c.label;
    pending_.released(item, 1);
    pending_.released(item, 2);
  }
}

// All files together past kTotalLimit: the files that keep their version
// when their writes go in ahead make room first; a rewrite goes in ahead
// (a beginning of its new bytes after a crash) only when they were not
// enough, the largest first, and only as many as the room needs.
TEST_F(PendingWritesTest, PastTheTotalLimitRewritesGoInOnlyWhenOtherFilesCannotMakeRoom) {
  constexpr std::uint64_t mib = 1 << 20;
  const std::uint64_t perItem = RiduvePendingWrites::kItemLimit / mib;
  const std::uint64_t files = RiduvePendingWrites::kTotalLimit / RiduvePendingWrites::kItemLimit;
  const auto fill = [&](fskit::ItemID id, std::uint64_t mebibytes) {
    for (std::uint64_t k = 0; k < mebibytes; ++k) add(id, k * mib, filled(mib, 1));
  };
  const fskit::ItemID small = kFile;
  sizes_[small] = 10;
  pending_.opened(small, 1, {.held = 10, .truncating = true});
  add(small, 0, filled(100, 2));
  // The last MiB of the last file passes the total.
  for (std::uint64_t file = 1; file <= files; ++file) fill(kFile + file, perItem);
  EXPECT_EQ(installs_.size(), files);
  for (const Installed& call : installs_) EXPECT_NE(call.item, small);
  EXPECT_EQ(pending_.gatheredBytes(), 100u) << "the rewrite's";

  // Rewrites alone: one of 8 MiB, then of 7 MiB each up to the total.
  installs_.clear();
  for (std::uint64_t file = 1; file <= files + 1; ++file) {
    sizes_[kFile + 10 + file] = 10;
    pending_.opened(kFile + 10 + file, 1, {.held = 10, .truncating = true});
    fill(kFile + 10 + file, file == 1 ? perItem : perItem - 1);
  }
  ASSERT_EQ(installs_.size(), 1u) << "the largest rewrite alone makes room";
  EXPECT_EQ(installs_[0].item, kFile + 11);
  EXPECT_TRUE(installs_[0].cut);
  EXPECT_FALSE(installs_[0].finished);
}

// A sync waits for the release of a rewritten file one of whose
// descriptors was just closed (a shell's "cmd > file" returns before the
// kernel's release reaches the volume), and for the installation that
// release runs; not for a file whose writer has closed none, nor past
// kReleaseWait after the last close.
TEST(PendingWritesReleases, ASyncWaitsForTheReleaseOfAFileJustClosedAndNoLonger) {
  ManualClock clock(ManualClock::Mode::block);
  std::mutex mutex;
  std::vector<fskit::ItemID> installed;
  RiduvePendingWrites pending(
      [&](fskit::ItemID item, const RiduvePendingWrites::WriteBatch&) {
        const std::lock_guard lock(mutex);
        installed.push_back(item);
      },
      {}, {}, clock);
  const auto installedNow = [&] {
    const std::lock_guard lock(mutex);
    return installed;
  };
  constexpr fskit::ItemID closed = 1, held = 2;
  for (const fskit::ItemID item : {closed, held}) {
    pending.opened(item, item, {.held = 10, .truncating = true});
    pending.add(item, 0, filled(3, 1), 10);
  }
  pending.closed(closed, closed);
  // Never closed: not waited for.
  {
    RiduvePendingWrites alone([](fskit::ItemID, const RiduvePendingWrites::WriteBatch&) {}, {}, {}, clock);
    alone.opened(held, held, {.held = 10, .truncating = true});
    alone.awaitReleases();
  }

  // A sync's wait beside the test. However the test leaves (waitForTimers
  // throws when the sync never waits), the clock is moved past the wait and
  // the thread joined: a regression fails this test, not the program.
  struct SyncBeside {
    ManualClock& clock;
    std::jthread thread;
    ~SyncBeside() {
      if (thread.joinable()) clock.advance(RiduvePendingWrites::kReleaseWait);
    }
  };
  {
    SyncBeside sync{clock, std::jthread([&] { pending.awaitReleases(); })};
    clock.waitForTimers(1);
    pending.released(closed, closed);
    sync.thread.join();
  }
  EXPECT_EQ(installedNow(), std::vector<fskit::ItemID>{closed}) << "installed before the sync went on";

  // Closed, but held by another descriptor past the wait.
  pending.closed(held, held);
  {
    SyncBeside again{clock, std::jthread([&] { pending.awaitReleases(); })};
    clock.waitForTimers(1);
    clock.advance(RiduvePendingWrites::kReleaseWait);
    again.thread.join();
  }
  EXPECT_EQ(installedNow(), std::vector<fskit::ItemID>{closed});
  EXPECT_EQ(pending.stillWriting(), std::vector<fskit::ItemID>{held});
}

// A writer that keeps closing descriptors of a file it rewrites (a shell
// job whose every command closes the log it inherited) does not keep a
// sync waiting: the wait ends kReleaseWait after the sync began, and the
// file is named as still being written.
TEST(PendingWritesReleases, ClosesDuringASyncDoNotMoveItsEnd) {
  ManualClock clock(ManualClock::Mode::block);
  RiduvePendingWrites pending([](fskit::ItemID, const RiduvePendingWrites::WriteBatch&) {}, {}, {}, clock);
  constexpr fskit::ItemID log = 1;
  pending.opened(log, log, {.fresh = true});
  pending.add(log, 0, filled(3, 1), 0);
  pending.closed(log, log);

  const Instant began = clock.now();
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<Instant> endedAt;
  std::jthread sync([&] {
    pending.awaitReleases();
    const std::lock_guard lock(mutex);
    endedAt = clock.now();
    ended.notify_all();
  });
  // Whatever happens below, the sync ends before it is joined.
  const struct Release {
    ManualClock& clock;
    ~Release() { clock.advance(std::chrono::hours(1)); }
  } release{clock};

  clock.waitForTimers(1);
  clock.advance(RiduvePendingWrites::kReleaseWait - std::chrono::seconds(1));
  pending.closed(log, log);
  clock.advance(std::chrono::seconds(1));
  std::unique_lock lock(mutex);
  EXPECT_TRUE(ended.wait_for(lock, ManualClock::kPatience, [&] { return endedAt.has_value(); }))
      << "the sync waited past its bound";
  EXPECT_EQ(endedAt, began + RiduvePendingWrites::kReleaseWait);
  EXPECT_EQ(pending.stillWriting(), std::vector<fskit::ItemID>{log});
}

// An installation of a last release that outlasts the bound (a large
// file, a slow disk) holds the sync no longer than a release still on
// its way would: it ends at its bound, the file named as still written.
TEST(PendingWritesReleases, AnInstallationOutlastingTheBoundDoesNotHoldTheSync) {
  ManualClock clock(ManualClock::Mode::block);
  std::mutex mutex;
  std::condition_variable changed;
  bool installing = false;
  bool proceed = false;
  std::optional<Instant> endedAt;
  RiduvePendingWrites pending(
      [&](fskit::ItemID, const RiduvePendingWrites::WriteBatch&) {
        std::unique_lock lock(mutex);
        installing = true;
        changed.notify_all();
        changed.wait(lock, [&] { return proceed; });
      },
      {}, {}, clock);
  constexpr fskit::ItemID file = 1;
  pending.opened(file, 1, {.fresh = true});
  pending.add(file, 0, filled(3, 1), 0);
  pending.closed(file, 1);
  std::jthread release;
  std::jthread sync;
  // Whatever happens below, the installation and the sync end before
  // their threads are joined.
  const struct Ending {
    ManualClock& clock;
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& proceed;
    ~Ending() {
      {
        const std::lock_guard lock(mutex);
        proceed = true;
      }
      changed.notify_all();
      clock.advance(std::chrono::hours(1));
    }
  } ending{clock, mutex, changed, proceed};
  release = std::jthread([&] { pending.released(file, 1); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, ManualClock::kPatience, [&] { return installing; }));
  }
  const Instant began = clock.now();
  sync = std::jthread([&] {
    pending.awaitReleases();
    const std::lock_guard lock(mutex);
    endedAt = clock.now();
    changed.notify_all();
  });
  clock.waitForTimers(1);
  clock.advance(RiduvePendingWrites::kReleaseWait);
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, ManualClock::kPatience, [&] { return endedAt.has_value(); }))
      << "the sync waited past its bound";
  EXPECT_EQ(endedAt, began + RiduvePendingWrites::kReleaseWait);
  EXPECT_EQ(pending.stillWriting(), std::vector<fskit::ItemID>{file});
}

}  // namespace
}  // namespace riduve

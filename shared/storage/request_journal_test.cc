/*
 * Runs the journal on real files in a temporary state directory and checks both the ids returned
 * and the names left in "requests". Damaged or linked files are put in place by hand, and the
 * tests then look at which failure comes out and what it left unchanged. Lock waits use a manual
 * clock, with a second descriptor playing the other holder, so a 35 s wait takes no real time. The
 * last two tests allocate from several threads and from two processes, since these are kept apart
 * by different locks.
 */
#include "shared/storage/request_journal.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "platform/runtime/task.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/test_support.h"
#include "shared/foundation/uuid.h"
#include "shared/storage/testing/page_store_fixture.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using crypto::Bytes;
using riduve::testing::expectFailure;
using riduve::testing::expectValidation;
constexpr const char* kJournalUnit = NativeRequestJournal::kUnit;

// Reading the first 8 bytes moves past the prefix; the counter is the big-endian number in the
// last 8.
std::uint64_t counterOf(const Bytes& id) {
  NativeByteReader reader(id);
  reader.read(8);
  return reader.readInteger(8);
}

class RequestJournal : public riduve::testing::PageStoreDirectory {
 protected:
  void SetUp() override {
    PageStoreDirectory::SetUp();
    state_ = makeDirectory("state");
  }
  // The content does not matter, as an allocation takes counters from names alone. "requests" must
  // exist already, because a stream that fails to open writes nothing and reports nothing here.
  void touch(const std::string& name) { std::ofstream(state_ / "requests" / name) << "x"; }
  // Opening the stream truncates the file, so the given bytes replace any earlier prefix entirely.
  void writePrefix(const Bytes& bytes) {
    std::ofstream(state_ / "request-prefix", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<std::string> entries() { return names(state_ / "requests"); }

  fs::path state_;
};

TEST_F(RequestJournal, CountsFromOneUnderAFixedPrefixAndKeepsOnlyTheHighestCounter) {
  NativeRequestJournal journal(state_);
  auto first = journal.nextRequestID();
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(counterOf(first), 1u);
  auto prefix = NativeProfile::readFile(state_ / "request-prefix", 8);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 8), prefix);
  // The file named after the counter holds the complete id, prefix included.
  EXPECT_EQ(NativeProfile::readFile(state_ / "requests" / "1", 16), first);
  EXPECT_EQ(fs::status(state_ / "requests").permissions(), fs::perms::owner_all);

  auto second = journal.nextRequestID();
  EXPECT_EQ(counterOf(second), 2u);
  EXPECT_EQ(Bytes(second.begin(), second.begin() + 8), prefix);
  EXPECT_EQ(entries(), std::vector<std::string>{"2"});
}

TEST_F(RequestJournal, ContinuesAboveTheHighestEntry) {
  fs::create_directory(state_ / "requests");
  // The gap between 2 and 7 is not filled: the next counter is the highest plus one, and the three
  // older files are removed.
  for (auto name : {"1", "2", "7"}) touch(name);
  NativeRequestJournal journal(state_);
  EXPECT_EQ(counterOf(journal.nextRequestID()), 8u);
  EXPECT_EQ(entries(), std::vector<std::string>{"8"});
}

TEST_F(RequestJournal, NamesThatAreNotCountersStopEveryAllocation) {
  NativeRequestJournal journal(state_);
  journal.nextRequestID();
  // Zero, a leading zero, a sign, a non-number and 2^64, which no longer fits 64 bits. The second
  // call shows that a failure does not clear the name away, and "1" survives because old counters
  // are removed only after a new file is written.
  for (auto name : {"0", "07", "+7", "x", "18446744073709551616"}) {
    touch(name);
    expectFailure([&] { journal.nextRequestID(); }, NativeFailure::Kind::invalidInput);
    expectFailure([&] { journal.nextRequestID(); }, NativeFailure::Kind::invalidInput);
    auto expected = std::vector<std::string>{"1", name};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(), expected) << name;
    fs::remove(state_ / "requests" / name);
  }
  // 2^64 - 1 is a valid name, so the listing accepts it; the allocation stops because adding one
  // would wrap to 0.
  touch("18446744073709551615");
  expectValidation([&] { journal.nextRequestID(); }, kJournalUnit, NativeRequestJournal::kCounterExhausted);
}

TEST_F(RequestJournal, ALeftoverTemporaryIsRemovedAndOtherDotNamesAreSkipped) {
  NativeRequestJournal journal(state_);
  journal.nextRequestID();
  auto leftover = "." + Uuid::random().text() + ".preparing";
  touch(leftover);
  touch(".other");
  // Looks like a temporary but has no UUID in the middle, so it must stay.
  touch(".not-a-uuid.preparing");
  EXPECT_EQ(counterOf(journal.nextRequestID()), 2u);
  EXPECT_EQ(entries(), (std::vector<std::string>{".not-a-uuid.preparing", ".other", "2"}));
}

TEST_F(RequestJournal, ABadPrefixFailsAndAMissingOneIsCreated) {
  NativeRequestJournal journal(state_);
  writePrefix(Bytes(8, 0));
  expectValidation([&] { journal.nextRequestID(); }, kJournalUnit, NativeRequestJournal::kPrefixShape);
  // Seven bytes pass the capped read and fail the shape check, whereas nine exceed the cap and are
  // refused by readFile itself, under its own unit.
  writePrefix(Bytes(7, 1));
  expectValidation([&] { journal.nextRequestID(); }, kJournalUnit, NativeRequestJournal::kPrefixShape);
  writePrefix(Bytes(9, 1));
  expectValidation([&] { journal.nextRequestID(); }, "NativeProfile", 148);
  // The prefix is read before the counter's file is written, so these failures use up no number.
  EXPECT_TRUE(entries().empty());
  fs::remove(state_ / "request-prefix");
  // access() follows the dangling link and reports ENOENT, which sends readPrefix on to create the
  // file. The call must fail without creating the link's target.
  fs::create_symlink(state_ / "elsewhere", state_ / "request-prefix");
  EXPECT_ANY_THROW(journal.nextRequestID());
  EXPECT_FALSE(fs::exists(state_ / "elsewhere"));
  fs::remove(state_ / "request-prefix");
  EXPECT_EQ(counterOf(journal.nextRequestID()), 1u);
  EXPECT_EQ(fs::file_size(state_ / "request-prefix"), 8u);
}

TEST_F(RequestJournal, ALinkedLockFileOrRequestsDirectoryIsRefused) {
  fs::create_symlink(state_ / "target", state_ / "requests.lock");
  expectValidation([&] { NativeRequestJournal(state_).nextRequestID(); }, kJournalUnit, NativeRequestJournal::kLockOpen);
  fs::remove(state_ / "requests.lock");
  // mkdir reports EEXIST for the link, which the journal accepts, so it is the O_NOFOLLOW open in
  // the listing that refuses it.
  fs::create_directory_symlink(makeDirectory("other"), state_ / "requests");
  EXPECT_ANY_THROW(NativeRequestJournal(state_).nextRequestID());
  EXPECT_TRUE(names(root_ / "other").empty());
}

// Stands in for another process: an flock belongs to the open file description, so a second open
// conflicts even within one process. It bypasses the journal's in-process lock, which puts the
// wait in the flock loop. Closing the descriptor releases the lock.
class HeldElsewhere {
 public:
  explicit HeldElsewhere(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT, 0600)) {
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldElsewhere() { ::close(fd_); }

 private:
  int fd_;
};

TEST_F(RequestJournal, ALockHeldForThirtyFiveSecondsEndsTheWaitAsUnavailable) {
  ManualClock clock;
  HeldElsewhere other(state_ / "requests.lock");
  NativeRequestJournal journal(state_, clock);
  auto started = clock.now();
  EXPECT_EQ(riduve::testing::expectLockBusy([&] { journal.nextRequestID(); }, state_ / "requests.lock"),
            "the lock " + (state_ / "requests.lock").string() + " was held elsewhere; gave up after 35.0 s");
  // Sleeping moves this clock on, and the limit is inclusive: 3500 sleeps of 10 ms reach 35 s and
  // the next failed try gives up.
  EXPECT_EQ(clock.now() - started, 35s);
  auto sleeps = clock.sleeps();
  ASSERT_FALSE(sleeps.empty());
  EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](auto d) { return d == 10ms; }));
  // The lock comes before any other step, so a wait that fails has not even made the directory.
  EXPECT_FALSE(fs::exists(state_ / "requests"));
}

// A wait that ends past its limit (the clock moved on in one step, as after
// a suspended machine) names the time it waited, not its limit.
TEST_F(RequestJournal, AWaitThatGivesUpNamesTheTimeItWaited) {
  ManualClock clock(ManualClock::Mode::block);
  HeldElsewhere other(state_ / "requests.lock");
  NativeRequestJournal journal(state_, clock);
  std::string busy;
  std::thread waiting([&] {
    busy = riduve::testing::expectLockBusy([&] { journal.nextRequestID(); }, state_ / "requests.lock");
  });
  // Without this wait the clock could advance before the journal reads its start time, and the 50
  // s would not count as waited.
  clock.waitForSleeps(1);
  clock.advance(50s);
  waiting.join();
  EXPECT_EQ(busy, "the lock " + (state_ / "requests.lock").string() + " was held elsewhere; gave up after 50.0 s");
}

TEST_F(RequestJournal, CancellationReleasesOnlyWhatWasTakenAndChangesNothing) {
  std::stop_source stop;
  stop.request_stop();
  NativeRequestJournal journal(state_);
  {
    // With the lock taken elsewhere, the cancellation is noticed after the first failed try,
    // before any sleep.
    HeldElsewhere other(state_ / "requests.lock");
    TaskLocal<std::stop_token>::Scope scope(currentStopTokenLocal(), stop.get_token());
    EXPECT_THROW(journal.nextRequestID(), Cancelled);
  }
  {
    // Here the flock succeeds first, so the journal has to give it back before it throws.
    TaskLocal<std::stop_token>::Scope scope(currentStopTokenLocal(), stop.get_token());
    EXPECT_THROW(journal.nextRequestID(), Cancelled);
  }
  EXPECT_FALSE(fs::exists(state_ / "requests"));
  // The lock was released: another descriptor takes it at once.
  { HeldElsewhere after(state_ / "requests.lock"); }
  EXPECT_EQ(counterOf(journal.nextRequestID()), 1u);
}

TEST_F(RequestJournal, ThreadsAllocatingAtOnceTakeTurnsWithoutPollingTheLock) {
  // A clock that records every poll interval waited out: threads of one
  // process hand the lock on directly, so none is waited.
  ManualClock clock;
  NativeRequestJournal journal(state_, clock);
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<Task<std::vector<Bytes>>> tasks;
  for (int t = 0; t < kThreads; ++t) {
    tasks.push_back(startTask([&] {
      std::vector<Bytes> ids;
      for (int i = 0; i < kEach; ++i) ids.push_back(journal.nextRequestID());
      return ids;
    }));
  }
  std::set<std::uint64_t> counters;
  // 100 distinct counters with 100 as the highest leave no gap and no repeat.
  for (auto& task : tasks) {
    for (const Bytes& id : task.wait()) counters.insert(counterOf(id));
  }
  EXPECT_EQ(counters.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*counters.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
  // Only the flock loop sleeps on the clock. Threads queueing for the in-process lock wait on a
  // condition variable, which this clock does not record.
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(RequestJournal, TwoProcessesAllocatingAtOnceGetDistinctIds) {
  constexpr int kPerProcess = 500;
  int pipes[2][2];
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    ASSERT_EQ(::pipe(pipes[p]), 0);
    // Each child has its own copy of the in-process lock, so the flock alone keeps the two apart.
    // The parent closes its write end before the next fork, so the second child does not hold the
    // first pipe open.
    children[p] = ::fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      ::close(pipes[p][0]);
      NativeRequestJournal journal(state_);
      int status = 0;
      // An exception must not leave this block, or the child would go on running the parent's
      // test; the exit status reports it instead.
      try {
        for (int i = 0; i < kPerProcess; ++i) {
          auto id = journal.nextRequestID();
          if (::write(pipes[p][1], id.data(), id.size()) != 16) status = 2;
        }
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    ::close(pipes[p][1]);
  }
  std::set<Bytes> ids;
  for (int p = 0; p < 2; ++p) {
    Bytes id(16);
    std::size_t filled = 0;
    for (;;) {
      // A read may return part of an id, so bytes are gathered until 16 are there. Draining one
      // pipe after the other cannot block the allocations for good, as a child writes only after
      // its lock is released.
      auto got = ::read(pipes[p][0], id.data() + filled, 16 - filled);
      if (got <= 0) break;
      filled += static_cast<std::size_t>(got);
      if (filled == 16) {
        ids.insert(id);
        filled = 0;
      }
    }
    ::close(pipes[p][0]);
    int status = 0;
    ASSERT_EQ(::waitpid(children[p], &status, 0), children[p]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(ids.size(), 2u * kPerProcess);
  // Both processes share one prefix and the counter is big-endian, so the greatest id in byte
  // order is the one with the highest counter, 1000.
  EXPECT_EQ(counterOf(*ids.rbegin()), 2u * kPerProcess);
  EXPECT_EQ(entries(), std::vector<std::string>{"1000"});
}

}  // namespace
}  // namespace riduve

// The account client's construction checks, state-directory locks, atomic
// files and the local-state gate; cross-process cases run in forked
// children.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "shared/account/account_client.h"
#include "shared/account/testing/chain_builder.h"
#include "shared/account/testing/local_installation.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using namespace std::chrono_literals;
using riduve::testing::LocalInstallation;
using riduve::testing::ScratchDirectory;
using riduve::testing::expectFailure;
using riduve::testing::expectLockBusy;
using riduve::testing::expectValidation;
using Kind = NativeFailure::Kind;

// The localProof environment accepts this plain loopback address and production refuses it, which
// the construction test uses.
constexpr const char* kEndpoint = "http://127.0.0.1:9";

// Each call builds a separate client with its own random identifier and local state. The POSIX
// call of the same name is written ::open in this file.
std::unique_ptr<NativeAccountClient> open(const std::filesystem::path& directory,
                                          NativeServiceEnvironment environment = NativeServiceEnvironment::localProof,
                                          const char* endpoint = kEndpoint) {
  return std::make_unique<NativeAccountClient>(*Url::parse(endpoint), Uuid::random(), directory, environment,
                                               std::make_shared<testing::ManualLocalState>());
}

TEST(AccountClientConstruction, StateDirectoryMustBeTheUsersOwnAndPrivate) {
  ScratchDirectory scratch;
  // What decides is whether group or others have any permission bit: 0701 fails for a single
  // execute bit, while 0500 passes although the owner cannot write.
  for (const auto& [mode, accepted] : std::vector<std::pair<mode_t, bool>>{
           {0700, true}, {0500, true}, {0750, false}, {0701, false}, {0707, false}}) {
    ASSERT_EQ(::chmod(scratch.path().c_str(), mode), 0);
    if (accepted) {
      EXPECT_NO_THROW(open(scratch.path())) << std::oct << mode;
    } else {
      expectValidation([&] { open(scratch.path()); }, "NativeAccountClient", 217);
    }
  }
  ::chmod(scratch.path().c_str(), 0700);
  // The link's destination is itself a private directory that would be accepted, so the refusal
  // below can only come from the path being a link.
  const auto real = scratch.path() / "real";
  const auto link = scratch.path() / "link";
  std::filesystem::create_directory(real);
  ::chmod(real.c_str(), 0700);
  std::filesystem::create_directory_symlink(real, link);
  expectValidation([&] { open(link); }, "NativeAccountClient", 217);
  expectValidation([&] { open(scratch.path() / "missing"); }, "NativeAccountClient", 217);
  std::ofstream(scratch.path() / "file") << "x";
  expectValidation([&] { open(scratch.path() / "file"); }, "NativeAccountClient", 217);
  // The endpoint is checked first, before the directory is looked at.
  expectValidation([&] { open(scratch.path() / "missing", NativeServiceEnvironment::production, kEndpoint); },
                   "NativeEndpoint", 31);
}

TEST(AccountClientConstruction, ClientsOfOneProcessShareTheBudgets) {
  ScratchDirectory scratch;
  auto a = open(scratch.path());
  auto b = open(scratch.path());
  // Compares addresses, not values: both clients must use the same object, which is also the one
  // the static accessors return.
  EXPECT_EQ(&a->accountBudget(), &b->accountBudget());
  EXPECT_EQ(&a->accountBudget(), &NativeTransferBudget::account());
  EXPECT_EQ(&a->transferBudget(), &NativeTransferBudget::transfer());
}

// Runs the client on a manual clock, so lock waits of 35 s pass without real waiting, and puts
// real contention in a forked child, which opens the lock file for itself.
class StateDirectoryTest : public ::testing::Test {
 protected:
  StateDirectoryTest() : installation_(kEndpoint, NativeServiceEnvironment::localProof, {.clock = &clock_}) {}
  NativeAccountClient& client() { return installation_.client(); }
  std::filesystem::path path(const char* name) const { return installation_.directory() / name; }

  // A child process that holds `name` locked until told to let go.
  struct Holder {
    // Both fields start at -1, so a holder that was never fully set up closes nothing and waits
    // for no child.
    pid_t pid = -1;
    int release = -1;
    ~Holder() {
      // Closing the pipe comes first: it gives the child the end of file it waits for. Waiting for
      // the child before that would never return.
      if (release >= 0) ::close(release);
      if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
  };
  // Returns once the child has reported on its lock attempt. One pipe carries that report to the
  // parent; the other carries no data, and its closing is the signal to let go.
  std::unique_ptr<Holder> holdElsewhere(const char* name) {
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    auto holder = std::make_unique<Holder>();
    holder->pid = ::fork();
    if (holder->pid == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // The child opens the file after the fork because flock belongs to the open file: a
      // descriptor inherited from the parent would share the parent's lock instead of competing
      // with it.
      const int fd = ::open(path(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      const bool locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
      char byte = locked ? 1 : 0;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      // Blocks until no write end of the pipe is open. That is why the child closed its own copy
      // above; otherwise the end of file would never come.
      if (::read(release[0], &byte, 1) < 0) ::_exit(1);  // end of file: let go
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    // A child that dies before reporting leaves an end of file here, so the read returns 0 and the
    // check fails instead of hanging.
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 1);
    ::close(ready[0]);
    holder->release = release[1];
    return holder;
  }

  // Declared before the installation, which keeps a pointer to it: members are built in this order
  // and destroyed in reverse.
  ManualClock clock_;
  LocalInstallation installation_;
};

TEST_F(StateDirectoryTest, LockIsExclusiveAcrossProcessesAndWaitsAtMost35Seconds) {
  {
    auto holder = holdElsewhere("session.lock");
    const Instant start = clock_.now();
    // The failure names the lock and the wait, for a detail line.
    EXPECT_EQ(expectLockBusy([&] { client().acquireLock("session.lock", std::nullopt); }, path("session.lock")),
              "the lock " + path("session.lock").string() + " was held elsewhere; gave up after 35.0 s");
    // Exactly 35 s, not up to one poll more, because the final sleep is cut at the limit.
    EXPECT_EQ(clock_.now() - start, Duration(35s));
    const auto sleeps = clock_.sleeps();
    ASSERT_FALSE(sleeps.empty());
    EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](Duration d) { return d <= Duration(10ms); }));

    // A deadline 1 s ahead ends the wait after 1 s; a later one at 35 s.
    const Instant second = clock_.now();
    EXPECT_THAT(expectLockBusy([&] { client().acquireLock("session.lock", clock_.wallNow() + 1s); },
                               path("session.lock")),
                ::testing::EndsWith("gave up after 1.0 s"));
    EXPECT_EQ(clock_.now() - second, Duration(1s));
    const Instant third = clock_.now();
    expectFailure([&] { client().acquireLock("session.lock", clock_.wallNow() + 100s); }, Kind::unavailable);
    EXPECT_EQ(clock_.now() - third, Duration(35s));

    // A deadline already past makes one attempt and does not wait.
    const Instant fourth = clock_.now();
    expectFailure([&] { client().acquireLock("session.lock", clock_.wallNow() - 1s); }, Kind::unavailable);
    // The clock has not moved at all, so the single attempt was not followed by a sleep.
    EXPECT_EQ(clock_.now(), fourth);
  }
  // Once the other process is gone the lock is free, also with a past deadline.
  const NativeStateLock lock = client().acquireLock("session.lock", clock_.wallNow() - 1s);
  EXPECT_GE(lock.descriptor(), 0);
  // Without this flag a program started while the lock is held would inherit the descriptor and
  // keep the lock alive.
  EXPECT_TRUE(::fcntl(lock.descriptor(), F_GETFD) & FD_CLOEXEC);
  struct stat status {};
  ASSERT_EQ(::stat(path("session.lock").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // Two acquisitions in one process exclude each other like two processes.
  expectFailure([&] { client().acquireLock("session.lock", clock_.wallNow()); }, Kind::unavailable);
}

TEST_F(StateDirectoryTest, ReleasedLockCanBeTakenAgain) {
  { const NativeStateLock lock = client().acquireLock("checkpoint.lock", std::nullopt); }
  // A deadline of now leaves no time to wait, so this succeeds only if the scope above has already
  // released the lock.
  NativeStateLock again = client().acquireLock("checkpoint.lock", clock_.wallNow());
  NativeStateLock moved = std::move(again);
  // The moved-from lock must read -1, or its destructor would unlock and close the descriptor that
  // the new owner holds.
  EXPECT_EQ(again.descriptor(), -1);
  EXPECT_GE(moved.descriptor(), 0);
}

TEST_F(StateDirectoryTest, LockNameThatIsASymbolicLinkIsRefused) {
  // The link's target exists and could be opened, so only the refusal to follow links can make the
  // attempt fail.
  std::ofstream(path("target")) << "";
  std::filesystem::create_symlink(path("target"), path("checkpoint.lock"));
  expectValidation([&] { client().acquireLock("checkpoint.lock", std::nullopt); }, "NativeAccountClient", 327);
  LocalInstallation elsewhere(kEndpoint, NativeServiceEnvironment::localProof);
  // Removed only after the client was built, since construction requires the directory. Creating
  // the lock file then fails with the same number as the link.
  std::filesystem::remove_all(elsewhere.directory());
  expectValidation([&] { elsewhere.client().acquireLock("session.lock", std::nullopt); }, "NativeAccountClient", 327);
}

TEST_F(StateDirectoryTest, CancellingTheWaitEndsItAndClosesTheDescriptor) {
  // In this mode a sleeper stays asleep instead of moving the clock on, so the cancellation
  // arrives during the wait.
  ManualClock blocking(ManualClock::Mode::block);
  auto waiter = installation_.openAnother({.clock = &blocking});
  // Forked before the task starts, while this test has not yet added a thread of its own; a fork
  // copies only the calling thread.
  auto holder = holdElsewhere("reconnect.lock");
  std::atomic<bool> cancelled = false;
  Task<> task = startTask([&] {
    try {
      waiter->acquireLock("reconnect.lock", std::nullopt);
    } catch (const Cancelled&) {
      cancelled = true;
    }
  });
  // By now the waiter has tried the lock, found it taken and gone to sleep. Cancelling earlier
  // could end the task before it ever waited.
  blocking.waitForSleepers(1);
  task.cancel();
  task.join();
  EXPECT_TRUE(cancelled);
  // Lets the child go, so that only a descriptor left open by the cancelled wait could still block
  // the attempt below.
  holder.reset();
  // No descriptor of the cancelled wait still holds the lock.
  const NativeStateLock lock = client().acquireLock("reconnect.lock", clock_.wallNow());
  EXPECT_GE(lock.descriptor(), 0);
}

TEST_F(StateDirectoryTest, AtomicWritesReplaceWholeFilesAndLeaveNoStage) {
  client().writeAtomically(crypto::bytes_of("first"), "checkpoint.json");
  client().writeAtomically(crypto::bytes_of("second, longer"), "checkpoint.json");
  const auto written = NativeProfile::readFile(path("checkpoint.json"), 100);
  EXPECT_EQ(std::string(written.begin(), written.end()), "second, longer");
  struct stat status {};
  ASSERT_EQ(::stat(path("checkpoint.json").c_str(), &status), 0);
  // The rename carries the stage file's mode over to the target, so this checks the mode the stage
  // was created with.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // Stage names begin with a dot, so any such entry is a stage left behind.
  for (const auto& entry : std::filesystem::directory_iterator(installation_.directory())) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }

  // A rename that cannot replace the target (a non-empty directory) leaves
  // the target and removes the stage.
  std::filesystem::create_directory(path("busy"));
  std::ofstream(path("busy") / "inside") << "x";
  expectValidation([&] { client().writeAtomically(crypto::bytes_of("x"), "busy"); }, "NativeAccountClient", 319);
  EXPECT_TRUE(std::filesystem::exists(path("busy") / "inside"));
  for (const auto& entry : std::filesystem::directory_iterator(installation_.directory())) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }
}

TEST_F(StateDirectoryTest, ReadersInOtherProcessesSeeOnlyWholeFiles) {
  // The contents differ in letter and length, so a truncated file or a mixture of the two equals
  // neither.
  const std::string a(4096, 'a');
  const std::string b(9000, 'b');
  // Written before the fork, so that the reader's first attempt already finds a file.
  client().writeAtomically(crypto::bytes_of(a), "session-device.json");
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    try {
      auto own = installation_.openAnother();
      // Even rounds write the 9,000-byte text and odd rounds the 4,096-byte one, so each write
      // changes both content and length.
      for (int i = 0; i < 200; ++i) own->writeAtomically(crypto::bytes_of(i % 2 ? a : b), "session-device.json");
      ::_exit(0);
    } catch (...) {
      ::_exit(1);
    }
  }
  int seen = 0;
  // waitpid returns 0 while the writer still runs. The second condition forces one pass even if
  // the writer ends before the first read.
  for (int status = 0; ::waitpid(writer, &status, WNOHANG) == 0 || seen == 0; ++seen) {
    crypto::Bytes bytes;
    try {
      bytes = NativeProfile::readFile(path("session-device.json"), 10000);
    } catch (const NativeFailure& failure) {
      // The file was replaced while it was read: the reader refuses it
      // rather than return a mixture.
      ASSERT_EQ(failure.line(), 158u) << failure.what();
      // A refused read still counts in seen, because continue runs the loop's increment.
      continue;
    }
    const std::string text(bytes.begin(), bytes.end());
    ASSERT_TRUE(text == a || text == b) << text.size();
  }
  EXPECT_GT(seen, 0);
}

TEST_F(StateDirectoryTest, LocalStateGate) {
  testing::ChainBuilder chain(3);
  const auto device = chain.device(1);
  NativeDeviceAccess current;
  current.identity = chain.identity();
  current.deviceSigning = device.signing.copy();
  current.deviceWrapping = device.wrapping.copy();
  // Same identity as the current access but the keys of another device, so the gate has to tell
  // the two apart by device.
  NativeDeviceAccess old = current.copy();
  old.deviceSigning = chain.device(2).signing.copy();
  old.deviceWrapping = chain.device(2).wrapping.copy();
  auto& state = installation_.localState();

  client().requireCurrentAccess(old);  // no sign-out record: nothing else is read
  EXPECT_EQ(state.loads(), 0);

  state.setSignOutRecord(true);
  expectFailure([&] { client().requireCurrentAccess(current); }, Kind::unavailable);
  // One load for each place a reference can come from: the device, the recovery attempt and the
  // confirmed draft. All are empty, so even the current access is refused.
  EXPECT_EQ(state.loads(), 3);
  // The draft is the last place looked at and is reached because the first two are still empty.
  state.setConfirmedDraft(current.copy());
  client().requireCurrentAccess(current);
  expectValidation([&] { client().requireCurrentAccess(old); }, "NativeAccountClient", 363);
  // The stored device is consulted first, so from here on it decides and the draft no longer
  // matters.
  state.setDevice(current.copy());
  client().requireCurrentAccess(current);
  expectValidation([&] { client().requireCurrentAccess(old); }, "NativeAccountClient", 363);

  // The signed-out check runs before any reference is loaded, so the access fails although it
  // still matches the stored device, and with the sign-out's own unit and number.
  state.setSignedOut(true);
  expectValidation([&] { client().requireCurrentAccess(current); }, "NativeSignOut", 51);
}

}  // namespace
}  // namespace riduve

/*
 * Drives a control server over a real Unix socket in a temporary directory and compares the raw
 * reply bytes. In the fixture's tests a request passes from the socket through controlHandler to a
 * fake target that logs the call, so a test can check both the answer and whether the command ran
 * at all. A reply starts with a four-byte error number, most significant byte first and zero on
 * success, followed by any payload. Conditions that are hard to provoke, such as exhausted
 * descriptors, a failing poll or a client that stays silent, come from replacing the server's
 * accept, poll, time-out or clock.
 */
#include "extension/volume/control_server.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extension/volume/control_handler.h"
#include "extension/volume/testing/control_client.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using testing::connectTo;
using testing::converse;
using testing::readToEnd;

// The letters in the identifier matter: without them the lower-case request below would be the
// same text as a valid one.
const Uuid kInstallation = *Uuid::parse("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9");

class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/riduve-cs-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TemporaryDirectory() { std::filesystem::remove_all(path_); }
  std::filesystem::path operator/(const char* name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The journal's side, recording the commands it runs.
class FakeTarget : public RiduveControlTarget {
 public:
  crypto::Bytes status() override {
    record("status");
    return {'{', '}'};
  }
  void sync() override {
    // Noted before the failure is thrown, so a failing sync still shows up in calls().
    record("sync");
    if (syncFailure) std::rethrow_exception(syncFailure);
  }
  // The flag becomes part of the noted text, which lets a test tell a forced refresh from a plain
  // one.
  void refresh(bool force) override { record(force ? "refresh(force)" : "refresh"); }
  void pauseForQuit() override { record("pause-quit"); }
  void resumeQuit() override { record("resume-quit"); }

  // Returns a copy made under the lock, since commands may be noted on the server's threads while
  // a test looks.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Not guarded by mutex_: set it only while no sync is under way, as the tests do by setting it
  // before they send the request.
  std::exception_ptr syncFailure;

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

const crypto::Bytes kInvalid = {0, 0, 0, EINVAL};
const crypto::Bytes kDone = {0, 0, 0, 0};

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target = std::make_shared<FakeTarget>();
    server = RiduveControlServer::start(socketPath, kInstallation, controlHandler(target));
  }

  // The order of these members counts. socketPath is built from directory, and destruction runs
  // backwards, so the server goes first and the directory is removed last.
  TemporaryDirectory directory;
  std::filesystem::path socketPath = directory / "fs.sock";
  std::shared_ptr<FakeTarget> target;
  std::unique_ptr<RiduveControlServer> server;
};

TEST_F(ControlServerTest, RequestsAreJudgedOnTheirFirstLine) {
  const std::string id = kInstallation.text();
  std::string lower = id;
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    std::string what;
    std::string request;
    crypto::Bytes reply;
  };
  // The last two cases bracket how much of a line is judged. The identifier has 36 bytes and "
  // sync" 5, so "ignored" starts after 36 + 5 + 130 = 171 bytes and does no harm, while the x's
  // start after 36 + 5 + 40 = 81 and spoil the command.
  const std::vector<Case> cases = {
      {"status", id + " status\n", {0, 0, 0, 0, '{', '}'}},
      {"extra blanks", "  " + id + "   sync  \n", kDone},
      {"lower-case identifier", lower + " status\n", kInvalid},
      {"carriage return", id + " status\r\n", kInvalid},
      {"tab", id + "\tstatus\n", kInvalid},
      {"three words", id + " sync now\n", kInvalid},
      {"one word", id + "\n", kInvalid},
      {"unknown word", id + " quit\n", kInvalid},
      {"not UTF-8", id + " sync \xff\n", kInvalid},
      {"blanks past the judged bytes", id + " sync" + std::string(130, ' ') + "ignored\n", kDone},
      {"text within the judged bytes", id + " sync" + std::string(40, ' ') + std::string(100, 'x') + "\n", kInvalid},
  };
  for (const Case& c : cases) EXPECT_EQ(converse(socketPath, c.request), c.reply) << c.what;
}

// The words before the cut would make a valid sync, so the empty call log matters as much as the
// reply: an unfinished line must not run anything.
TEST_F(ControlServerTest, ARequestCutOffBeforeItsLineFeedIsInvalid) {
  EXPECT_EQ(converse(socketPath, kInstallation.text() + " sync", true), kInvalid);
  EXPECT_EQ(converse(socketPath, "", true), kInvalid);
  EXPECT_TRUE(target->calls().empty());
}

TEST_F(ControlServerTest, ASilentClientIsAnsweredInvalidOnceItsTimeOutEnds) {
  // The kernel's receive time-out ends the read; its length changes only
  // how long the test waits, not what it sees.
  server->setIOTimeoutForTesting(std::chrono::milliseconds(50));
  const int fd = connectTo(socketPath);
  writeAll(crypto::bytes_of(kInstallation.text()), fd);  // no line feed, and the connection stays open
  EXPECT_EQ(readToEnd(fd), kInvalid);
  close(fd);
  EXPECT_TRUE(target->calls().empty());
}

TEST_F(ControlServerTest, ClientsThatNeverEndTheirLineHoldNoMoreThanTheConnectionLimit) {
  // Silent for as long as the test runs: only closing frees a connection.
  server->setIOTimeoutForTesting(std::chrono::minutes(10));
  // Atomic because the replaced accept counts on the server's side while the test reads the total.
  std::atomic<std::size_t> accepted = 0;
  server->setAcceptForTesting([&](int listener) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // Failed accepts are left out, so the total can be compared with the connection limit exactly.
    if (fd >= 0) ++accepted;
    return fd;
  });
  std::vector<int> silent;
  for (std::size_t i = 0; i < RiduveControlServer::kConnectionLimit; ++i) {
    silent.push_back(connectTo(socketPath));
    writeAll(crypto::bytes_of(kInstallation.text()), silent.back());
  }
  ASSERT_TRUE(server->waitForConnectionLimitForTesting(RiduveControlServer::kConnectionLimit,
                                                       ManualClock::kPatience));
  // A request waits in the backlog until a connection ends: the server,
  // at its limit, takes no other connection (read again after the write,
  // so a server that took it had the time the write took).
  const int waiting = connectTo(socketPath);
  writeAll(crypto::bytes_of(kInstallation.text() + " status\n"), waiting);
  ASSERT_TRUE(server->waitForConnectionLimitForTesting(RiduveControlServer::kConnectionLimit,
                                                       ManualClock::kPatience));
  EXPECT_EQ(accepted.load(), RiduveControlServer::kConnectionLimit);
  EXPECT_TRUE(target->calls().empty());

  // Ending only the sending direction gives the server its end of input yet leaves the client able
  // to read the answer. Once that connection ends, its place goes to the waiting one, whose status
  // request is then served.
  shutdown(silent.front(), SHUT_WR);
  EXPECT_EQ(readToEnd(silent.front()), kInvalid);
  EXPECT_EQ(readToEnd(waiting), (crypto::Bytes{0, 0, 0, 0, '{', '}'}));
  close(waiting);
  for (const int fd : silent) close(fd);
  EXPECT_EQ(target->calls(), std::vector<std::string>{"status"});
}

TEST_F(ControlServerTest, CommandsReachTheTargetAndFailuresBecomeErrorNumbers) {
  const std::string id = kInstallation.text();
  for (const char* word : {"refresh", "pause-quit", "resume-quit"}) {
    EXPECT_EQ(converse(socketPath, id + " " + word + "\n"), kDone) << word;
  }
  EXPECT_EQ(target->calls(), (std::vector<std::string>{"refresh(force)", "pause-quit", "resume-quit"}));

  // A PosixError keeps its own number in the reply, whereas the NativeFailure set further down
  // arrives as the general EIO.
  target->syncFailure = std::make_exception_ptr(PosixError(EBUSY, "paused"));
  EXPECT_EQ(converse(socketPath, id + " sync\n"), (crypto::Bytes{0, 0, 0, EBUSY}));
  target->syncFailure = std::make_exception_ptr(NativeFailure::unavailable());
  EXPECT_EQ(converse(socketPath, id + " sync\n"), (crypto::Bytes{0, 0, 0, EIO}));
}

TEST_F(ControlServerTest, ACommandAfterTheVolumeWentAwayIsNoDevice) {
  // Drops the fixture's reference to the target. The handler must not keep the target alive by
  // itself, or status would still succeed here.
  target.reset();
  EXPECT_EQ(converse(socketPath, kInstallation.text() + " status\n"), (crypto::Bytes{0, 0, 0, ENODEV}));
}

TEST_F(ControlServerTest, TheSocketIsPrivateAndAStoppingServerRemovesOnlyItsOwnFile) {
  struct stat st {};
  ASSERT_EQ(lstat(socketPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Starting on the same path puts a new socket file in place of the first server's. The first
  // server's stop must notice that the file is no longer its own, and the resume-quit request
  // shows that the second is still reachable afterwards.
  auto second = RiduveControlServer::start(socketPath, kInstallation, controlHandler(target));
  server->stop();
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(socketPath)));
  EXPECT_EQ(converse(socketPath, kInstallation.text() + " resume-quit\n"), kDone);
  second->stop();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socketPath)));
}

TEST_F(ControlServerTest, AnAcceptLoopEndedByAFailingPollLeavesNoSocketBehind) {
  // Fails the way the real poll does, with -1 and errno set, using an error that waiting again
  // would not be expected to clear.
  server->setPollForTesting([](pollfd*, nfds_t, int) {
    errno = ENOMEM;
    return -1;
  });
  // A loop already waiting in the real poll needs a connection to wake it
  // (the next poll fails); a loop that reached the failing poll first has
  // already closed the socket, and the connection fails.
  try {
    close(connectTo(socketPath));
  } catch (const std::system_error&) {
  }
  ASSERT_TRUE(server->waitForAcceptLoopEndForTesting(ManualClock::kPatience)) << "the accept loop never ended";
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socketPath)));
  try {
    close(connectTo(socketPath));
    ADD_FAILURE() << "a client still connects";
  } catch (const std::system_error& refused) {
    // ENOENT shows that the file itself is gone; a socket file left without a listener would give
    // ECONNREFUSED.
    EXPECT_EQ(refused.code().value(), ENOENT);
  }
}

TEST(ControlServer, APathOfMoreThan103BytesCannotBeServed) {
  EXPECT_EQ(testing::errnoOf([] {
              // "/tmp/" is 5 bytes, and 5 + 99 = 104, the shortest length that must be refused.
              RiduveControlServer::start("/tmp/" + std::string(99, 's'), kInstallation,
                                         [](ControlCommand) { return crypto::Bytes{}; });
            }),
            ENAMETOOLONG);
}

TEST(ControlServer, AcceptingPausesWhileDescriptorsAreExhausted) {
  TemporaryDirectory directory;
  const std::filesystem::path socketPath = directory / "fs.sock";
  // Time stands still until advance() is called, so the pause cannot run out while the test is
  // counting calls.
  ManualClock clock;
  auto server = RiduveControlServer::start(
      socketPath, kInstallation, [](ControlCommand) { return crypto::Bytes{}; }, clock);
  std::mutex mutex;
  std::condition_variable called;
  int calls = 0;
  server->setAcceptForTesting([&](int fd) {
    std::lock_guard lock(mutex);
    if (++calls == 1) {
      called.notify_all();
      // Only the first call reports exhausted descriptors; later ones reach the real accept and
      // take the connection that is still queued.
      errno = EMFILE;
      return -1;
    }
    return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  });
  // The connection waits in the backlog, so the listener stays readable: a
  // server that did not pause would call accept again and again.
  const int client = connectTo(socketPath);
  // A timer set on the clock shows that the server has met the failure and begun its pause, so the
  // count read next is not taken too early.
  clock.waitForTimers(1);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(calls, 1);
  }
  // Moves time by exactly the pause, which makes the timer due and lets the server accept again.
  // The handler returns no payload, so the reply is just the four zero bytes.
  clock.advance(RiduveControlServer::kExhaustedPause);
  writeAll(crypto::bytes_of(kInstallation.text() + " sync\n"), client);
  EXPECT_EQ(readToEnd(client), kDone);
  close(client);
}

}  // namespace
}  // namespace riduve

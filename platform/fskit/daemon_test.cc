#include "platform/fskit/daemon.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/mount_info.h"
#include "platform/fskit/fuse_connection.h"
#include "platform/fskit/fuse_session.h"
#include "platform/fskit/testing/mounted_volume.h"

extern char** environ;

namespace riduve::fskit {
namespace {

TEST(DaemonArguments, TheFormsAndNothingElse) {
  const char* probe[] = {"riduve-fs", "--probe", "/s/fskit-resource.json"};
  const auto probing = parseDaemonArguments(3, probe);
  ASSERT_TRUE(probing);
  EXPECT_TRUE(probing->probe);
  EXPECT_EQ(probing->resource.path, "/s/fskit-resource.json");

  const std::string list = mountOptionList({"/s/a,b\\c.json", "riduve"}) + ",allow_other";
  const char* serve[] = {"riduve-fs", "/home/u/Riduve", "-o", list.c_str()};
  const auto serving = parseDaemonArguments(4, serve);
  ASSERT_TRUE(serving);
  EXPECT_FALSE(serving->probe);
  EXPECT_EQ(serving->resource.path, "/s/a,b\\c.json");
  EXPECT_EQ(serving->subtype, "riduve");
  EXPECT_EQ(serving->mountPoint, "/home/u/Riduve");

  const char* guard[] = {"riduve-fs", "--guard", "/home/u/Riduve"};
  const auto guarding = parseDaemonArguments(3, guard);
  ASSERT_TRUE(guarding);
  EXPECT_TRUE(guarding->guard);
  EXPECT_EQ(guarding->mountPoint, "/home/u/Riduve");

  const char* noSource[] = {"riduve-fs", "/m", "-o", "subtype=riduve"};
  const char* noType[] = {"riduve-fs", "/m", "-o", "fsname=/r"};
  const char* extra[] = {"riduve-fs", "--probe", "/r", "more"};
  EXPECT_FALSE(parseDaemonArguments(4, noSource));
  EXPECT_FALSE(parseDaemonArguments(4, noType));
  EXPECT_FALSE(parseDaemonArguments(4, extra));
}

TEST(DaemonArguments, AnEscapedCommaCannotStartAnOption) {
  EXPECT_EQ(optionValue("fsname=/x\\,allow_other,subtype=t", "fsname"), "/x,allow_other");
  EXPECT_EQ(optionValue("fsname=/x\\,allow_other,subtype=t", "allow_other"), std::nullopt);
  EXPECT_EQ(optionValue("fsname=/a=b", "fsname"), "/a=b");
}

// The memory daemon (which logs its loads next to the resource) serving a
// resource of a temporary directory at a mount point there.
class DaemonProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RIDUVE_SKIP_WITHOUT_FUSE();
    char pattern[] = "/tmp/riduve-daemon-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory = pattern;
    resource = directory / "resource.json";
    mountPoint = directory / "mount";
    std::ofstream(resource) << "{}";
    std::filesystem::create_directory(mountPoint);
  }
  void TearDown() override {
    if (directory.empty()) return;
    try {
      if (mounted()) unmountFuse(mountPoint, true);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "unmount: " << error.what();
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }

  // Starts the daemon as a launcher does; the launcher's exit status.
  int launch() {
    const std::string list = mountOptionList({resource, "riduvetest"});
    std::vector<std::string> words = {"riduve-memory-fs", mountPoint.string(), "-o", list};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t launcher = 0;
    if (posix_spawn(&launcher, RIDUVE_MEMORY_FS, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (waitpid(launcher, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::vector<std::string> loadLog() const {
    std::ifstream in(resource.string() + ".loads");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The daemon of the latest load, as a process descriptor (no pid reuse
  // between looking it up and signalling it).
  int latestDaemon() const {
    const std::vector<std::string> lines = loadLog();
    if (lines.empty()) return -1;
    return static_cast<int>(syscall(SYS_pidfd_open, std::stoi(lines.back()), 0));
  }
  static int send(int process, int number) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, process, number, nullptr, 0));
  }
  // Waits until the process has ended (and closes its descriptor); false
  // when it still runs after a minute, so a hang fails instead of blocking.
  static bool ended(int process) {
    pollfd end{process, POLLIN, 0};
    const bool gone = poll(&end, 1, 60000) == 1;
    close(process);
    return gone;
  }
  // Read from the mount table, so a mount whose daemon hangs is not touched.
  bool mounted() const {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
      if (line.find(" " + mountPoint.string() + " ") != std::string::npos) return true;
    }
    return false;
  }

  // Waits for the mount table to change until the volume is gone; false
  // when it is still there after `limit`.
  bool unmountedWithin(std::chrono::milliseconds limit) const {
    const int table = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool gone = false;
    while (!(gone = !mounted()) && std::chrono::steady_clock::now() < deadline) {
      pollfd changed{table, POLLPRI, 0};
      poll(&changed, 1, 1000);
    }
    close(table);
    return gone;
  }

  std::filesystem::path directory;
  std::filesystem::path resource;
  std::filesystem::path mountPoint;
};

TEST_F(DaemonProcessTest, EachStopSignalUnmountsTheVolumeAndUnloadsInOrder) {
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    ASSERT_EQ(launch(), 0);
    ASSERT_TRUE(mounted());
    const int daemon = latestDaemon();
    ASSERT_GE(daemon, 0);
    ASSERT_EQ(send(daemon, number), 0);
    ASSERT_TRUE(ended(daemon));
    EXPECT_FALSE(mounted());
    EXPECT_EQ(loadLog().back(), "unloaded");
  }
}

TEST_F(DaemonProcessTest, AStopSignalWhileTheResourceLoadsEndsServingRightAfterTheMount) {
  const std::filesystem::path hold = resource.string() + ".hold";
  ASSERT_EQ(mkfifo(hold.c_str(), 0600), 0);
  std::future<int> launched = std::async(std::launch::async, [&] { return launch(); });
  // Opens once the daemon, which logged its load first, waits on the FIFO.
  const int holding = open(hold.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(holding, 0);
  const int daemon = latestDaemon();
  const bool signalled = daemon >= 0 && send(daemon, SIGTERM) == 0;
  close(holding);
  EXPECT_EQ(launched.get(), 0);  // mounted, then ended in order
  ASSERT_TRUE(signalled);
  ASSERT_TRUE(ended(daemon));
  EXPECT_FALSE(mounted());
  EXPECT_EQ(loadLog().back(), "unloaded");
}

// Whether a thread of process `pid` waits in the kernel uninterruptibly.
bool hasThreadInUninterruptibleWait(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t name = line.rfind(')');
    if (name != std::string::npos && line.size() > name + 2 && line[name + 2] == 'D') return true;
  }
  return false;
}

// How a thread of the memory daemon comes to wait in the kernel for the
// daemon itself (see memory_fs_main.cc): the file beside the resource that
// sets it up, what is done first, and what then waits for an answer that
// never comes. Both reach the volume through a descriptor of its root, as
// a program working in it does, so that another mount may cover it.
struct Stall {
  const char* what;
  const char* marker;
  void (*prepare)(int root);
  void (*wait)(int root);
};

const Stall kStalls[] = {
    {"an invalidation waits for a page whose read is never answered", ".stall",
     [](int root) {
       const int file = openat(root, "stalled.bin", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
       const std::string contents(1 << 16, 'x');
       if (file >= 0 && write(file, contents.data(), contents.size()) < 0) ADD_FAILURE() << std::strerror(errno);
       if (file >= 0) close(file);
     },
     [](int root) {
       char byte;
       const int file = openat(root, "stalled.bin", O_RDONLY | O_CLOEXEC);
       if (file >= 0 && read(file, &byte, 1) >= 0) close(file);
     }},
    {"an invalidation of a name waits for the folder an unanswered lookup holds", ".stall-lookup",
     [](int root) {
       // The kernel then holds the name that is invalidated.
       struct stat st {};
       EXPECT_EQ(fstatat(root, "named", &st, 0), 0) << std::strerror(errno);
     },
     [](int root) {
       struct stat st {};
       fstatat(root, "stalled", &st, 0);
     }},
};

// A daemon killed while one of its threads waits in the kernel for the
// daemon itself still ends, and so does the program waiting on the volume:
// its guard ends the connection, also where the connections' control file
// system is not mounted and also while another mount covers the volume's
// mount point (a forced unmount would reach only that one). The volume's
// mount then goes by itself.
TEST_F(DaemonProcessTest, AKilledDaemonEndsThoughAThreadWaitsForItInTheKernel) {
  const std::vector<posix::MountRecord> table = posix::readMountInfo();
  const bool controlFiles = std::any_of(table.begin(), table.end(), [](const posix::MountRecord& record) {
    return record.type == "fusectl" && record.mountPoint == "/sys/fs/fuse/connections";
  });
  if (!controlFiles && geteuid() != 0) {
    GTEST_SKIP() << "nothing can end a connection here: /sys/fs/fuse/connections is not mounted and ending a "
                    "connection otherwise needs privileges";
  }
  for (const Stall& stall : kStalls) {
    // Only the privileged can mount over the volume.
    for (const bool covered : {false, true}) {
      if (covered && geteuid() != 0) continue;
      SCOPED_TRACE(std::string(stall.what) + (covered ? ", the mount point covered" : ""));
      for (const Stall& other : kStalls) std::filesystem::remove(resource.string() + other.marker);
      std::ofstream(resource.string() + stall.marker);
      ASSERT_EQ(launch(), 0);
      const int daemon = latestDaemon();
      ASSERT_GE(daemon, 0);
      const pid_t pid = std::stoi(loadLog().back());
      const int root = open(mountPoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(root, 0) << std::strerror(errno);
      // Before the stall: a mount over the volume waits for the folder the
      // unanswered lookup holds.
      if (covered) {
        ASSERT_EQ(mount("riduvetest", mountPoint.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
      }
      stall.prepare(root);
      // Should the wait never end, the thread is left behind, and with it
      // the root's descriptor.
      std::promise<void> waited;
      std::future<void> waitEnded = waited.get_future();
      std::thread waiter([&stall, root, waited = std::move(waited)]() mutable {
        stall.wait(root);
        waited.set_value();
      });
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      bool stuck = false;
      while (!(stuck = hasThreadInUninterruptibleWait(pid)) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::yield();
      }
      EXPECT_TRUE(stuck) << "no thread of the daemon waits in the kernel";
      ASSERT_EQ(send(daemon, SIGKILL), 0);
      const bool gone = ended(daemon);
      EXPECT_TRUE(gone) << "the killed daemon did not end";
      if (covered) {
        EXPECT_EQ(umount2(mountPoint.c_str(), MNT_DETACH), 0) << std::strerror(errno);
      }
      // Else nothing can end it but an abort of its connection.
      if (!gone) umount2(mountPoint.c_str(), MNT_FORCE);
      if (waitEnded.wait_for(std::chrono::minutes(1)) == std::future_status::ready) {
        waiter.join();
        close(root);
      } else {
        ADD_FAILURE() << "the program waiting for the killed daemon never ended";
        waiter.detach();
      }
      if (covered) {
        // The daemon's unmount helper may have taken the cover instead.
        while (mounted() && umount2(mountPoint.c_str(), MNT_DETACH) == 0) {
        }
      } else {
        EXPECT_TRUE(unmountedWithin(std::chrono::minutes(1)));
      }
      struct stat st {};
      EXPECT_EQ(stat(mountPoint.c_str(), &st), 0);
    }
  }
}

// The process whose command line ends in `mountPoint` and starts with
// `first` (the unmount helper) or has `second` (the guard) as its second
// word, as a process descriptor; -1 when there is none.
int processNaming(const std::filesystem::path& mountPoint, const std::string& first, const std::string& second,
                  pid_t& pid) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream file(entry.path() / "cmdline");
    std::vector<std::string> words;
    for (std::string word; std::getline(file, word, '\0');) words.push_back(word);
    if (words.size() < 3 || words.back() != mountPoint.string()) continue;
    if ((!first.empty() && std::filesystem::path(words[0]).filename() == first) ||
        (!second.empty() && words[1] == second)) {
      pid = std::stoi(entry.path().filename().string());
      return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    }
  }
  return -1;
}

// The state letter of process `pid` ('R', 'S', 'T' ...), '?' when gone.
char stateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t name = line.rfind(')');
  return name != std::string::npos && line.size() > name + 2 ? line[name + 2] : '?';
}

// The unmount helper takes a killed daemon's mount away only where its
// look at the volume finds the connection gone; a look under way as the
// connection ends is answered otherwise, and the helper then leaves the
// mount. A dying daemon's files close in an order of the kernel's, its
// device possibly last, and on a busy machine its guard may run only after
// all of it is gone: the daemon's device is held here past its end, the
// guard stopped until then. Whatever the helper looks at, the mount goes.
TEST_F(DaemonProcessTest, AKilledDaemonsMountGoesThoughItsDeviceClosesLastAndItsGuardRunsLate) {
  if (geteuid() != 0) GTEST_SKIP() << "taking a copy of the daemon's device needs privileges";
  ASSERT_EQ(launch(), 0);
  const int daemon = latestDaemon();
  ASSERT_GE(daemon, 0);
  const pid_t daemonPid = std::stoi(loadLog().back());
  pid_t helperPid = 0;
  pid_t guardPid = 0;
  const int helper = processNaming(mountPoint, "fusermount3", "", helperPid);
  const int guard = processNaming(mountPoint, "", "--guard", guardPid);
  ASSERT_GE(helper, 0) << "no unmount helper";
  ASSERT_GE(guard, 0) << "no guard";
  int device = -1;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(daemonPid) + "/fd", error)) {
    if (std::filesystem::read_symlink(entry.path(), error) == "/dev/fuse") {
      device = static_cast<int>(syscall(SYS_pidfd_getfd, daemon, std::stoi(entry.path().filename().string()), 0));
    }
  }
  ASSERT_GE(device, 0) << "no copy of the daemon's device: " << std::strerror(errno);

  ASSERT_EQ(send(guard, SIGSTOP), 0);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (stateOf(guardPid) != 'T' && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  ASSERT_EQ(stateOf(guardPid), 'T');
  ASSERT_EQ(send(daemon, SIGKILL), 0);
  ASSERT_TRUE(ended(daemon));
  ASSERT_EQ(send(guard, SIGCONT), 0);
  // The helper's look, should it come while the connection lives, is left
  // unanswered, and the connection ends under it as the copy closes.
  std::vector<char> request(16 << 20);
  for (;;) {
    pollfd waiting{device, POLLIN, 0};
    if (poll(&waiting, 1, 60000) != 1) {
      ADD_FAILURE() << "neither a look of the helper nor the connection's end came";
      break;
    }
    const ssize_t got = read(device, request.data(), request.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) break;  // the connection ended
    fuse_in_header header{};
    std::memcpy(&header, request.data(), sizeof header);
    if (static_cast<pid_t>(header.pid) == helperPid) break;
  }
  close(device);
  EXPECT_TRUE(ended(helper)) << "the unmount helper still runs";
  EXPECT_TRUE(ended(guard)) << "the guard still runs";
  EXPECT_FALSE(mounted()) << "the killed daemon's mount stayed";
}

}  // namespace
}  // namespace riduve::fskit

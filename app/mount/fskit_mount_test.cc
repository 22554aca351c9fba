#include "app/mount/fskit_mount.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "extension/volume/control_server.h"
#include "platform/bundle/app_group.h"
#include "platform/fs/testing/refused_call.h"
#include "platform/fskit/fuse_connection.h"
#include "platform/fskit/testing/mounted_volume.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/test_support.h"
#include "shared/foundation/update_failure.h"

namespace riduve {
namespace {

using testing::errnoOf;

const Uuid kInstallation = *Uuid::parse("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9");

class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(const char* prefix = "/tmp/riduve-m-") {
    std::string pattern = std::string(prefix) + "XXXXXX";
    path_ = mkdtemp(pattern.data());
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A control server answering every connection with one fixed reply, and
// keeping the request lines it read.
class ScriptedServer {
 public:
  ScriptedServer(const std::filesystem::path& path, crypto::Bytes reply) : reply_(std::move(reply)) {
    const ControlSocketAddress address = controlSocketAddress(path);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(path.c_str());
    if (bind(listener_, address.get(), address.length) != 0 || listen(listener_, 16) != 0) {
      throw std::system_error(errno, std::generic_category(), "scripted server");
    }
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void run() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string line;
      char c;
      while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
      }
      writeAll(reply_, fd);
      close(fd);
    }
  }
  crypto::Bytes reply_;
  int listener_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class ControlClientTest : public ::testing::Test {
 protected:
  TemporaryDirectory directory;
  std::filesystem::path socketPath = directory.path() / "fs.sock";
};

TEST_F(ControlClientTest, RepliesBecomePayloadsOrErrors) {
  struct Case {
    const char* what;
    crypto::Bytes reply;
    int expected;
  };
  crypto::Bytes largest = controlReply(0, crypto::Bytes(FSKitMount::kReplyLimit - 4, 'x'));
  crypto::Bytes tooLarge = largest;
  tooLarge.push_back('x');
  const std::vector<Case> cases = {
      {"success without payload", {0, 0, 0, 0}, 0},
      {"success of the largest size", largest, 0},
      {"one byte more", tooLarge, EMSGSIZE},
      {"nothing", {}, EIO},
      {"three bytes", {0, 0, 0}, EIO},
      {"EINVAL", {0, 0, 0, 22}, EINVAL},
      {"a number the system does not define", {0, 0, 0, 200}, EIO},
  };
  for (const Case& c : cases) {
    ScriptedServer server(socketPath, c.reply);
    crypto::Bytes payload;
    EXPECT_EQ(errnoOf([&] { payload = FSKitMount::send(ControlCommand::status, kInstallation, socketPath); }),
              c.expected)
        << c.what;
    if (c.expected == 0) {
      EXPECT_EQ(payload.size(), c.reply.size() - 4) << c.what;
    }
  }
}

TEST_F(ControlClientTest, TheRequestLineIsTheInstallationAndTheWord) {
  ScriptedServer server(socketPath, {0, 0, 0, 0});
  FSKitMount::send(ControlCommand::pauseQuit, kInstallation, socketPath);
  FSKitMount::send(ControlCommand::resumeQuit, kInstallation, socketPath);
  EXPECT_EQ(server.lines(), (std::vector<std::string>{kInstallation.text() + " pause-quit",
                                                      kInstallation.text() + " resume-quit"}));
}

TEST_F(ControlClientTest, NoServerIsTheConnectError) {
  EXPECT_EQ(errnoOf([&] { FSKitMount::send(ControlCommand::sync, kInstallation, socketPath); }), ENOENT);
  EXPECT_EQ(errnoOf([&] { FSKitMount::send(ControlCommand::sync, kInstallation, "/" + std::string(103, 'p')); }),
            ENAMETOOLONG);
}

// A server that reads one request and replies only when released (or
// never), then closes.
class HeldServer {
 public:
  explicit HeldServer(const std::filesystem::path& path) {
    const ControlSocketAddress address = controlSocketAddress(path);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(path.c_str());
    if (bind(listener_, address.get(), address.length) != 0 || listen(listener_, 16) != 0) {
      throw std::system_error(errno, std::generic_category(), "held server");
    }
    thread_ = std::thread([this] {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      char c;
      while (read(fd, &c, 1) == 1 && c != '\n') {
      }
      if (released_.get_future().get()) writeAll(controlReply(0, crypto::Bytes{'o', 'k'}), fd);
      close(fd);
    });
  }
  ~HeldServer() {
    release(false);
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  void release(bool reply) {
    if (!done_.exchange(true)) released_.set_value(reply);
  }

 private:
  int listener_ = -1;
  std::promise<bool> released_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

TEST_F(ControlClientTest, ASilentServerTimesOutUnlessTheWaitIsExtended) {
  {
    HeldServer server(socketPath);
    int asked = 0;
    const FSKitMount::ReplyWait wait{std::chrono::milliseconds(1), [&] { return ++asked < 3; }};
    EXPECT_EQ(errnoOf([&] { FSKitMount::send(ControlCommand::sync, kInstallation, socketPath, wait); }), ETIMEDOUT);
    EXPECT_EQ(asked, 3);
    const FSKitMount::ReplyWait bare{std::chrono::milliseconds(1), {}};
    EXPECT_EQ(errnoOf([&] { FSKitMount::send(ControlCommand::status, kInstallation, socketPath, bare); }),
              ETIMEDOUT);
  }
  HeldServer server(socketPath);
  int asked = 0;
  const FSKitMount::ReplyWait wait{std::chrono::milliseconds(1), [&] {
                                     if (++asked == 2) server.release(true);
                                     return true;
                                   }};
  EXPECT_EQ(FSKitMount::send(ControlCommand::sync, kInstallation, socketPath, wait), (crypto::Bytes{'o', 'k'}));
  EXPECT_GE(asked, 2);
}

// The daemon's server and this client agree on the wire.
TEST_F(ControlClientTest, TheDaemonsServerAnswersTheClient) {
  std::atomic<bool> paused = false;
  auto server = RiduveControlServer::start(socketPath, kInstallation, [&](ControlCommand command) -> crypto::Bytes {
    switch (command) {
      case ControlCommand::status:
        return crypto::Bytes{'{', '}'};
      case ControlCommand::pauseQuit:
        paused = true;
        return {};
      case ControlCommand::sync:
        if (paused) throw PosixError(EBUSY, "paused");
        return {};
      default:
        return {};
    }
  });
  EXPECT_EQ(FSKitMount::send(ControlCommand::status, kInstallation, socketPath), (crypto::Bytes{'{', '}'}));
  EXPECT_EQ(FSKitMount::send(ControlCommand::pauseQuit, kInstallation, socketPath), crypto::Bytes{});
  EXPECT_EQ(errnoOf([&] { FSKitMount::send(ControlCommand::sync, kInstallation, socketPath); }), EBUSY);
  const Uuid other = *Uuid::parse("00000000-0000-0000-0000-0000000000AB");
  EXPECT_EQ(errnoOf([&] { FSKitMount::send(ControlCommand::status, other, socketPath); }), EINVAL);
}

// The sign-out refusal the hooks throw.
struct PendingChanges : std::exception {};

class FakeHooks : public FSKitMountHooks {
 public:
  explicit FakeHooks(const NativeRun& run) : run_(run) {}
  std::filesystem::path bindResource(const Uuid& installationID) override {
    const std::filesystem::path resource = run_.stateDirectory(installationID, true) / "fskit-resource.json";
    std::ofstream(resource) << installationID.text();
    return resource;
  }
  void requireClean(const Uuid&) override { ++cleanChecks; }
  bool hasDeviceAccess(const Uuid&) override { return true; }
  [[noreturn]] void throwPendingChanges() override { throw PendingChanges(); }

  std::atomic<int> cleanChecks{0};

 private:
  const NativeRun& run_;
};

// A mount manager over the memory daemon, with its own data and home
// directories. The volume is unmounted at the end whatever happened.
class FSKitMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RIDUVE_SKIP_WITHOUT_FUSE();
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    bundle = std::make_shared<Bundle>(nlohmann::json{{"RiduveGroup", "group.test"},
                                                     {"RiduveNativeShortName", "riduvetest"},
                                                     {"RiduveVolumeName", volumeName}},
                                      "/");
    run = std::make_unique<NativeRun>(nullptr, nullptr, bundle);
    hooks = std::make_unique<FakeHooks>(*run);
    manager = std::make_unique<FSKitMount>(*run, *hooks,
                                           FSKitMount::Configuration{bundle, RIDUVE_MEMORY_FS, home.path()});
  }
  void TearDown() override {
    if (!manager) return;
    try {
      if (auto mounted = manager->mountedVolume(kInstallation)) fskit::unmountFuse(*mounted, true);
    } catch (...) {
    }
  }
  std::filesystem::path socketPath() const { return *appGroupContainer("group.test") / "fs.sock"; }
  // The processes that loaded the resource, in order.
  std::vector<std::string> loadLog() const {
    std::ifstream in(run->stateDirectory(kInstallation, false) / "fskit-resource.json.loads");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<pid_t> daemons() const {
    std::vector<pid_t> pids;
    for (const std::string& line : loadLog()) {
      if (line != "unloaded") pids.push_back(std::stoi(line));
    }
    return pids;
  }
  int loads() const { return static_cast<int>(daemons().size()); }
  // Waits until the mount table no longer shows the volume: the table's
  // descriptor reports every change of the table, other tests' mounts as
  // well, so the wait is bounded as a whole. A volume that stays is
  // reported with what is left of it.
  void waitUntilUnmounted() {
    const int table = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(table, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (manager->mountedVolume(kInstallation)) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd change{table, POLLPRI, 0};
      if (left.count() <= 0 || poll(&change, 1, static_cast<int>(left.count())) == 0) {
        close(table);
        FAIL() << "the mount stayed\n" << leftOf(home.path() / volumeName);
      }
      char buffer[4096];
      lseek(table, 0, SEEK_SET);
      while (read(table, buffer, sizeof buffer) > 0) {
      }
    }
    close(table);
  }
  // The mount table's lines of `mountPoint`, and the processes naming it
  // (the daemon, its guard, its unmount helper) with their state and where
  // in the kernel they wait.
  static std::string leftOf(const std::filesystem::path& mountPoint) {
    std::ostringstream left;
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
      if (line.find(mountPoint.string()) != std::string::npos) left << "mounted: " << line << "\n";
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      std::ifstream commandLine(entry.path() / "cmdline");
      std::string command((std::istreambuf_iterator<char>(commandLine)), std::istreambuf_iterator<char>());
      if (command.find(mountPoint.string()) == std::string::npos) continue;
      std::replace(command.begin(), command.end(), '\0', ' ');
      std::ifstream stat(entry.path() / "stat");
      std::string fields;
      std::getline(stat, fields);
      std::ifstream wchan(entry.path() / "wchan");
      std::string waiting;
      std::getline(wchan, waiting);
      const std::size_t name = fields.rfind(')');
      std::istringstream after(name == std::string::npos ? std::string() : fields.substr(name + 1));
      std::string state;
      std::string parent;
      after >> state >> parent;
      left << "process " << entry.path().filename().string() << " (state " << state << ", parent " << parent
           << ", waiting in " << (waiting.empty() ? "-" : waiting) << "): " << command << "\n";
    }
    return left.str();
  }
  crypto::Bytes statusReply(int pending) {
    const std::string json = "{\"pendingCount\":" + std::to_string(pending) + "}";
    return controlReply(0, crypto::bytes_of(json));
  }

  // A comma and an equals sign in every path the mount options carry.
  TemporaryDirectory data{"/tmp/riduve-d,o=x-"};
  TemporaryDirectory home;
  std::string volumeName = "Vol,allow_other=1";
  std::shared_ptr<Bundle> bundle;
  std::unique_ptr<NativeRun> run;
  std::unique_ptr<FakeHooks> hooks;
  std::unique_ptr<FSKitMount> manager;
};

TEST_F(FSKitMountTest, ConcurrentMountsStartOneDaemonAndTheMountIsFound) {
  std::vector<std::future<std::filesystem::path>> mounts;
  for (int i = 0; i < 3; ++i) {
    mounts.push_back(std::async(std::launch::async, [&] { return manager->mount(kInstallation); }));
  }
  for (auto& mounted : mounts) EXPECT_EQ(mounted.get(), home.path() / volumeName);
  EXPECT_EQ(loads(), 1);
  EXPECT_EQ(manager->mountedVolume(kInstallation), home.path() / volumeName);
  EXPECT_EQ(manager->mount(kInstallation), home.path() / volumeName);
  EXPECT_EQ(loads(), 1);

  struct stat st {};
  ASSERT_EQ(stat((home.path() / volumeName).c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, 1u);
  // The names with "," and "=" stayed inside their values: the mount's
  // options (sixth field and last field of its line) are the daemon's own.
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    if (line.find(" fuse.riduvetest ") == std::string::npos) continue;
    std::vector<std::string> fields;
    std::istringstream words(line);
    for (std::string word; words >> word;) fields.push_back(word);
    EXPECT_EQ((fields[5] + "," + fields.back()).find("allow_other"), std::string::npos) << line;
  }
}

TEST_F(FSKitMountTest, UnmountRefusesWhileChangesArePending) {
  manager->mount(kInstallation);
  {
    ScriptedServer daemon(socketPath(), statusReply(1));
    EXPECT_THROW(manager->unmount(kInstallation, false), PendingChanges);
    try {
      manager->unmount(kInstallation, true);
      ADD_FAILURE() << "unmounted";
    } catch (const NativeUpdateFailure& failure) {
      EXPECT_EQ(failure.stage(), NativeUpdateFailure::Stage::pending);
      EXPECT_TRUE(failure.deferred());
    }
  }
  EXPECT_TRUE(manager->mountedVolume(kInstallation));
  EXPECT_EQ(hooks->cleanChecks, 0);
  try {
    manager->verifyStopped(kInstallation);
    ADD_FAILURE() << "stopped";
  } catch (const NativeUpdateFailure& failure) {
    EXPECT_EQ(failure.stage(), NativeUpdateFailure::Stage::recheck);
  }
}

TEST_F(FSKitMountTest, UnmountEndsTheDaemonThenChecksTheJournal) {
  const std::filesystem::path mounted = manager->mount(kInstallation);
  {
    ScriptedServer daemon(socketPath(), statusReply(0));
    manager->unmount(kInstallation, false);
  }
  EXPECT_EQ(manager->mountedVolume(kInstallation), std::nullopt);
  EXPECT_EQ(hooks->cleanChecks, 1);
  manager->unmount(kInstallation, false);  // not mounted: the check still runs
  EXPECT_EQ(hooks->cleanChecks, 2);
  manager->verifyStopped(kInstallation);
  EXPECT_EQ(hooks->cleanChecks, 3);
}

TEST_F(FSKitMountTest, AKilledDaemonLeavesNoMountAndTheNextMountStartsAnother) {
  const std::filesystem::path mounted = manager->mount(kInstallation);
  ASSERT_EQ(daemons().size(), 1u);
  ASSERT_EQ(kill(daemons().front(), SIGKILL), 0);
  waitUntilUnmounted();
  EXPECT_EQ(manager->mount(kInstallation), mounted);
  EXPECT_EQ(loads(), 2);
  std::ofstream(mounted / "again") << "y";
  EXPECT_TRUE(std::filesystem::exists(mounted / "again"));
}

// The guard of a killed daemon ends its connection by the connection's
// number, and on a busy machine it may act late. The next mount at the
// same place, which the kernel may give that number, waits for it, whether
// the mount left was taken away by that mount or by an unmount before it:
// a mount made before the guard acted was ended by it at once, and what
// was written to it after "mounted" went to the folder below.
TEST_F(FSKitMountTest, AVolumeMountedAgainWhileAKilledDaemonsGuardWaitsOutlivesTheGuard) {
  if (geteuid() != 0) GTEST_SKIP() << "ending a connection needs root here";
  for (const bool unmountedFirst : {false, true}) {
    SCOPED_TRACE(unmountedFirst ? "unmounted, then mounted again" : "mounted again");
    const std::filesystem::path mounted = manager->mount(kInstallation);
    const std::size_t loaded = daemons().size();
    std::optional<pid_t> guard;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      std::ifstream commandLine(entry.path() / "cmdline");
      const std::string command((std::istreambuf_iterator<char>(commandLine)), std::istreambuf_iterator<char>());
      if (command.ends_with(std::string("\0--guard\0", 9) + mounted.string() + '\0')) {
        guard = std::stoi(entry.path().filename().string());
      }
    }
    ASSERT_TRUE(guard) << leftOf(mounted);
    const posix::FileDescriptor guardProcess(static_cast<int>(syscall(SYS_pidfd_open, *guard, 0)));
    ASSERT_TRUE(guardProcess.valid());
    ASSERT_EQ(kill(*guard, SIGSTOP), 0);
    ASSERT_EQ(kill(daemons().back(), SIGKILL), 0);
    // The daemon's device closed with it: the mount is left not answering
    // (a look under way as it closed is answered ECONNABORTED).
    const auto answers = [&] {
      struct stat st {};
      return stat(mounted.c_str(), &st) == 0 ? 0 : errno;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (answers() != ENOTCONN && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(answers(), ENOTCONN);

    auto again = std::async(std::launch::async, [&] {
      if (unmountedFirst) manager->unmount(kInstallation, false);
      return manager->mount(kInstallation);
    });
    // Let go once the mount is made, or once it has been given time to be.
    again.wait_for(std::chrono::seconds(2));
    ASSERT_EQ(kill(*guard, SIGCONT), 0);
    EXPECT_EQ(again.get(), mounted);
    pollfd ended{guardProcess.get(), POLLIN, 0};
    ASSERT_EQ(poll(&ended, 1, 60000), 1);

    EXPECT_EQ(daemons().size(), loaded + 1);
    ASSERT_EQ(manager->mountedVolume(kInstallation), mounted) << leftOf(mounted);
    std::ofstream(mounted / "again") << "y";
    EXPECT_TRUE(std::filesystem::exists(mounted / "again"));
  }
}

// The daemon outlives the program that mounts the volume: it keeps none
// of that program's descriptors (a file it holds open in a volume would
// stay open, its writes never ended, while the daemon runs).
TEST_F(FSKitMountTest, TheDaemonKeepsNoneOfItsLaunchersDescriptors) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);  // inherited by a child, as a shell's are
  struct stat launchers {};
  ASSERT_EQ(fstat(ends[1], &launchers), 0);
  manager->mount(kInstallation);
  ASSERT_EQ(daemons().size(), 1u);
  const std::string pipeName = "pipe:[" + std::to_string(launchers.st_ino) + "]";
  std::vector<std::string> kept;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(daemons().front()) + "/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() == pipeName) {
      kept.push_back(entry.path().filename().string());
    }
  }
  close(ends[0]);
  close(ends[1]);
  EXPECT_TRUE(kept.empty()) << "the daemon keeps the launcher's pipe as descriptor " << kept.front();
}

TEST_F(FSKitMountTest, ATerminatedDaemonUnmountsItsVolumeInOrder) {
  manager->mount(kInstallation);
  ASSERT_EQ(daemons().size(), 1u);
  ASSERT_EQ(kill(daemons().front(), SIGTERM), 0);
  waitUntilUnmounted();
  // The daemon's end is not awaited here; the log line comes from its last
  // step, so wait for the daemon process to go first.
  const int process = static_cast<int>(syscall(SYS_pidfd_open, daemons().front(), 0));
  if (process >= 0) {
    pollfd ended{process, POLLIN, 0};
    ASSERT_GT(poll(&ended, 1, 60000), 0);
    close(process);
  }
  EXPECT_EQ(loadLog().back(), "unloaded");
}

// A FUSE mount of the installation's resource whose connection is closed
// at once, as a daemon that died without auto_unmount leaves it.
std::filesystem::path makeStaleMount(const std::filesystem::path& resource, const std::filesystem::path& mountPoint) {
  std::filesystem::create_directory(mountPoint);
  const int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  EXPECT_GE(device, 0);
  const std::string options = "fd=" + std::to_string(device) + ",rootmode=40000,user_id=0,group_id=0";
  EXPECT_EQ(::mount(resource.c_str(), mountPoint.c_str(), "fuse.riduvetest", MS_NOSUID | MS_NODEV, options.c_str()),
            0);
  close(device);
  struct stat st {};
  EXPECT_EQ(stat(mountPoint.c_str(), &st), -1);
  EXPECT_EQ(errno, ENOTCONN);
  return mountPoint;
}

// A daemon that lives but answers nothing (here: its device held open,
// never read) leaves a mount that is not stale; finding that out must not
// wait for the daemon.
TEST_F(FSKitMountTest, AWedgedDaemonsMountIsFoundWithoutWaitingForIt) {
  if (geteuid() != 0) GTEST_SKIP() << "making a mount without a daemon needs root";
  const std::filesystem::path mountPoint = home.path() / volumeName;
  std::filesystem::create_directory(mountPoint);
  const int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  ASSERT_GE(device, 0);
  const std::string options = "fd=" + std::to_string(device) + ",rootmode=40000,user_id=0,group_id=0";
  ASSERT_EQ(::mount(hooks->bindResource(kInstallation).c_str(), mountPoint.c_str(), "fuse.riduvetest",
                    MS_NOSUID | MS_NODEV, options.c_str()),
            0);
  auto mounted = std::async(std::launch::async, [&] { return manager->mount(kInstallation); });
  if (mounted.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << "mounting waited for the wedged daemon";
  }
  // Closing the device ends the connection, so whatever waits for it fails.
  close(device);
  EXPECT_EQ(mounted.get(), mountPoint);
  EXPECT_EQ(loads(), 0);
}

TEST_F(FSKitMountTest, AStaleMountIsClearedByUnmount) {
  if (geteuid() != 0) GTEST_SKIP() << "making a mount without a daemon needs root";
  const auto mountPoint = makeStaleMount(hooks->bindResource(kInstallation), home.path() / volumeName);
  EXPECT_EQ(manager->mountedVolume(kInstallation), mountPoint);

  manager->unmount(kInstallation, false);
  EXPECT_EQ(manager->mountedVolume(kInstallation), std::nullopt);
  EXPECT_EQ(hooks->cleanChecks, 1);
}

// A daemon that died with its unmount helper (the out-of-memory killer)
// leaves a mount nobody serves: mounting takes it away and serves anew.
TEST_F(FSKitMountTest, AStaleMountIsReplacedByTheNextMount) {
  if (geteuid() != 0) GTEST_SKIP() << "making a mount without a daemon needs root";
  const auto mountPoint = makeStaleMount(hooks->bindResource(kInstallation), home.path() / volumeName);

  EXPECT_EQ(manager->mount(kInstallation), mountPoint);
  EXPECT_EQ(loads(), 1);
  std::ofstream(mountPoint / "again") << "y";
  EXPECT_TRUE(std::filesystem::exists(mountPoint / "again"));
}

// Where the system refuses process descriptors (an older kernel, a strict
// seccomp filter), a mount left by an ended daemon is still found stale and
// replaced, not returned as mounted.
TEST_F(FSKitMountTest, AStaleMountIsReplacedWhereProcessDescriptorsAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "making a mount without a daemon needs root";
  const auto mountPoint = makeStaleMount(hooks->bindResource(kInstallation), home.path() / volumeName);

  testing::withCallRefused(SYS_pidfd_open, ENOSYS, [&] { EXPECT_EQ(manager->mount(kInstallation), mountPoint); });
  EXPECT_EQ(loads(), 1);
  std::ofstream(mountPoint / "again") << "y";
  EXPECT_TRUE(std::filesystem::exists(mountPoint / "again"));
}

// Many systems reach the home through a link ("/home" -> "/var/home"):
// the mount is made, confirmed and found at the resolved place.
TEST_F(FSKitMountTest, AHomeAndADataFolderReachedThroughALinkMountAndFindTheVolume) {
  TemporaryDirectory links;
  std::filesystem::create_directory_symlink(home.path(), links.path() / "home");
  std::filesystem::create_directory_symlink(data.path(), links.path() / "data");
  setenv("XDG_DATA_HOME", (links.path() / "data").c_str(), 1);
  // Before the links go, so that the teardown finds the volume whatever happened.
  struct Restore {
    const std::filesystem::path& data;
    ~Restore() { setenv("XDG_DATA_HOME", data.c_str(), 1); }
  } restore{data.path()};
  FSKitMount linked(*run, *hooks, FSKitMount::Configuration{bundle, RIDUVE_MEMORY_FS, links.path() / "home"});
  const std::filesystem::path mounted = linked.mount(kInstallation);
  EXPECT_EQ(mounted, home.path() / volumeName);
  EXPECT_EQ(linked.mountedVolume(kInstallation), mounted);
  EXPECT_EQ(linked.mount(kInstallation), mounted);
  EXPECT_EQ(loads(), 1);
}

TEST_F(FSKitMountTest, AVolumeNameThatWouldLeaveTheHomeDirectoryIsRefused) {
  for (const char* name : {"..", "."}) {
    auto climbing = std::make_shared<Bundle>(nlohmann::json{{"RiduveGroup", "group.test"},
                                                            {"RiduveNativeShortName", "riduvetest"},
                                                            {"RiduveVolumeName", name}},
                                             "/");
    FSKitMount mount(*run, *hooks, FSKitMount::Configuration{climbing, RIDUVE_MEMORY_FS, home.path()});
    testing::expectFailure([&] { mount.mount(kInstallation); }, NativeFailure::Kind::invalidInput);
  }
  EXPECT_EQ(loads(), 0);
}

TEST_F(FSKitMountTest, RequestsToAVolumeThatIsNotMounted) {
  ScriptedServer daemon(socketPath(), {0, 0, 0, 0});
  manager->setQuitPaused(kInstallation, true);
  EXPECT_TRUE(daemon.lines().empty());
  testing::expectFailure([&] { manager->sync(kInstallation); }, NativeFailure::Kind::unavailable);
  testing::expectFailure([&] { manager->status(kInstallation, true); }, NativeFailure::Kind::unavailable);
}

// A volume the mount table shows, read from a table of our own (no FUSE
// needed): its quit pause and a sign-out's unmount.
class ListedVolumeTest : public ::testing::Test {
 protected:
  ListedVolumeTest() {
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    run = std::make_unique<NativeRun>(nullptr, nullptr, bundle);
    hooks = std::make_unique<FakeHooks>(*run);
    const std::filesystem::path resource = hooks->bindResource(kInstallation);
    std::filesystem::create_directory(home.path() / "Vol");
    std::ofstream(home.path() / "mountinfo") << "40 1 0:50 / " << (home.path() / "Vol").string()
                                             << " rw,nosuid,nodev - fuse.riduvetest " << resource.string()
                                             << " rw,user_id=0,group_id=0\n";
    manager = std::make_unique<FSKitMount>(
        *run, *hooks, FSKitMount::Configuration{bundle, RIDUVE_MEMORY_FS, home.path(), home.path() / "mountinfo"});
  }
  std::filesystem::path socketPath() const { return *appGroupContainer("group.test") / "fs.sock"; }

  TemporaryDirectory data;
  TemporaryDirectory home;
  std::shared_ptr<Bundle> bundle = std::make_shared<Bundle>(
      nlohmann::json{{"RiduveGroup", "group.test"}, {"RiduveNativeShortName", "riduvetest"}}, "/");
  std::unique_ptr<NativeRun> run;
  std::unique_ptr<FakeHooks> hooks;
  std::unique_ptr<FSKitMount> manager;
};

TEST_F(ListedVolumeTest, AMountedVolumesDaemonIsAsked) {
  ASSERT_EQ(manager->mountedVolume(kInstallation), home.path() / "Vol");
  ScriptedServer daemon(socketPath(), {0, 0, 0, 0});
  manager->setQuitPaused(kInstallation, true);
  manager->setQuitPaused(kInstallation, false);
  EXPECT_EQ(daemon.lines(), (std::vector<std::string>{kInstallation.text() + " pause-quit",
                                                      kInstallation.text() + " resume-quit"}));
}

// A deletion pauses the quit handling before it unmounts: a volume without
// a running daemon has none to pause, and must not block the deletion.
TEST_F(ListedVolumeTest, WithoutADaemonThereIsNothingToPause) {
  manager->setQuitPaused(kInstallation, true);  // no socket at all
  {
    ScriptedServer gone(socketPath(), {0, 0, 0, 0});
  }  // the socket file stays, nobody listens
  ASSERT_TRUE(std::filesystem::exists(socketPath()));
  manager->setQuitPaused(kInstallation, true);
  manager->setQuitPaused(kInstallation, false);
}

TEST_F(ListedVolumeTest, ADaemonThatRefusesIsAFailure) {
  ScriptedServer daemon(socketPath(), {0, 0, 0, EBUSY});
  EXPECT_EQ(errnoOf([&] { manager->setQuitPaused(kInstallation, true); }), EBUSY);
}

// A sign-out's unmount asks the daemon first: pending changes refuse it
// before the volume is touched or the journal checked.
TEST_F(ListedVolumeTest, ASignOutsUnmountRefusesPendingChanges) {
  ScriptedServer daemon(socketPath(), controlReply(0, crypto::bytes_of(std::string("{\"pendingCount\":1}"))));
  FSKitSignOutMount signingOut(*manager, kInstallation);
  EXPECT_EQ(signingOut.mountedVolume(kInstallation), home.path() / "Vol");
  EXPECT_THROW(signingOut.unmount(home.path() / "Vol"), PendingChanges);
  EXPECT_EQ(daemon.lines(), std::vector<std::string>{kInstallation.text() + " status"});
  EXPECT_EQ(hooks->cleanChecks, 0);
}

TEST_F(FSKitMountTest, AMountPointHoldingFilesIsRefused) {
  std::filesystem::create_directory(home.path() / volumeName);
  std::ofstream(home.path() / volumeName / "left") << "x";
  EXPECT_EQ(errnoOf([&] { manager->mount(kInstallation); }), ENOTEMPTY);
  EXPECT_EQ(loads(), 0);
}

TEST_F(FSKitMountTest, ReadinessAndTypeName) {
  FSKitMount noDaemon(*run, *hooks, FSKitMount::Configuration{bundle, home.path() / "riduve-fs", home.path()});
  testing::expectFailure([&] { noDaemon.mount(kInstallation); }, NativeFailure::Kind::unavailable);
  FSKitMount noFuse(*run, *hooks,
                    FSKitMount::Configuration{bundle, RIDUVE_MEMORY_FS, home.path(), "/proc/self/mountinfo",
                                              home.path() / "no-fuse-device"});
  testing::expectFailure([&] { noFuse.mount(kInstallation); }, NativeFailure::Kind::providerDisabled);
  EXPECT_EQ(loads(), 0);
  auto untyped = std::make_shared<Bundle>(nlohmann::json{{"RiduveGroup", "group.test"}}, "/");
  FSKitMount noType(*run, *hooks, FSKitMount::Configuration{untyped, RIDUVE_MEMORY_FS, home.path()});
  testing::expectValidation([&] { noType.mountedVolume(kInstallation); }, "NativeFSMount", 110);
}

// A daemon counts as stopped when a stop signal or another process's trace
// holds it; a sanitized build traces itself from its own child to check
// for leaks as it ends, and that daemon is ending, not stopped.
TEST(StoppedDaemon, AStopSignalOrAnotherProcesssTraceCountsItsOwnChildsTraceDoesNot) {
  TemporaryDirectory directory;
  const std::filesystem::path daemon = directory.path() / "fake-daemon";
  const std::filesystem::path ready = directory.path() / "traced";
  struct Case {
    const char* name;
    std::string script;
    bool stop;
    bool stopped;
  };
  const std::string selfTrace = "python3 -c 'import ctypes, os, time\n"
                                "ctypes.CDLL(None).ptrace(16, os.getppid(), 0, 0)\n"
                                "open(\"" + ready.string() + "\", \"w\").close()\n"
                                "time.sleep(600)'\n";
  const Case cases[] = {
      {"running", "sleep 600\n", false, false},
      {"SIGSTOP", "sleep 600\n", true, true},
      {"traced by its own child", selfTrace, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path mountPoint = directory.path() / "Riduve Dev";
    std::ofstream(mountPoint) << c.script;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setpgid(0, 0);
      execl("/bin/sh", "fake-daemon", mountPoint.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(child, child);
    // Waited for on a condition: the process runs as the script, and is
    // stopped or traced where the case says so.
    bool sent = false;
    const auto settled = [&] {
      std::ifstream commandLine("/proc/" + std::to_string(child) + "/cmdline");
      std::string text((std::istreambuf_iterator<char>(commandLine)), std::istreambuf_iterator<char>());
      if (text.find(mountPoint.string()) == std::string::npos) return false;
      if (c.stop && !std::exchange(sent, true)) kill(child, SIGSTOP);
      std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
      std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const char state = line.size() > line.rfind(')') + 2 ? line[line.rfind(')') + 2] : '?';
      if (c.stop) return state == 'T';
      if (c.script == selfTrace) return std::filesystem::exists(ready) && state == 't';
      return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!settled() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(settled());
    EXPECT_EQ(stoppedDaemonServing(daemon, mountPoint), c.stopped ? std::optional<pid_t>(child) : std::nullopt);
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::filesystem::remove(ready);
  }
}

}  // namespace
}  // namespace riduve

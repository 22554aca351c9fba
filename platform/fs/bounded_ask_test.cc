#include "platform/fs/bounded_ask.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/file_descriptor.h"
#include "platform/fs/mount_info.h"
#include "platform/fs/testing/refused_call.h"

namespace riduve::posix {
namespace {

using namespace std::chrono_literals;

// Long enough never to be reached by a child that answers.
constexpr auto kAnswerLimit = std::chrono::milliseconds(5min);

// How the process descriptor of the asking child is had: as usual, or
// refused as an older kernel (ENOSYS) or a strict seccomp filter (EPERM)
// refuses it. The answer must not depend on it.
struct Way {
  const char* what;
  int refusal;  // 0: not refused
};
constexpr Way kWays[] = {{"with a process descriptor", 0},
                         {"without one (an older kernel)", ENOSYS},
                         {"without one (a seccomp filter)", EPERM}};

void eachWay(const std::function<void()>& body) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.what);
    if (way.refusal == 0) {
      body();
    } else {
      testing::withCallRefused(SYS_pidfd_open, way.refusal, body);
    }
  }
}

TEST(BoundedStat, TheAnswerIsTheSameWithOrWithoutAProcessDescriptor) {
  eachWay([] {
    struct Case {
      const char* path;
      int answer;
    };
    for (const Case c : {Case{"/", 0}, Case{"/nonexistent/riduve-bounded-stat", ENOENT}}) {
      int answer = -1;
      EXPECT_EQ(statWithin(c.path, kAnswerLimit, answer), 0) << c.path;
      EXPECT_EQ(answer, c.answer) << c.path;
    }
  });
}

// An answer that had not come at one wait is had at a later one: the child
// waits for the caller here (its open of a FIFO ends once the caller opens
// the other end), as a slow mount keeps it waiting.
TEST(BoundedAsk, AnAnswerNotYetComeIsHadAtALaterWait) {
  char pattern[] = "/tmp/riduve-bounded-ask-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path folder = pattern;
  const std::filesystem::path fifo = folder / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  eachWay([&] {
    const char* const name = fifo.c_str();
    BoundedAsk asking([name] {
      const int fd = ::open(name, O_RDONLY);
      if (fd < 0) return errno;
      ::close(fd);
      return ENOENT;
    });
    EXPECT_EQ(asking.answerWithin(1ms), std::nullopt);
    const FileDescriptor writer(::open(name, O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer.valid());
    EXPECT_EQ(asking.answerWithin(kAnswerLimit), ENOENT);
    EXPECT_EQ(asking.answerWithin(0ms), ENOENT) << "an answer had stays had";
  });
  std::filesystem::remove_all(folder);
}

// A FUSE mount at a fresh folder served by nobody but the returned device:
// closed, the mount answers ENOTCONN, as one whose daemon died does; held
// open and never read, the mount answers nothing, as a wedged daemon's.
// It ends aborted through the FUSE control file system where one is
// mounted, so that no request of it outlives the test, whoever holds the
// device.
class UnservedMount {
 public:
  UnservedMount() {
    char pattern[] = "/tmp/riduve-bounded-stat-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    point_ = pattern;
    device_ = FileDescriptor(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (!device_.valid()) return;
    const std::string options = "fd=" + std::to_string(device_.get()) + ",rootmode=40000,user_id=0,group_id=0";
    mounted_ = ::mount("riduve-bounded-stat", point_.c_str(), "fuse.riduveboundedstat", MS_NOSUID | MS_NODEV,
                       options.c_str()) == 0;
    const std::vector<MountRecord> mounts = readMountInfo();
    if (const MountRecord* mount = topmostMountAt(mounts, point_); mounted_ && mount) {
      abort_ = "/sys/fs/fuse/connections/" + std::to_string(mount->deviceMinor) + "/abort";
    }
  }
  ~UnservedMount() {
    device_.reset();
    if (!abort_.empty()) {
      const FileDescriptor abort(::open(abort_.c_str(), O_WRONLY | O_CLOEXEC));
      if (abort.valid()) (void)!::write(abort.get(), "1", 1);
    }
    if (mounted_) ::umount2(point_.c_str(), MNT_DETACH);
    if (!point_.empty()) ::rmdir(point_.c_str());
  }
  bool mounted() const { return mounted_; }
  const std::filesystem::path& point() const { return point_; }
  int device() const { return device_.get(); }
  void closeDevice() { device_.reset(); }

 private:
  std::filesystem::path point_;
  FileDescriptor device_;
  bool mounted_ = false;
  std::string abort_;  // the connection's abort file
};

TEST(BoundedStat, AMountWhoseDaemonDiedAnswersNotConnected) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a mount without a daemon needs root";
  UnservedMount mount;
  if (!mount.mounted()) GTEST_SKIP() << "FUSE cannot be mounted here";
  mount.closeDevice();
  eachWay([&] {
    int answer = 0;
    EXPECT_EQ(statWithin(mount.point(), kAnswerLimit, answer), 0);
    EXPECT_EQ(answer, ENOTCONN);
  });
}

TEST(BoundedStat, AMountWhoseDaemonDoesNotAnswerHoldsOnlyTheChild) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a mount without a daemon needs root";
  UnservedMount mount;
  if (!mount.mounted()) GTEST_SKIP() << "FUSE cannot be mounted here";
  eachWay([&] {
    int answer = -1;
    EXPECT_EQ(statWithin(mount.point(), 50ms, answer), ETIMEDOUT);
    EXPECT_EQ(answer, -1);
  });
}

// The daemon of an UnservedMount that answers the kernel's first request
// (INIT) and then takes every request from the device without ever
// answering it. A request taken is waited for uninterruptibly: its asker,
// killed, lives on until the mount goes.
class RequestTaker {
 public:
  explicit RequestTaker(int device) : device_(device), thread_([this] { take(); }) {}
  ~RequestTaker() { stop(); }

  // Stops taking requests; the device is then the mount's alone, and
  // closing it ends the requests taken.
  void stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(stop_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    thread_.join();
  }

  // The process whose request was taken first, if any was.
  std::optional<pid_t> asker() const {
    const std::lock_guard lock(mutex_);
    return asker_;
  }

 private:
  void take() {
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 20));
    for (;;) {
      pollfd ready[2] = {{device_, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (ready[1].revents != 0) return;
      const ssize_t got = ::read(device_, buffer.data(), buffer.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) return;
      fuse_in_header in{};
      std::copy_n(buffer.data(), sizeof in, reinterpret_cast<char*>(&in));
      if (in.opcode == FUSE_INIT) {
        answerInit(in, buffer);
      } else if (in.opcode != FUSE_INTERRUPT) {
        const std::lock_guard lock(mutex_);
        if (!asker_) asker_ = static_cast<pid_t>(in.pid);
      }
    }
  }

  void answerInit(const fuse_in_header& in, const std::vector<char>& buffer) {
    fuse_init_in init{};
    std::copy_n(buffer.data() + sizeof in, std::min(sizeof init, in.len - sizeof in), reinterpret_cast<char*>(&init));
    struct {
      fuse_out_header header;
      fuse_init_out init;
    } reply{};
    reply.init.major = FUSE_KERNEL_VERSION;
    reply.init.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
    reply.init.max_write = 4096;
    const std::size_t size =
        sizeof reply.header + (reply.init.minor < 23 ? FUSE_COMPAT_22_INIT_OUT_SIZE : sizeof reply.init);
    reply.header.len = static_cast<std::uint32_t>(size);
    reply.header.unique = in.unique;
    EXPECT_EQ(::write(device_, &reply, size), static_cast<ssize_t>(size));
  }

  const int device_;
  const FileDescriptor stop_{::eventfd(0, EFD_CLOEXEC)};
  mutable std::mutex mutex_;
  std::optional<pid_t> asker_;
  std::thread thread_;
};

// Killed at its bound, a child whose request the daemon took cannot end
// until the mount goes. The caller still has its answer at the bound, a
// lock it held is free once it lets it go (the child holds none of its
// descriptors), and the child is reaped once it ends, not left a zombie.
TEST(BoundedStat, AChildTheMountHoldsKeepsNeitherTheCallerNorItsLocksAndIsReaped) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a mount without a daemon needs root";
  UnservedMount mount;
  if (!mount.mounted()) GTEST_SKIP() << "FUSE cannot be mounted here";
  const std::filesystem::path lock = mount.point().parent_path() / (mount.point().filename().string() + ".lock");
  FileDescriptor held(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  RequestTaker taker(mount.device());
  std::optional<pid_t> asker;
  // A child killed before its request was taken ends at once; the limit
  // grows until one is taken.
  for (auto limit = 100ms; !asker; limit *= 2) {
    ASSERT_LE(limit, 2min) << "no request reached the mount";
    auto asked = std::async(std::launch::async, [&] {
      int answer = -1;
      return statWithin(mount.point(), limit, answer);
    });
    if (asked.wait_for(limit + 1min) != std::future_status::ready) {
      ADD_FAILURE() << "the caller was held past its bound";
      taker.stop();
      mount.closeDevice();
      asked.get();
      return;
    }
    EXPECT_EQ(asked.get(), ETIMEDOUT);
    asker = taker.asker();
  }
  EXPECT_EQ(::kill(*asker, 0), 0) << "the child ended while its request was held";
  held.reset();
  const FileDescriptor again(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_EQ(::flock(again.get(), LOCK_EX | LOCK_NB), 0) << "the held child keeps the caller's lock";
  ::unlink(lock.c_str());

  taker.stop();
  mount.closeDevice();
  const auto gone = [&] { return ::kill(*asker, 0) != 0 && errno == ESRCH; };
  const auto until = std::chrono::steady_clock::now() + 1min;
  while (!gone() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone()) << "the child was left a zombie";
}

}  // namespace
}  // namespace riduve::posix

#include "platform/fs/bounded_stat.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/fs/file_descriptor.h"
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

// A FUSE mount at a fresh folder served by nobody but the returned device:
// closed, the mount answers ENOTCONN, as one whose daemon died does; held
// open and never read, the mount answers nothing, as a wedged daemon's.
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
  }
  ~UnservedMount() {
    device_.reset();
    if (mounted_) ::umount2(point_.c_str(), MNT_DETACH);
    if (!point_.empty()) ::rmdir(point_.c_str());
  }
  bool mounted() const { return mounted_; }
  const std::filesystem::path& point() const { return point_; }
  void closeDevice() { device_.reset(); }

 private:
  std::filesystem::path point_;
  FileDescriptor device_;
  bool mounted_ = false;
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

}  // namespace
}  // namespace riduve::posix

#include "platform/fs/bounded_stat.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/fs/file_descriptor.h"

namespace riduve::posix {
namespace {

using namespace std::chrono_literals;

// How often a child without a process descriptor is looked at.
constexpr auto kChildPoll = 5ms;
// The child's exit status for an errno beyond what a status can carry.
constexpr int kOtherError = 255;

// Waits until `child` has ended or `deadline` passed, without reaping it.
void awaitEnd(pid_t child, const FileDescriptor& process, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    if (process.valid()) {
      pollfd ended{process.get(), POLLIN, 0};
      const int ready = ::poll(&ended, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      return;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (info.si_pid == child) return;
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(kChildPoll, left));
  }
}

// Reaps `child`, killed at the bound but not yet ended, once it ends: a
// request the daemon of a FUSE mount took and never answers is waited for
// uninterruptibly, so its asker dies only when the mount answers or goes.
// The wait is a thread's own, detached: nothing can cancel a waitpid, and
// neither the caller nor the process's end may be held by it. Without a
// thread the child is reaped as this process ends.
void reapLater(pid_t child) {
  try {
    std::thread([child] {
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace

int openProcessDescriptor(pid_t process) { return static_cast<int>(::syscall(SYS_pidfd_open, process, 0)); }

int statWithin(const std::filesystem::path& path, std::chrono::milliseconds limit, int& answer) {
  const char* const name = path.c_str();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const pid_t child = ::fork();
  if (child < 0) return errno;
  if (child == 0) {
    // The child holds none of the caller's descriptors: one held up by the
    // mount would otherwise keep what they hold (a lock, the writing end
    // of a pipe, a FUSE device) for as long as the mount does not answer.
    if (::close_range(0, ~0U, 0) != 0) {
      rlimit descriptors{};
      if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0) {
        for (rlim_t fd = 0; fd < descriptors.rlim_cur; ++fd) ::close(static_cast<int>(fd));
      }
    }
    struct stat status {};
    if (::stat(name, &status) == 0) ::_exit(0);
    ::_exit(errno > 0 && errno < kOtherError ? errno : kOtherError);
  }
  const FileDescriptor process(openProcessDescriptor(child));
  awaitEnd(child, process, deadline);
  int status = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(child, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (ended == 0) {
    ::kill(child, SIGKILL);
    reapLater(child);
    return ETIMEDOUT;
  }
  if (ended != child || !WIFEXITED(status)) return ECHILD;
  answer = WEXITSTATUS(status) == kOtherError ? EIO : WEXITSTATUS(status);
  return 0;
}

}  // namespace riduve::posix

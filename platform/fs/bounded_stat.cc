#include "platform/fs/bounded_stat.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

int openProcessDescriptor(pid_t process) { return static_cast<int>(::syscall(SYS_pidfd_open, process, 0)); }

int statWithin(const std::filesystem::path& path, std::chrono::milliseconds limit, int& answer) {
  const char* const name = path.c_str();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const pid_t child = ::fork();
  if (child < 0) return errno;
  if (child == 0) {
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
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return ETIMEDOUT;
  }
  if (ended != child || !WIFEXITED(status)) return ECHILD;
  answer = WEXITSTATUS(status) == kOtherError ? EIO : WEXITSTATUS(status);
  return 0;
}

}  // namespace riduve::posix

#include "platform/fs/bounded_ask.h"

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

// Reaps `child`, killed but not yet ended, once it ends. The wait is a
// thread's own, detached: nothing can cancel a waitpid, and neither the
// caller nor the process's end may be held by it. Without a thread the
// child is reaped as this process ends.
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

BoundedAsk::BoundedAsk(const Question& question) {
  child_ = ::fork();
  if (child_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (child_ == 0) {
    // The child holds none of the caller's descriptors: one held up by the
    // mount would otherwise keep what they hold (a lock, the writing end
    // of a pipe, a FUSE device) for as long as the mount does not answer.
    if (::close_range(0, ~0U, 0) != 0) {
      rlimit descriptors{};
      if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0) {
        for (rlim_t fd = 0; fd < descriptors.rlim_cur; ++fd) ::close(static_cast<int>(fd));
      }
    }
    const int answer = question();
    ::_exit(answer >= 0 && answer < kOtherError ? answer : kOtherError);
  }
  process_ = FileDescriptor(openProcessDescriptor(child_));
}

BoundedAsk::~BoundedAsk() {
  if (answer_) return;
  ::kill(child_, SIGKILL);
  reapLater(child_);
}

std::optional<int> BoundedAsk::answerWithin(std::chrono::milliseconds limit) {
  if (answer_) return answer_;
  awaitEnd(child_, process_, std::chrono::steady_clock::now() + limit);
  int status = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(child_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (ended == 0) return std::nullopt;
  if (ended != child_ || !WIFEXITED(status)) {
    answer_ = ECHILD;
  } else {
    answer_ = WEXITSTATUS(status) == kOtherError ? EIO : WEXITSTATUS(status);
  }
  return answer_;
}

int statWithin(const std::filesystem::path& path, std::chrono::milliseconds limit, int& answer) {
  const char* const name = path.c_str();
  try {
    BoundedAsk asking([name] {
      struct stat status {};
      return ::stat(name, &status) == 0 ? 0 : errno;
    });
    const std::optional<int> answered = asking.answerWithin(limit);
    if (!answered) return ETIMEDOUT;
    if (*answered == ECHILD) return ECHILD;
    answer = *answered;
    return 0;
  } catch (const std::system_error& failure) {
    return failure.code().value();
  }
}

}  // namespace riduve::posix

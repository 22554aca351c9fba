#include "app/status/sidebar_agent_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/fs/file_descriptor.h"
#include "shared/foundation/posix_error.h"

extern char** environ;

namespace riduve {

namespace {

// The program file process `pid` runs, empty when it cannot be read (the
// process ended meanwhile, or it is not ours to inspect).
std::filesystem::path programOf(const char* pid) {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink(std::string("/proc/") + pid + "/exe", error);
  return error ? std::filesystem::path() : program;
}

// Whether process `pid` belongs to this user.
bool ownProcess(const char* pid) {
  struct stat st {};
  return ::stat((std::string("/proc/") + pid).c_str(), &st) == 0 && st.st_uid == ::getuid();
}

}  // namespace

std::vector<pid_t> runningSidebarAgents(const std::filesystem::path& program) {
  std::vector<pid_t> found;
  std::error_code error;
  const std::filesystem::path wanted = std::filesystem::weakly_canonical(program, error);
  if (error) return found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    if (!ownProcess(entry->d_name) || programOf(entry->d_name) != wanted) continue;
    found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

void startSidebarAgent(const std::filesystem::path& program) {
  if (!runningSidebarAgents(program).empty()) return;
  std::string path = program.string();
  // Checked here: once forked, a failing start is nobody's to report.
  if (::access(path.c_str(), X_OK) != 0) throw PosixError(errno, "sidebar agent program");
  char* argv[] = {path.data(), nullptr};
  // A child that starts the agent and ends at once: the agent, orphaned,
  // is not left to this process to reap. Only async-signal-safe calls
  // between fork and exec.
  const pid_t child = ::fork();
  if (child < 0) throw PosixError(errno, "fork");
  if (child == 0) {
    ::setsid();
    const pid_t agent = ::fork();
    if (agent == 0) {
      ::execve(path.c_str(), argv, environ);
      ::_exit(127);
    }
    ::_exit(agent < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw PosixError(errno, "waitpid");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw PosixError(EAGAIN, "start sidebar agent");
}

bool stopSidebarAgents(const std::filesystem::path& program, std::chrono::milliseconds wait) {
  // Process descriptors: a pid reused meanwhile by another process is
  // never signalled.
  std::vector<posix::FileDescriptor> agents;
  for (const pid_t pid : runningSidebarAgents(program)) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) agents.emplace_back(fd);
  }
  for (const posix::FileDescriptor& agent : agents) {
    ::syscall(SYS_pidfd_send_signal, agent.get(), SIGTERM, nullptr, 0);
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (const posix::FileDescriptor& agent : agents) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{agent.get(), POLLIN, 0};
      const int result = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (result < 0 && errno == EINTR) continue;
      if (result <= 0) return false;
      break;
    }
  }
  return true;
}

}  // namespace riduve

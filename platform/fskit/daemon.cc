#include "platform/fskit/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fs/error_number.h"
#include "platform/fs/file_descriptor.h"

#include "platform/fskit/fuse_connection.h"
#include "platform/fskit/fuse_session.h"
#include "platform/log/log.h"

namespace riduve::fskit {
namespace {

const Logger& daemonLog() {
  static const Logger logger("Riduve", "daemon");
  return logger;
}

// The options of a list, split at unescaped commas, escapes undone.
std::vector<std::string> splitOptions(std::string_view list) {
  std::vector<std::string> options(1);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == '\\' && i + 1 < list.size()) {
      options.back().push_back(list[++i]);
    } else if (list[i] == ',') {
      options.emplace_back();
    } else {
      options.back().push_back(list[i]);
    }
  }
  return options;
}

void redirectToNull(bool input = true) {
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  if (input) dup2(null, STDIN_FILENO);
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  close(null);
}

void report(int fd, int status) {
  const unsigned char byte = static_cast<unsigned char>(status);
  while (write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

// What the guard is told on its standard input, a line each.
constexpr std::string_view kGuardConnection = "connection ";
constexpr std::string_view kGuardEnded = "ended";
// Sent to the guard when the daemon's main thread ends.
constexpr int kGuardSignal = SIGUSR1;

// A daemon that dies (killed, crashed) while one of its threads waits in
// the kernel for a request only the daemon could answer (an invalidation
// waiting for a page being read or written back) does not end: that
// thread never leaves its wait, so the device stays open, the connection
// with it, and every process touching the volume waits too. The guard, a
// process of its own started before anything else, learns the daemon's
// connection and ends it when the daemon's main thread ends without
// saying that serving ended in order (see abortFuseConnection for how);
// the kernel then fails the waiting requests, the last thread ends and the
// mount is taken away.
class ConnectionGuard {
 public:
  // Starts the guard; call while this is the only thread. A guard that
  // cannot start is logged, and serving goes on without one.
  ConnectionGuard(const char* program, const std::filesystem::path& mountPoint) {
    int commands[2];
    if (pipe2(commands, O_CLOEXEC) != 0) {
      daemonLog().error("No connection guard: %s", std::strerror(errno));
      return;
    }
    const pid_t daemon = getpid();
    const std::string point = mountPoint.string();
    const pid_t child = fork();
    if (child == 0) {
      sigset_t death;
      sigemptyset(&death);
      sigaddset(&death, kGuardSignal);
      sigprocmask(SIG_BLOCK, &death, nullptr);
      // Gone already: nothing was mounted.
      if (prctl(PR_SET_PDEATHSIG, kGuardSignal) != 0 || getppid() != daemon) _exit(0);
      // Out of the daemon's process group, so a signal to the group
      // leaves it to act.
      setpgid(0, 0);
      if (dup2(commands[0], STDIN_FILENO) < 0) _exit(0);
      redirectToNull(false);
      close_range(STDERR_FILENO + 1, ~0U, 0);
      const char* argv[] = {program, "--guard", point.c_str(), nullptr};
      execv("/proc/self/exe", const_cast<char* const*>(argv));
      _exit(127);
    }
    close(commands[0]);
    if (child < 0) {
      daemonLog().error("No connection guard: %s", std::strerror(errno));
      close(commands[1]);
      return;
    }
    commands_ = posix::FileDescriptor(commands[1]);
  }

  // The volume is mounted on `connection`.
  void watch(std::uint64_t connection) { tell(std::string(kGuardConnection) + std::to_string(connection)); }
  // Serving ended in order: the connection is closed.
  void ended() { tell(std::string(kGuardEnded)); }

 private:
  void tell(const std::string& line) {
    if (!commands_.valid()) return;
    const std::string text = line + "\n";
    while (write(commands_.get(), text.data(), text.size()) < 0 && errno == EINTR) {
    }
  }

  posix::FileDescriptor commands_;
};

// The guard's own loop (see ConnectionGuard); its commands come on the
// standard input.
int guardConnection(const std::filesystem::path& mountPoint) {
  sigset_t death;
  sigemptyset(&death);
  sigaddset(&death, kGuardSignal);
  sigprocmask(SIG_BLOCK, &death, nullptr);
  const posix::FileDescriptor signals(signalfd(-1, &death, SFD_CLOEXEC));
  if (!signals.valid()) return errno;
  std::optional<std::uint64_t> connection;
  std::string received;
  for (;;) {
    pollfd ready[] = {{STDIN_FILENO, POLLIN, 0}, {signals.get(), POLLIN, 0}};
    if (poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // What the daemon said before its end is read first.
    if (ready[0].revents != 0) {
      char chunk[256];
      const ssize_t count = read(STDIN_FILENO, chunk, sizeof chunk);
      if (count < 0 && errno == EINTR) continue;
      // Every descriptor of the daemon is closed, its connection with them.
      if (count <= 0) return 0;
      received.append(chunk, static_cast<std::size_t>(count));
      for (std::size_t end; (end = received.find('\n')) != std::string::npos; received.erase(0, end + 1)) {
        const std::string_view line(received.data(), end);
        if (line == kGuardEnded) return 0;
        if (line.starts_with(kGuardConnection)) {
          connection = std::strtoull(std::string(line.substr(kGuardConnection.size())).c_str(), nullptr, 10);
        }
      }
      continue;
    }
    // Without a connection nothing was mounted (the daemon logged why).
    if (!connection) return 0;
    const ConnectionAbort abort = abortFuseConnection(*connection, mountPoint);
    if (abort.ended) {
      daemonLog().error("The daemon serving %s ended without unmounting: its connection was ended",
                        mountPoint.c_str());
    } else {
      daemonLog().error("The daemon serving %s ended without unmounting, and its connection could not be ended: %s. "
                        "Programs waiting on the volume wait until an administrator ends it: umount -f %s",
                        mountPoint.c_str(), abort.why.c_str(), mountPoint.c_str());
    }
    return 0;
  }
}

// The detached daemon: loads, mounts, tells the launcher, serves.
[[noreturn]] void serveDetached(const char* program, const DaemonArguments& arguments, UnaryFileSystem& fileSystem,
                                int readiness) {
  int status = 0;
  // First, before any thread: a fork copies only the forking one.
  ConnectionGuard guard(program, arguments.mountPoint);
  try {
    // First, while this is the only thread: every thread started from here
    // on inherits the blocked stop signals, so none is delivered to a
    // thread (ending the process) and the session's watch reads each one,
    // also one sent while the resource loads.
    blockStopSignals();
    setsid();
    {
      // Mounted before the resource loads, while this is still the only
      // thread: the mount forks (fusermount3), and the forked child
      // allocates before it runs the helper, which would wait forever for
      // an allocator lock a thread of the volume held at that moment. The
      // kernel holds every request until the loop below answers its first.
      FuseSession session(MountOptions{arguments.resource.path, arguments.subtype});
      session.mount(arguments.mountPoint);
      if (const std::optional<std::uint64_t> connection = fuseConnectionAt(arguments.mountPoint)) {
        guard.watch(*connection);
      } else {
        daemonLog().error("No connection guard: the mount table does not show the volume at %s",
                          arguments.mountPoint.c_str());
      }
      session.attach(fileSystem.loadResource(arguments.resource));
      // Before the launcher hears of the mount: a stop asked for right after
      // it (or while the resource loaded) still unmounts and unloads in order.
      session.stopOnSignals();
      report(readiness, 0);
      close(readiness);
      // The number may now name another file; nothing more goes there.
      readiness = -1;
      redirectToNull();
      status = session.serve(true);
    }
    guard.ended();
    fileSystem.unloadResource(arguments.resource);
  } catch (...) {
    status = exitStatusOf(std::current_exception());
    try {
      throw;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "riduve-fs: %s\n", error.what());
      daemonLog().error("Volume not served: %s", error.what());
    } catch (...) {
    }
    if (readiness >= 0) report(readiness, status);
  }
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

std::optional<std::string> optionValue(std::string_view list, std::string_view key) {
  std::optional<std::string> found;
  for (const std::string& option : splitOptions(list)) {
    const std::size_t equals = option.find('=');
    if (equals != std::string::npos && std::string_view(option).substr(0, equals) == key) {
      found = option.substr(equals + 1);
    }
  }
  return found;
}

std::optional<DaemonArguments> parseDaemonArguments(int argc, const char* const* argv) {
  DaemonArguments arguments;
  if (argc == 3 && std::string_view(argv[1]) == "--probe") {
    arguments.probe = true;
    arguments.resource.path = argv[2];
    return arguments;
  }
  if (argc == 3 && std::string_view(argv[1]) == "--guard") {
    arguments.guard = true;
    arguments.mountPoint = argv[2];
    return arguments;
  }
  if (argc != 4 || std::string_view(argv[2]) != "-o") return std::nullopt;
  const std::optional<std::string> source = optionValue(argv[3], "fsname");
  const std::optional<std::string> subtype = optionValue(argv[3], "subtype");
  if (!source || source->empty() || !subtype || subtype->empty()) return std::nullopt;
  arguments.mountPoint = argv[1];
  arguments.resource.path = *source;
  arguments.subtype = *subtype;
  return arguments;
}

int exitStatusOf(const std::exception_ptr& error) {
  const int code = posix::errorNumberOf(error);
  return code < 256 ? code : EIO;
}

int daemonMain(int argc, const char* const* argv, UnaryFileSystem& fileSystem) {
  const std::optional<DaemonArguments> arguments = parseDaemonArguments(argc, argv);
  if (!arguments) {
    std::fprintf(stderr, "usage: %s --probe <resource> | <mount point> -o fsname=<resource>,subtype=<type>\n",
                 argc > 0 ? argv[0] : "riduve-fs");
    return EINVAL;
  }
  if (arguments->guard) return guardConnection(arguments->mountPoint);
  if (arguments->probe) {
    try {
      fileSystem.probeResource(arguments->resource);
      return 0;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s: resource not usable: %s\n", argv[0], error.what());
      return exitStatusOf(std::current_exception());
    }
  }
  // Detach before anything starts a thread: only the forking thread
  // survives a fork.
  int readiness[2];
  if (pipe2(readiness, O_CLOEXEC) != 0) return errno;
  const pid_t child = fork();
  if (child < 0) return errno;
  if (child == 0) {
    close(readiness[0]);
    serveDetached(argv[0], *arguments, fileSystem, readiness[1]);
  }
  close(readiness[1]);
  unsigned char status = EIO;  // the daemon ended without a word
  ssize_t count;
  while ((count = read(readiness[0], &status, 1)) < 0 && errno == EINTR) {
  }
  close(readiness[0]);
  return count == 1 ? status : EIO;
}

}  // namespace riduve::fskit

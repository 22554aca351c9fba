#include "platform/fskit/daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fs/bounded_ask.h"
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

// What the guard is told on its standard input, a message each (a
// sequenced-packet socket keeps them apart, and each with the descriptor
// it carries).
constexpr std::string_view kGuardConnection = "connection ";
constexpr std::string_view kGuardProcess = "process";  // carries the daemon's process descriptor
constexpr std::string_view kGuardHelper = "helper";    // carries the unmount helper's socket
constexpr std::string_view kGuardEnded = "ended";
// Sent to the guard when the daemon's main thread ends.
constexpr int kGuardSignal = SIGUSR1;

// Which open file a descriptor names, so that one closed and another opened
// under the same number is not taken for the first.
struct OpenFile {
  int descriptor;
  dev_t device;
  ino_t inode;
  bool operator==(const OpenFile&) const = default;
};

std::vector<OpenFile> openFiles() {
  std::vector<OpenFile> files;
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return files;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    const int descriptor = std::atoi(entry->d_name);
    struct stat st {};
    if (descriptor == dirfd(directory) || fstat(descriptor, &st) != 0) continue;
    files.push_back({descriptor, st.st_dev, st.st_ino});
  }
  closedir(directory);
  return files;
}

// The socket to its unmount helper that a mount opened since `before`, or
// -1. With auto_unmount, libfuse starts fusermount3, which takes the mount
// away once every copy of that socket is closed, and only where the volume
// then answers that its connection is gone (ENOTCONN). A look at the volume
// already under way when the connection ends is answered otherwise
// (ECONNABORTED), and the helper leaves the mount. libfuse does not name
// the socket: it is the one socket the mount opened.
int unmountHelperSocket(const std::vector<OpenFile>& before) {
  int found = -1;
  for (const OpenFile& file : openFiles()) {
    struct stat st {};
    if (std::find(before.begin(), before.end(), file) != before.end() || fstat(file.descriptor, &st) != 0 ||
        !S_ISSOCK(st.st_mode)) {
      continue;
    }
    if (found >= 0) return -1;
    found = file.descriptor;
  }
  return found;
}

// A daemon that dies (killed, crashed) while one of its threads waits in
// the kernel for a request only the daemon could answer (an invalidation
// waiting for a page being read or written back) does not end: that
// thread never leaves its wait, so the device stays open, the connection
// with it, and every process touching the volume waits too. The guard, a
// process of its own started before anything else, learns the daemon's
// connection and ends it when the daemon ends without saying that serving
// ended in order (see abortFuseConnection for how); the kernel then fails
// the waiting requests, and the last thread ends.
//
// The guard also holds a copy of the socket to the mount's unmount helper
// (see unmountHelperSocket) until the connection has ended: the helper
// wakes only then, and finds the connection gone. Without it the helper
// could wake as the daemon's socket closes, before the daemon's device
// does (the kernel closes a dying process's files in an order of its own),
// look at the volume, have that look aborted as the connection ends, and
// leave the mount behind.
//
// The guard names the connection by its number, which the next mount at
// the same place may be given once this one is gone: whoever mounts there
// again awaits the guard's end first.
class ConnectionGuard {
 public:
  // Starts the guard; call while this is the only thread. A guard that
  // cannot start is logged, and serving goes on without one.
  ConnectionGuard(const char* program, const std::filesystem::path& mountPoint) {
    int commands[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, commands) != 0) {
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

  // The volume is mounted on `connection`; `helper` is the socket to its
  // unmount helper, or -1.
  void watch(std::uint64_t connection, int helper) {
    tell(std::string(kGuardConnection) + std::to_string(connection));
    const posix::FileDescriptor self(posix::openProcessDescriptor(getpid()));
    if (self.valid()) tell(std::string(kGuardProcess), self.get());
    if (helper >= 0) tell(std::string(kGuardHelper), helper);
  }
  // Serving ended in order: the connection is closed.
  void ended() { tell(std::string(kGuardEnded)); }

 private:
  void tell(const std::string& word, int descriptor = -1) {
    if (!commands_.valid()) return;
    iovec text{const_cast<char*>(word.data()), word.size()};
    msghdr message{};
    message.msg_iov = &text;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (descriptor >= 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* rights = CMSG_FIRSTHDR(&message);
      rights->cmsg_level = SOL_SOCKET;
      rights->cmsg_type = SCM_RIGHTS;
      rights->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(rights), &descriptor, sizeof(int));
    }
    // A guard that is gone must not end the daemon with SIGPIPE.
    while (sendmsg(commands_.get(), &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
  }

  posix::FileDescriptor commands_;
};

// One message from the daemon: its text and the descriptor it carried.
// `size` is 0 once every copy of the daemon's end is closed, -1 on a
// failure (errno set).
struct GuardMessage {
  ssize_t size = -1;
  std::string text;
  posix::FileDescriptor descriptor;
};

GuardMessage receiveFromDaemon() {
  GuardMessage received;
  char text[256];
  iovec data{text, sizeof text};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  received.size = recvmsg(STDIN_FILENO, &message, MSG_CMSG_CLOEXEC);
  if (received.size > 0) received.text.assign(text, static_cast<std::size_t>(received.size));
  for (cmsghdr* rights = CMSG_FIRSTHDR(&message); received.size >= 0 && rights != nullptr;
       rights = CMSG_NXTHDR(&message, rights)) {
    if (rights->cmsg_level != SOL_SOCKET || rights->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (rights->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int descriptor = -1;
      std::memcpy(&descriptor, CMSG_DATA(rights) + i * sizeof(int), sizeof(int));
      // One is kept; any other is closed with its wrapper.
      posix::FileDescriptor owned(descriptor);
      if (!received.descriptor.valid()) received.descriptor = std::move(owned);
    }
  }
  return received;
}

// Waits until `process` has ended, all its files closed; without a process
// descriptor, until the daemon's end of the guard's socket is closed.
void awaitDaemonsEnd(const posix::FileDescriptor& process) {
  for (;;) {
    if (process.valid()) {
      pollfd ended{process.get(), POLLIN, 0};
      if (poll(&ended, 1, -1) >= 0 || errno != EINTR) return;
      continue;
    }
    const GuardMessage message = receiveFromDaemon();
    if (message.size == 0 || (message.size < 0 && errno != EINTR)) return;
  }
}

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
  posix::FileDescriptor daemon;  // the daemon's process descriptor
  // Closed last, as this process ends: the helper then takes the mount away.
  posix::FileDescriptor helper;
  // Its descriptors are being closed, so none of its threads still waits.
  bool closing = false;
  for (;;) {
    pollfd ready[] = {{STDIN_FILENO, POLLIN, 0}, {signals.get(), POLLIN, 0}};
    if (poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // What the daemon said before its end is read first.
    if (ready[0].revents != 0) {
      GuardMessage message = receiveFromDaemon();
      if (message.size < 0 && errno == EINTR) continue;
      // Every descriptor of the daemon is being closed: it ends.
      if (message.size <= 0) {
        closing = true;
        break;
      }
      if (message.text == kGuardEnded) return 0;
      if (message.text.starts_with(kGuardConnection)) {
        connection = std::strtoull(message.text.c_str() + kGuardConnection.size(), nullptr, 10);
      } else if (message.text == kGuardProcess) {
        daemon = std::move(message.descriptor);
      } else if (message.text == kGuardHelper) {
        helper = std::move(message.descriptor);
      }
      continue;
    }
    // The daemon's main thread ended.
    break;
  }
  // Without a connection nothing was mounted (the daemon logged why).
  if (!connection) return 0;
  // Ended here whatever still holds it open: a thread of the daemon that
  // waits in the kernel, or the daemon's device not yet closed while its
  // other files are. Only then may the helper look.
  const ConnectionAbort abort = abortFuseConnection(*connection, mountPoint);
  pollfd running{daemon.get(), POLLIN, 0};
  const bool stuck = !closing && (!daemon.valid() || poll(&running, 1, 0) == 0);
  if (abort.ended) {
    daemonLog().error("The daemon serving %s ended without unmounting: its connection was ended",
                      mountPoint.c_str());
  } else if (stuck) {
    daemonLog().error("The daemon serving %s ended without unmounting, and its connection could not be ended: %s. "
                      "Programs waiting on the volume wait until an administrator ends it: umount -f %s",
                      mountPoint.c_str(), abort.why.c_str(), mountPoint.c_str());
  } else {
    // Its device closes with its other files, and the connection with it.
    daemonLog().error("The daemon serving %s ended without unmounting", mountPoint.c_str());
  }
  // The daemon's device is closed once all of it has ended. A daemon that
  // cannot end keeps the guard waiting, which keeps nothing more: its own
  // copy of the helper's socket holds the helper as well.
  awaitDaemonsEnd(daemon);
  return 0;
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
      const std::vector<OpenFile> beforeMount = openFiles();
      session.mount(arguments.mountPoint);
      const int helper = unmountHelperSocket(beforeMount);
      // libfuse leaves it inheritable: a program this daemon started would
      // keep the helper waiting for as long as it ran. The guard has a copy.
      if (helper >= 0) fcntl(helper, F_SETFD, FD_CLOEXEC);
      if (const std::optional<std::uint64_t> connection = fuseConnectionAt(arguments.mountPoint)) {
        guard.watch(*connection, helper);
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
    // A session made was unmounted in order as the failure left its scope.
    guard.ended();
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

#include "platform/fskit/daemon.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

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

void redirectToNull() {
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  dup2(null, STDIN_FILENO);
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  close(null);
}

void report(int fd, int status) {
  const unsigned char byte = static_cast<unsigned char>(status);
  while (write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

// The detached daemon: loads, mounts, tells the launcher, serves.
[[noreturn]] void serveDetached(const DaemonArguments& arguments, UnaryFileSystem& fileSystem, int readiness) {
  int status = 0;
  try {
    // First, while this is the only thread: every thread started from here
    // on inherits the blocked stop signals, so none is delivered to a
    // thread (ending the process) and the session's watch reads each one,
    // also one sent while the resource loads.
    blockStopSignals();
    setsid();
    std::shared_ptr<Volume> volume = fileSystem.loadResource(arguments.resource);
    {
      FuseSession session(volume, MountOptions{arguments.resource.path, arguments.subtype});
      // Before the mount: a stop asked for right after the launcher hears
      // of it still unmounts and unloads in order.
      session.stopOnSignals();
      session.mount(arguments.mountPoint);
      report(readiness, 0);
      close(readiness);
      // The number may now name another file; nothing more goes there.
      readiness = -1;
      redirectToNull();
      status = session.serve(true);
    }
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
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& failure) {
    const auto& category = failure.code().category();
    const int value = failure.code().value();
    if ((category == std::generic_category() || category == std::system_category()) && value > 0 && value < 256) {
      return value;
    }
  } catch (...) {
  }
  return EIO;
}

int daemonMain(int argc, const char* const* argv, UnaryFileSystem& fileSystem) {
  const std::optional<DaemonArguments> arguments = parseDaemonArguments(argc, argv);
  if (!arguments) {
    std::fprintf(stderr, "usage: %s --probe <resource> | <mount point> -o fsname=<resource>,subtype=<type>\n",
                 argc > 0 ? argv[0] : "riduve-fs");
    return EINVAL;
  }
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
    serveDetached(*arguments, fileSystem, readiness[1]);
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

#include "app/mount/fskit_mount.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <string_view>
#include <system_error>
#include <vector>

#include "shared/fs/mount_table.h"
#include "platform/bundle/app_group.h"
#include "platform/fs/bounded_ask.h"
#include "platform/fs/file_descriptor.h"
#include "platform/fs/resolved_path.h"
#include "platform/fskit/fuse_connection.h"
#include "platform/fskit/fuse_session.h"
#include "platform/log/log.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/update_failure.h"
#include "shared/fs/volume_name.h"
#include "platform/runtime/main_actor.h"

extern char** environ;

namespace riduve {
namespace {

// The check of the file-system type name.
constexpr std::string_view kMountUnit = "NativeFSMount";
constexpr unsigned kTypeNameLine = 110;

constexpr std::string_view kResourceName = "fskit-resource.json";

using Stage = NativeUpdateFailure::Stage;

const Logger& log(const Bundle& bundle) {
  static const Logger logger(bundle.identifier().value_or("Riduve"), "filesystem");
  return logger;
}

// The POSIX error of `code` when the system defines that number, else EIO.
PosixError posixErrorOf(int code, const char* call) {
  return PosixError(code > 0 && strerrorname_np(code) != nullptr ? code : EIO, call);
}

[[noreturn]] void throwFromErrno(const char* call) { throw posixErrorOf(errno, call); }

// Nobody listens on the control socket: no daemon is running.
class NoDaemon : public PosixError {
 public:
  using PosixError::PosixError;
};

void waitForExit(std::vector<posix::FileDescriptor>& processes, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (posix::FileDescriptor& process : processes) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd fd{process.get(), POLLIN, 0};
      const int ready = poll(&fd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      break;
    }
  }
}

// A mount whose daemon ended without unmounting answers ENOTCONN. A
// daemon that lives but does not answer would hold the asking thread for
// as long as it does not: a mount with no answer within the limit has a
// daemon.
bool isStale(const std::filesystem::path& mountPoint) {
  int answer = 0;
  const int asked = posix::statWithin(mountPoint, FSKitMount::kStaleCheckWait, answer);
  if (asked == ETIMEDOUT || asked == ECHILD) return false;
  if (asked != 0) throw posixErrorOf(asked, "fork");
  return answer == ENOTCONN;
}

// The text of /proc/PID/`name`, empty when it cannot be read. Any process
// may end while /proc is scanned, and reading a file of one that is ending
// fails (ESRCH): that must not fail the scan.
std::string procText(pid_t pid, const char* name) {
  const posix::FileDescriptor file(open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!file.valid()) return text;
  char chunk[4096];
  ssize_t got = 0;
  while ((got = read(file.get(), chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(got));
  if (got < 0) text.clear();
  return text;
}

}  // namespace

namespace {

// The running processes whose command line `accepts` takes.
template <class Accepts>
std::vector<pid_t> processesWhose(Accepts accepts) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string cmdline = procText(static_cast<pid_t>(pid), "cmdline");
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < cmdline.size()) {
      const std::size_t stop = std::min(cmdline.find('\0', start), cmdline.size());
      arguments.push_back(cmdline.substr(start, stop - start));
      start = stop + 1;
    }
    if (!arguments.empty() && accepts(arguments)) found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}

bool runs(const std::vector<std::string>& arguments, const std::filesystem::path& program) {
  return std::filesystem::path(arguments[0]).filename() == program.filename();
}

// The processes of `daemon`'s file name whose first argument is
// `mountPoint`.
std::vector<pid_t> processesServing(const std::filesystem::path& daemon, const std::filesystem::path& mountPoint) {
  return processesWhose([&](const std::vector<std::string>& arguments) {
    return runs(arguments, daemon) && arguments.size() >= 2 && arguments[1] == mountPoint.string();
  });
}

// The processes of a mount of `daemon` at `mountPoint`: its daemons, their
// connection guards ("riduve-fs --guard POINT") and the unmount helper
// libfuse starts ("fusermount3 ... -- POINT"). Once a daemon has ended
// without unmounting, its guard ends the connection the mount had, by the
// connection's number, and then the helper, woken as the guard ends, takes
// away whatever mount it finds there not answering.
std::vector<pid_t> processesOfMount(const std::filesystem::path& daemon, const std::filesystem::path& mountPoint) {
  const std::string point = mountPoint.string();
  return processesWhose([&](const std::vector<std::string>& arguments) {
    const std::size_t count = arguments.size();
    if (runs(arguments, daemon)) {
      return (count >= 2 && arguments[1] == point) || (count == 3 && arguments[1] == "--guard" && arguments[2] == point);
    }
    return runs(arguments, "fusermount3") && count >= 3 && arguments[count - 2] == "--" && arguments.back() == point;
  });
}

std::vector<posix::FileDescriptor> processDescriptors(const std::vector<pid_t>& processes) {
  std::vector<posix::FileDescriptor> found;
  for (const pid_t pid : processes) {
    const int fd = posix::openProcessDescriptor(pid);
    if (fd >= 0) found.emplace_back(fd);
  }
  return found;
}

// The fields of a /proc/PID/stat text after the command name in
// parentheses (which may hold any character): state, parent, ...
std::string_view statFields(std::string_view stat) {
  const std::size_t name = stat.rfind(')');
  if (name == std::string_view::npos || name + 2 >= stat.size()) return {};
  return stat.substr(name + 2);
}

// The process that traces `pid` (a debugger), 0 when none.
pid_t tracerOf(pid_t pid) {
  const std::string status = procText(pid, "status");
  const std::size_t at = status.find("\nTracerPid:");
  if (at == std::string::npos) return 0;
  return static_cast<pid_t>(std::strtol(status.c_str() + at + std::strlen("\nTracerPid:"), nullptr, 10));
}

// Whether process `pid` is stopped: its state is T (a stop signal), or t
// (a tracer's stop) by a tracer that is not its own child. A sanitized
// build checks for leaks as it ends by tracing itself from a child it
// made: that daemon is ending, not stopped.
bool isStopped(pid_t pid) {
  const std::string stat = procText(pid, "stat");
  const std::string_view fields = statFields(stat);
  if (fields.empty()) return false;
  if (fields[0] == 'T') return true;
  if (fields[0] != 't') return false;
  const pid_t tracer = tracerOf(pid);
  if (tracer <= 0) return true;
  const std::string tracerStat = procText(tracer, "stat");
  const std::string_view tracerFields = statFields(tracerStat);
  // "t PPID ...": the tracer's parent follows its state.
  if (tracerFields.size() < 3) return true;
  return std::strtol(std::string(tracerFields.substr(2)).c_str(), nullptr, 10) != pid;
}

}  // namespace

// Opened as process descriptors, so that their end can be waited for
// though they are not our children.
std::vector<posix::FileDescriptor> daemonsServing(const std::filesystem::path& daemon,
                                                  const std::filesystem::path& mountPoint) {
  return processDescriptors(processesServing(daemon, mountPoint));
}

std::optional<pid_t> stoppedDaemonServing(const std::filesystem::path& daemon,
                                          const std::filesystem::path& mountPoint) {
  for (const pid_t pid : processesServing(daemon, mountPoint)) {
    if (isStopped(pid)) return pid;
  }
  return std::nullopt;
}

namespace {

std::uint64_t pendingCount(const nlohmann::json& status) {
  const auto found = status.find("pendingCount");
  if (found == status.end() || !found->is_number_unsigned()) throw NativeFailure::invalidInput();
  return found->get<std::uint64_t>();
}

}  // namespace

FSKitMount::FSKitMount(const NativeRun& run, FSKitMountHooks& hooks, Configuration configuration)
    : run_(run),
      hooks_(hooks),
      configuration_(std::move(configuration)),
      bundle_(configuration_.bundle ? configuration_.bundle : Bundle::main()) {}

FSKitMount::FSKitMount(const NativeRun& run, FSKitMountHooks& hooks) : FSKitMount(run, hooks, Configuration()) {}

std::string FSKitMount::typeName() const { return bundle_->string("RiduveNativeShortName").value_or(""); }

std::filesystem::path FSKitMount::daemonPath() const {
  if (!configuration_.daemon.empty()) return configuration_.daemon;
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return self.parent_path() / "riduve-fs";
}

std::filesystem::path FSKitMount::socketPath() const {
  const std::optional<std::string> group = bundle_->string("RiduveGroup");
  const std::optional<std::filesystem::path> container = group ? appGroupContainer(*group) : std::nullopt;
  if (!container) throw PosixError(EINVAL, "app-group container");
  return *container / kControlSocketName;
}

std::optional<std::filesystem::path> FSKitMount::mountedVolume(const Uuid& installationID) {
  mainActor::enterOffMainActor("mount manager");
  const std::string type = typeName();
  if (type.empty()) throw NativeFailure::validation(kMountUnit, kTypeNameLine);
  const std::filesystem::path resource = run_.stateDirectory(installationID, false) / kResourceName;
  return findMount(readMountTable(configuration_.mountTable), "fuse." + type, resource);
}

std::filesystem::path FSKitMount::mount(const Uuid& installationID) {
  mainActor::enterOffMainActor("mount manager");
  std::promise<std::filesystem::path> outcome;
  std::shared_future<std::filesystem::path> joined;
  {
    std::lock_guard lock(mutex_);
    if (const auto running = inFlight_.find(installationID); running != inFlight_.end()) {
      joined = running->second;
    } else {
      inFlight_.emplace(installationID, outcome.get_future().share());
    }
  }
  if (joined.valid()) return joined.get();
  std::shared_future<std::filesystem::path> mine;
  {
    std::lock_guard lock(mutex_);
    mine = inFlight_.at(installationID);
  }
  try {
    outcome.set_value(mountTask(installationID));
  } catch (...) {
    outcome.set_exception(std::current_exception());
  }
  {
    std::lock_guard lock(mutex_);
    inFlight_.erase(installationID);
  }
  return mine.get();
}

std::filesystem::path FSKitMount::mountTask(const Uuid& installationID) {
  if (std::optional<std::filesystem::path> mounted = mountedVolume(installationID)) {
    if (!isStale(*mounted)) return *mounted;
    // Its daemon ended without unmounting: nobody will serve it again.
    // The ends of its daemon, guard and unmount helper are awaited first:
    // each acts on what it finds at the mount point, and the next mount
    // there may be given the number of the connection the guard ends.
    std::vector<posix::FileDescriptor> left = processDescriptors(processesOfMount(daemonPath(), *mounted));
    waitForExit(left, kDaemonExitWait);
    if (mountedVolume(installationID) == mounted && isStale(*mounted)) {
      log(*bundle_).notice("Mount left by an ended daemon taken away");
      try {
        fskit::unmountFuse(*mounted, true);
      } catch (const std::system_error&) {
        // The daemon's unmount helper may take it away first, between the
        // look above and this unmount: only a mount still there is a
        // failure.
        if (mountedVolume(installationID) == mounted) throw;
      }
    }
  }
  installedModule();
  const std::filesystem::path resource = hooks_.bindResource(installationID);
  const std::filesystem::path mountPoint = preparedMountPoint();
  startDaemon(mountPoint, resource);
  return confirm(installationID, mountPoint);
}

std::filesystem::path FSKitMount::confirm(const Uuid& installationID, const std::filesystem::path& expected) {
  std::optional<std::filesystem::path> found;
  try {
    found = mountedVolume(installationID);
  } catch (...) {
    const std::exception_ptr first = std::current_exception();
    if (!mountedVolume(installationID)) throw MountDisappeared();  // a failing retry throws its own error
    std::rethrow_exception(first);
  }
  if (!found) throw MountDisappeared();
  if (found->lexically_normal() != expected.lexically_normal()) throw NativeFailure::uncertain();
  return *found;
}

std::filesystem::path FSKitMount::preparedMountPoint() const {
  const std::string name = volumeName(*bundle_);
  // The name becomes one component of a path in the home directory: it may
  // not climb out of it or name the home directory itself.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw NativeFailure::invalidInput();
  }
  std::filesystem::path home = configuration_.home;
  if (home.empty()) {
    const char* variable = std::getenv("HOME");
    if (variable == nullptr || variable[0] != '/') throw NativeFailure::unavailable();
    home = variable;
  }
  // The mount table shows the mount point with its links resolved.
  const std::filesystem::path mountPoint = posix::resolvedPath(home) / name;
  if (::mkdir(mountPoint.c_str(), 0700) == 0) return mountPoint;
  if (errno != EEXIST) throwFromErrno("mkdir mount point");
  struct stat st {};
  if (lstat(mountPoint.c_str(), &st) != 0) throwFromErrno("lstat mount point");
  if (!S_ISDIR(st.st_mode)) throw PosixError(ENOTDIR, "mount point");
  DIR* directory = opendir(mountPoint.c_str());
  if (directory == nullptr) throwFromErrno("opendir mount point");
  bool empty = true;
  while (const dirent* entry = readdir(directory)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) empty = false;
  }
  closedir(directory);
  if (!empty) throw PosixError(ENOTEMPTY, "mount point");
  return mountPoint;
}

void FSKitMount::startDaemon(const std::filesystem::path& mountPoint, const std::filesystem::path& resource) const {
  const std::filesystem::path daemon = daemonPath();
  std::vector<std::string> words = {daemon.filename().string(), mountPoint.string(), "-o",
                                    fskit::mountOptionList({resource, typeName()})};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // The daemon outlives whoever starts it, so it takes none of their
  // descriptors: a file the launching program holds open in a volume would
  // stay open as long as the daemon runs, its writes never ended.
  posix_spawn_file_actions_t actions;
  if (const int failed = posix_spawn_file_actions_init(&actions); failed != 0) {
    throw posixErrorOf(failed, "spawn file-system daemon");
  }
  int spawned = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t child = 0;
  if (spawned == 0) spawned = posix_spawn(&child, daemon.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw posixErrorOf(spawned, "spawn file-system daemon");
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throwFromErrno("waitpid");
  }
  if (!WIFEXITED(status)) throw PosixError(EIO, "file-system daemon");
  if (WEXITSTATUS(status) != 0) throw posixErrorOf(WEXITSTATUS(status), "file-system daemon");
}

void FSKitMount::installedModule() const {
  mainActor::enterOffMainActor("mount manager");
  const std::filesystem::path daemon = daemonPath();
  struct stat st {};
  if (stat(daemon.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(daemon.c_str(), X_OK) != 0) {
    log(*bundle_).notice("FSKit module readiness: installed registration unavailable");
    throw NativeFailure::unavailable();
  }
  if (!fskit::fuseUnavailableReason(configuration_.fuseDevice).empty()) {
    log(*bundle_).notice("FSKit module readiness: installed module disabled");
    throw NativeFailure::providerDisabled();
  }
}

void FSKitMount::unmount(const std::filesystem::path& mountPoint) {
  mainActor::enterOffMainActor("mount manager");
  // Its guard and unmount helper too (see processesOfMount): the next
  // mount there must not be taken for this one.
  std::vector<posix::FileDescriptor> left = processDescriptors(processesOfMount(daemonPath(), mountPoint));
  fskit::unmountFuse(mountPoint, false);
  waitForExit(left, kDaemonExitWait);
}

void FSKitMount::unmount(const Uuid& installationID, bool forUpdate) {
  mainActor::enterOffMainActor("mount manager");
  const std::optional<std::filesystem::path> mounted = mountedVolume(installationID);
  if (mounted) {
    unmountMounted(installationID, *mounted, forUpdate);
  }
  if (forUpdate) {
    asUpdateStage(Stage::journal, [&] { hooks_.requireClean(installationID); });
  } else {
    hooks_.requireClean(installationID);
  }
}

void FSKitMount::unmountMounted(const Uuid& installationID, const std::filesystem::path& mountPoint, bool forUpdate) {
  // A daemon that ended without unmounting leaves a mount that answers
  // ENOTCONN. Nobody can report its pending changes, but none are lost:
  // they are in the journal, whose clean check follows the unmount.
  std::uint64_t pending = 0;
  try {
    requireRunning(mountPoint);
  } catch (...) {
    if (forUpdate) throw NativeUpdateFailure(Stage::pending, std::current_exception(), false);
    throw;
  }
  const bool stale = isStale(mountPoint);
  if (!stale) {
    try {
      pending = pendingCount(readJson(sendToVolume(ControlCommand::status, installationID, mountPoint)));
    } catch (...) {
      if (forUpdate) throw NativeUpdateFailure(Stage::pending, std::current_exception(), false);
      throw;
    }
  }
  if (pending != 0) {
    if (!forUpdate) hooks_.throwPendingChanges();
    asUpdateStage(Stage::pending, [&] { hooks_.throwPendingChanges(); }, true);
  }
  if (forUpdate) {
    asUpdateStage(Stage::unmount, [&] { unmount(mountPoint); });
  } else {
    unmount(mountPoint);
  }
}

void FSKitMount::disconnect(const Uuid& installationID) {
  if (!hooks_.hasDeviceAccess(installationID)) return;
  unmount(installationID, false);
}

void FSKitMount::verifyStopped(const Uuid& installationID) {
  mainActor::enterOffMainActor("mount manager");
  asUpdateStage(Stage::recheck, [&] {
    if (mountedVolume(installationID)) hooks_.throwPendingChanges();
  });
  asUpdateStage(Stage::journal, [&] { hooks_.requireClean(installationID); });
}

nlohmann::json FSKitMount::status(const Uuid& installationID, bool refresh) {
  const std::optional<std::filesystem::path> mounted = mountedVolume(installationID);
  if (!mounted) throw NativeFailure::unavailable();
  if (refresh) {
    try {
      sendToVolume(ControlCommand::refresh, installationID, *mounted);
    } catch (...) {
      // The status that follows still answers.
    }
  }
  return readJson(sendToVolume(ControlCommand::status, installationID, *mounted));
}

void FSKitMount::sendKernelWrites(const std::filesystem::path& mountPoint) const {
  requireRunning(mountPoint);
  const char* const path = mountPoint.c_str();
  std::optional<posix::BoundedAsk> asking;
  try {
    asking.emplace([path] {
      const int volume = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (volume < 0) return errno;
      const int answer = ::syncfs(volume) == 0 ? 0 : errno;
      ::close(volume);
      return answer;
    });
  } catch (const std::system_error& failure) {
    log(*bundle_).error("The writes held for the volume were not sent (fork: %s); the daemon has what reached it",
                        std::strerror(failure.code().value()));
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kKernelWritesWait;
  for (;;) {
    if (const std::optional<int> answer = asking->answerWithin(kStoppedCheck)) {
      if (*answer != 0) {
        log(*bundle_).error("The writes held for the volume were not sent (%s); the daemon has what reached it",
                            std::strerror(*answer));
      }
      return;
    }
    requireRunning(mountPoint);
    if (std::chrono::steady_clock::now() >= deadline) {
      log(*bundle_).error("The writes held for the volume were not sent in time; the daemon has what reached it");
      return;
    }
  }
}

void FSKitMount::sync(const Uuid& installationID, const SyncProgress& progress) {
  const std::optional<std::filesystem::path> mounted = mountedVolume(installationID);
  if (!mounted) throw NativeFailure::unavailable();
  sendKernelWrites(*mounted);
  const std::filesystem::path socket = socketPath();
  // What counts as progress: fewer changes pending, or more of the
  // running upload admitted. A refresh alone changes other fields.
  std::optional<nlohmann::json> seen;
  auto lastProgress = std::chrono::steady_clock::now();
  const ReplyWait wait{kProgressInterval, [&] {
                         requireRunning(*mounted);
                         nlohmann::json status;
                         try {
                           status = readJson(send(ControlCommand::status, installationID, socket));
                         } catch (...) {
                           return false;  // a daemon that no longer answers
                         }
                         nlohmann::json measure = {{"pending", status.value("pendingCount", nlohmann::json())},
                                                   {"admitted", nlohmann::json::array()}};
                         if (const auto files = status.find("files"); files != status.end() && files->is_array()) {
                           for (const nlohmann::json& file : *files) {
                             if (file.is_object()) measure["admitted"].push_back(file.value("admitted", 0.0));
                           }
                         }
                         const auto now = std::chrono::steady_clock::now();
                         if (!seen || *seen != measure) {
                           seen = std::move(measure);
                           lastProgress = now;
                         }
                         if (progress) progress(status);
                         return now - lastProgress < kSyncStallLimit;
                       }};
  sendToVolume(ControlCommand::sync, installationID, *mounted, wait);
}

void FSKitMount::setQuitPaused(const Uuid& installationID, bool paused) {
  const std::optional<std::filesystem::path> mounted = mountedVolume(installationID);
  // Without a running daemon there is no quit handling to pause or resume:
  // a mount its daemon left behind, or a socket nobody listens on. Callers
  // that go on to unmount must not be stopped by that.
  if (!mounted || isStale(*mounted)) return;
  try {
    sendToVolume(paused ? ControlCommand::pauseQuit : ControlCommand::resumeQuit, installationID, *mounted);
  } catch (const NoDaemon&) {
  }
}

std::string FSKitMount::changedNotificationName(const Uuid& installationID) const {
  return riduve::changedNotificationName(*bundle_, installationID);
}

crypto::Bytes FSKitMount::sendToVolume(ControlCommand command, const Uuid& installationID,
                                       const std::filesystem::path& mountPoint) const {
  return sendToVolume(command, installationID, mountPoint, replyWait(command));
}

crypto::Bytes FSKitMount::sendToVolume(ControlCommand command, const Uuid& installationID,
                                       const std::filesystem::path& mountPoint, const ReplyWait& wait) const {
  mainActor::enterOffMainActor("mount manager");
  requireRunning(mountPoint);
  try {
    return send(command, installationID, socketPath(), wait);
  } catch (const DaemonStopped&) {
    throw;
  } catch (const std::system_error& failure) {
    // Stopped meanwhile: said as such.
    if (failure.code().value() == ETIMEDOUT) requireRunning(mountPoint);
    throw;
  }
}

void FSKitMount::requireRunning(const std::filesystem::path& mountPoint) const {
  if (const std::optional<pid_t> stopped = stoppedDaemonServing(daemonPath(), mountPoint)) {
    throw DaemonStopped(*stopped, mountPoint);
  }
}

FSKitMount::ReplyWait FSKitMount::replyWait(ControlCommand command) {
  switch (command) {
    case ControlCommand::sync:
      return {kSyncReplyWait, {}};
    case ControlCommand::refresh:
      return {kRefreshReplyWait, {}};
    default:
      return {kReplyWait, {}};
  }
}

crypto::Bytes FSKitMount::send(ControlCommand command, const Uuid& installationID,
                               const std::filesystem::path& socketPath) {
  return send(command, installationID, socketPath, replyWait(command));
}

crypto::Bytes FSKitMount::send(ControlCommand command, const Uuid& installationID,
                               const std::filesystem::path& socketPath, const ReplyWait& wait) {
  const ControlSocketAddress address = controlSocketAddress(socketPath);
  posix::FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) throwFromErrno("socket");
  // A Unix-domain connect waits for room in the listener's backlog as long
  // as the send time-out allows, then fails with EAGAIN.
  const timeval connectWait{static_cast<time_t>(kConnectWait.count()), 0};
  setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &connectWait, sizeof connectWait);
  while (connect(socket.get(), address.get(), address.length) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) throw NoDaemon(errno, "connect");
    if (errno == EAGAIN) throw PosixError(ETIMEDOUT, "connect");
    if (errno != EINTR) throwFromErrno("connect");
  }
  const std::string line = installationID.text() + " " + std::string(controlCommandWord(command)) + "\n";
  // A server that closed early shows as a short reply below.
  writeAll(crypto::bytes_of(line), socket.get());
  crypto::Bytes reply;
  std::vector<std::uint8_t> buffer(1 << 16);
  auto deadline = std::chrono::steady_clock::now() + wait.limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (!wait.extend || !wait.extend()) throw PosixError(ETIMEDOUT, "control reply");
      deadline = std::chrono::steady_clock::now() + wait.limit;
      continue;
    }
    pollfd fd{socket.get(), POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throwFromErrno("poll");
    if (ready == 0) continue;
    const ssize_t count = read(socket.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throwFromErrno("read");
    if (count == 0) break;
    reply.insert(reply.end(), buffer.begin(), buffer.begin() + count);
    if (reply.size() > kReplyLimit) throw PosixError(EMSGSIZE, "control reply");
  }
  return controlReplyPayload(reply);
}

}  // namespace riduve

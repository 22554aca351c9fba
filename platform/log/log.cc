#include "platform/log/log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace riduve {
namespace {

struct Settings {
  std::mutex mutex;
  std::string ident;  // kept alive: openlog keeps the pointer
  std::string program;  // what a file's line names: the ident, else the program's own name
  bool opened = false;
  bool alsoStderr = false;
  Logger::Destination destination;
  bool toFile = false;           // decided when opened
  std::filesystem::path file;    // the log file, when toFile
  int fd = -1;                   // open on `file`, or -1
};

// Never destroyed: a thread still running while the process exits (a
// timer's, a pool's) may log, and must not meet settings being torn down.
Settings& settings() {
  static Settings* const instance = new Settings();
  return *instance;
}

int priorityOf(Logger::Level level) {
  switch (level) {
    case Logger::Level::debug: return LOG_DEBUG;
    case Logger::Level::info: return LOG_INFO;
    case Logger::Level::notice: return LOG_NOTICE;
    case Logger::Level::error: return LOG_ERR;
    case Logger::Level::fault: return LOG_CRIT;
  }
  return LOG_INFO;
}

const char* nameOf(Logger::Level level) {
  switch (level) {
    case Logger::Level::debug: return "debug";
    case Logger::Level::info: return "info";
    case Logger::Level::notice: return "notice";
    case Logger::Level::error: return "error";
    case Logger::Level::fault: return "fault";
  }
  return "info";
}

bool isSocket(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::filesystem::path stateHome(const Logger::Destination& destination) {
  if (!destination.stateHome.empty()) return destination.stateHome;
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return state;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".local" / "state";
  return {};
}

// Decides where lines go; under the settings' mutex.
void open(Settings& s) {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.file.clear();
  s.program = s.ident.empty() ? std::string(program_invocation_short_name) : s.ident;
  s.toFile = !isSocket(s.destination.syslogSocket);
  if (!s.toFile) {
    openlog(s.ident.empty() ? nullptr : s.ident.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
    return;
  }
  const std::filesystem::path home = stateHome(s.destination);
  if (home.empty()) return;
  // Its folder is made with the first line: a run that logs nothing leaves
  // no trace.
  s.file = home / "riduve" / (s.program + ".log");
}

// The log file's descriptor, moving a full file aside first; -1 when it
// cannot be opened. Under the settings' mutex.
int fileFor(Settings& s, std::size_t adding) {
  if (s.file.empty()) return -1;
  if (s.fd >= 0) {
    struct stat opened {}, named {};
    const bool same = ::fstat(s.fd, &opened) == 0 && ::lstat(s.file.c_str(), &named) == 0 &&
                      opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
    if (!same) {
      // Another process moved it aside: write to the new one.
      ::close(s.fd);
      s.fd = -1;
    } else if (static_cast<std::uint64_t>(opened.st_size) + adding > Logger::kFileLimit) {
      std::filesystem::path older = s.file;
      older += ".1";
      ::rename(s.file.c_str(), older.c_str());
      ::close(s.fd);
      s.fd = -1;
    }
  }
  if (s.fd < 0) {
    s.fd = ::open(s.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (s.fd < 0 && errno == ENOENT) {
    const std::filesystem::path directory = s.file.parent_path();
    std::error_code ignored;
    std::filesystem::create_directories(directory.parent_path(), ignored);
    ::mkdir(directory.c_str(), 0700);
    s.fd = ::open(s.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  return s.fd;
}

}  // namespace

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::configure(const std::string& ident, bool alsoStderr) { configure(ident, alsoStderr, Destination()); }

void Logger::configure(const std::string& ident, bool alsoStderr, Destination destination) {
  Settings& s = settings();
  std::lock_guard lock(s.mutex);
  if (s.opened && !s.toFile) closelog();
  s.ident = ident;
  s.alsoStderr = alsoStderr;
  s.destination = std::move(destination);
  open(s);
  s.opened = true;
}

std::filesystem::path Logger::file() {
  Settings& s = settings();
  std::lock_guard lock(s.mutex);
  if (!s.opened) {
    open(s);
    s.opened = true;
  }
  return s.toFile ? s.file : std::filesystem::path();
}

void Logger::write(Level level, const char* format, va_list args) const {
  char message[2048];
  std::vsnprintf(message, sizeof message, format, args);
  Settings& s = settings();
  bool toStderr;
  {
    std::lock_guard lock(s.mutex);
    if (!s.opened) {
      open(s);
      s.opened = true;
      s.alsoStderr = s.alsoStderr || isatty(STDERR_FILENO) == 1;
    }
    toStderr = s.alsoStderr;
    if (!s.toFile) {
      syslog(priorityOf(level), "[%s:%s] %s", subsystem_.c_str(), category_.c_str(), message);
    } else {
      char stamp[32] = "";
      const std::time_t now = std::time(nullptr);
      std::tm utc {};
      if (gmtime_r(&now, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
      char line[2300];
      const int length = std::snprintf(line, sizeof line, "%s %s[%d] %s [%s:%s] %s\n", stamp, s.program.c_str(),
                                       static_cast<int>(getpid()), nameOf(level), subsystem_.c_str(),
                                       category_.c_str(), message);
      const std::size_t size = length < 0 ? 0 : std::min(static_cast<std::size_t>(length), sizeof line - 1);
      const int fd = fileFor(s, size);
      // One append per line, so lines of processes sharing the file do not
      // interleave; a line that cannot be written is lost, never retried.
      if (fd >= 0 && size > 0) (void)!::write(fd, line, size);
    }
  }
  if (toStderr) std::fprintf(stderr, "[%s:%s] %s\n", subsystem_.c_str(), category_.c_str(), message);
}

#define RIDUVE_LOG_LEVEL(name, level)                \
  void Logger::name(const char* format, ...) const { \
    va_list args;                                    \
    va_start(args, format);                          \
    write(level, format, args);                      \
    va_end(args);                                    \
  }
RIDUVE_LOG_LEVEL(debug, Level::debug)
RIDUVE_LOG_LEVEL(info, Level::info)
RIDUVE_LOG_LEVEL(notice, Level::notice)
RIDUVE_LOG_LEVEL(error, Level::error)
RIDUVE_LOG_LEVEL(fault, Level::fault)
#undef RIDUVE_LOG_LEVEL

void Logger::at(Level level, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  write(level, format, args);
  va_end(args);
}

}  // namespace riduve

#include "platform/log/log.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace riduve {
namespace {

struct Settings {
  std::mutex mutex;
  std::string ident;  // kept alive: openlog keeps the pointer
  bool opened = false;
  bool alsoStderr = false;
};

Settings& settings() {
  static Settings instance;
  return instance;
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

}  // namespace

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::configure(const std::string& ident, bool alsoStderr) {
  Settings& s = settings();
  std::lock_guard lock(s.mutex);
  if (s.opened) closelog();
  s.ident = ident;
  s.alsoStderr = alsoStderr;
  openlog(s.ident.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
  s.opened = true;
}

void Logger::write(Level level, const char* format, va_list args) const {
  char message[2048];
  std::vsnprintf(message, sizeof message, format, args);
  Settings& s = settings();
  bool toStderr;
  {
    std::lock_guard lock(s.mutex);
    if (!s.opened) {
      openlog(nullptr, LOG_PID, LOG_USER);
      s.opened = true;
      s.alsoStderr = s.alsoStderr || isatty(STDERR_FILENO) == 1;
    }
    toStderr = s.alsoStderr;
  }
  syslog(priorityOf(level), "[%s:%s] %s", subsystem_.c_str(), category_.c_str(), message);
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

}  // namespace riduve

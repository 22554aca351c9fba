// Logging with a subsystem and a category per component, in the manner of:
//   static const Logger log("app.riduve.Riduve", "transport");
//   log.error("Request refused: path=%s code=%d", path.c_str(), code);
// Format strings are printf-style; never pass secrets as arguments.
//
// Lines go to the system log (syslog) where its socket /dev/log exists.
// Where it does not (containers, minimal systems), syslog would drop them
// without a trace, so they go to the file
// $XDG_STATE_HOME/riduve/<program>.log (~/.local/state when the variable is
// unset), mode 0600 in a 0700 directory, kept below kFileLimit bytes: a
// full file moves to "<program>.log.1", replacing the one before.
// Lines also go to stderr when asked (tests) or when stderr is a terminal.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <string>

namespace riduve {

class Logger {
 public:
  enum class Level { debug, info, notice, error, fault };

  Logger(std::string subsystem, std::string category);

  void debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void info(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void notice(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void error(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void fault(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // At a level chosen at run time.
  void at(Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // The size a log file is kept below.
  static constexpr std::uint64_t kFileLimit = 1 << 20;

  // Where lines go; the defaults are the system's.
  struct Destination {
    std::filesystem::path syslogSocket = "/dev/log";
    std::filesystem::path stateHome;  // empty: $XDG_STATE_HOME, else ~/.local/state
  };

  // Process-wide setup, once at start: the syslog ident (the program's
  // name, also the log file's), whether every line is copied to stderr,
  // and where lines go. Without a call the ident is the program name and
  // stderr is used only when it is a terminal.
  static void configure(const std::string& ident, bool alsoStderr);
  static void configure(const std::string& ident, bool alsoStderr, Destination destination);

  // The file lines go to, or empty when they go to syslog (or nowhere: a
  // file that cannot be opened drops them).
  static std::filesystem::path file();

 private:
  void write(Level level, const char* format, va_list args) const;

  std::string subsystem_;
  std::string category_;
};

}  // namespace riduve

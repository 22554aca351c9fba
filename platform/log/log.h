// Logging to the system log (syslog) with a subsystem and a category per
// component, in the manner of:
//   static const Logger log("app.riduve.Riduve", "transport");
//   log.error("Request refused: path=%s code=%d", path.c_str(), code);
// Format strings are printf-style; never pass secrets as arguments.
// Lines also go to stderr when asked (tests) or when stderr is a terminal.
#pragma once

#include <cstdarg>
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

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // Process-wide setup, once at start: the syslog ident (the program's
  // name) and whether every line is copied to stderr. Without a call the
  // ident is the program name and stderr is used only when it is a terminal.
  static void configure(const std::string& ident, bool alsoStderr);

 private:
  void write(Level level, const char* format, va_list args) const;

  std::string subsystem_;
  std::string category_;
};

}  // namespace riduve

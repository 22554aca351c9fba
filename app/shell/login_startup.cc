/*
 * Starts the program at login by writing, reading and deleting one desktop entry.
 * AutostartLoginItem holds only two paths and a name; whether the item is on is read from the disk
 * at each status() call. The writing side (entryText, execArgument) and the reading side (status,
 * programOf) share one Exec form, so they have to change together. LoginStartup sits above a
 * LoginItemService: it compares the status with the wish, registers or unregisters, turns
 * exceptions into a message and reads the status again.
 */
#include "app/shell/login_startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include "app/shell/shell_strings.h"
#include "platform/fs/directories.h"
#include "platform/fs/file_descriptor.h"
#include "platform/fs/replace_file.h"

namespace riduve {
namespace {

constexpr std::size_t kEntryLimit = 64 * 1024;
// Written by entryText and matched letter for letter by status, the final space included. After a
// change here, entries already on disk read as notFound until they are registered again.
constexpr std::string_view kExecPrefix = "Exec=env RIDUVE_LAUNCH_REASON=login ";

// A code of 0 would make an exception that reads as success, so EIO stands in for it.
[[noreturn]] void fail(int code, const char* call) {
  throw std::system_error(code != 0 ? code : EIO, std::generic_category(), call);
}

// A value of a desktop entry's "Exec" key: the program quoted as the
// desktop entry format asks (inside double quotes, \ " ` $ escaped with a
// backslash), then every backslash escaped again as in any string value,
// and "%" doubled so no field code appears.
std::string execArgument(const std::string& program) {
  // For the path /a$b this first pass gives "/a\$b" with its quotes, and the second gives
  // "/a\\$b". A backslash in the path ends up as four.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '%') {
      value += "%%";
    } else {
      value += c;
    }
  }
  return value;
}

// The program named by an Exec value of ours, undoing execArgument.
std::optional<std::string> programOf(const std::string& value) {
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Skipping the second character of a pair matters: four backslashes must become two here,
    // which the loop below then turns into one.
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') {
      unescaped += '\\';
      ++i;
    } else if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') {
      unescaped += '%';
      ++i;
    } else {
      unescaped += value[i];
    }
  }
  // The size check refuses a lone quote, which would otherwise count as both the opening and the
  // closing one.
  if (unescaped.size() < 2 || unescaped.front() != '"' || unescaped.back() != '"') return std::nullopt;
  std::string program;
  for (std::size_t i = 1; i + 1 < unescaped.size(); ++i) {
    // The bound keeps the closing quote out of the program: a backslash just before it is taken as
    // itself instead of skipping onto the quote.
    if (unescaped[i] == '\\' && i + 2 < unescaped.size()) ++i;
    program += unescaped[i];
  }
  return program;
}

}  // namespace

AutostartLoginItem::AutostartLoginItem(std::filesystem::path entry, std::filesystem::path executable, std::string name)
    : entry_(std::move(entry)), executable_(std::move(executable)), name_(std::move(name)) {}

std::optional<std::filesystem::path> AutostartLoginItem::entryFor(const std::string& bundleIdentifier) {
  // The identifier becomes one file name inside autostart, so a slash or a dot name, which could
  // point elsewhere, yields nothing.
  if (bundleIdentifier.empty() || bundleIdentifier.find('/') != std::string::npos || bundleIdentifier == "." ||
      bundleIdentifier == "..") {
    return std::nullopt;
  }
  const auto base = posix::configurationHome();
  if (!base) return std::nullopt;
  return *base / "autostart" / (bundleIdentifier + ".desktop");
}

std::string AutostartLoginItem::entryText(const std::filesystem::path& executable, const std::string& name) {
  std::string safeName;
  // A line break would end the Name value and let the rest count as a key: "A", a newline and
  // "Hidden=true" would make status report notRegistered.
  for (char c : name) safeName += (c == '\n' || c == '\r') ? ' ' : c;
  std::ostringstream text;
  text << "[Desktop Entry]\n"
       << "Type=Application\n"
       << "Name=" << safeName << "\n"
       << kExecPrefix << execArgument(executable.string()) << "\n"
       << "Terminal=false\n"
       << "NoDisplay=true\n"
       << "X-GNOME-Autostart-enabled=true\n";
  return text.str();
}

LoginItemStatus AutostartLoginItem::status() const {
  struct stat st {};
  if (::lstat(entry_.c_str(), &st) != 0) {
    // ENOTDIR means that a parent of the entry is not a folder, so no entry can exist there. Other
    // errors leave open whether there is one, hence notFound.
    return errno == ENOENT || errno == ENOTDIR ? LoginItemStatus::notRegistered : LoginItemStatus::notFound;
  }
  const auto text = posix::readOwnedFile(entry_, kEntryLimit);
  if (!text) return LoginItemStatus::notFound;
  std::optional<std::string> program;
  bool inMainGroup = false;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.front() == '[') {
      // Any other group header ends the main group, so an Exec line in an action's group is not
      // considered.
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    // Returns at once, while the program is judged only after the loop. Hidden=true therefore wins
    // wherever it stands in the group, even if the program is missing.
    if (line == "Hidden=true") return LoginItemStatus::notRegistered;
    if (line.starts_with(kExecPrefix)) program = programOf(line.substr(kExecPrefix.size()));
  }
  if (!program || program->empty() || program->front() != '/') return LoginItemStatus::notFound;
  // stat follows links, so a link to an executable file is accepted. The regular file check is
  // needed because a folder can pass X_OK too.
  if (::stat(program->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(program->c_str(), X_OK) != 0) {
    return LoginItemStatus::notFound;
  }
  return LoginItemStatus::enabled;
}

void AutostartLoginItem::registerItem() {
  const std::filesystem::path folder = entry_.parent_path();
  std::error_code ignored;
  // An error here is dropped; the code that gets thrown is the one from making the autostart
  // folder inside this one.
  std::filesystem::create_directories(folder.parent_path(), ignored);
  if (const int code = posix::makeDirectoryDurably(folder); code != 0) fail(code, "mkdir");
  if (const int code = posix::replaceFile(entry_, entryText(executable_, name_), 0600, ".riduve-autostart-");
      code != 0) {
    fail(code, "write");
  }
}

void AutostartLoginItem::unregisterItem() {
  // ENOENT is the wanted end state already. Other codes are thrown, for example when the entry is
  // a directory, which unlink does not remove.
  if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) fail(errno, "unlink");
  posix::syncDirectory(entry_.parent_path());
}

// The status is read through the parameter because service_ is declared last and so is not yet set
// at that point.
LoginStartup::LoginStartup(LoginItemService& service)
    : status(*this, service.status()), errorMessage(*this, std::nullopt), service_(service) {}

bool LoginStartup::isEnabled() const {
  return status.get() == LoginItemStatus::enabled || status.get() == LoginItemStatus::requiresApproval;
}

void LoginStartup::setEnabled(bool on) {
  // Comes before the early return, so a call that finds nothing to change still clears an old
  // message.
  errorMessage = std::nullopt;
  status = service_.status();
  const LoginItemStatus wanted = on ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
  // The comparison is exact: requiresApproval with on registers again, and notFound with off still
  // tries to unregister.
  if (status.get() == wanted) return;
  try {
    if (on) {
      service_.registerItem();
    } else {
      service_.unregisterItem();
    }
  } catch (const std::system_error& failure) {
    // Caught ahead of its base std::exception, so the message holds the reason alone, without the
    // name of the call that what() would add.
    errorMessage = std::string(strings::shell::kLoginStartupFailedPrefix) + failure.code().message();
  } catch (const std::exception& failure) {
    errorMessage = std::string(strings::shell::kLoginStartupFailedPrefix) + failure.what();
  }
  // Reached after a failure too, since neither handler rethrows.
  status = service_.status();
}

}  // namespace riduve

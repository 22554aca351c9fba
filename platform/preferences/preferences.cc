/*
 * Holds one JSON object in memory, loaded from a file at construction, and rewrites the whole file
 * on each change. The getters answer from memory and never read the file again. A change is made
 * on a copy, written out, taken over in memory and then announced to the observers of its key, in
 * that order. Content that cannot be used counts as an empty object, while a failed write is
 * thrown to the caller.
 */
#include "platform/preferences/preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/fs/directories.h"
#include "platform/fs/file_descriptor.h"
#include "platform/fs/replace_file.h"

namespace riduve {
namespace {

[[noreturn]] void fail(int code, const char* call) {
  throw std::system_error(code != 0 ? code : EIO, std::generic_category(), call);
}

}  // namespace

std::optional<std::filesystem::path> Preferences::defaultFile(std::string_view bundleIdentifier) {
  // The identifier becomes one folder name below the configuration home, so anything that could
  // name another folder, such as ".." or "a/b", gives no path.
  if (bundleIdentifier.empty() || bundleIdentifier == "." || bundleIdentifier == ".." ||
      bundleIdentifier.find('/') != std::string_view::npos || posix::holdsZeroByte(bundleIdentifier)) {
    return std::nullopt;
  }
  const auto base = posix::configurationHome();
  if (!base) return std::nullopt;
  return *base / std::string(bundleIdentifier) / "preferences.json";
}

nlohmann::json Preferences::parse(std::string_view bytes) {
  // The parser itself does not recurse; once too deep, the rest is only
  // scanned, nothing more is built.
  bool tooDeep = false;
  // Returning false only drops the value concerned and could leave a valid object with parts
  // absent; the flag lets the whole result be rejected instead.
  const auto withinDepth = [&tooDeep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxDepth) tooDeep = true;
    return !tooDeep;
  };
  // With exceptions off, malformed or empty input comes back as a discarded value.
  nlohmann::json values = nlohmann::json::parse(bytes, withinDepth, false);
  if (tooDeep || values.is_discarded() || !values.is_object()) return nlohmann::json::object();
  return values;
}

Preferences::Preferences(std::filesystem::path file) : file_(std::move(file)) {
  const auto bytes = posix::readOwnedFile(file_, kMaxFileSize);
  values_ = bytes ? parse(*bytes) : nlohmann::json::object();
}

// A key stored as JSON null gives an optional holding null, unlike an absent key, which gives
// nullopt.
std::optional<nlohmann::json> Preferences::value(std::string_view key) const {
  const auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return *found;
}

std::optional<bool> Preferences::boolean(std::string_view key) const {
  const auto found = values_.find(key);
  if (found == values_.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

std::optional<std::int64_t> Preferences::integer(std::string_view key) const {
  const auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  // The parser stores 5 as unsigned and -5 as signed, and is_number_integer accepts both, hence
  // two branches. 9223372036854775808 is one past INT64_MAX and gives nullopt, as does 3.0, a
  // floating-point value.
  if (found->is_number_integer() && !found->is_number_unsigned()) return found->get<std::int64_t>();
  if (found->is_number_unsigned() && found->get<std::uint64_t>() <= std::uint64_t{INT64_MAX}) {
    return static_cast<std::int64_t>(found->get<std::uint64_t>());
  }
  return std::nullopt;
}

// Integers are accepted too: a stored 3 reads as 3.0.
std::optional<double> Preferences::number(std::string_view key) const {
  const auto found = values_.find(key);
  if (found == values_.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

std::optional<std::string> Preferences::string(std::string_view key) const {
  const auto found = values_.find(key);
  if (found == values_.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// If the write throws, memory keeps the old values and nobody is notified. Observers run after the
// swap, so they read the new value; setting an equal value still writes and notifies.
void Preferences::set(std::string_view key, nlohmann::json value) {
  nlohmann::json next = values_;
  next[std::string(key)] = std::move(value);
  write(next);
  values_ = std::move(next);
  announce(key);
}

void Preferences::remove(std::string_view key) {
  // Removing an absent key neither writes nor notifies.
  if (!values_.contains(key)) return;
  nlohmann::json next = values_;
  next.erase(std::string(key));
  write(next);
  values_ = std::move(next);
  announce(key);
}

Observation Preferences::observe(std::string_view key, std::function<void()> changed) {
  auto found = observers_.find(key);
  if (found == observers_.end()) found = observers_.emplace(std::string(key), ObserverList<>()).first;
  return found->second.add(std::move(changed));
}

void Preferences::announce(std::string_view key) {
  const auto found = observers_.find(key);
  if (found != observers_.end()) found->second.notify();
}

void Preferences::write(const nlohmann::json& values) const {
  const std::filesystem::path directory = file_.parent_path();
  std::error_code ignored;
  // An error here can be ignored because making the directory below then fails and reports it.
  std::filesystem::create_directories(directory.parent_path(), ignored);
  if (const int code = posix::makeDirectoryDurably(directory); code != 0) fail(code, "mkdir");
  // dump throws on a string that is not valid UTF-8, before the replacement starts.
  if (const int code = posix::replaceFile(file_, values.dump(), 0600, ".preferences-"); code != 0) {
    fail(code, "write preferences");
  }
}

}  // namespace riduve

// The application's preferences: one JSON object in one file,
// ${XDG_CONFIG_HOME:-$HOME/.config}/<bundle identifier>/preferences.json.
//
// Reading is forgiving, as user defaults are: a missing file, one that is not
// a regular file of the user (a link, a FIFO, a directory), one larger than
// 1 MiB or one that is not a JSON object reads as empty, and a value of the
// wrong type reads as absent. Writing replaces the whole file atomically: a
// new file of mode 0600 beside it, synced, renamed over it, and the
// directory synced; a failed write changes neither the file nor what this
// object reads.
//
// Each assignment (equal values included) and each removal of a present key
// tells that key's observers, after the value is stored. One object per
// file and process; main actor only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/runtime/observable.h"

namespace riduve {

class Preferences {
 public:
  static constexpr std::uintmax_t kMaxFileSize = 1 << 20;
  // Arrays and objects nest at most this deep in a file that is read: the
  // library copies and writes values back recursively, and the preferences
  // themselves need a level or two.
  static constexpr int kMaxDepth = 256;

  // The preferences file of `bundleIdentifier`, or nothing when no home or
  // configuration directory is known or the identifier is not one plain
  // path component.
  static std::optional<std::filesystem::path> defaultFile(std::string_view bundleIdentifier);

  // The JSON object that `bytes` hold, or an empty object for anything else,
  // nesting deeper than kMaxDepth included (the reader of the file's
  // contents).
  static nlohmann::json parse(std::string_view bytes);

  // Reads `file` now (see above). Never throws for what the file holds.
  explicit Preferences(std::filesystem::path file);
  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // The value of `key` when it is present with that JSON type.
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::int64_t> integer(std::string_view key) const;
  std::optional<double> number(std::string_view key) const;  // integers too
  std::optional<std::string> string(std::string_view key) const;
  // Any present value.
  std::optional<nlohmann::json> value(std::string_view key) const;

  // Stores `value` under `key` and writes the file (creating its directory
  // with mode 0700). Throws std::system_error (generic category, the
  // errno) when the file cannot be written.
  void set(std::string_view key, nlohmann::json value);
  // Removes `key`; nothing is written when it was absent.
  void remove(std::string_view key);

  // Calls `changed` after each assignment or removal of `key`.
  Observation observe(std::string_view key, std::function<void()> changed);

 private:
  void write(const nlohmann::json& values) const;
  void announce(std::string_view key);

  std::filesystem::path file_;
  nlohmann::json values_;
  std::map<std::string, ObserverList<>, std::less<>> observers_;
};

}  // namespace riduve

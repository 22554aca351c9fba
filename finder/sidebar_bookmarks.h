// The sidebar agent's lines in the file manager's bookmarks file
// (${XDG_CONFIG_HOME:-~/.config}/gtk-3.0/bookmarks): one line
// "file://<percent-encoded path> <label>" per directory it shows. Its own
// lines are those of exactly that form with its label; every other line is
// the user's and is kept byte for byte (CRLF endings, a missing last
// newline and all). The file is replaced in one step, never written
// through a link.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace riduve {

class SidebarBookmarks {
 public:
  // A file larger than this is not the user's bookmarks list; it is left alone.
  static constexpr std::size_t kMaxFile = 4 << 20;

  SidebarBookmarks(std::filesystem::path file, std::string label)
      : file_(std::move(file)), label_(std::move(label)) {}

  // gtk-3.0/bookmarks in the user's configuration directory, or nothing
  // without one.
  static std::optional<std::filesystem::path> defaultFile();

  // Makes the agent's lines exactly one per directory, in order, after the
  // user's lines. A missing file is made when it gets a line, and so are
  // its folder and the folder above it (the configuration folder of a new
  // account) when they are missing; with no line to hold nothing is made.
  // False when the file is refused (a link, not a regular file of this
  // user, larger than kMaxFile) or cannot be written; the file is then
  // unchanged.
  bool assign(const std::vector<std::filesystem::path>& directories) const;

  // The file's text with the agent's lines replaced; the user's lines keep
  // their bytes and their order.
  std::string rewritten(std::string_view text, const std::vector<std::filesystem::path>& directories) const;
  // "file://" + the path with every byte outside the unreserved and
  // sub-delimiter characters (and "/") written as %XX.
  static std::string uri(const std::filesystem::path& directory);

 private:
  bool isOwnLine(std::string_view line) const;

  std::filesystem::path file_;
  std::string label_;
};

}  // namespace riduve

#include "finder/sidebar_bookmarks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/fs/directories.h"
#include "platform/fs/replace_file.h"

namespace riduve {

namespace {

bool keptAsIs(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

// The folder of `file` and the one above it (gtk-3.0 and the user's
// configuration folder, which a new account may not have yet), each made
// when it is missing. One that exists is used as it is, a link to a
// folder included.
bool madeFolders(const std::filesystem::path& file) {
  for (const std::filesystem::path& folder : {file.parent_path().parent_path(), file.parent_path()}) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) continue;
    if (posix::makeDirectoryDurably(folder) != 0) return false;
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> SidebarBookmarks::defaultFile() {
  const auto home = posix::configurationHome();
  if (!home) return std::nullopt;
  return *home / "gtk-3.0" / "bookmarks";
}

std::string SidebarBookmarks::uri(const std::filesystem::path& directory) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : directory.string()) {
    if (keptAsIs(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool SidebarBookmarks::isOwnLine(std::string_view line) const {
  constexpr std::string_view kScheme = "file://";
  if (line.size() <= kScheme.size() + label_.size() + 1 || !line.starts_with(kScheme)) return false;
  const std::size_t blank = line.size() - label_.size() - 1;
  if (line[blank] != ' ' || line.substr(blank + 1) != label_) return false;
  // An encoded URI holds no blank, CR or other control byte.
  for (unsigned char c : line.substr(0, blank)) {
    if (c <= ' ') return false;
  }
  return true;
}

std::string SidebarBookmarks::rewritten(std::string_view text,
                                        const std::vector<std::filesystem::path>& directories) const {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    const bool lastWithoutNewline = end == std::string_view::npos;
    if (!isOwnLine(line)) {
      out.append(line);
      out += '\n';
    }
    text.remove_prefix(lastWithoutNewline ? text.size() : end + 1);
  }
  std::vector<std::string> lines;
  for (const auto& directory : directories) {
    std::string line = uri(directory) + " " + label_;
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
  }
  for (const auto& line : lines) out += line + "\n";
  return out;
}

bool SidebarBookmarks::assign(const std::vector<std::filesystem::path>& directories) const {
  std::string text;
  mode_t mode = 0600;
  struct stat status {};
  const bool missing = ::lstat(file_.c_str(), &status) != 0;
  if (missing) {
    if (errno != ENOENT) return false;
  } else {
    if (!S_ISREG(status.st_mode)) return false;
    auto content = posix::readOwnedFile(file_, kMaxFile);
    if (!content) return false;
    text = std::move(*content);
    mode = status.st_mode & 0777;
  }
  const std::string next = rewritten(text, directories);
  // Nothing to write, nothing made: a missing file with no line to hold
  // leaves its folders as they are.
  if (next == text) return true;
  if (missing && !madeFolders(file_)) return false;
  return posix::replaceFile(file_, next, mode, ".bookmarks-") == 0;
}

}  // namespace riduve

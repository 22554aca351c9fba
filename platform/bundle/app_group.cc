#include "platform/bundle/app_group.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/fs/directories.h"
#include "platform/fs/resolved_path.h"

namespace riduve {
namespace {

// The folder the installation's data lives in, its links resolved: below
// it every folder is opened without following links, and a home reached
// through a link is common.
std::optional<std::filesystem::path> dataHome() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return posix::resolvedPath(xdg);
  const char* home = std::getenv("HOME");
  std::string homeText;
  if (home != nullptr && home[0] == '/') {
    homeText = home;
  } else {
    passwd* entry = getpwuid(getuid());
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') return std::nullopt;
    homeText = entry->pw_dir;
  }
  return posix::resolvedPath(std::filesystem::path(homeText) / ".local" / "share");
}

// Creates every missing directory of `path` with mode 0700, syncing each
// parent that gained an entry so the container outlives a crash with what is
// written in it; existing ones are left as they are.
bool makeDirectories(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (mkdir(partial.c_str(), 0700) == 0) {
      if (posix::syncDirectory(partial.parent_path()) != 0) return false;
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return true;
}

// `path` after creating what is missing of it, when it is a real directory
// of the current user with no group or other permission bits.
std::optional<std::filesystem::path> privateDirectory(const std::filesystem::path& path) {
  if (!makeDirectories(path)) return std::nullopt;
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return std::nullopt;
  if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 077) != 0) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::filesystem::path> riduveDataDirectory() {
  std::optional<std::filesystem::path> base = dataHome();
  if (!base) return std::nullopt;
  return privateDirectory(*base / "Riduve");
}

std::optional<std::filesystem::path> appGroupContainer(std::string_view group) {
  if (group.empty() || group == "." || group == ".." || group.find('/') != std::string_view::npos ||
      group.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<std::filesystem::path> base = dataHome();
  if (!base) return std::nullopt;
  return privateDirectory(*base / "Riduve" / std::string(group));
}

}  // namespace riduve

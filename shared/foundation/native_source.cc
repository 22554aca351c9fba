#include "shared/foundation/native_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shared/foundation/native_failure.h"

namespace riduve::NativeSource {

namespace {

// Lookups only; O_DIRECTORY makes a symbolic link fail (with O_PATH alone,
// O_NOFOLLOW would open the link itself).
constexpr int kSearchFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kReadFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

std::filesystem::path canonicalPath(const std::filesystem::path& path) {
  // Elsewhere "/var", "/tmp" and "/etc" are links into "/private" and the
  // no-follow walk must be given the real path. Linux has no such links, so
  // no prefixing applies.
  return path;
}

int openDirectory(const std::filesystem::path& url, bool readable) {
  const std::string path = canonicalPath(url).string();
  if (path.empty() || path.front() != '/') throw NativeFailure::validation("NativeSource", 23);
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start < path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) components.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& component : components) {
    if (component == "." || component == "..") throw NativeFailure::validation("NativeSource", 23);
  }
  int fd = ::open("/", readable && components.empty() ? kReadFlags : kSearchFlags);
  if (fd < 0) throw NativeFailure::validation("NativeSource", 26);
  for (std::size_t i = 0; i < components.size(); ++i) {
    bool last = i + 1 == components.size();
    int next = ::openat(fd, components[i].c_str(), readable && last ? kReadFlags : kSearchFlags);
    ::close(fd);
    if (next < 0) throw NativeFailure::validation("NativeSource", 34);
    fd = next;
  }
  return fd;
}

}  // namespace riduve::NativeSource

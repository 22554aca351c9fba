#include "shared/foundation/native_source.h"

#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/no_follow_walk.h"
#include "shared/foundation/native_failure.h"

namespace riduve::NativeSource {

std::filesystem::path canonicalPath(const std::filesystem::path& path) {
  // Elsewhere "/var", "/tmp" and "/etc" are links into "/private" and the
  // no-follow walk must be given the real path. Here the links leading to
  // the installation's base folders (a home reached through "/home" ->
  // "/var/home", say) are resolved once where those folders are found, so
  // no prefixing applies.
  return path;
}

int openDirectory(const std::filesystem::path& url, bool readable) {
  const std::string path = canonicalPath(url).string();
  if (path.empty() || path.front() != '/') throw NativeFailure::validation("NativeSource", 23);
  std::vector<std::string_view> components;
  std::size_t start = 0;
  while (start < path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) components.push_back(std::string_view(path).substr(start, end - start));
    start = end + 1;
  }
  for (std::string_view component : components) {
    // A zero byte would end the name early and open another directory.
    if (component == "." || component == ".." || posix::holdsZeroByte(component)) {
      throw NativeFailure::validation("NativeSource", 23);
    }
  }
  posix::Walk walk = posix::walkNoFollow(components, readable);
  if (!walk.directory.valid()) throw NativeFailure::validation("NativeSource", walk.failedStep == 0 ? 26 : 34);
  return walk.directory.release();
}

}  // namespace riduve::NativeSource

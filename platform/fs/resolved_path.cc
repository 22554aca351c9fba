/*
 * Resolves links by giving realpath ever shorter leading parts of the path until one exists, then
 * appending the rest unchanged.
 */
#include "platform/fs/resolved_path.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

namespace riduve::posix {

std::filesystem::path resolvedPath(const std::filesystem::path& path) {
  if (!path.is_absolute() || path.native().find('\0') != std::string::npos) return path;
  std::vector<std::filesystem::path> parts;
  for (const std::filesystem::path& part : path.relative_path()) {
    if (!part.empty()) parts.push_back(part);
  }
  // The longest leading part that exists, tried from the whole path down
  // to "/", which always does.
  for (std::size_t existing = parts.size() + 1; existing-- > 0;) {
    std::filesystem::path head = path.root_path();
    for (std::size_t i = 0; i < existing; ++i) head /= parts[i];
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(head.c_str(), nullptr), &std::free);
    if (real == nullptr) {
      // Only a missing entry justifies a shorter try; other errors end the search.
      if (errno == ENOENT) continue;
      return path;
    }
    std::filesystem::path resolved(real.get());
    // If only "/link" of "/link/new/deeper" exists, existing is 1, and "new" and "deeper" follow
    // the link's target.
    for (std::size_t i = existing; i < parts.size(); ++i) resolved /= parts[i];
    return resolved;
  }
  return path;
}

}  // namespace riduve::posix

// Paths with their symbolic links resolved. Many systems reach the home
// folder through a link (a "/home" that leads to "/var/home", a network
// home, a moved "~/.local/share"). The base folders the installation keeps
// its data in, and the home the volume is mounted in, are resolved once
// here; everything below them is then opened without following links.
#pragma once

#include <filesystem>

namespace riduve::posix {

// `path` (absolute) with every symbolic link in its longest existing
// leading part resolved; the components after that part, which do not exist
// yet, follow as given. Comes back unchanged when it is relative, holds a
// zero byte, or its leading part cannot be resolved for another reason than
// a missing entry (no permission, a loop, a file where a directory should
// be): the walk that follows then refuses it with its own error.
std::filesystem::path resolvedPath(const std::filesystem::path& path);

}  // namespace riduve::posix

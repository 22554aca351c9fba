// Opening directories without following symbolic links: the walk starts at
// "/" and opens one component at a time, so a link anywhere on the path
// fails the open. Callers then work relative to the returned descriptor.
#pragma once

#include <filesystem>

namespace riduve::NativeSource {

// The path as the walk needs it. On Linux this is the path unchanged: the
// system roots are real directories here, so nothing is put in front.
std::filesystem::path canonicalPath(const std::filesystem::path& path);

// An open descriptor of the directory at `path` (close-on-exec), owned by
// the caller. Intermediate components are opened for lookups only; the
// directory itself too unless `readable`, then read-only. Empty components
// (doubled or trailing "/") are skipped. Throws validation
// ("NativeSource", 23) for a relative path, a "." or ".." component or one
// holding a zero byte, 26
// when "/" does not open, 34 when a component does not open (missing, not
// a directory, a symbolic link, no permission); no descriptor stays open.
int openDirectory(const std::filesystem::path& path, bool readable);

}  // namespace riduve::NativeSource

// Directories made durably: an entry made in a directory survives a crash
// only once that directory is synced.
#pragma once

#include <filesystem>

namespace riduve::posix {

// Syncs the directory at `path` (opened without following a final link), so
// the entries made, renamed or removed in it are on disk. Returns 0 or the
// errno of the failing open or fsync; EINVAL for a path holding a zero byte.
int syncDirectory(const std::filesystem::path& path);

// Makes the private (0700) directory `path` when it is missing and syncs its
// parent, which gained the entry, before returning. An existing entry must
// be a directory itself, not a link to one or anything else (ENOTDIR).
// Returns 0 or the errno of the failing step; EINVAL for a path holding a
// zero byte.
int makeDirectoryDurably(const std::filesystem::path& path);

}  // namespace riduve::posix

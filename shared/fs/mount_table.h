// The system's mount table as this process sees it (/proc/self/mountinfo).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/fs/mount_info.h"

namespace riduve {

using posix::MountRecord;
using posix::parseMountInfo;

// Reads and parses the table; PosixError EIO when it cannot be read or
// lists nothing.
std::vector<MountRecord> readMountTable(const std::filesystem::path& file = "/proc/self/mountinfo");

// The mount point of the first record of `type` whose source is `resource`:
// a source given as a "file://" URL or as a path, either standardized
// (".", ".." and repeated "/" removed) before the comparison.
std::optional<std::filesystem::path> findMount(const std::vector<MountRecord>& records, std::string_view type,
                                               const std::filesystem::path& resource);

// What `record` mounted as a standardized path: the path of a "file://"
// URL source, else the source as given.
std::filesystem::path sourcePath(const MountRecord& record);

// True when the standardized `path` lies below the standardized `folder`
// (compared by whole components, not the folder itself); false for a
// folder that is not absolute. Nothing on disk is looked at.
bool liesWithin(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace riduve

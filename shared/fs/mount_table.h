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

}  // namespace riduve

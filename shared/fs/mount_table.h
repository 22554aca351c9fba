// The system's mount table as this process sees it (/proc/self/mountinfo).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace riduve {

struct MountRecord {
  std::string type;                  // e.g. "fuse.riduve"
  std::string source;                // what was mounted (a FUSE mount's fsname)
  std::filesystem::path mountPoint;  // where
};

// The records of mountinfo text in its order, with the table's octal
// escapes ("\040" for a blank, ...) decoded. Malformed lines are skipped.
std::vector<MountRecord> parseMountInfo(std::string_view text);

// Reads and parses the table; PosixError EIO when it cannot be read or
// lists nothing.
std::vector<MountRecord> readMountTable(const std::filesystem::path& file = "/proc/self/mountinfo");

// The mount point of the first record of `type` whose source is `resource`:
// a source given as a "file://" URL or as a path, either standardized
// (".", ".." and repeated "/" removed) before the comparison.
std::optional<std::filesystem::path> findMount(const std::vector<MountRecord>& records, std::string_view type,
                                               const std::filesystem::path& resource);

}  // namespace riduve

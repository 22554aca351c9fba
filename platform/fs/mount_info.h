// The system's mount table as this process sees it (/proc/self/mountinfo),
// read without touching any mounted file system: a mount whose daemon no
// longer answers cannot make the reader wait.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace riduve::posix {

struct MountRecord {
  std::string type;                  // e.g. "fuse.riduve"
  std::string source;                // what was mounted (a FUSE mount's fsname)
  std::filesystem::path mountPoint;  // where
  // The device the mount's file system has (for FUSE, its connection);
  // 0:0 when the table's field could not be read.
  std::uint32_t deviceMajor = 0;
  std::uint32_t deviceMinor = 0;
  // The file system's own options ("rw,user_id=1000,group_id=1000" for
  // FUSE); empty when the table has none.
  std::string superOptions = {};
};

// The records of mountinfo text in its order (a mount made later over the
// same point comes after the one it covers), with the table's octal escapes
// ("\040" for a blank, ...) decoded. Malformed lines are skipped.
std::vector<MountRecord> parseMountInfo(std::string_view text);

// The user a FUSE mount was made for: the number of its "user_id" option.
// Nothing when the options hold none (not a FUSE mount) or it is no number.
std::optional<uid_t> fuseOwner(const MountRecord& record);

// Reads and parses the table; nothing when it cannot be read.
std::vector<MountRecord> readMountInfo(const std::filesystem::path& file = "/proc/self/mountinfo");

// The record of the mount seen at `mountPoint` (compared as given): the
// last one made there, whatever its type. Null when nothing is mounted
// there; points into `records`.
const MountRecord* topmostMountAt(const std::vector<MountRecord>& records, const std::filesystem::path& mountPoint);

}  // namespace riduve::posix

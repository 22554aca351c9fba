// The checks a status report of the file system passes before the storage
// model takes anything from it, and the item "Open in File Manager" selects. The
// report arrives over the control socket from another process, so it is
// untrusted input: a report that fails is refused as a whole.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "shared/foundation/uuid.h"
#include "shared/fs/fs_status.h"

namespace riduve::StatusReport {

inline constexpr const char* kUnit = "StorageModel";
// Identity, counts and list length.
inline constexpr unsigned kReportShape = 282;
// The file entries.
inline constexpr unsigned kFileShape = 288;

// Throws validation (kUnit, kReportShape) for another installation, a
// negative pending count or allocation, more than 8 files, or fewer
// counted files than listed non-deleting ones; (kUnit, kFileShape) for two
// entries of one id, an empty id, an invalid name, a negative size, an
// admitted share outside 0 to 1, or a path one of whose "/"-separated
// components (empty ones included) is not a valid name.
void validate(const NativeFSStatus& report, const Uuid& installationID);

// What "Open in File Manager" selects: the smallest name (code-point order) among
// the files that are not being deleted, lie directly in the root
// (path == name) and are not hidden (no leading "."); the root itself
// when there is none.
std::filesystem::path revealTarget(const std::filesystem::path& root, const std::vector<NativeFSStatus::File>& files);

// The item of a file at `path` below `root`, or nothing when a component
// of the path is not a valid name.
std::optional<std::filesystem::path> itemAt(const std::filesystem::path& root, std::string_view path);

}  // namespace riduve::StatusReport

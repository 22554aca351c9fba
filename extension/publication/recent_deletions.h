// Recent deletions: the short list of files this device removed from the
// volume or moved into its trash folder, derived when a state adopts a new
// catalog. Temporary files of atomic saves, hidden items, the system
// folders and files whose place a new file took never appear in it.
//
// All functions are pure and never throw; a broken parent chain or a
// missing catalog item simply yields no record or a partial path.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "shared/fs/fs_status.h"
#include "shared/fs/namespace_index.h"

namespace riduve {

// The newest records kept.
constexpr std::size_t kRecentDeletions = 20;

// `current` extended by one record per file of `before` that the change to
// `after` deleted, in `before`'s entry order; only the last 20 are kept.
// Returned unchanged (even when longer than 20) when nothing was deleted.
std::vector<NativeFSStatus::Deletion> deletions(const std::vector<NativeFSStatus::Deletion>& current,
                                                const NativeFSNamespace& before, const NativeFSNamespace& after);

// The record of one entry of `before`, if its change is a deletion.
// `places` holds "parentID/name" of every linked file of `after`.
std::optional<NativeFSStatus::Deletion> deletion(const NativeFSNamespace::Entry& entry, const NativeFSNamespace& before,
                                                 const NativeFSNamespace& after,
                                                 const std::unordered_set<std::string>& places);

// The names from the topmost folder below the root down to `file`, as the
// index's catalog places it; partial when the chain breaks.
std::vector<std::string> remotePathComponents(const NativeFSNamespace& index, const NativeRemoteFile& file);

}  // namespace riduve

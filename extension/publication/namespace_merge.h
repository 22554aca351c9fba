// Taking in what the service says: the three-way merge of the journal's
// entries with a fresh snapshot of the account's catalog, the read-back of a
// committed catalog into the published file records, and the entries from
// which a reset publication is prepared.
//
// All functions are pure: they take values, return new values and never
// throw. Hostile catalogs (folders whose parents are missing, parent
// cycles, chains deeper than 127 folders or paths longer than 4096 bytes,
// two items with canonically equivalent names in one folder) are settled,
// never refused: an item that cannot be placed moves to the root under a
// conflict name, and a local name that collides with a remote one yields.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "shared/fs/journal_records.h"
#include "shared/fs/namespace_index.h"
#include "shared/storage/account_snapshot.h"

namespace riduve {

// The parent id of an entry whose catalog parent no entry stands for; the
// merge moves every linked entry that still carries it to the root.
constexpr std::uint64_t kDetachedParentID = UINT64_MAX;

// An entry keeps its place below the root only with fewer ancestor folders
// than this and a path (names joined with "/") of at most kMergedPathBytes.
constexpr std::uint64_t kMergedAncestorLimit = 128;
constexpr std::size_t kMergedPathBytes = 4096;

// Modes of the entries the merge creates: folders must be searchable.
constexpr std::uint32_t kMergedFolderMode = 0755;
constexpr std::uint32_t kMergedFileMode = 0644;

// A fresh conflict-copy name for `name`, unique among the linked entries of
// `entries` whose parent is `parent`.
using NativeConflictNamer =
    std::function<std::string(std::string_view name, const std::vector<NativeFSJournalRecords::Entry>& entries,
                              std::uint64_t parent)>;

struct NativeMergeEnvironment {
  NativeConflictNamer conflictName;
  NativeReferenceSeconds now = 0;  // `modified` of the entries the merge creates
};

// `state` merged with the snapshot's catalog and access. `base` is the
// namespace built from `state` (its catalog is the common base); `open`
// holds the ids of entries with open handles.
NativeFSJournalRecords::State merging(const NativeAccountSnapshot& remote, const NativeFSJournalRecords::State& state,
                                      const NativeFSNamespace& base, const std::unordered_set<std::uint64_t>& open,
                                      const NativeMergeEnvironment& environment);

// The uploaded entry's id while its upload is still current: the upload
// publishes the entry itself, which is linked and has not changed since.
std::optional<std::uint64_t> currentUploadID(const NativeFSJournalRecords::State& state);

// `state` on the committed catalog `committed`: published records refreshed
// from it, the upload's owner given the record of `expected` (and, when the
// upload sent the owner's own content, its swappedWith cleared), and, with
// `retire`, the owner's local copy dropped while the upload is current.
NativeFSJournalRecords::State updatingRemoteFiles(const NativeFSJournalRecords::State& state,
                                                  const NativeCollection& committed,
                                                  const std::optional<crypto::Bytes>& expected, bool retire);

// The state a reset publication starts from: only entries with pending local
// work and their ancestors stay linked; the system folders are untouched.
NativeFSJournalRecords::State entriesAfterReset(const NativeFSJournalRecords::State& state,
                                                const NativeFSNamespace& base,
                                                const std::unordered_set<std::uint64_t>& open);

}  // namespace riduve

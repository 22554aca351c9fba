// The namespace index: an immutable view over one journal state that turns
// its flat list of entries into the tree everyone asks about.
//
// Lookups by entry id, by catalog identifier and of a name in a folder are
// hashed. The index
// answers the path of an entry, the catalog identifier of its parent folder,
// whether it lies in one of the system folders the platform creates on a
// volume, and whether it carries a change the published catalog lacks.
// Queries take an entry value, which need not be one of the indexed entries
// (only its fields are read), and never fail: a parent missing from the
// index or a chain of parents that repeats ends a walk as told per query.
//
// Names are compared through NativeName (canonical equivalence, case kept).
// The index copies what it needs from the state and is independent of it;
// follow() brings it to a later state at the cost of what changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/crypto/secret.h"
#include "shared/fs/journal_records.h"
#include "shared/storage/collection.h"

namespace riduve {

// Hash of a byte string, for maps keyed by catalog identifiers.
struct NativeBytesHash {
  std::size_t operator()(const crypto::Bytes& bytes) const {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
};

class NativeFSNamespace {
 public:
  using Entry = NativeFSJournalRecords::Entry;

  // Never fails. An id or catalog identifier met twice keeps its first
  // position.
  explicit NativeFSNamespace(const NativeFSJournalRecords::State& state);

  const std::vector<Entry>& entries() const { return entries_; }
  const NativeCollection& collection() const { return collection_; }
  // Entries whose `linked` is true.
  std::int64_t linkedCount() const { return linkedCount_; }
  const crypto::Bytes& rootDirectoryID() const { return rootDirectoryID_; }
  // The state has a prepared mutation.
  bool preparing() const { return preparing_; }
  // Entry id to its index in entries(), for every entry.
  const std::unordered_map<std::uint64_t, std::size_t>& positions() const { return positions_; }

  // The indexed entry of `id`, or nullptr.
  const Entry* entry(std::uint64_t id) const;

  // Brings the index to `state` in place when the state differs from the
  // indexed one only in entries changed where they stand and in entries
  // added or dropped at the end, keeps the same catalog, and the indexed
  // state holds no id and no linked name twice: the work is a comparison
  // of the entries plus that of the changed ones. Otherwise returns false
  // and leaves the index as it was. The positions whose entries changed,
  // were added or were dropped are appended to `changed`, in order.
  bool follow(const NativeFSJournalRecords::State& state, std::vector<std::size_t>* changed = nullptr);
  // follow() for a caller that knows what changed: `state` has the indexed
  // catalog and differs from the indexed state only at `positions` and
  // in entries added or dropped at the end. Nothing else is compared, so
  // the work is that of the changed entries alone.
  bool followAt(const NativeFSJournalRecords::State& state, std::vector<std::size_t> positions,
                std::vector<std::size_t>* changed = nullptr);
  // The first linked entry in `folder` whose name equals `name`
  // (NativeName), or nullptr.
  const Entry* child(std::uint64_t folder, std::string_view name) const;
  // The catalog entry of a catalog identifier (a file's version file id, a
  // folder's id), or nullptr.
  const NativeCatalogEntry* remote(const crypto::Bytes& identifier) const;
  bool remoteIsEmpty() const { return remote_.empty(); }

  // The catalog key of an entry: a folder's folderID, a published file's
  // version file id; none for a file never published.
  static const crypto::Bytes* catalogKey(const Entry& entry);
  // A root-level folder name that makes a system folder: ".TemporaryItems",
  // ".fseventsd", or "(A Document Being Saved By " ... ")". The entry must
  // also be a folder.
  static bool isSystemFolderName(std::string_view name);
  static bool isSystemFolder(const Entry& entry);

  // The entry itself or its ancestor whose parentID is 2, following parents
  // through positions(); nullptr when a parent is missing or an id repeats.
  // The pointer is `entry` itself or points into entries().
  const Entry* topLevelAncestor(const Entry& entry) const;

  // Names from the highest ancestor reached down to the entry, joined by
  // "/"; stops at the root, at a missing parent and before a repeated id.
  std::string path(const Entry& entry) const;
  // rootDirectoryID() for parent 2; otherwise the parent entry's folderID
  // (none when the parent is a file or missing).
  std::optional<crypto::Bytes> parentFolderID(const Entry& entry) const;
  // The top-level ancestor exists and is a system folder.
  bool isUnderSystemFolder(const Entry& entry) const;
  // The entry or one of its ancestors has a hidden or atomic-save temporary
  // name; the walk ends without one at the root, a missing parent or a
  // repeated id. With `insideTrash`, a root-level folder ".Trashes" is not
  // tested itself.
  bool hasHiddenComponent(const Entry& entry, bool insideTrash) const;
  // The entry carries a change the published catalog does not show yet.
  bool isPending(const Entry& entry) const;
  // A linked file outside the system folders whose local content is larger
  // than a payload may be (the payload core's fileAllowance): its change is
  // pending, but can never be published.
  bool isTooLarge(const Entry& entry) const;
  // A linked file outside the system folders whose local content is
  // unfinished (NativeFSContentSnapshot::unfinished): its change is
  // pending, and is not published while its content is not what was
  // written.
  bool isUnfinished(const Entry& entry) const;
  // Pending entries, plus one while a mutation is prepared, plus one when
  // the catalog holds items and no linked entry lies outside the system
  // folders.
  std::int64_t pendingCount() const;

 private:
  std::vector<Entry> entries_;
  NativeCollection collection_;
  std::int64_t linkedCount_ = 0;
  crypto::Bytes rootDirectoryID_;
  bool preparing_ = false;
  std::unordered_map<std::uint64_t, std::size_t> positions_;
  // Folder id and canonical name of each linked entry, to its position.
  std::unordered_map<std::string, std::size_t> children_;
  std::unordered_map<crypto::Bytes, std::size_t, NativeBytesHash> remote_;  // index into collection_.entries
  // An id or a linked name in a folder stands twice: which one a lookup
  // finds then depends on all the entries, and follow() rebuilds instead.
  bool repeated_ = false;

  // Takes the entries of `state` at `differing` and from the end of the
  // shorter list on; the rest of follow().
  void replace(const NativeFSJournalRecords::State& state, const std::vector<std::size_t>& differing,
               std::vector<std::size_t>* changed);
  // Enters and removes the entry at `position` in the id and name maps.
  void add(std::size_t position);
  void drop(std::size_t position);
};

}  // namespace riduve

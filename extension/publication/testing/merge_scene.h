// Test and fuzz support for the namespace merge: a state on a base catalog,
// a remote catalog to merge (a copy of the base to edit), a deterministic
// conflict namer, and the invariants every merged tree must keep.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "extension/publication/namespace_merge.h"
#include "shared/fs/native_name.h"
#include "shared/fs/testing/namespace_fixture.h"

namespace riduve::testing {

// "name (conflict N)" with the lowest N that no linked entry in `parent`
// bears.
inline std::string numberedConflictName(std::string_view name, const std::vector<NativeFSJournalRecords::Entry>& entries,
                                        std::uint64_t parent) {
  for (int number = 1;; ++number) {
    std::string candidate = std::string(name) + " (conflict " + std::to_string(number) + ")";
    bool taken = false;
    for (const auto& entry : entries) {
      taken = taken || (entry.linked && entry.parentID == parent && NativeName::equal(entry.name, candidate));
    }
    if (!taken) return candidate;
  }
}

struct MergeScene {
  static constexpr NativeReferenceSeconds kNow = 812'345'678;

  NativeFSJournalRecords::State state;
  NativeCollection remote;
  std::unordered_set<std::uint64_t> open;

  MergeScene() { state.access.rootDirectoryID = namespace_fixture::kRoot; }

  // Puts `item` in the base catalog and the remote copy alike.
  void publish(NativeCatalogEntry item) {
    state.collection.entries.push_back(item);
    remote.entries.push_back(std::move(item));
  }
  void add(NativeFSJournalRecords::Entry entry) {
    state.nextID = std::max(state.nextID, entry.id + 1);
    state.entries.push_back(std::move(entry));
  }

  NativeCatalogEntry* remoteItem(const crypto::Bytes& identifier) {
    for (auto& item : remote.entries) {
      if (item.identifier() == identifier) return &item;
    }
    return nullptr;
  }
  void unpublishRemotely(const crypto::Bytes& identifier) {
    std::erase_if(remote.entries, [&](const NativeCatalogEntry& item) { return item.identifier() == identifier; });
  }

  NativeFSJournalRecords::State merge() const {
    NativeAccountSnapshot snapshot;
    snapshot.collection = remote;
    snapshot.access.rootDirectoryID = namespace_fixture::kRoot;
    return merging(snapshot, state, NativeFSNamespace(state), open, {numberedConflictName, kNow});
  }
};

inline const NativeFSJournalRecords::Entry* entryOf(const NativeFSJournalRecords::State& state, std::uint64_t id) {
  for (const auto& entry : state.entries) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// What must hold after any merge; empty when it does, else the first fault.
inline std::string mergedTreeFault(const NativeFSJournalRecords::State& state) {
  const NativeFSNamespace index(state);
  std::unordered_set<std::uint64_t> ids;
  std::set<std::pair<std::uint64_t, std::string>> places;
  for (const auto& entry : state.entries) {
    if (!ids.insert(entry.id).second) return "id " + std::to_string(entry.id) + " given out twice";
    if (entry.id >= state.nextID) return "id " + std::to_string(entry.id) + " not below nextID";
    if (!entry.linked) continue;
    if (!places.emplace(entry.parentID, NativeName::canonical(entry.name)).second) {
      return "two linked entries named \"" + entry.name + "\" in " + std::to_string(entry.parentID);
    }
    if (index.isUnderSystemFolder(entry)) continue;
    std::unordered_set<std::uint64_t> seen{entry.id};
    std::size_t depth = 0;
    for (std::uint64_t parent = entry.parentID; parent != NativeFSJournalRecords::kRootID; ++depth) {
      const auto* above = index.entry(parent);
      if (above == nullptr) return "entry " + std::to_string(entry.id) + " has a missing parent";
      if (!seen.insert(parent).second) return "entry " + std::to_string(entry.id) + " is in a cycle";
      if (!above->linked || !above->folderID) {
        return "entry " + std::to_string(entry.id) + " hangs below an unlinked entry or a file";
      }
      if (depth >= kMergedAncestorLimit) return "entry " + std::to_string(entry.id) + " is too deep";
      parent = above->parentID;
    }
    if (index.path(entry).size() > kMergedPathBytes) return "entry " + std::to_string(entry.id) + " has a long path";
  }
  return {};
}

// Two small catalogs read from `bytes`, merged in turn into an empty
// volume, with local edits between them; the first broken invariant, or
// empty. Every 4 bytes make one item: kind, identifier (0-15), parent
// (identifiers 0-15, or the root) and name; 3 bytes after a 0xFF byte make
// the local edits and the open handles.
inline std::string arbitraryMergeFault(const std::uint8_t* data, std::size_t size) {
  using namespace namespace_fixture;
  static const char* const kNames[] = {"a", "b", "caf\xC3\xA9", "cafe\xCC\x81", "A", ".TemporaryItems",
                                       ".fseventsd", "x.sb-0a1b2c3d-Xy12Zq", "(A Document Being Saved By x)", ""};
  auto identifier = [](std::uint8_t byte) { return byte % 17 == 16 ? kRoot : id(0x40 + byte % 17); };
  NativeCollection catalogs[2];
  std::vector<std::uint8_t> edits;
  int part = 0;
  for (std::size_t i = 0; i < size;) {
    if (data[i] == 0xFF) {
      if (++part == 2) {
        edits.assign(data + i + 1, data + size);
        break;
      }
      catalogs[1] = catalogs[0];
      ++i;
      continue;
    }
    if (size - i < 4) break;
    const std::uint8_t* item = data + i;
    i += 4;
    auto& catalog = catalogs[part];
    std::string name = kNames[item[3] % std::size(kNames)];
    if (item[0] % 3 == 0) {
      std::erase_if(catalog.entries, [&](const NativeCatalogEntry& e) { return e.identifier() == identifier(item[1]); });
    } else if (item[0] % 3 == 1) {
      catalog.entries.push_back(NativeCatalogEntry::folder({identifier(item[1]), identifier(item[2]), name, {}}));
    } else {
      auto file = remoteFile(0, identifier(item[2]), name, item[0] / 3);
      file.version.fileID = identifier(item[1]);
      catalog.entries.push_back(NativeCatalogEntry::file(file));
    }
  }
  if (part == 0) catalogs[1] = catalogs[0];

  MergeScene scene;
  scene.remote = catalogs[0];
  auto first = scene.merge();
  if (auto fault = mergedTreeFault(first); !fault.empty()) return "first merge: " + fault;
  scene.state = first;
  for (std::size_t i = 0; i + 2 < edits.size(); i += 3) {
    if (scene.state.entries.empty()) break;
    auto& target = scene.state.entries[edits[i] % scene.state.entries.size()];
    switch (edits[i + 1] % 4) {
      case 0:
        target.linked = false;
        break;
      case 1:
        if (!target.folderID) target.content = NativeFSContentSnapshot{edits[i + 2], std::nullopt};
        break;
      case 2:
        scene.open.insert(target.id);
        break;
      default: {
        const std::uint64_t fresh = scene.state.nextID;
        scene.add(withContent(entry(fresh, kNames[edits[i + 2] % std::size(kNames)] + (" new " + std::to_string(fresh)), 2)));
        break;
      }
    }
  }
  scene.remote = catalogs[1];
  auto second = scene.merge();
  if (auto fault = mergedTreeFault(second); !fault.empty()) return "second merge: " + fault;
  return {};
}

}  // namespace riduve::testing

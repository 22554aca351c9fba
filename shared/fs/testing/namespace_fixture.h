// A journal state whose tree holds every shape the namespace rules tell
// apart: published and unpublished items, a canonically equivalent name, the
// system folders in each form and near misses, an atomic-save name, a
// cycle, a broken parent and an unlinked published file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/fs/journal_records.h"

namespace riduve::testing {

namespace namespace_fixture {

inline crypto::Bytes id(std::uint8_t tag) { return crypto::Bytes(32, tag); }
inline const crypto::Bytes kRoot = id(0xAB);
inline const crypto::Bytes kDocs = id(0xD0);

inline NativeRemoteFile remoteFile(std::uint8_t tag, const crypto::Bytes& parent, std::string name,
                                   std::uint64_t size = 10) {
  NativeRemoteFile file;
  file.version.fileID = id(tag);
  file.version.catalogDigest = id(tag + 1);
  file.version.plaintextDigest = id(tag + 2);
  file.version.size = size;
  file.name = std::move(name);
  file.versionID = id(tag + 3);
  file.parentID = parent;
  return file;
}

inline NativeFSJournalRecords::Entry entry(std::uint64_t id, std::string name, std::uint64_t parent,
                                           bool linked = true) {
  NativeFSJournalRecords::Entry e;
  e.id = id;
  e.name = std::move(name);
  e.parentID = parent;
  e.linked = linked;
  e.mode = 0644;
  return e;
}

inline NativeFSJournalRecords::Entry folder(std::uint64_t id, std::string name, std::uint64_t parent,
                                            crypto::Bytes folderID) {
  auto e = entry(id, std::move(name), parent);
  e.folderID = std::move(folderID);
  e.mode = 0755;
  return e;
}

inline NativeFSJournalRecords::Entry withContent(NativeFSJournalRecords::Entry e) {
  e.content = NativeFSContentSnapshot{0, std::nullopt};
  return e;
}

inline NativeFSJournalRecords::Entry published(NativeFSJournalRecords::Entry e, const NativeRemoteFile& file) {
  e.file = file;
  e.size = file.version.size;
  return e;
}

// Ids, for the tests' readability.
enum : std::uint64_t {
  kDocsFolder = 3,       // "Docs", published, matches
  kReport = 4,           // Docs/Report.txt, published, matches
  kCafe = 5,             // "café.txt" decomposed here, composed in the catalog
  kTemporary = 6,        // root ".TemporaryItems" folder
  kScratch = 7,          // .TemporaryItems/scratch, content
  kSaving = 8,           // root "(A Document Being Saved By Editor)" folder
  kSaved = 9,            // that folder's "draft", content
  kNearSaving = 10,      // root "(A Document Being Saved By Editor" folder, new
  kEventsFile = 11,      // root FILE ".fseventsd", content
  kEvents = 12,          // root ".fseventsd" folder, itself a system folder
  kCycleA = 13,          // parent 14
  kCycleB = 14,          // parent 13
  kOrphan = 15,          // published "old.txt" whose parent 99 is missing
  kAtomic = 16,          // Docs/Report.txt.sb-0a1b2c3d-Xy12Zq, content
  kGone = 17,            // unlinked, published, still in the catalog
  kNestedTemporary = 18, // Docs/.TemporaryItems, an ordinary folder there
  kNestedScratch = 19,   // Docs/.TemporaryItems/note, content
};

}  // namespace namespace_fixture

inline NativeFSJournalRecords::State namespaceFixture() {
  using namespace namespace_fixture;
  NativeFSJournalRecords::State state;
  state.access.rootDirectoryID = kRoot;
  auto report = remoteFile(0x10, kDocs, "Report.txt");
  auto cafe = remoteFile(0x20, kRoot, "caf\xC3\xA9.txt");
  auto old = remoteFile(0x30, kRoot, "old.txt");
  auto gone = remoteFile(0x40, kRoot, "gone.txt");
  state.collection.entries = {
      NativeCatalogEntry::folder({kDocs, kRoot, "Docs", {}}),
      NativeCatalogEntry::file(report),
      NativeCatalogEntry::file(cafe),
      NativeCatalogEntry::file(old),
      NativeCatalogEntry::file(gone),
  };
  state.entries = {
      folder(kDocsFolder, "Docs", 2, kDocs),
      published(entry(kReport, "Report.txt", kDocsFolder), report),
      published(entry(kCafe, "cafe\xCC\x81.txt", 2), cafe),
      folder(kTemporary, ".TemporaryItems", 2, id(0x61)),
      withContent(entry(kScratch, "scratch", kTemporary)),
      folder(kSaving, "(A Document Being Saved By Editor)", 2, id(0x62)),
      withContent(entry(kSaved, "draft", kSaving)),
      folder(kNearSaving, "(A Document Being Saved By Editor", 2, id(0x63)),
      withContent(entry(kEventsFile, ".fseventsd", 2)),
      folder(kEvents, ".fseventsd", 2, id(0x64)),
      entry(kCycleA, "A", kCycleB),
      entry(kCycleB, "B", kCycleA),
      published(entry(kOrphan, "old.txt", 99), old),
      withContent(entry(kAtomic, "Report.txt.sb-0a1b2c3d-Xy12Zq", kDocsFolder)),
      published(entry(kGone, "gone.txt", 2, false), gone),
      folder(kNestedTemporary, ".TemporaryItems", kDocsFolder, id(0x65)),
      withContent(entry(kNestedScratch, "note", kNestedTemporary)),
  };
  state.nextID = 20;
  return state;
}

}  // namespace riduve::testing

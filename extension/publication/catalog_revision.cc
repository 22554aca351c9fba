/*
 * Turns a requested change of the catalog into a prepared mutation: a new signed checkpoint, the
 * packages that announce it, and the object files in the operation directory. Control runs through
 * prepare, which checks the signed predecessor and its collection, lets addContent or
 * addPlacements produce the new entries, and then builds pages, root record, statement and
 * packages from them. Build is the shared state of the middle steps and gathers each newly sealed
 * object and each linked part. References are embedded in their parents, so sealing goes from
 * manifest to record to page to root. A failure after the identity file leaves the directory as it
 * stands.
 */
#include "extension/publication/catalog_revision.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "core/core_error.h"
#include "core/payload_layout.h"
#include "extension/publication/catalog_format.h"
#include "extension/publication/path_check.h"
#include "extension/publication/publication_record.h"
#include "platform/crypto/sha256.h"
#include "shared/account/frame_verification.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/core_services.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_source.h"
#include "shared/foundation/package.h"
#include "shared/foundation/payload_entry.h"
#include "shared/foundation/signed_frame.h"
#include "shared/fs/native_name.h"
#include "shared/storage/manifest.h"

namespace riduve {

namespace {

namespace F = NativeCatalogFormat;
using C = CatalogStatement;
using R = NativeCatalogRevision;

// The operation id and the nonce are written one after the other to the identity file, 32 bytes
// together.
constexpr std::size_t kOperationIDSize = 16;
constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kIDSize = 32;
// Applied three times: to the collection as read, to the requested placements, and to the entries
// of the result.
constexpr std::size_t kMaxEntries = 20000;
constexpr std::size_t kMaxPlans = 10000;

crypto::Bytes digestOf(crypto::ByteView bytes) {
  const auto digest = crypto::sha256(bytes);
  return {digest.begin(), digest.end()};
}

// The statements carry digests as hex text, while manifests and packages take the raw bytes of
// digestOf.
std::string hexDigest(crypto::ByteView bytes) { return NativeProfile::hex(crypto::sha256(bytes)); }

crypto::Bytes textBytes(const std::string& text) { return {text.begin(), text.end()}; }

// Takes both ends of both ranges, so views of different length compare unequal and neither is read
// past its end.
bool same(crypto::ByteView a, crypto::ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The same order as in the maps and sets of this code, so sorted lists and map lookups agree on
// what comes first.
bool idLess(const crypto::Bytes& a, const crypto::Bytes& b) { return BytesOrder{}(a, b); }

// Reports under the builder's own unit, so the line alone tells which rule was broken.
void require(bool condition, unsigned line) {
  if (!condition) throw NativeFailure::validation(R::kUnit, line);
}

std::string fileURL(const std::filesystem::path& path) { return "file://" + path.string(); }

// Also true for an empty view, so a caller that wants a real id tests the size as well.
bool isAllZero(crypto::ByteView id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

// Folder placements of the entries, for the path walks.
NativeCatalog::FolderLookup folderLookup(const std::vector<NativeCatalogEntry>& entries) {
  // The map is a copy held by shared pointer: the returned function can outlive the entries, and
  // copying it does not copy the map. If an id came twice, emplace would keep the first folder.
  auto folders = std::make_shared<std::map<crypto::Bytes, std::pair<crypto::Bytes, std::string>, BytesOrder>>();
  for (const auto& entry : entries)
    if (const auto* folder = entry.asFolder()) folders->emplace(folder->id, std::make_pair(folder->parentID, folder->name));
  return [folders](crypto::ByteView id) -> std::optional<std::pair<crypto::Bytes, std::string>> {
    const auto found = folders->find(crypto::Bytes(id.begin(), id.end()));
    // Files are not in the map, so a parent id that belongs to a file is answered like an unknown
    // one.
    if (found == folders->end()) return std::nullopt;
    return found->second;
  };
}

// Step 2: the collection must be the one its checkpoint signs for.
void requireConsistent(const NativeCollection& collection, const std::vector<std::string>& catalog) {
  const crypto::Bytes pack = collection.projection();
  const auto& checkpoint = collection.checkpoint;
  // The signed statement holds only the projection's digest, so that comparison is always made.
  // The projection and the plans stored beside the checkpoint are optional and are compared only
  // when present.
  bool consistent = catalog[C::projectionDigest] == hexDigest(pack) &&
                    (!checkpoint.projection || *checkpoint.projection == pack) &&
                    (!checkpoint.payloadEntries || *checkpoint.payloadEntries == collection.payloadPlans) &&
                    collection.entries.size() <= kMaxEntries;
  std::set<crypto::Bytes, BytesOrder> ids;
  // insert reports false for an id already seen, which makes a repeated entry count as
  // inconsistent. Later steps look entries up by id and rely on there being one.
  for (const auto& entry : collection.entries) consistent = consistent && ids.insert(entry.identifier()).second;
  require(consistent, R::kLineConsistency);
}

// Step 4: file id to payload id. Every plan serves exactly one file.
std::map<crypto::Bytes, crypto::Bytes, BytesOrder> payloadIndex(const NativeCollection& collection) {
  // Files name their plan by digest while the plans are keyed by payload id, so the link between
  // the two goes through this reverse map.
  std::map<crypto::Bytes, crypto::Bytes, BytesOrder> byDigest;
  for (const auto& [payloadID, plan] : collection.payloadPlans)
    require(byDigest.emplace(digestOf(plan), payloadID).second, R::kLineDuplicatePlan);
  std::map<crypto::Bytes, crypto::Bytes, BytesOrder> index;
  std::set<crypto::Bytes, BytesOrder> served;
  for (const auto& file : collection.files()) {
    // A file whose plan is absent is reported as invalid input, not under one of the builder's
    // lines.
    const auto plan = byDigest.find(file.planDigest);
    if (plan == byDigest.end()) throw NativeFailure::invalidInput();
    // Replacing a file later erases its plan; if two files shared one, the other would lose its
    // payload.
    require(served.insert(plan->second).second, R::kLineSharedPlan);
    index[file.version.fileID] = plan->second;
  }
  // Each file added a different payload id above, so equal sizes mean that every plan is in use.
  // With three plans and two files the sizes are 3 and 2, and the collection is refused.
  require(served.size() == collection.payloadPlans.size(), R::kLineUnusedPlan);
  return index;
}

// Step 5: the complete namespace of a placements change.
void validatePlacements(const R::PlacementMap& files, const R::PlacementMap& folders,
                        const NativeCollection& collection, const NativeDeviceAccess& access) {
  require(files.size() + folders.size() <= kMaxEntries, R::kLinePlacementCount);
  // Placements can move or rename files but not create them, so each file id must already be
  // published. A folder id may be new but must not be a published file's, which also means that no
  // id can be in both maps.
  std::set<crypto::Bytes, BytesOrder> published;
  for (const auto& file : collection.files()) published.insert(file.version.fileID);
  for (const auto& [id, placement] : files) require(published.contains(id), R::kLinePlacementKind);
  for (const auto& [id, placement] : folders) require(!published.contains(id), R::kLinePlacementKind);

  const crypto::Bytes& root = access.rootDirectoryID;
  // Files and folders share one set, keyed by parent and canonical name. Two items in one folder
  // therefore clash when their names differ only in ways that canonical removes, even if one is a
  // file and the other a folder.
  std::set<std::pair<crypto::Bytes, std::string>> names;
  for (const auto* map : {&files, &folders}) {
    for (const auto& [id, placement] : *map) {
      // The size is tested first, as isAllZero alone says nothing about the length.
      require(id.size() == kIDSize && !isAllZero(id), R::kLinePlacementID);
      require(!same(id, root) && NativeProfile::isValidName(placement.name) &&
                  names.emplace(placement.parentID, NativeName::canonical(placement.name)).second,
              R::kLinePlacementName);
    }
  }
  // Looks only in the requested folders, not in the current collection: the request is the whole
  // namespace, so a folder left out of it cannot serve as a parent. The map is captured by
  // reference, so the function must not leave this scope.
  const NativeCatalog::FolderLookup lookup =
      [&folders](crypto::ByteView id) -> std::optional<std::pair<crypto::Bytes, std::string>> {
    const auto found = folders.find(crypto::Bytes(id.begin(), id.end()));
    if (found == folders.end()) return std::nullopt;
    return std::make_pair(found->second.parentID, found->second.name);
  };
  for (const auto* map : {&files, &folders}) {
    for (const auto& [id, placement] : *map) {
      // Runs after all names and ids have passed, since a path may lead through any requested
      // folder. An unknown folder on the way is invalid input; any other result but reachesRoot
      // fails under the path line.
      const auto result = NativeCatalog::pathCheck(placement.name, placement.parentID, root, lookup);
      if (result == NativeCatalog::PathCheck::missingFolder) throw NativeFailure::invalidInput();
      require(result == NativeCatalog::PathCheck::reachesRoot, R::kLinePlacementPath);
    }
  }
}

// What one build accumulates.
struct Build {
  // Held by reference, so the access must outlive the build.
  const NativeDeviceAccess& access;
  std::filesystem::path directory;
  std::vector<F::SealedObject> sealed;  // new objects but the root record
  std::vector<std::string> immutableFiles;

  NativeObjectReference seal(crypto::ByteView plaintext, std::uint8_t type) {
    // The directory is handed over so that the envelope's marker is created there before sealing.
    sealed.push_back(F::sealObject(plaintext, type, access, directory));
    // Returned by value: the next push_back may move the vector's elements, and a reference into
    // it would then dangle.
    return sealed.back().reference;
  }
};

// Hard-links a payload part into the operation directory under `name`,
// never following a link on either side.
void linkPart(const std::filesystem::path& part, const std::filesystem::path& directory, const std::string& name) {
  // -1 marks a directory not yet opened, so the handler closes the first one only if the second
  // failed to open.
  int from = -1;
  int to = -1;
  try {
    from = NativeSource::openDirectory(part.parent_path(), false);
    to = NativeSource::openDirectory(directory, true);
  } catch (...) {
    if (from >= 0) ::close(from);
    throw NativeFailure::validation(R::kUnit, R::kLineLink);
  }
  // With flags 0 linkat does not follow a symbolic link in the last component of the source, and
  // it fails if the target name exists. Both names are resolved against open directories. A hard
  // link needs one file system, so a part stored on another one fails here.
  const int linked = ::linkat(from, part.filename().c_str(), to, name.c_str(), 0);
  // The new name is an entry of the directory, so it is the directory that must be synced for the
  // link to last through a crash. After a failed link there is nothing to sync.
  const int synced = linked == 0 ? ::fsync(to) : -1;
  ::close(from);
  ::close(to);
  // Checked after both descriptors are closed, because the throw would otherwise leak them.
  require(linked == 0 && synced == 0, R::kLineLink);
}

// What prepare still needs once the entry has been added: the version for the record's expected
// result, and the two values that go into the commitment.
struct ContentResult {
  NativeConfirmedVersion version;
  crypto::Bytes payloadID;
  crypto::Bytes planDigest;
};

// Step 7 for a content change.
ContentResult addContent(const R::Change& change, const NativeCollection& collection,
                         const std::map<crypto::Bytes, crypto::Bytes, BytesOrder>& index,
                         std::vector<NativeCatalogEntry>& entries, BytesMap& plans, crypto::ByteView operationID,
                         Build& build) {
  const NativeDeviceAccess& access = build.access;
  const crypto::Bytes& root = access.rootDirectoryID;
  const NativePreparedPayload& payload = change.payload;
  const PayloadLimits& limits = NativeCrypto::payloadLimits();

  const bool parentKnown =
      same(change.parentID, root) || std::any_of(entries.begin(), entries.end(), [&](const NativeCatalogEntry& e) {
        return e.asFolder() != nullptr && same(e.identifier(), change.parentID);
      });
  // The parent must be the root directory or a folder already in the catalog, as a content change
  // creates no folders.
  require(parentKnown && NativeProfile::isValidName(change.name) &&
              payload.source.plaintextDigest.size() == limits.digestLength,
          R::kLineContent);

  const NativePrefixEntry prefix(payload.prefix);
  PayloadLayout layout;
  try {
    // The layout is computed anew from the plaintext and ciphertext sizes. Sizes it cannot serve
    // raise CoreError, which is turned into this unit's failure so that callers see one kind.
    layout = payload_layout(payload.source.size, payload.ciphertextLength);
  } catch (const CoreError&) {
    throw NativeFailure::validation(R::kUnit, R::kLineLayout);
  }
  std::vector<std::uint64_t> lengths;
  for (const auto& part : payload.parts) lengths.push_back(part.length);
  // The prefix and the parts must be cut exactly as the layout says, in number, order and length.
  // The failure goes under the prepared payload's own unit, since it is the payload that disagrees
  // with itself.
  if (static_cast<std::uint64_t>(prefix.prefixLength) != layout.prefixLength || lengths != layout.partLengths) {
    throw NativeFailure::validation(NativePreparedPayload::kProfileUnit, NativePreparedPayload::kLineAgreement);
  }

  // The collection's folders are enough for this walk because the change leaves them as they are.
  const auto path = NativeCatalog::pathCheck(change.name, change.parentID, root, folderLookup(collection.entries));
  if (path == NativeCatalog::PathCheck::missingFolder) throw NativeFailure::invalidInput();
  require(path == NativeCatalog::PathCheck::reachesRoot, R::kLineContentPath);

  crypto::Bytes fileID;
  if (change.base) {
    const NativeConfirmedVersion& base = *change.base;
    const NativeRemoteFile* file = nullptr;
    for (const auto& entry : collection.entries)
      if (const auto* candidate = entry.asFile(); candidate && same(candidate->version.fileID, base.fileID)) {
        file = candidate;
        break;
      }
    // The base must still be the current version, in the same folder and under an equal name. If
    // the file was changed, moved, renamed or removed since, this is a conflict, so the newer
    // state is not overwritten.
    if (file == nullptr || !(file->version == base) || !same(file->parentID, change.parentID) ||
        !NativeName::equal(file->name, change.name)) {
      throw NativeFailure::conflict();
    }
    const auto payloadID = index.find(base.fileID);
    if (payloadID == index.end()) throw NativeFailure::invalidInput();
    // The old entry and its plan go before the name check below; otherwise a replacement would
    // clash with the very file it replaces. Only the local copies change, not the input
    // collection.
    std::erase_if(entries, [&](const NativeCatalogEntry& e) { return same(e.identifier(), base.fileID); });
    plans.erase(payloadID->second);
    fileID = base.fileID;
  } else {
    // Without a base this is a new file and gets a random id; a replacement keeps the id of its
    // base.
    fileID = NativeProfile::randomBytes(kIDSize);
  }
  // Looks at all remaining entries in the parent, folders included, with the same name comparison
  // as for the base.
  const bool taken = std::any_of(entries.begin(), entries.end(), [&](const NativeCatalogEntry& e) {
    return same(e.parentID(), change.parentID) && NativeName::equal(e.name(), change.name);
  });
  if (taken) throw NativeFailure::conflict();

  // Drawn for replacements too, so the catalog digest, which covers file id, version id and
  // plaintext digest, changes even when the same plaintext is published again.
  const crypto::Bytes versionID = NativeProfile::randomBytes(kIDSize);
  const crypto::Bytes& account = access.identity.account;
  const crypto::Bytes payloadID = F::payloadID(account, operationID);
  std::vector<F::PlanPart> rows;
  std::uint64_t cipherSize = 0;
  // The index enters the object id, and the rows keep the same order for the plan and for the
  // manifest's digests. Visiting the parts in another order would give them other ids.
  for (std::size_t i = 0; i < payload.parts.size(); ++i) {
    const NativePayloadPart& part = payload.parts[i];
    require(part.digest.size() == limits.digestLength, R::kLinePartDigest);
    crypto::Bytes objectID = F::partObjectID(account, operationID, payloadID, i);
    // Taken before objectID is moved into the row below. The link's name is the part's object id,
    // the same scheme as for the sealed object files.
    const std::string name = NativeProfile::hex(objectID);
    linkPart(part.url, build.directory, name);
    build.immutableFiles.push_back(fileURL(build.directory / name));
    rows.push_back({std::move(objectID), part.digest, part.length});
    cipherSize += part.length;
  }
  const crypto::Bytes plan = F::planStatement(payloadID, rows, payload.prefix);
  const crypto::Bytes planDigest = F::planDigest(plan);
  // From here the plans hold the new payload next to those of the other files, and the limit check
  // in prepare counts it.
  plans[payloadID] = plan;

  F::ManifestContent content;
  content.fileID = fileID;
  content.versionID = versionID;
  content.payloadID = payloadID;
  content.planDigest = planDigest;
  content.size = payload.source.size;
  content.cipherSize = cipherSize;
  content.prefixDigest = prefix.digest;
  content.plaintextDigest = payload.source.plaintextDigest;
  content.identity = payload.identity;
  for (const auto& row : rows) content.digests.push_back(row.digest);
  // The encoded manifest contains the payload identity, so it is kept in a secret buffer and not
  // in plain bytes.
  crypto::SecretBytes manifest(F::encodeManifest(content));
  // Reads the manifest back and matches it with the plan before sealing, so a disagreement stops
  // the build before any object holds it.
  NativeManifest::decode(manifest.view()).verifyPayloadPlan(plan);

  // The manifest is sealed first because the file record carries its reference, including the
  // secret that opens it.
  const NativeObjectReference manifestReference = build.seal(manifest.view(), 6);
  const NativeObjectReference record =
      build.seal(F::encodeFileRecord(fileID, change.parentID, change.name, versionID, manifestReference), 5);

  NativeRemoteFile file;
  file.version = {fileID, F::catalogDigest(fileID, versionID, payload.source.plaintextDigest),
                  payload.source.plaintextDigest, payload.source.size};
  file.name = change.name;
  file.versionID = versionID;
  file.parentID = change.parentID;
  file.manifestReference = manifestReference;
  file.reference = record;
  file.planDigest = planDigest;
  entries.push_back(NativeCatalogEntry::file(file));
  return {file.version, payloadID, planDigest};
}

// Step 7 for a placements change: unchanged items keep their records.
void addPlacements(const R::Change& change, const NativeCollection& collection,
                   const std::map<crypto::Bytes, crypto::Bytes, BytesOrder>& index,
                   std::vector<NativeCatalogEntry>& entries, BytesMap& plans, Build& build) {
  auto files = collection.files();
  // Sorting by id makes the order of sealing independent of the order in which the collection
  // lists its files.
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return idLess(a.version.fileID, b.version.fileID); });
  for (auto& file : files) {
    const auto placement = change.files.find(file.version.fileID);
    // A published file that the request does not name is dropped: neither its entry nor its plan
    // reaches the new catalog.
    if (placement == change.files.end()) continue;
    // Cannot miss, as payloadIndex has an entry for each file of this collection.
    const crypto::Bytes& payloadID = index.at(file.version.fileID);
    plans[payloadID] = collection.payloadPlans.at(payloadID);
    // Names are compared byte for byte here, not by canonical form, so a mere change of spelling
    // is also written. Version id and manifest reference are carried over, so a move seals one new
    // record and leaves the payload alone.
    if (!same(placement->second.parentID, file.parentID) || placement->second.name != file.name) {
      file.reference = build.seal(F::encodeFileRecord(file.version.fileID, placement->second.parentID,
                                                      placement->second.name, file.versionID, file.manifestReference),
                                  5);
      file.parentID = placement->second.parentID;
      file.name = placement->second.name;
    }
    entries.push_back(NativeCatalogEntry::file(std::move(file)));
  }
  std::vector<const R::PlacementMap::value_type*> folders;
  for (const auto& item : change.folders) folders.push_back(&item);
  std::sort(folders.begin(), folders.end(), [](const auto* a, const auto* b) { return idLess(a->first, b->first); });
  // The first entry of each id, so that a full catalog is not scanned once
  // per folder.
  std::map<crypto::Bytes, const NativeCatalogEntry*, BytesOrder> byID;
  // The map points into the collection's entries, which must stay unchanged while it is in use.
  for (const auto& entry : collection.entries) byID.emplace(entry.identifier(), &entry);
  for (const auto* item : folders) {
    const auto& [id, placement] = *item;
    const auto kept = byID.find(id);
    // The entry found must be a folder, since validatePlacements has refused folder ids that
    // belong to published files. If parent and name are the same, the old record is kept and
    // nothing is sealed.
    if (kept != byID.end() && same(kept->second->parentID(), placement.parentID) &&
        kept->second->name() == placement.name) {
      entries.push_back(*kept->second);
      continue;
    }
    // Reached for new folders as well as for moved or renamed ones; the folder keeps the requested
    // id in each case.
    const NativeObjectReference record = build.seal(F::encodeFolderRecord(id, placement.parentID, placement.name), 4);
    entries.push_back(NativeCatalogEntry::folder({id, placement.parentID, placement.name, record}));
  }
}

// Step 9: pages whose bytes did not change keep their objects.
F::PageTree buildPages(const std::vector<NativeCatalogEntry>& entries, const std::vector<NativeCatalogPage>& previous,
                       Build& build) {
  // Keyed by the whole page body, with a list because earlier pages may share a body. The pointers
  // lead into the previous pages, which must outlive the tree building.
  std::map<crypto::Bytes, std::vector<const NativeObjectReference*>, BytesOrder> reusable;
  for (const auto& page : previous) reusable[page.body].push_back(&page.reference);
  std::vector<F::LeafEntry> leaves;
  leaves.reserve(entries.size());
  for (const auto& entry : entries) {
    const NativeObjectReference& record = entry.asFile() ? entry.asFile()->reference : entry.asFolder()->reference;
    leaves.push_back({entry.identifier(), record});
  }
  return F::buildPageTree(std::move(leaves), [&](std::uint8_t type, const crypto::Bytes& body) {
    // A kept page returns its old reference and never enters build.sealed, so it is not announced
    // as new. If one of 300 entries is renamed, its leaf and the inner page above are sealed
    // again, while the other two leaves keep their objects.
    if (const auto found = reusable.find(body); found != reusable.end())
      for (const auto* reference : found->second)
        if (reference->type == type) return *reference;
    return build.seal(body, type);
  });
}

// The objects list of the begin package: the newly sealed objects but the
// root record, ascending by id.
crypto::Bytes objectsList(std::vector<F::SealedObject>& sealed) {
  // Sorts the caller's vector in place, so the object files are later written in this order too.
  std::sort(sealed.begin(), sealed.end(),
            [](const auto& a, const auto& b) { return idLess(a.reference.id, b.reference.id); });
  NativeByteWriter writer;
  // A four-byte count is followed by 68 bytes for each object: id (32), digest (32) and length
  // (4). Three objects take 4 + 3 x 68 = 208 bytes. The secrets of the references are left out, so
  // the list does not tell how to open anything.
  writer.appendInteger(sealed.size(), 4);
  for (const auto& object : sealed) {
    writer.append(object.reference.id);
    writer.append(object.reference.digest);
    writer.appendInteger(static_cast<std::uint64_t>(object.reference.length), 4);
  }
  return writer.take();
}

}  // namespace

// Without a base the change adds a new file; with one it replaces exactly that version or ends in
// a conflict.
R::Change R::Change::content(crypto::Bytes parentID, std::string name, std::optional<NativeConfirmedVersion> base,
                             NativePreparedPayload payload) {
  Change change;
  change.kind = Kind::content;
  change.parentID = std::move(parentID);
  change.name = std::move(name);
  change.base = std::move(base);
  change.payload = std::move(payload);
  return change;
}

// The maps are the whole namespace wanted, not a list of differences: what they leave out is gone
// from the next catalog.
R::Change R::Change::placements(PlacementMap files, PlacementMap folders) {
  Change change;
  change.kind = Kind::placements;
  change.files = std::move(files);
  change.folders = std::move(folders);
  return change;
}

// Rests on the default kind being reset; prepare then starts from an empty collection.
R::Change R::Change::reset() { return Change{}; }

// Follows numbered steps whose order matters, because each embeds bytes or digests of the ones
// before. The input is only read; all results go into the returned mutation and the operation
// directory, which should be fresh for each call as it receives the identity file and the objects.
NativePreparedMutation NativeCatalogRevision::prepare(const Change& change, const NativeCollection& input,
                                                      const NativeDeviceAccess& access,
                                                      const std::filesystem::path& operationDirectory) {
  // 1. The statement the revision follows.
  const std::vector<std::string> current = NativeCrypto::verifyCheckpoint(input.checkpoint, access);
  // Statement fields are text, so the epoch is compared in its decimal form.
  require(current[C::epoch] == NativeProfile::decimal(access.epoch), kLineEpoch);
  const auto sequence = NativeProfile::canonicalUInt64(current[C::number]);
  // The new statement carries the sequence plus one. At the largest 64-bit value that sum would
  // wrap to 0, so it is refused before any arithmetic.
  if (!sequence || *sequence == std::numeric_limits<std::uint64_t>::max()) throw NativeFailure::invalidInput();
  require(*sequence <= kLastBuildableSequence, kLineHistory);

  // 2.-5. The collection, its payloads and the requested namespace.
  if (change.kind != Change::Kind::reset) requireConsistent(input, current);
  NativeCollection base;
  const NativeCollection* collection = &input;
  if (change.kind == Change::Kind::reset) {
    // Only the checkpoint is kept, as the new statement must still follow it. Entries, plans and
    // pages stay empty, so the steps below need no special case for a reset.
    base.checkpoint = input.checkpoint;
    collection = &base;
  }
  // A content change edits a copy of the current catalog. A placements change starts empty and is
  // filled by addPlacements; a reset stays empty.
  std::vector<NativeCatalogEntry> entries;
  BytesMap plans;
  if (change.kind == Change::Kind::content) {
    entries = collection->entries;
    plans = collection->payloadPlans;
  }
  const auto index = payloadIndex(*collection);
  if (change.kind == Change::Kind::placements) validatePlacements(change.files, change.folders, *collection, access);

  // 6. The revision's identity.
  const crypto::Bytes operationID = NativeProfile::randomBytes(kOperationIDSize);
  const crypto::Bytes nonce = NativeProfile::randomBytes(kNonceSize);
  crypto::Bytes identity = operationID;
  identity.insert(identity.end(), nonce.begin(), nonce.end());
  // Written before any object is sealed or linked, so the directory names its operation from the
  // start.
  NativeProfile::createFile(identity, operationDirectory / "identity");

  // 7. The change.
  Build build{access, operationDirectory, {}, {}};
  // Stays empty for placements and reset; below it decides between the content and the
  // metadata-only form of the packages.
  std::optional<ContentResult> content;
  if (change.kind == Change::Kind::content) {
    content = addContent(change, *collection, index, entries, plans, operationID, build);
  } else if (change.kind == Change::Kind::placements) {
    addPlacements(change, *collection, index, entries, plans, build);
  }

  // 8. Limits.
  NativeCatalogEntry::sortByIdentifier(entries);
  bool unique = true;
  // After the sort equal ids are neighbours, so comparing each entry with the one before finds
  // every repeat.
  for (std::size_t i = 1; i < entries.size(); ++i)
    unique = unique && !same(entries[i - 1].identifier(), entries[i].identifier());
  require(entries.size() <= kMaxEntries && unique && plans.size() <= kMaxPlans, kLineLimits);

  // 9.-10. Pages and the root directory record.
  F::PageTree tree = buildPages(entries, collection->pages, build);
  // The root is kept out of build.sealed: its envelope travels inside the begin package itself and
  // the objects list does not name it.
  const F::SealedObject root = F::sealRoot(
      F::encodeRootRecord(access.rootDirectoryID, tree.root ? &*tree.root : nullptr), access, operationDirectory);

  // 11. The candidate collection.
  NativeCollection candidate;
  candidate.checkpoint = input.checkpoint;
  // The metadata lists every object of the new catalog, kept ones included. With 300 entries of
  // which 75 are files, that is 300 records, 75 manifests, three leaves, one inner page and the
  // root: 380 references.
  for (const auto& page : tree.pages) candidate.metadata.push_back(page.reference);
  candidate.metadata.push_back(root.reference);
  for (const auto& entry : entries) {
    if (const auto* file = entry.asFile()) {
      candidate.metadata.push_back(file->reference);
      candidate.metadata.push_back(file->manifestReference);
    } else {
      candidate.metadata.push_back(entry.asFolder()->reference);
    }
  }
  std::stable_sort(candidate.metadata.begin(), candidate.metadata.end(),
                   [](const auto& a, const auto& b) { return idLess(a.id, b.id); });
  // The entries are moved away here, so their references had to be collected before. The plans are
  // copied because the checkpoint and the plan list still need them.
  candidate.entries = std::move(entries);
  candidate.payloadPlans = plans;
  candidate.pages = std::move(tree.pages);
  std::uint64_t objectBytes = 0;
  for (const auto& reference : candidate.metadata) objectBytes += static_cast<std::uint64_t>(reference.length);
  // Counts all objects and not just the new ones, since a reader has to load the whole catalog.
  // Without this check a revision could be published that no reader would open.
  require(candidate.metadata.size() <= kMaxReadableObjects && objectBytes <= kMaxReadableBytes, kLineReaderLimits);
  const crypto::Bytes projection = candidate.projection();

  // 12. The catalog statement and the candidate checkpoint.
  const NativeCheckpoint& predecessor = input.checkpoint;
  const std::string a = NativeProfile::hex(access.identity.account);
  const std::string o = NativeProfile::hex(operationID);
  const std::string nonceHex = NativeProfile::hex(nonce);
  // The previous digest covers the whole predecessor frame, while the authority digest on the next
  // line covers only the signed body of its frame. The two are not interchangeable.
  const std::string previousDigest = hexDigest(predecessor.catalogFrame);
  const std::string authorityDigest = NativeProfile::hex(signedBodyDigest(predecessor.authorityFrame));
  // Binds the new catalog to its place in the history: a predecessor with sequence 7 is followed
  // by 8 and named by its digest. The root reference and the projection digest fix the content, so
  // both must be final before signing.
  const std::string statement =
      NativeProfile::statement(kMetadataLabel, C::purpose,
                               {a, NativeProfile::decimal(*sequence + 1), previousDigest, authorityDigest,
                                NativeProfile::decimal(access.epoch), std::string(kSignerDevice),
                                NativeProfile::hex(access.deviceID()), nonceHex,
                                NativeProfile::hex(root.reference.untypedRecord()), hexDigest(projection)});
  NativeCheckpoint next;
  // The authority part is taken over as it is; a catalog revision changes only the catalog side of
  // the checkpoint.
  next.authorityFrame = predecessor.authorityFrame;
  next.authorityHistory = predecessor.authorityHistory;
  next.catalogFrame = signFrame(statement, access.deviceSigning.view());
  next.payloadEntries = plans;
  // The history is optional and is extended only if the predecessor had one; starting one here
  // would leave out the earlier frames.
  if (predecessor.catalogHistory) {
    next.catalogHistory = predecessor.catalogHistory;
    next.catalogHistory->push_back(next.catalogFrame);
  }
  next.projection = projection;
  // Replaces the predecessor's checkpoint set above, so that the expected collection is written
  // out with the new one.
  candidate.checkpoint = next;

  // 13.-14. The objects list and the publication record.
  const crypto::Bytes objects = objectsList(build.sealed);
  // The single byte 0 says that no payload comes with the revision. For a content change it is 1
  // followed by three 32-byte values: operation digest, payload id and plan digest, 97 bytes in
  // all.
  crypto::Bytes commitment{0x00};
  std::string planList = "[]";
  if (content) {
    commitment = {0x01};
    const crypto::Bytes operation =
        digestOf(textBytes(NativeProfile::statement("riduve-reservation-v1", "operation-id", {a, o})));
    commitment.insert(commitment.end(), operation.begin(), operation.end());
    commitment.insert(commitment.end(), content->payloadID.begin(), content->payloadID.end());
    commitment.insert(commitment.end(), content->planDigest.begin(), content->planDigest.end());
    // Holds only the plan of the new payload, although plans has those of all files.
    planList = NativeProfile::canonicalArray({NativeProfile::hex(plans.at(content->payloadID))});
  }
  const std::string begin = NativeProfile::statement(
      "riduve-publication-v1", "begin",
      {a, o, nonceHex, content ? "content" : "metadata-only", authorityDigest, previousDigest});
  // The fields are read by position, so an unused last field is passed as empty bytes and not left
  // out.
  const crypto::Bytes beginPackage =
      NativeProfile::pack(2, {textBytes(begin), next.catalogFrame, root.envelope, projection, objects, commitment, {}});
  const std::string planStatement =
      NativeProfile::statement("riduve-transfer-v1", "plan", {a, o, NativeProfile::hex(crypto::bytes_of(planList))});
  NativePreparedMutation mutation;
  mutation.operationID = operationID;
  mutation.predecessor = predecessor;
  mutation.candidate = next;
  mutation.preparePayload = NativeProfile::pack(
      6, {textBytes(NativeProfile::statement("riduve-reservation-v1", "prepare", {a, o})), beginPackage,
          textBytes(planStatement)});
  // Quotes the digest of the prepare package, which therefore must be complete by now; a later
  // change to it would break the link between the two.
  mutation.publicationPayload = textBytes(
      NativeProfile::statement("riduve-publication-v1", "publish", {a, nonceHex, o, hexDigest(mutation.preparePayload)}));

  // 15. The object files.
  mutation.immutableFiles = std::move(build.immutableFiles);
  auto writeObject = [&](const F::SealedObject& object) {
    const auto path = operationDirectory / NativeProfile::hex(object.reference.id);
    NativeProfile::createFile(object.envelope, path);
    mutation.immutableFiles.push_back(fileURL(path));
  };
  // These are in ascending id order since objectsList sorted them, and the root record is written
  // after them.
  for (const auto& object : build.sealed) writeObject(object);
  writeObject(root);

  // 16. The record must pass the same check every commit runs.
  if (content) mutation.expected = content->version;
  mutation.expectedCollection = candidate.toJson();
  // Comes last because it needs the finished record. If it throws, the caller gets no mutation,
  // though the files are already in the directory.
  NativeCatalog::verifyPublicationRecord(mutation, access);
  return mutation;
}

}  // namespace riduve

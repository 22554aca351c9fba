/*
 * Reads a remote catalog from its signed checkpoint down to a sorted NativeCollection, throwing at
 * the first mismatch. load verifies the statement, opens the root record it names and leaves the
 * tree to a CatalogWalk: parsePage descends depth first, fetch loads and opens each object, and
 * readEntry turns each leaf entry into a folder or file. The walk gathers entries, references,
 * pages and payload ids in its members, so the namespace check, the plan comparison and finish
 * must follow the last page. The projection is compared at the very end, over the complete
 * collection.
 */
#include "shared/storage/catalog_reader.h"

#include <limits>
#include <map>
#include <set>
#include <vector>

#include "platform/crypto/sha256.h"
#include "shared/account/frame_verification.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/metadata_envelope.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/payload_entry.h"
#include "shared/storage/byte_checks.h"
#include "shared/storage/catalog_objects.h"
#include "shared/storage/manifest.h"

namespace riduve {

namespace {

constexpr std::string_view kReaderUnit = "NativeCatalogReader";
constexpr unsigned kEpoch = 10;
constexpr unsigned kPayloadEntries = 12;
constexpr unsigned kUnnamedPlans = 14;
constexpr unsigned kProjection = 16;
constexpr unsigned kFetchedTwice = 20;
constexpr unsigned kSecretOnPath = 22;
constexpr unsigned kTooManyObjects = 24;
constexpr unsigned kTooManyBytes = 26;
constexpr unsigned kChildKeys = 30;
constexpr unsigned kManifestOwner = 32;
constexpr unsigned kPayloadReused = 34;
constexpr unsigned kEntryIdentifiers = 90;
constexpr unsigned kNameTwice = 92;
constexpr unsigned kParentCycle = 94;
constexpr unsigned kTooDeep = 96;

// The secrets of the objects above the one being fetched, the epoch key
// first. Views into references that outlive the walk below them.
using SecretPath = std::vector<crypto::ByteView>;

// Returns a copy so that the caller's path stays unchanged and siblings see only the secrets above
// them, not each other's. The views are copied, not the secret bytes.
SecretPath extended(const SecretPath& path, crypto::ByteView secret) {
  SecretPath longer = path;
  longer.push_back(secret);
  return longer;
}

// The state of one read; lives on the reading thread only.
class CatalogWalk {
 public:
  CatalogWalk(const NativeDeviceAccess& access, const BytesMap& plans, NativeObjectSource& source,
              const NativeObjectReference& root)
      : access_(access), plans_(plans), source_(source) {
    // The caller supplied the root record, so it does not pass through fetch. Entering it here
    // makes it count toward the object and byte limits and refuses a later reference that repeats
    // its id.
    seen_.insert(root.id);
    metadata_.push_back(root);
    bytes_ = root.length;
  }

  // Reads a page and everything below it; returns the first and the last key
  // it covers.
  std::pair<crypto::Bytes, crypto::Bytes> parsePage(const NativeObjectReference& reference, std::uint8_t level,
                                                    bool isRoot, const SecretPath& path) {
    // Checked before the fetch, so a root record that names something other than a page costs no
    // load.
    NativeCatalogObjects::requirePageReference(reference.type);
    auto body = fetch(reference, path);
    pages_.push_back(NativeCatalogPage{reference, body});
    // The body is read through pages_.back() only during this call; the recursion below appends to
    // pages_ and may move its elements. The decoded page owns its keys, so it stays usable.
    const auto page = NativeCatalogObjects::decodePage(pages_.back().body, reference.type, level, isRoot);
    const SecretPath below = extended(path, reference.secret);
    for (const auto& entry : page.entries) {
      if (page.type == NativeCatalogObjects::innerPageType) {
        // The level falls by one a step, so a root at level 3 leads through 2 and 1 to leaves at
        // 0. It cannot wrap, since decodePage refuses an inner page at level 0.
        const auto [first, last] = parsePage(entry.child, static_cast<std::uint8_t>(page.level - 1), false, below);
        // The child's bounds must be equal to the entry's, not just inside them: an entry 10..20
        // over a child that starts at 11 is refused. As sibling ranges also ascend strictly, keys
        // ascend across the whole tree.
        if (!storagebytes::same(first, entry.low) || !storagebytes::same(last, entry.high)) {
          throw NativeFailure::validation(kReaderUnit, kChildKeys);
        }
      } else {
        readEntry(entry.child, entry.low, below);
      }
    }
    // front and back exist because decodePage refuses a page without entries.
    return {page.entries.front().low, page.entries.back().high};
  }

  // Runs after the whole tree is read, because a record may name a parent whose own record comes
  // later in key order. The map holds pointers into entries_, which must not change while it is in
  // use.
  void validateNamespace() const {
    if (entries_.size() > NativeCatalogReader::maxEntries) throw NativeFailure::validation(kReaderUnit, kEntryIdentifiers);
    std::map<crypto::Bytes, const NativeCatalogEntry*, BytesOrder> byID;
    for (const auto& entry : entries_) {
      if (storagebytes::same(entry.identifier(), access_.rootDirectoryID) ||
          !byID.emplace(entry.identifier(), &entry).second) {
        throw NativeFailure::validation(kReaderUnit, kEntryIdentifiers);
      }
    }
    std::set<crypto::Bytes, BytesOrder> placements;
    for (const auto& entry : entries_) {
      // Parent id and name are joined without a separator. That is unambiguous because a record's
      // parent id is exactly 32 bytes, so two joined keys are equal only if both parts are. Names
      // are compared byte for byte.
      crypto::Bytes placement = entry.parentID();
      placement.insert(placement.end(), entry.name().begin(), entry.name().end());
      if (!placements.insert(std::move(placement)).second) throw NativeFailure::validation(kReaderUnit, kNameTwice);
      requireReachesRoot(entry, byID);
    }
  }

  // Callable on an rvalue only, as it moves the gathered state out; payloads() must have been
  // compared before. Metadata references and pages stay in fetch order, parents first, while
  // entries are sorted by identifier.
  NativeCollection finish(const NativeCheckpoint& checkpoint, const BytesMap& plans) && {
    NativeCollection collection;
    collection.checkpoint = checkpoint;
    collection.entries = std::move(entries_);
    NativeCatalogEntry::sortByIdentifier(collection.entries);
    collection.payloadPlans = plans;
    collection.metadata = std::move(metadata_);
    collection.pages = std::move(pages_);
    return collection;
  }

  const std::set<crypto::Bytes, BytesOrder>& payloads() const { return payloads_; }

 private:
  // Each limit is tested and charged before the source is asked, so a refused object is not
  // loaded. The plaintext comes back only after openMetadata has accepted the stored bytes.
  crypto::Bytes fetch(const NativeObjectReference& reference, const SecretPath& path) {
    if (!seen_.insert(reference.id).second) throw NativeFailure::validation(kReaderUnit, kFetchedTwice);
    for (const auto secret : path) {
      if (crypto::constant_time_equal(secret, reference.secret)) {
        throw NativeFailure::validation(kReaderUnit, kSecretOnPath);
      }
    }
    if (metadata_.size() >= NativeCatalogReader::maxObjects) throw NativeFailure::validation(kReaderUnit, kTooManyObjects);
    // Subtracting from the limit avoids a sum that could overflow. With 33,554,000 bytes counted,
    // 432 remain, so a length of 432 passes and 433 is refused.
    if (reference.length > NativeCatalogReader::maxBytes - bytes_) throw NativeFailure::validation(kReaderUnit, kTooManyBytes);
    bytes_ += reference.length;
    metadata_.push_back(reference);
    const crypto::Bytes stored = source_.load(reference);
    return NativeCatalogReader::openMetadata(stored, reference, access_);
  }

  void readEntry(const NativeObjectReference& reference, const crypto::Bytes& key, const SecretPath& path) {
    const auto plaintext = fetch(reference, path);
    auto record = NativeCatalogObjects::decodeRecord(plaintext, reference.type, key);
    if (record.type == NativeCatalogObjects::folderType) {
      entries_.push_back(NativeCatalogEntry::folder(
          {key, std::move(record.parentID), std::move(record.name), reference}));
      return;
    }
    const NativeObjectReference& manifestReference = *record.manifest;
    // The manifest sits below the file record, so the record's secret joins the path that the
    // manifest's secret is checked against.
    const auto manifest = NativeManifest::decode(fetch(manifestReference, extended(path, reference.secret)));
    if (!storagebytes::same(manifest.fileID, key) || !storagebytes::same(manifest.versionID, record.versionID)) {
      throw NativeFailure::validation(kReaderUnit, kManifestOwner);
    }
    // One payload per file keeps payloads_ as large as the number of files, which load needs for
    // its one-to-one comparison with the plans.
    if (!payloads_.insert(manifest.payloadID).second) throw NativeFailure::validation(kReaderUnit, kPayloadReused);
    const auto plan = plans_.find(manifest.payloadID);
    if (plan == plans_.end()) throw NativeFailure::invalidInput();
    manifest.verifyPayloadPlan(plan->second);

    // The confirmed version holds the SHA-256 of key, version id and plaintext digest, in this
    // order. It must be computed before record.versionID is moved away below.
    crypto::Sha256 catalogDigest;
    catalogDigest.update(key);
    catalogDigest.update(record.versionID);
    catalogDigest.update(manifest.plaintextDigest);
    const auto digest = catalogDigest.finish();
    NativeRemoteFile file;
    file.version = NativeConfirmedVersion{key, crypto::Bytes(digest.begin(), digest.end()), manifest.plaintextDigest,
                                          manifest.size};
    file.name = std::move(record.name);
    file.versionID = std::move(record.versionID);
    file.parentID = std::move(record.parentID);
    file.manifestReference = manifestReference;
    file.reference = reference;
    file.planDigest = manifest.planDigest;
    entries_.push_back(NativeCatalogEntry::file(std::move(file)));
  }

  // Walks from `entry` up to the root folder through folders only, without
  // a cycle, within the depth and path-length limits.
  void requireReachesRoot(const NativeCatalogEntry& entry,
                          const std::map<crypto::Bytes, const NativeCatalogEntry*, BytesOrder>& byID) const {
    // Starting with the entry's own id catches a folder that names itself as parent on the first
    // step.
    std::set<crypto::Bytes, BytesOrder> visited{entry.identifier()};
    // Counts the names plus one byte for each folder: "b.bin" inside "docs" gives 5 + 4 + 1 = 10.
    std::size_t pathBytes = entry.name().size();
    std::size_t folders = 0;
    const crypto::Bytes* parent = &entry.parentID();
    while (!storagebytes::same(*parent, access_.rootDirectoryID)) {
      if (!visited.insert(*parent).second) throw NativeFailure::validation(kReaderUnit, kParentCycle);
      const auto found = byID.find(*parent);
      if (found == byID.end() || found->second->asFolder() == nullptr) throw NativeFailure::invalidInput();
      const auto& folder = *found->second;
      pathBytes += folder.name().size() + 1;
      ++folders;
      // The 127th folder is still accepted and the 128th refused, which also bounds the loop for
      // each entry.
      if (folders > NativeCatalogReader::maxFolderDepth || pathBytes > NativeCatalogReader::maxPathBytes) {
        throw NativeFailure::validation(kReaderUnit, kTooDeep);
      }
      parent = &folder.parentID();
    }
  }

  // These three are borrowed from load's arguments and locals and must outlive the walk.
  const NativeDeviceAccess& access_;
  const BytesMap& plans_;
  NativeObjectSource& source_;
  std::set<crypto::Bytes, BytesOrder> seen_;
  std::vector<NativeObjectReference> metadata_;
  std::vector<NativeCatalogEntry> entries_;
  std::vector<NativeCatalogPage> pages_;
  std::set<crypto::Bytes, BytesOrder> payloads_;
  // Sum of the lengths stated in the references, root included, not of the bytes received.
  std::int64_t bytes_ = 0;
};

}  // namespace

NativeCollection NativeCatalogReader::load(crypto::ByteView rootBytes, const NativeCheckpoint& checkpoint,
                                           const NativeDeviceAccess& access, const BytesMap& givenPlans,
                                           NativeObjectSource& source) {
  using C = CatalogStatement;
  const auto statement = NativeCrypto::verifyCheckpoint(checkpoint, access);
  if (statement[C::epoch] != NativeProfile::decimal(access.epoch)) throw NativeFailure::validation(kReaderUnit, kEpoch);
  const auto rootRecord = NativeProfile::data(statement[C::rootReference], NativeObjectReference::untypedSize);
  NativeByteReader rootReader(rootRecord);
  // The signed reference is in the untyped form, so the epoch key is handed in as the secret that
  // opens the root record.
  const auto root = NativeObjectReference::fromReader(rootReader, false, access.epochKey);
  rootReader.requireEnd();
  const auto rootPage = NativeCatalogObjects::decodeRootRecord(openMetadata(rootBytes, root, access),
                                                               access.rootDirectoryID);

  // A local copy, since the checkpoint's single payload entry stands in when the caller gives no
  // plans. The walk keeps a reference to this map.
  BytesMap plans = givenPlans;
  if (plans.empty() && checkpoint.payloadEntry) {
    plans.emplace(NativePayloadEntry::fromStatement(*checkpoint.payloadEntry).id, *checkpoint.payloadEntry);
  }
  if (checkpoint.payloadEntries && *checkpoint.payloadEntries != plans) {
    throw NativeFailure::validation(kReaderUnit, kPayloadEntries);
  }

  CatalogWalk walk(access, plans, source, root);
  // Without a root page the catalog is empty; the checks below still run, and then any plan at all
  // is refused.
  if (rootPage) walk.parsePage(*rootPage, 0, true, SecretPath{access.epochKey.view()});
  walk.validateNamespace();
  // readEntry has already found a plan for each manifest; this catches plans that no manifest
  // names. The sizes must be compared first, because this std::equal takes no end for the second
  // range. The pairwise test relies on both containers being ordered by id.
  if (plans.size() > maxPlans || plans.size() != walk.payloads().size() ||
      !std::equal(plans.begin(), plans.end(), walk.payloads().begin(),
                  [](const auto& plan, const crypto::Bytes& id) { return storagebytes::same(plan.first, id); })) {
    throw NativeFailure::validation(kReaderUnit, kUnnamedPlans);
  }

  NativeCheckpoint returned = checkpoint;
  returned.payloadEntry.reset();
  returned.payloadEntries = plans;
  NativeCollection collection = std::move(walk).finish(returned, plans);
  const crypto::Bytes page = collection.projection();
  const std::string digest = NativeProfile::hex(crypto::sha256(page));
  // The signed statement holds the digest as hex text, so the computed one is converted before
  // comparing. A projection carried by the checkpoint must match the page itself.
  if (!crypto::constant_time_equal(crypto::bytes_of(digest), crypto::bytes_of(statement[C::projectionDigest])) ||
      (checkpoint.projection && !crypto::constant_time_equal(*checkpoint.projection, page))) {
    throw NativeFailure::validation(kReaderUnit, kProjection);
  }
  collection.checkpoint.projection = page;
  return collection;
}

crypto::Bytes NativeCatalogReader::openMetadata(crypto::ByteView record, const NativeObjectReference& reference,
                                                const NativeDeviceAccess& access) {
  // Only the shape of the reference is tested here, before its untyped record is built and passed
  // on with the stored bytes.
  if (reference.length < 0 || reference.length > std::numeric_limits<std::uint32_t>::max() ||
      reference.id.size() != 32 || reference.digest.size() != 32) {
    throw NativeFailure::validation("NativeCatalog", 8);
  }
  const bool root = reference.type == NativeCatalogObjects::rootType;
  return NativeCrypto::openMetadata(record, reference.untypedRecord(), root ? 1 : 2, access.identity.account,
                                    root ? access.epoch : 0, reference.secret);
}

}  // namespace riduve

/*
 * Turns catalog entries, pages and whole collections into ordered JSON and back, and derives the
 * file list, total size and account id from a collection. A collection's conversion calls that of
 * its checkpoint, entries, references and pages, and an entry in turn passes a file on to the
 * file's own conversion. Each writer and its reader must agree on field names and nesting. Page
 * bodies are wiped before their memory is replaced or released.
 */
#include "shared/storage/collection.h"

#include <algorithm>
#include <stdexcept>

#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/json_fields.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/signed_frame.h"

namespace riduve {

namespace {

// The type-mismatch text of an enumeration whose JSON object does not name
// exactly one case.
constexpr const char* kOneCase = "Invalid number of keys found, expected one.";

}  // namespace

// Fields come out in the order they are assigned, as ordered_json keeps insertion order. The
// number given to objectFor matches the number of fields, so both change together when one is
// added.
nlohmann::ordered_json NativeRemoteFile::toJson() const {
  nlohmann::ordered_json out = jsonfield::objectFor(7);
  out["version"] = version.toJson();
  out["name"] = name;
  out["versionID"] = jsonfield::bytesValue(versionID);
  out["parentID"] = jsonfield::bytesValue(parentID);
  out["manifestReference"] = manifestReference.toJson();
  out["reference"] = reference.toJson();
  out["planDigest"] = jsonfield::bytesValue(planDigest);
  return out;
}

// Fields are looked up by name, so their order in the input does not matter.
NativeRemoteFile NativeRemoteFile::fromJson(const nlohmann::json& object) {
  NativeRemoteFile file;
  file.version = NativeConfirmedVersion::fromJson(jsonfield::object(jsonfield::required(object, "version")));
  file.name = jsonfield::text(jsonfield::required(object, "name"));
  file.versionID = jsonfield::bytes(jsonfield::required(object, "versionID"));
  file.parentID = jsonfield::bytes(jsonfield::required(object, "parentID"));
  file.manifestReference = NativeObjectReference::fromJson(jsonfield::required(object, "manifestReference"));
  file.reference = NativeObjectReference::fromJson(jsonfield::required(object, "reference"));
  file.planDigest = jsonfield::bytes(jsonfield::required(object, "planDigest"));
  return file;
}

// An entry holds either a file or a folder, and asFile gives null for a folder. This accessor and
// the two after it return references into the entry, which must outlive their use.
const crypto::Bytes& NativeCatalogEntry::identifier() const {
  if (const auto* file = asFile()) return file->version.fileID;
  return std::get<Folder>(value).id;
}

const crypto::Bytes& NativeCatalogEntry::parentID() const {
  if (const auto* file = asFile()) return file->parentID;
  return std::get<Folder>(value).parentID;
}

const std::string& NativeCatalogEntry::name() const {
  if (const auto* file = asFile()) return file->name;
  return std::get<Folder>(value).name;
}

// The sort is stable, so entries with equal identifiers keep their relative order.
void NativeCatalogEntry::sortByIdentifier(std::vector<NativeCatalogEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const NativeCatalogEntry& a, const NativeCatalogEntry& b) {
    return BytesOrder{}(a.identifier(), b.identifier());
  });
}

nlohmann::ordered_json NativeCatalogEntry::toJson() const {
  nlohmann::ordered_json out = jsonfield::objectFor(1);
  if (const auto* file = asFile()) {
    nlohmann::ordered_json payload = jsonfield::objectFor(1);
    // A file sits one level deeper than a folder: {"file": {"_0": {...}}} against {"folder":
    // {"id": ...}}. The reader expects the same difference.
    payload["_0"] = file->toJson();
    out["file"] = std::move(payload);
  } else {
    const auto& folder = std::get<Folder>(value);
    nlohmann::ordered_json payload = jsonfield::objectFor(4);
    payload["id"] = jsonfield::bytesValue(folder.id);
    payload["parentID"] = jsonfield::bytesValue(folder.parentID);
    payload["name"] = folder.name;
    payload["reference"] = folder.reference.toJson();
    out["folder"] = std::move(payload);
  }
  return out;
}

NativeCatalogEntry NativeCatalogEntry::fromJson(const nlohmann::json& json) {
  const auto& object = jsonfield::object(json);
  const bool hasFile = object.contains("file");
  const bool hasFolder = object.contains("folder");
  // Equal flags mean that both names are present or neither is, and either way the entry has no
  // single case. Other keys are not looked at.
  if (hasFile == hasFolder) throw NativeJsonTypeMismatch(kOneCase);
  if (hasFile) {
    return file(NativeRemoteFile::fromJson(jsonfield::object(jsonfield::required(object.at("file"), "_0"))));
  }
  const auto& payload = jsonfield::object(object.at("folder"));
  Folder folder;
  folder.id = jsonfield::bytes(jsonfield::required(payload, "id"));
  folder.parentID = jsonfield::bytes(jsonfield::required(payload, "parentID"));
  folder.name = jsonfield::text(jsonfield::required(payload, "name"));
  folder.reference = NativeObjectReference::fromJson(jsonfield::required(payload, "reference"));
  // The qualified name is needed because the local variable hides the factory function of the same
  // name.
  return NativeCatalogEntry::folder(std::move(folder));
}

NativeCatalogPage::NativeCatalogPage(NativeObjectReference reference, crypto::Bytes body)
    : reference(std::move(reference)), body(std::move(body)) {}

NativeCatalogPage& NativeCatalogPage::operator=(const NativeCatalogPage& other) {
  // Without this test, assigning a page to itself would wipe the body and then copy the zeros. The
  // wipe comes first because the assignment may free or overwrite the old buffer, after which its
  // bytes could not be reached.
  if (this != &other) {
    crypto::wipe(body.data(), body.size());
    reference = other.reference;
    body = other.body;
  }
  return *this;
}

NativeCatalogPage& NativeCatalogPage::operator=(NativeCatalogPage&& other) noexcept {
  if (this != &other) {
    // The old body is wiped while this page still owns it, since the move may release that buffer.
    crypto::wipe(body.data(), body.size());
    reference = std::move(other.reference);
    body = std::move(other.body);
  }
  return *this;
}

NativeCatalogPage::~NativeCatalogPage() { crypto::wipe(body.data(), body.size()); }

nlohmann::ordered_json NativeCatalogPage::toJson() const {
  nlohmann::ordered_json out = jsonfield::objectFor(2);
  out["reference"] = reference.toJson();
  out["body"] = jsonfield::bytesValue(body);
  return out;
}

NativeCatalogPage NativeCatalogPage::fromJson(const nlohmann::json& object) {
  NativeCatalogPage page;
  page.reference = NativeObjectReference::fromJson(jsonfield::required(object, "reference"));
  page.body = jsonfield::bytes(jsonfield::required(object, "body"));
  return page;
}

// Returns copies in entry order, so the files of a collection sorted by identifier are sorted as
// well.
std::vector<NativeRemoteFile> NativeCollection::files() const {
  std::vector<NativeRemoteFile> list;
  for (const auto& entry : entries) {
    if (const auto* file = entry.asFile()) list.push_back(*file);
  }
  return list;
}

std::uint64_t NativeCollection::totalSize() const {
  std::uint64_t total = 0;
  for (const auto& entry : entries) {
    const auto* file = entry.asFile();
    // Folders give null and are skipped before the addition. If the sum passes 64 bits, for
    // example the largest value plus 1, the call throws instead of returning a total wrapped round
    // to 0.
    if (file && __builtin_add_overflow(total, file->version.size, &total)) {
      throw std::overflow_error("collection size overflows 64 bits");
    }
  }
  return total;
}

// Reads the account from the signed catalog statement inside the checkpoint instead of a stored
// field. Callers must treat an empty result as no account, because parse failures do not reach
// them.
crypto::Bytes NativeCollection::accountID() const {
  try {
    const auto elements = NativeProfile::parseStatement(signedBodyView(checkpoint.catalogFrame), kMetadataLabel,
                                                        CatalogStatement::purpose, CatalogStatement::count,
                                                        CatalogStatement::maxBytes);
    return NativeProfile::data(elements[CatalogStatement::account], 32);
  } catch (...) {
    // A frame that is not a catalog statement names no account.
    return {};
  }
}

nlohmann::ordered_json NativeCollection::toJson() const {
  nlohmann::ordered_json out = jsonfield::objectFor(5);
  out["checkpoint"] = checkpoint.toJson();
  out["entries"] = jsonfield::arrayOf(entries);
  // Plans are written as one flat list, id then plan: two plans give [id1, plan1, id2, plan2]. The
  // ids are bytes, which cannot serve directly as JSON object keys.
  auto plans = nlohmann::ordered_json::array();
  for (const auto& [id, plan] : payloadPlans) {
    plans.push_back(jsonfield::bytesValue(id));
    plans.push_back(jsonfield::bytesValue(plan));
  }
  out["payloadPlans"] = std::move(plans);
  out["metadata"] = jsonfield::arrayOf(metadata);
  out["pages"] = jsonfield::arrayOf(pages);
  return out;
}

NativeCollection NativeCollection::fromJson(const nlohmann::json& object) {
  NativeCollection collection;
  collection.checkpoint = NativeCheckpoint::fromJson(jsonfield::object(jsonfield::required(object, "checkpoint")));
  collection.entries = jsonfield::listOf<NativeCatalogEntry>(jsonfield::required(object, "entries"));
  auto flat = jsonfield::bytesList(jsonfield::required(object, "payloadPlans"));
  // An odd length leaves an id without a plan. Refusing it here also keeps the index i + 1 below
  // within the list; an empty list is accepted and gives no plans.
  if (flat.size() % 2 != 0) throw NativeFailure::invalidInput();
  for (std::size_t i = 0; i < flat.size(); i += 2) {
    // If an id occurs twice, the later plan replaces the earlier one.
    collection.payloadPlans[std::move(flat[i])] = std::move(flat[i + 1]);
  }
  collection.metadata = jsonfield::listOf<NativeObjectReference>(jsonfield::required(object, "metadata"));
  collection.pages = jsonfield::listOf<NativeCatalogPage>(jsonfield::required(object, "pages"));
  return collection;
}

}  // namespace riduve

// The storage client's reads for the file-system extension
// (storage_client.h): the usage query, the admitted collection, the
// manifest cache and ranged part reads.
#include <algorithm>
#include <limits>

#include "extension/publication/collection_file.h"
#include "extension/publication/planned_part.h"
#include "platform/runtime/task.h"
#include "shared/account/entitlement_documents.h"
#include "shared/account/frame_verification.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/core_services.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/json_writer.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/payload_entry.h"
#include "shared/storage/catalog_reader.h"
#include "shared/storage/storage_client.h"

namespace riduve {

namespace {

// The usage query is sent at most three times, with waits of 1 and then 2 seconds between the
// asks.
constexpr int kUsageAsks = 3;
// The most one ranged read may ask for, 1,048,576 bytes; readExtents refuses a larger count
// instead of shortening it.
constexpr std::int64_t kMaxRangeBytes = 0x100000;

std::uint64_t usageNumber(const std::string& text) {
  const auto value = entitlement::number(text);
  if (!value) throw NativeFailure::invalidInput();
  return *value;
}

void requireRange(bool condition) {
  if (!condition) throw NativeFailure::validation(NativeStorageClient::kUnit, NativeStorageClient::kRangeArguments);
}

// `line` tells the failure which plan rule was broken, so each check passes its own constant.
void requirePlan(bool condition, unsigned line) {
  if (!condition) throw NativeFailure::validation(NativeStorageClient::kUnit, line);
}

// Takes the items by value: the sort works on a copy, and the collections being compared keep
// their own order.
template <typename T>
std::vector<T> sortedByID(std::vector<T> items, const NativeObjectReference& (*referenceOf)(const T&)) {
  std::stable_sort(items.begin(), items.end(),
                   [&](const T& a, const T& b) { return BytesOrder{}(referenceOf(a).id, referenceOf(b).id); });
  return items;
}

const NativeObjectReference& itself(const NativeObjectReference& reference) { return reference; }
const NativeObjectReference& pageReference(const NativeCatalogPage& page) { return page.reference; }

// The caller's collection is the admitted one, the order of metadata and
// pages aside.
bool sameCollection(const NativeCollection& admitted, const NativeCollection& caller) {
  // Checkpoint, entries and payload plans are compared as they stand; only metadata and pages are
  // sorted first, and those copies are made only once the earlier comparisons have matched.
  return admitted.checkpoint == caller.checkpoint && admitted.entries == caller.entries &&
         admitted.payloadPlans == caller.payloadPlans &&
         sortedByID(admitted.metadata, &itself) == sortedByID(caller.metadata, &itself) &&
         sortedByID(admitted.pages, &pageReference) == sortedByID(caller.pages, &pageReference);
}

}  // namespace

NativeUsage NativeStorageClient::storageState(const NativeCheckpoint& checkpoint) {
  const std::string body = NativeProfile::canonicalArray({accountHex()});
  const std::vector<std::string> notAdmitted{std::string(NativeStorageClient::kStateLabel), std::string(NativeProfile::productionOrigin),
                                             "outcome", "not-admitted"};
  // Only the exact "not-admitted" answer is asked again. Any other answer either parses as usage
  // or throws.
  for (int asks = 0;; ++asks) {
    const auto answer = exchange(NativeStorageClient::kStateLabel, "state", crypto::bytes_of(body), checkpoint);
    if (answer == notAdmitted) {
      // Tested before the sleep, so the last refusal is reported at once instead of after another
      // wait.
      if (asks + 1 == kUsageAsks) throw NativeFailure::uncertain();
      clock_.sleepFor(std::chrono::seconds(1 << asks));
      // Cancellation may arrive during the sleep, so it is looked at before another request goes
      // out.
      throwIfCancelled();
      continue;
    }
    // The size test comes first because it makes the indexes up to 8 valid. The answer must also
    // name this account.
    if (answer.size() != 9 || answer[2] != "usage" || answer[3] != accountHex())
      throw NativeFailure::validation(kUnit, kUsageAnswer);
    NativeUsage usage;
    usage.current = usageNumber(answer[4]);
    usage.reserved = usageNumber(answer[5]);
    usage.allowance = usageNumber(answer[6]);
    const std::uint64_t grace = usageNumber(answer[8]);
    // Keeps current + reserved within 64 bits for whoever adds them: with reserved at 1, a current
    // of 2^64 - 1 is refused. The subtraction itself cannot wrap.
    if (usage.current > std::numeric_limits<std::uint64_t>::max() - usage.reserved) throw NativeFailure::invalidInput();
    // A grace of zero means there is none, and graceUntil keeps its default.
    if (grace != 0) usage.graceUntil = grace;
    return usage;
  }
}

// Remembers one collection, the last one fetched, and returns a copy that stays valid after the
// lock is released. The checkpoint is verified before the lookup, so a remembered collection does
// not bypass that check.
NativeCollection NativeStorageClient::admittedCollection(const NativeCheckpoint& checkpoint) {
  NativeCrypto::verifyCheckpoint(checkpoint, keys_);
  {
    // The lock covers the lookup alone. It is not held during the fetch, so a slow exchange does
    // not block other readers, though two threads may fetch the same collection.
    std::lock_guard lock(rangeAdmissionLock_);
    if (rangeAdmission_ && rangeAdmission_->checkpoint == checkpoint) return *rangeAdmission_;
  }
  NativeCollection fetched = fetchCollection(checkpoint);
  throwIfCancelled();
  std::lock_guard lock(rangeAdmissionLock_);
  rangeAdmission_ = fetched;
  return fetched;
}

std::shared_ptr<const NativeManifest> NativeStorageClient::manifest(const NativeConfirmedVersion& version,
                                                                    const NativeCollection& collection) {
  const NativeCollection admitted = admittedCollection(collection.checkpoint);
  // Past this check the caller's payload plans equal the admitted ones, which is why the plan
  // lookup below can use `collection`.
  if (!sameCollection(admitted, collection)) throw NativeFailure::conflict();
  const auto file = NativeCollectionFiles::file(admitted, version.fileID);
  if (!file || !(file->version == version)) throw NativeFailure::conflict();

  const NativeObjectReference& reference = file->manifestReference;
  std::shared_ptr<const NativeManifest> manifest;
  {
    std::lock_guard lock(rangeAdmissionLock_);
    // An equal id is not enough: the whole reference must match, or the manifest is fetched again.
    if (const auto found = rangeManifests_.find(reference.id);
        found != rangeManifests_.end() && found->second.first == reference) {
      manifest = found->second.second;
    }
  }
  if (!manifest) {
    const crypto::Bytes envelope = fetchObject(reference, collection.checkpoint);
    const crypto::Bytes plaintext = NativeCatalogReader::openMetadata(envelope, reference, keys_);
    manifest = std::make_shared<const NativeManifest>(NativeManifest::decode(plaintext));
  }
  // Runs for remembered manifests too, since the version and the collection come from this call
  // and not from the one that stored the manifest.
  if (manifest->fileID != version.fileID || manifest->versionID != file->versionID ||
      manifest->size != file->version.size || manifest->plaintextDigest != version.plaintextDigest ||
      manifest->planDigest != file->planDigest) {
    throw NativeFailure::validation(kUnit, kManifestMismatch);
  }
  const auto plan = collection.payloadPlans.find(manifest->payloadID);
  if (plan == collection.payloadPlans.end()) throw NativeFailure::invalidInput();
  manifest->verifyPayloadPlan(plan->second);
  // Stored only after the checks above and the plan verification have passed.
  rememberManifest(reference, manifest);
  return manifest;
}

void NativeStorageClient::rememberManifest(const NativeObjectReference& reference,
                                           std::shared_ptr<const NativeManifest> manifest) {
  std::lock_guard lock(rangeAdmissionLock_);
  // A full cache is emptied as a whole, but replacing an id it already holds does not empty it.
  // Callers keep their manifests through the shared pointer.
  if (rangeManifests_.size() >= kRememberedManifests && !rangeManifests_.contains(reference.id))
    rangeManifests_.clear();
  rangeManifests_[reference.id] = {reference, std::move(manifest)};
}

// Walks every plan without stopping at the first match, so a part listed twice is noticed and each
// plan passed is checked for form.
void requirePlannedPart(const NativeCollection& collection, crypto::ByteView partID, std::int64_t partLength) {
  const std::string partHex = NativeProfile::hex(partID);
  const std::string lengthText = NativeProfile::decimal(partLength);
  int rows = 0;
  for (const auto& [payloadID, plan] : collection.payloadPlans) {
    const NativePayloadEntry entry = NativePayloadEntry::fromStatement(plan);
    requirePlan(entry.id == payloadID, NativeStorageClient::kPlanKey);
    const nlohmann::json table = readJson(entry.parts);
    // The shape is settled before any cell is read as a string, so a malformed table ends as
    // invalid input and not as a JSON type error.
    bool shaped = table.is_array();
    for (const auto& row : table) {
      shaped = shaped && row.is_array();
      for (const auto& cell : row) shaped = shaped && cell.is_string();
    }
    if (!shaped) throw NativeFailure::invalidInput();
    // The table must encode back to the very bytes it was read from, so a different spelling of
    // the same rows is refused.
    const std::string compact = canonicalJson(table);
    requirePlan(std::equal(compact.begin(), compact.end(), entry.parts.begin(), entry.parts.end()),
                NativeStorageClient::kPlanRows);
    for (const auto& row : table) {
      requirePlan(row.size() == 3, NativeStorageClient::kPlanRow);
      if (row[0].get<std::string>() != partHex) continue;
      // A row with the right id but another length fails at once; a partLength of 300 needs the
      // text "300".
      requirePlan(row[2].get<std::string>() == lengthText, NativeStorageClient::kPlanPartLength);
      ++rows;
    }
  }
  requirePlan(rows == 1, NativeStorageClient::kPlanPartCount);
}

crypto::Bytes NativeStorageClient::readExtents(crypto::ByteView partID, std::int64_t partLength, std::int64_t offset,
                                               std::int64_t count, const NativeCheckpoint& checkpoint) {
  NativeCrypto::verifyCheckpoint(checkpoint, keys_);
  const auto partSize = static_cast<std::int64_t>(NativeCrypto::payloadLimits().partSize);
  // Comparing count with partLength - offset avoids the overflow that offset + count could cause.
  // For a part of 300 bytes, offset 290 allows at most 10 bytes, and offset 300 allows none
  // because count must be at least 1.
  requireRange(partID.size() == 32 && partLength >= 1 && partLength <= partSize && offset >= 0 &&
               offset <= partLength && count >= 1 && count <= kMaxRangeBytes && count <= partLength - offset);

  // Ties the caller's partLength, on which the bounds above rest, to the length listed in the
  // admitted collection before anything is read.
  requirePlannedPart(admittedCollection(checkpoint), partID, partLength);
  return read(partID, offset, count, checkpoint);
}

}  // namespace riduve

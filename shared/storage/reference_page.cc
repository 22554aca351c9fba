// The object reference page ("OMBXRP01") of a collection, and the reduced
// collection rebuilt from a checkpoint's page.
#include <algorithm>

#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/storage/byte_checks.h"
#include "shared/storage/collection.h"

namespace riduve {

namespace {

constexpr std::string_view kPageUnit = "NativeCollection";
constexpr unsigned kWrongMagic = 210;
constexpr unsigned kReservedWord = 214;
constexpr unsigned kNotCanonical = 222;

constexpr std::string_view kMagic = "OMBXRP01";

}  // namespace

crypto::Bytes NativeCollection::projection() const {
  NativeByteWriter page;
  page.append(kMagic);
  page.append(accountID());
  // The plan map is ordered by its keys, byte-wise ascending.
  page.appendInteger(payloadPlans.size(), 4);
  for (const auto& [id, plan] : payloadPlans) page.append(id);
  page.appendInteger(0, 4);
  std::vector<const NativeObjectReference*> sorted;
  sorted.reserve(metadata.size());
  for (const auto& reference : metadata) sorted.push_back(&reference);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return BytesOrder{}(a->id, b->id);
  });
  page.appendInteger(sorted.size(), 4);
  for (const auto* reference : sorted) reference->appendUntyped(page);
  return page.take();
}

NativeCollection NativeCollection::fromCheckpoint(const NativeCheckpoint& checkpoint) {
  if (!checkpoint.projection || !checkpoint.payloadEntries) throw NativeFailure::invalidInput();
  const crypto::Bytes& page = *checkpoint.projection;
  NativeByteReader reader(page);
  if (!storagebytes::same(reader.readView(static_cast<std::int64_t>(kMagic.size())), crypto::bytes_of(kMagic))) {
    throw NativeFailure::validation(kPageUnit, kWrongMagic);
  }
  // The account id and the plan ids are checked by the re-encoding below.
  reader.readView(32);
  const auto planCount = reader.readInteger(4);
  reader.readView(static_cast<std::int64_t>(planCount * 32));
  if (reader.readInteger(4) != 0) throw NativeFailure::validation(kPageUnit, kReservedWord);
  const auto referenceCount = reader.readInteger(4);
  NativeCollection collection;
  collection.checkpoint = checkpoint;
  collection.payloadPlans = *checkpoint.payloadEntries;
  // Each entry is read before the list grows, so a count larger than the
  // page fails at the first missing entry without a large allocation.
  for (std::uint64_t i = 0; i < referenceCount; ++i) {
    NativeObjectReference reference;
    reference.type = 1;
    reference.id = reader.read(32);
    reference.digest = reader.read(32);
    reference.length = static_cast<std::int64_t>(reader.readInteger(4));
    reference.secret = crypto::Bytes(32, 0);
    collection.metadata.push_back(std::move(reference));
  }
  reader.requireEnd();
  if (!storagebytes::same(collection.projection(), page)) throw NativeFailure::validation(kPageUnit, kNotCanonical);
  return collection;
}

}  // namespace riduve

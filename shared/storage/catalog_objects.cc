/*
 * Parses the opened plaintexts of root records, pages and entry records into plain structs,
 * throwing at the first field that departs from the accepted layout. Each decoder reads its fields
 * in stored order from one NativeByteReader and calls requireEnd after the last, so leftover bytes
 * are refused. Nothing is kept between calls: the caller passes in what the parent object promised
 * (reference type, level, key), and the plaintext has to agree with it.
 */
#include "shared/storage/catalog_objects.h"

#include "core/utf8.h"
#include "shared/foundation/account_records.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/storage/byte_checks.h"

namespace riduve::NativeCatalogObjects {

namespace {

constexpr std::string_view kUnit = "NativeCatalogReader";
constexpr unsigned kRootFormat = 40;
constexpr unsigned kRootPageFlag = 42;
constexpr unsigned kRootTrailer = 44;
constexpr unsigned kPageReference = 60;
constexpr unsigned kPageHeader = 62;
constexpr unsigned kPageLevel = 64;
constexpr unsigned kPageCount = 66;
constexpr unsigned kPageKeys = 68;
constexpr unsigned kChildType = 70;
constexpr unsigned kRecordIdentity = 80;
constexpr unsigned kNameLength = 82;
constexpr unsigned kManifestType = 84;

// Root records and pages share this format number; folder and file records carry no format byte.
constexpr std::uint64_t kFormat = 1;

}  // namespace

std::optional<NativeObjectReference> decodeRootRecord(crypto::ByteView plaintext, crypto::ByteView rootDirectoryID) {
  NativeByteReader reader(plaintext);
  const auto format = reader.readInteger(1);
  if (format != kFormat || !storagebytes::same(reader.readView(32), rootDirectoryID)) {
    throw NativeFailure::validation(kUnit, kRootFormat);
  }
  const auto flag = reader.readInteger(1);
  if (flag > 1) throw NativeFailure::validation(kUnit, kRootPageFlag);
  // The flag alone decides whether 101 reference bytes follow, so a plaintext is either 35 bytes
  // (1 + 32 + 1 + 1) or 136.
  std::optional<NativeObjectReference> page;
  if (flag == 1) page = NativeObjectReference::fromReader(reader, true);
  if (reader.readInteger(1) != 0) throw NativeFailure::validation(kUnit, kRootTrailer);
  reader.requireEnd();
  return page;
}

void requirePageReference(std::uint8_t referenceType) {
  if (referenceType != innerPageType && referenceType != leafPageType) {
    throw NativeFailure::validation(kUnit, kPageReference);
  }
}

Page decodePage(crypto::ByteView plaintext, std::uint8_t referenceType, std::uint8_t expectedLevel, bool isRoot) {
  requirePageReference(referenceType);
  NativeByteReader reader(plaintext);
  Page page;
  page.type = static_cast<std::uint8_t>(reader.readInteger(1));
  if (page.type != referenceType || reader.readInteger(1) != kFormat) {
    throw NativeFailure::validation(kUnit, kPageHeader);
  }
  // A leaf page stores no level byte and keeps level 0, so below the root it is accepted only
  // where the parent is at level 1. A root page sets its own level, and expectedLevel is ignored
  // for it.
  const bool inner = page.type == innerPageType;
  if (inner) {
    const auto level = reader.readInteger(1);
    if (level > maxLevel) throw NativeFailure::validation(kUnit, kPageLevel);
    page.level = static_cast<std::uint8_t>(level);
  }
  if ((!isRoot && page.level != expectedLevel) || (inner && page.level == 0)) {
    throw NativeFailure::validation(kUnit, kPageLevel);
  }
  const auto count = reader.readInteger(2);
  // The two-byte count could say up to 65,535, so it is bounded before it sizes the reservation.
  if (count > maxPageEntries || count < (inner ? 2u : 1u)) throw NativeFailure::validation(kUnit, kPageCount);
  page.entries.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    PageEntry entry;
    entry.low = reader.read(32);
    entry.high = inner ? reader.read(32) : entry.low;
    // Ranges must not touch: after an entry 10..20 a low key of 20 is refused and 21 passes. On a
    // leaf this also refuses duplicate keys. Testing low for zero is enough, because high may not
    // be below it.
    if (storagebytes::allZero(entry.low) || BytesOrder{}(entry.high, entry.low) ||
        (i > 0 && !BytesOrder{}(page.entries.back().high, entry.low))) {
      throw NativeFailure::validation(kUnit, kPageKeys);
    }
    entry.child = NativeObjectReference::fromReader(reader, true);
    const auto childType = entry.child.type;
    const bool childFits = inner ? childType == (page.level > 1 ? innerPageType : leafPageType)
                                 : (childType == folderType || childType == fileType);
    if (!childFits) throw NativeFailure::validation(kUnit, kChildType);
    page.entries.push_back(std::move(entry));
  }
  reader.requireEnd();
  return page;
}

Record decodeRecord(crypto::ByteView plaintext, std::uint8_t referenceType, crypto::ByteView key) {
  NativeByteReader reader(plaintext);
  Record record;
  record.type = static_cast<std::uint8_t>(reader.readInteger(1));
  record.id = reader.read(32);
  // The type is only compared with the reference's here; decodePage has already limited a leaf's
  // children to folder and file records.
  if (record.type != referenceType || !storagebytes::same(record.id, key)) {
    throw NativeFailure::validation(kUnit, kRecordIdentity);
  }
  record.parentID = reader.read(32);
  const auto nameLength = reader.readInteger(2);
  // The limit counts bytes, not characters: 128 two-byte characters make 256 and are refused.
  if (nameLength < 1 || nameLength > 255) throw NativeFailure::validation(kUnit, kNameLength);
  const auto name = reader.readView(static_cast<std::int64_t>(nameLength));
  record.name.assign(name.begin(), name.end());
  if (!core::valid_utf8(record.name) || !NativeProfile::isValidName(record.name)) {
    throw NativeFailure::invalidInput();
  }
  if (record.type == fileType) {
    record.versionID = reader.read(32);
    record.manifest = NativeObjectReference::fromReader(reader, true);
    reader.requireEnd();
    // A file record returned from here has a manifest set, which the catalog reader relies on when
    // it dereferences it.
    if (record.manifest->type != manifestType) throw NativeFailure::validation(kUnit, kManifestType);
  } else {
    reader.requireEnd();
  }
  return record;
}

}  // namespace riduve::NativeCatalogObjects

/*
 * Estimates how many sealed objects and bytes a catalog needs once new files and entries join it,
 * throwing ENOSPC when the counts pass the fixed limits. The counts are checked first, then the
 * page tree is sized from the item count, and last the records and manifests are summed per file.
 * Nothing is encoded or sealed here.
 */
#include <algorithm>

#include "core/payload_layout.h"
#include "extension/publication/catalog_revision.h"
#include "shared/foundation/posix_error.h"

namespace riduve {

namespace {

// Bounds of sealed objects, in bytes.
constexpr std::uint64_t kPageBytes = 21300;
constexpr std::uint64_t kFolderRecordBytes = 512;
constexpr std::uint64_t kRootRecordBytes = 512;
constexpr std::uint64_t kFileRecordBytes = 600;
constexpr std::uint64_t kManifestBytes = 615;
constexpr std::uint64_t kManifestBytesPerPart = 32;
constexpr std::uint64_t kPageEntries = 128;
constexpr std::uint64_t kMaxFiles = 10000;
constexpr std::uint64_t kMaxItems = 20000;

// Tests the remainder instead of adding b - 1 first, so a value near the top of the range cannot
// wrap.
std::uint64_t ceilDiv(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Size 0 still counts one chunk, whose cipher text fills one part, giving 615 + 32 = 647 bytes.
std::uint64_t manifestBound(std::uint64_t size) {
  static const PayloadLimits limits = payload_limits();
  auto clamped = std::min(size, limits.fileAllowance);
  auto chunks = std::max<std::uint64_t>(ceilDiv(clamped, limits.chunkSize), 1);
  auto cipher = clamped + limits.maxPrefix + 16 * chunks;
  return kManifestBytes + kManifestBytesPerPart * ceilDiv(cipher, limits.partSize);
}

[[noreturn]] void noSpace() { throw PosixError(ENOSPC, "catalog capacity"); }

}  // namespace

NativeCatalogRevision::Capacity NativeCatalogRevision::checkCapacity(
    const NativeCollection& collection, const std::vector<std::uint64_t>& newSizes, std::uint64_t furtherEntries,
    const std::unordered_map<crypto::Bytes, std::uint64_t, NativeBytesHash>& pendingSizes) {
  const std::uint64_t added = newSizes.size();
  const std::uint64_t entries = collection.entries.size();
  // Capping each input by itself keeps the sums below from overflowing.
  if (added > kMaxFiles || furtherEntries > kMaxItems || entries > kMaxItems) noSpace();
  const auto files = collection.files();
  const std::uint64_t fileCount = files.size() + added;
  const std::uint64_t others = (entries - files.size()) + furtherEntries;
  const std::uint64_t items = fileCount + others;
  if (fileCount > kMaxFiles || items > kMaxItems) noSpace();

  const std::uint64_t leaves = ceilDiv(items, kPageEntries);
  std::uint64_t pages = leaves;
  // Two inner levels are enough, as 20000 items make only 157 leaves. For 16385 items: 129 leaves,
  // 2 pages above, 1 on top.
  if (items > kPageEntries) pages += ceilDiv(leaves, kPageEntries) + (leaves > kPageEntries ? 1 : 0);

  std::uint64_t bytes = others * kFolderRecordBytes + pages * kPageBytes + kRootRecordBytes;
  for (const auto& file : files) {
    auto length = file.manifestReference.length;
    if (length < NativeObjectReference::minLength || length > NativeObjectReference::maxLength) {
      throw PosixError(EIO, "catalog capacity");
    }
    auto size = file.version.size;
    // A pending size can only raise the estimate.
    if (auto it = pendingSizes.find(file.version.fileID); it != pendingSizes.end()) size = std::max(size, it->second);
    bytes += kFileRecordBytes + std::max(static_cast<std::uint64_t>(length), manifestBound(size));
  }
  for (auto size : newSizes) bytes += kFileRecordBytes + manifestBound(size);
  // A file takes two objects, record and manifest; the single 1 is the root record.
  return {2 * fileCount + others + 1 + pages, bytes};
}

}  // namespace riduve

/*
 * Computes where the bytes of a payload lie: how long its prefix is, how it divides into parts,
 * and which pieces of which parts a range covers. Limits are checked before the arithmetic that
 * depends on them, as unsigned values would wrap.
 */
#include "core/payload_layout.h"

#include <algorithm>

#include "core/core_error.h"

namespace riduve {

PayloadLimits payload_limits() noexcept {
  // Filled by position, so the order must match the fields of PayloadLimits.
  return PayloadLimits{kFileAllowance,    kPartSize,          kMaxParts,
                       kMinPrefix,        kMaxPrefix,         kChunkSize,
                       kDigestLength,     kMaxHeldCiphertext, kMaxRangeLength};
}

PayloadLayout payload_layout(std::uint64_t size, std::uint64_t cipherSize) {
  PayloadLayout layout;
  layout.prefixLength = core::checked_prefix_length(size, cipherSize);
  layout.partLengths = core::part_lengths(cipherSize);
  return layout;
}

namespace core {

std::uint64_t chunk_count(std::uint64_t size) noexcept {
  // Rounds up: 65,537 bytes make 2 chunks. An empty plaintext still has one. The sum wraps for
  // sizes near 2^64, so callers bound `size` first.
  return std::max<std::uint64_t>(1, (size + kChunkSize - 1) / kChunkSize);
}

std::uint64_t stream_length(std::uint64_t size) noexcept {
  return size + kTagSize * chunk_count(size);
}

std::uint64_t checked_prefix_length(std::uint64_t size, std::uint64_t cipherSize) {
  if (size > kFileAllowance) throw CoreError(CoreError::Code::InvalidInput);
  const std::uint64_t stream = stream_length(size);
  // Must precede the subtraction. For size 0 and cipher size 200, the stream is 16 and the prefix
  // 184.
  if (cipherSize < stream) throw CoreError(CoreError::Code::SizeMismatch);
  const std::uint64_t prefix = cipherSize - stream;
  if (prefix < kMinPrefix || prefix > kMaxPrefix) throw CoreError(CoreError::Code::SizeMismatch);
  return prefix;
}

std::vector<std::uint64_t> part_lengths(std::uint64_t cipherSize) {
  // Refused before anything is allocated: a caller's cipher size must not
  // decide how much memory this takes.
  if (cipherSize > kMaxParts * kPartSize) throw CoreError(CoreError::Code::InvalidInput);
  const std::uint64_t count = (cipherSize + kPartSize - 1) / kPartSize;
  std::vector<std::uint64_t> lengths;
  lengths.reserve(count);
  // 8,388,609 bytes give 8,388,608 and 1; zero bytes give an empty list.
  for (std::uint64_t i = 0; i < count; ++i) lengths.push_back(std::min(kPartSize, cipherSize - i * kPartSize));
  return lengths;
}

std::vector<PartExtent> split_at_parts(std::uint64_t start, std::uint64_t end) {
  std::vector<PartExtent> extents;
  for (std::uint64_t p = start; p < end;) {
    const std::uint64_t offset = p % kPartSize;
    // Stops at the part's end or the range's end, whichever comes first.
    const std::uint64_t length = std::min(kPartSize - offset, end - p);
    extents.push_back(PartExtent{static_cast<std::uint32_t>(p / kPartSize), offset, length});
    p += length;
  }
  return extents;
}

}  // namespace core
}  // namespace riduve

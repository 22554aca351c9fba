// Payload geometry. A payload is one age v1 file: a header of 184 to 4096
// bytes including the 16-byte stream nonce (the "prefix"), then the stream of
// 64 KiB plaintext chunks, each stored with a 16-byte tag. The file is cut
// into parts of 8 MiB; the last part holds the rest. Part boundaries do not
// follow chunk boundaries.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records.h"

namespace riduve {

constexpr std::uint64_t kFileAllowance = 1'000'000'000;
constexpr std::uint64_t kPartSize = 8'388'608;
constexpr std::uint64_t kMaxParts = 120;
constexpr std::uint64_t kMinPrefix = 184;
constexpr std::uint64_t kMaxPrefix = 4096;
constexpr std::uint64_t kChunkSize = 65'536;
constexpr std::uint64_t kDigestLength = 32;
constexpr std::uint64_t kMaxHeldCiphertext = 1'048'576;
constexpr std::uint64_t kMaxRangeLength = 786'432;
constexpr std::uint64_t kTagSize = 16;
constexpr std::uint64_t kCipherChunkSize = kChunkSize + kTagSize;

// The fixed limits. Never fails.
PayloadLimits payload_limits() noexcept;

// The layout of a payload of `size` plaintext bytes stored in `cipherSize`
// file bytes. Throws CoreError InvalidInput for a size above the allowance
// and SizeMismatch when the cipher size leaves no room for the stream or a
// prefix outside 184..4096.
PayloadLayout payload_layout(std::uint64_t size, std::uint64_t cipherSize);

namespace core {

// Chunks of a plaintext of `size` bytes: ceil(size / 64 KiB), at least 1.
std::uint64_t chunk_count(std::uint64_t size) noexcept;
// size + 16 * chunks.
std::uint64_t stream_length(std::uint64_t size) noexcept;
// The prefix length of (size, cipherSize), with the checks and failures of
// payload_layout (InvalidInput, SizeMismatch).
std::uint64_t checked_prefix_length(std::uint64_t size, std::uint64_t cipherSize);
// Part lengths of a file of `cipherSize` bytes: 8 MiB each, the last the rest.
// Throws CoreError InvalidInput for more than 120 parts (a cipher size above
// 120 x 8 MiB).
std::vector<std::uint64_t> part_lengths(std::uint64_t cipherSize);
// The ciphertext range [start, end) as extents that never cross a part
// boundary, in ascending order; an empty range gives none.
std::vector<PartExtent> split_at_parts(std::uint64_t start, std::uint64_t end);

}  // namespace core
}  // namespace riduve

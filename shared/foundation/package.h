// Packages: a kind byte and a list of byte strings under an 8-byte magic.
//
//   magic (8) | kind (1) | count n (2) | n x (length (4) | bytes)
//
// Integers are big-endian; nothing follows the last item. "OMBXPK01" frames
// packages; the signed HTTP envelope frames its parts the same way under
// "OMBXHT01".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/crypto/secret.h"

namespace riduve::NativeProfile {

inline constexpr std::string_view packageMagic = "OMBXPK01";
// Every reader caps a package, and each of its items, at this many bytes.
inline constexpr std::size_t packageMaxBytes = 4194304;

// The package of `items` under `kind`: at most 65,535 items (else
// std::length_error) of less than 4 GiB each (else std::length_error).
crypto::Bytes pack(std::uint8_t kind, const std::vector<crypto::Bytes>& items);
// The same framing under another 8-byte magic.
crypto::Bytes frame(std::string_view magic, std::uint8_t kind,
                    const std::vector<crypto::Bytes>& items);

// Reads a package of exactly `kind` and `count` items. Checks in order:
// input above maxBytes: validation ("NativeProfile", 89); wrong magic, kind
// or count: ("NativeProfile", 91); an item length above maxBytes:
// ("NativeProfile", 95); a short read: ("NativeStorageClient", 39); bytes
// after the last item: ("NativeStorageClient", 44).
std::vector<crypto::Bytes> unpack(crypto::ByteView bytes, std::uint8_t kind, int count,
                                  std::size_t maxBytes);

}  // namespace riduve::NativeProfile

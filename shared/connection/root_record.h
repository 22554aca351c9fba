// The root directory record as the connection flows read it: a kind byte of
// 1, then the directory's 32-byte identifier. Not for code outside this
// folder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/crypto/secret.h"

namespace riduve::root_record {

inline constexpr std::size_t kMinimumBytes = 35;
inline constexpr std::uint8_t kKind = 1;
inline constexpr std::size_t kDirectoryIDBytes = 32;

// Whether `root` is long enough and of the root record's kind.
inline bool wellFormed(crypto::ByteView root) { return root.size() >= kMinimumBytes && root[0] == kKind; }

}  // namespace riduve::root_record

// Two small tests on byte strings that the storage formats share. Neither
// is for secrets or attacker-chosen digests: those are compared with
// crypto::constant_time_equal.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/crypto/secret.h"

namespace riduve::storagebytes {

inline bool allZero(crypto::ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte == 0; });
}

inline bool same(crypto::ByteView a, crypto::ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace riduve::storagebytes

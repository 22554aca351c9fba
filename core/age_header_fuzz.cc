// Arbitrary bytes as an age file: the header parser, the X25519 unwrapping
// with a fixed identity, and the stream after it must fail cleanly or
// succeed, never crash or read out of bounds.
#include <cstddef>
#include <cstdint>

#include "core/age_header.h"
#include "core/age_stream.h"
#include "core/age_x25519.h"
#include "core/core_error.h"
#include "core/identity.h"

namespace {

// The identity of the seed corpus (from the public age test suite).
const char* kIdentity = "AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace riduve::core;
  static const riduve::crypto::SecretBytes identity = parse_identity(kIdentity);
  MemorySource source({data, size});
  try {
    const age::Header header = age::read_header(source);
    if (header.length > size) __builtin_trap();
    const riduve::crypto::SecretBytes key = age::open_prefix(header, identity);
    age::StreamOpener stream(key, source);
    std::uint8_t block[70000];
    while (stream.read(block) > 0) {
    }
  } catch (const age::AgeError&) {
  }
  return 0;
}

// Arbitrary bytes as a STREAM payload under a fixed key, read both ways the
// core reads payloads: front to back, and by seeking (the last chunk first,
// then positions the input chooses).
#include <cstddef>
#include <cstdint>

#include "core/age_header.h"
#include "core/age_stream.h"
#include "core/core_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace riduve::core;
  // The seed corpus is sealed under this key (32 bytes of 0x42).
  static const riduve::crypto::SecretBytes key(riduve::crypto::Bytes(32, 0x42));
  if (size < 2) return 0;
  // The first two bytes choose seek positions for the random-access pass.
  const std::uint64_t seek_a = data[0] * 977u;
  const std::uint64_t seek_b = data[1] * 65'536u + data[0];
  const riduve::crypto::ByteView stream_bytes(data + 2, size - 2);
  std::uint8_t block[70000];
  try {
    MemorySource source(stream_bytes);
    age::StreamOpener stream(key, source);
    while (stream.read(block) > 0) {
    }
  } catch (const age::AgeError&) {
  }
  try {
    MemorySource source(stream_bytes);
    age::StreamOpener stream(key, source, 0);
    const std::uint64_t plaintext = stream.seek_end();
    for (std::uint64_t at : {seek_a, seek_b}) {
      if (at > plaintext) continue;
      stream.seek(at);
      std::size_t total = 0;
      for (std::size_t n; total < 200'000 && (n = stream.read(block)) > 0;) total += n;
      if (total > plaintext - at) __builtin_trap();
    }
  } catch (const age::AgeError&) {
  }
  return 0;
}

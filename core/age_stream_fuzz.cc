// Arbitrary bytes as a STREAM payload under a fixed key, read both ways the
// core reads payloads: front to back, and by seeking (the last chunk first,
// then positions the input chooses).
//
// Mutated bytes never pass authentication, so an input that starts with 'S'
// describes a stream instead, sealed here with authentic chunks: its length,
// and which rule of the framing it breaks (a final chunk not marked, a chunk
// after the final one, an empty final chunk, two chunks swapped, a final
// chunk cut short). A stream that breaks none reads back its plaintext both
// ways; one that breaks a rule is refused.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/age_header.h"
#include "core/age_stream.h"
#include "core/core_error.h"

namespace {

using namespace riduve::core;

// The seed corpus is sealed under this key (32 bytes of 0x42).
const riduve::crypto::SecretBytes& streamKey() {
  static const riduve::crypto::SecretBytes key(riduve::crypto::Bytes(32, 0x42));
  return key;
}

enum Break : std::uint8_t {
  kUnmarkedFinal = 1,
  kChunkAfterFinal = 2,
  kEmptyFinal = 4,
  kSwapped = 8,
  kCutShort = 16,
};

void sealedStream(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return;
  const std::uint8_t breaks = data[1];
  const std::size_t length = (std::size_t{data[2]} << 8 | data[3]) * 3 + data[4];
  const std::size_t cut = std::size_t{data[5]} + 1;
  std::vector<std::uint8_t> plain(length);
  for (std::size_t i = 0; i < length; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));

  age::StreamSealer sealer(streamKey());
  std::vector<std::vector<std::uint8_t>> chunks;
  const std::size_t count = length == 0 ? 1 : (length + age::kChunkSize - 1) / age::kChunkSize;
  const bool emptyFinal = (breaks & kEmptyFinal) != 0 && length > 0 && length % age::kChunkSize == 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t from = i * age::kChunkSize;
    const std::size_t n = std::min(age::kChunkSize, length - std::min(length, from));
    const bool last = i + 1 == count && !emptyFinal && (breaks & kUnmarkedFinal) == 0;
    std::vector<std::uint8_t> sealed(n + riduve::crypto::kAeadTagSize);
    sealer.seal(i, last, riduve::crypto::ByteView(plain.data() + std::min(from, length), n), sealed.data());
    chunks.push_back(std::move(sealed));
  }
  std::size_t extra = 0;
  if (emptyFinal || (breaks & kChunkAfterFinal) != 0) {
    std::vector<std::uint8_t> sealed(riduve::crypto::kAeadTagSize + (emptyFinal ? 0 : 5));
    sealer.seal(count, true, riduve::crypto::ByteView(plain.data(), emptyFinal ? 0 : std::min<std::size_t>(5, length)),
                sealed.data());
    if (emptyFinal || length >= 5) {
      chunks.push_back(std::move(sealed));
      extra = 1;
    }
  }
  bool broken = (breaks & kUnmarkedFinal) != 0 || extra != 0;
  // Full chunks left unmarked and then one marked final chunk are a
  // well-formed stream after all: its plaintext goes on with that chunk's
  // five bytes.
  if (extra != 0 && !emptyFinal && (breaks & kUnmarkedFinal) != 0 && length % age::kChunkSize == 0) {
    const std::vector<std::uint8_t> head(plain.begin(), plain.begin() + 5);
    plain.insert(plain.end(), head.begin(), head.end());
    broken = false;
  }
  if ((breaks & kSwapped) != 0 && chunks.size() >= 2 && chunks[0] != chunks[1]) {
    std::swap(chunks[0], chunks[1]);
    broken = true;
  }
  if ((breaks & kCutShort) != 0 && cut < chunks.back().size()) {
    chunks.back().resize(chunks.back().size() - cut);
    broken = true;
  }
  std::vector<std::uint8_t> stream;
  for (const auto& chunk : chunks) stream.insert(stream.end(), chunk.begin(), chunk.end());

  std::vector<std::uint8_t> read;
  static std::uint8_t block[70000];
  try {
    MemorySource source(stream);
    age::StreamOpener opener(streamKey(), source);
    for (std::size_t n; (n = opener.read(block)) > 0;) read.insert(read.end(), block, block + n);
    if (broken || read != plain) __builtin_trap();
  } catch (const age::AgeError&) {
    if (!broken) __builtin_trap();
  }
  try {
    MemorySource source(stream);
    age::StreamOpener opener(streamKey(), source, 0);
    const std::uint64_t total = opener.seek_end();
    const std::uint64_t at = std::min<std::uint64_t>(total, std::uint64_t{data[5]} * 1021);
    opener.seek(at);
    read.clear();
    for (std::size_t n; (n = opener.read(block)) > 0;) read.insert(read.end(), block, block + n);
    if (!broken && (total != plain.size() || !std::equal(read.begin(), read.end(), plain.begin() + at, plain.end()))) {
      __builtin_trap();
    }
  } catch (const age::AgeError&) {
    if (!broken) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == 'S') {
    sealedStream(data, size);
    return 0;
  }
  const riduve::crypto::SecretBytes& key = streamKey();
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

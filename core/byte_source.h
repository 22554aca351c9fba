// Byte sources under the core's decrypting streams: a part-file reader, held
// ciphertext in memory, or plain memory.
#pragma once

#include <cstdint>
#include <span>

#include "platform/crypto/secret.h"

namespace riduve::core {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Copies up to out.size() bytes into `out` and returns how many; 0 means
  // the end of the data (for a non-empty `out`). Throws IoError on failure.
  virtual std::size_t read(std::span<std::uint8_t> out) = 0;
};

// A source that can be positioned; reading at or past limit() yields the end.
class SeekableSource : public ByteSource {
 public:
  virtual void seek(std::uint64_t position) = 0;
  virtual std::uint64_t limit() const = 0;
};

// Reads until `out` is full or the source ends; returns the bytes read.
std::size_t read_full(ByteSource& source, std::span<std::uint8_t> out);

// Bytes in memory, seekable. The viewed bytes must outlive the source.
class MemorySource final : public SeekableSource {
 public:
  explicit MemorySource(crypto::ByteView bytes) : bytes_(bytes) {}
  std::size_t read(std::span<std::uint8_t> out) override;
  void seek(std::uint64_t position) override { position_ = position; }
  std::uint64_t limit() const override { return bytes_.size(); }

 private:
  crypto::ByteView bytes_;
  std::uint64_t position_ = 0;
};

// The bytes of `first`, then whatever `rest` yields. Both must outlive it.
class ChainedSource final : public ByteSource {
 public:
  ChainedSource(crypto::ByteView first, ByteSource& rest) : first_(first), rest_(rest) {}
  std::size_t read(std::span<std::uint8_t> out) override;

 private:
  crypto::ByteView first_;
  ByteSource& rest_;
};

}  // namespace riduve::core

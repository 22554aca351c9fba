// The one cursor through which every byte format is read, and the one
// writer through which every byte format is built.
//
// The reader only moves forward, only when a read succeeds, and ends with
// requireEnd(), so a truncated input fails at the read that runs short and an
// overlong one at the end. Range checks of decoded values are the caller's.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/crypto/secret.h"

namespace riduve {

class NativeByteReader {
 public:
  // Reads over `data`, which must stay alive and unchanged while the reader
  // is used. Bytes returned by read() are copies and outlive the reader.
  explicit NativeByteReader(crypto::ByteView data) : data_(data) {}
  // A temporary byte string would be gone before the first read.
  explicit NativeByteReader(crypto::Bytes&&) = delete;

  // The next `count` bytes. Throws NativeFailure validation
  // ("NativeStorageClient", 39) when count is negative or more than remain;
  // the offset is then unchanged.
  crypto::Bytes read(std::int64_t count);

  // Like read(), but a view into the input instead of a copy.
  crypto::ByteView readView(std::int64_t count);

  // The next `byteCount` (1..8) bytes as a big-endian unsigned integer.
  // Failures are those of read().
  std::uint64_t readInteger(int byteCount);

  // Throws NativeFailure validation ("NativeStorageClient", 44) unless every
  // byte has been read. Does not move the offset.
  void requireEnd() const;

  std::size_t offset() const { return offset_; }
  std::size_t remaining() const { return data_.size() - offset_; }

 private:
  crypto::ByteView data_;
  std::size_t offset_ = 0;
};

// Appends to a growing byte string.
class NativeByteWriter {
 public:
  NativeByteWriter() = default;

  void append(crypto::ByteView bytes);
  void append(std::string_view text);
  void appendByte(std::uint8_t byte) { bytes_.push_back(byte); }
  // `value` in `width` (1, 2, 4 or 8) bytes, most significant first. Another
  // width: std::invalid_argument; a value that does not fit: std::length_error.
  void appendInteger(std::uint64_t value, int width);

  const crypto::Bytes& bytes() const { return bytes_; }
  crypto::Bytes take() { return std::move(bytes_); }

 private:
  crypto::Bytes bytes_;
};

}  // namespace riduve

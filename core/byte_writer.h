// The growing writer through which the core builds its byte formats (the age
// header). The core's formats are read through ByteSource (byte_source.h),
// because headers arrive from files and held ciphertext, not one buffer.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/crypto/secret.h"

namespace riduve::core {

class ByteWriter {
 public:
  void write(crypto::ByteView bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  void write(std::string_view text) { write(crypto::bytes_of(text)); }
  void write_u8(std::uint8_t value) { bytes_.push_back(value); }

  const crypto::Bytes& bytes() const { return bytes_; }
  crypto::Bytes take() { return std::move(bytes_); }

 private:
  crypto::Bytes bytes_;
};

}  // namespace riduve::core

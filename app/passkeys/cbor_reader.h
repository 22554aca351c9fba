// A cursor over CBOR bytes, just large enough for registration answers:
// item headers, string bytes, and skipping items that are not read. It
// accepts only definite lengths, refuses tags, and bounds both the nesting
// and the size of what it skips, so hostile input costs little to refuse.
//
// Failures are NativeFailure values: validation (NativePasskey::kUnit, one
// of the lines below) or invalidInput for a tag. A failed read leaves the
// reader unusable; callers stop at the first failure.
#pragma once

#include <cstdint>

#include "platform/crypto/secret.h"

namespace riduve::NativePasskey {

class CBORReader {
 public:
  static constexpr unsigned kEndOfInput = 307;       // a header asked for at the end
  static constexpr unsigned kIndefinite = 311;       // additional information 28 to 31
  static constexpr unsigned kArgumentMissing = 313;  // the argument's bytes run past the end
  static constexpr unsigned kBytesMissing = 319;     // a string's bytes run past the end
  static constexpr unsigned kTooDeep = 345;          // nesting deeper than kMaxDepth
  static constexpr unsigned kTooMany = 351;          // a skipped array or map of more than kMaxItems

  static constexpr unsigned kMaxDepth = 7;
  static constexpr std::uint64_t kMaxItems = 64;

  struct Header {
    std::uint8_t major = 0;     // 0 to 7
    std::uint64_t argument = 0; // a length, a count, an integer or a simple value
  };

  // Reads over `data`, which must outlive the reader.
  explicit CBORReader(crypto::ByteView data) : data_(data) {}
  explicit CBORReader(crypto::Bytes&&) = delete;

  Header header();
  // The next `count` bytes, a view into the input.
  crypto::ByteView bytes(std::uint64_t count);
  // Passes over one whole item found at nesting `depth` (0 for a value of
  // the outermost map).
  void skip(unsigned depth);

  bool atEnd() const { return offset_ == data_.size(); }

 private:
  crypto::ByteView data_;
  std::size_t offset_ = 0;
};

}  // namespace riduve::NativePasskey

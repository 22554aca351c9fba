/*
 * Moves bytes between big-endian formats and byte strings. Every read goes through readView, which
 * checks the count against what remains before it moves the offset, and requireEnd closes the
 * parse. The writer checks width and value before it pushes an integer's first byte, so a refused
 * call leaves either object unchanged.
 */
#include "shared/foundation/native_byte_reader.h"

#include <stdexcept>

#include "shared/foundation/native_failure.h"

namespace riduve {

crypto::ByteView NativeByteReader::readView(std::int64_t count) {
  // Comparing with what remains, not offset_ + count with the size, keeps a huge count from
  // overflowing a sum.
  if (count < 0 || static_cast<std::uint64_t>(count) > remaining()) {
    throw NativeFailure::validation("NativeStorageClient", 39);
  }
  auto view = data_.subspan(offset_, static_cast<std::size_t>(count));
  offset_ += view.size();
  return view;
}

crypto::Bytes NativeByteReader::read(std::int64_t count) {
  auto view = readView(count);
  return crypto::Bytes(view.begin(), view.end());
}

std::uint64_t NativeByteReader::readInteger(int byteCount) {
  if (byteCount < 0 || byteCount > 8) throw std::invalid_argument("an integer is 0 to 8 bytes");
  std::uint64_t value = 0;
  // Bytes 01 00 give 1, then (1 << 8) | 0 = 256; a count of 0 gives 0.
  for (std::uint8_t byte : readView(byteCount)) value = (value << 8) | byte;
  return value;
}

void NativeByteReader::requireEnd() const {
  if (offset_ != data_.size()) throw NativeFailure::validation("NativeStorageClient", 44);
}

void NativeByteWriter::append(crypto::ByteView bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void NativeByteWriter::append(std::string_view text) { append(crypto::bytes_of(text)); }

void NativeByteWriter::appendInteger(std::uint64_t value, int width) {
  // Checked in every build: a value cut to the width would write another
  // length or count than the one meant.
  if (width != 1 && width != 2 && width != 4 && width != 8) {
    throw std::invalid_argument("an integer is 1, 2, 4 or 8 bytes wide");
  }
  // Width 8 is left out because shifting a 64-bit value by 64 is undefined; for width 1 the limit
  // is 256.
  if (width != 8 && value >= (std::uint64_t{1} << (8 * width))) {
    throw std::length_error("the value does not fit its width");
  }
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) {
    bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

}  // namespace riduve

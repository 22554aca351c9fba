/*
 * Reads CBOR by moving one shared offset forward: over an item's header, over a string's bytes, or
 * over a whole item by combining the two recursively. Lengths are checked against the bytes left
 * before they are read.
 */
#include "app/passkeys/cbor_reader.h"

#include "shared/account/passkey_names.h"
#include "shared/foundation/native_failure.h"

namespace riduve::NativePasskey {

CBORReader::Header CBORReader::header() {
  if (atEnd()) throw NativeFailure::validation(kUnit, kEndOfInput);
  const std::uint8_t initial = data_[offset_++];
  Header header{static_cast<std::uint8_t>(initial >> 5), initial & 0x1fu};
  if (header.argument < 24) return header;
  if (header.argument > 27) throw NativeFailure::validation(kUnit, kIndefinite);
  // Values 24 to 27 mean 1, 2, 4 or 8 big-endian bytes follow: 0x19 0x01 0x00 has major type 0 and
  // argument 256.
  const std::size_t width = std::size_t{1} << (header.argument - 24);
  if (data_.size() - offset_ < width) throw NativeFailure::validation(kUnit, kArgumentMissing);
  header.argument = 0;
  for (std::size_t i = 0; i < width; ++i) header.argument = (header.argument << 8) | data_[offset_++];
  return header;
}

crypto::ByteView CBORReader::bytes(std::uint64_t count) {
  // Compares with the remainder, because adding a huge count to the offset could wrap around.
  if (count > data_.size() - offset_) throw NativeFailure::validation(kUnit, kBytesMissing);
  const crypto::ByteView taken = data_.subspan(offset_, static_cast<std::size_t>(count));
  offset_ += taken.size();
  return taken;
}

void CBORReader::skip(unsigned depth) {
  if (depth > kMaxDepth) throw NativeFailure::validation(kUnit, kTooDeep);
  const Header item = header();
  switch (item.major) {
    case 0:
    case 1:
    case 7:
      return;  // the argument was the whole item (a float's bytes included)
    case 2:
    case 3:
      bytes(item.argument);
      return;
    case 4:
    case 5: {
      if (item.argument > kMaxItems) throw NativeFailure::validation(kUnit, kTooMany);
      // A map entry is a key and a value. The limit above keeps the doubled count at 128 or less.
      const std::uint64_t count = item.major == 5 ? item.argument * 2 : item.argument;
      for (std::uint64_t i = 0; i < count; ++i) skip(depth + 1);
      return;
    }
    default:
      throw NativeFailure::invalidInput();  // a tag
  }
}

}  // namespace riduve::NativePasskey

/*
 * Writes and reads length-prefixed packages. pack() is frame() with the package magic, and
 * unpack() reads that layout back field by field, stopping at the first one that does not fit. The
 * caller must already know the kind and the count, since they are compared and not returned.
 */
#include "shared/foundation/package.h"

#include <stdexcept>

#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/native_failure.h"

namespace riduve::NativeProfile {

crypto::Bytes frame(std::string_view magic, std::uint8_t kind,
                    const std::vector<crypto::Bytes>& items) {
  // Checked in every build: a count or length cut to its field's width would
  // frame other items than the ones given.
  if (magic.size() != 8) throw std::invalid_argument("a package magic is 8 bytes");
  if (items.size() > 0xFFFF) throw std::length_error("a package holds at most 65,535 items");
  NativeByteWriter writer;
  writer.append(magic);
  writer.appendByte(kind);
  writer.appendInteger(items.size(), 2);
  for (const auto& item : items) {
    writer.appendInteger(item.size(), 4);
    writer.append(item);
  }
  return writer.take();
}

crypto::Bytes pack(std::uint8_t kind, const std::vector<crypto::Bytes>& items) {
  return frame(packageMagic, kind, items);
}

std::vector<crypto::Bytes> unpack(crypto::ByteView bytes, std::uint8_t kind, int count,
                                  std::size_t maxBytes) {
  if (bytes.size() > maxBytes) throw NativeFailure::validation("NativeProfile", 89);
  NativeByteReader reader(bytes);
  auto magic = reader.readView(8);
  if (!std::equal(magic.begin(), magic.end(), packageMagic.begin())) {
    throw NativeFailure::validation("NativeProfile", 91);
  }
  if (reader.readInteger(1) != kind) throw NativeFailure::validation("NativeProfile", 91);
  // The sign is tested before the cast to unsigned. Past this check count equals a 2-byte field,
  // so reserve() is asked for at most 65,535 items.
  if (count < 0 || reader.readInteger(2) != static_cast<std::uint64_t>(count)) {
    throw NativeFailure::validation("NativeProfile", 91);
  }
  std::vector<crypto::Bytes> items;
  items.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto length = reader.readInteger(4);
    // Four bytes can claim almost 4 GiB, so the claim is held to the cap before read() is given
    // it.
    if (length > maxBytes) throw NativeFailure::validation("NativeProfile", 95);
    items.push_back(reader.read(static_cast<std::int64_t>(length)));
  }
  // Without this, inputs that differ only in trailing bytes would unpack to the same items.
  reader.requireEnd();
  return items;
}

}  // namespace riduve::NativeProfile

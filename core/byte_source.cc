/*
 * Implements the in-memory and chained sources, plus the loop that turns their short reads into
 * full ones.
 */
#include "core/byte_source.h"

#include <algorithm>

namespace riduve::core {

std::size_t read_full(ByteSource& source, std::span<std::uint8_t> out) {
  std::size_t total = 0;
  while (total < out.size()) {
    const std::size_t n = source.read(out.subspan(total));
    if (n == 0) break;
    total += n;
  }
  return total;
}

std::size_t MemorySource::read(std::span<std::uint8_t> out) {
  // seek() accepts any position, so this check also keeps the unsigned subtraction below from
  // wrapping.
  if (position_ >= bytes_.size()) return 0;
  const std::size_t n = std::min<std::uint64_t>(out.size(), bytes_.size() - position_);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), n, out.begin());
  position_ += n;
  return n;
}

std::size_t ChainedSource::read(std::span<std::uint8_t> out) {
  if (!first_.empty()) {
    const std::size_t n = std::min(out.size(), first_.size());
    std::copy_n(first_.begin(), n, out.begin());
    first_ = first_.subspan(n);
    // May be short: with 5 bytes left and room for 16 it returns 5, and the next call reads
    // `rest_`.
    return n;
  }
  return rest_.read(out);
}

}  // namespace riduve::core

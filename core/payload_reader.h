// Ranged reading: decrypting byte ranges of a payload from ciphertext the
// caller fetched into memory. The core never reads part files here.
//
//   open_extents(size, cipherSize)  -> what open() needs (prefix, last chunk)
//   PayloadReader::open(descriptor, fetched)
//   reader->plan(offset, length)    -> what read() needs (whole chunks)
//   reader->read(offset, length, fetched)
//
// Fetched ciphertext must be exactly what was asked for: parts in ascending
// order, no overlap, no gap, not one byte more. It is released before each
// call returns, so at most 1 MiB of ciphertext is held per call.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/records.h"
#include "platform/crypto/secret.h"

namespace riduve {

namespace core::age {
class StreamOpener;
}

namespace core::reader {

// One range of fetched ciphertext and its absolute position in the file.
struct Held {
  crypto::Bytes bytes;
  std::uint64_t position = 0;
};

// Turns fetched parts into held ranges, moving their bytes. Throws CoreError
// InvalidInput when a part index is out of range, a part is empty or reaches
// past its part's end, the total passes 1 MiB, or a part starts before the
// end of the one before it.
std::vector<Held> hold_extents(std::vector<CipherPart> extents, const std::vector<std::uint64_t>& part_lengths);

class HeldSource;

}  // namespace core::reader

// The ciphertext extents that PayloadReader::open needs: the whole file when
// it is one chunk, otherwise the prefix and the last chunk. Throws CoreError
// InvalidInput (size above the allowance) or SizeMismatch (impossible
// cipher size).
std::vector<PartExtent> open_extents(std::uint64_t size, std::uint64_t cipherSize);

// An opened payload. Shared between threads by shared_ptr; reads of one
// reader run one at a time. After a read fails to decrypt, the reader is
// closed: plan() still works, every read() fails with DecryptionFailed.
class PayloadReader {
 public:
  // Checks the fetched prefix and last chunk against the descriptor and
  // authenticates the last chunk. The identity is wiped on every way out.
  // Throws CoreError: InvalidInput (digest not 32 bytes, size above the
  // allowance, fetched parts breaking the rules above or not exactly the
  // open extents, identity text not valid), SizeMismatch (impossible cipher
  // size, header not filling the prefix, plaintext size not the descriptor's),
  // DigestMismatch (prefix), DecryptionFailed (header, identity, last chunk).
  static std::shared_ptr<PayloadReader> open(PayloadDescriptor descriptor, std::vector<CipherPart> extents);

  ~PayloadReader();
  PayloadReader(const PayloadReader&) = delete;
  PayloadReader& operator=(const PayloadReader&) = delete;

  // The extents of the whole chunks that hold [offset, offset + length).
  // Throws CoreError InvalidInput when offset passes the size, length passes
  // 768 KiB or the range passes the end. Takes no lock.
  std::vector<PartExtent> plan(std::uint64_t offset, std::uint64_t length) const;

  // The plaintext of the range, decrypted from exactly the planned
  // ciphertext. Throws CoreError: InvalidInput (bounds, fetched parts not
  // exactly the plan; the reader stays open), DecryptionFailed (closed
  // reader, a chunk that fails authentication; the reader is closed).
  crypto::Bytes read(std::uint64_t offset, std::uint64_t length, std::vector<CipherPart> extents);

 private:
  PayloadReader(std::uint64_t size, std::uint64_t cipher_size, std::uint64_t prefix_length,
                std::vector<std::uint64_t> part_lengths);
  // [start, end) of the chunks holding the range; bounds checked.
  std::pair<std::uint64_t, std::uint64_t> planned_range(std::uint64_t offset, std::uint64_t length) const;

  const std::uint64_t size_;
  const std::uint64_t cipher_size_;
  const std::uint64_t prefix_length_;
  const std::vector<std::uint64_t> part_lengths_;

  std::mutex state_;  // guards everything below
  std::unique_ptr<core::reader::HeldSource> source_;
  std::unique_ptr<core::age::StreamOpener> stream_;  // null once closed
};

}  // namespace riduve

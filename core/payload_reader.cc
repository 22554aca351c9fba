/*
 * Serves plaintext ranges of an encrypted payload from ciphertext the caller passes in. Opening
 * places the fetched parts at absolute positions, checks that they are exactly the prefix and the
 * last chunk, verifies the prefix and builds a decrypting stream over a source that holds those
 * ranges. Each read then plans whole cipher chunks, lends its ciphertext to that source under the
 * mutex and decrypts through the stream. A decryption failure drops the stream, and a missing
 * stream is what marks the reader closed.
 */
#include "core/payload_reader.h"

#include <algorithm>

#include "core/age_header.h"
#include "core/age_stream.h"
#include "core/age_x25519.h"
#include "core/byte_source.h"
#include "core/core_error.h"
#include "core/identity.h"
#include "core/payload_layout.h"
#include "platform/crypto/sha256.h"

namespace riduve {

using Code = CoreError::Code;

namespace core::reader {

// The bytes under the decrypting stream: whatever ciphertext is held at the
// moment, addressed by absolute file position, up to the cipher size.
class HeldSource final : public SeekableSource {
 public:
  explicit HeldSource(std::uint64_t limit) : limit_(limit) {}

  void hold(std::vector<Held> held) { held_ = std::move(held); }
  void release() { held_.clear(); }

  // Returns at most the rest of one held range, so reading across two parts takes several calls.
  // Zero means the limit is reached or out is empty; a position below the limit with nothing held
  // throws, so missing ciphertext cannot pass for the end.
  std::size_t read(std::span<std::uint8_t> out) override {
    if (position_ >= limit_ || out.empty()) return 0;
    // Ranges are ascending and disjoint: the last one starting at or before
    // the position is the only one that can contain it.
    auto it = std::upper_bound(held_.begin(), held_.end(), position_,
                               [](std::uint64_t p, const Held& h) { return p < h.position; });
    if (it == held_.begin()) throw IoError::carrying(CoreError(Code::InvalidInput));
    const Held& range = *std::prev(it);
    const std::uint64_t within = position_ - range.position;
    if (within >= range.bytes.size()) throw IoError::carrying(CoreError(Code::InvalidInput));
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({out.size(), range.bytes.size() - within, limit_ - position_}));
    std::copy_n(range.bytes.begin() + static_cast<std::ptrdiff_t>(within), n, out.begin());
    position_ += n;
    return n;
  }
  void seek(std::uint64_t position) override { position_ = position; }
  std::uint64_t limit() const override { return limit_; }

 private:
  std::uint64_t limit_;
  std::uint64_t position_ = 0;
  std::vector<Held> held_;
};

std::vector<Held> hold_extents(std::vector<CipherPart> extents, const std::vector<std::uint64_t>& part_lengths) {
  std::vector<Held> held;
  held.reserve(extents.size());
  std::uint64_t total = 0;
  std::uint64_t previous_end = 0;
  for (CipherPart& extent : extents) {
    if (extent.part >= part_lengths.size() || extent.bytes.empty()) throw CoreError(Code::InvalidInput);
    const std::uint64_t length = part_lengths[extent.part];
    // The offset is compared first so that the subtraction cannot wrap.
    if (extent.offset > length || extent.bytes.size() > length - extent.offset) throw CoreError(Code::InvalidInput);
    total += extent.bytes.size();
    if (total > kMaxHeldCiphertext) throw CoreError(Code::InvalidInput);
    const std::uint64_t position = extent.part * kPartSize + extent.offset;
    if (!held.empty() && position < previous_end) throw CoreError(Code::InvalidInput);
    previous_end = position + extent.bytes.size();
    held.push_back(Held{std::move(extent.bytes), position});
  }
  return held;
}

namespace {

// True when `held` covers [start, end) without a gap.
bool covers(const std::vector<Held>& held, std::uint64_t start, std::uint64_t end) {
  std::uint64_t reached = start;
  for (const Held& h : held) {
    // Relies on ascending order: once a range starts beyond what is reached, no later one can fill
    // the gap.
    if (h.position > reached) break;
    reached = std::max<std::uint64_t>(reached, h.position + h.bytes.size());
    if (reached >= end) return true;
  }
  return reached >= end;
}

// Complements covers(): held ranges never overlap, so full coverage plus a total equal to the
// wanted length means no byte lies outside the wanted ranges.
std::uint64_t total_of(const std::vector<Held>& held) {
  std::uint64_t total = 0;
  for (const Held& h : held) total += h.bytes.size();
  return total;
}

}  // namespace
}  // namespace core::reader

namespace {

// Chunks before the last are all full. With a 184-byte prefix, 65537 plaintext bytes make two
// chunks and the last starts at 184 + 65552 = 65736. The count must be at least 1, or the
// subtraction wraps.
std::uint64_t last_chunk_start(std::uint64_t prefix_length, std::uint64_t size) {
  return prefix_length + (core::chunk_count(size) - 1) * kCipherChunkSize;
}

}  // namespace

std::vector<PartExtent> open_extents(std::uint64_t size, std::uint64_t cipherSize) {
  const std::uint64_t prefix = core::checked_prefix_length(size, cipherSize);
  if (size <= kChunkSize) return core::split_at_parts(0, cipherSize);
  std::vector<PartExtent> extents = core::split_at_parts(0, prefix);
  for (const PartExtent& e : core::split_at_parts(last_chunk_start(prefix, size), cipherSize)) extents.push_back(e);
  return extents;
}

PayloadReader::PayloadReader(std::uint64_t size, std::uint64_t cipher_size, std::uint64_t prefix_length,
                             std::vector<std::uint64_t> part_lengths)
    : size_(size), cipher_size_(cipher_size), prefix_length_(prefix_length), part_lengths_(std::move(part_lengths)) {}

// Defined here because the header only declares the types behind the unique_ptr members, and
// deleting them needs full definitions.
PayloadReader::~PayloadReader() = default;

std::shared_ptr<PayloadReader> PayloadReader::open(PayloadDescriptor descriptor, std::vector<CipherPart> extents) try {
  std::string identity = std::move(descriptor.identity);
  core::ScopedWipe wipe_identity(identity);
  // Moving a short string can leave its characters in the source, so the moved-from field is wiped
  // too.
  core::wipe_string(descriptor.identity);

  if (descriptor.plainDigest.size() != kDigestLength || descriptor.prefixDigest.size() != kDigestLength ||
      descriptor.size > kFileAllowance) {
    throw CoreError(Code::InvalidInput);
  }
  const std::uint64_t size = descriptor.size;
  const std::uint64_t prefix_length = core::checked_prefix_length(size, descriptor.cipherSize);
  std::shared_ptr<PayloadReader> reader(
      new PayloadReader(size, descriptor.cipherSize, prefix_length, core::part_lengths(descriptor.cipherSize)));

  std::vector<core::reader::Held> held = core::reader::hold_extents(std::move(extents), reader->part_lengths_);
  const crypto::SecretBytes key = core::parse_identity(identity);
  const std::uint64_t last = last_chunk_start(prefix_length, size);
  if (!core::reader::covers(held, 0, prefix_length) || !core::reader::covers(held, last, descriptor.cipherSize) ||
      core::reader::total_of(held) != prefix_length + (descriptor.cipherSize - last)) {
    throw CoreError(Code::InvalidInput);
  }
  // The stream built below keeps reading through this object in later calls. source_ is declared
  // before stream_, so the stream is destroyed first.
  reader->source_ = std::make_unique<core::reader::HeldSource>(descriptor.cipherSize);
  core::reader::HeldSource& source = *reader->source_;
  source.hold(std::move(held));

  try {
    crypto::Bytes prefix(prefix_length);
    source.seek(0);
    if (core::read_full(source, prefix) != prefix_length) throw core::age::AgeError(core::age::AgeError::Kind::header);
    // Checked before parsing, so the header parser only sees the prefix that the descriptor names.
    if (!crypto::constant_time_equal(crypto::sha256(prefix), descriptor.prefixDigest)) {
      throw CoreError(Code::DigestMismatch);
    }
    core::MemorySource prefix_only(prefix);
    const core::age::Header header = core::age::read_header(prefix_only);
    if (header.length != prefix_length) throw CoreError(Code::SizeMismatch);
    const crypto::SecretBytes stream_key = core::age::open_prefix(header, key);
    reader->stream_ = std::make_unique<core::age::StreamOpener>(stream_key, source, prefix_length);
    // Finding the plaintext end makes the stream open the last chunk, the only one held now, so a
    // damaged or non-final one fails here.
    if (reader->stream_->seek_end() != size) throw CoreError(Code::SizeMismatch);
  } catch (const IoError& error) {
    throw from_decrypt_error(error);
  } catch (const core::age::AgeError&) {
    throw CoreError(Code::DecryptionFailed);
  }
  source.release();
  return reader;
} catch (...) {
  // Must leave by an exception: running off the end of this handler in a function that returns a
  // value is undefined behaviour.
  rethrow_at_boundary();
}

std::pair<std::uint64_t, std::uint64_t> PayloadReader::planned_range(std::uint64_t offset,
                                                                     std::uint64_t length) const {
  if (offset > size_ || length > kMaxRangeLength || length > size_ - offset) throw CoreError(Code::InvalidInput);
  // Returns early because offset + length - 1 would wrap for an empty range at 0.
  if (length == 0) return {0, 0};
  const std::uint64_t start = prefix_length_ + (offset / kChunkSize) * kCipherChunkSize;
  // The last byte picks the last chunk: offset 65535 with length 2 ends in chunk 1, so the end is
  // prefix + 2 * 65552, while offset 0 with length 65536 stays in chunk 0. The minimum handles a
  // short final chunk.
  const std::uint64_t end =
      std::min(cipher_size_, prefix_length_ + ((offset + length - 1) / kChunkSize + 1) * kCipherChunkSize);
  return {start, end};
}

std::vector<PartExtent> PayloadReader::plan(std::uint64_t offset, std::uint64_t length) const {
  const auto [start, end] = planned_range(offset, length);
  return core::split_at_parts(start, end);
}

crypto::Bytes PayloadReader::read(std::uint64_t offset, std::uint64_t length, std::vector<CipherPart> extents) try {
  const auto [start, end] = planned_range(offset, length);
  std::vector<core::reader::Held> held = core::reader::hold_extents(std::move(extents), part_lengths_);
  // Checked before the stream is touched, so wrong parts leave the reader open. An empty range
  // accepts no ciphertext at all.
  if (start < end ? !core::reader::covers(held, start, end) || core::reader::total_of(held) != end - start
                  : !held.empty()) {
    throw CoreError(Code::InvalidInput);
  }

  std::lock_guard lock(state_);
  // Comes before the empty-length return, so a closed reader refuses empty reads too.
  if (!stream_) throw CoreError(Code::DecryptionFailed);
  if (length == 0) return {};
  source_->hold(std::move(held));
  crypto::Bytes plaintext(length);
  try {
    // Always decrypt the chunk afresh from this call's ciphertext: nothing
    // decrypted for an earlier call is reused.
    stream_->seek(offset);
    if (core::read_full(*stream_, plaintext) != length) throw core::age::AgeError(core::age::AgeError::Kind::payload);
  } catch (...) {
    // Chunks are opened in place: the buffer may hold plaintext of chunks
    // before the failure and the unauthenticated bytes of the failed one.
    crypto::wipe(plaintext.data(), plaintext.size());
    source_->release();
    // Rethrowing in a nested try sorts the failure by type after the shared cleanup. The two kinds
    // caught below close the reader; other exceptions pass on with the stream kept.
    try {
      throw;
    } catch (const IoError& error) {
      stream_.reset();
      throw from_decrypt_error(error);
    } catch (const core::age::AgeError&) {
      stream_.reset();
      throw CoreError(Code::DecryptionFailed);
    }
  }
  source_->release();
  return plaintext;
} catch (...) {
  rethrow_at_boundary();
}

}  // namespace riduve

/*
 * Seals and opens payload chunks, binding each chunk's index and final flag into its nonce so that
 * a moved chunk or a false end fails authentication. Reads drain the buffered plaintext and then
 * fetch the next chunk, found by position when the source is seekable and otherwise by reading on
 * until a chunk opens as final. Seeking only moves the chunk index and the skip count; the
 * decryption waits for the next read. The first failure of a read or of finding the end is kept
 * and thrown again by later ones.
 */
#include "core/age_stream.h"

#include <algorithm>
#include <array>

#include "core/core_error.h"

namespace riduve::core::age {
namespace {

// The index fills bytes 3 to 10 with its low byte last, and bytes 0 to 2 stay zero. Index 258 as
// the final chunk gives bytes 9, 10 and 11 the values 1, 2 and 1.
std::array<std::uint8_t, crypto::kAeadNonceSize> chunk_nonce(std::uint64_t index, bool last) {
  std::array<std::uint8_t, crypto::kAeadNonceSize> nonce{};
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  nonce[11] = last ? 1 : 0;
  return nonce;
}

}  // namespace

StreamSealer::StreamSealer(const crypto::SecretBytes& key)
    : aead_(crypto::AeadAlgorithm::chacha20_poly1305, key) {}

// The caller must not seal two different plaintexts with the same index and flag: that repeats a
// nonce under one key, which breaks ChaCha20-Poly1305. Nothing here checks for it.
void StreamSealer::seal(std::uint64_t index, bool last, crypto::ByteView plaintext, std::uint8_t* out) {
  if (plaintext.size() > kChunkSize) throw CoreFault("stream chunk above 64 KiB");
  aead_.seal(chunk_nonce(index, last), {}, plaintext, out);
}

StreamOpener::StreamOpener(const crypto::SecretBytes& key, ByteSource& source, TrailingData trailing)
    : aead_(crypto::AeadAlgorithm::chacha20_poly1305, key),
      source_(source),
      check_trailing_(trailing == TrailingData::refuse),
      sealed_(kSealedChunkSize),
      plain_(kChunkSize) {}

StreamOpener::StreamOpener(const crypto::SecretBytes& key, SeekableSource& source, std::uint64_t start)
    : aead_(crypto::AeadAlgorithm::chacha20_poly1305, key),
      source_(source),
      seekable_(&source),
      start_(start),
      sealed_(kSealedChunkSize),
      plain_(kChunkSize) {}

StreamOpener::~StreamOpener() = default;

void StreamOpener::fail(AgeError::Kind kind) {
  failure_ = std::make_exception_ptr(AgeError(kind));
  std::rethrow_exception(failure_);
}

// Derives the chunk count and plaintext size from the source's current limit. A sealed length of
// 100,032 gives 2 chunks, the last of 34,480 bytes, and 65,536 + 34,480 - 16 = 100,000 plaintext
// bytes. An exact multiple of 65,552 gives a full last chunk, not an empty one.
StreamOpener::Geometry StreamOpener::geometry() const {
  const std::uint64_t limit = seekable_->limit();
  if (limit <= start_) throw AgeError(AgeError::Kind::payload);
  const std::uint64_t length = limit - start_;
  const std::uint64_t chunks = (length + kSealedChunkSize - 1) / kSealedChunkSize;
  const std::uint64_t last = length - (chunks - 1) * kSealedChunkSize;
  if (last < crypto::kAeadTagSize || (last == crypto::kAeadTagSize && chunks > 1)) {
    throw AgeError(AgeError::Kind::payload);
  }
  return Geometry{chunks, (chunks - 1) * kChunkSize + last - crypto::kAeadTagSize};
}

bool StreamOpener::open_chunk(std::size_t sealed_length, bool last, std::uint8_t* into) {
  return aead_.open(chunk_nonce(index_, last), {}, sealed_.view().first(sealed_length), into);
}

std::size_t StreamOpener::next_chunk(std::uint8_t* into) {
  if (seekable_ != nullptr) {
    const Geometry g = geometry();
    // A position at or past the end is an end of stream, not a failure: with 65,536 plaintext
    // bytes, seek(65,536) selects chunk 1 of a one-chunk stream.
    if (index_ >= g.chunks) {
      ended_ = true;
      return 0;
    }
    const bool last = index_ == g.chunks - 1;
    const std::uint64_t at = index_ * kSealedChunkSize;
    const std::size_t length = last ? static_cast<std::size_t>(seekable_->limit() - start_ - at) : kSealedChunkSize;
    seekable_->seek(start_ + at);
    if (read_full(source_, sealed_.span().first(length)) != length) fail(AgeError::Kind::payload);
    if (!open_chunk(length, last, into)) fail(AgeError::Kind::payload);
    ++index_;
    ended_ = last;
    return length - crypto::kAeadTagSize;
  }

  const std::size_t length = read_full(source_, sealed_.span());
  // A stream cannot end without a chunk marked final.
  if (length < crypto::kAeadTagSize) fail(AgeError::Kind::payload);
  // A short read means the source has ended, so this chunk can only be the final one. A full read
  // leaves that open, and the flag is found by trying both nonces.
  bool last = length < kSealedChunkSize;
  // Only an empty payload is an empty final chunk.
  if (last && index_ > 0 && length == crypto::kAeadTagSize) fail(AgeError::Kind::payload);
  bool opened = open_chunk(length, last, into);
  if (!opened && !last) {
    // A full-size chunk may be the final one.
    last = true;
    opened = open_chunk(length, true, into);
  }
  if (!opened) fail(AgeError::Kind::payload);
  ++index_;
  if (!last) return length - crypto::kAeadTagSize;
  ended_ = true;
  if (check_trailing_) {
    // Reported only after this chunk's plaintext has been handed out.
    try {
      // One byte is enough to detect trailing data. An error from the source is held back too, so
      // that this chunk's plaintext still reaches the caller.
      std::uint8_t probe;
      if (source_.read({&probe, 1}) != 0) pending_ = std::make_exception_ptr(AgeError(AgeError::Kind::payload));
    } catch (...) {
      pending_ = std::current_exception();
    }
  }
  return length - crypto::kAeadTagSize;
}

std::size_t StreamOpener::read(std::span<std::uint8_t> out) {
  if (failure_) std::rethrow_exception(failure_);
  if (out.empty()) return 0;
  try {
    // Loops because a chunk can yield nothing to return, as with an empty payload or a skip that
    // covers the whole chunk; the next pass then reports the pending failure or the end.
    while (consumed_ == available_) {
      if (pending_) {
        failure_ = pending_;
        std::rethrow_exception(failure_);
      }
      if (ended_) return 0;
      if (skip_ == 0 && out.size() >= kChunkSize) {
        // Room for a whole chunk: decrypt straight into the caller's bytes.
        const std::size_t n = next_chunk(out.data());
        if (n > 0) return n;
        continue;
      }
      available_ = next_chunk(plain_.data());
      // After seek(70,000) the index is 1 and the skip 4,464. A skip beyond a short last chunk is
      // clipped to its length, so the read ends with 0.
      consumed_ = std::min(skip_, available_);
      skip_ = 0;
    }
  } catch (...) {
    if (!failure_) failure_ = std::current_exception();
    throw;
  }
  const std::size_t n = std::min(out.size(), available_ - consumed_);
  std::copy_n(plain_.data() + consumed_, n, out.data());
  consumed_ += n;
  return n;
}

std::uint64_t StreamOpener::seek_end() {
  if (seekable_ == nullptr) throw CoreFault("seek on a sequential stream");
  if (failure_) std::rethrow_exception(failure_);
  try {
    const Geometry g = geometry();
    index_ = g.chunks - 1;
    ended_ = false;
    // Opening the last chunk under the final flag proves that the limit is the true end of the
    // stream; the size from geometry() alone rests on an unauthenticated length. The plaintext is
    // discarded, and a read from here returns 0.
    next_chunk(plain_.data());
    available_ = consumed_ = 0;
    return g.plaintext_size;
  } catch (...) {
    if (!failure_) failure_ = std::current_exception();
    throw;
  }
}

void StreamOpener::seek(std::uint64_t offset) {
  if (seekable_ == nullptr) throw CoreFault("seek on a sequential stream");
  index_ = offset / kChunkSize;
  skip_ = static_cast<std::size_t>(offset % kChunkSize);
  available_ = consumed_ = 0;
  ended_ = false;
}

}  // namespace riduve::core::age

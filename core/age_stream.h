// The age v1 STREAM payload: ChaCha20-Poly1305 over 64 KiB plaintext chunks.
// Chunk i is sealed under the nonce of the 11-byte big-endian counter i and
// a last-chunk flag byte (1 for the final chunk, 0 otherwise). Only an empty
// payload may end with an empty chunk; a full-size chunk may be final.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>

#include "core/age_header.h"
#include "core/byte_source.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/secret.h"

namespace riduve::core::age {

constexpr std::size_t kChunkSize = 65536;
constexpr std::size_t kSealedChunkSize = kChunkSize + crypto::kAeadTagSize;

// Seals chunks under one stream key. The caller cuts the plaintext into
// chunks. Not safe for concurrent use.
class StreamSealer {
 public:
  explicit StreamSealer(const crypto::SecretBytes& key);
  StreamSealer(const StreamSealer&) = delete;
  StreamSealer& operator=(const StreamSealer&) = delete;

  // Seals chunk `index` (at most 64 KiB) into `out`, which must hold
  // plaintext.size() + 16 bytes.
  void seal(std::uint64_t index, bool last, crypto::ByteView plaintext, std::uint8_t* out);

 private:
  crypto::Aead aead_;
};

// Decrypts a payload stream from a source positioned at its first chunk.
// Plaintext is released one authenticated chunk at a time: bytes returned by
// read() have always passed authentication.
class StreamOpener final : public ByteSource {
 public:
  // What sequential reading does with data after the final chunk.
  enum class TrailingData {
    refuse,  // a failure, reported after the final chunk's plaintext
    leave,   // left unread in the source for the caller to check
  };

  // Sequential reading: the stream ends at the chunk marked final.
  StreamOpener(const crypto::SecretBytes& key, ByteSource& source,
               TrailingData trailing = TrailingData::refuse);
  // Random access: the stream is the bytes from `start` to the source's
  // limit, so the last chunk is known by position.
  StreamOpener(const crypto::SecretBytes& key, SeekableSource& source, std::uint64_t start);
  ~StreamOpener();
  StreamOpener(const StreamOpener&) = delete;
  StreamOpener& operator=(const StreamOpener&) = delete;

  // Up to out.size() plaintext bytes; 0 once the stream has ended. Throws
  // AgeError(payload) for a chunk that fails authentication, a missing final
  // chunk, an empty final chunk after others, or data after the final chunk
  // (reported only after the final chunk's plaintext was returned). The
  // source's IoError passes through. A failure is sticky, and after one the
  // contents of `out` are unspecified (a chunk may be opened in place there).
  std::size_t read(std::span<std::uint8_t> out) override;

  // Random access only. Authenticates the last chunk and returns the
  // plaintext size, positioning the stream at its end.
  std::uint64_t seek_end();
  // Random access only. Positions at plaintext `offset`; the chunk holding it
  // is decrypted afresh from the source by the next read.
  void seek(std::uint64_t offset);

 private:
  struct Geometry {
    std::uint64_t chunks;
    std::uint64_t plaintext_size;
  };
  Geometry geometry() const;
  // Reads chunk `index_`, opens it into `into` (room for 64 KiB) and returns
  // its plaintext length; 0 also once the stream has ended.
  std::size_t next_chunk(std::uint8_t* into);
  bool open_chunk(std::size_t sealed_length, bool last, std::uint8_t* into);
  [[noreturn]] void fail(AgeError::Kind kind);

  crypto::Aead aead_;
  ByteSource& source_;
  SeekableSource* seekable_ = nullptr;
  std::uint64_t start_ = 0;
  bool check_trailing_ = true;
  crypto::SecretBytes sealed_;   // one sealed chunk as read
  crypto::SecretBytes plain_;    // its plaintext
  std::size_t available_ = 0;    // plaintext bytes in plain_
  std::size_t consumed_ = 0;     // of those, already returned
  std::size_t skip_ = 0;         // bytes to skip in the next chunk (seek)
  std::uint64_t index_ = 0;      // next chunk to read
  bool ended_ = false;           // the final chunk was read
  std::exception_ptr pending_;   // failure to report once plain_ is drained
  std::exception_ptr failure_;   // sticky failure
};

}  // namespace riduve::core::age

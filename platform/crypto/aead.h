// ChaCha20-Poly1305 (RFC 8439) and AES-256-GCM with 12-byte nonces and
// 16-byte tags. Sealed output is ciphertext followed by the tag.
#pragma once

#include <memory>
#include <optional>

#include "platform/crypto/secret.h"

namespace riduve::crypto {

constexpr std::size_t kAeadKeySize = 32;
constexpr std::size_t kAeadNonceSize = 12;
constexpr std::size_t kAeadTagSize = 16;

enum class AeadAlgorithm { chacha20_poly1305, aes_256_gcm };

// A keyed AEAD context that can seal and open many messages; reusing it
// avoids setting the key up per message (the payload stream seals one
// 64 KiB chunk at a time). Not safe for concurrent use.
class Aead {
 public:
  // `key` must be 32 bytes; throws std::invalid_argument otherwise.
  Aead(AeadAlgorithm algorithm, ByteView key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Writes plaintext.size() + 16 bytes to `out`, which must be that large.
  // `out` may equal `plaintext.data()` (in place).
  void seal(ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t* out);
  // Writes sealed.size() - 16 bytes to `out` and returns true when the tag
  // verifies; on false the contents of `out` are unspecified (wipe them).
  // `out` may equal `sealed.data()`.
  [[nodiscard]] bool open(ByteView nonce, ByteView aad, ByteView sealed, std::uint8_t* out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One-shot forms.
Bytes aead_seal(AeadAlgorithm algorithm, ByteView key, ByteView nonce, ByteView aad,
                ByteView plaintext);
std::optional<SecretBytes> aead_open(AeadAlgorithm algorithm, ByteView key, ByteView nonce,
                                     ByteView aad, ByteView sealed);

}  // namespace riduve::crypto

/*
 * Seals and opens messages with an AEAD cipher through OpenSSL's EVP interface. The constructor
 * checks and stores the key, and the seal or open call that first needs a direction builds its
 * context from that key. Each message then runs in a fixed order: nonce, associated data, body,
 * and finally the tag, which sealing reads out and opening checks. The one-shot functions wrap a
 * temporary object around a single such pass.
 */
#include "platform/crypto/aead.h"

#include <openssl/evp.h>

#include <climits>
#include <stdexcept>

#include "platform/crypto/error.h"

namespace riduve::crypto {
namespace {

// Fetched once: a cipher named by its legacy handle is looked up in the
// provider store, under a lock every thread shares, each time a context is
// set up with it.
const EVP_CIPHER* cipher_of(AeadAlgorithm algorithm) {
  static const EVP_CIPHER* const chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  static const EVP_CIPHER* const aes = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  // When the fetch returned null, the legacy handle stands in, so the caller still gets a cipher.
  if (algorithm == AeadAlgorithm::chacha20_poly1305) return chacha != nullptr ? chacha : EVP_chacha20_poly1305();
  return aes != nullptr ? aes : EVP_aes_256_gcm();
}

// EVP takes lengths as int, so a larger size_t must be refused before the cast could turn it
// negative or cut it short.
int checked_length(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) throw std::invalid_argument("AEAD message too long");
  return static_cast<int>(size);
}

}  // namespace

// One context per direction, each keyed once, when it is first used (a
// one-shot open never sets up the sealing context); every message only
// sets its nonce, which restarts the cipher and the authenticator.
struct Aead::State {
  const EVP_CIPHER* cipher = nullptr;
  SecretBytes key;
  EVP_CIPHER_CTX* seal = nullptr;
  EVP_CIPHER_CTX* open = nullptr;
  ~State() {
    // Freeing a null context does nothing, so a direction that was never used needs no check.
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }

  // `ctx` is a reference to one of the two members, so the final assignment is what caches the
  // context. It is set only after key setup succeeds; a failure leaves the member null and the
  // next call tries again.
  EVP_CIPHER_CTX* context(EVP_CIPHER_CTX*& ctx, int encrypting) {
    if (ctx != nullptr) return ctx;
    EVP_CIPHER_CTX* made = EVP_CIPHER_CTX_new();
    if (made == nullptr) throw CryptoError("AEAD context allocation failed");
    if (EVP_CipherInit_ex(made, cipher, nullptr, key.data(), nullptr, encrypting) != 1) {
      EVP_CIPHER_CTX_free(made);
      throw CryptoError("AEAD key setup failed");
    }
    return ctx = made;
  }
};

Aead::Aead(AeadAlgorithm algorithm, ByteView key) : state_(std::make_unique<State>()) {
  if (key.size() != kAeadKeySize) throw std::invalid_argument("AEAD key must be 32 bytes");
  state_->cipher = cipher_of(algorithm);
  state_->key = SecretBytes(key);
}

Aead::~Aead() = default;

void Aead::seal(ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t* out) {
  if (nonce.size() != kAeadNonceSize) throw std::invalid_argument("AEAD nonce must be 12 bytes");
  EVP_CIPHER_CTX* ctx = state_->context(state_->seal, 1);
  int length = 0;
  // Null cipher and key arguments keep what context() loaded, so only the nonce changes.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 1) != 1) {
    throw CryptoError("AEAD nonce setup failed");
  }
  // A null output pointer tells EVP that the input is associated data, which must all go in before
  // any plaintext.
  if (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &length, aad.data(), checked_length(aad.size())) != 1) {
    throw CryptoError("AEAD associated data failed");
  }
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_CipherUpdate(ctx, out, &written, plaintext.data(), checked_length(plaintext.size())) != 1) {
      throw CryptoError("AEAD encryption failed");
    }
  }
  if (EVP_CipherFinal_ex(ctx, out + written, &length) != 1) throw CryptoError("AEAD encryption failed");
  written += length;
  // The tag exists only after the final step, and it lands directly behind the ciphertext: 1000
  // bytes of plaintext put it at offsets 1000 to 1015.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out + written) != 1) {
    throw CryptoError("AEAD tag failed");
  }
}

bool Aead::open(ByteView nonce, ByteView aad, ByteView sealed, std::uint8_t* out) {
  // A wrong nonce size is a plain false here, whereas seal() throws. The length test must also
  // come before the subtraction below, which would wrap around for fewer than 16 bytes.
  if (nonce.size() != kAeadNonceSize || sealed.size() < kAeadTagSize) return false;
  EVP_CIPHER_CTX* ctx = state_->context(state_->open, 0);
  const std::size_t body = sealed.size() - kAeadTagSize;
  // Copy the tag first: `out` may alias `sealed`.
  std::uint8_t tag[kAeadTagSize];
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag);
  int length = 0;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 0) != 1) {
    throw CryptoError("AEAD nonce setup failed");
  }
  if (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &length, aad.data(), checked_length(aad.size())) != 1) {
    throw CryptoError("AEAD associated data failed");
  }
  int written = 0;
  if (body > 0 && EVP_CipherUpdate(ctx, out, &written, sealed.data(), checked_length(body)) != 1) {
    throw CryptoError("AEAD decryption failed");
  }
  // The expected tag has to be in place before the final step, because that is where the
  // comparison happens.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1) {
    throw CryptoError("AEAD tag setup failed");
  }
  return EVP_CipherFinal_ex(ctx, out + written, &length) == 1;
}

Bytes aead_seal(AeadAlgorithm algorithm, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  Aead aead(algorithm, key);
  Bytes out(plaintext.size() + kAeadTagSize);
  aead.seal(nonce, aad, plaintext, out.data());
  return out;
}

std::optional<SecretBytes> aead_open(AeadAlgorithm algorithm, ByteView key, ByteView nonce, ByteView aad,
                                     ByteView sealed) {
  // Tested before the output is sized, since 15 - 16 would wrap to a huge size_t. Input this short
  // gives nullopt before the key length is looked at.
  if (sealed.size() < kAeadTagSize) return std::nullopt;
  Aead aead(algorithm, key);
  SecretBytes out(sealed.size() - kAeadTagSize);
  if (!aead.open(nonce, aad, sealed, out.data())) return std::nullopt;
  return out;
}

}  // namespace riduve::crypto

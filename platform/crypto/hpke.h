// HPKE (RFC 9180) in base mode with one ciphersuite: DHKEM(X25519,
// HKDF-SHA256), HKDF-SHA256 and ChaCha20-Poly1305. OpenSSL 3.0 has no HPKE,
// so it is composed here from the layer's own X25519, HKDF and AEAD.
//
// A sender encapsulates a fresh shared secret to the recipient's X25519
// public key and gets the 32-byte encapsulated key to send along; the
// recipient rebuilds the same context from that key and its private key.
// Both sides bind the context to `info`. Each context numbers its messages:
// the n-th seal must be opened as the n-th open.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/crypto/aead.h"
#include "platform/crypto/secret.h"
#include "platform/crypto/x25519.h"

namespace riduve::crypto {

constexpr std::size_t kHpkeEncapsulatedKeySize = 32;

// DeriveKeyPair of DHKEM(X25519, HKDF-SHA256): a key pair that depends only
// on `ikm` (which should hold at least 32 bytes of entropy).
X25519KeyPair hpke_derive_key_pair(ByteView ikm);

// The keys of one HPKE context and its message counter. Move-only; the
// secrets are wiped when it goes away.
class HpkeContext {
 public:
  HpkeContext(HpkeContext&&) noexcept;
  HpkeContext& operator=(HpkeContext&&) noexcept;
  HpkeContext(const HpkeContext&) = delete;
  HpkeContext& operator=(const HpkeContext&) = delete;
  ~HpkeContext();

  // The context's secrets; opaque outside the implementation.
  struct Keys;

  // The sequence number the next seal or open uses (0 for a new context).
  std::uint64_t sequence() const { return sequence_; }

  // The exporter interface: `length` bytes (1 to 8160) bound to this context
  // and `exporter_context`. Both sides derive the same bytes.
  SecretBytes export_secret(ByteView exporter_context, std::size_t length) const;

 protected:
  explicit HpkeContext(Keys keys);
  // The AEAD nonce for the current sequence number. Throws CryptoError once
  // the counter is exhausted, so a nonce is never reused.
  std::array<std::uint8_t, kAeadNonceSize> next_nonce() const;
  void advance() { ++sequence_; }
  Aead& aead() { return *aead_; }

 private:
  std::unique_ptr<Aead> aead_;
  SecretBytes base_nonce_;
  SecretBytes exporter_secret_;
  std::uint64_t sequence_ = 0;

};

class HpkeSenderContext : public HpkeContext {
 public:
  // Encrypts the next message: ciphertext followed by its 16-byte tag.
  Bytes seal(ByteView aad, ByteView plaintext);

 private:
  explicit HpkeSenderContext(Keys keys);
  friend class HpkeKeySchedule;
};

class HpkeRecipientContext : public HpkeContext {
 public:
  // Decrypts the next message. Nothing when the tag does not verify (or the
  // input is shorter than a tag); the sequence number then stays where it
  // was, so a forged message does not desynchronise the context.
  std::optional<SecretBytes> open(ByteView aad, ByteView ciphertext);

 private:
  explicit HpkeRecipientContext(Keys keys);
  friend class HpkeKeySchedule;
};

struct HpkeSender {
  PublicKey32 encapsulated_key;
  HpkeSenderContext context;
};

// SetupBaseS with a fresh ephemeral key. Throws std::invalid_argument when
// `recipient_public` is not 32 bytes or is a low-order point (no shared
// secret can be agreed with it).
HpkeSender hpke_setup_base_sender(ByteView recipient_public, ByteView info);

// SetupBaseS with the given 32-byte ephemeral private key instead of a fresh
// one. Only for reproducing published test vectors: reusing an ephemeral key
// across messages breaks confidentiality.
HpkeSender hpke_setup_base_sender_with_ephemeral(ByteView recipient_public, ByteView info,
                                                 ByteView ephemeral_private);

// SetupBaseR. Nothing when `encapsulated_key` is not 32 bytes or no shared
// secret can be agreed with it (a low-order point). Throws
// std::invalid_argument when `recipient_private` is not 32 bytes.
std::optional<HpkeRecipientContext> hpke_setup_base_recipient(ByteView encapsulated_key,
                                                              ByteView recipient_private,
                                                              ByteView info);

// Single-shot forms: one message per context (sequence number 0).
struct HpkeSealed {
  PublicKey32 encapsulated_key;
  Bytes ciphertext;  // ciphertext followed by the tag
};
HpkeSealed hpke_seal_base(ByteView recipient_public, ByteView info, ByteView aad,
                          ByteView plaintext);
// Nothing when the context cannot be set up or the message does not open.
std::optional<SecretBytes> hpke_open_base(ByteView encapsulated_key, ByteView recipient_private,
                                          ByteView info, ByteView aad, ByteView ciphertext);

}  // namespace riduve::crypto

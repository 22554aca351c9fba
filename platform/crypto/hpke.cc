/*
 * Implements HPKE base mode: encrypting to a recipient's X25519 public key. Setup runs a
 * Diffie-Hellman exchange, turns its output into a shared secret, and expands that into a key, a
 * base nonce and an exporter secret. Sender and recipient feed in the same values and so reach the
 * same context. After that, each message uses a nonce made from the base nonce and a running
 * counter, so messages must be opened in the order they were sealed.
 */
#include "platform/crypto/hpke.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "platform/crypto/error.h"
#include "platform/crypto/hkdf.h"

namespace riduve::crypto {
namespace {

constexpr std::size_t kSecretSize = 32;  // Nsecret, Nh and Nk of this suite
constexpr std::uint8_t kModeBase = 0x00;

// suite_id of the KEM alone, and of the whole ciphersuite: KEM 0x0020
// (DHKEM(X25519, HKDF-SHA256)), KDF 0x0001 (HKDF-SHA256), AEAD 0x0003
// (ChaCha20-Poly1305).
constexpr std::uint8_t kKemSuite[] = {'K', 'E', 'M', 0x00, 0x20};
// These bytes go into every derivation of the key schedule, so keys for another ciphersuite would
// come out different. The KEM steps use the shorter kKemSuite instead.
constexpr std::uint8_t kHpkeSuite[] = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x03};

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// LabeledExtract(salt, label, ikm) = Extract(salt, "HPKE-v1" || suite || label || ikm)
SecretBytes labeled_extract(ByteView suite, ByteView salt, std::string_view label, ByteView ikm) {
  const ByteView version = bytes_of("HPKE-v1");
  // Sized exactly in advance, because the loop below writes through a raw pointer. It is a
  // SecretBytes because `ikm` can be the Diffie-Hellman output.
  SecretBytes input(version.size() + suite.size() + label.size() + ikm.size());
  std::uint8_t* at = input.data();
  for (ByteView part : {version, suite, bytes_of(label), ikm}) at = std::copy(part.begin(), part.end(), at);
  return hkdf_sha256_extract(salt, input);
}

// LabeledExpand(prk, label, info, L) =
//   Expand(prk, I2OSP(L, 2) || "HPKE-v1" || suite || label || info, L)
SecretBytes labeled_expand(ByteView suite, ByteView prk, std::string_view label, ByteView info,
                           std::size_t length) {
  // The upper limit of 8160 also guarantees that the length fits the two-byte prefix built next.
  if (length == 0 || length > 255 * kSecretSize) throw std::invalid_argument("HPKE output length out of range");
  // Big-endian, so 32 is written as 00 20 and 8160 as 1F E0. Having the length in the input means
  // that asking for a different length gives unrelated output, not a longer or shorter version of
  // the same bytes.
  Bytes labeled_info{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  append(labeled_info, bytes_of("HPKE-v1"));
  append(labeled_info, suite);
  append(labeled_info, bytes_of(label));
  append(labeled_info, info);
  return hkdf_sha256_expand(prk, labeled_info, length);
}

// ExtractAndExpand of the KEM: the shared secret from the DH output and the
// KEM context (enc || pkR).
SecretBytes kem_shared_secret(ByteView dh, ByteView enc, ByteView recipient_public) {
  // Binding both public keys ties the secret to this exchange; both sides must append them in this
  // order or their keys will differ.
  Bytes kem_context;
  append(kem_context, enc);
  append(kem_context, recipient_public);
  const SecretBytes eae_prk = labeled_extract(kKemSuite, {}, "eae_prk", dh);
  return labeled_expand(kKemSuite, eae_prk, "shared_secret", kem_context, kSecretSize);
}

}  // namespace

// Carries the key schedule's results into the HpkeContext constructor.
struct HpkeContext::Keys {
  SecretBytes key;
  SecretBytes base_nonce;
  SecretBytes exporter_secret;
};

// The base-mode key schedule (no PSK) and the setup of both sides.
class HpkeKeySchedule {
 public:
  static HpkeContext::Keys derive(ByteView shared_secret, ByteView info) {
    // With no PSK its id is empty, but the hash of that empty value still has to be in the
    // context.
    const SecretBytes psk_id_hash = labeled_extract(kHpkeSuite, {}, "psk_id_hash", {});
    const SecretBytes info_hash = labeled_extract(kHpkeSuite, {}, "info_hash", info);
    // Ends up as 1 + 32 + 32 = 65 bytes: the mode, then the two hashes. The order is part of what
    // both sides must agree on.
    Bytes context{kModeBase};
    append(context, psk_id_hash);
    append(context, info_hash);
    // The shared secret goes in the salt position and the input keying material is empty, which is
    // easy to swap by mistake.
    const SecretBytes secret = labeled_extract(kHpkeSuite, shared_secret, "secret", {});
    HpkeContext::Keys keys;
    // One secret yields three independent values because each expansion has its own label.
    keys.key = labeled_expand(kHpkeSuite, secret, "key", context, kAeadKeySize);
    keys.base_nonce = labeled_expand(kHpkeSuite, secret, "base_nonce", context, kAeadNonceSize);
    keys.exporter_secret = labeled_expand(kHpkeSuite, secret, "exp", context, kSecretSize);
    return keys;
  }

  static HpkeSender sender(ByteView recipient_public, ByteView info, ByteView ephemeral_private) {
    if (recipient_public.size() != 32) throw std::invalid_argument("HPKE recipient key must be 32 bytes");
    // The public half of the ephemeral key is what the sender transmits, and the recipient needs
    // it to repeat the exchange.
    const PublicKey32 enc = x25519_public_key(ephemeral_private);
    const std::optional<SecretBytes> dh = x25519(ephemeral_private, recipient_public);
    if (!dh) throw std::invalid_argument("HPKE recipient key is a low-order point");
    const SecretBytes shared = kem_shared_secret(*dh, enc, recipient_public);
    return HpkeSender{enc, HpkeSenderContext(derive(shared, info))};
  }

  static std::optional<HpkeRecipientContext> recipient(ByteView enc, ByteView recipient_private,
                                                       ByteView info) {
    // The recipient recomputes its own public key, since kem_shared_secret() needs the same bytes
    // that the sender had as `recipient_public`.
    const PublicKey32 own_public = x25519_public_key(recipient_private);
    // `enc` comes from the other side, so a bad length or a failed exchange is an empty result,
    // whereas the sender throws for a bad recipient key.
    if (enc.size() != kHpkeEncapsulatedKeySize) return std::nullopt;
    const std::optional<SecretBytes> dh = x25519(recipient_private, enc);
    if (!dh) return std::nullopt;
    const SecretBytes shared = kem_shared_secret(*dh, enc, own_public);
    return HpkeRecipientContext(derive(shared, info));
  }
};

// Deterministic: the same `ikm` gives the same pair each time, so `ikm` must be kept as secret as
// the private key itself.
X25519KeyPair hpke_derive_key_pair(ByteView ikm) {
  const SecretBytes dkp_prk = labeled_extract(kKemSuite, {}, "dkp_prk", ikm);
  X25519KeyPair pair{labeled_expand(kKemSuite, dkp_prk, "sk", {}, 32), {}};
  pair.public_key = x25519_public_key(pair.private_key);
  return pair;
}

HpkeContext::HpkeContext(Keys keys)
    : aead_(std::make_unique<Aead>(AeadAlgorithm::chacha20_poly1305, keys.key)),
      base_nonce_(std::move(keys.base_nonce)),
      exporter_secret_(std::move(keys.exporter_secret)) {}

HpkeContext::HpkeContext(HpkeContext&&) noexcept = default;
HpkeContext& HpkeContext::operator=(HpkeContext&&) noexcept = default;
HpkeContext::~HpkeContext() = default;

// Reads neither the counter nor the message key, so exporting does not disturb sealing or opening,
// and the same arguments give the same secret again.
SecretBytes HpkeContext::export_secret(ByteView exporter_context, std::size_t length) const {
  return labeled_expand(kHpkeSuite, exporter_secret_, "sec", exporter_context, length);
}

std::array<std::uint8_t, kAeadNonceSize> HpkeContext::next_nonce() const {
  // The counter is 64 bits wide, far below the 96-bit nonce, so the largest
  // value is where messages must stop.
  if (sequence_ == std::numeric_limits<std::uint64_t>::max()) throw CryptoError("HPKE message limit reached");
  std::array<std::uint8_t, kAeadNonceSize> nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = base_nonce_[i];
  // XORs the counter, big-endian, into the last eight bytes and leaves the first four as they are.
  // Sequence 1 flips the lowest bit of byte 11; sequence 256 flips the lowest bit of byte 10.
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
  }
  return nonce;
}

HpkeSenderContext::HpkeSenderContext(Keys keys) : HpkeContext(std::move(keys)) {}
HpkeRecipientContext::HpkeRecipientContext(Keys keys) : HpkeContext(std::move(keys)) {}

Bytes HpkeSenderContext::seal(ByteView aad, ByteView plaintext) {
  const auto nonce = next_nonce();
  Bytes out(plaintext.size() + kAeadTagSize);
  aead().seal(nonce, aad, plaintext, out.data());
  // Must follow every successful seal, or the next message would reuse this nonce under the same
  // key. If sealing throws, the counter stays where it was.
  advance();
  return out;
}

std::optional<SecretBytes> HpkeRecipientContext::open(ByteView aad, ByteView ciphertext) {
  if (ciphertext.size() < kAeadTagSize) return std::nullopt;
  const auto nonce = next_nonce();
  SecretBytes out(ciphertext.size() - kAeadTagSize);
  // A failed open returns before advance(), so a forged or damaged ciphertext does not use up a
  // sequence number and the genuine message can still be opened.
  if (!aead().open(nonce, aad, ciphertext, out.data())) return std::nullopt;
  advance();
  return out;
}

HpkeSender hpke_setup_base_sender(ByteView recipient_public, ByteView info) {
  // A fresh key pair for each setup, so two setups for the same recipient get different contexts.
  // The private half goes no further than the exchange.
  const X25519KeyPair ephemeral = x25519_generate();
  return HpkeKeySchedule::sender(recipient_public, info, ephemeral.private_key);
}

// The caller supplies the ephemeral key, which makes the result repeatable. Using one key twice
// with the same recipient and info gives the same key and nonces again.
HpkeSender hpke_setup_base_sender_with_ephemeral(ByteView recipient_public, ByteView info,
                                                 ByteView ephemeral_private) {
  return HpkeKeySchedule::sender(recipient_public, info, ephemeral_private);
}

std::optional<HpkeRecipientContext> hpke_setup_base_recipient(ByteView encapsulated_key,
                                                              ByteView recipient_private,
                                                              ByteView info) {
  return HpkeKeySchedule::recipient(encapsulated_key, recipient_private, info);
}

HpkeSealed hpke_seal_base(ByteView recipient_public, ByteView info, ByteView aad, ByteView plaintext) {
  HpkeSender sender = hpke_setup_base_sender(recipient_public, info);
  // The context is dropped after its one message, so the encapsulated key must travel with the
  // ciphertext.
  return HpkeSealed{sender.encapsulated_key, sender.context.seal(aad, plaintext)};
}

std::optional<SecretBytes> hpke_open_base(ByteView encapsulated_key, ByteView recipient_private,
                                          ByteView info, ByteView aad, ByteView ciphertext) {
  std::optional<HpkeRecipientContext> context =
      hpke_setup_base_recipient(encapsulated_key, recipient_private, info);
  // A bad encapsulated key and a failed tag both come back as nullopt, so the caller cannot tell
  // them apart.
  if (!context) return std::nullopt;
  return context->open(aad, ciphertext);
}

}  // namespace riduve::crypto

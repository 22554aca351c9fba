/*
 * Seals a random file key to an X25519 public key and recovers it with the matching secret key.
 * Both directions meet in wrapping_key: the sealer combines an ephemeral private key with the
 * recipient's public key, the opener its identity with the share from the stanza, and both reach
 * the same shared secret. HKDF then turns the file key into separate keys for the header MAC and
 * the payload stream. On opening, the stream key is derived only after the MAC has matched.
 */
#include "core/age_x25519.h"

#include <algorithm>
#include <string_view>

#include "core/byte_writer.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/hkdf.h"
#include "platform/crypto/hmac.h"
#include "platform/crypto/random.h"

namespace riduve::core::age {
namespace {

constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr std::size_t kKeySize = 32;

crypto::SecretBytes wrapping_key(crypto::ByteView shared, crypto::ByteView share,
                                 crypto::ByteView recipient) {
  // The salt is share then recipient, 32 bytes each. Sealing and opening must keep this order, or
  // the derived keys differ and no stanza opens.
  crypto::Bytes salt(share.begin(), share.end());
  salt.insert(salt.end(), recipient.begin(), recipient.end());
  return crypto::hkdf_sha256(shared, salt, crypto::bytes_of(kX25519Label), kKeySize);
}

crypto::Digest header_mac(crypto::ByteView file_key, crypto::ByteView mac_input) {
  const crypto::SecretBytes key = crypto::hkdf_sha256(file_key, {}, crypto::bytes_of("header"), kKeySize);
  return crypto::hmac_sha256(key, mac_input);
}

crypto::SecretBytes stream_key(crypto::ByteView file_key, crypto::ByteView nonce) {
  return crypto::hkdf_sha256(file_key, nonce, crypto::bytes_of("payload"), kKeySize);
}

// A fixed nonce works here because each wrapping key comes from a fresh ephemeral share and seals
// a single file key.
const std::array<std::uint8_t, crypto::kAeadNonceSize> kZeroNonce{};

// The file key from one stanza, nothing when the stanza is not for this
// identity. Throws AgeError(header) for an X25519 stanza that is malformed.
std::optional<crypto::SecretBytes> unwrap(const Stanza& stanza, crypto::ByteView identity,
                                          const crypto::PublicKey32& own_public) {
  if (stanza.type != "X25519") return std::nullopt;
  if (stanza.arguments.size() != 1) throw AgeError(AgeError::Kind::header);
  const auto share = base64_decode(stanza.arguments[0]);
  if (!share || share->size() != kKeySize) throw AgeError(AgeError::Kind::header);
  if (stanza.body.size() != kFileKeySize + crypto::kAeadTagSize) throw AgeError(AgeError::Kind::header);
  // A low-order share gives the all-zero secret, which would make the
  // wrapping key public.
  const auto shared = crypto::x25519(identity, *share);
  if (!shared) throw AgeError(AgeError::Kind::header);
  const crypto::SecretBytes key = wrapping_key(*shared, *share, own_public);
  auto file_key = crypto::aead_open(crypto::AeadAlgorithm::chacha20_poly1305, key, kZeroNonce, {},
                                    stanza.body);
  // A failed tag usually means the stanza is for someone else, so the caller moves on to the next
  // one instead of failing.
  if (!file_key) return std::nullopt;
  return std::move(*file_key);
}

}  // namespace

SealedPrefix seal_prefix(const crypto::PublicKey32& recipient) {
  const crypto::SecretBytes file_key = crypto::random_secret(kFileKeySize);
  crypto::X25519KeyPair ephemeral = crypto::x25519_generate();
  const auto shared = crypto::x25519(ephemeral.private_key, recipient);
  if (!shared) throw AgeError(AgeError::Kind::header);  // a recipient we made ourselves never is
  const crypto::SecretBytes key = wrapping_key(*shared, ephemeral.public_key, recipient);
  // The private half has no use once the shared secret exists; the public half still goes into the
  // stanza.
  ephemeral.private_key.clear();

  Stanza stanza;
  stanza.type = "X25519";
  stanza.arguments.push_back(base64_encode(ephemeral.public_key));
  stanza.body = crypto::aead_seal(crypto::AeadAlgorithm::chacha20_poly1305, key, kZeroNonce, {}, file_key);

  ByteWriter out;
  // The MAC covers exactly these bytes, which end at the "---" mark; the space, the MAC and the
  // nonce that follow lie outside it.
  const crypto::Bytes text = write_header_text({stanza});
  out.write(text);
  out.write_u8(' ');
  out.write(base64_encode(header_mac(file_key, text)));
  out.write_u8('\n');
  // Stored in the clear because the opener needs it as the HKDF salt to derive the same stream
  // key.
  const crypto::Bytes nonce = crypto::random_bytes(kNonceSize);
  out.write(nonce);
  return SealedPrefix{out.take(), stream_key(file_key, nonce)};
}

crypto::SecretBytes open_prefix(const Header& header, crypto::ByteView identity) {
  // An scrypt stanza protects with a passphrase alone; mixed with others it
  // would let any recipient swap the passphrase file's key.
  if (header.stanzas.size() != 1 &&
      std::any_of(header.stanzas.begin(), header.stanzas.end(),
                  [](const Stanza& s) { return s.type == "scrypt"; })) {
    throw AgeError(AgeError::Kind::header);
  }
  const crypto::PublicKey32 own_public = crypto::x25519_public_key(identity);
  for (const Stanza& stanza : header.stanzas) {
    // A malformed X25519 stanza throws out of the loop, even if a later stanza would have opened.
    auto file_key = unwrap(stanza, identity, own_public);
    if (!file_key) continue;
    const crypto::Digest mac = header_mac(*file_key, header.mac_input);
    if (!crypto::constant_time_equal(mac, header.mac)) throw AgeError(AgeError::Kind::mac);
    return stream_key(*file_key, header.nonce);
  }
  // Also the result for an empty stanza list and for a lone scrypt stanza, which unwrap skips by
  // type.
  throw AgeError(AgeError::Kind::no_match);
}

}  // namespace riduve::core::age

/*
 * Exercises the hash, AEAD, key agreement, signature, key derivation and secret buffer code
 * through its public functions. Hashing is checked against fixed digests, while the other tests
 * compare two routes to the same result or make a round trip with fresh random keys. Most groups
 * also feed in altered or wrongly sized input and expect a refusal.
 */
#include <gtest/gtest.h>

#include "platform/crypto/aead.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/hkdf.h"
#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"
#include "platform/crypto/x25519.h"

namespace riduve::crypto {
namespace {

// Writes the high nibble first, so the byte 0xba becomes "ba".
std::string hex(ByteView bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

TEST(Sha256Test, IncrementalMatchesOneShot) {
  EXPECT_EQ(hex(sha256(bytes_of("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 hasher;
  hasher.update(bytes_of("a"));
  // An empty update in mid-message must leave the digest unchanged.
  hasher.update({});
  hasher.update(bytes_of("bc"));
  EXPECT_EQ(hasher.finish(), sha256(bytes_of("abc")));
  // After finish() the hasher is reset, and must then behave as if nothing had been fed to it.
  hasher.reset();
  EXPECT_EQ(hasher.finish(), sha256({}));
}

TEST(AeadTest, ReusedContextSealsEachMessageUnderItsNonce) {
  for (auto algorithm : {AeadAlgorithm::chacha20_poly1305, AeadAlgorithm::aes_256_gcm}) {
    const Bytes key = random_bytes(32);
    Aead aead(algorithm, key);
    Bytes nonce(12, 0);
    // Message lengths run 1000, 1001, 1002 and the last nonce byte 0, 1, 2, so no nonce repeats
    // under the one key.
    for (int i = 0; i < 3; ++i) {
      nonce[11] = static_cast<std::uint8_t>(i);
      Bytes message(1000 + i, static_cast<std::uint8_t>(i));
      Bytes sealed(message.size() + kAeadTagSize);
      aead.seal(nonce, bytes_of("aad"), message, sealed.data());
      // The one-shot form builds a new context each time, so equal output shows that the reused
      // one carries nothing over from earlier messages.
      EXPECT_EQ(sealed, aead_seal(algorithm, key, nonce, bytes_of("aad"), message));
      // In place, and a wrong associated datum or a flipped bit fails.
      Bytes buffer = sealed;
      ASSERT_TRUE(aead.open(nonce, bytes_of("aad"), buffer, buffer.data()));
      EXPECT_TRUE(std::equal(message.begin(), message.end(), buffer.begin()));
      EXPECT_FALSE(aead_open(algorithm, key, nonce, bytes_of("aae"), sealed).has_value());
      // Byte 5 lies in the ciphertext, not in the tag, so this shows that the tag covers the body.
      sealed[5] ^= 1;
      EXPECT_FALSE(aead_open(algorithm, key, nonce, bytes_of("aad"), sealed).has_value());
    }
    // 15 bytes cannot even hold a tag; the result must be empty, not an exception.
    EXPECT_FALSE(aead_open(algorithm, key, nonce, {}, Bytes(15)).has_value());
    EXPECT_THROW(Aead(algorithm, Bytes(31)), std::invalid_argument);
  }
}

TEST(KeyAgreementTest, BothSidesAgreeAndSignaturesVerify) {
  auto a = x25519_generate();
  auto b = x25519_generate();
  // Each side combines its own private key with the other's public key and must reach the same
  // secret.
  auto ab = x25519(a.private_key, b.public_key);
  auto ba = x25519(b.private_key, a.public_key);
  ASSERT_TRUE(ab && ba);
  EXPECT_TRUE(constant_time_equal(*ab, *ba));
  EXPECT_FALSE(x25519(a.private_key, Bytes(32, 0)).has_value());
  EXPECT_FALSE(x25519(a.private_key, Bytes(31, 9)).has_value());

  auto signer = ed25519_generate();
  auto signature = ed25519_sign(signer.private_key, bytes_of("statement"));
  EXPECT_TRUE(ed25519_verify(signer.public_key, bytes_of("statement"), signature));
  EXPECT_FALSE(ed25519_verify(signer.public_key, bytes_of("statemenT"), signature));
  // One byte short of a full signature, which must be rejected on length alone.
  EXPECT_FALSE(ed25519_verify(signer.public_key, bytes_of("statement"), ByteView(signature.data(), 63)));
}

TEST(Ed25519PublicKeyTest, ADecodedKeyAnswersAsTheRawKeyDoes) {
  auto signer = ed25519_generate();
  auto signature = ed25519_sign(signer.private_key, bytes_of("statement"));
  Ed25519PublicKey key(signer.public_key);
  EXPECT_TRUE(key.verify(bytes_of("statement"), signature));
  EXPECT_FALSE(key.verify(bytes_of("statemenT"), signature));
  EXPECT_FALSE(key.verify(bytes_of("statement"), ByteView(signature.data(), 63)));
  Ed25519PublicKey moved = std::move(key);
  EXPECT_TRUE(moved.verify(bytes_of("statement"), signature));
  // The moved-from key holds nothing, and must answer false instead of crashing.
  EXPECT_FALSE(key.verify(bytes_of("statement"), signature));  // NOLINT(bugprone-use-after-move)
  // A 31-byte key constructs without throwing, and the failure shows only when it is asked to
  // verify.
  EXPECT_FALSE(Ed25519PublicKey(ByteView(signer.public_key.data(), 31)).verify(bytes_of("statement"), signature));
}

TEST(SecretBytesTest, MovesLeaveTheSourceEmptyAndHkdfSplitsAgree) {
  SecretBytes secret = random_secret(16);
  SecretBytes moved = std::move(secret);
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.size(), 16u);
  moved.resize(40);
  EXPECT_EQ(moved.size(), 40u);

  // Running extract and then expand by hand must equal the combined call. 50 bytes is more than
  // one 32-byte hash block, so expansion has to chain a second block and cut it short.
  const auto prk = hkdf_sha256_extract(bytes_of("salt"), bytes_of("ikm"));
  const auto okm = hkdf_sha256_expand(prk, bytes_of("info"), 50);
  EXPECT_TRUE(constant_time_equal(okm, hkdf_sha256(bytes_of("ikm"), bytes_of("salt"), bytes_of("info"), 50)));
  EXPECT_TRUE(constant_time_equal({}, {}));
  EXPECT_FALSE(constant_time_equal(bytes_of("a"), bytes_of("ab")));
}

}  // namespace
}  // namespace riduve::crypto

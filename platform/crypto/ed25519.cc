/*
 * Creates Ed25519 keys, signs and verifies, converting raw bytes into OpenSSL key objects. The
 * private-key operations load the seed anew on each call and throw on failure. Verification goes
 * through Ed25519PublicKey, which owns one decoded key; the free function builds a temporary one
 * for a single check.
 */
#include "platform/crypto/ed25519.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <utility>

#include "platform/crypto/error.h"
#include "platform/crypto/openssl_handles.h"
#include "platform/crypto/random.h"

namespace riduve::crypto {
namespace {

using Key = detail::Pkey;


// Shared by public key derivation and signing, so both reject a wrong length in the same way
// before OpenSSL sees the bytes.
Key private_key_of(ByteView private_key) {
  if (private_key.size() != 32) throw std::invalid_argument("Ed25519 private key must be 32 bytes");
  Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(), private_key.size()));
  if (!key) throw CryptoError("Ed25519 private key rejected");
  return key;
}

}  // namespace

Ed25519KeyPair ed25519_generate() {
  // The private key is simply 32 random bytes; the public half is then computed from it.
  Ed25519KeyPair pair{random_secret(32), {}};
  pair.public_key = ed25519_public_key(pair.private_key);
  return pair;
}

PublicKey32 ed25519_public_key(ByteView private_key) {
  Key key = private_key_of(private_key);
  PublicKey32 out{};
  std::size_t length = out.size();
  // `length` goes in as the buffer's capacity and comes back as the bytes written, so anything
  // other than 32 counts as a failure.
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
    throw CryptoError("Ed25519 public key failed");
  }
  return out;
}

Signature64 ed25519_sign(ByteView private_key, ByteView message) {
  Key key = private_key_of(private_key);
  detail::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) throw CryptoError("Ed25519 context allocation failed");
  Signature64 out{};
  std::size_t length = out.size();
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL accepts it only in
  // this one-shot form, with the whole message at hand.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()) != 1 ||
      length != out.size()) {
    throw CryptoError("Ed25519 signing failed");
  }
  return out;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  return Ed25519PublicKey(public_key).verify(message, signature);
}

Ed25519PublicKey::Ed25519PublicKey(ByteView public_key) {
  // Returning early leaves key_ null, and verify() turns that into false.
  if (public_key.size() != 32) return;
  key_ = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
}

Ed25519PublicKey::~Ed25519PublicKey() { EVP_PKEY_free(key_); }

Ed25519PublicKey::Ed25519PublicKey(Ed25519PublicKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

Ed25519PublicKey& Ed25519PublicKey::operator=(Ed25519PublicKey&& other) noexcept {
  // Without this test, a self-move would free the key and then keep the dangling pointer.
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

bool Ed25519PublicKey::verify(ByteView message, ByteView signature) const {
  if (key_ == nullptr || signature.size() != 64) return false;
  // The context is made per call and the key is only read, so calls on one object share no
  // changing state of this class.
  detail::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) throw CryptoError("Ed25519 context allocation failed");
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_) != 1) return false;
  // OpenSSL reports a mismatch as 0 and may report other errors as negative values, so only
  // exactly 1 is a pass.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace riduve::crypto

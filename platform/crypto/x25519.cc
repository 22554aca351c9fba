/*
 * Generates X25519 keys and agrees on shared secrets through OpenSSL's raw key interface.
 * x25519_generate draws a random private key and has x25519_public_key compute its public half;
 * x25519 combines a private key with a peer's public key. The functions keep no state.
 */
#include "platform/crypto/x25519.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "platform/crypto/error.h"
#include "platform/crypto/openssl_handles.h"
#include "platform/crypto/random.h"

namespace riduve::crypto {
namespace {

using Key = detail::Pkey;

}  // namespace

X25519KeyPair x25519_generate() {
  // Any 32 bytes serve as a private key, because X25519 clamps the scalar when it is used.
  X25519KeyPair pair{random_secret(32), {}};
  pair.public_key = x25519_public_key(pair.private_key);
  return pair;
}

PublicKey32 x25519_public_key(ByteView private_key) {
  if (private_key.size() != 32) throw std::invalid_argument("X25519 private key must be 32 bytes");
  Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!key) throw CryptoError("X25519 private key rejected");
  PublicKey32 out{};
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
    throw CryptoError("X25519 public key failed");
  }
  return out;
}

std::optional<SecretBytes> x25519(ByteView private_key, ByteView peer_public) {
  // A private key of the wrong length is the caller's mistake and throws; an unusable peer key is
  // an ordinary outcome and gives nothing.
  if (private_key.size() != 32) throw std::invalid_argument("X25519 private key must be 32 bytes");
  if (peer_public.size() != 32) return std::nullopt;
  Key own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  Key peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!own || !peer) return std::nullopt;
  detail::PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx) throw CryptoError("X25519 context allocation failed");
  SecretBytes shared(32);
  std::size_t length = shared.size();
  // OpenSSL refuses a peer key that yields the all-zero secret.
  const bool ok = EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
                  EVP_PKEY_derive(ctx.get(), shared.data(), &length) == 1 && length == 32;
  if (!ok) return std::nullopt;
  // A second check for the all-zero secret. Every byte is ORed in without an early exit, so the
  // time does not depend on the secret.
  std::uint8_t any = 0;
  for (std::size_t i = 0; i < shared.size(); ++i) any |= shared[i];
  if (any == 0) return std::nullopt;
  return shared;
}

}  // namespace riduve::crypto

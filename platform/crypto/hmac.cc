/*
 * Computes HMAC-SHA256 with OpenSSL's MAC interface. The constructor loads the key, update() feeds
 * data in as many pieces as the caller likes, and finish() returns the digest; the one-shot
 * function runs those three steps in turn.
 */
#include "platform/crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include "platform/crypto/error.h"

namespace riduve::crypto {

struct HmacSha256::State {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  // Also cleans up when the constructor throws halfway, because state_ is complete by then. Either
  // pointer may still be null, which both free calls accept.
  ~State() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

Digest hmac_sha256(ByteView key, ByteView data) {
  HmacSha256 mac(key);
  mac.update(data);
  return mac.finish();
}

HmacSha256::HmacSha256(ByteView key) : state_(std::make_unique<State>()) {
  state_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (state_->mac == nullptr) throw CryptoError("HMAC unavailable");
  state_->ctx = EVP_MAC_CTX_new(state_->mac);
  if (state_->ctx == nullptr) throw CryptoError("HMAC context allocation failed");
  char digest[] = "SHA256";
  // A length of 0 makes OpenSSL measure the digest name itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // OpenSSL refuses a null key pointer even for an empty key.
  static const std::uint8_t empty = 0;
  const std::uint8_t* key_data = key.empty() ? &empty : key.data();
  if (EVP_MAC_init(state_->ctx, key_data, key.size(), params) != 1) {
    throw CryptoError("HMAC init failed");
  }
}

HmacSha256::~HmacSha256() = default;

void HmacSha256::update(ByteView data) {
  // An empty piece adds nothing to the MAC, so its possibly null pointer never reaches OpenSSL.
  if (data.empty()) return;
  if (EVP_MAC_update(state_->ctx, data.data(), data.size()) != 1) {
    throw CryptoError("HMAC update failed");
  }
}

Digest HmacSha256::finish() {
  Digest out{};
  std::size_t length = 0;
  // The output must fill the digest exactly; a shorter one would leave zero bytes at its end.
  if (EVP_MAC_final(state_->ctx, out.data(), &length, out.size()) != 1 || length != out.size()) {
    throw CryptoError("HMAC final failed");
  }
  return out;
}

}  // namespace riduve::crypto

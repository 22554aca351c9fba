/*
 * Computes SHA-256 with OpenSSL, in one call or through an object that owns one digest context.
 * The constructor allocates the context and calls reset, so update can follow at once; after
 * finish, reset starts the next hash on the same context.
 */
#include "platform/crypto/sha256.h"

#include <openssl/evp.h>

#include "platform/crypto/error.h"

namespace riduve::crypto {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  // Also runs when the constructor throws because the allocation failed; freeing a null context
  // does nothing.
  ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {

// Fetched once: naming the digest on every call makes OpenSSL look it up
// again under a lock, which costs more than hashing a short message.
const EVP_MD* sha256Method() {
  // Kept for the life of the process. A failed fetch is remembered as null, so later calls throw
  // as well.
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (method == nullptr) throw CryptoError("SHA-256 unavailable");
  return method;
}

}  // namespace

Digest sha256(ByteView data) {
  Digest out{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, sha256Method(), nullptr) != 1 ||
      length != out.size()) {
    throw CryptoError("SHA-256 failed");
  }
  return out;
}

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr) throw CryptoError("SHA-256 context allocation failed");
  reset();
}

// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::reset() {
  if (EVP_DigestInit_ex(state_->ctx, sha256Method(), nullptr) != 1) {
    throw CryptoError("SHA-256 init failed");
  }
}

void Sha256::update(ByteView data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) {
    throw CryptoError("SHA-256 update failed");
  }
}

Digest Sha256::finish() {
  Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &length) != 1 || length != out.size()) {
    throw CryptoError("SHA-256 final failed");
  }
  return out;
}

}  // namespace riduve::crypto

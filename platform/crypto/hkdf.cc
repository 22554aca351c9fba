/*
 * Derives keys with HKDF over SHA-256 using OpenSSL's KDF interface. The three public functions
 * check their lengths and choose a mode, and derive() builds the matching parameter list and runs
 * it. Each call has its own context, while the fetched algorithm is shared for the life of the
 * process.
 */
#include "platform/crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <stdexcept>

#include "platform/crypto/error.h"

namespace riduve::crypto {
namespace {

// SHA-256 output size. HKDF numbers its blocks with one byte, so the longest output is 255 * 32 =
// 8160 bytes.
constexpr std::size_t kHashLength = 32;

// OpenSSL's KDF wants non-null pointers for empty inputs.
void* param_pointer(ByteView bytes) {
  static std::uint8_t empty = 0;
  // The cast only satisfies the parameter type; OpenSSL reads these buffers as input.
  return bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
}

SecretBytes derive(int mode, ByteView key, ByteView salt, ByteView info, std::size_t length) {
  // Fetched once: the fetch takes a lock of the provider store that every
  // thread shares, and a key is derived for every page read.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) throw CryptoError("HKDF unavailable");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) throw CryptoError("HKDF context allocation failed");

  char digest[] = "SHA256";
  // Room for the longest case: mode, digest, key, salt, info and the end marker. The entries point
  // at `mode`, `digest` and the caller's bytes, which must stay alive until the derive call
  // returns.
  OSSL_PARAM params[6];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, param_pointer(key), key.size());
  // Expansion alone takes no salt and extraction alone takes no info, so each is left out where
  // its step does not run.
  if (mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param_pointer(salt), salt.size());
  }
  if (mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, param_pointer(info), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();

  SecretBytes out(length);
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  // Freed before the result is tested, so the throw below cannot leak it.
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) throw CryptoError("HKDF derive failed");
  return out;
}

}  // namespace

SecretBytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  if (length == 0 || length > 255 * kHashLength) throw std::invalid_argument("HKDF length out of range");
  return derive(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, ikm, salt, info, length);
}

SecretBytes hkdf_sha256_extract(ByteView salt, ByteView ikm) {
  // The output of extraction is always one hash, which is why the caller gives no length.
  return derive(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, kHashLength);
}

SecretBytes hkdf_sha256_expand(ByteView prk, ByteView info, std::size_t length) {
  if (length == 0 || length > 255 * kHashLength) throw std::invalid_argument("HKDF length out of range");
  // The pseudorandom key is normally the output of extract, so anything under 32 bytes is refused.
  if (prk.size() < kHashLength) throw std::invalid_argument("HKDF pseudorandom key too short");
  return derive(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, length);
}

}  // namespace riduve::crypto

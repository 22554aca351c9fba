/*
 * Creates P-256 key pairs, signs with them and checks public points, all through OpenSSL. The
 * private key leaves p256_generate as DER, which p256_sign parses again on every call; the public
 * key leaves it in the same 65-byte uncompressed form that p256_valid_point accepts. No state is
 * kept between calls, and the OpenSSL objects sit in owning handles, so they are freed when a step
 * throws.
 */
#include "platform/crypto/p256.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/crypto/error.h"
#include "platform/crypto/openssl_handles.h"

namespace riduve::crypto {
namespace {

struct GroupFree {
  void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
struct PointFree {
  void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};

}  // namespace

P256KeyPair p256_generate() {
  detail::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw CryptoError("P-256 key generation failed");
  P256KeyPair pair;
  // With a null output OpenSSL only reports the encoded length, which sizes the buffer for the
  // second call.
  const int length = i2d_PrivateKey(key.get(), nullptr);
  if (length <= 0) throw CryptoError("P-256 key encoding failed");
  pair.private_key.resize(static_cast<std::size_t>(length));
  // i2d_PrivateKey moves the pointer it is given past the bytes written, so it gets a copy.
  unsigned char* out = pair.private_key.data();
  if (i2d_PrivateKey(key.get(), &out) != length) throw CryptoError("P-256 key encoding failed");
  pair.public_key.resize(65);
  std::size_t written = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pair.public_key.data(),
                                      pair.public_key.size(), &written) != 1 ||
      written != 65)
    throw CryptoError("P-256 public key failed");
  return pair;
}

Bytes p256_sign(ByteView private_key, ByteView message) {
  const unsigned char* in = private_key.data();
  detail::Pkey key(d2i_AutoPrivateKey(nullptr, &in, static_cast<long>(private_key.size())));
  // The DER parser detects the key type by itself and would also load an RSA key, hence the type
  // check.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) throw CryptoError("P-256 private key rejected");
  detail::MdCtx context(EVP_MD_CTX_new());
  std::size_t length = 0;
  // A null signature buffer asks for the largest possible size only; the signature is made by the
  // second call.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) != 1)
    throw CryptoError("P-256 signing failed");
  Bytes signature(length);
  if (EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1)
    throw CryptoError("P-256 signing failed");
  // DER integers vary in length, so the signature can be shorter than the size first reported.
  signature.resize(length);
  return signature;
}

bool p256_valid_point(ByteView public_key) {
  // The size is tested first so that an empty view is never indexed. Compressed points (33 bytes,
  // 0x02 or 0x03) are refused too.
  if (public_key.size() != 65 || public_key[0] != 0x04) return false;
  const std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) throw CryptoError("P-256 group failed");
  const std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group.get()));
  if (!point) throw CryptoError("P-256 point failed");
  // Decoding checks that the point lies on the curve.
  return EC_POINT_oct2point(group.get(), point.get(), public_key.data(), public_key.size(), nullptr) == 1 &&
         EC_POINT_is_on_curve(group.get(), point.get(), nullptr) == 1;
}

}  // namespace riduve::crypto

/*
 * Fills buffers from OpenSSL's generator; both allocating functions go through random_fill, which
 * throws rather than return with bytes left unfilled.
 */
#include "platform/crypto/random.h"

#include <openssl/rand.h>

#include <climits>

#include "platform/crypto/error.h"

namespace riduve::crypto {

void random_fill(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes its length as an int, so larger buffers are filled in steps.
    const std::size_t step = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(step)) != 1) throw CryptoError("random generator failed");
    out = out.subspan(step);
  }
}

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  random_fill(out);
  return out;
}

SecretBytes random_secret(std::size_t count) {
  SecretBytes out(count);
  random_fill(out.span());
  return out;
}

}  // namespace riduve::crypto

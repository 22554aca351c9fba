// The one failure of the crypto layer: OpenSSL refused an operation that
// cannot fail on valid input (allocation, a broken library). Authentication
// and verification failures are results, not exceptions.
#pragma once

#include <stdexcept>
#include <string>

namespace riduve::crypto {

class CryptoError : public std::runtime_error {
 public:
  explicit CryptoError(const std::string& what) : std::runtime_error("crypto: " + what) {}
};

}  // namespace riduve::crypto

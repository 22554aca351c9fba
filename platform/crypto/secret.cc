#include "platform/crypto/secret.h"

#include <openssl/crypto.h>
#include <string.h>

namespace riduve::crypto {

// explicit_bzero is glibc's memset that the compiler may not remove; it is
// much faster than OPENSSL_cleanse on the multi-megabyte buffers of payloads.
void wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) explicit_bzero(data, size);
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::move(other.data_);
    other.data_.clear();
  }
  return *this;
}

void SecretBytes::resize(std::size_t size) {
  if (size <= data_.capacity()) {
    if (size < data_.size()) wipe(data_.data() + size, data_.size() - size);
    data_.resize(size);
    return;
  }
  Bytes grown(size);
  std::copy(data_.begin(), data_.end(), grown.begin());
  clear();
  data_ = std::move(grown);
}

void SecretBytes::clear() {
  wipe(data_.data(), data_.capacity() > 0 ? data_.size() : 0);
  data_.clear();
  data_.shrink_to_fit();
}

}  // namespace riduve::crypto

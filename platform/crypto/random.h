// Bytes from the system's cryptographic generator.
#pragma once

#include <span>

#include "platform/crypto/secret.h"

namespace riduve::crypto {

void random_fill(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t count);
SecretBytes random_secret(std::size_t count);

}  // namespace riduve::crypto

// HKDF-SHA256 (RFC 5869). An empty salt means the all-zero salt of hash
// length, as the RFC says.
#pragma once

#include "platform/crypto/secret.h"

namespace riduve::crypto {

// Extract then expand to `length` bytes (at most 255 * 32).
SecretBytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

// The two halves, for protocols (HPKE) that label them separately.
SecretBytes hkdf_sha256_extract(ByteView salt, ByteView ikm);
SecretBytes hkdf_sha256_expand(ByteView prk, ByteView info, std::size_t length);

}  // namespace riduve::crypto

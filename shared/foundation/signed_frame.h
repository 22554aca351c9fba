// Signed frames: the bytes of a canonical statement followed directly by the
// 64-byte Ed25519 signature over exactly those bytes. The statement part is
// the frame's signed body; its SHA-256 (the authority digest, for authority
// frames) is how sessions, requests, views and later frames refer to it.
#pragma once

#include <string_view>

#include "platform/crypto/secret.h"
#include "platform/crypto/sha256.h"

namespace riduve {

inline constexpr std::size_t kFrameSignatureSize = 64;

// All bytes but the last 64: a new byte string, empty when the frame holds
// 64 bytes or fewer.
crypto::Bytes signedBody(crypto::ByteView frame);

// The same bytes as a view into `frame`.
crypto::ByteView signedBodyView(crypto::ByteView frame);

// The last 64 bytes, or an empty view when the frame is shorter.
crypto::ByteView frameSignature(crypto::ByteView frame);

// SHA-256 of the signed body.
crypto::Digest signedBodyDigest(crypto::ByteView frame);

// True when the frame's last 64 bytes are a valid Ed25519 signature of its
// signed body under the raw 32-byte `signingPublic`. False for a frame of 64
// bytes or fewer, and for a key that does not load.
bool frameSignatureValid(crypto::ByteView frame, crypto::ByteView signingPublic);

// `statement` followed by its Ed25519 signature under the raw 32-byte
// private key `signingPrivate`.
crypto::Bytes signFrame(std::string_view statement, crypto::ByteView signingPrivate);

}  // namespace riduve

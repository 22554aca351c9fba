/*
 * Splits a frame at a fixed distance from its end and builds or verifies it on that split. There
 * is no length field or separator, so the last 64 bytes are taken as the signature whatever they
 * hold.
 */
#include "shared/foundation/signed_frame.h"

#include "platform/crypto/ed25519.h"

namespace riduve {

crypto::ByteView signedBodyView(crypto::ByteView frame) {
  // A 100-byte frame has a 36-byte body. At exactly 64 bytes the body is empty, though
  // frameSignature() still returns those bytes.
  if (frame.size() <= kFrameSignatureSize) return {};
  return frame.first(frame.size() - kFrameSignatureSize);
}

crypto::Bytes signedBody(crypto::ByteView frame) {
  const crypto::ByteView body = signedBodyView(frame);
  return crypto::Bytes(body.begin(), body.end());
}

crypto::ByteView frameSignature(crypto::ByteView frame) {
  if (frame.size() < kFrameSignatureSize) return {};
  return frame.last(kFrameSignatureSize);
}

crypto::Digest signedBodyDigest(crypto::ByteView frame) { return crypto::sha256(signedBodyView(frame)); }

bool frameSignatureValid(crypto::ByteView frame, crypto::ByteView signingPublic) {
  // Refuses a frame with no statement before verifying, so a signature over an empty message does
  // not count as a valid frame.
  if (frame.size() <= kFrameSignatureSize) return false;
  return crypto::ed25519_verify(signingPublic, signedBodyView(frame), frameSignature(frame));
}

crypto::Bytes signFrame(std::string_view statement, crypto::ByteView signingPrivate) {
  const crypto::ByteView body = crypto::bytes_of(statement);
  const crypto::Signature64 signature = crypto::ed25519_sign(signingPrivate, body);
  crypto::Bytes frame(body.begin(), body.end());
  frame.insert(frame.end(), signature.begin(), signature.end());
  return frame;
}

}  // namespace riduve

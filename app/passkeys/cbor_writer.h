// The little CBOR the passkey layer writes itself: COSE public keys and the
// attestation object that wraps authenticator data. Every length is
// definite and every map is written in the order given (callers give
// CTAP's canonical order).
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/crypto/secret.h"

namespace riduve::NativePasskey {

class CBORWriter {
 public:
  void unsignedInteger(std::uint64_t value) { head(0, value); }
  void integer(std::int64_t value);
  void byteString(crypto::ByteView bytes);
  void text(std::string_view text);
  // A map of `entries` key/value pairs; the caller writes them next.
  void map(std::uint64_t entries) { head(5, entries); }

  const crypto::Bytes& bytes() const { return bytes_; }
  crypto::Bytes take() { return std::move(bytes_); }

 private:
  void head(std::uint8_t major, std::uint64_t argument);
  crypto::Bytes bytes_;
};

// The COSE key of an Ed25519 public key (32 bytes) or of a P-256 point (65
// bytes: 0x04, x, y), by `algorithm` "ed25519" or "es256".
crypto::Bytes coseKey(std::string_view algorithm, crypto::ByteView publicKey);

// {"fmt": "none", "attStmt": {}, "authData": authenticatorData}.
crypto::Bytes attestationObject(crypto::ByteView authenticatorData);
// {"fmt": "packed", "attStmt": {"alg": coseAlgorithm, "sig": signature},
// "authData": authenticatorData}: a self attestation, signed by the new
// credential's own key.
crypto::Bytes selfAttestationObject(crypto::ByteView authenticatorData, std::int64_t coseAlgorithm,
                                    crypto::ByteView signature);

}  // namespace riduve::NativePasskey

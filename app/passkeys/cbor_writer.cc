/*
 * Encodes CBOR items by appending them to one buffer, and builds from them a COSE public key and
 * two kinds of attestation object. Each item starts in head, which writes the type and its
 * argument; byteString and text then append their payload. A map header only announces a number of
 * pairs, so the count given to map must match the key and value calls that follow it.
 */
#include "app/passkeys/cbor_writer.h"

#include <stdexcept>

namespace riduve::NativePasskey {

void CBORWriter::head(std::uint8_t major, std::uint64_t argument) {
  // The major type fills the top three bits and leaves five for the argument or a width code:
  // major 5 gives 0xa0, so an empty map is the single byte 0xa0.
  const auto initial = static_cast<std::uint8_t>(major << 5);
  int width = 0;
  if (argument < 24) {
    bytes_.push_back(static_cast<std::uint8_t>(initial | argument));
    return;
  }
  // Codes 24 to 27 announce 1, 2, 4 or 8 argument bytes, most significant first, and the narrowest
  // that fits is taken. A text of 300 bytes (0x012c) starts 0x79, 0x01, 0x2c.
  if (argument <= 0xff) {
    bytes_.push_back(initial | 24);
    width = 1;
  } else if (argument <= 0xffff) {
    bytes_.push_back(initial | 25);
    width = 2;
  } else if (argument <= 0xffffffff) {
    bytes_.push_back(initial | 26);
    width = 4;
  } else {
    bytes_.push_back(initial | 27);
    width = 8;
  }
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
    bytes_.push_back(static_cast<std::uint8_t>(argument >> shift));
}

void CBORWriter::integer(std::int64_t value) {
  // A negative value is stored as -1 - value, so -8 becomes argument 7. This cannot overflow, even
  // for the smallest int64.
  if (value >= 0)
    head(0, static_cast<std::uint64_t>(value));
  else
    head(1, static_cast<std::uint64_t>(-1 - value));
}

void CBORWriter::byteString(crypto::ByteView bytes) {
  head(2, bytes.size());
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void CBORWriter::text(std::string_view text) {
  head(3, text.size());
  bytes_.insert(bytes_.end(), text.begin(), text.end());
}

crypto::Bytes coseKey(std::string_view algorithm, crypto::ByteView publicKey) {
  CBORWriter writer;
  if (algorithm == "ed25519" && publicKey.size() == 32) {
    writer.map(4);
    writer.integer(1), writer.integer(1);    // kty: OKP
    writer.integer(3), writer.integer(-8);   // alg: EdDSA
    writer.integer(-1), writer.integer(6);   // crv: Ed25519
    writer.integer(-2), writer.byteString(publicKey);
  } else if (algorithm == "es256" && publicKey.size() == 65) {
    writer.map(5);
    writer.integer(1), writer.integer(2);    // kty: EC2
    writer.integer(3), writer.integer(-7);   // alg: ES256
    writer.integer(-1), writer.integer(1);   // crv: P-256
    // Index 0 holds the point's format byte, which COSE does not carry; x is bytes 1 to 32 and y
    // is bytes 33 to 64.
    writer.integer(-2), writer.byteString(publicKey.subspan(1, 32));
    writer.integer(-3), writer.byteString(publicKey.subspan(33, 32));
  } else {
    throw std::invalid_argument("no COSE key for this algorithm and key");
  }
  return writer.take();
}

crypto::Bytes attestationObject(crypto::ByteView authenticatorData) {
  CBORWriter writer;
  writer.map(3);
  writer.text("fmt"), writer.text("none");
  writer.text("attStmt"), writer.map(0);
  writer.text("authData"), writer.byteString(authenticatorData);
  return writer.take();
}

crypto::Bytes selfAttestationObject(crypto::ByteView authenticatorData, std::int64_t coseAlgorithm,
                                    crypto::ByteView signature) {
  CBORWriter writer;
  writer.map(3);
  writer.text("fmt"), writer.text("packed");
  writer.text("attStmt"), writer.map(2);
  writer.text("alg"), writer.integer(coseAlgorithm);
  writer.text("sig"), writer.byteString(signature);
  writer.text("authData"), writer.byteString(authenticatorData);
  return writer.take();
}

}  // namespace riduve::NativePasskey

// The age v1 file header: the version line, recipient stanzas, the MAC line
// and, right after it, the 16-byte stream nonce.
//
//   age-encryption.org/v1
//   -> X25519 <ephemeral share, unpadded base64>
//   <wrapped file key, unpadded base64 in lines of 64 columns, last one short>
//   --- <HMAC-SHA256 of the header up to and including "---", base64>
//   <16-byte nonce><STREAM payload>
//
// Parsing is strict: only canonical unpadded base64, arguments of visible
// ASCII, body lines of exactly 64 columns but the last, LF line ends.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_source.h"
#include "platform/crypto/secret.h"

namespace riduve::core::age {

constexpr std::size_t kFileKeySize = 16;
constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kMacSize = 32;
// Headers beyond this are refused rather than buffered without bound.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;

// Why an age file could not be decrypted. All of these become
// CoreError DecryptionFailed at the core's boundary; the distinction serves
// diagnostics and tests.
class AgeError : public std::exception {
 public:
  enum class Kind {
    header,    // the header (or the nonce after it) does not parse
    no_match,  // no stanza opens with the identity
    mac,       // the header MAC does not match the unwrapped file key
    payload,   // a stream chunk fails, or the stream is cut or extended
  };
  explicit AgeError(Kind kind) noexcept : kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  const char* what() const noexcept override;

 private:
  Kind kind_;
};

struct Stanza {
  std::string type;
  std::vector<std::string> arguments;
  crypto::Bytes body;
};

struct Header {
  std::vector<Stanza> stanzas;
  crypto::Bytes mac_input;               // header bytes through "---"
  std::array<std::uint8_t, kMacSize> mac{};
  std::array<std::uint8_t, kNonceSize> nonce{};
  std::uint64_t length = 0;              // bytes of header text plus nonce
};

// Reads the header and the nonce from `source`, consuming exactly those
// bytes. Throws AgeError(header) when they do not parse or the source ends
// early, and passes the source's IoError through.
Header read_header(ByteSource& source);

// The header text for `stanzas`, through "---" (the MAC input).
crypto::Bytes write_header_text(const std::vector<Stanza>& stanzas);

// Unpadded, canonical base64 as age uses it.
std::string base64_encode(crypto::ByteView bytes);
// Nothing for padding, a character outside the alphabet, a length of 1 mod 4
// or non-zero unused bits.
std::optional<crypto::Bytes> base64_decode(std::string_view text);

}  // namespace riduve::core::age

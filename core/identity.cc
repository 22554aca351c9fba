/*
 * Converts a 32-byte secret key to and from its Bech32 text, the form in which age writes
 * identities. identity_text regroups the key into five-bit values and appends a checksum;
 * parse_identity reverses this and then encodes the result again, so that one spelling per key is
 * accepted. Buffers holding key material are SecretBytes or are wiped by hand.
 */
#include "core/identity.h"

#include <array>
#include <cstdint>

#include "core/core_error.h"

namespace riduve {
namespace core {
namespace {

// Lower case, because the checksum is computed over this form although the text is written in
// upper case.
constexpr std::string_view kHumanPart = "age-secret-key-";
// A character's position is its five-bit value: q is 0, p is 1, l is 31. Reordering would change
// each identity.
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::size_t kKeySize = 32;

[[noreturn]] void invalid() { throw CoreError(CoreError::Code::InvalidInput); }

// Keeps a 30-bit remainder: each step shifts in one five-bit value, and the five bits pushed out
// at the top select the generators to mix in. Over data with its right checksum the result is 1.
std::uint32_t polymod(const crypto::SecretBytes& values) {
  static constexpr std::array<std::uint32_t, 5> kGenerator = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa,
                                                              0x3d4233dd, 0x2a1462b3};
  std::uint32_t checksum = 1;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint32_t top = checksum >> 25;
    checksum = ((checksum & 0x1ffffff) << 5) ^ values[i];
    for (std::size_t bit = 0; bit < 5; ++bit) {
      if ((top >> bit) & 1) checksum ^= kGenerator[bit];
    }
  }
  return checksum;
}

// The human-readable part expanded for the checksum, followed by `data`.
crypto::SecretBytes checksum_input(crypto::ByteView data, std::size_t extra) {
  crypto::SecretBytes values(kHumanPart.size() * 2 + 1 + data.size() + extra);
  std::size_t n = 0;
  for (char c : kHumanPart) values[n++] = static_cast<std::uint8_t>(c) >> 5;
  values[n++] = 0;
  for (char c : kHumanPart) values[n++] = static_cast<std::uint8_t>(c) & 31;
  for (std::uint8_t v : data) values[n++] = v;
  return values;  // `extra` trailing zeros for the checksum being computed
}

}  // namespace

void wipe_string(std::string& text) noexcept {
  // Must come before clear, which sets the size to 0 and leaves the bytes in place.
  crypto::wipe(text.data(), text.size());
  text.clear();
}

std::string identity_text(crypto::ByteView secret_key) {
  if (secret_key.size() != kKeySize) throw CoreFault("identity key is not 32 bytes");
  // 256 bits regroup into 52 five-bit values, the last padded with zeros.
  crypto::SecretBytes groups(52);
  std::uint32_t accumulator = 0;
  int bits = 0;
  std::size_t n = 0;
  for (std::uint8_t byte : secret_key) {
    // At most 4 bits are left over from the byte before, so 12 bits are enough.
    accumulator = ((accumulator << 8) | byte) & 0xfff;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      groups[n++] = (accumulator >> bits) & 31;
    }
  }
  // 256 = 51 * 5 + 1, so one bit is left and moves up by four places.
  if (bits > 0) groups[n++] = (accumulator << (5 - bits)) & 31;
  accumulator = 0;

  crypto::SecretBytes values = checksum_input(groups.view(), 6);
  const std::uint32_t checksum = polymod(values) ^ 1;

  std::string text;
  // All 74 characters are reserved at once, since growing would leave copies of the secret in
  // freed memory.
  text.reserve(kHumanPart.size() + 1 + groups.size() + 6);
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  for (char c : kHumanPart) text.push_back(upper(c));
  text.push_back('1');
  for (std::size_t i = 0; i < groups.size(); ++i) text.push_back(upper(kCharset[groups[i]]));
  for (int i = 0; i < 6; ++i) text.push_back(upper(kCharset[(checksum >> (5 * (5 - i))) & 31]));
  return text;
}

crypto::SecretBytes parse_identity(std::string_view identity) {
  // Upper case only: the canonical text is upper case, and the exact
  // comparison at the end refuses everything else anyway.
  const std::string_view prefix = "AGE-SECRET-KEY-1";
  if (identity.size() != prefix.size() + 52 + 6 || identity.substr(0, prefix.size()) != prefix) invalid();

  crypto::SecretBytes values(identity.size() - prefix.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    char c = identity[prefix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const std::size_t position = kCharset.find(c);
    if (position == std::string_view::npos) invalid();
    values[i] = static_cast<std::uint8_t>(position);
  }
  crypto::SecretBytes checked = checksum_input(values.view(), 0);
  if (polymod(checked) != 1) invalid();

  crypto::SecretBytes key(kKeySize);
  std::uint32_t accumulator = 0;
  int bits = 0;
  std::size_t n = 0;
  // Stops before the six checksum values; the other 52 carry 260 bits, which are 32 bytes and 4
  // bits of padding.
  for (std::size_t i = 0; i + 6 < values.size(); ++i) {
    accumulator = ((accumulator << 5) | values[i]) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      key[n++] = static_cast<std::uint8_t>(accumulator >> bits);
    }
  }
  // Four padding bits remain; a non-zero pad is a respelling.
  const bool padded_with_zeros = (accumulator & ((1u << bits) - 1)) == 0;
  accumulator = 0;
  if (n != kKeySize || bits >= 5 || !padded_with_zeros) invalid();

  std::string again = identity_text(key.view());
  const bool same = crypto::constant_time_equal(crypto::bytes_of(again), crypto::bytes_of(identity));
  // Wiped before the result is acted on, because invalid() throws.
  wipe_string(again);
  if (!same) invalid();
  return key;
}

}  // namespace core

void validate_identity(std::string identity) {
  core::ScopedWipe wipe(identity);
  crypto::SecretBytes key = core::parse_identity(identity);
  key.clear();
}

}  // namespace riduve

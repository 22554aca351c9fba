/*
 * Converts bytes and integers to and from a single accepted text form, and checks file names. Both
 * hex decoders check the length first, which fixes the size of the output, and then fill that
 * buffer digit by digit. Malformed hex throws, whereas a malformed integer gives nothing.
 */
#include "shared/foundation/byte_coding.h"

#include <charconv>

#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/native_failure.h"

namespace riduve::NativeProfile {

namespace {

constexpr char kDigits[] = "0123456789abcdef";
constexpr std::size_t kMaxHexCharacters = 131072;

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Parses, then renders the value again and demands the same text. "05" parses as 5 but renders as
// "5", so it is refused; "5 " already fails because parsing stops before the space.
template <typename Integer>
std::optional<Integer> parseCanonical(std::string_view text) {
  Integer value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (decimal(value) != text) return std::nullopt;
  return value;
}

// Checks the length of `text` and returns the number of bytes it holds.
std::size_t hexLength(std::string_view text, std::optional<std::size_t> count) {
  // The upper limit of 131,072 characters corresponds to 65,536 bytes.
  if (text.size() % 2 != 0 || text.size() > kMaxHexCharacters ||
      (count && text.size() != *count * 2)) {
    throw NativeFailure::validation("NativeProfile", 102);
  }
  return text.size() / 2;
}

// Decodes `text` (of checked length) into `out`.
void decodeHex(std::string_view text, std::span<std::uint8_t> out) {
  // Relies on `out` being half as long as `text`. For "a3" the digits are 10 and 3, giving 10 * 16
  // + 3 = 163.
  for (std::size_t i = 0; i < out.size(); ++i) {
    int high = nibble(text[2 * i]);
    int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) throw NativeFailure::validation("NativeProfile", 103);
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
}

}  // namespace

std::string hex(crypto::ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
  return out;
}

std::vector<std::string> hexStrings(crypto::ByteView bytes) {
  std::vector<std::string> out;
  out.reserve(bytes.size());
  // The inner braces build a string of exactly these two characters.
  for (std::uint8_t byte : bytes) out.push_back({kDigits[byte >> 4], kDigits[byte & 0xF]});
  return out;
}

crypto::Bytes data(std::string_view text, std::optional<std::size_t> count) {
  crypto::Bytes out(hexLength(text, count));
  decodeHex(text, out);
  return out;
}

crypto::SecretBytes secretData(std::string_view text, std::size_t count) {
  crypto::SecretBytes out(hexLength(text, count));
  decodeHex(text, out.span());
  return out;
}

std::string decimal(std::uint64_t value) { return std::to_string(value); }
std::string decimal(std::int64_t value) { return std::to_string(value); }

std::optional<std::uint64_t> canonicalUInt64(std::string_view text) {
  return parseCanonical<std::uint64_t>(text);
}

std::optional<std::int64_t> canonicalInt64(std::string_view text) {
  return parseCanonical<std::int64_t>(text);
}

crypto::Bytes bigEndian(std::uint64_t value, int width) {
  NativeByteWriter writer;
  writer.appendInteger(value, width);
  return writer.take();
}

bool isValidName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char c : name) {
    // Where char is signed, bytes of 0x80 and above are negative; without the cast they would
    // count as below 0x20 and non-ASCII names would be refused.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '/' || c == ':' || c == '\\') return false;
  }
  return true;
}

}  // namespace riduve::NativeProfile

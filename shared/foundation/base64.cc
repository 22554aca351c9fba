#include "shared/foundation/base64.h"

#include <array>

namespace riduve {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kTable = makeTable();

// The value of a character shifted to its place in a group of four, for
// each place; a character outside the alphabet sets a bit above the 24 a
// group fills.
constexpr std::uint32_t kOutside = 0x01000000;
constexpr std::array<std::uint32_t, 256> makePlaced(int shift) {
  std::array<std::uint32_t, 256> placed{};
  for (std::size_t c = 0; c < 256; ++c) {
    placed[c] = kTable[c] < 0 ? kOutside : static_cast<std::uint32_t>(kTable[c]) << shift;
  }
  return placed;
}
constexpr auto kPlaced0 = makePlaced(18);
constexpr auto kPlaced1 = makePlaced(12);
constexpr auto kPlaced2 = makePlaced(6);
constexpr auto kPlaced3 = makePlaced(0);

// Appends the Base64 text of `bytes` to `out` without reallocating it. The
// text is sized once and written through a pointer: state pages are tens
// of kilobytes, and appending a character at a time costs a length and
// terminator store for each.
template <typename Text>
void encodeInto(Text& out, crypto::ByteView bytes) {
  const std::size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* to = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    *to++ = kAlphabet[(group >> 18) & 63];
    *to++ = kAlphabet[(group >> 12) & 63];
    *to++ = kAlphabet[(group >> 6) & 63];
    *to++ = kAlphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t group = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    *to++ = kAlphabet[(group >> 18) & 63];
    *to++ = kAlphabet[(group >> 12) & 63];
    *to++ = rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    *to++ = '=';
  }
}

// The bytes of `text` into `out` (sized by decodedSize beforehand),
// without reallocating it; false for a text that is not padded standard
// Base64.
template <typename Buffer>
bool decodeInto(std::string_view text, Buffer& out) {
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  std::size_t filled = 0;
  // Every group but the last has no padding: four table look-ups, one test.
  // Sealed pages hold tens of kilobytes of text, decoded on every read.
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t whole = text.empty() ? 0 : text.size() - 4;
  std::size_t i = 0;
  std::uint8_t* to = out.data();
  for (; i < whole; i += 4) {
    const std::uint32_t group = kPlaced0[in[i]] | kPlaced1[in[i + 1]] | kPlaced2[in[i + 2]] | kPlaced3[in[i + 3]];
    if (group & kOutside) return false;
    to[0] = static_cast<std::uint8_t>(group >> 16);
    to[1] = static_cast<std::uint8_t>(group >> 8);
    to[2] = static_cast<std::uint8_t>(group);
    to += 3;
  }
  filled = static_cast<std::size_t>(to - out.data());
  for (; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      int value;
      if (c == '=' && last && j >= 4 - padding) {
        value = 0;
      } else {
        value = kTable[static_cast<unsigned char>(c)];
        if (value < 0) return false;
      }
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    std::size_t keep = last ? 3 - padding : 3;
    // Bits under the padding must be zero, so each byte string has one text.
    if (last && padding == 1 && (group & 0xFF) != 0) return false;
    if (last && padding == 2 && (group & 0xFFFF) != 0) return false;
    for (std::size_t k = 0; k < keep; ++k) out[filled++] = static_cast<std::uint8_t>(group >> (16 - 8 * k));
  }
  return true;
}

std::size_t decodedSize(std::string_view text) {
  std::size_t size = text.size() / 4 * 3;
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  return size;
}

}  // namespace

std::string base64Encode(crypto::ByteView bytes) {
  std::string out;
  encodeInto(out, bytes);
  return out;
}

void appendBase64(crypto::SecretText& out, crypto::ByteView bytes) { encodeInto(out, bytes); }

std::optional<crypto::Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  crypto::Bytes out(decodedSize(text));
  if (!decodeInto(text, out)) return std::nullopt;
  return out;
}

std::optional<crypto::SecretBytes> base64DecodeSecret(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  crypto::SecretBytes out(decodedSize(text));
  if (!decodeInto(text, out)) return std::nullopt;
  return out;
}

}  // namespace riduve

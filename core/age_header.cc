/*
 * Reads and writes the text header of the age file format, together with its unpadded base64.
 * read_header() takes the version line, then stanzas, then the closing MAC line and the nonce, and
 * leaves the source at the first payload byte. LineReader keeps every header byte it reads, from
 * which the MAC input and the header's length are taken. The MAC is only parsed here, not checked.
 * Input that breaks the format ends in an AgeError of kind header.
 */
#include "core/age_header.h"

#include <algorithm>
#include <string_view>

#include "core/byte_writer.h"

namespace riduve::core::age {
namespace {

constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kColumns = 64;

[[noreturn]] void malformed() { throw AgeError(AgeError::Kind::header); }

std::string_view text_of(crypto::ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Collects the header's lines as they are read, so that the MAC input is
// exactly the bytes that arrived.
class LineReader {
 public:
  explicit LineReader(ByteSource& source) : source_(source) {}

  // The next line without its LF. The source is read one byte at a time so
  // that nothing past the header is consumed.
  std::string_view next() {
    const std::size_t start = seen_.size();
    for (;;) {
      std::uint8_t byte;
      if (source_.read({&byte, 1}) == 0) malformed();
      // The limit bounds the memory spent on input whose header never ends.
      if (seen_.size() >= kMaxHeaderBytes) malformed();
      seen_.push_back(byte);
      if (byte == '\n') break;
    }
    // The view points into seen_, which may reallocate on the next call, so callers finish with a
    // line, or copy from it, before they read another.
    return text_of(crypto::ByteView(seen_).subspan(start, seen_.size() - start - 1));
  }

  const crypto::Bytes& seen() const { return seen_; }

 private:
  ByteSource& source_;
  crypto::Bytes seen_;
};

// Splits a line at single spaces, as the format defines its arguments.
std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t space = line.find(' ');
    // Two spaces in a row yield an empty field: "a  b" splits into "a", "" and "b". read_header()
    // then rejects the empty one through is_argument().
    fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return fields;
}

bool is_argument(std::string_view text) {
  // The range is visible ASCII without the space. Bytes above 127 fail whether char is signed or
  // not, being either negative or greater than 126.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= 33 && c <= 126; });
}

}  // namespace

const char* AgeError::what() const noexcept {
  switch (kind_) {
    case Kind::header: return "age header does not parse";
    case Kind::no_match: return "no age stanza matches the identity";
    case Kind::mac: return "age header MAC does not match";
    case Kind::payload: return "age payload does not decrypt";
  }
  return "age failure";
}

std::string base64_encode(crypto::ByteView bytes) {
  std::string text;
  text.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) text.push_back(kAlphabet[(v >> shift) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // Leftover bytes are written without = padding: one byte gives two characters and two bytes give
  // three. The single byte 0xFF becomes 63 and 48, that is "/w".
  if (rest == 1) {
    const std::uint32_t v = bytes[i] << 16;
    text.push_back(kAlphabet[(v >> 18) & 63]);
    text.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    text.push_back(kAlphabet[(v >> 18) & 63]);
    text.push_back(kAlphabet[(v >> 12) & 63]);
    text.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return text;
}

// Strict decoding: padding, line breaks and other characters outside the alphabet are refused.
// "/w" gathers 12 bits, yields 0xFF and leaves four zero bits, so it passes; "/x" would leave 0001
// and is refused.
std::optional<crypto::Bytes> base64_decode(std::string_view text) {
  // A single leftover character carries six bits, too few for a byte, so no encoder produces this
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  crypto::Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (char c : text) {
    const std::size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    accumulator = ((accumulator << 6) | static_cast<std::uint32_t>(value)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
    }
  }
  // The unused low bits of the last character must be zero, or two texts
  // would decode to the same bytes.
  if ((accumulator & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

Header read_header(ByteSource& source) {
  LineReader lines(source);
  Header header;
  if (lines.next() != kVersionLine) malformed();
  for (;;) {
    const std::string_view line = lines.next();
    if (line.starts_with("---")) {
      const auto fields = split(line);
      // The prefix test above also lets "----" through; comparing the whole first field rejects
      // it.
      if (fields.size() != 2 || fields[0] != "---") malformed();
      const auto mac = base64_decode(fields[1]);
      if (!mac || mac->size() != kMacSize) malformed();
      std::copy(mac->begin(), mac->end(), header.mac.begin());
      // Everything up to and including "---"; the space and the MAC are not
      // covered.
      const std::size_t covered = lines.seen().size() - line.size() - 1 + 3;
      // For a closing line of 47 characters, the last 45 bytes read are left out: the space, 43
      // characters of MAC and the LF.
      header.mac_input.assign(lines.seen().begin(), lines.seen().begin() + static_cast<std::ptrdiff_t>(covered));
      break;
    }
    if (!line.starts_with("->")) malformed();
    const auto fields = split(line);
    if (fields[0] != "->" || fields.size() < 2) malformed();
    Stanza stanza;
    // The first field after the arrow is the stanza's type and the rest are its arguments. They
    // are copied into strings here because reading the body below may invalidate line and fields.
    for (std::size_t i = 1; i < fields.size(); ++i) {
      if (!is_argument(fields[i])) malformed();
      (i == 1 ? stanza.type : stanza.arguments.emplace_back()) = std::string(fields[i]);
    }
    for (;;) {
      const std::string_view body_line = lines.next();
      if (body_line.size() > kColumns) malformed();
      const auto decoded = base64_decode(body_line);
      if (!decoded) malformed();
      stanza.body.insert(stanza.body.end(), decoded->begin(), decoded->end());
      // A line shorter than 64 columns ends the body. A full line holds exactly 48 bytes, so lines
      // decode independently, and a 48-byte body is followed by an empty line.
      if (body_line.size() < kColumns) break;
    }
    header.stanzas.push_back(std::move(stanza));
  }
  // The nonce is raw bytes directly after the MAC line's LF, so it is read from the source itself
  // and does not enter seen().
  if (read_full(source, header.nonce) != kNonceSize) malformed();
  header.length = lines.seen().size() + kNonceSize;
  return header;
}

// Produces the same span that read_header() stores as mac_input, ending in "---" with no space,
// MAC or LF after it.
crypto::Bytes write_header_text(const std::vector<Stanza>& stanzas) {
  ByteWriter out;
  out.write(kVersionLine);
  out.write_u8('\n');
  for (const Stanza& stanza : stanzas) {
    out.write("-> ");
    out.write(stanza.type);
    for (const std::string& argument : stanza.arguments) {
      out.write_u8(' ');
      out.write(argument);
    }
    out.write_u8('\n');
    const std::string body = base64_encode(stanza.body);
    // Lines of 64 columns; the last is always shorter, possibly empty.
    for (std::size_t at = 0;; at += kColumns) {
      const std::string_view piece = std::string_view(body).substr(std::min(at, body.size()), kColumns);
      out.write(piece);
      out.write_u8('\n');
      // A 64-character body fills one line, and the next round writes an empty one, which
      // read_header() needs to see the end.
      if (piece.size() < kColumns) break;
    }
  }
  out.write("---");
  return out.take();
}

}  // namespace riduve::core::age

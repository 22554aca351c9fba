/*
 * Writes statements as compact JSON arrays and reads them back, accepting just the bytes the
 * writer would give. Reading goes from the byte checks to a fast scan for canonical text; what the
 * scan refuses goes to the JSON reader, and a re-serialisation catches arrays that are equal in
 * content but spelled otherwise. A second reader hands out views into the caller's bytes and
 * leaves harder inputs to the first. Both readers end in the same check of count, label, origin
 * and purpose.
 */
#include "shared/foundation/canonical_statement.h"

#include <optional>

#include "shared/foundation/json_reader.h"
#include "shared/foundation/json_writer.h"
#include "shared/foundation/native_failure.h"

namespace riduve::NativeProfile {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads `bytes` when they are exactly the canonical writer's output of an
// array of strings; nothing otherwise. Any input it refuses goes through the
// full JSON reader, which decides the failure, so this only makes the
// common case fast and never changes an answer.
std::optional<std::vector<std::string>> readCanonical(std::string_view bytes) {
  std::vector<std::string> elements;
  std::size_t i = 0;
  if (bytes.size() < 2 || bytes[i++] != '[') return std::nullopt;
  // The size check above makes bytes[1] exist. A bare [] is canonical and yields no elements,
  // which checkElements then refuses.
  if (bytes[i] == ']') return i + 1 == bytes.size() ? std::optional(std::move(elements)) : std::nullopt;
  while (true) {
    if (i >= bytes.size() || bytes[i++] != '"') return std::nullopt;
    std::string element;
    while (true) {
      auto stop = i;
      while (stop < bytes.size() && bytes[stop] != '"' && bytes[stop] != '\\') ++stop;
      if (stop == bytes.size()) return std::nullopt;
      element.append(bytes.substr(i, stop - i));
      i = stop;
      char c = bytes[i++];
      if (c == '"') break;
      if (c != '\\') {
        element += c;
        continue;
      }
      if (i >= bytes.size()) return std::nullopt;
      char escaped = bytes[i++];
      if (escaped == '"' || escaped == '\\') {
        element += escaped;
      } else if (escaped == 'u' && i + 4 <= bytes.size() && bytes.substr(i, 2) == "00" &&
                 hexDigit(bytes[i + 2]) >= 0 && hexDigit(bytes[i + 2]) <= 1 && hexDigit(bytes[i + 3]) >= 0) {
        // The writer's form for bytes below 0x20, and only for those.
        element += static_cast<char>(hexDigit(bytes[i + 2]) << 4 | hexDigit(bytes[i + 3]));
        i += 4;
      } else {
        return std::nullopt;
      }
    }
    elements.push_back(std::move(element));
    if (i >= bytes.size()) return std::nullopt;
    char next = bytes[i++];
    if (next == ']') return i == bytes.size() ? std::optional(std::move(elements)) : std::nullopt;
    if (next != ',') return std::nullopt;
  }
}

template <typename Text>
void checkElements(const std::vector<Text>& elements, std::string_view label, std::string_view purpose,
                   std::size_t count) {
  // The fixed minimum of 3 guards the indexing below even when `count` is smaller, so a count
  // under 3 can never succeed.
  if (elements.size() != count || elements.size() < 3 || elements[0] != label ||
      elements[1] != productionOrigin || elements[2] != purpose) {
    throw NativeFailure::validation("NativeProfile", 112);
  }
}

void checkBytes(std::string_view bytes, std::size_t maxBytes) {
  if (bytes.empty() || bytes.size() > maxBytes) throw NativeFailure::validation("NativeProfile", 110);
  for (char c : bytes) {
    // Catches high bytes whether `char` is signed or not: 0xC3 is -61, below 0x20, or 195, above
    // 0x7E.
    if (c < 0x20 || c > 0x7E) throw NativeFailure::validation("NativeProfile", 110);
  }
}

}  // namespace

std::string canonicalArray(const std::vector<std::string>& elements) {
  std::string out = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ',';
    appendJsonString(out, elements[i], /*platform=*/false);
  }
  out += ']';
  return out;
}

std::string statement(std::string_view label, std::string_view purpose,
                      const std::vector<std::string>& fields) {
  std::vector<std::string> elements;
  // Room for label, origin and purpose; readers count them too, so one field means a `count` of 4.
  elements.reserve(fields.size() + 3);
  elements.emplace_back(label);
  elements.emplace_back(productionOrigin);
  elements.emplace_back(purpose);
  elements.insert(elements.end(), fields.begin(), fields.end());
  return canonicalArray(elements);
}

std::vector<std::string> parseStatement(std::string_view bytes, std::string_view label,
                                        std::string_view purpose, std::size_t count,
                                        std::size_t maxBytes) {
  // The byte checks come before any parsing, so oversized or non-ASCII input
  // costs nothing and always gets the same answer.
  checkBytes(bytes, maxBytes);
  if (auto elements = readCanonical(bytes)) {
    checkElements(*elements, label, purpose, count);
    // No comparison is needed, as the scan accepts canonical bytes only; the move avoids copying
    // the strings out of the optional.
    return std::move(*elements);
  }
  auto value = readJson(bytes);
  // Top-level fragments ("\"a\"", "5") are syntax errors, as for a reader
  // that accepts only arrays and objects at the top.
  if (!value.is_array() && !value.is_object()) throw JsonReadError("top level must be an array or object");
  if (!value.is_array()) throw NativeFailure::invalidInput();
  std::vector<std::string> elements;
  elements.reserve(value.size());
  for (auto& element : value) {
    if (!element.is_string()) throw NativeFailure::invalidInput();
    elements.push_back(std::move(element.get_ref<std::string&>()));
  }
  checkElements(elements, label, purpose, count);
  // For example "a\/b" decodes to "a/b" and passes the element checks, but is written back one
  // byte shorter.
  if (canonicalArray(elements) != bytes) throw NativeFailure::validation("NativeProfile", 112);
  return elements;
}

std::optional<std::vector<std::string_view>> statementInPlace(std::string_view bytes, std::string_view label,
                                                             std::string_view purpose, std::size_t count,
                                                             std::size_t maxBytes) {
  checkBytes(bytes, maxBytes);
  // Four bytes at least, or the opening and closing pairs could share a quote, as in ["].
  if (bytes.size() < 4 || !bytes.starts_with("[\"") || !bytes.ends_with("\"]")) return std::nullopt;
  const std::string_view inner = bytes.substr(2, bytes.size() - 4);
  if (inner.find('\\') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> elements;
  elements.reserve(count);
  for (std::size_t start = 0;;) {
    const std::size_t quote = inner.find('"', start);
    if (quote == std::string_view::npos) {
      elements.push_back(inner.substr(start));
      break;
    }
    if (inner.substr(quote, 3) != "\",\"") return std::nullopt;
    elements.push_back(inner.substr(start, quote - start));
    // In L","x the quote is at 1, so the first element is L and the next starts at 4; a start at
    // the very end gives an empty last element.
    start = quote + 3;
  }
  checkElements(elements, label, purpose, count);
  return elements;
}

std::vector<std::string> parseStatement(crypto::ByteView bytes, std::string_view label,
                                        std::string_view purpose, std::size_t count,
                                        std::size_t maxBytes) {
  return parseStatement(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), label,
      purpose, count, maxBytes);
}

}  // namespace riduve::NativeProfile

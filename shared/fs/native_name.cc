/*
 * Compares, orders, hashes and matches item names through their NFC forms. The comparisons and the
 * hash first try a shortcut for ASCII, which NFC leaves unchanged, and otherwise pass through
 * canonical(), which calls ICU. The shortcuts must give the same answers as the full route, or
 * equal names could hash apart. The hidden and atomic-save tests look at the raw bytes instead.
 */
#include "shared/fs/native_name.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace riduve::NativeName {

namespace {

bool isAscii(std::string_view text) {
  // The cast matters where char is signed: 0xC3 would be negative there and pass as ASCII. Empty
  // text counts as ASCII.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The instance belongs to ICU and is shared, so callers must not delete it.
const icu::Normalizer2& nfc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || normalizer == nullptr) throw std::runtime_error("ICU NFC unavailable");
  return *normalizer;
}

// A code point that attaches to the character before it.
bool extendsCharacter(UChar32 c) {
  // The combining class alone misses marks of class 0, such as the variation selector U+FE0F,
  // which the property covers.
  return u_getCombiningClass(c) != 0 || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
}

}  // namespace

std::string canonical(std::string_view name) {
  if (isAscii(name)) return std::string(name);
  const auto& normalizer = nfc();
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  UErrorCode status = U_ZERO_ERROR;
  auto normalized = normalizer.normalize(text, status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU normalisation failed");
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

bool equal(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Both sides must be ASCII for this shortcut: the Kelvin sign U+212A is canonically equal to
  // plain "K".
  if (isAscii(a) && isAscii(b)) return false;
  return canonical(a) == canonical(b);
}

bool less(std::string_view a, std::string_view b) {
  if (isAscii(a) && isAscii(b)) return a < b;
  return canonical(a) < canonical(b);
}

bool hasPrefix(std::string_view name, std::string_view affix) {
  // ASCII text is its own canonical form, and no ASCII character extends
  // the one before it. (Asked for every entry by each limit check.)
  if (isAscii(name) && isAscii(affix)) return name.starts_with(affix);
  auto whole = canonical(name);
  auto start = canonical(affix);
  if (whole.size() < start.size() || whole.compare(0, start.size(), start) != 0) return false;
  if (whole.size() == start.size()) return true;
  // The affix must end on a character boundary of the name.
  UChar32 next = 0;
  int32_t offset = static_cast<int32_t>(start.size());
  // Decodes the code point right after the affix. With name "x" plus U+0301 and affix "x" the
  // bytes match, but the accent belongs to the "x", so the answer is false.
  U8_NEXT(whole.data(), offset, static_cast<int32_t>(whole.size()), next);
  return next < 0 || !extendsCharacter(next);
}

bool hasSuffix(std::string_view name, std::string_view affix) {
  if (isAscii(name) && isAscii(affix)) return name.ends_with(affix);
  auto whole = canonical(name);
  auto end = canonical(affix);
  if (whole.size() < end.size() || whole.compare(whole.size() - end.size(), end.size(), end) != 0) return false;
  // The affix must begin a character of the name, not extend the one before.
  if (end.empty()) return true;
  UChar32 first = 0;
  int32_t offset = 0;
  U8_NEXT(end.data(), offset, static_cast<int32_t>(end.size()), first);
  // An affix that is the whole name matches even if it starts with a combining mark, as no
  // character stands before it.
  return whole.size() == end.size() || first < 0 || !extendsCharacter(first);
}

bool isHidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

bool isAtomicSaveTemporary(std::string_view name) {
  // ".sb-" + 8 lower-case hex digits + "-" + 6 ASCII letters or digits.
  constexpr std::size_t kSuffix = 19;
  // 4 + 8 + 1 + 6 = 19 bytes; the name must be longer because the pattern wants at least one
  // character in front.
  if (name.size() <= kSuffix) return false;
  auto prefix = name.substr(0, name.size() - kSuffix);
  auto suffix = name.substr(name.size() - kSuffix);
  if (suffix.substr(0, 4) != ".sb-" || suffix[12] != '-') return false;
  for (std::size_t i = 4; i < 12; ++i) {
    char c = suffix[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  for (std::size_t i = 13; i < kSuffix; ++i) {
    char c = suffix[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  // Line terminators: LF, CR, U+0085, U+2028, U+2029.
  for (auto terminator : {std::string_view("\n"), std::string_view("\r"), std::string_view("\xC2\x85"),
                          std::string_view("\xE2\x80\xA8"), std::string_view("\xE2\x80\xA9")}) {
    // Only the prefix needs this search, since the suffix has already been matched to plain ASCII.
    if (prefix.find(terminator) != std::string_view::npos) return false;
  }
  return true;
}

std::size_t Hash::operator()(std::string_view name) const {
  // The standard gives string and string_view equal hashes for equal text, so "K" hashed here
  // agrees with U+212A hashed below.
  if (isAscii(name)) return std::hash<std::string_view>{}(name);
  return std::hash<std::string>{}(canonical(name));
}

}  // namespace riduve::NativeName

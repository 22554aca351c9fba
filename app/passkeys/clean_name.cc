#include "app/passkeys/clean_name.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "shared/account/passkey_names.h"

namespace riduve::NativePasskey {
namespace {

std::size_t utf8Length(UChar32 c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// The text without white space at either end and without any U+0000.
icu::UnicodeString trimmed(const icu::UnicodeString& text) {
  int32_t start = 0;
  int32_t end = text.length();
  while (start < end && u_isUWhiteSpace(text.char32At(start))) start = text.moveIndex32(start, 1);
  while (end > start) {
    const int32_t previous = text.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(text.char32At(previous))) break;
    end = previous;
  }
  icu::UnicodeString result;
  for (int32_t i = start; i < end; i = text.moveIndex32(i, 1)) {
    const UChar32 c = text.char32At(i);
    if (c != 0) result.append(c);
  }
  return result;
}

// The largest character boundary (UTF-16 index) whose prefix is at most
// `limit` UTF-8 bytes.
int32_t cutIndex(const icu::UnicodeString& text, std::size_t limit) {
  std::size_t bytes = 0;
  int32_t index = 0;
  while (index < text.length()) {
    const std::size_t next = bytes + utf8Length(text.char32At(index));
    if (next > limit) break;
    bytes = next;
    index = text.moveIndex32(index, 1);
  }
  if (index == text.length()) return index;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return 0;
  characters->setText(text);
  if (characters->isBoundary(index)) return index;
  const int32_t boundary = characters->preceding(index);
  return boundary == icu::BreakIterator::DONE ? 0 : boundary;
}

}  // namespace

std::string cleanName(std::string_view typed) {
  // ICU counts in 32 bits; text beyond that cannot be typed into a field.
  const auto size = static_cast<int32_t>(std::min<std::size_t>(typed.size(), INT32_MAX));
  icu::UnicodeString text = trimmed(icu::UnicodeString::fromUTF8(icu::StringPiece(typed.data(), size)));
  text.truncate(cutIndex(text, kNameCapacity));
  std::string name;
  text.toUTF8String(name);
  return name;
}

}  // namespace riduve::NativePasskey

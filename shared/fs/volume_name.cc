/*
 * Chooses the volume's name from two bundle values, holding the first to character and length
 * rules, and counts characters with ICU's break iterator.
 */
#include "shared/fs/volume_name.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <limits>
#include <memory>

namespace riduve {
namespace {

constexpr std::size_t kNameLimit = 64;

bool isUsableName(const std::string& name) {
  if (name.empty()) return false;
  for (const char c : name) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as below 0x20
    // without the cast.
    if (c == '/' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return graphemeCount(name) <= kNameLimit;
}

}  // namespace

std::size_t graphemeCount(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  // ICU turns malformed bytes into U+FFFD, so one that shows up without its own bytes EF BF BD in
  // the input came from text that was not UTF-8.
  if (unicode.indexOf(static_cast<char16_t>(0xFFFD)) >= 0 && text.find("\xEF\xBF\xBD") == std::string::npos) {
    return std::numeric_limits<std::size_t>::max();
  }
  std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return std::numeric_limits<std::size_t>::max();
  characters->setText(unicode);
  std::size_t count = 0;
  // Each next() moves to the boundary that ends a cluster: "ab" stops at 1 and 2, giving 2, and
  // empty text gives 0.
  characters->first();
  while (characters->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

std::string volumeName(const Bundle& bundle) {
  if (const std::optional<std::string> name = bundle.string("RiduveVolumeName"); name && isUsableName(*name)) {
    return *name;
  }
  if (const std::optional<std::string> name = bundle.string("RiduveInstallationName"); name && !name->empty()) {
    return *name;
  }
  return "Riduve";
}

}  // namespace riduve

/*
 * Splits a name into stem and extension, cuts both to size and tries one tag after another until
 * no linked entry in the folder bears the result. Both cuts go through dropLastCharacter, which
 * finds boundaries in ICU's UTF-16 text but takes and returns UTF-8, so the limits above it are
 * compared in bytes.
 */
#include "extension/journal/conflict_name.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>
#include <stdexcept>

#include "shared/foundation/uuid.h"
#include "shared/fs/native_name.h"

namespace riduve::NativeConflictName {

namespace {

constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxExtension = 64;  // the dot included

}  // namespace

std::string randomTag() { return Uuid::random().text().substr(0, 8); }

std::string dropLastCharacter(std::string_view name) {
  if (name.empty()) return {};
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) throw std::runtime_error("ICU character break iterator unavailable");
  characters->setText(text);
  // The offset is where the last cluster starts, so a letter goes together with its combining
  // accent.
  const int32_t last = characters->preceding(text.length());
  std::string kept;
  text.tempSubString(0, last == icu::BreakIterator::DONE ? 0 : last).toUTF8String(kept);
  return kept;
}

std::string make(std::string_view name, const std::vector<NativeFSJournalRecords::Entry>& entries,
                 std::uint64_t parent, const std::function<std::string()>& tag) {
  std::string stem(name);
  std::string extension;
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0 && dot + 1 != name.size()) {
    stem = std::string(name.substr(0, dot));
    extension = std::string(name.substr(dot));
    while (extension.size() > kMaxExtension) extension = dropLastCharacter(extension);
  }
  // There is no limit on attempts, so tag must sooner or later give a free name.
  for (;;) {
    const std::string suffix = " (conflict " + tag() + ")";
    // Each attempt cuts the full stem afresh. An eight-character tag makes a 20-byte suffix,
    // leaving 235 bytes for a stem without extension.
    std::string kept = stem;
    while (!kept.empty() && kept.size() + suffix.size() + extension.size() > kMaxName) kept = dropLastCharacter(kept);
    std::string candidate = kept + suffix + extension;
    bool taken = false;
    for (const auto& entry : entries) {
      if (entry.linked && entry.parentID == parent && NativeName::equal(entry.name, candidate)) {
        taken = true;
        break;
      }
    }
    if (!taken) return candidate;
  }
}

}  // namespace riduve::NativeConflictName

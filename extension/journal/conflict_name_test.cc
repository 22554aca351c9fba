/*
 * Checks the naming with fixed tags, so that whole expected names can be written out, and checks
 * the character cutting on its own against Unicode's break data. Entries are built in memory, and
 * just the fields that make compares are set.
 */
#include "extension/journal/conflict_name.h"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <fstream>
#include <sstream>

namespace riduve {
namespace {

using RecordEntry = NativeFSJournalRecords::Entry;

// The lambda's own captures are const, so the counter sits behind a shared pointer, which copies
// of the function also share. The sequence wraps around at its end and must not be empty.
std::function<std::string()> tags(std::vector<std::string> sequence) {
  auto next = std::make_shared<std::size_t>(0);
  return [sequence = std::move(sequence), next] { return sequence[(*next)++ % sequence.size()]; };
}

TEST(ConflictName, StemSuffixAndExtension) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"Report.pdf", "Report (conflict 3F2A9C1B).pdf"},
      {"notes", "notes (conflict 3F2A9C1B)"},
      {".profile", ".profile (conflict 3F2A9C1B)"},  // a leading dot starts no extension
      {"archive.tar.gz", "archive.tar (conflict 3F2A9C1B).gz"},
      {"trailing.", "trailing. (conflict 3F2A9C1B)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NativeConflictName::make(c.name, {}, 2, tags({"3F2A9C1B"})), c.expected) << c.name;
  }
}

TEST(ConflictName, LongNamesAreCutToWholeCharactersWithin255Bytes) {
  const std::string plain(255, 'n');
  const auto cut = NativeConflictName::make(plain, {}, 2, tags({"00000000"}));
  EXPECT_EQ(cut, std::string(235, 'n') + " (conflict 00000000)");
  // Two-byte characters: 235 is odd, so 234 bytes of them remain.
  std::string accented;
  while (accented.size() < 254) accented += "\xC3\xA9";
  // The 127 characters take 254 bytes; with the 20-byte suffix, ten of them have to go.
  const auto whole = NativeConflictName::make(accented, {}, 2, tags({"00000000"}));
  EXPECT_EQ(whole, accented.substr(0, 234) + " (conflict 00000000)");
  // An extension of more than 64 bytes with its dot keeps 64.
  const auto extension = NativeConflictName::make("a." + std::string(70, 'x'), {}, 2, tags({"00000000"}));
  // The dot and 70 letters make 71 bytes, so seven letters are dropped.
  EXPECT_EQ(extension, "a (conflict 00000000)." + std::string(63, 'x'));
}

TEST(ConflictName, TakenNamesInTheSameFolderAreSkipped) {
  RecordEntry taken;
  taken.name = "a (conflict AAAAAAAA).txt";
  taken.parentID = 2;
  taken.linked = true;
  // Copied from taken, so this entry stays linked and differs in name and folder alone.
  RecordEntry elsewhere = taken;
  elsewhere.name = "a (conflict BBBBBBBB).txt";
  elsewhere.parentID = 7;
  RecordEntry unlinked = taken;
  unlinked.name = "a (conflict CCCCCCCC).txt";
  unlinked.linked = false;
  // The first tag meets the linked entry in folder 2; the second is borne only in folder 7, which
  // does not count.
  EXPECT_EQ(NativeConflictName::make("a.txt", {taken, elsewhere, unlinked}, 2, tags({"AAAAAAAA", "BBBBBBBB"})),
            "a (conflict BBBBBBBB).txt");
  EXPECT_EQ(NativeConflictName::make("a.txt", {taken}, 2, tags({"AAAAAAAA", "CCCCCCCC"})),
            "a (conflict CCCCCCCC).txt");
  // The default tag is random, so only the length can be compared.
  EXPECT_EQ(NativeConflictName::make("a.txt", {}, 2).size(), std::string("a (conflict 12345678).txt").size());
}

std::string utf8(char32_t c) {
  std::string out;
  icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(out);
  return out;
}

// Every line of Unicode's grapheme-break conformance file: dropping the
// last character, again and again, walks back exactly over its "÷" marks.
TEST(ConflictName, CharactersEndAtGraphemeBoundaries) {
#ifndef RIDUVE_GRAPHEME_BREAK_TEST
  GTEST_SKIP() << "GraphemeBreakTest.txt not installed";
#else
  std::ifstream file(RIDUVE_GRAPHEME_BREAK_TEST);
  ASSERT_TRUE(file) << RIDUVE_GRAPHEME_BREAK_TEST;
  std::string line;
  int checked = 0;
  while (std::getline(file, line)) {
    // Without a '#', find gives npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string token, text;
    std::vector<std::string> prefixes;  // the text at each boundary after the first
    bool surrogate = false;
    while (fields >> token) {
      if (token == "\xC3\xB7") {  // ÷
        // The opening mark comes before any text and is not recorded; the closing one records the
        // full text. "÷ 0020 × 0308 ÷ 0020 ÷" gives prefixes of two and three code points.
        if (!text.empty()) prefixes.push_back(text);
      } else if (token != "\xC3\x97") {  // ×
        const auto c = static_cast<char32_t>(std::stoul(token, nullptr, 16));
        surrogate |= c >= 0xD800 && c <= 0xDFFF;
        text += utf8(c);
      }
    }
    // A lone surrogate has no valid UTF-8 form, so such a line could not be compared after the
    // conversion.
    if (surrogate) continue;
    std::string rest = text;
    // Starts at the full text and expects each drop to land on the boundary before it; the drop
    // after the first prefix must leave nothing.
    for (auto prefix = prefixes.rbegin(); prefix != prefixes.rend(); ++prefix) {
      ASSERT_EQ(rest, *prefix) << line;
      rest = NativeConflictName::dropLastCharacter(rest);
    }
    EXPECT_EQ(rest, "") << line;
    ++checked;
  }
  // Keeps an empty or misread data file from passing with hardly a line compared.
  EXPECT_GT(checked, 500);
#endif
}

}  // namespace
}  // namespace riduve

/*
 * Tests name comparison against Unicode's normalization data and against hand-picked names. The
 * data test decodes each line's columns to UTF-8, then checks equality, hashes and the canonical
 * form together, because hashed containers need equality and hash to agree. The other tests fix
 * case, order, whole-character affixes and the atomic-save pattern.
 */
#include "shared/fs/native_name.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace riduve {
namespace {

// UTF-8 of space-separated hexadecimal code points.
std::string utf8(const std::string& codePoints) {
  std::string out;
  std::istringstream in(codePoints);
  std::string hex;
  while (in >> hex) {
    auto c = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two bytes: E9 gives C0|3 = C3 and 80|29 = A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // Three bytes: FF21 gives EF BC A1.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Four bytes: 1F600 gives F0 9F 98 80.
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

TEST(NativeName, EveryConformanceLineIsCanonicallyEquivalent) {
#ifndef RIDUVE_NORMALIZATION_TEST
  // Fails rather than skips, so a build without the data cannot pass unnoticed.
  FAIL() << "NormalizationTest.txt.bz2 not found at configure time (install unicode-data)";
#else
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen("bzcat " RIDUVE_NORMALIZATION_TEST, "r"), ::pclose);
  ASSERT_NE(pipe, nullptr);
  std::size_t lines = 0;
  char buffer[4096];
  NativeName::Hash hash;
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
    std::string line(buffer);
    // Lines starting with "#" are comments and those starting with "@" are part headings; neither
    // holds columns.
    if (line.empty() || line[0] == '#' || line[0] == '@') continue;
    std::vector<std::string> columns;
    // The trailing comment has semicolons of its own, so it is cut off before the split.
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string field;
    while (std::getline(fields, field, ';')) columns.push_back(utf8(field));
    // The columns are source, NFC, NFD, NFKC and NFKD. Text left after the last semicolon can add
    // another, hence "at least".
    ASSERT_GE(columns.size(), 5u) << line;
    ++lines;
    for (int i : {1, 2}) {
      EXPECT_TRUE(NativeName::equal(columns[0], columns[i])) << line;
      EXPECT_EQ(hash(columns[0]), hash(columns[i])) << line;
    }
    // The compatibility forms are compared only with each other, since they may differ from the
    // source: U+FB01 becomes "fi" there.
    EXPECT_TRUE(NativeName::equal(columns[3], columns[4])) << line;
    EXPECT_EQ(hash(columns[3]), hash(columns[4])) << line;
    EXPECT_EQ(NativeName::canonical(columns[0]), columns[1]) << line;
    // Stops at the first bad line instead of reporting thousands.
    if (HasFailure()) break;
  }
  // popen() succeeds even if the command then fails; without this check, empty output would pass.
  EXPECT_GT(lines, 18000u);
#endif
}

TEST(NativeName, CaseNeverFolds) {
  EXPECT_FALSE(NativeName::equal("Report.txt", "report.txt"));
  EXPECT_FALSE(NativeName::equal("\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"));  // "Été" / "été"
  EXPECT_FALSE(NativeName::equal("\xEF\xAC\x81", "fi"));  // compatibility forms stay apart
}

TEST(NativeName, ComposedAndDecomposedNamesAreOneName) {
  const std::string composed = "caf\xC3\xA9";
  const std::string decomposed = "cafe\xCC\x81";
  EXPECT_TRUE(NativeName::equal(composed, decomposed));
  std::unordered_set<std::string, NativeName::Hash, NativeName::Equal> names{composed};
  // Found only if the hash and the equality both treat the two spellings as one.
  EXPECT_TRUE(names.contains(decomposed));
  EXPECT_FALSE(NativeName::less(composed, decomposed));
  EXPECT_FALSE(NativeName::less(decomposed, composed));
}

TEST(NativeName, OrderIsCodePointOrderOfTheCanonicalForm) {
  EXPECT_TRUE(NativeName::less("B", "a"));
  // 0x7A against 0xC3: this holds only if bytes compare as unsigned.
  EXPECT_TRUE(NativeName::less("z", "\xC3\xA9"));
  // U+FF21 (fullwidth A) before U+1F600 although UTF-16 would order them the other way.
  EXPECT_TRUE(NativeName::less("\xEF\xBC\xA1", "\xF0\x9F\x98\x80"));
  // The canonical forms differ at the fourth byte, 0x65 against 0xC3, so the accented name comes
  // later.
  EXPECT_TRUE(NativeName::less("cafe", "cafe\xCC\x81"));
}

TEST(NativeName, AffixesMatchWholeCharacters) {
  const std::string prefix = "(A Document Being Saved By ";
  EXPECT_TRUE(NativeName::hasPrefix("(A Document Being Saved By Editor)", prefix));
  EXPECT_FALSE(NativeName::hasPrefix("(a Document Being Saved By Editor)", prefix));
  // The "y" and the accent compose to U+00FD, so the prefix's bytes no longer occur in the name.
  EXPECT_FALSE(NativeName::hasPrefix("(A Document Being Saved By\xCC\x81 x)", prefix));
  EXPECT_TRUE(NativeName::hasPrefix("cafe\xCC\x81", "caf\xC3\xA9"));
  EXPECT_FALSE(NativeName::hasPrefix("cafe\xCC\x81", "cafe"));
  EXPECT_TRUE(NativeName::hasSuffix("x)", ")"));
  EXPECT_FALSE(NativeName::hasSuffix("x", ")"));
  // The accent is part of the composed U+00E9 and does not end the name as a character of its own.
  EXPECT_FALSE(NativeName::hasSuffix("cafe\xCC\x81", "\xCC\x81"));
  EXPECT_TRUE(NativeName::hasSuffix("cafe\xCC\x81", "\xC3\xA9"));
}

TEST(NativeName, AtomicSaveTemporaryNamesMatchTheWholePattern) {
  struct Case {
    const char* name;
    bool matches;
  };
  for (auto [name, matches] : {
           Case{"Report.txt.sb-0a1b2c3d-Xy12Zq", true},
           Case{"x.sb-00000000-000000", true},
           Case{"Report.sb-0A1B2C3D-Xy12Zq", false},      // upper-case hex
           Case{"Report.txt.sb-0a1b2c3d-Xy12Z", false},   // five final characters
           Case{".sb-0a1b2c3d-Xy12Zq", false},            // nothing before ".sb-"
           Case{"Report.txt.sb-0a1b2c3d-Xy12Zq~", false}, // something after
           Case{"Report.txt.sb-0a1b2c3g-Xy12Zq", false},
           Case{"Report.txt.sb-0a1b2c3d_Xy12Zq", false},
           Case{"Report.txt.sb-0a1b2c3d-Xy12Z\xC3\xA9", false},
           Case{"a\nb.sb-0a1b2c3d-Xy12Zq", false},
       }) {
    EXPECT_EQ(NativeName::isAtomicSaveTemporary(name), matches) << name;
  }
  // The pattern needs something before ".sb-", so this name is caught by its leading dot instead.
  EXPECT_TRUE(NativeName::isHidden(".sb-0a1b2c3d-Xy12Zq"));
  EXPECT_FALSE(NativeName::isHidden("a."));
}

}  // namespace
}  // namespace riduve

/*
 * Checks the text and byte conversions: lower-case hex both ways, decimal integers in one exact
 * spelling, big-endian integers of a given width, and the rule for names. Refused hex must throw a
 * validation failure with a set line number, whereas the number parsers and the name check answer
 * with an empty or false result.
 */
#include "shared/foundation/byte_coding.h"

#include <gtest/gtest.h>

#include "shared/foundation/test_support.h"

namespace riduve::NativeProfile {
namespace {

using crypto::Bytes;
using riduve::testing::expectValidation;

TEST(Hex, RoundTripsLowerCase) {
  Bytes bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex(bytes), "000fa5ff");
  EXPECT_EQ(NativeProfile::data("000fa5ff"), bytes);
  EXPECT_EQ(NativeProfile::data("000fa5ff", 4), bytes);
  EXPECT_EQ(NativeProfile::data(""), Bytes{});
  EXPECT_EQ(NativeProfile::data("", 0), Bytes{});
  EXPECT_EQ(hexStrings(bytes), (std::vector<std::string>{"00", "0f", "a5", "ff"}));
}

TEST(Hex, RefusesBadLengthsAndCharacters) {
  struct Case {
    std::string text;
    // Counted in decoded bytes, not digits: "abcd" holds two bytes, so a count of 1 is a length
    // failure.
    std::optional<std::size_t> count;
    unsigned line;
  };
  std::vector<Case> cases = {
      {"AB", std::nullopt, 103},
      {"0g", std::nullopt, 103},
      {"a ", std::nullopt, 103},
      {"abc", std::nullopt, 102},
      {"abcd", 1, 102},
      {"", 1, 102},
      {std::string(131074, 'a'), std::nullopt, 102},
      // Length is checked before any character.
      {"ABC", std::nullopt, 102},
  };
  for (const auto& c : cases) {
    expectValidation([&] { NativeProfile::data(c.text, c.count); }, "NativeProfile", c.line);
  }
  // 131072 digits still decode, to 65536 bytes; the 131074 digits above, one byte more, are
  // refused.
  EXPECT_EQ(NativeProfile::data(std::string(131072, 'a')).size(), 65536u);
}

TEST(Decimal, AcceptsOnlyTheCanonicalRendering) {
  EXPECT_EQ(canonicalUInt64("0"), 0u);
  EXPECT_EQ(canonicalUInt64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(canonicalInt64("-5"), -5);
  EXPECT_EQ(canonicalInt64("9223372036854775807"), INT64_MAX);
  // 18446744073709551616 is 2^64, one past UINT64_MAX, so accepting it would mean a silent wrap to
  // 0.
  for (const char* text : {"", "+5", "05", "5 ", " 5", "-0", "00", "18446744073709551616", "1e3", "0x1"}) {
    EXPECT_FALSE(canonicalUInt64(text)) << text;
    EXPECT_FALSE(canonicalInt64(text)) << text;
  }
  EXPECT_FALSE(canonicalUInt64("-5"));
  EXPECT_FALSE(canonicalInt64("9223372036854775808"));
}

TEST(BigEndian, WritesEachWidth) {
  EXPECT_EQ(bigEndian(0x2A, 1), Bytes{0x2A});
  EXPECT_EQ(bigEndian(0x0102, 2), (Bytes{1, 2}));
  EXPECT_EQ(bigEndian(1, 4), (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(bigEndian(UINT64_MAX, 8), Bytes(8, 0xFF));
}

TEST(Name, FollowsTheNamespaceRules) {
  EXPECT_TRUE(isValidName(std::string(255, 'a')));
  EXPECT_FALSE(isValidName(std::string(256, 'a')));
  EXPECT_TRUE(isValidName("\xC3\xA9"));
  EXPECT_TRUE(isValidName("..."));
  EXPECT_TRUE(isValidName(" "));
  // The literal with a zero byte needs its length of 3; without it the string would end at "a".
  for (std::string name : std::vector<std::string>{"", ".", "..", "a:b", "a\\b", "a/b", std::string("a\0b", 3), "\x1f", "a\x7f"}) {
    EXPECT_FALSE(isValidName(name)) << name;
  }
}

}  // namespace
}  // namespace riduve::NativeProfile

/*
 * Pins the package framing byte by byte and the order in which malformed input is refused. The
 * refusal cases start from packages made by pack() or frame() and alter the bytes or an argument.
 * The expected unit and number then tell which check stopped the input.
 */
#include "shared/foundation/package.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "shared/foundation/test_support.h"

namespace riduve::NativeProfile {
namespace {

using crypto::Bytes;
using riduve::testing::expectValidation;

TEST(Package, FramesItemsExactly) {
  auto package = pack(6, {Bytes{0xAA}, Bytes{}, Bytes{1, 2}});
  // After the magic come kind 6 and count 0 3, then length 1 with AA, length 0 with no bytes, and
  // length 2 with 1 2.
  Bytes expected{'O', 'M', 'B', 'X', 'P', 'K', '0', '1', 6, 0, 3,
                 0,   0,   0,   1,   0xAA, 0, 0, 0, 0,  0, 0, 0, 2, 1, 2};
  EXPECT_EQ(package, expected);
  EXPECT_EQ(unpack(package, 6, 3, packageMaxBytes), (std::vector<Bytes>{{0xAA}, {}, {1, 2}}));
  EXPECT_TRUE(unpack(pack(2, {}), 2, 0, packageMaxBytes).empty());
}

TEST(Package, RefusesToPackMoreItemsThanTheCountHolds) {
  EXPECT_EQ(pack(1, std::vector<Bytes>(0xFFFF)).size(), 8u + 1 + 2 + 4 * 0xFFFF);
  // Cut to two bytes, 65,536 would be written as a count of 0.
  EXPECT_THROW(pack(1, std::vector<Bytes>(0x10000)), std::length_error);
}

TEST(Package, RefusesInTheOrderOfItsChecks) {
  // 27 bytes: 11 of header, 4 + 5 for the first item and 4 + 3 for the second, well under the cap
  // of 64.
  auto good = pack(1, {Bytes(5, 7), Bytes(3, 8)});
  auto appended = good;
  appended.push_back(0);
  auto truncated = Bytes(good.begin(), good.end() - 1);
  auto badMagic = good;
  badMagic[7] = '2';
  auto envelope = frame("OMBXHT01", 1, {Bytes(5, 7), Bytes(3, 8)});
  // An item length of maxBytes + 1 with only a few bytes behind it.
  auto hugeItem = pack(1, {Bytes{}});
  // The length field fills offsets 11 to 14, after 8 + 1 + 2 header bytes, so this is its lowest
  // byte. The input is also too short for 65 bytes, yet 95 must win over 39.
  hugeItem[14] = 65;  // length 65 while the cap is 64
  struct Case {
    const char* name;
    Bytes input;
    std::uint8_t kind;
    int count;
    std::size_t maxBytes;
    const char* unit;
    unsigned line;
  };
  std::vector<Case> cases = {
      {"over the cap", good, 1, 2, good.size() - 1, "NativeProfile", 89},
      {"other magic", badMagic, 1, 2, 64, "NativeProfile", 91},
      {"envelope magic", envelope, 1, 2, 64, "NativeProfile", 91},
      {"kind 1 read as kind 2", good, 2, 2, 64, "NativeProfile", 91},
      {"other count", good, 1, 3, 64, "NativeProfile", 91},
      {"negative count", good, 1, -1, 64, "NativeProfile", 91},
      {"item above the cap", hugeItem, 1, 1, 64, "NativeProfile", 95},
      {"one byte missing", truncated, 1, 2, 64, "NativeStorageClient", 39},
      {"only the magic", Bytes(good.begin(), good.begin() + 8), 1, 2, 64, "NativeStorageClient", 39},
      {"one byte appended", appended, 1, 2, 64, "NativeStorageClient", 44},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectValidation([&] { unpack(c.input, c.kind, c.count, c.maxBytes); }, c.unit, c.line);
  }
}

}  // namespace
}  // namespace riduve::NativeProfile

#include "core/payload_layout.h"

#include <gtest/gtest.h>

#include "core/core_testing.h"

namespace riduve {
namespace {

using Code = CoreError::Code;

TEST(PayloadLimits, AreTheFixedValuesInFieldOrder) {
  EXPECT_EQ(payload_limits(), (PayloadLimits{1'000'000'000, 8'388'608, 120, 184, 4096, 65'536, 32,
                                             1'048'576, 786'432}));
}

struct LayoutCase {
  std::uint64_t size;
  std::uint64_t cipher_size;
  std::uint64_t prefix;
  std::vector<std::uint64_t> parts;
};

TEST(PayloadLayout, ComputesPrefixAndPartLengths) {
  const std::vector<LayoutCase> cases = {
      {0, 200, 184, {200}},
      {0, 4112, 4096, {4112}},
      // One chunk at exactly 64 KiB, two just above it, two (not three) at 128 KiB.
      {65'536, 184 + 65'552, 184, {184 + 65'552}},
      {65'537, 184 + 65'569, 184, {184 + 65'569}},
      {131'072, 184 + 131'104, 184, {184 + 131'104}},
      // A file of exactly 8 MiB is one part; one byte more starts a second.
      {8'386'376, 8'388'608, 184, {8'388'608}},
      {8'386'376, 8'388'609, 185, {8'388'608, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const PayloadLayout layout = payload_layout(c.size, c.cipher_size);
    EXPECT_EQ(layout.prefixLength, c.prefix);
    EXPECT_EQ(layout.partLengths, c.parts);
  }
}

TEST(PayloadLayout, LargestPayloadHas120Parts) {
  const PayloadLayout layout = payload_layout(1'000'000'000, 1'000'244'328);
  EXPECT_EQ(layout.prefixLength, 184u);
  ASSERT_EQ(layout.partLengths.size(), 120u);
  EXPECT_EQ(layout.partLengths[118], 8'388'608u);
  EXPECT_EQ(layout.partLengths[119], 1'999'976u);
  // The longest prefix still fits in 120 parts.
  EXPECT_EQ(payload_layout(1'000'000'000, 1'000'248'240).partLengths.size(), 120u);
}

TEST(PayloadLayout, RefusesImpossibleSizes) {
  const struct {
    std::uint64_t size, cipher_size;
    Code expected;
  } cases[] = {
      {0, 199, Code::SizeMismatch},                  // prefix 183
      {0, 4113, Code::SizeMismatch},                 // prefix 4097
      {0, 0, Code::SizeMismatch},                    // no room for the stream
      {100, 50, Code::SizeMismatch},
      {1'000'000'001, 1'000'244'345, Code::InvalidInput},  // above the allowance even when it would fit
      {UINT64_MAX, UINT64_MAX, Code::InvalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_CORE_ERROR(payload_layout(c.size, c.cipher_size), c.expected);
  }
}

// The part list is never longer than 120 entries, whatever the cipher size.
TEST(PartLengths, RefuseMoreThan120Parts) {
  EXPECT_EQ(core::part_lengths(120 * 8'388'608ull).size(), 120u);
  EXPECT_EQ(core::part_lengths(0).size(), 0u);
  EXPECT_CORE_ERROR(core::part_lengths(120 * 8'388'608ull + 1), Code::InvalidInput);
  EXPECT_CORE_ERROR(core::part_lengths(std::uint64_t{1} << 60), Code::InvalidInput);
  EXPECT_CORE_ERROR(core::part_lengths(UINT64_MAX), Code::InvalidInput);
}

TEST(SplitAtParts, ExtentsNeverCrossAPartBoundary) {
  using core::split_at_parts;
  EXPECT_TRUE(split_at_parts(10, 10).empty());
  EXPECT_EQ(split_at_parts(8'388'600, 8'388'620),
            (std::vector<PartExtent>{{0, 8'388'600, 8}, {1, 0, 12}}));
  EXPECT_EQ(split_at_parts(0, 2 * 8'388'608 + 1),
            (std::vector<PartExtent>{{0, 0, 8'388'608}, {1, 0, 8'388'608}, {2, 0, 1}}));
}

}  // namespace
}  // namespace riduve

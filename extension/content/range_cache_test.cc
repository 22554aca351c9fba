#include "extension/content/range_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace riduve {
namespace {

using Piece = NativeRangeCache::Piece;

const crypto::Bytes kVersion(32, 0xA1);
const crypto::Bytes kOther(32, 0xB2);

crypto::Bytes filled(std::size_t size, std::uint8_t value) { return crypto::Bytes(size, value); }

Piece piece(std::uint32_t part, std::int64_t offset, crypto::Bytes bytes) { return {part, {offset, std::move(bytes), 0}}; }

std::vector<std::pair<std::int64_t, std::size_t>> layout(const NativeRangeCache& cache, std::uint32_t part) {
  std::vector<std::pair<std::int64_t, std::size_t>> spans;
  for (const auto& extent : cache.extents(kVersion, part)) spans.emplace_back(extent.offset, extent.bytes.size());
  return spans;
}

TEST(RangeCache, HitReturnsBytesUpToTheEndOfTheHoldingExtent) {
  NativeRangeCache cache;
  crypto::Bytes bytes(100);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  cache.store(kVersion, {piece(0, 1000, bytes)});

  EXPECT_EQ(cache.cachedBytes(kVersion, 0, 1010, 5), crypto::Bytes({10, 11, 12, 13, 14}));
  EXPECT_EQ(cache.cachedBytes(kVersion, 0, 1095, 50)->size(), 5u);
  EXPECT_FALSE(cache.cachedBytes(kVersion, 0, 999, 10));   // before the extent
  EXPECT_FALSE(cache.cachedBytes(kVersion, 0, 1100, 10));  // just after it
  EXPECT_FALSE(cache.cachedBytes(kVersion, 1, 1010, 5));   // another part
  EXPECT_FALSE(cache.cachedBytes(kOther, 0, 1010, 5));     // another payload version
}

TEST(RangeCache, StoringPartlyCachedBytesAddsOnlyTheUncoveredSpans) {
  NativeRangeCache cache;
  cache.store(kVersion, {piece(0, 100, filled(100, 1)), piece(0, 300, filled(100, 2))});
  ASSERT_EQ(cache.retainedBytes(), 200);

  // [50, 450) overlaps both: only [50,100), [200,300) and [400,450) are new.
  cache.store(kVersion, {piece(0, 50, filled(400, 3))});
  EXPECT_EQ(cache.retainedBytes(), 200 + 50 + 100 + 50);
  EXPECT_EQ(layout(cache, 0), (std::vector<std::pair<std::int64_t, std::size_t>>{
                                  {100, 100}, {300, 100}, {50, 50}, {200, 100}, {400, 50}}));
  // What was cached first keeps its bytes.
  EXPECT_EQ(cache.cachedBytes(kVersion, 0, 100, 1), crypto::Bytes{1});
  EXPECT_EQ(cache.cachedBytes(kVersion, 0, 250, 1), crypto::Bytes{3});

  // Storing what is wholly cached changes nothing.
  cache.store(kVersion, {piece(0, 100, filled(300, 4))});
  EXPECT_EQ(cache.retainedBytes(), 400);
}

TEST(RangeCache, EvictsLeastRecentlyStoredOrHitUntilTheSliceFits) {
  NativeRangeCache cache;
  constexpr std::int64_t kMiB = 1 << 20;
  for (std::uint32_t i = 0; i < 32; ++i) cache.store(kVersion, {piece(i, 0, filled(kMiB, 0))});
  ASSERT_EQ(cache.retainedBytes(), NativeRangeCache::kBudget);
  // A hit makes the oldest extent the most recently used.
  ASSERT_TRUE(cache.cachedBytes(kVersion, 0, 0, 1));

  const std::int64_t peak = cache.store(kOther, {piece(0, 0, filled(100 * 1024, 9))});
  EXPECT_EQ(peak, NativeRangeCache::kBudget - kMiB + 100 * 1024);
  EXPECT_EQ(cache.retainedBytes(), peak);
  EXPECT_FALSE(cache.cachedBytes(kVersion, 1, 0, 1));  // the least recently used went
  EXPECT_TRUE(cache.cachedBytes(kVersion, 0, 0, 1));   // the hit one stayed
  EXPECT_TRUE(cache.cachedBytes(kVersion, 2, 0, 1));   // one eviction was enough

  // The hits above made parts 0 and 2 recent; two more slices of 1 MiB
  // evict the next two in stamp order, parts 3 and 4.
  cache.store(kOther, {piece(1, 0, filled(kMiB, 9)), piece(2, 0, filled(kMiB, 9))});
  EXPECT_LE(cache.retainedBytes(), NativeRangeCache::kBudget);
  EXPECT_FALSE(cache.cachedBytes(kVersion, 3, 0, 1));
  EXPECT_FALSE(cache.cachedBytes(kVersion, 4, 0, 1));
  EXPECT_TRUE(cache.cachedBytes(kVersion, 5, 0, 1));
  EXPECT_TRUE(cache.cachedBytes(kVersion, 2, 0, 1));
}

TEST(RangeCache, TouchRefreshesTheExtentsCoveringARange) {
  NativeRangeCache cache;
  cache.store(kVersion, {piece(0, 0, filled(10, 1))});
  cache.store(kVersion, {piece(0, 10, filled(10, 2))});
  cache.store(kVersion, {piece(0, 20, filled(10, 3))});
  // [0, 20) is covered by the first two extents: both become newer than
  // the third, which is then the first to go.
  cache.touch(kVersion, {piece(0, 0, filled(20, 0))});
  cache.trim();
  EXPECT_EQ(layout(cache, 0), (std::vector<std::pair<std::int64_t, std::size_t>>{{0, 10}, {10, 10}}));
}

TEST(RangeCache, ClearDropsEverythingAndAnEmptyKeyDisappears) {
  NativeRangeCache cache;
  cache.store(kVersion, {piece(0, 0, filled(10, 1))});
  cache.trim();
  EXPECT_TRUE(cache.extents(kVersion, 0).empty());
  EXPECT_EQ(cache.retainedBytes(), 0);
  cache.trim();  // nothing to evict
  cache.store(kVersion, {piece(0, 0, filled(10, 1)), piece(1, 0, filled(10, 1))});
  cache.clear();
  EXPECT_EQ(cache.retainedBytes(), 0);
  EXPECT_FALSE(cache.cachedBytes(kVersion, 1, 0, 1));
}

TEST(RangeCache, SortExtentsOrdersByPartThenOffsetKeepingEqualsInOrder) {
  const auto sorted = sortExtents({piece(1, 5, {1}), piece(0, 9, {2}), piece(1, 0, {3}), piece(0, 9, {4})});
  std::vector<std::uint8_t> order;
  for (const auto& [part, extent] : sorted) order.push_back(extent.bytes[0]);
  EXPECT_EQ(order, (std::vector<std::uint8_t>{2, 4, 3, 1}));
}

}  // namespace
}  // namespace riduve

#include "app/settings/storage_column.h"

#include <gtest/gtest.h>

#include <limits>

namespace riduve {
namespace {

TEST(StorageColumn, ByGrant) {
  const RiduveTextLocale english{"en_US", "UTC"};
  EXPECT_EQ(RiduveStorageColumn::of({0, std::nullopt}, english), (RiduveStorageColumn{"None", std::nullopt}));
  EXPECT_EQ(RiduveStorageColumn::of({100'000'000'000, 1'772'668'800.0}, english),
            (RiduveStorageColumn{"100 GB", "Mar 5, 2026"}));
  // Counts past the signed range are shown as the largest signed count.
  EXPECT_EQ(RiduveStorageColumn::of({std::numeric_limits<std::uint64_t>::max(), 1'772'668'800.0}, english).storage,
            "9223372.03 TB");
}

}  // namespace
}  // namespace riduve

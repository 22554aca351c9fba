/*
 * Pins the exact wording of the storage texts and the fractions of the bar, with the weight on
 * missing, zero and oversized counts. Observations are built from optional counts, and each text
 * call names its locale and time zone, so the results don't depend on the settings of the machine.
 */
#include "app/settings/storage_usage.h"

#include <gtest/gtest.h>

namespace riduve {
namespace {

const RiduveTextLocale kUsageEnglish{"en_US", "UTC"};

RiduveStorageObservation observed(std::optional<std::int64_t> stored, std::optional<std::uint64_t> allowance,
                                  std::optional<std::uint64_t> reserved = std::nullopt) {
  RiduveStorageObservation observation;
  observation.remoteSize = stored;
  observation.allowance = allowance;
  observation.reserved = reserved;
  return observation;
}

TEST(StorageUsage, StoredRow) {
  EXPECT_EQ(storedOfAllowance({}, kUsageEnglish), "Not yet measured of Not yet measured");
  EXPECT_EQ(storedOfAllowance(observed(0, 0), kUsageEnglish), "0 bytes of 0 bytes");
  EXPECT_EQ(storedOfAllowance(observed(1'234'567, 100'000'000'000), kUsageEnglish), "1.23 MB of 100 GB");
  // The allowance is clamped to 9223372036854775807 bytes. The expected text cuts the decimals, as
  // rounding would give .04.
  EXPECT_EQ(storedOfAllowance(observed(5, UINT64_MAX), kUsageEnglish), "5 bytes of 9223372.03 TB");
}

TEST(StorageUsage, ReservedRow) {
  EXPECT_EQ(reservedText({}, kUsageEnglish), std::nullopt);
  EXPECT_EQ(reservedText(observed(0, 0, 0), kUsageEnglish), std::nullopt);
  EXPECT_EQ(reservedText(observed(0, 0, 2'500), kUsageEnglish), "2.5 KB");
  EXPECT_EQ(reservedText(observed(0, 0, UINT64_MAX), kUsageEnglish), "Not yet measured");
}

TEST(StorageUsage, DetailsGiveExactGroupedCounts) {
  EXPECT_EQ(storageDetails(observed(1'234'567, 1), 0, kUsageEnglish),
            "Stored in Riduve: 1,234,567 bytes. Encrypted journal and staging: 0 bytes.");
  EXPECT_EQ(storageDetails({}, std::nullopt, kUsageEnglish),
            "Stored in Riduve: not yet measured. Encrypted journal and staging: not yet measured.");
  // Only the digit grouping follows the locale; the words stay English.
  EXPECT_EQ(storageDetails(observed(1'234'567, 1), 10, {"de_DE", "UTC"}),
            "Stored in Riduve: 1.234.567 bytes. Encrypted journal and staging: 10 bytes.");
}

TEST(StorageUsage, RefreshTime) {
  // The first number is midnight UTC on March 5, 2026, and 13 hours and 5 minutes are added to it.
  // The expected text has a narrow no-break space before PM.
  EXPECT_EQ(formatDateAndTime(1'772'668'800.0 + 13 * 3600 + 5 * 60, kUsageEnglish), "Mar 5, 2026, 1:05\u202fPM");
}

TEST(StorageUsage, Bar) {
  struct Case {
    const char* name;
    RiduveStorageObservation observation;
    RiduveUsageBar expected;
  };
  const Case cases[] = {
      {"nothing measured", {}, {0, 0}},
      {"allowance zero", observed(0, 0), {1, 0}},
      {"a quarter and a half", observed(25, 100, 50), {0.25, 0.5}},
      {"negative stored", observed(-10, 100, 10), {0, 0.1}},
      {"stored beyond", observed(150, 100, 10), {1, 0}},
      {"reserved shrinks", observed(80, 100, 50), {0.8, 0.2}},
  };
  for (const auto& c : cases) {
    const auto bar = usageBar(c.observation);
    EXPECT_DOUBLE_EQ(bar.stored, c.expected.stored) << c.name;
    // The reserved part can come from a subtraction such as 1.0 - 0.8, which is not exactly 0.2 in
    // binary, hence the tolerance.
    EXPECT_NEAR(bar.reserved, c.expected.reserved, 1e-12) << c.name;
  }
}

}  // namespace
}  // namespace riduve

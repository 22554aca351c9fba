// The texts and the bar of the storage usage sections ("Your storage" and
// "This computer"), from the storage observation and the model's local counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <unicode/locid.h>

#include "app/status/storage_observation.h"

namespace riduve {

// The system's decimal byte text; "0 bytes" for 0 and "Not yet measured"
// for an unknown count.
std::string measuredBytes(std::optional<std::int64_t> bytes, const RiduveTextLocale& locale = {});
// "<stored> of <allowance>" of the "Stored in Riduve" row.
std::string storedOfAllowance(const RiduveStorageObservation& observation, const RiduveTextLocale& locale = {});
// The "Reserved for pending changes" value, or nothing when the row is not
// shown (nothing reserved).
std::optional<std::string> reservedText(const RiduveStorageObservation& observation,
                                        const RiduveTextLocale& locale = {});
// The ICU locale of `locale` (the user's when it names none).
icu::Locale icuLocale(const RiduveTextLocale& locale);
// The integer with the locale's digit grouping.
std::string groupedInteger(std::int64_t value, const RiduveTextLocale& locale = {});
// The exact count with the locale's grouping and " bytes", or
// "not yet measured".
std::string exactBytes(std::optional<std::int64_t> bytes, const RiduveTextLocale& locale = {});
// "Stored in Riduve: … Encrypted journal and staging: …."
std::string storageDetails(const RiduveStorageObservation& observation, std::optional<std::int64_t> staging,
                           const RiduveTextLocale& locale = {});

// A date in the abbreviated date style with the standard time style.
std::string formatDateAndTime(double unixSeconds, const RiduveTextLocale& locale = {});

// The filled parts of the usage bar, each 0 to 1, their sum at most 1.
struct RiduveUsageBar {
  double stored = 0;
  double reserved = 0;
  friend bool operator==(const RiduveUsageBar&, const RiduveUsageBar&) = default;
};
RiduveUsageBar usageBar(const RiduveStorageObservation& observation);

}  // namespace riduve

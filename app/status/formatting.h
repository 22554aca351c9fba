// Byte counts and dates as the status texts show them, in a locale and a
// time zone. The default (empty names) is the user's current ones, read at
// each call, so a change of the locale shows at the next text; tests pin
// both.
#pragma once

#include <cstdint>
#include <string>

namespace riduve {

struct RiduveTextLocale {
  std::string locale;    // an ICU locale id such as "en_US"; empty: the user's
  std::string timeZone;  // an Olson id such as "Europe/Berlin"; empty: the user's
};

// Under 1000 (negative counts included): the count, a blank and "byte"
// (for 1) or "bytes". Otherwise decimal KB, MB, GB or TB (the largest that
// the count reaches), the count in hundredths of that unit truncated toward
// zero, shown with 0 to 2 fraction digits and no grouping, a blank and the
// unit: 999,999 is "999.99 KB" (en_US) or "999,99 KB" (de_DE).
std::string formatByteCount(std::int64_t count, const RiduveTextLocale& locale = {});

// The date of an instant (seconds since 1970) in the locale's long style
// ("December 12, 2026") or its abbreviated style ("Dec 12, 2026"), no time.
std::string formatLongDate(double unixSeconds, const RiduveTextLocale& locale = {});
std::string formatAbbreviatedDate(double unixSeconds, const RiduveTextLocale& locale = {});

}  // namespace riduve

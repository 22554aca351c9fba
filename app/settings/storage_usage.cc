/*
 * Turns storage observations and byte counts into display texts and into the two fractions of a
 * bar. In the texts, a missing stored size or allowance is worded as not yet measured, so it can't
 * be mistaken for zero. Unsigned 64-bit counts are brought into the signed range, or refused,
 * before they reach the signed byte formatter. The details sentence is layered on the exact
 * counts, which in turn use the grouped integer. Nothing is kept between calls.
 */
#include "app/settings/storage_usage.h"

#include <unicode/datefmt.h>
#include <unicode/numfmt.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "app/settings/settings_strings.h"

namespace riduve {

namespace text = strings::settings;

namespace {


}  // namespace

icu::Locale icuLocale(const RiduveTextLocale& locale) {
  return locale.locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.locale.c_str());
}

std::string groupedInteger(std::int64_t value, const RiduveTextLocale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(icuLocale(locale), status));
  // ICU reports failure through the status and doesn't throw, so a failed formatter falls back to
  // plain digits without grouping.
  if (U_FAILURE(status) || !format) return std::to_string(value);
  icu::UnicodeString out;
  format->format(static_cast<int64_t>(value), out);
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

std::string measuredBytes(std::optional<std::int64_t> bytes, const RiduveTextLocale& locale) {
  if (!bytes) return std::string(text::kNotYetMeasured);
  if (*bytes == 0) return std::string(text::kZeroBytes);
  return formatByteCount(*bytes, locale);
}

std::string storedOfAllowance(const RiduveStorageObservation& observation, const RiduveTextLocale& locale) {
  std::string allowance(text::kNotYetMeasured);
  if (observation.allowance) {
    constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The clamp comes before the cast, so a huge allowance can't turn negative.
    allowance = formatByteCount(static_cast<std::int64_t>(std::min(*observation.allowance, kLargest)), locale);
  }
  return measuredBytes(observation.remoteSize, locale) + std::string(text::kOf) + allowance;
}

std::optional<std::string> reservedText(const RiduveStorageObservation& observation, const RiduveTextLocale& locale) {
  if (!observation.reserved || *observation.reserved == 0) return std::nullopt;
  // An oversized reservation is not clamped as the allowance is; it reads as not measured.
  if (*observation.reserved > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::string(text::kNotYetMeasured);
  }
  return formatByteCount(static_cast<std::int64_t>(*observation.reserved), locale);
}

std::string exactBytes(std::optional<std::int64_t> bytes, const RiduveTextLocale& locale) {
  if (!bytes) return std::string(text::kNotYetMeasuredLower);
  return groupedInteger(*bytes, locale) + std::string(text::kBytesSuffix);
}

std::string storageDetails(const RiduveStorageObservation& observation, std::optional<std::int64_t> staging,
                           const RiduveTextLocale& locale) {
  return std::string(text::kDetailsStoredPrefix) + exactBytes(observation.remoteSize, locale) +
         std::string(text::kDetailsStagingPrefix) + exactBytes(staging, locale) + std::string(text::kFullStop);
}

std::string formatDateAndTime(double unixSeconds, const RiduveTextLocale& locale) {
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, icuLocale(locale)));
  if (!format) return {};
  if (!locale.timeZone.empty()) {
    // The format takes ownership of the new zone, so it must not be deleted here.
    format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(locale.timeZone)));
  }
  icu::UnicodeString out;
  // ICU dates count milliseconds since 1970.
  format->format(unixSeconds * 1000.0, out);
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

RiduveUsageBar usageBar(const RiduveStorageObservation& observation) {
  if (!observation.allowance) return {};
  // A zero allowance shows as full, and returning here keeps the divisions below from dividing by
  // zero.
  if (*observation.allowance == 0) return {1, 0};
  const double allowance = static_cast<double>(*observation.allowance);
  // A negative size counts as 0, and a size above the allowance is cut to 1.
  const double stored =
      std::min(static_cast<double>(std::max<std::int64_t>(observation.remoteSize.value_or(0), 0)) / allowance, 1.0);
  // The reserved part gets only the room that the stored part leaves: 80 stored and 50 reserved of
  // 100 give 0.8 and 0.2, not 0.5.
  const double reserved = std::min(
      std::min(static_cast<double>(observation.reserved.value_or(0)) / allowance, 1.0), 1.0 - stored);
  return {stored, reserved};
}

}  // namespace riduve

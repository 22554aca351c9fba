/*
 * Renders byte counts and dates through ICU, resolving the locale anew at each call. The two date
 * functions differ only in the style they pass to formatDate(), while the byte count is scaled in
 * integers first and leaves ICU the separator and the fraction digits.
 */
#include "app/status/formatting.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

#include "app/status/status_strings.h"

namespace riduve {

namespace {

icu::Locale localeOf(const RiduveTextLocale& locale) {
  return locale.locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.locale.c_str());
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string formatDate(double unixSeconds, icu::DateFormat::EStyle style, const RiduveTextLocale& locale) {
  std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateInstance(style, localeOf(locale)));
  if (!format) return {};
  if (!locale.timeZone.empty()) {
    // The formatter takes ownership of the zone. ICU returns a zone that behaves as GMT for an id
    // it does not know, not null.
    format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(locale.timeZone)));
  }
  icu::UnicodeString text;
  // UDate counts milliseconds.
  format->format(static_cast<UDate>(unixSeconds * 1000.0), text);
  return utf8(text);
}

}  // namespace

std::string formatByteCount(std::int64_t count, const RiduveTextLocale& locale) {
  if (count < 1000) {
    return std::to_string(count) + " " + std::string(count == 1 ? strings::status::kByte : strings::status::kBytes);
  }
  struct Unit {
    std::int64_t size;
    const char* name;
  };
  // Largest first, so the first unit that the count reaches is the right one.
  constexpr Unit kUnits[] = {{1'000'000'000'000, "TB"}, {1'000'000'000, "GB"}, {1'000'000, "MB"}, {1'000, "KB"}};
  const Unit* unit = &kUnits[3];
  for (const auto& each : kUnits) {
    if (count >= each.size) {
      unit = &each;
      break;
    }
  }
  // The integer division drops everything below a hundredth before ICU can round it up: 999,999 /
  // 10 is 99,999, hence 999.99 and not 1000 KB.
  const double value = static_cast<double>(count / (unit->size / 100)) / 100.0;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(localeOf(locale), status));
  std::string number;
  if (U_SUCCESS(status) && format) {
    format->setGroupingUsed(false);
    format->setMinimumFractionDigits(0);
    format->setMaximumFractionDigits(2);
    icu::UnicodeString text;
    format->format(value, text);
    number = utf8(text);
  } else {
    number = std::to_string(value);
  }
  return number + " " + unit->name;
}

std::string formatLongDate(double unixSeconds, const RiduveTextLocale& locale) {
  return formatDate(unixSeconds, icu::DateFormat::kLong, locale);
}

std::string formatAbbreviatedDate(double unixSeconds, const RiduveTextLocale& locale) {
  return formatDate(unixSeconds, icu::DateFormat::kMedium, locale);
}

}  // namespace riduve

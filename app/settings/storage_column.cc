/*
 * Turns one storage grant into the pair of texts shown for it, taking the presence of an end date
 * as the sign that there is storage at all.
 */
#include "app/settings/storage_column.h"

#include <algorithm>
#include <limits>

#include "app/settings/settings_strings.h"

namespace riduve {

std::string grantSizeText(std::uint64_t bytes, const RiduveTextLocale& locale) {
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Clamped before the cast, since larger counts would turn negative.
  return formatByteCount(static_cast<std::int64_t>(std::min(bytes, kLargest)), locale);
}

RiduveStorageColumn RiduveStorageColumn::of(const NativeStorageGrant& grant, const RiduveTextLocale& locale) {
  if (!grant.endsAt) return {std::string(strings::settings::kNone), std::nullopt};
  return {grantSizeText(grant.allowance, locale), formatAbbreviatedDate(*grant.endsAt, locale)};
}

}  // namespace riduve

/*
 * Runs the exchange of a storage grant from the first question to the service to its final answer.
 * check() fetches an offer and enters the editing stage, recalculate() rewrites the proposed grant
 * inside that offer, and confirm() sends exactly that proposal. The stage variant is the shared
 * state: offer() yields a value only while editing, and recalculate() and confirm() do nothing
 * without one. Both requests set busy before calling out, so that even a reply arriving inside the
 * call can clear it, and both replies hold the model weakly.
 */
#include "app/settings/storage_resize.h"

#include <unicode/fmtable.h>
#include <unicode/numfmt.h>
#include <unicode/parsepos.h>

#include <cmath>
#include <limits>

#include "app/settings/settings_strings.h"
#include "app/settings/storage_usage.h"

namespace riduve {

namespace text = strings::settings;

namespace {

// Whole seconds since 1970 of a date, rounded down; 0 before 1970 and the
// largest count for dates past the 64-bit range.
std::uint64_t wholeSeconds(double date) {
  // The negated test also sends NaN to 0, which `date <= 0` would let through to the cast.
  if (!(date > 0)) return 0;
  // The literal rounds to 2^64 as a double. Casting a value that large to 64 bits is undefined, so
  // it is caught first.
  if (date >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::floor(date));
}

}  // namespace

std::shared_ptr<RiduveResize> RiduveResize::create(Preview preview, Apply apply, std::function<void()> attempted,
                                                   Now clock) {
  // The constructor is private, so std::make_shared cannot call it. The model must be owned by a
  // shared_ptr, because the replies reach it through weak_from_this().
  return std::shared_ptr<RiduveResize>(
      new RiduveResize(std::move(preview), std::move(apply), std::move(attempted), std::move(clock)));
}

RiduveResize::RiduveResize(Preview preview, Apply apply, std::function<void()> attempted, Now clock)
    : preview_(std::move(preview)), apply_(std::move(apply)), attempted_(std::move(attempted)), clock_(std::move(clock)) {}

const NativeResizeOffer* RiduveResize::offer() const {
  const auto* editing = std::get_if<Editing>(&stage.get());
  return editing != nullptr ? &editing->offer : nullptr;
}

std::optional<std::pair<std::int64_t, std::int64_t>> RiduveResize::sizeRange() const {
  const auto* shown = offer();
  return shown != nullptr ? sizeRange(*shown) : std::nullopt;
}

// Both bounds round down, so the lower one can lie just under the real minimum: 1.5 GB reads as 1.
// convertedGrant() compares bytes and still refuses that size.
std::optional<std::pair<std::int64_t, std::int64_t>> RiduveResize::sizeRange(const NativeResizeOffer& offer) {
  if (offer.maximum == 0 || offer.maximum < offer.minimum) return std::nullopt;
  // Whole gigabytes of a 64-bit byte count always fit a signed 64-bit count.
  return std::pair{static_cast<std::int64_t>(offer.minimum / kGigabyte),
                   static_cast<std::int64_t>(offer.maximum / kGigabyte)};
}

RiduveProblem RiduveResize::problem(const NativeResizeOffer& offer) {
  if (offer.maximum == 0) return {std::string(text::kNoStorageTitle), std::string(text::kNoStorage)};
  // The files need the whole of `minimum`: rounding down would name a size
  // that does not hold them.
  const std::uint64_t needed = offer.minimum / kGigabyte + (offer.minimum % kGigabyte != 0 ? 1 : 0);
  return {std::string(text::kCannotResizeTitle), std::string(text::kCannotResizePrefix) + std::to_string(needed) +
                                                     std::string(text::kCannotResizeSuffix)};
}

NativeStorageGrant RiduveResize::convertedGrant(const NativeResizeOffer& offer, std::uint64_t allowance, double now) {
  const NativeStorageGrant& current = offer.current;
  // The zero test guards the division below when the minimum is 0. An equal allowance stops here
  // too, so that its end is not rounded down to whole days.
  if (!current.endsAt || allowance % kGigabyte != 0 || allowance == current.allowance ||
      allowance < offer.minimum || allowance > offer.maximum || allowance == 0) {
    return current;
  }
  const std::uint64_t start = wholeSeconds(now);
  const std::uint64_t end = wholeSeconds(*current.endsAt);
  const std::uint64_t left = end > start ? end - start : 0;
  // The product of two 64-bit counts fits 128 bits. With 30 days left, 2,592,000 s at 100 GB
  // become 3,702,857 s at 70 GB, which is 42 whole days.
  const auto seconds = static_cast<unsigned __int128>(left) * current.allowance / allowance;
  if (seconds > std::numeric_limits<std::uint64_t>::max()) return current;
  const auto days = static_cast<std::uint64_t>(seconds) / kSecondsPerDay;
  if (days == 0) return current;
  const std::uint64_t span = days * kSecondsPerDay;  // at most the quotient, so it fits
  if (span > std::numeric_limits<std::uint64_t>::max() - start) return current;
  return {allowance, static_cast<double>(start + span)};
}

void RiduveResize::check() {
  if (busy) return;
  message = std::nullopt;
  busy = true;
  preview_(0, [weak = weak_from_this()](NativeResizeOffer* received, std::exception_ptr) {
    auto self = weak.lock();
    if (!self) return;
    if (received == nullptr) {
      self->message = RiduveProblem{std::string(text::kResizeCheckFailedTitle), std::string(text::kResizeCheckFailed)};
    } else if (const auto range = sizeRange(*received)) {
      // The stage and busy are set before gigabytes, whose observer runs recalculate(): that reads
      // the new offer and returns at once while busy.
      self->stage = Editing{*received};
      self->busy = false;
      // Assigned only when it changes: the section recalculates on every
      // assignment, and an unchanged size keeps the received proposal.
      const auto now = static_cast<std::int64_t>(received->current.allowance / kGigabyte);
      // A current 100 GB opens at 150 under bounds of 150 to 900, and at 80 under a maximum of 80.
      const std::int64_t opening = std::min(range->second, std::max(now, range->first));
      if (self->gigabytes.get() != opening) self->gigabytes = opening;
      return;
    } else {
      self->message = problem(*received);
    }
    self->busy = false;
  });
}

void RiduveResize::recalculate() {
  const auto* shown = offer();
  if (shown == nullptr || busy) return;
  message = std::nullopt;
  // Negative sizes become 0, which convertedGrant() answers with the current grant.
  const auto chosen = static_cast<std::uint64_t>(std::max<std::int64_t>(gigabytes.get(), 0));
  // A copy, because `shown` points into the stage that is replaced below.
  NativeResizeOffer proposed = *shown;
  // 18,446,744,074 GB is the first size whose byte count passes 64 bits; multiplying it would wrap
  // around to an unrelated allowance.
  if (chosen > std::numeric_limits<std::uint64_t>::max() / kGigabyte) {
    proposed.after = shown->current;
  } else {
    proposed.after = convertedGrant(*shown, chosen * kGigabyte, clock_());
  }
  stage = Editing{std::move(proposed)};
}

void RiduveResize::confirm() {
  const auto* shown = offer();
  if (busy || shown == nullptr || !shown->changesGrant() || !shown->after.endsAt) return;
  message = std::nullopt;
  busy = true;
  // Kept by value for the reply, which uses it to recognise a grant that already has the requested
  // size.
  const std::uint64_t proposed = shown->after.allowance;
  apply_(proposed, *shown->after.endsAt,
         [weak = weak_from_this(), proposed](NativeResizeResult* result, std::exception_ptr) {
           auto self = weak.lock();
           if (!self) return;
           if (result == nullptr) {
             self->message = RiduveProblem{std::string(text::kResizeFailedTitle), std::string(text::kResizeFailed)};
           } else if (const auto* resized = std::get_if<NativeResizeResult::Resized>(&result->value)) {
             self->stage = Resized{resized->grant};
           } else {
             const auto& fresh = std::get<NativeResizeResult::Changed>(result->value).offer;
             if (fresh.current.allowance == proposed) {
               // The service already holds this size (an earlier attempt
               // whose answer was lost, most likely).
               self->stage = Resized{fresh.current};
             } else {
               // gigabytes is left alone, so no recalculation replaces the service's proposal, and
               // the next confirm() sends fresh.after.
               self->stage = Editing{fresh};
               self->message =
                   fresh.changesGrant()
                       ? RiduveProblem{std::string(text::kEndDateChangedTitle), std::string(text::kEndDateChanged)}
                       : RiduveProblem{std::string(text::kSizeNotChangedTitle), std::string(text::kSizeNotChanged)};
             }
           }
           self->busy = false;
           // Runs after busy is cleared, so that the callback can start a new check().
           if (self->attempted_) self->attempted_();
         });
}

void RiduveResize::close() {
  if (busy) return;
  message = std::nullopt;
  stage = Closed{};
}

std::string sizeRangeDescription(std::optional<std::pair<std::int64_t, std::int64_t>> range,
                                 const RiduveTextLocale& locale) {
  const auto [lower, upper] = range.value_or(std::pair<std::int64_t, std::int64_t>{0, 0});
  const std::string upperText = groupedInteger(upper, locale);
  return std::string(text::kSizeRangePrefix) + std::to_string(lower) + std::string(text::kSizeRangeTo) + upperText +
         std::string(text::kSizeRangeSuffix);
}

std::optional<std::int64_t> parseGigabytes(const std::string& typed, const RiduveTextLocale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(icuLocale(locale), status));
  if (U_FAILURE(status) || !format) return std::nullopt;
  format->setParseIntegerOnly(true);
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(typed);
  icu::Formattable value;
  icu::ParsePosition position(0);
  format->parse(input, value, position);
  // Index 0 rejects empty text, whose length is 0 as well. An index short of the length means
  // unread text: "1.5" stops after 1 of 3 characters.
  if (position.getIndex() == 0 || position.getIndex() != input.length()) return std::nullopt;
  status = U_ZERO_ERROR;
  // A number beyond the signed 64-bit range sets a failure status here.
  const int64_t whole = value.getInt64(status);
  if (U_FAILURE(status)) return std::nullopt;
  return whole;
}

}  // namespace riduve

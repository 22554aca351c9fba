/*
 * Takes a voucher code from typed text through a checked offer to a redemption, and words the
 * sentences that describe the offer. A successful check stores the normalised code together with
 * the offer, and confirming redeems that stored code, whatever the field holds by then. A reply
 * carries either a result or an exception; its handler turns this into a stage or a message and
 * then clears the busy flag. Handlers hold the model weakly, so a pending request doesn't keep it
 * alive. The text functions at the end work from their arguments alone.
 */
#include "app/settings/voucher_redemption.h"

#include <cmath>
#include <limits>

#include "app/settings/settings_strings.h"
#include "app/settings/storage_column.h"
#include "shared/foundation/voucher.h"

namespace riduve {

namespace text = strings::settings;

namespace {

RiduveProblem problem(std::string_view title, std::string_view explanation) {
  return {std::string(title), std::string(explanation)};
}

// Rethrowing is how the type inside an exception_ptr is found, and the catch-all keeps other
// errors from escaping. The pointer must not be null, since rethrowing a null one is undefined;
// callers ask only when the reply has no result.
bool isNoGain(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const NativeVoucherNoGain&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::shared_ptr<RiduveRedemption> RiduveRedemption::create(Preview preview, Redeem redeem,
                                                           std::function<void()> attempted, Now clock) {
  // The constructor is private, so make_shared can't reach it. Shared ownership is required,
  // because the reply handlers get hold of the model through weak_from_this().
  return std::shared_ptr<RiduveRedemption>(
      new RiduveRedemption(std::move(preview), std::move(redeem), std::move(attempted), std::move(clock)));
}

RiduveRedemption::RiduveRedemption(Preview preview, Redeem redeem, std::function<void()> attempted, Now clock)
    : preview_(std::move(preview)),
      redeem_(std::move(redeem)),
      attempted_(std::move(attempted)),
      clock_(std::move(clock)) {}

const NativeVoucherOffer* RiduveRedemption::offer() const {
  // The returned pointer points into the current stage, so it must not be kept across a change of
  // stage.
  const auto* offered = std::get_if<Offered>(&stage.get());
  return offered != nullptr ? &offered->offer : nullptr;
}

std::optional<std::string> RiduveRedemption::conversion(const RiduveTextLocale& locale) const {
  const auto* offered = std::get_if<Offered>(&stage.get());
  if (offered == nullptr) return std::nullopt;
  return voucherConversion(offered->offer, offered->at, locale);
}

RiduveRedemption::Problem RiduveRedemption::unavailableProblem(const std::string& normalised) const {
  return unconfirmed_.contains(normalised) ? problem(text::kCodeUsedTitle, text::kCodeUsed)
                                           : problem(text::kCodeUnavailableTitle, text::kCodeUnavailable);
}

void RiduveRedemption::check() {
  if (busy) return;
  message = std::nullopt;
  std::string normalised;
  try {
    // A code that can't be normalised throws here, before busy is set, so the refusal leaves the
    // model ready for another try.
    normalised = NativeEndpoint::normalizedVoucherCode(code.get());
  } catch (...) {
    message = problem(text::kCodeUnavailableTitle, text::kCodeUnavailable);
    return;
  }
  // Set before the request goes out, so that a reply arriving during the call itself still ends
  // with busy cleared.
  busy = true;
  preview_(normalised, [weak = weak_from_this(), normalised](std::optional<NativeVoucherOffer>* result,
                                                             std::exception_ptr error) {
    auto self = weak.lock();
    if (!self) return;
    if (result != nullptr && result->has_value()) {
      // confirm() needs both the code and the offer, so they are stored together. The other
      // branches touch neither, and an offer from an earlier check stays as it was.
      self->checked_ = normalised;
      self->stage = Offered{**result, self->clock_()};
    } else if (result != nullptr) {
      self->message = self->unavailableProblem(normalised);
    } else if (isNoGain(error)) {
      self->message = problem(text::kNoGainTitle, text::kNoGain);
    } else {
      self->message = problem(text::kCheckFailedTitle, text::kCheckFailed);
    }
    self->busy = false;
  });
}

void RiduveRedemption::confirm() {
  // The offer test is needed besides the code: after an unavailable redemption the checked code
  // remains while the stage is back at entering.
  if (busy || !checked_ || offer() == nullptr) return;
  message = std::nullopt;
  busy = true;
  const std::string normalised = *checked_;
  redeem_(normalised, [weak = weak_from_this(), normalised](std::optional<NativeVoucherRedemption>* result,
                                                            std::exception_ptr error) {
    auto self = weak.lock();
    if (!self) return;
    if (result != nullptr && result->has_value()) {
      self->code = std::string();
      self->checked_.reset();
      // A confirmed success settles any earlier uncertain attempt with this code.
      self->unconfirmed_.erase(normalised);
      self->stage = Redeemed{**result};
    } else if (result != nullptr) {
      self->message = self->unavailableProblem(normalised);
      self->stage = Entering{};
    } else if (isNoGain(error)) {
      self->checked_.reset();
      self->message = problem(text::kNoGainTitle, text::kNoGain);
      self->stage = Entering{};
    } else {
      // The service may have applied it: a later "unavailable" for this
      // code is most likely this attempt.
      self->unconfirmed_.insert(normalised);
      // Stage and checked code stay, so the user can confirm the same offer again without a new
      // check.
      self->message = problem(text::kRedeemFailedTitle, text::kRedeemFailed);
    }
    self->busy = false;
    // Runs after busy is cleared, so the callback finds the model idle. An empty callback is
    // allowed.
    if (self->attempted_) self->attempted_();
  });
}

void RiduveRedemption::startOver() {
  if (busy) return;
  // The codes in unconfirmed_ are kept, so a later check still knows about an uncertain attempt.
  checked_.reset();
  message = std::nullopt;
  stage = Entering{};
}

std::string dayText(std::uint64_t days) {
  if (days == 1) return std::string(text::kOneDay);
  return std::to_string(days) + std::string(text::kDaysSuffix);
}

std::string voucherSummary(const NativeVoucherOffer& offer, const RiduveTextLocale& locale) {
  return std::string(text::kSummaryPrefix) + grantSizeText(offer.allowance, locale) + std::string(text::kSummaryFor) +
         dayText(offer.days) + std::string(text::kFullStop);
}

std::optional<std::string> voucherConversion(const NativeVoucherOffer& offer, double now,
                                             const RiduveTextLocale& locale) {
  const std::uint64_t current = offer.current.allowance;
  const std::uint64_t voucher = offer.allowance;
  if (current == 0 || current == voucher) return std::nullopt;
  if (current < voucher) {
    std::uint64_t wholeDays = 0;
    if (offer.after.endsAt) {
      // The end date already includes the voucher's own days, so the time held is the rest: an end
      // 40 days from now with a 30-day voucher leaves 10 days.
      const double days = std::round((*offer.after.endsAt - now) / 86400.0);
      if (days > 0) {
        // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such values
        // become the maximum.
        wholeDays = days >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                   : static_cast<std::uint64_t>(days);
      }
    }
    // The comparison keeps the unsigned subtraction from wrapping when rounding or a past end date
    // gives fewer days than the voucher has.
    const std::uint64_t held = wholeDays >= offer.days ? wholeDays - offer.days : 0;
    return std::string(text::kTimeLeftPrefix) + grantSizeText(current, locale) + std::string(text::kTimeLeftCountsAs) +
           dayText(held) + std::string(text::kOf) + grantSizeText(voucher, locale) + std::string(text::kPlusVoucher) +
           dayText(offer.days) + std::string(text::kFullStop);
  }
  // The product of days and bytes can pass 64 bits while the quotient (below
  // `days`, since the voucher is the smaller size) always fits.
  const auto product = static_cast<unsigned __int128>(offer.days) * voucher;
  // The division drops fractions: 3 days of 100 GB at a current 200 GB are 300 / 200, so 1 day.
  const auto equivalent = static_cast<std::uint64_t>(product / current);
  const std::string days = equivalent == 0 ? std::string(text::kLessThanOneDay) : dayText(equivalent);
  return std::string(text::kLargerSizePrefix) + days + std::string(text::kOf) + grantSizeText(current, locale) +
         std::string(text::kFullStop);
}

}  // namespace riduve

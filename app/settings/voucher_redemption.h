// The model of the "Add storage" section: a voucher code is first checked
// (the service answers with what redeeming would change) and only redeemed
// when the user confirms that offer.
//
// Main actor only. The model reaches the service only through the two
// requests given at creation; each reply must come on the main actor. One
// request at a time: while `busy` is true, check(), confirm() and
// startOver() return without effect. Every outcome that is not a success is
// shown as one fixed problem; nothing is thrown. Codes whose redemption
// ended in an uncertain failure are remembered for the life of the model,
// so that a later "unavailable" answer for them reads "Code already used".
//
// Made with create(); a reply that arrives after the model is gone is
// dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "app/settings/settings_problem.h"
#include "app/settings/settings_reply.h"
#include "app/status/formatting.h"
#include "platform/runtime/observable.h"
#include "shared/account/entitlement_documents.h"

namespace riduve {

class RiduveRedemption final : public ObservableModel, public std::enable_shared_from_this<RiduveRedemption> {
 public:
  using Problem = RiduveProblem;

  struct Offered {
    NativeVoucherOffer offer;
    // When the offer arrived, by the model's clock (seconds since 1970): the
    // moment its conversion sentence counts from, so that the sentence and
    // the offer's dates read as one.
    double at = 0;
    friend bool operator==(const Offered&, const Offered&) = default;
  };
  struct Redeemed {
    NativeVoucherRedemption redemption;
    friend bool operator==(const Redeemed&, const Redeemed&) = default;
  };
  struct Entering {
    friend bool operator==(const Entering&, const Entering&) = default;
  };
  using Stage = std::variant<Offered, Redeemed, Entering>;

  // Both take the normalised code. No offer or no redemption: the service
  // says the code is unavailable. NativeVoucherNoGain: it would add less
  // than a day.
  using Preview = std::function<void(std::string code, SettingsReply<std::optional<NativeVoucherOffer>>)>;
  using Redeem = std::function<void(std::string code, SettingsReply<std::optional<NativeVoucherRedemption>>)>;
  // Now, in seconds since 1970.
  using Now = std::function<double()>;

  // `attempted` runs after every redemption request, whatever its outcome
  // (the storage status reads the account's storage again).
  static std::shared_ptr<RiduveRedemption> create(Preview preview, Redeem redeem, std::function<void()> attempted,
                                                  Now clock);
  RiduveRedemption(const RiduveRedemption&) = delete;
  RiduveRedemption& operator=(const RiduveRedemption&) = delete;

  Published<std::string> code{*this, ""};  // the field's text as typed
  Published<Stage> stage{*this, Entering{}};
  Published<bool> busy{*this, false};
  Published<std::optional<Problem>> message{*this, std::nullopt};

  // The normalised code whose offer is shown, which confirm() redeems.
  const std::optional<std::string>& checked() const { return checked_; }
  const std::set<std::string>& unconfirmed() const { return unconfirmed_; }
  // The offer of the `offered` stage, or nothing.
  const NativeVoucherOffer* offer() const;
  // The conversion sentence of the shown offer, counted from when it
  // arrived; nothing without an offer or a sentence.
  std::optional<std::string> conversion(const RiduveTextLocale& locale = {}) const;

  // Checks `code`; a code that does not normalise is refused without a
  // request.
  void check();
  // Redeems the checked code of the shown offer.
  void confirm();
  // Back to the code field; the typed code stays.
  void startOver();

 private:
  RiduveRedemption(Preview preview, Redeem redeem, std::function<void()> attempted, Now clock);
  Problem unavailableProblem(const std::string& normalised) const;

  Preview preview_;
  Redeem redeem_;
  std::function<void()> attempted_;
  Now clock_;
  std::optional<std::string> checked_;
  std::set<std::string> unconfirmed_;
};

// "1 day", else the count and " days" ("0 days", "2 days").
std::string dayText(std::uint64_t days);

// "This voucher adds <size> for <days>."
std::string voucherSummary(const NativeVoucherOffer& offer, const RiduveTextLocale& locale = {});

// How the voucher and the time left combine when the voucher's size differs
// from the account's (now: seconds since 1970); nothing when the account
// has no storage or the same size.
std::optional<std::string> voucherConversion(const NativeVoucherOffer& offer, double now,
                                             const RiduveTextLocale& locale = {});

}  // namespace riduve

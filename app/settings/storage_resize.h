// The model of the "Change size" section: the account's storage grant (an
// allowance in bytes until an end date) traded for another allowance, so
// that less storage lasts longer and more ends sooner. The computer
// proposes the new grant itself; the service applies it or answers with a
// fresh offer.
//
// Sizes the user chooses are whole gigabytes of 10^9 bytes; this model is
// the only place that turns them into bytes (with its overflow check). Main
// actor only; replies must come on the main actor. One request at a time:
// while `busy` is true, check(), confirm(), recalculate() and close()
// return without effect. Every failure is one fixed problem; nothing is
// thrown. Made with create(); a reply after the model is gone is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/settings/settings_problem.h"
#include "app/settings/settings_reply.h"
#include "app/status/formatting.h"
#include "platform/runtime/observable.h"
#include "shared/account/entitlement_documents.h"

namespace riduve {

class RiduveResize final : public ObservableModel, public std::enable_shared_from_this<RiduveResize> {
 public:
  static constexpr std::uint64_t kGigabyte = 1'000'000'000;
  static constexpr std::int64_t kSecondsPerDay = 86'400;

  struct Editing {
    NativeResizeOffer offer;  // `after` is the grant proposed for `gigabytes`
    friend bool operator==(const Editing&, const Editing&) = default;
  };
  struct Resized {
    NativeStorageGrant grant;
    friend bool operator==(const Resized&, const Resized&) = default;
  };
  struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  using Stage = std::variant<Editing, Resized, Closed>;

  // The account's offer for a size in bytes (always asked with 0).
  using Preview = std::function<void(std::uint64_t allowance, SettingsReply<NativeResizeOffer>)>;
  // Applies the grant (bytes, end in seconds since 1970).
  using Apply = std::function<void(std::uint64_t allowance, double endsAt, SettingsReply<NativeResizeResult>)>;
  // Now, in seconds since 1970.
  using Now = std::function<double()>;

  // `attempted` runs after every apply request, whatever its outcome.
  static std::shared_ptr<RiduveResize> create(Preview preview, Apply apply, std::function<void()> attempted, Now clock);
  RiduveResize(const RiduveResize&) = delete;
  RiduveResize& operator=(const RiduveResize&) = delete;

  Published<std::int64_t> gigabytes{*this, 0};  // the chosen size, unclamped
  Published<Stage> stage{*this, Closed{}};
  Published<bool> busy{*this, false};
  Published<std::optional<RiduveProblem>> message{*this, std::nullopt};

  // Asks for the account's offer and opens the editor with the current
  // size clamped into the bounds.
  void check();
  // The proposed grant for `gigabytes`; the section runs it whenever
  // `gigabytes` changes.
  void recalculate();
  // Applies the proposed grant.
  void confirm();
  void close();

  // The offer of the editing stage, or nothing.
  const NativeResizeOffer* offer() const;
  // Whole gigabytes L…U of an offer whose maximum is neither 0 nor below
  // its minimum.
  std::optional<std::pair<std::int64_t, std::int64_t>> sizeRange() const;

  static std::optional<std::pair<std::int64_t, std::int64_t>> sizeRange(const NativeResizeOffer& offer);
  // The problem of an offer that cannot be used (maximum 0, or below the
  // minimum).
  static RiduveProblem problem(const NativeResizeOffer& offer);
  // The grant the remaining time converts to at `allowance` bytes: the
  // bytes × seconds left stay the same, rounded down to whole days counted
  // from `now`. The current grant, unchanged, when the grant has no end,
  // the allowance is not whole gigabytes, equals the current one or lies
  // outside the offer's bounds, or less than a day would be left.
  static NativeStorageGrant convertedGrant(const NativeResizeOffer& offer, std::uint64_t allowance, double now);

 private:
  RiduveResize(Preview preview, Apply apply, std::function<void()> attempted, Now clock);

  Preview preview_;
  Apply apply_;
  std::function<void()> attempted_;
  Now clock_;
};

// "From <L> GB to <U> GB. …": the lower bound as plain digits, the upper
// with the locale's grouping; both 0 without a range.
std::string sizeRangeDescription(std::optional<std::pair<std::int64_t, std::int64_t>> range,
                                 const RiduveTextLocale& locale = {});

// The whole number a committed size field holds in the locale (its grouping
// accepted), or nothing for any other text, which leaves the size as it was.
std::optional<std::int64_t> parseGigabytes(const std::string& text, const RiduveTextLocale& locale = {});

}  // namespace riduve

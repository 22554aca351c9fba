// The storage plan's entitlement documents and the records kept of them.
//
// A document is the response statement of a control request on the storage
// endpoint, already checked and decoded into its strings by the storage
// client. Elements 0 to 3 are always "riduve-entitlement-v1", the
// production origin, the kind and the binding (the lower-case hex of the
// account id the caller expects); the values follow:
//
//   kind            count  values
//   "storage"         6    allowance, end
//   "offer"          10    voucher bytes, voucher days, current grant, grant after
//   "redeemed"        6    grant after
//   "resize-offer"   10    minimum, maximum, current grant, grant after
//   "resized"         6    grant after
//   "stage"           9    stage name, endsAt, pausesAt, freezesAt, deletesAt
//   "unavailable"     4    (the voucher cannot be used: no record)
//   "no-gain"         4    (redeeming adds nothing: NativeVoucherNoGain)
//
// Numbers are read with the standard conversion of an unsigned 64-bit
// decimal: one or more digits after an optional "+" ("-" only before a
// zero value); amounts are bytes, times whole seconds since 1970.
//
// Failures: a document of another label, origin, kind, binding or element
// count, and a voucher, redemption or applied resize that leaves no storage,
// are protocol faults: NativeFailure validation ("NativeEntitlement", line)
// with the lines below. A number that does not read, a grant whose
// allowance and end are not both zero or both non-zero, a zero voucher
// amount or day count and an unknown stage name are invalidInput. The
// parsers keep no state.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace riduve {

namespace entitlement {
inline constexpr const char* kUnit = "NativeEntitlement";
inline constexpr unsigned kVoucherDocument = 1262;  // offer / redeemed head or count
inline constexpr unsigned kStorageDocument = 1268;
inline constexpr unsigned kOfferLeavesNothing = 1271;
inline constexpr unsigned kRedemptionLeavesNothing = 1272;
inline constexpr unsigned kResizeOfferDocument = 1273;
inline constexpr unsigned kResizeLeavesNothing = 1274;
inline constexpr unsigned kStageDocument = 1275;

// The value of a number text under the standard conversion, or nothing.
std::optional<std::uint64_t> number(std::string_view text);
}  // namespace entitlement

// Redeeming the voucher would not add storage.
class NativeVoucherNoGain : public std::exception {
 public:
  const char* what() const noexcept override { return "voucher adds no storage"; }
};

// `statement` when it is exactly `count` elements of `kind` for `binding`;
// nothing for the four-element "unavailable" answer. Throws
// NativeVoucherNoGain for the four-element "no-gain" answer and validation
// (kVoucherDocument) for anything else.
std::optional<std::vector<std::string>> entitlementStatement(const std::vector<std::string>& statement,
                                                             std::string_view kind, std::size_t count,
                                                             std::string_view binding);

struct NativeStorageGrant {
  std::uint64_t allowance = 0;  // bytes; 0 = no storage
  // When the storage ends, in seconds since 1970 (a double, as dates are
  // kept); absent exactly when allowance is 0.
  std::optional<double> endsAt;

  // A "storage" document (6 elements). Allowance 0 is accepted.
  static NativeStorageGrant fromStatement(const std::vector<std::string>& statement, std::string_view binding);
  // A grant from its two number texts.
  static NativeStorageGrant fromNumbers(std::string_view allowance, std::string_view end);

  friend bool operator==(const NativeStorageGrant&, const NativeStorageGrant&) = default;
};

struct NativeVoucherOffer {
  std::uint64_t allowance = 0;  // bytes the voucher adds
  std::uint64_t days = 0;       // days the voucher adds
  NativeStorageGrant current;
  NativeStorageGrant after;

  // An "offer" document; nothing for "unavailable".
  static std::optional<NativeVoucherOffer> fromStatement(const std::vector<std::string>& statement,
                                                         std::string_view binding);
  friend bool operator==(const NativeVoucherOffer&, const NativeVoucherOffer&) = default;
};

struct NativeVoucherRedemption {
  NativeStorageGrant storage;  // after redemption

  // A "redeemed" document; nothing for "unavailable".
  static std::optional<NativeVoucherRedemption> fromStatement(const std::vector<std::string>& statement,
                                                              std::string_view binding);
  friend bool operator==(const NativeVoucherRedemption&, const NativeVoucherRedemption&) = default;
};

struct NativeResizeOffer {
  std::uint64_t minimum = 0;  // smallest size the account may choose, bytes
  std::uint64_t maximum = 0;  // largest, bytes
  NativeStorageGrant current;
  NativeStorageGrant after;

  // True when the change would give another grant.
  bool changesGrant() const { return !(after == current); }

  // A "resize-offer" document (10 elements). No relation between the values
  // is demanded.
  static NativeResizeOffer fromStatement(const std::vector<std::string>& statement, std::string_view binding);
  friend bool operator==(const NativeResizeOffer&, const NativeResizeOffer&) = default;
};

// The answer to a resize: applied, or refused because the storage changed
// (with the new offer).
struct NativeResizeResult {
  struct Resized {
    NativeStorageGrant grant;
    friend bool operator==(const Resized&, const Resized&) = default;
  };
  struct Changed {
    NativeResizeOffer offer;
    friend bool operator==(const Changed&, const Changed&) = default;
  };
  std::variant<Resized, Changed> value;

  // A "resized" document (6 elements); any other document is read as a
  // "resize-offer" and gives Changed.
  static NativeResizeResult fromStatement(const std::vector<std::string>& statement, std::string_view binding);
  friend bool operator==(const NativeResizeResult&, const NativeResizeResult&) = default;
};

// Where the account stands when its files no longer fit its storage.
struct NativeStorageTimeline {
  enum class Stage { none, ending, readOnly, frozen, deleted };

  Stage stage = Stage::none;
  // Seconds since 1970; 0 = not set.
  std::uint64_t endsAt = 0;
  std::uint64_t pausesAt = 0;
  std::uint64_t freezesAt = 0;
  std::uint64_t deletesAt = 0;

  // deletesAt when the stage is none or deleted and deletesAt is set.
  std::optional<std::uint64_t> deletionTime() const;

  // A "stage" document (9 elements). No relation between stage and times
  // is demanded.
  static NativeStorageTimeline fromStatement(const std::vector<std::string>& statement, std::string_view binding);

  // {"stage": text, "endsAt", "pausesAt", "freezesAt", "deletesAt": numbers}.
  // fromJson requires all five keys and a known stage (invalidInput);
  // other keys are ignored.
  nlohmann::ordered_json toJson() const;
  static NativeStorageTimeline fromJson(const nlohmann::json& json);

  friend bool operator==(const NativeStorageTimeline&, const NativeStorageTimeline&) = default;
};

// "none", "ending", "read-only", "frozen", "deleted".
std::string_view to_string(NativeStorageTimeline::Stage stage);
std::optional<NativeStorageTimeline::Stage> stageFromText(std::string_view text);

}  // namespace riduve

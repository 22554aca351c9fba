/*
 * Turns entitlement statements, already split into strings, into typed records, and converts the
 * storage timeline to and from JSON. Each parser first matches the head and exact element count
 * through isDocument, directly or by way of entitlementStatement, and only then reads values by
 * index. Numbers pass through entitlement::number, and pairs of allowance and end through
 * NativeStorageGrant::fromNumbers, which keeps the two consistent. A wrong document ends in refuse
 * with its own line constant, a malformed value in invalidInput.
 */
#include "shared/account/entitlement_documents.h"

#include <array>

#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/json_fields.h"
#include "shared/foundation/native_failure.h"

namespace riduve {

namespace {

using Statement = std::vector<std::string>;
constexpr std::string_view kLabel = "riduve-entitlement-v1";

// Being noreturn lets entitlementStatement end in this call without a return value.
[[noreturn]] void refuse(unsigned line) { throw NativeFailure::validation(entitlement::kUnit, line); }

// Exactly `count` elements headed by the label, the origin, `kind` and
// `binding`.
bool isDocument(const Statement& statement, std::string_view kind, std::size_t count, std::string_view binding) {
  // The count is compared first, which keeps the indexing of elements 0 to 3 in range, as no
  // caller passes less than 4. Once this holds, a parser may index up to count - 1 without
  // checking again.
  return statement.size() == count && statement[0] == kLabel && statement[1] == NativeProfile::productionOrigin &&
         statement[2] == kind && statement[3] == binding;
}

std::uint64_t value(std::string_view text) {
  auto parsed = entitlement::number(text);
  if (!parsed) throw NativeFailure::invalidInput();
  return *parsed;
}

// Serves both to_string and stageFromText, so a new stage needs one row here and a larger array
// size; without a row it would be written as "none".
constexpr std::array<std::pair<NativeStorageTimeline::Stage, std::string_view>, 5> kStages = {{
    {NativeStorageTimeline::Stage::none, "none"},
    {NativeStorageTimeline::Stage::ending, "ending"},
    {NativeStorageTimeline::Stage::readOnly, "read-only"},
    {NativeStorageTimeline::Stage::frozen, "frozen"},
    {NativeStorageTimeline::Stage::deleted, "deleted"},
}};

}  // namespace

std::optional<std::uint64_t> entitlement::number(std::string_view text) {
  bool negative = false;
  // At most one sign is removed, so "+-5" fails at the digit test and a lone "+" at the empty
  // test.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. The maximum is 18446744073709551615: after
    // 1844674407370955161, a last digit 5 gives a limit of 1844674407370955161 and passes, while 6
    // lowers the limit to 1844674407370955160 and is refused.
    if (result > (UINT64_MAX - digit) / 10) return std::nullopt;
    result = result * 10 + digit;
  }
  // "-0" and "-000" read as 0; "-5" gives nothing instead of wrapping round to a huge value.
  if (negative && result != 0) return std::nullopt;
  return result;
}

std::optional<Statement> entitlementStatement(const Statement& statement, std::string_view kind, std::size_t count,
                                              std::string_view binding) {
  // Both short answers must carry the expected binding as well, so an "unavailable" made out for
  // another account is refused, not taken as an answer.
  if (isDocument(statement, "unavailable", 4, binding)) return std::nullopt;
  if (isDocument(statement, "no-gain", 4, binding)) throw NativeVoucherNoGain();
  if (isDocument(statement, kind, count, binding)) return statement;
  refuse(entitlement::kVoucherDocument);
}

NativeStorageGrant NativeStorageGrant::fromNumbers(std::string_view allowance, std::string_view end) {
  auto bytes = value(allowance);
  auto seconds = value(end);
  // "0" with "0" means no storage; "1000" with "0" or "0" with "1000" is refused, so allowance and
  // endsAt never disagree.
  if ((bytes == 0) != (seconds == 0)) throw NativeFailure::invalidInput();
  NativeStorageGrant grant{bytes, std::nullopt};
  // A double holds whole seconds exactly up to 2^53. A zero allowance leaves endsAt empty, so two
  // empty grants compare equal.
  if (bytes != 0) grant.endsAt = static_cast<double>(seconds);
  return grant;
}

NativeStorageGrant NativeStorageGrant::fromStatement(const Statement& statement, std::string_view binding) {
  if (!isDocument(statement, "storage", 6, binding)) refuse(entitlement::kStorageDocument);
  return fromNumbers(statement[4], statement[5]);
}

std::optional<NativeVoucherOffer> NativeVoucherOffer::fromStatement(const Statement& statement,
                                                                    std::string_view binding) {
  auto document = entitlementStatement(statement, "offer", 10, binding);
  if (!document) return std::nullopt;
  NativeVoucherOffer offer;
  offer.allowance = value((*document)[4]);
  offer.days = value((*document)[5]);
  // A zero here is a bad value, hence invalidInput; an empty `after` below is a protocol fault
  // with its own line. `current` may be empty, as for an account without storage.
  if (offer.allowance == 0 || offer.days == 0) throw NativeFailure::invalidInput();
  offer.current = NativeStorageGrant::fromNumbers((*document)[6], (*document)[7]);
  offer.after = NativeStorageGrant::fromNumbers((*document)[8], (*document)[9]);
  if (offer.after.allowance == 0) refuse(entitlement::kOfferLeavesNothing);
  return offer;
}

std::optional<NativeVoucherRedemption> NativeVoucherRedemption::fromStatement(const Statement& statement,
                                                                              std::string_view binding) {
  auto document = entitlementStatement(statement, "redeemed", 6, binding);
  if (!document) return std::nullopt;
  auto grant = NativeStorageGrant::fromNumbers((*document)[4], (*document)[5]);
  if (grant.allowance == 0) refuse(entitlement::kRedemptionLeavesNothing);
  return NativeVoucherRedemption{grant};
}

NativeResizeOffer NativeResizeOffer::fromStatement(const Statement& statement, std::string_view binding) {
  // Unlike a voucher offer or an applied resize, an empty `after` is accepted here.
  if (!isDocument(statement, "resize-offer", 10, binding)) refuse(entitlement::kResizeOfferDocument);
  NativeResizeOffer offer;
  offer.minimum = value(statement[4]);
  offer.maximum = value(statement[5]);
  offer.current = NativeStorageGrant::fromNumbers(statement[6], statement[7]);
  offer.after = NativeStorageGrant::fromNumbers(statement[8], statement[9]);
  return offer;
}

NativeResizeResult NativeResizeResult::fromStatement(const Statement& statement, std::string_view binding) {
  if (isDocument(statement, "resized", 6, binding)) {
    auto grant = NativeStorageGrant::fromNumbers(statement[4], statement[5]);
    if (grant.allowance == 0) refuse(entitlement::kResizeLeavesNothing);
    return NativeResizeResult{Resized{grant}};
  }
  // Anything but a six-element "resized" lands here, so an unrelated document, or a "resized" of
  // the wrong length, fails with kResizeOfferDocument.
  return NativeResizeResult{Changed{NativeResizeOffer::fromStatement(statement, binding)}};
}

std::string_view to_string(NativeStorageTimeline::Stage stage) {
  for (const auto& [known, text] : kStages) {
    if (known == stage) return text;
  }
  // Reached only for a stage that has no row in kStages.
  return "none";
}

std::optional<NativeStorageTimeline::Stage> stageFromText(std::string_view text) {
  for (const auto& [stage, known] : kStages) {
    if (known == text) return stage;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> NativeStorageTimeline::deletionTime() const {
  // A set deletesAt is held back in the stages ending, readOnly and frozen: frozen with deletesAt
  // 1700000000 gives nothing, deleted with the same time gives 1700000000.
  if ((stage == Stage::none || stage == Stage::deleted) && deletesAt != 0) return deletesAt;
  return std::nullopt;
}

NativeStorageTimeline NativeStorageTimeline::fromStatement(const Statement& statement, std::string_view binding) {
  if (!isDocument(statement, "stage", 9, binding)) refuse(entitlement::kStageDocument);
  auto stage = stageFromText(statement[4]);
  if (!stage) throw NativeFailure::invalidInput();
  // The values fill the fields by position, and all four times share one type, so a swapped pair
  // would still compile.
  return NativeStorageTimeline{*stage, value(statement[5]), value(statement[6]), value(statement[7]),
                               value(statement[8])};
}

nlohmann::ordered_json NativeStorageTimeline::toJson() const {
  // The stage is written as its text, so reordering the enum does not change the meaning of JSON
  // already written. The keys must match those fromJson requires.
  return nlohmann::ordered_json{{"stage", std::string(to_string(stage))},
                                {"endsAt", endsAt},
                                {"pausesAt", pausesAt},
                                {"freezesAt", freezesAt},
                                {"deletesAt", deletesAt}};
}

NativeStorageTimeline NativeStorageTimeline::fromJson(const nlohmann::json& json) {
  // Times that are not set must still be present as 0, which is how toJson writes them.
  auto stage = stageFromText(jsonfield::text(jsonfield::required(json, "stage")));
  if (!stage) throw NativeFailure::invalidInput();
  return NativeStorageTimeline{*stage, jsonfield::unsigned64(jsonfield::required(json, "endsAt")),
                               jsonfield::unsigned64(jsonfield::required(json, "pausesAt")),
                               jsonfield::unsigned64(jsonfield::required(json, "freezesAt")),
                               jsonfield::unsigned64(jsonfield::required(json, "deletesAt"))};
}

}  // namespace riduve

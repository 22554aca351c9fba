/*
 * Hand-built entitlement statements go through the fromStatement parsers, and each answer is
 * compared with a record, with nullopt, or with a particular failure. Two kinds of refusal are
 * kept apart: a document whose header, kind or length is wrong is a validation failure with a unit
 * and line, while a well-shaped document with unusable values is mostly invalidInput. A result
 * that would leave the account without storage is again a validation failure, with a line of its
 * own. The number reader, the deletion time and the timeline's JSON form are tested beside them.
 */
#include "shared/account/entitlement_documents.h"

#include <gtest/gtest.h>

#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using riduve::testing::expectFailure;
using riduve::testing::expectValidation;
using Statement = std::vector<std::string>;
using Kind = NativeFailure::Kind;

// The parsers take the expected binding as their second argument and compare it with the
// document's fourth element. The second text has the same length, so a mismatch is one of content
// alone.
const std::string kBinding(64, 'a');
const std::string kOtherText(64, 'b');

// The four header elements are label, origin, kind and binding, so the value at position i of a
// test lands at element 4 + i. A document without values is exactly four elements long.
Statement document(std::string kind, Statement values, std::string binding = kBinding) {
  Statement out{"riduve-entitlement-v1", std::string(NativeProfile::productionOrigin), std::move(kind), std::move(binding)};
  out.insert(out.end(), values.begin(), values.end());
  return out;
}

// An absent end is nullopt, not 0.0, which is how a grant of nothing is represented.
NativeStorageGrant grant(std::uint64_t allowance, std::optional<double> end) { return {allowance, end}; }

TEST(EntitlementNumbers, ReadWithTheStandardConversion) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // A single leading sign and leading zeros are accepted, blanks and hexadecimal are not. A minus
  // sign passes only for zero: "-0" reads as 0, "-1" as nothing. The largest value that fits ends
  // in 615; one more overflows and gives nullopt instead of wrapping to 0.
  for (auto [text, value] : {Case{"5", 5}, Case{"+5", 5}, Case{"-0", 0}, Case{"007", 7}, Case{"0", 0},
                             Case{"18446744073709551615", UINT64_MAX}, Case{"-1", std::nullopt},
                             Case{" 5", std::nullopt}, Case{"5 ", std::nullopt}, Case{"", std::nullopt},
                             Case{"+", std::nullopt}, Case{"-", std::nullopt}, Case{"++5", std::nullopt},
                             Case{"18446744073709551616", std::nullopt}, Case{"0x5", std::nullopt},
                             Case{"99999999999999999999", std::nullopt}}) {
    EXPECT_EQ(entitlement::number(text), value) << text;
  }
}

TEST(EntitlementDocuments, StorageGrantsNeedAllowanceAndEndTogether) {
  // Zero for both values means no grant, so the end reads as nullopt.
  EXPECT_EQ(NativeStorageGrant::fromStatement(document("storage", {"0", "0"}), kBinding), grant(0, std::nullopt));
  EXPECT_EQ(NativeStorageGrant::fromStatement(document("storage", {"5", "7"}), kBinding), grant(5, 7.0));
  EXPECT_EQ(NativeStorageGrant::fromStatement(document("storage", {"+5", "+7"}), kBinding), grant(5, 7.0));
  // The first two pairs set one half to zero and the other not; the last two hold text that is no
  // unsigned number. The header is right in all four, so the refusal is invalidInput and carries
  // no line.
  for (Statement values : {Statement{"0", "7"}, Statement{"5", "0"}, Statement{"-1", "7"}, Statement{"5", ""}}) {
    expectFailure([&] { NativeStorageGrant::fromStatement(document("storage", values), kBinding); },
                  Kind::invalidInput);
  }
}

TEST(EntitlementDocuments, ForeignOrMisshapenDocumentsAreProtocolFaults) {
  const auto unit = entitlement::kUnit;
  auto storage = document("storage", {"5", "7"});
  auto withLabel = storage;
  withLabel[0] = "riduve-entitlement-v2";
  auto withOrigin = storage;
  withOrigin[1] = "http://127.0.0.1:8793";
  // The entries are wrong, in turn, in binding, in length (five and seven elements instead of
  // six), in kind, in label, in origin, in kind and length together, and by being empty. The empty
  // one requires the parser to check the length before it reads any header element.
  for (const auto& bad : {document("storage", {"5", "7"}, kOtherText), document("storage", {"5"}),
                          document("storage", {"5", "7", "8"}), document("stage", {"5", "7"}), withLabel,
                          withOrigin, document("unavailable", {}), Statement{}}) {
    // The unit and line are the same for every entry, so a caller learns which document was
    // refused but not which element was at fault.
    expectValidation([&] { NativeStorageGrant::fromStatement(bad, kBinding); }, unit,
                     entitlement::kStorageDocument);
  }
  // Only the voucher parsers know "unavailable" as an answer. Here it is just a foreign kind, and
  // the resize result reports it under the resize offer's line because anything it does not
  // recognise is read as an offer.
  expectValidation([&] { NativeResizeOffer::fromStatement(document("unavailable", {}), kBinding); }, unit,
                   entitlement::kResizeOfferDocument);
  expectValidation([&] { NativeResizeResult::fromStatement(document("unavailable", {}), kBinding); }, unit,
                   entitlement::kResizeOfferDocument);
  expectValidation([&] { NativeStorageTimeline::fromStatement(document("unavailable", {}), kBinding); }, unit,
                   entitlement::kStageDocument);
}

TEST(EntitlementDocuments, VoucherAnswers) {
  const Statement offer{"100", "30", "0", "0", "100", "86400"};
  // The six values are two plain numbers followed by two grants of two values each: "0", "0"
  // becomes the empty grant and "100", "86400" the grant of 100 that ends at 86400.
  EXPECT_EQ(NativeVoucherOffer::fromStatement(document("offer", offer), kBinding),
            (NativeVoucherOffer{100, 30, grant(0, std::nullopt), grant(100, 86400.0)}));
  EXPECT_EQ(NativeVoucherRedemption::fromStatement(document("redeemed", {"100", "9"}), kBinding),
            NativeVoucherRedemption{grant(100, 9.0)});

  // "unavailable" is no record when exactly four elements long.
  EXPECT_EQ(NativeVoucherOffer::fromStatement(document("unavailable", {}), kBinding), std::nullopt);
  EXPECT_EQ(NativeVoucherRedemption::fromStatement(document("unavailable", {}), kBinding), std::nullopt);
  // A fifth element stops the document from counting as "unavailable", and it is then refused as a
  // malformed voucher document.
  expectValidation([&] { NativeVoucherOffer::fromStatement(document("unavailable", {"x"}), kBinding); },
                   entitlement::kUnit, entitlement::kVoucherDocument);
  // The binding is checked before "unavailable" is accepted, so an answer to another request
  // cannot pass for a missing voucher.
  expectValidation([&] { NativeVoucherOffer::fromStatement(document("unavailable", {}, kOtherText), kBinding); },
                   entitlement::kUnit, entitlement::kVoucherDocument);
  // No gain is thrown as its own type, which lets a caller tell it from the nullopt of an
  // unavailable voucher.
  EXPECT_THROW(NativeVoucherOffer::fromStatement(document("no-gain", {}), kBinding), NativeVoucherNoGain);
  EXPECT_THROW(NativeVoucherRedemption::fromStatement(document("no-gain", {}), kBinding), NativeVoucherNoGain);
  expectValidation([&] { NativeVoucherRedemption::fromStatement(document("no-gain", {"1"}), kBinding); },
                   entitlement::kUnit, entitlement::kVoucherDocument);
  expectValidation([&] { NativeVoucherRedemption::fromStatement(document("offer", offer), kBinding); },
                   entitlement::kUnit, entitlement::kVoucherDocument);

  // The index counts values, not elements: with(4, ...) changes element 8 of the finished
  // document.
  auto with = [&](std::size_t index, std::string text) {
    auto values = offer;
    values[index] = std::move(text);
    return document("offer", values);
  };
  // Neither of the first two numbers may be zero. The change at index 3 gives the first grant an
  // end of 5 with an allowance of 0, which breaks the rule that both come together.
  expectFailure([&] { NativeVoucherOffer::fromStatement(with(1, "0"), kBinding); }, Kind::invalidInput);
  expectFailure([&] { NativeVoucherOffer::fromStatement(with(0, "0"), kBinding); }, Kind::invalidInput);
  expectFailure([&] { NativeVoucherOffer::fromStatement(with(3, "5"), kBinding); }, Kind::invalidInput);
  // Both halves of the second grant have to become zero, elements 8 and 9. With only one changed,
  // the pair itself would be refused as invalidInput and the check for an offer that leaves
  // nothing would not be reached.
  auto noStorage = with(4, "0");
  noStorage[9] = "0";
  expectValidation([&] { NativeVoucherOffer::fromStatement(noStorage, kBinding); }, entitlement::kUnit,
                   entitlement::kOfferLeavesNothing);
  expectValidation([&] { NativeVoucherRedemption::fromStatement(document("redeemed", {"0", "0"}), kBinding); },
                   entitlement::kUnit, entitlement::kRedemptionLeavesNothing);
}

TEST(EntitlementDocuments, ResizeAnswers) {
  // In order: minimum 10, maximum 1000, then the grants 100 until 50 and 200 until 25.
  const Statement offerValues{"10", "1000", "100", "50", "200", "25"};
  NativeResizeOffer offer{10, 1000, grant(100, 50.0), grant(200, 25.0)};
  EXPECT_EQ(NativeResizeOffer::fromStatement(document("resize-offer", offerValues), kBinding), offer);
  // No relation between minimum, maximum and the grants is demanded.
  EXPECT_EQ(NativeResizeOffer::fromStatement(document("resize-offer", {"9", "1", "0", "0", "0", "0"}), kBinding)
                .minimum,
            9u);
  // A resize may be answered with a new offer instead of a result; the variant then holds Changed
  // with that offer.
  EXPECT_EQ(NativeResizeResult::fromStatement(document("resize-offer", offerValues), kBinding),
            NativeResizeResult{NativeResizeResult::Changed{offer}});
  EXPECT_EQ(NativeResizeResult::fromStatement(document("resized", {"200", "25"}), kBinding),
            NativeResizeResult{NativeResizeResult::Resized{grant(200, 25.0)}});
  expectValidation([&] { NativeResizeResult::fromStatement(document("resized", {"0", "0"}), kBinding); },
                   entitlement::kUnit, entitlement::kResizeLeavesNothing);
  // A "resized" of the wrong length is read as an offer, and refused as one.
  expectValidation([&] { NativeResizeResult::fromStatement(document("resized", {"1", "2", "3"}), kBinding); },
                   entitlement::kUnit, entitlement::kResizeOfferDocument);

  // The two grants are compared as a whole, so a different end counts as a change even when the
  // allowance stays at 5.
  EXPECT_FALSE((NativeResizeOffer{0, 0, grant(0, std::nullopt), grant(0, std::nullopt)}.changesGrant()));
  EXPECT_TRUE((NativeResizeOffer{0, 0, grant(5, 1.0), grant(5, 2.0)}.changesGrant()));
  EXPECT_TRUE((NativeResizeOffer{0, 0, grant(5, 1.0), grant(6, 1.0)}.changesGrant()));
}

TEST(EntitlementDocuments, StageDocumentsAndDeletionTime) {
  using Stage = NativeStorageTimeline::Stage;
  EXPECT_EQ(NativeStorageTimeline::fromStatement(document("stage", {"read-only", "1", "2", "3", "4"}), kBinding),
            (NativeStorageTimeline{Stage::readOnly, 1, 2, 3, 4}));
  // The stage is matched by its exact hyphenated spelling, and an unknown word is invalidInput, as
  // is the unreadable "x" in the next document.
  expectFailure(
      [&] { NativeStorageTimeline::fromStatement(document("stage", {"read_only", "1", "2", "3", "4"}), kBinding); },
      Kind::invalidInput);
  expectFailure(
      [&] { NativeStorageTimeline::fromStatement(document("stage", {"none", "1", "2", "x", "4"}), kBinding); },
      Kind::invalidInput);

  struct Case {
    Stage stage;
    std::uint64_t deletesAt;
    std::optional<std::uint64_t> deletion;
  };
  // Only the stages none and deleted yield a deletion time. Even there a deletesAt of 0 means that
  // no time is set, so it gives nullopt and not 0.
  for (auto [stage, deletesAt, deletion] :
       {Case{Stage::none, 9, 9}, Case{Stage::deleted, 9, 9}, Case{Stage::ending, 9, std::nullopt},
        Case{Stage::readOnly, 9, std::nullopt}, Case{Stage::frozen, 9, std::nullopt},
        Case{Stage::deleted, 0, std::nullopt}, Case{Stage::none, 0, std::nullopt}}) {
    EXPECT_EQ((NativeStorageTimeline{stage, 0, 0, 0, deletesAt}.deletionTime()), deletion)
        << to_string(stage) << " " << deletesAt;
  }
}

TEST(EntitlementDocuments, TimelineJson) {
  auto timeline = NativeStorageTimeline::fromJson(
      nlohmann::json::parse(R"({"stage":"frozen","endsAt":1,"pausesAt":2,"freezesAt":3,"deletesAt":4,"x":0})"));
  EXPECT_EQ(timeline, (NativeStorageTimeline{NativeStorageTimeline::Stage::frozen, 1, 2, 3, 4}));
  // The unknown member "x" was ignored on reading and is not written back. The expected text also
  // fixes the member order, which a plain nlohmann::json object would sort by name.
  EXPECT_EQ(timeline.toJson().dump(), R"({"stage":"frozen","endsAt":1,"pausesAt":2,"freezesAt":3,"deletesAt":4})");
  // In turn: a missing member, the underscore spelling, a negative number, a number given as a
  // string, and an array in place of the object. Unlike the statement reader, which works on text,
  // the JSON reader demands real numbers.
  for (auto text : {R"({"stage":"frozen","endsAt":1,"pausesAt":2,"freezesAt":3})",
                    R"({"stage":"read_only","endsAt":1,"pausesAt":2,"freezesAt":3,"deletesAt":4})",
                    R"({"stage":"none","endsAt":-1,"pausesAt":2,"freezesAt":3,"deletesAt":4})",
                    R"({"stage":"none","endsAt":"1","pausesAt":2,"freezesAt":3,"deletesAt":4})", R"([])"}) {
    expectFailure([&] { NativeStorageTimeline::fromJson(nlohmann::json::parse(text)); }, Kind::invalidInput);
  }
}

}  // namespace
}  // namespace riduve

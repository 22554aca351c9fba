/*
 * Pins the JSON text and the equality of the account records. Most cases build a record, compare
 * its canonicalJson text with a literal, then parse that text and expect fromJson to give back an
 * equal record. The literals fix key names, key order and Base64 spelling, which a round trip
 * alone would miss if writer and reader changed together. Malformed forms must fail as
 * invalidInput.
 */
#include "shared/foundation/account_records.h"

#include <gtest/gtest.h>

#include "shared/foundation/json_writer.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using crypto::Bytes;

// The five trailing empty initializers leave the optionals absent. 0xFF encodes as "/w==", which
// brings a slash into the text: canonicalJson leaves it plain, platformJson escapes it.
NativeCheckpoint genesis() { return {Bytes{1, 2, 3}, Bytes{0xFF}, {}, {}, {}, {}, {}}; }

TEST(NativeCheckpoint, GenesisFormHasOnlyTheTwoFrames) {
  auto checkpoint = genesis();
  auto text = canonicalJson(checkpoint.toJson());
  EXPECT_EQ(text, R"({"authorityFrame":"AQID","catalogFrame":"/w=="})");
  EXPECT_EQ(platformJson(checkpoint.toJson(), JsonKeyOrder::sorted),
            R"({"authorityFrame":"AQID","catalogFrame":"\/w=="})");
  EXPECT_EQ(NativeCheckpoint::fromJson(nlohmann::json::parse(text)), checkpoint);
  EXPECT_TRUE(checkpoint.isGenesis());
}

TEST(NativeCheckpoint, FullFormRoundTripsAndNullMeansAbsent) {
  auto checkpoint = genesis();
  checkpoint.payloadEntry = Bytes{7};
  checkpoint.payloadEntries = BytesMap{{Bytes{1}, Bytes{2}}, {Bytes{3}, Bytes{4}}};
  checkpoint.authorityHistory = std::vector<Bytes>{{1, 2, 3}};
  checkpoint.catalogHistory = std::vector<Bytes>{{9}, {0xFF}};
  // Present but empty: it is written as "" and must not come back as absent, which null or a
  // missing key would mean.
  checkpoint.projection = Bytes{};
  EXPECT_EQ(canonicalJson(checkpoint.toJson()),
            R"({"authorityFrame":"AQID","catalogFrame":"/w==","payloadEntry":"Bw==",)"
            R"("payloadEntries":["AQ==","Ag==","Aw==","BA=="],"authorityHistory":["AQID"],)"
            R"("catalogHistory":["CQ==","/w=="],"projection":""})");
  EXPECT_EQ(NativeCheckpoint::fromJson(nlohmann::json::parse(canonicalJson(checkpoint.toJson()))),
            checkpoint);

  // Null reads as absent, the unknown key "future" is ignored, and the keys stand in another order
  // than toJson writes. The pair for key 3 comes before the one for key 1, yet the map sorts them
  // again.
  auto withNull = nlohmann::json::parse(
      R"({"catalogFrame":"/w==","projection":null,"authorityFrame":"AQID","future":1,
          "payloadEntries":["Aw==","BA==","AQ==","Ag=="]})");
  auto decoded = NativeCheckpoint::fromJson(withNull);
  EXPECT_FALSE(decoded.projection);
  auto expected = genesis();
  expected.payloadEntries = checkpoint.payloadEntries;  // pair order carries no meaning
  EXPECT_EQ(decoded, expected);

  auto reordered = checkpoint;
  reordered.catalogHistory = std::vector<Bytes>{{0xFF}, {9}};
  EXPECT_NE(reordered, checkpoint);
}

TEST(NativeCheckpoint, RefusesMalformedForms) {
  // In turn: a missing catalogFrame, Base64 of three characters where groups of four are needed, a
  // number for a byte string, an array for the object, a payloadEntries key without its value, and
  // a string where a list of frames belongs.
  for (auto text : {R"({"authorityFrame":"AQID"})", R"({"authorityFrame":"AQID","catalogFrame":"AQ="})",
                    R"({"authorityFrame":"AQID","catalogFrame":5})", R"(["AQID"])",
                    R"({"authorityFrame":"AQID","catalogFrame":"","payloadEntries":["AQ=="]})",
                    R"({"authorityFrame":"AQID","catalogFrame":"","authorityHistory":"AQID"})"}) {
    riduve::testing::expectFailure([&] { NativeCheckpoint::fromJson(nlohmann::json::parse(text)); },
                                   NativeFailure::Kind::invalidInput);
  }
}

TEST(NativeConfirmedVersion, SizeIsExactAndTakesPartInEquality) {
  // 18446744073709551615 lies beyond 2^53, up to which a double holds every integer, so a size
  // passing through floating point would come back changed.
  NativeConfirmedVersion version{Bytes{1}, Bytes{2}, Bytes{3}, UINT64_MAX};
  auto text = canonicalJson(version.toJson());
  EXPECT_EQ(text, R"({"fileID":"AQ==","catalogDigest":"Ag==","plaintextDigest":"Aw==","size":18446744073709551615})");
  EXPECT_EQ(NativeConfirmedVersion::fromJson(nlohmann::json::parse(text)), version);
  auto other = version;
  other.size = 5;
  EXPECT_NE(other, version);
  EXPECT_NE(std::hash<NativeConfirmedVersion>{}(other), std::hash<NativeConfirmedVersion>{}(version));
  // A negative, a fractional and a quoted number must each be refused rather than converted.
  for (auto size : {"-1", "1.5", "\"1\""}) {
    auto json = nlohmann::json::parse(text);
    json["size"] = nlohmann::json::parse(size);
    riduve::testing::expectFailure([&] { NativeConfirmedVersion::fromJson(json); },
                                   NativeFailure::Kind::invalidInput);
  }
}

TEST(NativePreparedMutation, RoundTripsWithNestedRecords) {
  NativePreparedMutation mutation;
  mutation.operationID = Bytes{1};
  mutation.predecessor = genesis();
  mutation.candidate = genesis();
  mutation.candidate.projection = Bytes{5};
  mutation.preparePayload = Bytes{2};
  mutation.publicationPayload = Bytes{3};
  mutation.immutableFiles = {"file:///home/a/b%20c.txt"};
  mutation.expectedCollection = nlohmann::json::parse(R"({"entries":[],"pages":[]})");
  auto text = canonicalJson(mutation.toJson());
  EXPECT_EQ(text, R"({"operationID":"AQ==","predecessor":{"authorityFrame":"AQID","catalogFrame":"/w=="},)"
                  R"("candidate":{"authorityFrame":"AQID","catalogFrame":"/w==","projection":"BQ=="},)"
                  R"("preparePayload":"Ag==","publicationPayload":"Aw==",)"
                  R"("immutableFiles":["file:///home/a/b%20c.txt"],"expectedCollection":{"entries":[],"pages":[]}})");
  // With expected unset the text has no such key; the second round trip below covers it when
  // present.
  EXPECT_EQ(NativePreparedMutation::fromJson(nlohmann::json::parse(text)), mutation);
  mutation.expected = NativeConfirmedVersion{Bytes{1}, Bytes{2}, Bytes{3}, 4};
  EXPECT_EQ(NativePreparedMutation::fromJson(nlohmann::json::parse(canonicalJson(mutation.toJson()))),
            mutation);
}

}  // namespace
}  // namespace riduve

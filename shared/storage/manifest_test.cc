// Manifest objects and the check of a payload plan against its manifest.
#include "shared/storage/manifest.h"

#include <gtest/gtest.h>

#include "platform/crypto/sha256.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/test_support.h"
#include "shared/storage/testing/catalog_writer.h"

namespace riduve {
namespace {

using crypto::Bytes;
using Kind = NativeFailure::Kind;
using riduve::testing::encodeManifest;
using riduve::testing::makeVersion;
using riduve::testing::ManifestFields;
using riduve::testing::TestVersion;
using Rows = std::vector<std::array<std::string, 3>>;

// decode refuses all-zero identifiers, so both fills are non-zero. They differ so that swapped
// fileID and versionID fields would fail the first test.
const Bytes kFile(32, 0x0F);
const Bytes kVersion(32, 0x0E);
// Two parts: 8 MiB and the rest.
constexpr std::uint64_t kTwoPartSize = 9'000'000;

// Encodes the fields anew on each call, so edits a test makes to version.manifest beforehand reach
// the decoder.
NativeManifest manifestOf(const TestVersion& version) { return NativeManifest::decode(encodeManifest(version.manifest)); }

TEST(NativeManifest, DecodesWhatThePublisherWrites) {
  const TestVersion version = makeVersion(kFile, kVersion, kTwoPartSize);
  const NativeManifest manifest = manifestOf(version);
  EXPECT_EQ(manifest.fileID, kFile);
  EXPECT_EQ(manifest.versionID, kVersion);
  EXPECT_EQ(manifest.payloadID, version.manifest.payloadID);
  EXPECT_EQ(manifest.size, kTwoPartSize);
  EXPECT_EQ(manifest.layout.prefixLength, 184u);
  EXPECT_EQ(manifest.layout.partLengths.size(), 2u);
  EXPECT_EQ(manifest.digests, version.manifest.digests);
  EXPECT_EQ(manifest.identity, version.manifest.identity);
  // The 150 fixed bytes are 1 version byte, 4 * 32 for the ids and the plan digest, 1 fixed byte,
  // 2 * 8 for the sizes and 2 * 2 for the identity length and part count. The first 2 * 32 is the
  // prefix and plaintext digests, the second the digests of the two parts.
  EXPECT_EQ(encodeManifest(version.manifest).size(), 150u + 2 * 32 + manifest.identity.size() + 2 * 32);
}

TEST(NativeManifest, RefusesEachBrokenField) {
  struct Case {
    const char* name;
    // Edits the fields before they are encoded, so the object stays well formed around the changed
    // value.
    std::function<void(ManifestFields&)> fields;
    std::function<void(Bytes&)> bytes;  // edits the encoded manifest
    Kind kind;
    std::string unit;
    unsigned line;
  };
  const auto field = [](std::function<void(ManifestFields&)> change) { return change; };
  // Most rows change one field of a valid manifest. Flipping 0x20 in an identity byte keeps it
  // below 0x80, so it passes the 306 check and is refused by the payload core instead. The two
  // byte edits end in the reader's own failures: an extra byte is noticed by requireEnd, while a
  // missing one cuts the last part digest short.
  const Case cases[] = {
      {"version 5", field([](auto& f) { f.version = 5; }), {}, Kind::validation, "NativeCollection", 300},
      {"version 7", field([](auto& f) { f.version = 7; }), {}, Kind::validation, "NativeCollection", 300},
      {"fixed byte 0", field([](auto& f) { f.format = 0; }), {}, Kind::validation, "NativeCollection", 302},
      {"fixed byte 2", field([](auto& f) { f.format = 2; }), {}, Kind::validation, "NativeCollection", 302},
      {"sizes of no payload", field([](auto& f) { f.cipherSize += 1'000'000; }), {}, Kind::validation,
       "NativeCollection", 304},
      // The layout is checked before the identity is read.
      {"sizes of no payload and no identity",
       field([](auto& f) { f.cipherSize = 5; f.identity.clear(); }), {}, Kind::validation, "NativeCollection", 304},
      {"identity of 0 bytes", field([](auto& f) { f.identity.clear(); }), {}, Kind::validation, "NativeCollection", 306},
      {"identity of 257 bytes", field([](auto& f) { f.identity.assign(257, 'A'); }), {}, Kind::validation,
       "NativeCollection", 306},
      {"identity byte 0x80", field([](auto& f) { f.identity[20] = '\x80'; }), {}, Kind::validation, "NativeCollection",
       306},
      {"identity the core refuses", field([](auto& f) { f.identity[20] ^= 0x20; }), {}, Kind::invalidInput, "", 0},
      {"one part digest more", field([](auto& f) { f.digests.push_back(Bytes(32, 1)); }), {}, Kind::validation,
       "NativeCollection", 308},
      {"one part digest less", field([](auto& f) { f.digests.pop_back(); }), {}, Kind::validation, "NativeCollection",
       308},
      {"one byte more", {}, [](Bytes& b) { b.push_back(0); }, Kind::validation, "NativeStorageClient", 44},
      {"one byte less", {}, [](Bytes& b) { b.pop_back(); }, Kind::validation, "NativeStorageClient", 39},
      {"all-zero file id", field([](auto& f) { f.fileID.assign(32, 0); }), {}, Kind::validation, "NativeCollection", 310},
      {"all-zero version id", field([](auto& f) { f.versionID.assign(32, 0); }), {}, Kind::validation,
       "NativeCollection", 310},
      {"all-zero payload id", field([](auto& f) { f.payloadID.assign(32, 0); }), {}, Kind::validation,
       "NativeCollection", 310},
  };
  const TestVersion version = makeVersion(kFile, kVersion, kTwoPartSize);
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case starts from its own copy, so an edit does not leak into the next case. Field edits
    // have to come before the encoding and byte edits after it.
    ManifestFields fields = version.manifest;
    if (test.fields) test.fields(fields);
    Bytes encoded = encodeManifest(fields);
    if (test.bytes) test.bytes(encoded);
    riduve::testing::expectFailure([&] { NativeManifest::decode(encoded); }, test.kind, test.unit, test.line);
  }
  // The counterpart of the all-zero id cases: a planDigest of zeros is kept as it is, and could
  // only fail later, when a plan is hashed against it.
  ManifestFields zeroPlan = version.manifest;
  zeroPlan.planDigest.assign(32, 0);
  EXPECT_EQ(NativeManifest::decode(encodeManifest(zeroPlan)).planDigest, Bytes(32, 0));
}

TEST(PayloadPlan, ReturnsThePrefixAndThePartsInRowOrder) {
  const TestVersion version = makeVersion(kFile, kVersion, kTwoPartSize);
  const NativePayloadPlan plan = manifestOf(version).verifyPayloadPlan(version.plan);
  EXPECT_EQ(plan.prefix, version.prefix);
  ASSERT_EQ(plan.parts.size(), 2u);
  // Rows hold hex text while the plan holds raw bytes, so the row's id is decoded before the
  // comparison.
  EXPECT_EQ(plan.parts[0].objectID, NativeProfile::data(version.rows[0][0]));
  EXPECT_EQ(plan.parts[1].digest, version.manifest.digests[1]);
  // A full part is 8 MiB, 8 * 1,048,576 = 8,388,608 bytes. The second part takes what is left of
  // cipherSize, which the sum below confirms.
  EXPECT_EQ(plan.parts[0].length, 8'388'608u);
  EXPECT_EQ(plan.parts[0].length + plan.parts[1].length, version.manifest.cipherSize);
}

// A plan whose rows (or parts text) are changed, with the manifest
// following the plan as written unless the case changes the manifest.
struct PlanCase {
  const char* name;
  // Runs while the version is built, so the plan is written from the changed rows.
  std::function<void(Rows&)> rows;
  // Replaces the whole parts text, for shapes that rows of three strings cannot express.
  std::function<std::optional<std::string>(const Rows&)> partsJson;
  // Runs once the plan is written, so that plan and manifest disagree.
  std::function<void(TestVersion&)> after;
  Kind kind;
  std::string unit;
  unsigned line;
};

TEST(PayloadPlan, RefusesPlansThatDoNotMatchTheManifest) {
  const auto text = [](std::string json) {
    return [json](const Rows&) { return std::optional<std::string>(json); };
  };
  // Starts from the compact JSON of the rows and changes a few characters, leaving the rest of the
  // text as a valid plan has it.
  const auto edited = [](std::function<std::string(std::string)> change) {
    return [change](const Rows& rows) { return std::optional<std::string>(change(rowsJson(rows))); };
  };
  // Sets the decimal length of the first row only; the second row stays valid.
  const auto length = [](std::string value) { return [value](Rows& rows) { rows[0][2] = value; }; };
  // Which failure is expected depends on the order of the checks. Changing payloadID leaves
  // planDigest correct, so the case gets past 320 to 322. The parts text starts with [[" and so
  // index 3 is the first digit of an object id; the escaped slash put there still parses, and the
  // compact-form check reports 324 before any hex is decoded. The length 18446744073709551616 is
  // one more than 64 bits hold, while one less reads and fails only against the layout. Swapped
  // rows fail with 330 because the manifest's digests keep their order.
  const std::vector<PlanCase> cases = {
      {"plan of another digest", {}, {}, [](auto& v) { v.manifest.planDigest[0] ^= 1; }, Kind::validation,
       "NativeCollection", 320},
      {"plan of another payload", {}, {},
       [](auto& v) {
         v.manifest.payloadID[0] ^= 1;
       },
       Kind::validation, "NativeCollection", 322},
      {"parts with a space", {}, edited([](std::string json) { return json.replace(json.find(',') + 1, 0, " "); }),
       {}, Kind::validation, "NativeCollection", 324},
      {"parts with an escaped slash", {}, edited([](std::string json) { return json.replace(3, 1, "\\/"); }), {},
       Kind::validation, "NativeCollection", 324},
      {"parts that are an object", {}, text("{}"), {}, Kind::invalidInput, "", 0},
      {"a row with a number", {}, edited([](std::string json) { return json.replace(2, 1, "1,\""); }),
       {}, Kind::invalidInput, "", 0},
      {"one row fewer than digests", [](Rows& rows) { rows.pop_back(); }, {}, {}, Kind::invalidInput, "", 0},
      {"a prefix of another digest", {}, {}, [](auto& v) { v.manifest.prefixDigest[0] ^= 1; }, Kind::validation,
       "NativeCollection", 326},
      {"a row of two strings", {}, edited([](std::string json) { return json.replace(json.find("\",\"") , 70, ""); }),
       {}, Kind::validation, "NativeCollection", 328},
      {"length +1", length("+1"), {}, {}, Kind::invalidInput, "", 0},
      {"length 01", length("01"), {}, {}, Kind::invalidInput, "", 0},
      {"length -0", length("-0"), {}, {}, Kind::invalidInput, "", 0},
      {"empty length", length(""), {}, {}, Kind::invalidInput, "", 0},
      {"length 2^64", length("18446744073709551616"), {}, {}, Kind::invalidInput, "", 0},
      // Lengths that read pass the row and fail against the layout.
      {"length 0", length("0"), {}, {}, Kind::validation, "NativeCollection", 332},
      {"length 2^64 - 1", length("18446744073709551615"), {}, {}, Kind::validation, "NativeCollection", 332},
      {"upper-case object id", [](Rows& rows) { rows[0][0][0] = 'A'; rows[0][0][1] = 'B'; }, {}, {},
       Kind::validation, "NativeProfile", 103},
      {"short digest", [](Rows& rows) { rows[0][1].resize(62); }, {}, {}, Kind::validation, "NativeProfile", 102},
      {"all-zero object id", [](Rows& rows) { rows[1][0] = std::string(64, '0'); }, {}, {}, Kind::validation,
       "NativeCollection", 330},
      {"one object id twice", [](Rows& rows) { rows[1][0] = rows[0][0]; }, {}, {}, Kind::validation,
       "NativeCollection", 330},
      {"rows swapped", [](Rows& rows) { std::swap(rows[0], rows[1]); }, {}, {}, Kind::validation,
       "NativeCollection", 330},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TestVersion version = makeVersion(kFile, kVersion, kTwoPartSize, test.rows);
    if (test.partsJson) {
      // A case with its own parts text is built twice: the first build supplies the rows that the
      // text is derived from, the second writes the plan with that text and a manifest that
      // follows it. Without the second build the odd text would not be in the plan at all.
      const auto json = test.partsJson(version.rows);
      version = makeVersion(kFile, kVersion, kTwoPartSize, test.rows, json);
    }
    // Has to follow the last build, which would otherwise replace the edited manifest.
    if (test.after) test.after(version);
    const NativeManifest manifest = manifestOf(version);
    riduve::testing::expectFailure([&] { manifest.verifyPayloadPlan(version.plan); }, test.kind, test.unit, test.line);
  }
}

TEST(PayloadPlan, PartsThatDoNotReadAsJsonAreAJsonReadError) {
  // The first text ends inside an array. The second is well-formed JSON, but its exponent is far
  // beyond the largest double, about 1.8e308, so the parser cannot hold the number.
  for (const std::string parts : {"[[\"a\"", "[[170e2771586]]"}) {
    SCOPED_TRACE(parts);
    const TestVersion version = makeVersion(kFile, kVersion, 10, {}, parts);
    EXPECT_THROW(manifestOf(version).verifyPayloadPlan(version.plan), JsonReadError);
  }
}

TEST(PayloadPlan, APrefixOfAnotherLengthIsRefused) {
  TestVersion version = makeVersion(kFile, kVersion, 10);
  // One extra byte makes the prefix longer than the layout's prefixLength. Everything that depends
  // on the prefix is then rebuilt, so that its length is the only thing wrong.
  version.prefix.push_back(0);
  version.plan = riduve::testing::planStatement(version.manifest.payloadID, version.prefix, rowsJson(version.rows));
  const auto digest = crypto::sha256(version.plan);
  // With the old planDigest the check would stop at 320 and not reach the prefix.
  version.manifest.planDigest.assign(digest.begin(), digest.end());
  const auto prefixDigest = crypto::sha256(version.prefix);
  // A wrong prefix digest is also reported as 326, so a stale one here would hide whether the
  // length is checked.
  version.manifest.prefixDigest.assign(prefixDigest.begin(), prefixDigest.end());
  riduve::testing::expectValidation([&] { manifestOf(version).verifyPayloadPlan(version.plan); }, "NativeCollection",
                                    326);
}

}  // namespace
}  // namespace riduve

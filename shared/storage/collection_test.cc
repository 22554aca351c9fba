// The collection model: reference records, the JSON forms (pinned by a
// golden file) and the queries over a collection.
#include "shared/storage/collection.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/fs/testing/build_tree.h"
#include "shared/foundation/json_writer.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/signed_frame.h"
#include "shared/foundation/test_support.h"
#include "shared/storage/testing/catalog_writer.h"

namespace riduve {
namespace {

using crypto::Bytes;
using Kind = NativeFailure::Kind;

// The three 32-byte fields are filled with seed, seed + 1 and seed + 2, so a codec that swapped
// two of them would break equality. The default length of 200 lies inside the range the record
// reader accepts.
NativeObjectReference reference(std::uint8_t type, std::uint8_t seed, std::int64_t length = 200) {
  return NativeObjectReference(type, Bytes(32, seed), Bytes(32, static_cast<std::uint8_t>(seed + 1)), length,
                               Bytes(32, static_cast<std::uint8_t>(seed + 2)));
}

TEST(NativeObjectReference, RecordRulesAtTheirBounds) {
  struct Case {
    std::uint8_t type;
    std::int64_t length;
    bool zeroID;
    bool passes;
  };
  // Types 1 and 6 and lengths 146 and 65536 are the last accepted values; 0, 7, 145 and 65537 lie
  // one step outside. Each refused row breaks a single rule, so no other check can hide a missing
  // one.
  const Case cases[] = {{1, 146, false, true},     {6, 65536, false, true},  {0, 200, false, false},
                        {7, 200, false, false},    {3, 145, false, false},   {3, 65537, false, false},
                        {3, 200, true, false}};
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::Message() << int(test.type) << " " << test.length << " " << test.zeroID);
    NativeObjectReference written = reference(test.type, 9, test.length);
    if (test.zeroID) written.id.assign(32, 0);
    // Writing happens outside the expected failure: typedRecord() must encode even a type of 7 or
    // a zero id without throwing, because the rules are enforced on reading.
    const Bytes record = written.typedRecord();
    ASSERT_EQ(record.size(), NativeObjectReference::typedSize);
    NativeByteReader reader(record);
    if (test.passes) {
      EXPECT_EQ(NativeObjectReference::fromReader(reader, true), written);
      EXPECT_EQ(reader.remaining(), 0u);
    } else {
      riduve::testing::expectValidation([&] { NativeObjectReference::fromReader(reader, true); }, "NativeCollection",
                                        120);
    }
  }
}

TEST(NativeObjectReference, UntypedRecordTakesTypeOneAndTheGivenSecret) {
  // The type has to be 1 here, since reading without a type yields 1 and the comparison below
  // would otherwise fail.
  const NativeObjectReference written = reference(1, 4);
  const Bytes record = written.untypedRecord();
  ASSERT_EQ(record.size(), NativeObjectReference::untypedSize);
  Bytes withMore = record;
  withMore.push_back(0xEE);
  NativeByteReader reader(withMore);
  EXPECT_EQ(NativeObjectReference::fromReader(reader, false, written.secret), written);
  EXPECT_EQ(reader.remaining(), 1u);  // the caller decides whether more may follow

  // The record itself is whole; a secret of 31 bytes instead of 32 is enough to refuse it.
  NativeByteReader shortSecret(record);
  riduve::testing::expectValidation(
      [&] { NativeObjectReference::fromReader(shortSecret, false, Bytes(31, 1)); }, "NativeCollection", 120);
  // Input that ends early is reported under another unit and line than a broken record rule, so
  // the two causes stay distinguishable.
  NativeByteReader truncated(crypto::ByteView(record).first(67));
  riduve::testing::expectValidation([&] { NativeObjectReference::fromReader(truncated, false, written.secret); },
                                    "NativeStorageClient", 39);
}

// A collection with one entry of each kind, two plans, references and a
// page, every byte string fixed.
NativeCollection sample() {
  NativeCollection collection;
  collection.checkpoint.authorityFrame = Bytes{1, 2, 3};
  collection.checkpoint.catalogFrame = Bytes{0xFF};
  // The 0xB0 key is given before 0xA0 on purpose of order: the JSON test expects 0xA0 first, which
  // insertion order could not produce.
  collection.checkpoint.payloadEntries = BytesMap{{Bytes(32, 0xB0), Bytes{'p', '2'}}, {Bytes(32, 0xA0), Bytes{'p', '1'}}};
  collection.checkpoint.projection = Bytes{'O', 'M'};
  NativeRemoteFile file;
  file.version = NativeConfirmedVersion{Bytes(32, 0x11), Bytes(32, 0x12), Bytes(32, 0x13), 70000};
  // Two-byte UTF-8 characters, a slash and quotes put the string escaping of the JSON writer under
  // the golden comparison.
  file.name = "r\xC3\xA9sum\xC3\xA9/\"draft\".txt";
  file.versionID = Bytes(32, 0x14);
  file.parentID = Bytes(32, 0x15);
  file.manifestReference = reference(6, 0x20);
  file.reference = reference(5, 0x30);
  // Bytes of 0xFB encode as "+/v7" repeated, so the golden text also covers the two Base64
  // characters that are neither letters nor digits.
  file.planDigest = Bytes(32, 0xFB);
  collection.entries.push_back(NativeCatalogEntry::file(file));
  collection.entries.push_back(NativeCatalogEntry::folder({Bytes(32, 0x15), Bytes(32, 0x40), "Folder", reference(4, 0x50)}));
  collection.payloadPlans = *collection.checkpoint.payloadEntries;
  collection.metadata = {reference(1, 0x60, 181), reference(3, 0x70, 65536)};
  // The page carries the same reference as the second metadata entry, type 3 with the largest
  // accepted length.
  collection.pages = {NativeCatalogPage{reference(3, 0x70, 65536), Bytes{3, 1, 0, 1}}};
  return collection;
}

// Trailing newlines are stripped because the encoder's output is compared without one. A file that
// cannot be opened gives an empty string, so the comparison fails instead of the read throwing.
std::string golden(const std::string& name) {
  std::ifstream file(riduve::testing::sourceDirectory() / "shared/storage/testdata" / name);
  std::stringstream text;
  text << file.rdbuf();
  std::string content = text.str();
  while (!content.empty() && content.back() == '\n') content.pop_back();
  return content;
}

TEST(NativeCollection, JsonFormIsPinnedAndRoundTrips) {
  const NativeCollection collection = sample();
  const std::string sorted = platformJson(collection.toJson(), JsonKeyOrder::sorted);
  EXPECT_EQ(sorted, golden("collection.json"));
  EXPECT_EQ(NativeCollection::fromJson(nlohmann::json::parse(sorted)), collection);
  // The same collection in declaration order instead of sorted order. Both texts must decode to
  // equal values, so decoding may not depend on the order of keys.
  const std::string asGiven = canonicalJson(collection.toJson());
  EXPECT_EQ(NativeCollection::fromJson(nlohmann::json::parse(asGiven)), collection);
  // The file case keeps the enumeration's form; keys in declaration order.
  EXPECT_EQ(asGiven.find(R"({"checkpoint":{"authorityFrame":"AQID")"), 0u);
  EXPECT_NE(asGiven.find(R"("entries":[{"file":{"_0":{"version":{"fileID":)"), std::string::npos);
  // Unlike a file, a folder has its fields directly under its key, with no "_0" level between.
  EXPECT_NE(asGiven.find(R"({"folder":{"id":)"), std::string::npos);
  EXPECT_NE(asGiven.find(R"("reference":{"type":4,"id":)"), std::string::npos);
  // The plan map alternates keys and values, here in key order.
  EXPECT_NE(asGiven.find(R"("payloadPlans":[")" + std::string("oKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKA=") +
                             R"(","cDE=",")"),
            std::string::npos);
}

TEST(NativeCollection, JsonDecodingRefusesWhatTheEncoderNeverWrites) {
  const nlohmann::json good = nlohmann::json::parse(canonicalJson(sample().toJson()));
  // Only the type mismatch is caught. An exception of another type leaves the lambda and fails the
  // test, and so does a decode that succeeds.
  const auto expectMismatch = [](const nlohmann::json& entry) {
    try {
      NativeCatalogEntry::fromJson(entry);
      ADD_FAILURE() << "decoded " << entry.dump();
    } catch (const NativeJsonTypeMismatch& failure) {
      EXPECT_STREQ(failure.what(), "Invalid number of keys found, expected one.");
    }
  };
  // Two known keys in one entry are ambiguous; a single unknown key, tried next, must be refused
  // with the same message.
  nlohmann::json both = good["entries"][0];
  both["folder"] = good["entries"][1]["folder"];
  expectMismatch(both);
  expectMismatch(nlohmann::json::object({{"other", 1}}));

  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
  };
  // Each change damages one place in a document that otherwise decodes. Dropping one element from
  // the plan list leaves three, so a key has no value; 256 is one above an 8-bit type, and
  // 9223372036854775808 is one above the largest signed 64-bit length.
  const Case cases[] = {
      {"file without _0", [](auto& j) { j["entries"][0]["file"] = j["entries"][0]["file"]["_0"]; }},
      {"missing pages", [](auto& j) { j.erase("pages"); }},
      {"odd plan list", [](auto& j) { j["payloadPlans"].erase(0); }},
      {"reference length as text", [](auto& j) { j["metadata"][0]["length"] = "181"; }},
      {"reference type 256", [](auto& j) { j["metadata"][0]["type"] = 256; }},
      {"reference length above the signed range", [](auto& j) { j["metadata"][0]["length"] = 9223372036854775808u; }},
      {"bytes that are not Base64", [](auto& j) { j["entries"][1]["folder"]["id"] = "not base64"; }},
      {"name that is not text", [](auto& j) { j["entries"][1]["folder"]["name"] = 5; }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A fresh copy for each case keeps one case's damage out of the next.
    nlohmann::json changed = good;
    test.change(changed);
    riduve::testing::expectFailure([&] { NativeCollection::fromJson(changed); }, Kind::invalidInput);
  }
  // Unknown keys are ignored; a negative length is kept as it is.
  nlohmann::json extra = good;
  extra["future"] = true;
  // JSON decoding does not apply the length limits of the binary record, which refuses anything
  // below 146.
  extra["metadata"][0]["length"] = -1;
  EXPECT_EQ(NativeCollection::fromJson(extra).metadata[0].length, -1);
}

TEST(NativeCollection, FilesAndTotalSize) {
  NativeCollection collection = sample();
  NativeRemoteFile second = *collection.entries[0].asFile();
  second.version.size = 5;
  second.name = "second";
  // The entries are now file, folder, file. files() must skip the folder and keep the order, and
  // the total is 70000 + 5.
  collection.entries.push_back(NativeCatalogEntry::file(second));
  const auto files = collection.files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].name, "second");
  EXPECT_EQ(collection.totalSize(), 70005u);

  collection.entries.erase(collection.entries.begin());
  // After the first erase the folder is at index 0 and the second file at index 1, so this leaves
  // the folder alone, which adds nothing to the size.
  collection.entries.erase(collection.entries.begin() + 1);
  EXPECT_TRUE(collection.files().empty());
  EXPECT_EQ(collection.totalSize(), 0u);
  // Both searches must stop at the same position: an empty plan map is written as an empty array,
  // not as an object or null.
  EXPECT_EQ(platformJson(NativeCollection{}.toJson(), JsonKeyOrder::sorted).find(R"("payloadPlans":[])"),
            platformJson(NativeCollection{}.toJson(), JsonKeyOrder::sorted).find("\"payloadPlans\""));
}

TEST(NativeCollection, EqualityComparesEveryFieldInOrder) {
  const NativeCollection base = sample();
  EXPECT_EQ(base, sample());
  NativeCollection reordered = base;
  std::swap(reordered.entries[0], reordered.entries[1]);
  EXPECT_NE(reordered, base);
  NativeCollection otherSecret = base;
  // One flipped bit in the last byte of a nested secret must be noticed, so equality has to reach
  // through the entry into its reference.
  std::get<NativeCatalogEntry::Folder>(otherSecret.entries[1].value).reference.secret[31] ^= 1;
  EXPECT_NE(otherSecret, base);
  NativeCollection otherPlan = base;
  // Only payloadPlans changes; the equal map inside the checkpoint stays as it was, so the plans
  // must be compared on their own.
  otherPlan.payloadPlans.begin()->second.push_back('!');
  EXPECT_NE(otherPlan, base);
}

TEST(NativeCollection, AccountIDIsEmptyForAnUnreadableCatalogFrame) {
  riduve::testing::CatalogWriter writer;
  writer.writeTree({}, {});
  NativeCollection collection;
  collection.checkpoint = writer.checkpoint();
  EXPECT_EQ(collection.accountID(), writer.access().identity.account);

  // A frame cut to 64 bytes can no longer be read, and accountID() must answer with an empty value
  // instead of throwing.
  collection.checkpoint.catalogFrame.resize(64);
  EXPECT_TRUE(collection.accountID().empty());

  // Element 3 in upper-case hex is no account id.
  riduve::testing::CatalogWriter upper;
  upper.writeTree({}, {});
  collection.checkpoint = upper.checkpoint([](auto& elements) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (auto& c : elements[3]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  EXPECT_TRUE(collection.accountID().empty());
}

TEST(NativeCatalogEntry, SortsByIdentifierStably) {
  const auto folder = [](Bytes id, std::string name) {
    return NativeCatalogEntry::folder({std::move(id), Bytes(32, 0), std::move(name), reference(4, 1)});
  };
  // Identifiers compare as unsigned bytes with a prefix first: {1} before {1, 0}, then {2}, and
  // {0xFF} last. The two entries with {1} keep their given order, c before e, which gives "cebad".
  std::vector<NativeCatalogEntry> entries = {folder({2}, "a"), folder({1, 0}, "b"), folder({1}, "c"),
                                             folder({0xFF}, "d"), folder({1}, "e")};
  NativeCatalogEntry::sortByIdentifier(entries);
  std::string order;
  for (const auto& entry : entries) order += entry.name();
  EXPECT_EQ(order, "cebad");
}

}  // namespace
}  // namespace riduve

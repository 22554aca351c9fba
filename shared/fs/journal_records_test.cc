/*
 * Checks that a journal state's JSON text is stable: goldenState() builds a state in code,
 * goldenText() reads the stored text, and encode() and decode() must carry one to the other
 * without changing a byte. The encoder's cached path, which reuses entry texts, the catalog's text
 * or the whole previous text, is held to the bytes of a plain encode() after each edit. Other
 * tests alter the golden JSON or text and expect either the same state or a particular exception
 * type. Many tests address golden entries by position (0 the folder, 1 the file with everything
 * set, 2 the empty file), so that order is part of the fixture.
 */
#include "shared/fs/journal_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <unordered_set>

#include "platform/fs/testing/build_tree.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"

namespace riduve {
namespace {

using crypto::Bytes;
using Entry = NativeFSJournalRecords::Entry;
using RecordState = NativeFSJournalRecords::State;
using Upload = NativeFSJournalRecords::Upload;
// A double cannot hold this value: 18446744073709551615 would round to 18446744073709551616. Any
// step that carried an identifier through floating point would therefore show up in the round
// trip.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

Bytes filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

// Neighbouring seeds go to the three byte fields, so reference(0x40) has id 0x40, digest 0x41 and
// secret 0x42, each repeated 32 times. Swapped fields then change the encoded text. Callers keep
// their seeds at least three apart, so that two references share no bytes.
NativeObjectReference reference(std::uint8_t seed) {
  NativeObjectReference ref;
  ref.type = 3;
  ref.id = filled(32, seed);
  ref.digest = filled(32, seed + 1);
  ref.length = 4096;
  ref.secret = filled(32, seed + 2);
  return ref;
}

// Uses six consecutive byte values: checkpoint(0x10) covers 0x10 to 0x15. The golden state's three
// checkpoints start at 0x10, 0x20 and 0x30, so one written in another's place cannot pass
// unnoticed.
NativeCheckpoint checkpoint(std::uint8_t seed) {
  NativeCheckpoint point;
  point.authorityFrame = filled(8, seed);
  point.catalogFrame = filled(8, seed + 1);
  point.payloadEntry = filled(4, seed + 2);
  point.payloadEntries = BytesMap{{filled(32, seed + 3), filled(5, seed + 4)}};
  point.projection = filled(6, seed + 5);
  return point;
}

// Serves both as a catalog entry and as the remote file of a journal entry, so the two must agree.
// Its parentID of 0xAA bytes is the identifier of the golden state's "Photos" folder.
NativeRemoteFile recordRemoteFile() {
  NativeRemoteFile file;
  file.version = {filled(32, 0xF1), filled(32, 0xF2), filled(32, 0xF3), kMax};
  file.name = "report/v1.txt";
  file.versionID = filled(32, 0xF4);
  file.parentID = filled(32, 0xAA);
  file.manifestReference = reference(0x40);
  file.reference = reference(0x50);
  file.planDigest = filled(32, 0xF5);
  return file;
}

// A state with every optional both present (somewhere) and absent
// (elsewhere), the largest identifiers and sizes, and nested records.
RecordState goldenState() {
  // Changing any value here changes the encoded bytes, so the stored golden text has to change
  // with it.
  RecordState state;
  state.run = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  state.collection.checkpoint = checkpoint(0x10);
  state.collection.entries.push_back(NativeCatalogEntry::file(recordRemoteFile()));
  state.collection.entries.push_back(
      NativeCatalogEntry::folder({filled(32, 0xAA), filled(32, 0xAB), "Photos", reference(0x60)}));
  state.collection.payloadPlans = BytesMap{{filled(32, 0x70), filled(9, 0x71)}};
  state.collection.metadata = {reference(0x80)};
  state.collection.pages = {NativeCatalogPage{reference(0x90), filled(12, 0x91)}};

  // This entry leaves file and content unset, which the test for left-out keys relies on. Its id 3
  // is the parentID of the next entry.
  Entry folder;
  folder.id = 3;
  folder.name = "Photos";
  folder.linked = true;
  folder.mode = 0755;
  folder.modified = 787000000.25;
  folder.parentID = 2;
  folder.folderID = filled(32, 0xAA);
  state.entries.push_back(folder);

  Entry published;
  published.id = kMax - 1;
  published.name = "report/v1.txt";
  published.file = recordRemoteFile();
  // kMax >> 1 is 9223372036854775807, the largest signed 64-bit value. The entry's own size is set
  // to the same number.
  published.content = NativeFSContentSnapshot{kMax >> 1, filled(32, 0xC0)};
  published.size = kMax >> 1;
  published.generation = kMax;
  published.linked = true;
  published.immutable = true;
  published.mode = std::numeric_limits<std::uint32_t>::max();
  published.modified = -0.1;
  // The empty value must survive as an attribute that is present with no bytes, distinct from one
  // that is missing.
  published.xattrs = {{"com.example.tag", Bytes{0x00, 0xFF}}, {"a", Bytes{}}};
  published.parentID = 3;
  published.staleOpen = true;
  published.replacementRetirement = true;
  state.entries.push_back(published);

  Entry empty;
  empty.id = 4;
  // The two escaped bytes are the UTF-8 form of a single accented letter, so the text also covers
  // a name outside ASCII.
  empty.name = "caf\xC3\xA9";
  // No root at all, as opposed to an empty one: this content is written as {"size":0}.
  empty.content = NativeFSContentSnapshot{0, std::nullopt};
  empty.mode = 0644;
  // The sum is 0.30000000000000004, not 0.3, and takes all 17 significant digits to read back as
  // the same double.
  empty.modified = 0.1 + 0.2;
  state.entries.push_back(empty);

  state.nextID = kMax;
  NativePreparedMutation mutation;
  mutation.operationID = filled(16, 0xD0);
  mutation.predecessor = checkpoint(0x20);
  mutation.candidate = checkpoint(0x30);
  mutation.preparePayload = filled(3, 0xD1);
  mutation.publicationPayload = filled(3, 0xD2);
  mutation.immutableFiles = {"file:///tmp/a%20b"};
  mutation.expected = recordRemoteFile().version;
  // Passing the collection through text gives the JSON value the number types the parser chooses,
  // as in a decoded state. It has to come after the collection is filled in, since later changes
  // to it would not reach this copy.
  mutation.expectedCollection = nlohmann::json::parse(state.collection.toJson().dump());
  state.prepared = mutation;
  // Only the middle value is kMax, which the round-trip test expects as the generation; kMax - 1
  // is the id of the published entry.
  state.upload = Upload{kMax - 1, kMax, kMax - 1};
  state.conflictCopies = std::numeric_limits<std::int64_t>::max();

  state.access.identity.account = filled(32, 0xE0);
  state.access.identity.recoverySigningPublic = filled(32, 0xE1);
  state.access.identity.recoveryWrappingPublic = filled(32, 0xE2);
  state.access.deviceSigning = crypto::SecretBytes(filled(32, 0xE3));
  state.access.deviceWrapping = crypto::SecretBytes(filled(32, 0xE4));
  state.access.epoch = kMax;
  state.access.epochKey = crypto::SecretBytes(filled(32, 0xE5));
  state.access.rootDirectoryID = filled(32, 0xAB);
  state.access.journalKey = crypto::SecretBytes(filled(32, 0xE6));
  state.deletions = {{"fskit/5", "old.txt", "pending-1", true}, {"fskit/6", "b", "local", false}};
  return state;
}

// Trailing newlines are dropped because encode() ends without one. A file that cannot be opened
// yields an empty string here, not an error, which is why the round-trip test first asserts that
// the text is not empty.
std::string goldenText() {
  std::ifstream in(riduve::testing::sourceDirectory() / "shared/fs/testdata/journal_state.json");
  std::stringstream text;
  text << in.rdbuf();
  auto out = text.str();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Works in both directions: the state built in code must encode to the stored text, and the stored
// text must decode and encode to itself. Comparing the decoded members as well catches a value
// that the text carries but decoding assigns wrongly.
TEST(JournalRecords, GoldenStateRoundTripsByteForByte) {
  auto golden = goldenText();
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(goldenState().encode(), golden);
  auto decoded = RecordState::decode(golden);
  EXPECT_EQ(decoded.encode(), golden);
  EXPECT_EQ(decoded.entries, goldenState().entries);
  EXPECT_EQ(decoded.entries[1].generation, kMax);
  EXPECT_EQ(decoded.upload->generation, kMax);
  EXPECT_EQ(decoded.collection, goldenState().collection);
  EXPECT_TRUE(decoded.access == goldenState().access);
  EXPECT_EQ(decoded.deletions, goldenState().deletions);
}

// Encoding with the texts of earlier entries must give encode()'s bytes
// whatever changed in between, names that look like the state's own
// members included.
TEST(JournalRecords, EncodingWithKeptEntryTextsGivesTheSameBytes) {
  RecordState state = goldenState();
  RecordState::EntryTexts texts;
  // Plain encode() is the yardstick. The call with texts gets no list of changed entries, so it
  // has to notice edits by itself, and the size check shows that the texts of removed entries are
  // dropped. Each step starts from the texts the previous one left, so the order of the steps
  // matters.
  const auto same = [&](const char* step) {
    const crypto::SecretText plain = state.encode();
    EXPECT_EQ(state.encode(texts), plain) << step;
    EXPECT_EQ(texts.size(), state.entries.size()) << step;
    EXPECT_EQ(RecordState::decode(plain).entries, state.entries) << step;
  };
  same("first, nothing kept");
  same("unchanged");
  // The quotes, brackets and backslash imitate the start and end of the entries array. An encoder
  // that found its place by searching for such a pattern without regard to escaping would cut the
  // text here.
  state.entries[2].name = "\"entries\":\"entries x\"],\"x\":[\\/";
  same("a name with JSON syntax in it");
  state.entries[1].xattrs["new"] = Bytes{1, 2, 3};
  same("an attribute added");
  Entry added = state.entries[2];
  added.id = 99;
  // Every older entry moves up one position, so a kept text matched by index alone would land on
  // the wrong entry.
  state.entries.insert(state.entries.begin(), added);
  same("an entry added in front");
  // After the insertion in front, index 2 is the published file, formerly at index 1.
  state.entries.erase(state.entries.begin() + 2);
  same("an entry removed");
  state.entries.clear();
  same("no entries");
  state.entries.push_back(added);
  state.prepared.reset();
  state.upload.reset();
  same("an entry again, optional members gone");
  state.collection = goldenState().collection;
  // Drops the folder from the state's own catalog, while the prepared attempt restored below still
  // expects both entries; the two collections must not share one text.
  state.collection.entries.pop_back();
  same("another catalog");
  state.prepared = goldenState().prepared;
  same("an attempt prepared again");
}

// A caller that vouches for what it changed and hands back the text it
// got last gets encode()'s bytes, whichever entries changed, moved, came
// or went, and whatever changed in front of the entries.
TEST(JournalRecords, EncodingOnThePreviousTextGivesTheSameBytes) {
  RecordState state = goldenState();
  // Adds ids 10 to 15, making nine entries, so that the edits below have a real middle with
  // unchanged neighbours on both sides.
  for (std::uint64_t id = 10; id < 16; ++id) {
    Entry more = state.entries[2];
    more.id = id;
    more.name = "more " + std::to_string(id);
    state.entries.push_back(more);
  }
  // An edit below takes its id from nextID++. Starting from kMax, the counter would wrap to 0.
  state.nextID = 100;
  struct Step {
    const char* what;
    // Returns the ids of entries that are new or whose contents changed. Entries that were only
    // moved or removed are not reported, so the encoder must see that from the entry list itself.
    std::function<std::unordered_set<std::uint64_t>(RecordState&)> edit;
  };
  // The steps run in order on one state, so the indexes in each depend on the edits before it.
  const Step steps[] = {
      {"nothing", [](RecordState&) { return std::unordered_set<std::uint64_t>{}; }},
      {"the first entry",
       [](RecordState& s) {
         s.entries[0].modified = 818875157.25;
         return std::unordered_set<std::uint64_t>{s.entries[0].id};
       }},
      {"one in the middle, longer",
       [](RecordState& s) {
         s.entries[4].name = "a much longer name than before";
         return std::unordered_set<std::uint64_t>{s.entries[4].id};
       }},
      {"the last one",
       [](RecordState& s) {
         s.entries.back().size = 12345;
         s.entries.back().content = NativeFSContentSnapshot{12345, filled(32, 0x2F)};
         return std::unordered_set<std::uint64_t>{s.entries.back().id};
       }},
      {"one appended",
       [](RecordState& s) {
         Entry added = s.entries.back();
         // A new entry counts as changed: its id is returned although no earlier text exists for
         // it.
         added.id = s.nextID++;
         added.name = "appended";
         s.entries.push_back(added);
         return std::unordered_set<std::uint64_t>{added.id};
       }},
      {"the last one gone",
       [](RecordState& s) {
         s.entries.pop_back();
         return std::unordered_set<std::uint64_t>{};
       }},
      {"one in front moved to the end",
       [](RecordState& s) {
         // Takes the entry at index 1 to the end and shifts the others down; the folder at index 0
         // stays. The ids then run 3, 4, 10 to 15, kMax - 1.
         std::rotate(s.entries.begin() + 1, s.entries.begin() + 2, s.entries.end());
         return std::unordered_set<std::uint64_t>{};
       }},
      {"a member in front of the entries",
       [](RecordState& s) {
         // The number shrinks from 19 digits to one, so everything behind it moves forward by 18
         // bytes and offsets taken from the previous text no longer fit. An entry changes in the
         // same step, so both adjustments are needed at once.
         s.conflictCopies = 7;
         s.entries[3].mode = 0600;
         return std::unordered_set<std::uint64_t>{s.entries[3].id};
       }},
      {"all gone", [](RecordState& s) {
         s.entries.clear();
         return std::unordered_set<std::uint64_t>{};
       }},
  };
  RecordState::EntryTexts texts;
  crypto::SecretText previous = state.encode(texts);
  for (const auto& step : steps) {
    const auto changed = step.edit(state);
    // The previous text must be the one produced together with the present contents of texts. That
    // is why the first encode outside the loop fills both, and each round hands its result on to
    // the next.
    crypto::SecretText text = state.encode(texts, &changed, previous);
    EXPECT_EQ(text, state.encode()) << step.what;
    EXPECT_EQ(texts.size(), state.entries.size()) << step.what;
    previous = std::move(text);
  }
}

// A caller that vouches for what it changed gets the kept texts of the
// catalog and the attempt without their being encoded again, and a caller
// that does not gets those of the state it passes.
TEST(JournalRecords, KeptCatalogAndAttemptTextsServeOnlyAVouchingCaller) {
  RecordState state = goldenState();
  ASSERT_TRUE(state.prepared.has_value());
  RecordState::EntryTexts texts;
  ASSERT_EQ(state.encode(texts), state.encode());

  state.entries[0].name = "Pictures";
  // This set only speaks for entries. Passing it also vouches that the catalog and the prepared
  // attempt are unchanged, which holds for the first call below.
  const std::unordered_set<std::uint64_t> touched{state.entries[0].id};
  EXPECT_EQ(state.encode(texts, &touched), state.encode());

  // Vouching falsely for a catalog shows that the kept text was taken.
  const RecordState before = state;
  state.collection.entries.clear();
  state.prepared->operationID = filled(16, 0x5A);
  // The entries are the same as in before, so the outcome can only equal its bytes if the catalog
  // and the attempt came from the kept texts. The next call does not vouch and must return to the
  // state's real contents.
  EXPECT_EQ(state.encode(texts, &touched), before.encode());
  EXPECT_EQ(state.encode(texts), state.encode());
  state.prepared.reset();
  EXPECT_EQ(state.encode(texts), state.encode());
  // Encoding without an attempt also has to forget its kept text, or a stale attempt would remain
  // stored beside the state.
  EXPECT_FALSE(texts.prepared.has_value());
}

TEST(JournalRecords, OptionalKeysAreLeftOutWhenAbsent) {
  auto json = nlohmann::json::parse(goldenState().encode());
  const auto& folder = json["entries"][0];
  EXPECT_FALSE(folder.contains("file"));
  EXPECT_FALSE(folder.contains("content"));
  EXPECT_TRUE(folder.contains("folderID"));
  const auto& empty = json["entries"][2];
  EXPECT_EQ(empty["content"], nlohmann::json::parse(R"({"size":0})"));
  EXPECT_FALSE(empty.contains("folderID"));
  EXPECT_FALSE(json["entries"][1].contains("swappedWith"));

  // A file that took another's record names the entry holding its own.
  auto swapped = goldenState();
  // No golden entry has the id kMax, so this also shows that decoding accepts the number without
  // looking for the entry it names.
  swapped.entries[1].swappedWith = kMax;
  const auto swappedText = swapped.encode();
  EXPECT_EQ(nlohmann::json::parse(swappedText)["entries"][1]["swappedWith"], kMax);
  EXPECT_EQ(RecordState::decode(swappedText).entries, swapped.entries);

  auto idle = goldenState();
  idle.prepared.reset();
  idle.upload.reset();
  auto text = idle.encode();
  EXPECT_EQ(text.find("\"prepared\""), std::string::npos);
  EXPECT_EQ(text.find("\"upload\""), std::string::npos);
  // Searches the whole text, not just the values: a fixture name or a stretch of Base64 containing
  // these four letters would fail here too.
  EXPECT_EQ(text.find("null"), std::string::npos);
}

TEST(JournalRecords, DecodingRefusesWrongShapes) {
  const auto golden = nlohmann::json::parse(goldenText());
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
  };
  // The numeric cases sit one step past each limit: 18446744073709551616 is 2^64, 4294967296 is
  // 2^32 and 9223372036854775808 is 2^63, while the golden state itself holds the largest accepted
  // mode and conflictCopies. The single character "A" carries only 6 bits, too few for a byte of
  // Base64. The swappedWith case adds a key the golden text lacks: an optional member may be
  // absent, but not malformed.
  const Case cases[] = {
      {"missing staleOpen", [](auto& j) { j["entries"][0].erase("staleOpen"); }},
      {"missing replacementRetirement", [](auto& j) { j["entries"][1].erase("replacementRetirement"); }},
      {"missing nextID", [](auto& j) { j.erase("nextID"); }},
      {"missing deletion version", [](auto& j) { j["deletions"][0].erase("version"); }},
      {"missing upload owner", [](auto& j) { j["upload"].erase("owner"); }},
      {"linked as a number", [](auto& j) { j["entries"][0]["linked"] = 1; }},
      {"name as a number", [](auto& j) { j["entries"][0]["name"] = 7; }},
      {"entries as an object", [](auto& j) { j["entries"] = nlohmann::json::object(); }},
      {"modified as text", [](auto& j) { j["entries"][0]["modified"] = "0"; }},
      {"id as a fraction", [](auto& j) { j["entries"][0]["id"] = 3.5; }},
      {"negative size", [](auto& j) { j["entries"][0]["size"] = -1; }},
      {"id beyond 64 bits", [](auto& j) { j["entries"][0]["id"] = nlohmann::json::parse("18446744073709551616"); }},
      {"mode beyond 32 bits", [](auto& j) { j["entries"][0]["mode"] = 4294967296ull; }},
      {"conflictCopies beyond signed 64 bits", [](auto& j) { j["conflictCopies"] = 9223372036854775808ull; }},
      {"bad Base64 folderID", [](auto& j) { j["entries"][0]["folderID"] = "not base64!"; }},
      {"bad Base64 xattr", [](auto& j) { j["entries"][1]["xattrs"]["a"] = "A"; }},
      {"lower-case run", [](auto& j) { j["run"] = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"; }},
      {"run not a UUID", [](auto& j) { j["run"] = "E621E1F8C36C495A93FC0C247A3E6E5F"; }},
      {"beginning as text", [](auto& j) { j["entries"][1]["content"]["beginning"] = "7"; }},
      {"negative beginning", [](auto& j) { j["entries"][1]["content"]["beginning"] = -1; }},
      {"swappedWith as text", [](auto& j) { j["entries"][1]["swappedWith"] = "7"; }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that a refusal comes from this one edit and not from an
    // earlier one.
    auto json = golden;
    c.edit(json);
    EXPECT_THROW(RecordState::fromJson(json), NativeFailure) << c.name;
  }
}

TEST(JournalRecords, DeeplyNestedValuesAreRefusedBeforeTheyAreBuilt) {
  // The prepared mutation copies its expected collection, whatever it
  // holds, recursively: 20,000 levels would end the process there.
  auto json = nlohmann::json::parse(goldenText());
  // A short marker is swapped for the brackets once the text exists. Building the nested value
  // first would make this test recurse just as deeply when dumping it. The replaced length of 6 is
  // the four letters and their quotes.
  json["prepared"]["expectedCollection"] = "deep";
  std::string text = json.dump();
  text.replace(text.find("\"deep\""), 6, std::string(20'000, '[') + std::string(20'000, ']'));
  EXPECT_THROW(RecordState::decode(text), JsonReadError);
}

TEST(JournalRecords, KeysReadTheSameWhereverTheTextPutsThem) {
  auto json = nlohmann::json::parse(goldenText());
  // "////" is valid Base64 for three 0xFF bytes, and its slashes can be written with or without a
  // backslash in JSON, which the cases below need.
  json["access"]["journalKey"] = "////";
  const auto plain = RecordState::fromJson(json);
  const std::string text = json.dump();
  // Replaces the first match only. If the pattern is missing, replace() throws std::out_of_range,
  // so a case cannot quietly test unedited text.
  const auto edited = [&](std::string_view from, std::string_view to) {
    std::string out = text;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  const struct {
    const char* name;
    std::string text;
  } same[] = {
      {"as the plain writer puts them", text},
      {"with \"/\" escaped", edited("\"////\"", "\"\\/\\/\\/\\/\"")},
      {"after an earlier member of the same name", edited("\"journalKey\"", "\"journalKey\":\"AAAA\",\"journalKey\"")},
      {"under an escaped name", edited("\"epochKey\"", "\"epoch\\u004bey\"")},
  };
  for (const auto& c : same) EXPECT_TRUE(RecordState::decode(c.text).access == plain.access) << c.name;

  // What the parser refuses in an earlier member of the same name is
  // refused as the parser refuses it, though the later member replaces it.
  for (const std::string odd : {"\xff\xfe", "\x01", "\\ud800", "\\x41"}) {
    // The four samples are invalid UTF-8, a raw control character, a lone surrogate and an escape
    // JSON does not have. The member that follows is valid, so only a decoder that checks the
    // discarded one will refuse.
    const std::string repeated = edited("\"journalKey\"", "\"journalKey\":\"" + odd + "\",\"journalKey\"");
    EXPECT_THROW(readJson(repeated), JsonReadError) << odd;
    EXPECT_THROW(RecordState::decode(repeated), JsonReadError) << odd;
  }

  // These are well-formed JSON but not a usable key, so the refusal is the NativeFailure of a
  // wrong shape and not the JsonReadError of unreadable text.
  for (const nlohmann::json& bad : {nlohmann::json("not Base64!"), nlohmann::json(7), nlohmann::json("é")}) {
    auto refused = json;
    refused["access"]["epochKey"] = bad;
    EXPECT_THROW(RecordState::decode(refused.dump()), NativeFailure) << bad;
  }
}

// Unknown members are dropped, not carried along: encoding the decoded state gives the golden text
// without them, so rewriting a journal loses them.
TEST(JournalRecords, UnknownKeysAreIgnored) {
  auto json = nlohmann::json::parse(goldenText());
  json["later"] = 1;
  json["entries"][0]["later"] = "x";
  EXPECT_EQ(RecordState::fromJson(json).encode(), goldenText());
}

TEST(JournalRecords, EntryEqualityTakesEveryField) {
  auto a = goldenState().entries[1];
  EXPECT_EQ(a, goldenState().entries[1]);
  auto later = a;
  // Moves -0.1 by the smallest step a double allows. Equality must be exact; a tolerance would
  // treat the two times as the same.
  later.modified = std::nextafter(a.modified, 1.0);
  EXPECT_NE(a, later);
  auto attribute = a;
  attribute.xattrs["a"] = Bytes{1};
  EXPECT_NE(a, attribute);
  EXPECT_TRUE(a.hasLocalContent());
  EXPECT_FALSE(a.isFolder());
  EXPECT_TRUE(goldenState().entries[0].isFolder());
}

// Unfinished content keeps where the beginning of what was written ends;
// a record written before it was kept (without the key) is whole, as is
// finished content whatever it records.
TEST(JournalRecords, UnfinishedContentKeepsWhereItsBeginningEnds) {
  const auto decoded = [](const char* text) { return NativeFSContentSnapshot::fromJson(nlohmann::json::parse(text)); };
  const auto unfinished = decoded(R"({"size":100,"unfinished":true,"beginning":40})");
  EXPECT_EQ(unfinished.beginning, 40u);
  EXPECT_EQ(unfinished.beginningEnd(), 40u);
  EXPECT_EQ(NativeFSContentSnapshot::fromJson(unfinished.toJson()), unfinished);
  EXPECT_EQ(decoded(R"({"size":100,"unfinished":true})").beginningEnd(), 100u);
  // A beginning past the end is cut to the size: 400 in content of 100 gives 100.
  EXPECT_EQ(decoded(R"({"size":100,"unfinished":true,"beginning":400})").beginningEnd(), 100u);
  // Without the unfinished mark the recorded 40 has no effect, and the whole size counts.
  EXPECT_EQ(decoded(R"({"size":100,"beginning":40})").beginningEnd(), 100u);
  EXPECT_FALSE(decoded(R"({"size":100})").toJson().contains("beginning"));
}

TEST(JournalRecords, SnapshotsCompareSizeAndRoot) {
  NativeFSContentSnapshot empty{0, std::nullopt};
  EXPECT_EQ(empty, (NativeFSContentSnapshot{0, std::nullopt}));
  // Both sizes are 0, so only the presence of a root tells these apart.
  EXPECT_NE(empty, (NativeFSContentSnapshot{0, filled(32, 1)}));
}

// A time with a fraction is stored with 17 significant digits, so times
// of one magnitude take one length; each reads back as exactly itself.
TEST(JournalRecords, TimesKeepOneLengthAndReadBackExactly) {
  struct Case {
    double seconds;
    const char* text;
  };
  // The shortest digits that identify the double are padded with zeros to 17: 818875157.5 has ten,
  // so seven zeros follow. Leading zeros do not count, which makes 0.00012 longer than the rest.
  // The fourth case ends in 40 because 818875157.3333334 is already enough to name that double.
  const Case cases[] = {
      {818875157.5, "818875157.50000000"},
      {818875157.79091, "818875157.79091000"},
      {818875157.123456789, "818875157.12345680"},
      {818875157.0 + 1.0 / 3.0, "818875157.33333340"},
      {-0.1, "-0.10000000000000000"},
      {0.30000000000000004, "0.30000000000000004"},
      {1.5, "1.5000000000000000"},
      {0.00012, "0.00012000000000000000"},
      // Left as the writer puts them: whole seconds, and exponents.
      {818875157.0, "818875157"},
      {0.0, "0"},
      {-3.0, "-3"},
      {1e-7, "1e-07"},
      {1e300, "1e+300"},
  };
  for (const auto& c : cases) {
    RecordState state = goldenState();
    state.entries[0].modified = c.seconds;
    const crypto::SecretText text = state.encode();
    // The closing comma makes the match cover the whole number; without it "818875157" would also
    // be found at the front of a longer one.
    EXPECT_NE(std::string_view(text).find("\"modified\":" + std::string(c.text) + ","), std::string_view::npos)
        << c.text;
    RecordState::EntryTexts texts;
    // The path that keeps entry texts must format times just as the plain one does.
    EXPECT_EQ(state.encode(texts), text) << c.text;
    EXPECT_EQ(RecordState::decode(text).entries[0].modified, c.seconds) << c.text;
  }
}

// A copied state must own its entries and its access, keys included; tests above edit such copies
// and still compare against the original.
TEST(JournalRecords, CopiesAreIndependent) {
  auto state = goldenState();
  auto copy = state;
  copy.entries[0].name = "x";
  copy.access.epoch = 1;
  EXPECT_EQ(state.entries[0].name, "Photos");
  EXPECT_EQ(state.access.epoch, kMax);
}

// 978307200 is the Unix time of midnight UTC on 1 January 2001. The second check, 1500
// milliseconds later, shows that fractions are kept and not cut to whole seconds.
TEST(JournalRecords, ReferenceSecondsCountFrom2001) {
  using namespace std::chrono;
  EXPECT_EQ(referenceSeconds(system_clock::time_point(seconds(978307200))), 0.0);
  EXPECT_EQ(referenceSeconds(system_clock::time_point(milliseconds(978307201500))), 1.5);
}

}  // namespace
}  // namespace riduve

/*
 * Exercises the sign-out record, the removal receipts, the request gate built on them and the file
 * URL text the records store paths in. A typical case builds a record in a chosen phase, writes it
 * to a fresh temporary directory, then checks what loading, the gate and the credential check make
 * of it. The state the calls share is the files in that directory, so a later call sees what an
 * earlier one left. Damaged input is put there as raw text, and failures are matched by kind, or
 * by unit and number.
 */
#include "shared/account/sign_out.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "platform/http/testing/loopback_stub.h"
#include "shared/account/testing/chain_builder.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/json_writer.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using riduve::testing::ChainBuilder;
using riduve::testing::expectFailure;
using riduve::testing::expectValidation;
using Kind = NativeFailure::Kind;
using Phase = NativeSignOutRecord::Phase;
constexpr const char* kSignOutUnit = NativeSignOut::kUnit;

class SignOut : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/riduve-signout-XXXXXX";
    // mkdtemp fills in the pattern in place, which is why it is a writable array. A fatal failure
    // here makes gtest skip the test body, so no test runs with an empty dir_.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    builder_.create(device_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The same seed gives the same keys on every call. Seed 2 is the device the chain was created
  // with and the one record() names; seed 3 stands for other credentials of the same account.
  NativeDeviceAccess access(std::uint8_t seed) const {
    auto device = builder_.device(seed);
    NativeDeviceAccess out;
    out.identity = builder_.identity();
    out.deviceSigning = device.signing.copy();
    out.deviceWrapping = device.wrapping.copy();
    return out;
  }
  // Draws a new archiveID on each call, so two records made here never share a receipt name even
  // when all else is equal.
  NativeSignOutRecord record(Phase phase) const {
    NativeSignOutRecord out;
    out.identity = builder_.identity();
    out.deviceID = access(2).deviceID();
    out.checkpoint = builder_.checkpoint();
    out.archiveID = Uuid::random();
    out.phase = phase;
    return out;
  }
  // Bypasses writeRecord and its checks, and truncates what was there. The stream is a temporary,
  // so the text is flushed and closed before the next statement reads it.
  void writeText(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  // Sorted because directory iteration has no defined order. Listing the whole directory also
  // exposes a temporary file left behind by a write.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must stay declared before device_, whose initializer calls it; members are initialized in
  // declaration order.
  ChainBuilder builder_{1, ChainBuilder::Options{false}};
  riduve::testing::TestDevice device_ = builder_.device(2);
  fs::path dir_;
};

TEST_F(SignOut, WithoutARecordEverythingPasses) {
  EXPECT_EQ(NativeSignOut::loadRecord(dir_), std::nullopt);
  NativeSignOut::requireNoSignOutInProgress(dir_);
  NativeSignOut::requireNotSignedOut(access(2), dir_);
  NativeSignOut::requestGate()(dir_);
  // A receipt belongs to a sign-out, so with no record there is nothing to attach it to and the
  // call is refused.
  expectFailure([&] { NativeSignOut::recordRemoval(std::nullopt, dir_); }, Kind::unavailable);
}

TEST_F(SignOut, RecordsRoundTripAndAreReplacedWhole) {
  auto first = record(Phase::disconnecting);
  first.finderRoot = "/home/u/Riduve Files";
  first.preservedLocations = {"/home/u/kept 1", "/tmp/ä%"};
  NativeSignOut::writeRecord(first, dir_);
  EXPECT_EQ(NativeSignOut::loadRecord(dir_), first);
  auto json = nlohmann::json::parse(NativeProfile::readFile(dir_ / "sign-out.json", 1 << 20));
  EXPECT_EQ(json["finderRoot"], "file:///home/u/Riduve%20Files");
  // Non-ASCII characters are escaped byte by byte: ä is C3 A4 in UTF-8 and the percent sign is 25,
  // giving %C3%A4%25.
  EXPECT_EQ(json["preservedLocations"][1], "file:///tmp/%C3%A4%25");
  EXPECT_EQ(json["archiveID"], first.archiveID.text());
  EXPECT_EQ(json["phase"], "disconnecting");

  auto second = first;
  second.finderRoot.reset();
  second.phase = Phase::complete;
  NativeSignOut::writeRecord(second, dir_);
  EXPECT_EQ(NativeSignOut::loadRecord(dir_), second);
  // An unset finderRoot is left out of the JSON altogether, and the key of the earlier record does
  // not survive the rewrite.
  EXPECT_FALSE(nlohmann::json::parse(NativeProfile::readFile(dir_ / "sign-out.json", 1 << 20)).contains("finderRoot"));
  EXPECT_EQ(names(), std::vector<std::string>{"sign-out.json"});
}

TEST_F(SignOut, AnUnfinishedRecordBlocksEveryRequestAndTheCredentials) {
  for (auto phase : {Phase::disconnecting, Phase::domainRemoved}) {
    NativeSignOut::writeRecord(record(phase), dir_);
    expectValidation([&] { NativeSignOut::requireNoSignOutInProgress(dir_); }, kSignOutUnit,
                     NativeSignOut::kSignOutInProgress);
    expectValidation([&] { NativeSignOut::requestGate()(dir_); }, kSignOutUnit, NativeSignOut::kSignOutInProgress);
    expectValidation([&] { NativeSignOut::requireNotSignedOut(access(2), dir_); }, kSignOutUnit, NativeSignOut::kSignedOut);
    // Until the record is complete, even credentials it does not name are refused; the device only
    // matters afterwards.
    expectValidation([&] { NativeSignOut::requireNotSignedOut(access(3), dir_); }, kSignOutUnit, NativeSignOut::kSignedOut);
  }
}

TEST_F(SignOut, ACompletedRecordRefusesOnlyTheCredentialsThatSignedOut) {
  NativeSignOut::writeRecord(record(Phase::complete), dir_);
  NativeSignOut::requireNoSignOutInProgress(dir_);
  expectValidation([&] { NativeSignOut::requireNotSignedOut(access(2), dir_); }, kSignOutUnit, NativeSignOut::kSignedOut);
  NativeSignOut::requireNotSignedOut(access(3), dir_);
}

TEST_F(SignOut, TheGateReadsOnlyThePhaseAndADamagedRecordBlocks) {
  writeText("sign-out.json", R"({"phase":"complete"})");
  NativeSignOut::requireNoSignOutInProgress(dir_);
  expectFailure([&] { NativeSignOut::loadRecord(dir_); }, Kind::invalidInput);
  // Unlike the gate, the credential check needs the whole record, so a phase alone fails even for
  // a device that never signed out.
  expectFailure([&] { NativeSignOut::requireNotSignedOut(access(3), dir_); }, Kind::invalidInput);

  // In turn: wrong case, wrong type, missing key, not an object, empty file, cut-off JSON. None
  // may count as "no record", which would let requests through.
  for (auto text : {R"({"phase":"Complete"})", R"({"phase":1})", R"({})", R"([])", "", "{\"phase\":\"complete\""}) {
    writeText("sign-out.json", text);
    expectFailure([&] { NativeSignOut::requireNoSignOutInProgress(dir_); }, Kind::invalidInput);
  }
  fs::remove(dir_ / "sign-out.json");
  // The target does not exist. If the link were followed, the record would look absent and the
  // gate would open.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "sign-out.json");
  expectValidation([&] { NativeSignOut::requireNoSignOutInProgress(dir_); }, "NativeProfile", 146);
  fs::remove(dir_ / "sign-out.json");
  fs::create_directory(dir_ / "sign-out.json");
  expectValidation([&] { NativeSignOut::requireNoSignOutInProgress(dir_); }, "NativeProfile", 148);
}

TEST_F(SignOut, LoadingChecksKeysIdentityDeviceAndCheckpoint) {
  auto write = [&](const nlohmann::ordered_json& json) {
    writeText("sign-out.json", platformJson(json, JsonKeyOrder::asGiven));
  };
  auto json = record(Phase::complete).toJson();
  json.erase("preservedLocations");
  write(json);
  expectFailure([&] { NativeSignOut::loadRecord(dir_); }, Kind::invalidInput);

  // Each round changes one key of a fresh valid record, so the failure comes from that key. The
  // URLs cover a foreign scheme, a cut-off escape and an encoded NUL; the last case is a string
  // where an array belongs.
  for (auto [key, value] : std::vector<std::pair<std::string, nlohmann::ordered_json>>{
           {"phase", "done"}, {"archiveID", "not-a-uuid"}, {"finderRoot", "https://x/y"},
           {"finderRoot", "file:///a%2"}, {"finderRoot", "file:///a%00b"}, {"preservedLocations", "file:///a"}}) {
    auto changed = record(Phase::complete).toJson();
    changed[key] = value;
    write(changed);
    expectFailure([&] { NativeSignOut::loadRecord(dir_); }, Kind::invalidInput) ;
  }

  auto shortID = record(Phase::complete);
  shortID.deviceID.pop_back();
  // writeRecord accepts the short ID; the length is checked on loading.
  NativeSignOut::writeRecord(shortID, dir_);
  expectValidation([&] { NativeSignOut::loadRecord(dir_); }, kSignOutUnit, NativeSignOut::kDeviceIDLength);

  // The checkpoint comes from a chain built with seed 9 while the identity stays that of seed 1,
  // so both parts are well formed but do not belong together.
  auto foreign = record(Phase::complete);
  ChainBuilder other(9, ChainBuilder::Options{false});
  other.create(other.device(2));
  foreign.checkpoint = other.checkpoint();
  NativeSignOut::writeRecord(foreign, dir_);
  EXPECT_ANY_THROW(NativeSignOut::loadRecord(dir_));
  EXPECT_ANY_THROW(NativeSignOut::requireNotSignedOut(access(3), dir_));
  // The gate still passes: it reads the phase only.
  NativeSignOut::requireNoSignOutInProgress(dir_);

  auto badIdentity = record(Phase::complete);
  badIdentity.identity.account[0] ^= 1;
  NativeSignOut::writeRecord(badIdentity, dir_);
  expectValidation([&] { NativeSignOut::loadRecord(dir_); }, "NativeAccount", 55);
}

TEST_F(SignOut, TheRecordSizeLimitIsExact) {
  // Measures the record with the path "/", then pads it with one-byte letters that need no
  // escaping. If the base were 700 bytes and total 1000, 300 letters would be added. total must
  // not be below the base, or the unsigned subtraction wraps.
  auto sized = [&](std::size_t total) {
    auto out = record(Phase::complete);
    out.preservedLocations = {"/"};
    auto base = platformJson(out.toJson(), JsonKeyOrder::asGiven).size();
    out.preservedLocations = {"/" + std::string(total - base, 'a')};
    return out;
  };
  auto largest = sized(NativeSignOut::kMaxRecordBytes);
  NativeSignOut::writeRecord(largest, dir_);
  EXPECT_EQ(fs::file_size(dir_ / "sign-out.json"), NativeSignOut::kMaxRecordBytes);
  EXPECT_EQ(NativeSignOut::loadRecord(dir_), largest);
  expectValidation([&] { NativeSignOut::writeRecord(sized(NativeSignOut::kMaxRecordBytes + 1), dir_); }, kSignOutUnit,
                   NativeSignOut::kRecordTooLarge);
  // The oversized write failed without touching the stored record.
  EXPECT_EQ(NativeSignOut::loadRecord(dir_), largest);
  EXPECT_EQ(names(), std::vector<std::string>{"sign-out.json"});

  // Blanks are not valid JSON either, but the size is refused first, hence a validation failure
  // and not invalidInput.
  writeText("sign-out.json", std::string(NativeSignOut::kMaxRecordBytes + 1, ' '));
  expectValidation([&] { NativeSignOut::loadRecord(dir_); }, "NativeProfile", 148);
  expectValidation([&] { NativeSignOut::requireNoSignOutInProgress(dir_); }, "NativeProfile", 148);
}

TEST_F(SignOut, AFailedRenameKeepsThePreviousRecordAndLeavesNoTemporary) {
  auto first = record(Phase::disconnecting);
  NativeSignOut::writeRecord(first, dir_);
  // A record name that a rename cannot replace.
  fs::remove(dir_ / "sign-out.json");
  // A file cannot be renamed over a directory, so the write gets as far as the rename and fails
  // there.
  fs::create_directory(dir_ / "sign-out.json");
  std::ofstream(dir_ / "sign-out.json" / "x") << "x";
  expectValidation([&] { NativeSignOut::writeRecord(first, dir_); }, kSignOutUnit, NativeSignOut::kRecordRename);
  EXPECT_EQ(names(), std::vector<std::string>{"sign-out.json"});
}

TEST_F(SignOut, RemovalReceiptsAreWrittenOnceInTheDisconnectingPhase) {
  auto disconnecting = record(Phase::disconnecting);
  NativeSignOut::writeRecord(disconnecting, dir_);
  NativeSignOut::recordRemoval(std::nullopt, dir_);
  auto name = NativeSignOut::receiptName(disconnecting.archiveID);
  EXPECT_EQ(name, "removal-" + disconnecting.archiveID.text() + ".json");
  auto bytes = NativeProfile::readFile(dir_ / name, 100);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "{}");
  // An empty receipt still says the volume was removed, with no files kept; a missing receipt
  // loads as nullopt.
  EXPECT_EQ(NativeSignOut::loadRemoval(disconnecting.archiveID, dir_), NativeRemovalReceipt{});

  try {
    NativeSignOut::recordRemoval(fs::path("/kept"), dir_);
    ADD_FAILURE() << "a second receipt was written";
  } catch (const PosixError& error) {
    EXPECT_EQ(error.errnoValue(), EEXIST);
  }
  EXPECT_EQ(NativeProfile::readFile(dir_ / name, 100), bytes);

  // The new record has its own archiveID, so its receipt name is free although the first receipt
  // is still there.
  auto located = record(Phase::disconnecting);
  NativeSignOut::writeRecord(located, dir_);
  NativeSignOut::recordRemoval(fs::path("/home/u/kept files"), dir_);
  EXPECT_EQ(NativeSignOut::loadRemoval(located.archiveID, dir_), NativeRemovalReceipt{fs::path("/home/u/kept files")});
  EXPECT_EQ(NativeSignOut::loadRemoval(Uuid::random(), dir_), std::nullopt);

  for (auto phase : {Phase::domainRemoved, Phase::complete}) {
    // The fresh archiveID has no receipt yet, so the refusal comes from the phase and not from an
    // existing file.
    NativeSignOut::writeRecord(record(phase), dir_);
    expectFailure([&] { NativeSignOut::recordRemoval(std::nullopt, dir_); }, Kind::unavailable);
  }
  writeText(NativeSignOut::receiptName(located.archiveID), std::string(NativeSignOut::kMaxReceiptBytes + 1, ' '));
  expectValidation([&] { NativeSignOut::loadRemoval(located.archiveID, dir_); }, "NativeProfile", 148);
}

TEST_F(SignOut, TheTransportRefusesAccountAnswersWhileASignOutIsUnfinished) {
  riduve::testing::LoopbackStub stub;
  ManualClock clock;
  // One transport serves all three sends; the gate reads the record again for each, so a phase
  // change takes effect without building a new one.
  NativeSignedHTTP http(*Url::parse(stub.origin()), dir_, NativeSignOut::requestGate(), clock);
  HttpRequest request;
  request.url = stub.url("native/account");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = {'{', '}'};
  auto send = [&] {
    stub.enqueue(riduve::testing::StubAnswer::ok("{}"));
    return http.send(request, "native/account", NativeSignedHTTP::Traffic::account, "application/json", 100,
                     std::nullopt, false);
  };
  EXPECT_TRUE(send());
  NativeSignOut::writeRecord(record(Phase::disconnecting), dir_);
  expectValidation([&] { send(); }, kSignOutUnit, NativeSignOut::kSignOutInProgress);
  NativeSignOut::writeRecord(record(Phase::complete), dir_);
  EXPECT_TRUE(send());
}

TEST(FileURL, EncodesAndDecodesAbsolutePaths) {
  EXPECT_EQ(fileURLText("/a b/c?d#e"), "file:///a%20b/c%3Fd%23e");
  EXPECT_EQ(pathOfFileURL("file:///a%20b/c%3fd"), fs::path("/a b/c?d"));
  EXPECT_EQ(pathOfFileURL("file://localhost/x"), fs::path("/x"));
  // Among these are a host other than localhost, an unescaped space, a query, an escape that is
  // not hexadecimal and one cut short. Lower-case hex digits, as above, are accepted.
  for (auto bad : {"", "/a", "file:/a", "file://host/a", "file:///a b", "file:///a?q", "file:///%zz", "file:///%2",
                   "http:///a"}) {
    expectFailure([&] { pathOfFileURL(bad); }, Kind::invalidInput);
  }
}

}  // namespace
}  // namespace riduve

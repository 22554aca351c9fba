// End-to-end: the account operations against the development service (its
// localProof mode on a free port).
#include "shared/storage/account_operations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/crypto/aead.h"
#include "platform/fs/testing/build_tree.h"
#include "platform/runtime/task.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/test_support.h"
#include "shared/storage/testing/storage_service.h"

namespace riduve {
namespace {

using riduve::testing::expectFailure;
using riduve::testing::expectValidation;
using riduve::testing::StorageService;
using riduve::testing::wallSeconds;
using Kind = NativeFailure::Kind;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kOrigin{NativeProfile::productionOrigin};
constexpr std::uint64_t kDay = 86400;
// A decimal gigabyte, 10^9 bytes rather than 2^30, so an allowance of 2 * kGigabyte goes out as
// the digits 2000000000.
constexpr std::uint64_t kGigabyte = 1000000000;

WallTime wallTime(std::uint64_t seconds) { return WallTime(std::chrono::seconds(seconds)); }

// Fixture that pairs one development service with operations using that service's account. With no
// clock given, waits are recorded and can be read back through service_.clock().sleeps(). The log
// is drained in the constructor so that each test counts only its own requests.
class AccountOperationsTest : public ::testing::Test {
 protected:
  // On the service's skipping clock, or on `clock`.
  explicit AccountOperationsTest(Clock* clock = nullptr)
      : service_(clock), operations_(operationsFor(service_.account().access())) {
    service_.takeStorageLog();
  }

  // The keys are copied into shared ownership before `access` is moved into the result; the other
  // order would copy from a moved-from value. The closure goes into a std::function, which must be
  // copyable, so it holds a shared pointer, and copies of the operations share the same keys. The
  // client is captured by reference, so service_ must outlive the result.
  NativeAccountOperations operationsFor(NativeDeviceAccess access) {
    auto keys = std::make_shared<const NativeDeviceAccess>(access.copy());
    NativeAccountClient& client = service_.client();
    return NativeAccountOperations(std::move(access), service_.genesis(), [keys, &client] {
      return NativeAccountOperations::makeStorageClient(client, *keys);
    });
  }

  std::string account() const { return service_.accountHex(); }
  std::filesystem::path entitlementDirectory() const { return service_.installation().directory() / "entitlement"; }

  // `end` is in whole seconds since 1970. A grant of 0 bytes ending at 0 reads back equal to a
  // default NativeStorageGrant, which the voucher tests use as their starting point.
  void grant(std::uint64_t allowance, std::uint64_t end) {
    service_.control("/dev/grant", {{"account", account()}, {"allowance", allowance}, {"end", end}});
  }
  void voucher(const std::string& code, std::uint64_t bytes, std::uint64_t days) {
    service_.control("/dev/voucher", {{"code", code}, {"bytes", bytes}, {"days", days}});
  }
  // The body of each request sent since the last call, as the service read it.
  std::vector<std::vector<std::string>> sentBodies() {
    // Taking the log empties it, so index 0 means the first request since the previous drain, not
    // since the test began. An entry without a body becomes an empty list and still counts in the
    // size.
    std::vector<std::vector<std::string>> out;
    for (const auto& entry : service_.takeStorageLog()) out.push_back(entry.value("body", std::vector<std::string>{}));
    return out;
  }
  std::vector<std::string> sentActions() {
    std::vector<std::string> out;
    for (const auto& body : sentBodies()) out.push_back(body.size() > 2 ? body[2] : "");
    return out;
  }
  // The answer's element `element` replaced by `value` for the next request
  // of `purpose`, which takes effect.
  void spoil(const std::string& purpose, int element, const std::string& value) {
    // Elements count from 0: 2 is the answer's kind and 3 its account id. The fault covers one
    // matching request, so later requests of the same purpose get their true answers.
    service_.fault({{"purpose", purpose}}, 1, {{"applyThen", "replace"}, {"element", element}, {"value", value}});
  }

  // Declared before operations_ because members are built in this order and operations_ is
  // initialised from the service's account; it is also destroyed last, after the closure that
  // refers to its client. Being mutable lets const helpers such as account() call it.
  mutable StorageService service_;
  NativeAccountOperations operations_;
};

// ---- Entitlements ----

TEST_F(AccountOperationsTest, StatusAndResizePreviewSendTheirBodiesAndReadTheGrant) {
  const std::uint64_t end = wallSeconds() + 30 * kDay;
  grant(kGigabyte, end);

  const auto status = operations_.entitlement("status", {});
  EXPECT_EQ(NativeStorageGrant::fromStatement(status, operations_.binding()),
            (NativeStorageGrant{kGigabyte, static_cast<double>(end)}));
  // An allowance of 0 asks for no change, so the offer's `after` must equal its `current`.
  const auto offer = operations_.previewResize(0);
  EXPECT_EQ(offer.current, (NativeStorageGrant{kGigabyte, static_cast<double>(end)}));
  EXPECT_EQ(offer.after, offer.current);
  EXPECT_GT(offer.maximum, offer.minimum);
  // "status" has no fields, so its body ends at the account id. The resize preview sends its 0 as
  // a decimal string and does not leave it out.
  EXPECT_EQ(sentBodies(), (std::vector<std::vector<std::string>>{
                              {"riduve-entitlement-v1", kOrigin, "status", account()},
                              {"riduve-entitlement-v1", kOrigin, "resize-preview", account(), "0"}}));

  // Every request went through the entitlement directory's own journal.
  struct stat info {};
  // lstat looks at the entry itself, so a symbolic link in its place would not pass with its
  // target's mode. The 07777 mask also catches setuid, setgid and sticky bits.
  ASSERT_EQ(::lstat(entitlementDirectory().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(StorageService::requestCounter(entitlementDirectory()), 2u);
}

// entitlement() hands the statement on without comparing its account id, so the first call must
// succeed and only fromStatement with binding() fails. previewResize parses the answer itself, so
// there the failure comes from the operation.
TEST_F(AccountOperationsTest, AnAnswerForAnotherAccountIsRefused) {
  spoil("status", 3, std::string(64, 'b'));
  const auto status = operations_.entitlement("status", {});
  expectFailure([&] { NativeStorageGrant::fromStatement(status, operations_.binding()); }, Kind::validation);
  spoil("resize-preview", 3, std::string(64, 'b'));
  expectFailure([&] { operations_.previewResize(0); }, Kind::validation);
}

TEST_F(AccountOperationsTest, VouchersArePreviewedAndRedeemedOnce) {
  grant(0, 0);
  const std::string code = "ABCDEFGHJKMNPQRSTVWX";
  voucher(code, 5 * kGigabyte, 30);

  const auto offer = operations_.previewVoucher(code);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->allowance, 5 * kGigabyte);
  EXPECT_EQ(offer->days, 30u);
  // The voucher is measured against an empty grant, so the allowance afterwards is exactly the
  // voucher's 5 GB.
  EXPECT_EQ(offer->current, NativeStorageGrant{});
  EXPECT_EQ(offer->after.allowance, 5 * kGigabyte);

  const auto redemption = operations_.redeemVoucher(code);
  ASSERT_TRUE(redemption);
  EXPECT_EQ(redemption->storage.allowance, 5 * kGigabyte);
  // Reads the grant back in a separate request, which shows that the redemption changed the stored
  // state and not just its own answer.
  EXPECT_EQ(NativeStorageGrant::fromStatement(operations_.entitlement("status", {}), operations_.binding()),
            redemption->storage);

  // A used or unknown code is no offer and no error.
  EXPECT_FALSE(operations_.previewVoucher(code));
  EXPECT_FALSE(operations_.redeemVoucher(code));
  EXPECT_FALSE(operations_.previewVoucher("ZZZZZZZZZZZZZZZZZZZZ"));
  // Nothing has drained the log since the fixture was built, so entry 0 is the first preview. The
  // code stands in it exactly as it was passed.
  EXPECT_EQ(sentBodies().at(0), (std::vector<std::string>{"riduve-entitlement-v1", kOrigin, "preview", account(), code}));

  // A voucher too small to add a day to a large grant.
  grant(1000 * kGigabyte, wallSeconds() + 10 * kDay);
  // One byte for one day, set against a grant of 1,000 GB that still runs ten days. This case
  // throws, unlike a used or unknown code, which yields an empty optional.
  voucher("0123456789ABCDEFGHJK", 1, 1);
  EXPECT_THROW(operations_.previewVoucher("0123456789ABCDEFGHJK"), NativeVoucherNoGain);
}

TEST_F(AccountOperationsTest, ARedemptionWhoseAnswerWasLostIsAnsweredAgainAndAppliedOnce) {
  grant(0, 0);
  const std::string code = "ABCDEFGHJKMNPQRSTVWX";
  voucher(code, 5 * kGigabyte, 30);
  // The service applies the redemption and the connection drops before its
  // answer: the same bytes go again and are answered from the record.
  service_.fault({{"purpose", "redeem"}}, 1, {{"applyThen", "drop"}});
  const auto redemption = operations_.redeemVoucher(code);
  ASSERT_TRUE(redemption);
  EXPECT_EQ(redemption->storage.allowance, 5 * kGigabyte);
  const auto log = service_.takeStorageLog();
  // Two entries for one redeemVoucher call: the request whose answer was dropped and its resend.
  ASSERT_EQ(log.size(), 2u);
  // Equal bytes matter here: the service can match the resend to the redemption it has already
  // applied and replay that answer. A newly built envelope would be a different request, and the
  // code would already be used.
  EXPECT_EQ(log[0].at("requestBytes"), log[1].at("requestBytes"));
  EXPECT_EQ(log[1].at("summary"), "replayed");
  // One resend means one pause of a second, which the fixture's default clock records.
  EXPECT_EQ(service_.clock().sleeps(), (std::vector<Duration>{1s}));
  EXPECT_EQ(NativeStorageGrant::fromStatement(operations_.entitlement("status", {}), operations_.binding()),
            redemption->storage);
}

TEST_F(AccountOperationsTest, AResizeSendsItsEndInWholeSecondsAndReportsAChangedOffer) {
  grant(kGigabyte, wallSeconds() + 30 * kDay);
  const auto offer = operations_.previewResize(2 * kGigabyte);
  ASSERT_EQ(offer.after.allowance, 2 * kGigabyte);
  ASSERT_TRUE(offer.after.endsAt);
  const auto end = static_cast<std::uint64_t>(*offer.after.endsAt);
  // Drops the preview from the log so that entry 0 below is the resize.
  sentBodies();

  // 2.9 s past a whole second: the fraction is cut off.
  const auto result = operations_.resize(2 * kGigabyte, wallTime(end) + 2900ms);
  ASSERT_TRUE(std::holds_alternative<NativeResizeResult::Resized>(result.value));
  // If the offered end were 1800000000, the requested time would be 1800000002.9 and both the body
  // and the resulting grant would carry 1800000002. Rounding to nearest would give 1800000003 and
  // ask for more time than the caller named.
  EXPECT_EQ(std::get<NativeResizeResult::Resized>(result.value).grant,
            (NativeStorageGrant{2 * kGigabyte, static_cast<double>(end + 2)}));
  EXPECT_EQ(sentBodies().at(0), (std::vector<std::string>{"riduve-entitlement-v1", kOrigin, "resize", account(),
                                                          NativeProfile::decimal(2 * kGigabyte),
                                                          NativeProfile::decimal(end + 2)}));

  // Beyond what the remaining time buys: the service answers a fresh offer.
  const auto changed = operations_.resize(1000000 * kGigabyte, wallTime(end));
  // The request is for 10^15 bytes. A changed offer is a normal result and not a failure, and its
  // current allowance is still 2 GB, so the refused size was not applied.
  ASSERT_TRUE(std::holds_alternative<NativeResizeResult::Changed>(changed.value));
  EXPECT_EQ(std::get<NativeResizeResult::Changed>(changed.value).offer.current.allowance, 2 * kGigabyte);

  // A time before 1970 has no whole-second form; nothing is sent.
  expectFailure([&] { operations_.resize(kGigabyte, WallTime(-1500ms)); }, Kind::invalidInput);
  // The log was last drained after the first resize, so the single entry is the oversized request.
  // A second one would mean the time before 1970 had been sent.
  EXPECT_EQ(sentBodies().size(), 1u);
}

// ---- Both families ----

TEST_F(AccountOperationsTest, EveryOperationFailsBeforeSendingWhenTheDirectoryCannotBeMade) {
  // A regular file at the directory's path makes creating the directory fail. This works because
  // the fixture only stores the storage source; the directory is first needed when an operation
  // asks for a client. The temporary stream closes at the end of the statement.
  std::ofstream(entitlementDirectory()) << "in the way";
  const crypto::Bytes credential{0x01};
  // Covers each public operation of both families. The arguments are valid on purpose: an invalid
  // name or an overlong credential would fail earlier, for a different reason, and the directory
  // would never be reached.
  const std::vector<std::pair<std::string, std::function<void()>>> operations{
      {"status", [&] { operations_.entitlement("status", {}); }},
      {"previewVoucher", [&] { operations_.previewVoucher("ABCDEFGHJKMNPQRSTVWX"); }},
      {"redeemVoucher", [&] { operations_.redeemVoucher("ABCDEFGHJKMNPQRSTVWX"); }},
      {"previewResize", [&] { operations_.previewResize(0); }},
      {"resize", [&] { operations_.resize(kGigabyte, wallTime(wallSeconds() + kDay)); }},
      {"list", [&] { operations_.passkeys("list", {}); }},
      {"add",
       [&] { operations_.addPasskey(credential, "ed25519", crypto::Bytes(32, 1), crypto::Bytes(44, 2), "Key"); }},
      {"remove", [&] { operations_.removePasskey(credential); }},
      {"rename", [&] { operations_.renamePasskey(credential, "Key"); }},
  };
  for (const auto& [name, operation] : operations) {
    // The filesystem error arrives with its own type, which shows that the operations neither wrap
    // nor translate failures of `storage`.
    EXPECT_THROW(operation(), std::filesystem::filesystem_error) << name;
  }
  EXPECT_TRUE(service_.takeStorageLog().empty());
}

// Real time: operations that meet at the journal's and the sessions' locks
// wait for each other as they would in use.
class ConcurrentOperationsTest : public AccountOperationsTest {
 protected:
  ConcurrentOperationsTest() : AccountOperationsTest(&Clock::system()) {}
};

TEST_F(ConcurrentOperationsTest, OperationsStartedTogetherEachCompleteOnTheirOwnClient) {
  grant(kGigabyte, wallSeconds() + 30 * kDay);
  // A copy shares the keys but gets its own storage client for each operation. Both tasks capture
  // by reference, so they must be joined while the copy is still in scope.
  const NativeAccountOperations copy = operations_;
  auto status = startTask([&] { return copy.entitlement("status", {}); });
  auto offer = startTask([&] { return operations_.previewResize(0); });
  EXPECT_EQ(status.join().at(2), "storage");
  EXPECT_EQ(offer.join().current.allowance, kGigabyte);
  // Both clients use the same entitlement directory, so its one counter has to reach 2. A lost
  // update between them would leave it at 1.
  EXPECT_EQ(StorageService::requestCounter(entitlementDirectory()), 2u);
}

// ---- Passkey records ----

struct Passkey {
  crypto::Bytes credential;
  std::string name;
};

class PasskeyRecordsTest : public AccountOperationsTest {
 protected:
  // The public key and lock are fixed filler bytes: 32 of 0x11 and 44 of 0x22, which in hex are 64
  // times "1" and 88 times "2". The expected bodies and the seeded records rely on those lengths.
  std::vector<NativePasskeyEntry> add(const NativeAccountOperations& operations, const Passkey& passkey) const {
    return operations.addPasskey(passkey.credential, "ed25519", crypto::Bytes(32, 0x11), crypto::Bytes(44, 0x22),
                                 passkey.name);
  }
  std::vector<NativePasskeyEntry> add(const Passkey& passkey) const { return add(operations_, passkey); }
  // An empty optional stands for a row whose sealed name did not open; the row itself is still in
  // the list.
  static std::vector<std::optional<std::string>> namesOf(const std::vector<NativePasskeyEntry>& entries) {
    std::vector<std::optional<std::string>> out;
    for (const auto& entry : entries) out.push_back(entry.name);
    return out;
  }
  // The concurrency tests call this between starting a task and acting against it, to establish
  // that the task's request has reached the service and is being held there.
  json held(int count) { return service_.control("/dev/held", {{"count", count}}).at("held"); }

  const Passkey laptop{{0xc0, 0xff, 0xee}, "Laptop"};
  // A longer credential, and a name ending in a four-byte UTF-8 sequence, so names are shown to
  // survive sealing and opening as bytes beyond ASCII.
  const Passkey phone{crypto::Bytes(64, 0x42), "Phone \xF0\x9F\x93\xB1"};
};

TEST_F(PasskeyRecordsTest, PasskeysAreListedAddedRenamedAndRemoved) {
  EXPECT_TRUE(operations_.passkeys("list", {}).empty());
  // Read before the add, so the creation time in the answer cannot be earlier than this.
  const std::uint64_t before = wallSeconds();
  const auto added = add(laptop);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].credential, laptop.credential);
  EXPECT_EQ(added[0].name, laptop.name);
  EXPECT_EQ(added[0].epoch, operations_.access.epoch);
  EXPECT_EQ(added[0].sealedName.size(), 92u);
  EXPECT_GE(added[0].created, static_cast<double>(before));

  EXPECT_EQ(namesOf(add(phone)), (std::vector<std::optional<std::string>>{"Laptop", phone.name}));
  // Renaming keeps the record's place in the list and its creation time; only the sealed name is
  // replaced.
  const auto renamed = operations_.renamePasskey(laptop.credential, "Work laptop");
  EXPECT_EQ(namesOf(renamed), (std::vector<std::optional<std::string>>{"Work laptop", phone.name}));
  EXPECT_NE(renamed[0].sealedName, added[0].sealedName);
  EXPECT_EQ(renamed[0].created, added[0].created);

  const auto removed = operations_.removePasskey(laptop.credential);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].credential, phone.credential);
  try {
    operations_.removePasskey(laptop.credential);
    ADD_FAILURE() << "an unknown credential was removed";
  } catch (const NativePasskeyRefused& refused) {
    EXPECT_EQ(refused.reason(), "unknown");
  }
  const auto bodies = sentBodies();
  // One list, two adds, one rename and two removes make six; the refused remove was sent as well.
  ASSERT_EQ(bodies.size(), 6u);
  EXPECT_EQ(bodies[0], (std::vector<std::string>{"riduve-passkey-v1", kOrigin, "list", account()}));
  // Skips the four leading elements (label, origin, action, account) and the final sealed name,
  // whose value the test cannot predict. What remains is credential, algorithm, public key, lock
  // and epoch.
  const std::vector<std::string> addFields(bodies[1].begin() + 4, bodies[1].end() - 1);
  EXPECT_EQ(addFields, (std::vector<std::string>{"c0ffee", "ed25519", std::string(64, '1'), std::string(88, '2'), "0"}));
}

TEST_F(PasskeyRecordsTest, InvalidNamesAndOverlongCredentialsAreRefusedBeforeSending) {
  // The third name needs its explicit length of 3: built from the literal alone, the string would
  // end at the zero byte and become the valid name "a".
  for (const std::string& name : {std::string(), std::string(65, 'n'), std::string("a\0b", 3)}) {
    expectValidation([&] { add({laptop.credential, name}); }, std::string(NativePasskey::kUnit),
                     NativePasskey::kInvalidName);
    expectValidation([&] { operations_.renamePasskey(laptop.credential, name); },
                     std::string(NativePasskey::kUnit), NativePasskey::kInvalidName);
  }
  expectFailure([&] { add({crypto::Bytes(1024, 0x33), "Long"}); }, Kind::invalidInput);
  // Must come before the next add, which is accepted and does send. Together, 1,024 refused and
  // 1,023 accepted pin the limit from both sides.
  EXPECT_TRUE(service_.takeStorageLog().empty());
  EXPECT_EQ(add({crypto::Bytes(1023, 0x33), "Long"}).at(0).name, "Long");
}

TEST_F(PasskeyRecordsTest, NamesSealedInAnotherEpochOrForAnotherRecordStayClosed) {
  const auto& access = operations_.access;
  // Writes a record straight into the service, bypassing addPasskey, which would always seal for
  // the matching credential and the current epoch.
  const auto seed = [&](const crypto::Bytes& credential, std::uint64_t epoch, const crypto::Bytes& sealed) {
    service_.control("/dev/passkey-seed", {{"account", account()},
                                           {"credential", NativeProfile::hex(credential)},
                                           {"algorithm", "ed25519"},
                                           {"publicKey", std::string(64, '1')},
                                           {"lock", std::string(88, '2')},
                                           {"created", 1700000000},
                                           {"epoch", epoch},
                                           {"sealedName", NativeProfile::hex(sealed)}});
  };
  const crypto::Bytes older{0x01}, moved{0x02}, current{0x03};
  // Sealed correctly for epoch 7 and with the key the device holds now, so the epoch number alone
  // keeps this name closed.
  seed(older, 7, NativePasskey::sealName("Old", access.identity.account, older, 7, access.epochKey.view()));
  // Right epoch and right key, but sealed for the credential 0x01 and stored under 0x02. It stays
  // closed because a seal is bound to its record, so a name cannot be moved from one passkey to
  // another.
  seed(moved, access.epoch,
       NativePasskey::sealName("Moved", access.identity.account, older, access.epoch, access.epochKey.view()));
  seed(current, access.epoch,
       NativePasskey::sealName("Current", access.identity.account, current, access.epoch, access.epochKey.view()));

  const auto listed = operations_.passkeys("list", {});
  EXPECT_EQ(namesOf(listed), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "Current"}));
  // A closed name costs only the name: epoch, creation time and sealed bytes are still reported
  // for the row.
  EXPECT_EQ(listed[0].epoch, 7u);
  EXPECT_EQ(listed[0].created, 1700000000.0);
  EXPECT_EQ(listed[0].sealedName.size(), 92u);
}

TEST_F(PasskeyRecordsTest, AnAnswerThatIsNoListOfThisAccountFailsTheWholeOperation) {
  // Two records make an answer of 4 + 2 * 4 = 12 elements. The second row therefore fills elements
  // 8 to 11, where three of the cases below do their damage while the first row stays intact.
  add(laptop);
  add(phone);
  const std::string other(64, 'b');
  // Rows start at element 4: credential, created, epoch, sealed name.
  const std::vector<std::tuple<std::string, int, std::string>> cases{
      {"another account", 3, other},
      {"another kind", 2, "passkey"},
      {"unreadable time", 9, "soon"},
      {"sealed name one byte short", 11, std::string(182, 'a')},
      {"credential not hex", 8, "C0FFEE"},
  };
  for (const auto& [name, element, value] : cases) {
    // Set anew for each case, as a fault is used up by one request. 182 hex digits are 91 bytes,
    // one short of a sealed name, and upper-case hex does not decode.
    spoil("list", element, value);
    try {
      operations_.passkeys("list", {});
      ADD_FAILURE() << name;
    } catch (const NativeFailure& failure) {
      // A number that does not read is the one case reported as invalidInput.
      EXPECT_EQ(failure.kind(), name == "unreadable time" ? Kind::invalidInput : Kind::validation) << name;
    }
  }

  // A refusal counts only when it names this account; a five-element list
  // is no list.
  spoil("remove", 3, other);
  // No record has the credential 0x09, so the genuine answer is a five-element refusal. Naming
  // another account, it does not count as a refusal, and five elements do not make a list either.
  expectValidation([&] { operations_.removePasskey(crypto::Bytes{0x09}); },
                   std::string(NativeAccountOperations::kUnit), NativeAccountOperations::kPasskeyList);
  spoil("remove", 2, "passkeys");
  expectValidation([&] { operations_.removePasskey(crypto::Bytes{0x09}); },
                   std::string(NativeAccountOperations::kUnit), NativeAccountOperations::kPasskeyList);
}

TEST(PasskeyListTest, OnlyFourPlusFourElementsPerRowMakeAList) {
  NativeDeviceAccess access;
  access.identity.account = crypto::Bytes(32, 0);
  access.epochKey = crypto::SecretBytes(crypto::Bytes(32, 0x5e));
  const std::string account(64, '0');
  const std::vector<std::string> head{"riduve-passkey-v1", kOrigin, "passkeys", account};
  // A well-formed row, with 184 hex digits for the 92 sealed bytes, so in the nine-element answer
  // only the stray element can be at fault.
  const std::vector<std::string> row{"c0ffee", "1", "0", std::string(184, 'a')};
  // Four elements and no rows are a valid answer: an account without passkeys.
  EXPECT_TRUE(NativeAccountOperations::readPasskeyList(head, access).empty());

  std::vector<std::string> five = head, nine = head;
  five.push_back("c0ffee");
  nine.insert(nine.end(), row.begin(), row.end());
  nine.push_back("c0ffee");
  std::vector<std::string> refusedElsewhere{"riduve-passkey-v1", kOrigin, "refused", std::string(64, 'b'), "limit"};
  // Lengths of 5, 9, 5 and 3 elements. The last one lacks the account id, so it also checks that a
  // short answer is refused before its elements are relied on.
  for (const auto& answer : {five, nine, refusedElsewhere, std::vector<std::string>(head.begin(), head.end() - 1)}) {
    expectValidation([&] { NativeAccountOperations::readPasskeyList(answer, access); },
                     std::string(NativeAccountOperations::kUnit), NativeAccountOperations::kPasskeyList);
  }
  try {
    NativeAccountOperations::readPasskeyList({"riduve-passkey-v1", kOrigin, "refused", account, "limit"}, access);
    ADD_FAILURE() << "a refusal was read as a list";
  } catch (const NativePasskeyRefused& refused) {
    EXPECT_EQ(refused.reason(), "limit");
  }
}

// The seed list was sealed by a separate implementation of the name
// sealing (Python's cryptography package), so both sides must agree on the
// key, the context and the padding for its first name to open.
TEST(PasskeyListTest, ANameSealedElsewhereOpensInItsEpochOnly) {
  // The seed shared with the fuzz target, which uses the same account of 32 zero bytes and the
  // same epoch key. Changing either value means sealing the seed again.
  std::ifstream file(riduve::testing::sourceDirectory() / "shared/storage/corpus/account_operations_fuzz/two-rows");
  const auto answer = json::parse(file).get<std::vector<std::string>>();
  NativeDeviceAccess access;
  access.identity.account = crypto::Bytes(32, 0);
  access.epochKey = crypto::SecretBytes(crypto::Bytes(32, 0x5e));
  const auto entries = NativeAccountOperations::readPasskeyList(answer, access);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "Laptop");
  EXPECT_EQ(entries[0].created, 1700000000.0);
  EXPECT_EQ(entries[1].epoch, 7u);
  // The second row belongs to epoch 7, not the access's epoch, so it is returned without a name
  // and does not fail the list.
  EXPECT_EQ(entries[1].name, std::nullopt);
}

TEST_F(PasskeyRecordsTest, ARegisteredCredentialIsReplacedByRemoveThenTheSameAdd) {
  add(laptop);
  // Drops the first registration from the log, leaving only the requests of the replacement.
  sentBodies();
  const auto replaced = add({laptop.credential, "Laptop again"});
  EXPECT_EQ(namesOf(replaced), (std::vector<std::optional<std::string>>{"Laptop again"}));
  const auto bodies = sentBodies();
  // The first add is refused with "exists", then come the remove and the second add.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0].at(2), "add");
  EXPECT_EQ(bodies[1], (std::vector<std::string>{"riduve-passkey-v1", kOrigin, "remove", account(), "c0ffee"}));
  // Equal down to the sealed name, so the name is sealed once and the same fields are sent twice.
  EXPECT_EQ(bodies[2], bodies[0]);
  EXPECT_EQ(NativeProfile::hex(replaced[0].sealedName), bodies[0].back());

  // Nine passkeys are more than an account holds.
  for (std::uint8_t index = 0; index < 7; ++index) add({crypto::Bytes{0x10, index}, "Key"});
  // The laptop and the seven keys fill the account with eight records. "limit" is thrown as it
  // stands; only "exists" leads to a replacement.
  try {
    add({crypto::Bytes{0x20}, "Ninth"});
    ADD_FAILURE() << "a ninth passkey was added";
  } catch (const NativePasskeyRefused& refused) {
    EXPECT_EQ(refused.reason(), "limit");
  }
}

TEST_F(PasskeyRecordsTest, TheReplacementIgnoresARecordGoneMeanwhileButNotOneBackAgain) {
  add(laptop);
  // Stands for another device of the same account, with its own copy of the keys.
  const NativeAccountOperations other = operationsFor(service_.account().access());

  // Someone else removes the record while the replacement's remove waits:
  // that remove is answered "unknown" and the add still goes out.
  service_.fault({{"purpose", "remove"}}, 1, {{"hold", "before"}});
  auto replacing = startTask([&] { return add({laptop.credential, "Replaced"}); });
  // Waiting for the hold fixes the order: the task's first add has been refused and its remove has
  // arrived but not been applied. Without this, the removal below could come first and no
  // replacement would be needed.
  ASSERT_EQ(held(1).size(), 1u);
  // The fault was used up by the held request, so this remove passes straight through. The list is
  // empty because the laptop was the only record.
  EXPECT_TRUE(other.removePasskey(laptop.credential).empty());
  service_.control("/dev/release", json::object());
  EXPECT_EQ(namesOf(replacing.join()), (std::vector<std::optional<std::string>>{"Replaced"}));

  // Someone else adds it again between the remove and the second add: that
  // add's refusal is thrown, with no third attempt.
  service_.fault({{"purpose", "remove"}}, 1, {{"hold", "after"}});
  auto refused = startTask([&] { return add({laptop.credential, "Mine"}); });
  ASSERT_EQ(held(1).size(), 1u);
  // The held remove has already taken effect and only its answer is kept back, so the credential
  // is free and this add succeeds at once, without a replacement of its own.
  add(other, {laptop.credential, "Theirs"});
  service_.control("/dev/release", json::object());
  try {
    // join() rethrows the task's failure here, on the test's thread.
    refused.join();
    ADD_FAILURE() << "the second add was not refused";
  } catch (const NativePasskeyRefused& failure) {
    EXPECT_EQ(failure.reason(), "exists");
  }
  // The other device's record survives: the failed replacement did not remove it a second time.
  EXPECT_EQ(namesOf(operations_.passkeys("list", {})), (std::vector<std::optional<std::string>>{"Theirs"}));
}

}  // namespace
}  // namespace riduve

// The account transport, the handshake, the page checks and the queued
// command against a scripted service: the cases the development service
// cannot produce (malformed replies, replies from the future, exact request
// texts).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/sha256.h"
#include "platform/http/testing/loopback_stub.h"
#include "platform/http/transport_error.h"
#include "shared/foundation/signed_http.h"
#include "platform/runtime/clock.h"
#include "shared/foundation/json_reader.h"
#include "shared/account/account_client.h"
#include "shared/account/testing/chain_builder.h"
#include "shared/account/testing/local_installation.h"
#include "shared/foundation/base64.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/signed_frame.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using namespace std::chrono_literals;
using riduve::testing::LocalInstallation;
using riduve::testing::LoopbackStub;
using riduve::testing::StubAnswer;
using riduve::testing::expectFailure;
using riduve::testing::expectValidation;
using Kind = NativeFailure::Kind;

// The version string a reply from the scripted service has to carry. It stands in the outer JSON
// envelope and again as the first element of pages and of passkey-locked arrays, and the tests
// expect a refusal when riduve-account-transport-v1 takes its place.
constexpr std::string_view kVersion = "riduve-native-account-local-v1";

std::string text(crypto::ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }
crypto::Bytes bytes(std::string_view value) {
  const auto view = crypto::bytes_of(value);
  return crypto::Bytes(view.begin(), view.end());
}

// Builds a success envelope in the exact form the client demands: Version, Value, Error in that
// order and no spaces. ReplyChecks shows that a success reply with the same fields in another
// order or with one extra space is refused, so an edit to this text breaks the tests that depend
// on ok().
std::string success(crypto::ByteView value) {
  return R"({"Version":")" + std::string(kVersion) + R"(","Value":")" + base64Encode(value) + R"(","Error":null})";
}
StubAnswer ok(crypto::ByteView value) { return StubAnswer::ok(success(value)); }
// The word goes into the JSON unescaped, so it must not hold quotes or backslashes. Value is null
// because an Error next to a Value, even an empty one, is refused as malformed.
StubAnswer refusal(const std::string& word) {
  return StubAnswer::ok(R"({"Version":")" + std::string(kVersion) + R"(","Value":null,"Error":")" + word + "\"}");
}
// A 429 with an empty body. The 0 handed to goodHeaders matches the body length, as the 2 does for
// the "{}" bodies further down. Retry-After asks for one second, which passes on the manual clock
// and not in real time.
StubAnswer busy() {
  auto headers = StubAnswer::goodHeaders("application/json", 0);
  headers.emplace_back("Retry-After", "1");
  return StubAnswer::of(429, headers, "");
}

// A request as the scripted service sees it.
struct Sent {
  std::string kind;
  crypto::Bytes body;
  crypto::Bytes signature;
  crypto::Bytes payload;
};
// Reverses the client's envelope: Kind is plain text, the other three fields are Base64. The
// decoded values are dereferenced without a test, so this fits requests whose fields are all
// present and decode; an empty string gives an empty byte vector, which is how an unsigned request
// shows up.
Sent decode(const LoopbackStub::Request& request) {
  const auto json = nlohmann::json::parse(request.body);
  return {json.at("Kind").get<std::string>(), *base64Decode(json.at("Body").get<std::string>()),
          *base64Decode(json.at("Signature").get<std::string>()), *base64Decode(json.at("Payload").get<std::string>())};
}

class AccountTransportTest : public ::testing::Test {
 protected:
  AccountTransportTest()
      // Admits at once, so the test clock stands still unless a test moves it.
      : budget_(1000, 0, 600ms, clock_),
        installation_(stub_.origin(), NativeServiceEnvironment::localProof,
                      {.clock = &clock_, .accountBudget = &budget_}),
        chain_(5, testing::ChainBuilder::Options{.sealGrants = false}),
        device_(chain_.device(1)) {
    // authority() and digest() take the last authority frame, so the chain needs its first one
    // before a test body runs.
    chain_.create(device_);
  }

  NativeAccountClient& client() { return installation_.client(); }
  // Counted from the manual clock at the moment of the call, so a test that has moved the clock
  // still gets a full 30 s.
  WallTime deadline() { return clock_.wallNow() + 30s; }
  // Whole seconds, rounded down, because the statements carry their times as decimal seconds. As
  // long as the clock stands still, a test and the scripted service compute the same value, which
  // is what makes the exact limits below testable.
  std::uint64_t now() const {
    return static_cast<std::uint64_t>(
        std::chrono::floor<std::chrono::seconds>(clock_.wallNow().time_since_epoch()).count());
  }
  // A request with no payload and no signature. The last argument of transport is the expiry of a
  // session; left empty, the check for an expiring session does not apply.
  crypto::Bytes unsigned_(std::string_view kind = "discover") {
    return client().transport(kind, bytes("[]"), {}, deadline(), std::nullopt, std::nullopt);
  }
  NativeAuthority authority() const { return NativeAuthority(chain_.authorityFrames().back()); }
  std::string digest() const { return NativeSignedRequest::authorityDigest(chain_.authorityFrames().back()); }
  std::filesystem::path file(const char* name) const { return installation_.directory() / name; }

  // The challenge a scripted service issues for `intent`, changed by `edit`.
  std::string challengeFor(crypto::ByteView intent, const std::function<void(std::vector<std::string>&)>& edit = {}) {
    auto e = testing::statementElements(intent);
    // The first seven slots are copied from the intent, with only the kind replaced: profile,
    // origin, kind, account, authority digest, credential type, credential id. Then come the
    // 32-byte challenge value in hex, the SHA-256 of the intent bytes, the issue time in slot 9
    // and the expiry in slot 10. The default life of 300 s is the longest accepted: 301 s is
    // refused.
    std::vector<std::string> c = {e[0], e[1], "challenge", e[3], e[4], e[5], e[6], std::string(64, '7'),
                                  NativeProfile::hex(crypto::sha256(intent)), NativeProfile::decimal(now()),
                                  NativeProfile::decimal(now() + 300)};
    // The edit runs before the array is written, so an edited challenge is still canonical JSON
    // and is refused for its content and not for its form.
    if (edit) edit(c);
    return NativeProfile::canonicalArray(c);
  }
  std::string sessionFor(crypto::ByteView challenge, const std::function<void(std::vector<std::string>&)>& edit = {}) {
    auto e = testing::statementElements(challenge);
    // Same first seven slots as the challenge, but without a hash of the request, so the issue
    // time is in slot 8 and the expiry in slot 9, one lower than in a challenge. The default life
    // of 900 s is the longest accepted: 901 s is refused.
    std::vector<std::string> s = {e[0], e[1], "session", e[3], e[4], e[5], e[6], std::string(64, '9'),
                                  NativeProfile::decimal(now()), NativeProfile::decimal(now() + 900)};
    if (edit) edit(s);
    return NativeProfile::canonicalArray(s);
  }
  using Edit = std::function<void(std::vector<std::string>&)>;
  // A scripted service for the handshake: each intent and answer is given
  // to the matching script.
  void script(std::function<StubAnswer(const Sent&)> onIntent, std::function<StubAnswer(const Sent&)> onAnswer) {
    // The two scripts are copied into the handler because it runs after this method has returned.
    // Whatever the scripts themselves capture by reference must live as long as requests are made.
    // Every kind other than "intent" goes to onAnswer, and a later call replaces the handler set
    // here.
    stub_.respondWith([onIntent, onAnswer](const LoopbackStub::Request& request) {
      const Sent sent = decode(request);
      return sent.kind == "intent" ? onIntent(sent) : onAnswer(sent);
    });
  }
  // With reuseStored a usable session in session-device.json is returned without a request.
  // Without it a handshake takes place, and the new session must be issued later than issuedAfter;
  // 0 puts no real limit on that.
  crypto::Bytes openDevice(bool reuseStored = true, std::uint64_t issuedAfter = 0) {
    return client().openSession(chain_.identity(), authority(), "device", device_.idHex, device_.signing,
                                std::nullopt, issuedAfter, reuseStored);
  }

  // The declaration order matters, since members are constructed in this order: budget_ takes
  // clock_, installation_ takes the stub's origin and pointers to both clock_ and budget_, and
  // device_ is made from chain_. Destruction runs backwards, so the installation goes before the
  // things it points to.
  LoopbackStub stub_;
  ManualClock clock_;
  NativeTransferBudget budget_;
  LocalInstallation installation_;
  testing::ChainBuilder chain_;
  testing::TestDevice device_;
};

// Compares the whole body as text, so key order and spacing count. "body/" becomes Ym9keS8=, and
// the missing signature and payload are sent as empty strings, not as null or left out. The
// voucher header must be absent when no voucher is given.
TEST_F(AccountTransportTest, SendsTheExactRequestText) {
  stub_.enqueue(ok(bytes("value")));
  EXPECT_EQ(text(client().transport("discover", bytes("body/"), {}, deadline(), std::nullopt, std::nullopt)), "value");
  const auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/native/account");
  EXPECT_EQ(requests[0].body, R"({"Version":"riduve-native-account-local-v1","Kind":"discover","Body":"Ym9keS8=",)"
                              R"("Signature":"","Payload":""})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
  EXPECT_FALSE(requests[0].header("X-Riduve-Voucher"));
}

TEST_F(AccountTransportTest, ReplyChecks) {
  const std::string v = std::string(kVersion);
  const auto check = [&](const std::string& reply) { return client().checkReply(bytes(reply)); };
  EXPECT_EQ(check(R"({"Version":")" + v + R"(","Value":"QQ==","Error":null})"), bytes("A"));
  EXPECT_TRUE(check(R"({"Version":")" + v + R"(","Value":"","Error":null})").empty());
  // 1048576 bytes, 1 MiB of decoded value, is the largest reply accepted. The case below that adds
  // one more byte is refused.
  const std::string big(1048576, 'x');
  EXPECT_EQ(check(success(bytes(big))).size(), 1048576u);

  struct Case {
    std::string reply;
    Kind kind;
    // Read only when kind is validation. Together with the unit name it pins down which check
    // refused the reply, so a reply stopped by a different check than intended fails the test.
    unsigned line = 0;
  };
  // The cases fall into groups. A sound success reply that is not written in the exact form fails
  // with 269. Wrong types, missing or extra keys, a foreign version and bad Base64 are invalid
  // input; QR== would decode to the same byte as QQ==, but its spare bits are not zero. An Error
  // beside a non-null Value, or an unknown word, fails with 254. Known words give the failure that
  // belongs to them.
  const std::vector<Case> cases = {
      {R"({"Version": ")" + v + R"(","Value":"QQ==","Error":null})", Kind::validation, 269},
      {R"({"Value":"QQ==","Version":")" + v + R"(","Error":null})", Kind::validation, 269},
      {R"({"Version":")" + v + R"(","Value":"QQ==","Error":null} )", Kind::validation, 269},
      {R"({"Version":")" + v + R"(","Value":"QQ","Error":null})", Kind::invalidInput},
      {R"({"Version":")" + v + R"(","Value":"QR==","Error":null})", Kind::invalidInput},
      {R"({"Version":")" + v + R"(","Value":"Q\nQ==","Error":null})", Kind::invalidInput},
      {R"({"Version":")" + v + R"(","Value":1,"Error":null})", Kind::invalidInput},
      {success(bytes(big + "y")), Kind::invalidInput},
      {R"({"Version":"riduve-account-transport-v1","Value":"QQ==","Error":null})", Kind::invalidInput},
      {R"({"Version":"riduve-account-transport-v1","Value":null,"Error":"busy"})", Kind::invalidInput},
      {R"({"Version":")" + v + R"(","Value":null,"Error":7})", Kind::invalidInput},
      {R"({"Version":")" + v + R"(","Value":null,"Error":"busy","Extra":1})", Kind::invalidInput},
      {R"({"Version":")" + v + R"(","Value":"QQ=="})", Kind::invalidInput},
      {R"(["Version"])", Kind::invalidInput},
      {R"({"Version":")" + v + R"(","Value":"","Error":"busy"})", Kind::validation, 254},
      {R"({"Version":")" + v + R"(","Value":null,"Error":"Busy"})", Kind::validation, 254},
      {R"({"Version":")" + v + R"(","Value":null,"Error":"gone"})", Kind::validation, 254},
      {R"({"Error":"stale-view", "Value":null,"Version":")" + v + R"("})", Kind::unavailable},
      {R"({"Version":")" + v + R"(","Value":null,"Error":"clock"})", Kind::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 120));
    if (c.kind == Kind::validation) {
      expectValidation([&] { check(c.reply); }, "NativeAccountClient", c.line);
    } else {
      expectFailure([&] { check(c.reply); }, c.kind);
    }
  }
  // Cut-off JSON fails in the reader itself, with the reader's own exception type and not a
  // NativeFailure kind, which is why it cannot be a row of the table.
  EXPECT_THROW(check("{\"Version\""), JsonReadError);
  for (const auto& [word, expected] : std::vector<std::pair<std::string, NativeStorageFailure::Case>>{
           {"denied", NativeStorageFailure::Case::authentication},
           {"busy", NativeStorageFailure::Case::busy},
           {"maintenance", NativeStorageFailure::Case::maintenance}}) {
    try {
      // These error replies have spaces and another key order and are still understood: the
      // exact-text rule that holds for a success reply is not applied to a refusal.
      check(R"({ "Error" : ")" + word + R"(", "Value" : null, "Version" : ")" + v + R"(" })");
      ADD_FAILURE() << word;
    } catch (const NativeStorageFailure& failure) {
      EXPECT_EQ(failure.value(), expected) << word;
    }
  }
}

// Three sends in all, the first one included. Two 429s followed by an answer succeed on the third
// send; three 429s in a row end in a busy failure without a fourth send, so the stub has counted 3
// + 3 = 6 requests at the end.
TEST_F(AccountTransportTest, A429IsResentWithTheSameBodyAtMostThreeTimes) {
  stub_.enqueue(busy());
  stub_.enqueue(busy());
  stub_.enqueue(ok(bytes("third")));
  EXPECT_EQ(text(unsigned_()), "third");
  auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_EQ(requests[2].body, requests[0].body);

  stub_.enqueue(busy());
  stub_.enqueue(busy());
  stub_.enqueue(busy());
  try {
    unsigned_();
    ADD_FAILURE() << "a third 429";
  } catch (const NativeStorageFailure& failure) {
    EXPECT_EQ(failure.value(), NativeStorageFailure::Case::busy);
  }
  EXPECT_EQ(stub_.requests().size(), 6u);
}

TEST_F(AccountTransportTest, EveryResendWaitsForTheAccountBudget) {
  // One request per 10 s: after the 1 s Retry-After, a resend still waits 9 s.
  NativeTransferBudget slow(1, 0, 10s, clock_);
  // A second client on the same installation, because the fixture's own budget admits at once and
  // would hide the pacing. The manual clock is shared, so the waits can be measured on it.
  auto paced = installation_.openAnother({.clock = &clock_, .accountBudget = &slow});
  stub_.enqueue(busy());
  stub_.enqueue(busy());
  stub_.enqueue(ok(bytes("x")));
  const Instant start = clock_.now();
  paced->transport("discover", bytes("[]"), {}, clock_.wallNow() + 60s, std::nullopt, std::nullopt);
  // Sends happen at 0 s, 10 s and 20 s. The second of Retry-After runs inside the budget's wait
  // and is not added to it; otherwise the total would be 22 s.
  EXPECT_EQ(clock_.now() - start, Duration(20s));
}

TEST_F(AccountTransportTest, StatusesAndPreflight) {
  stub_.enqueue(StubAnswer::of(503, StubAnswer::goodHeaders("application/json", 2), "{}"));
  expectValidation([&] { unsigned_(); }, "NativeAccountClient", 285);
  // The refusal carries the status it came from, for the user's message.
  stub_.enqueue(StubAnswer::of(500, StubAnswer::goodHeaders("application/json", 2), "{}"));
  try {
    unsigned_();
    ADD_FAILURE() << "no refusal";
  } catch (const NativeFailure& refusal) {
    try {
      // rethrow_if_nested does nothing when the exception carries no inner one, so control reaches
      // the ADD_FAILURE below in that case. An inner exception of a type other than Status is not
      // caught here and fails the test as well.
      std::rethrow_if_nested(refusal);
      ADD_FAILURE() << "no status inside";
    } catch (const NativeSignedHTTP::Status& status) {
      EXPECT_EQ(status.code(), 500);
    }
  }
  stub_.enqueue(StubAnswer::of(404, {{"Content-Type", "application/json"}}, "", StubAnswer::End::close));
  expectFailure([&] { unsigned_(); }, Kind::invalidInput);

  // Taken before the group of refusals and compared after it: all of them must happen before a
  // request reaches the service. No answer is queued for them either.
  const std::size_t before = stub_.requests().size();
  // A session expiring within 2 s fails before anything is sent; 3 s passes.
  EXPECT_THROW(client().transport("command", {}, {}, deadline(), std::nullopt, now() + 2),
               NativeAccountClient::ExpiredQueuedSession);
  // The deadline has passed at the preflight.
  try {
    // The deadline equals the current time, and the clock does not move, so this also shows that a
    // deadline reached exactly counts as passed.
    client().transport("discover", {}, {}, clock_.wallNow(), std::nullopt, std::nullopt);
    ADD_FAILURE() << "deadline";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.code(), TransportError::Code::timedOut);
  }
  // While a sign-out is in progress, transport refuses to send. The flag belongs to the shared
  // local state, so it has to be cleared again or the cases after it would fail for the wrong
  // reason.
  installation_.localState().setSignOutInProgress(true);
  expectValidation([&] { unsigned_(); }, "NativeSignOut", 47);
  installation_.localState().setSignOutInProgress(false);
  // Calls post directly to get at its own limit on the body: 8388609 bytes is one more than 8 MiB.
  expectValidation(
      [&] { client().post("native/account", crypto::Bytes(8388609), 100, deadline(), std::nullopt, std::nullopt); },
      "NativeAccountClient", 273);
  expectValidation([&] { client().post("voucher", {}, 100, deadline(), std::string("abcdefghjkmnpqrstvwx"), std::nullopt); },
                   "NativeEndpoint", 95);
  expectValidation([&] { client().post("voucher", {}, 100, clock_.wallNow(), std::nullopt, std::nullopt); },
                   "NativeAccountClient", 280);
  EXPECT_EQ(stub_.requests().size(), before);

  // Queued only now, after the count was compared. An answer queued earlier could have hidden a
  // refusal that was in fact sent.
  stub_.enqueue(ok(bytes("fine")));
  EXPECT_EQ(text(client().transport("command", {}, {}, deadline(), std::nullopt, now() + 3)), "fine");
}

// Both voucher calls must end in their own validation failure under localProof. The empty request
// list proves that the refusal comes before the transport and not from a reply.
TEST_F(AccountTransportTest, VoucherChecksAreRefusedInLocalProofWithoutASend) {
  expectValidation([&] { client().checkVoucher("ABCDEFGHJKMNPQRSTVWX"); }, "NativeAccountClient", 298);
  const NativeAccountClient::VoucherDraft draft{client().installationID(), std::string("ABCDEFGHJKMNPQRSTVWX"),
                                                crypto::Bytes{1}, crypto::Bytes(32)};
  expectValidation([&] { client().voucherStatus(draft); }, "NativeAccountClient", 308);
  EXPECT_TRUE(stub_.requests().empty());
}

TEST_F(AccountTransportTest, PasskeyLockedMaterial) {
  NativePasskeyProof proof;
  proof.signIn.credential = bytes("cred/id");
  proof.signIn.authenticatorData = bytes("auth");
  proof.signIn.clientData = bytes("{}");
  proof.signIn.signature = bytes("sig");
  proof.nonce = crypto::Bytes(16, 0x0f);
  proof.issued = 1234;
  const crypto::Bytes account(32, 0xab);
  // 88 hex digits stand for 44 bytes, each 0xcc, which is the result expected below. The last case
  // gives 86 digits, 43 bytes, and is refused by the hex reader.
  const std::string lock(88, 'c');
  const std::string accountHex = NativeProfile::hex(account);
  const std::string credentialHex = NativeProfile::hex(proof.signIn.credential);
  // Each call sends one request, so each needs its own queued answer. The account and proof stay
  // the same; only the text of the reply varies from case to case.
  const auto locked = [&](const std::string& value) {
    stub_.enqueue(ok(bytes(value)));
    return client().passkeyLockedMaterial(account, proof);
  };
  const std::string good = NativeProfile::canonicalArray(
      {std::string(kVersion), "passkey-locked", accountHex, credentialHex, lock});
  EXPECT_EQ(locked(good), crypto::Bytes(44, 0xcc));
  const Sent sent = decode(stub_.requests().back());
  EXPECT_EQ(sent.kind, "passkey");
  // The request statement uses the riduve-account-v1 profile, while the reply array starts with
  // the transport version. The order of the fields is fixed: account, credential, nonce, issue
  // time, authenticator data, client data, signature. The issue time is decimal and the others are
  // hex.
  EXPECT_EQ(text(sent.body),
            NativeProfile::statement("riduve-account-v1", "passkey-unlock",
                                     {accountHex, credentialHex, NativeProfile::hex(proof.nonce), "1234",
                                      NativeProfile::hex(bytes("auth")), NativeProfile::hex(bytes("{}")),
                                      NativeProfile::hex(bytes("sig"))}));

  std::string escaped = good;
  escaped.replace(escaped.find("passkey-locked"), 14, "passkey\\/locked");
  // Account and credential are swapped here. Both are sound hex, so only a comparison with the
  // values that were asked for can catch it.
  expectValidation([&] { locked(NativeProfile::canonicalArray({std::string(kVersion), "passkey-locked", credentialHex,
                                                               accountHex, lock})); },
                   "NativeAccountClient", 293);
  expectValidation([&] { locked(escaped); }, "NativeAccountClient", 293);
  // The trailing space leaves the JSON value unchanged, so the refusal shows that the bytes of the
  // reply are compared and not just the parsed elements.
  expectValidation([&] { locked(NativeProfile::canonicalArray({std::string(kVersion), "passkey-locked", accountHex,
                                                               credentialHex, lock}) + " "); },
                   "NativeAccountClient", 293);
  expectFailure([&] { locked(NativeProfile::canonicalArray({std::string(kVersion), "passkey-locked", accountHex,
                                                            credentialHex})); },
                Kind::invalidInput);
  expectValidation([&] { locked(NativeProfile::canonicalArray({std::string(kVersion), "passkey-locked", accountHex,
                                                               credentialHex, std::string(86, 'c')})); },
                   "NativeProfile", 102);
}

TEST_F(AccountTransportTest, PagesAreRefusedUnlessCanonicalAndConsistent) {
  const std::string account(64, 'a');
  const std::string digest(64, 'd');
  // A page is an array of nine elements: version, view, account, authority digest, catalog digest,
  // offset, next, total, and last the rows as an array of string arrays. The numbers are written
  // as strings. The edits in the later tests address these slots by index: p[3] authority, p[4]
  // catalog, p[6] next, p[7] total, p[8] rows.
  const auto pageText = [&](std::vector<std::string> head, const std::vector<std::vector<std::string>>& rows) {
    nlohmann::json json = nlohmann::json::array();
    for (auto& e : head) json.push_back(e);
    json.push_back(rows);
    return json.dump();
  };
  const auto head = [&](const std::string& offset, const std::string& next, const std::string& total,
                        const std::string& catalog = "") {
    return std::vector<std::string>{std::string(kVersion), "discover", account, digest, catalog, offset, next, total};
  };
  const auto parse = [&](const std::string& reply, std::int64_t offset = 0) {
    return client().page(bytes(reply), "discover", account, offset);
  };
  // Offset 0 with one row gives next 1 out of a total of 2. On a last page next is empty, as in
  // the third call: offset 1 plus one row reaches the total of 2. An empty list has offset 0, no
  // next and total 0.
  const auto good = pageText(head("0", "1", "2"), {{"QQ=="}});
  EXPECT_EQ(parse(good).rows.size(), 1u);
  EXPECT_EQ(parse(pageText(head("0", "", "0"), {})).total, 0);
  EXPECT_EQ(parse(pageText(head("1", "", "2"), {{"QQ=="}}), 1).next, "");

  struct Case {
    std::string reply;
    Kind kind;
    unsigned line = 0;
    // The offset the caller asked for, which the page must repeat. It differs from 0 in the one
    // case that begins at offset 1.
    std::int64_t offset = 0;
  };
  // A space after the first comma, and below an escaped slash, leave the parsed value as it was.
  // Both are refused because the page must match its canonical text byte for byte.
  std::string spaced = good;
  spaced.insert(spaced.find(',') + 1, " ");
  std::string slashed = pageText(head("0", "1", "2"), {{"a/b="}});
  slashed.replace(slashed.find("a/b"), 3, "a\\/b");
  // The cases with 66 break the arithmetic: next must be offset plus rows, or empty when that sum
  // equals the total. Offset 1 with one row and total 1 overshoots; next 2 after one row skips
  // one. 56 is a page for another offset, 61 a catalog digest on a discover page, and 50 a reply
  // one byte over 1 MiB, refused although it is not even JSON. Totals 01 and -1 are not canonical
  // numbers.
  const std::vector<Case> cases = {
      {spaced, Kind::validation, 55},
      {slashed, Kind::validation, 55},
      {pageText(head("0", "1", "01"), {{"QQ=="}}), Kind::invalidInput},
      {pageText(head("0", "1", "-1"), {{"QQ=="}}), Kind::invalidInput},
      {R"(["a","b"])", Kind::invalidInput},
      {pageText(head("0", "1", "2"), {}).replace(0, 1, "[1,"), Kind::invalidInput},
      {pageText(head("1", "2", "2"), {{"QQ=="}}), Kind::validation, 56},
      {pageText(head("0", "1", "2", std::string(64, 'c')), {{"QQ=="}}), Kind::validation, 61},
      {pageText(head("0", "0", "2"), {{"QQ=="}}), Kind::validation, 66},
      {pageText(head("0", "", "2"), {{"QQ=="}}), Kind::validation, 66},
      {pageText(head("0", "", "0"), {{"QQ=="}}), Kind::validation, 66},
      {pageText(head("0", "", "1"), {}), Kind::validation, 66},
      {pageText(head("1", "", "1"), {{"QQ=="}}), Kind::validation, 66, 1},
      {pageText(head("0", "2", "3"), {{"QQ=="}}), Kind::validation, 66},
      {std::string(1048577, ' '), Kind::validation, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 160));
    if (c.kind == Kind::validation) {
      expectValidation([&] { parse(c.reply, c.offset); }, "NativeAccountClient", c.line);
    } else {
      expectFailure([&] { parse(c.reply, c.offset); }, c.kind);
    }
  }
  auto wrongVersion = head("0", "1", "2");
  wrongVersion[0] = "riduve-account-transport-v1";
  expectValidation([&] { parse(pageText(wrongVersion, {{"QQ=="}})); }, "NativeAccountClient", 56);
  auto shortDigest = head("0", "1", "2");
  // 62 digits are 31 bytes, so the digest is valid hex of the wrong length.
  shortDigest[3] = std::string(62, 'd');
  expectValidation([&] { parse(pageText(shortDigest, {{"QQ=="}})); }, "NativeProfile", 102);
}

TEST_F(AccountTransportTest, ViewBudgets) {
  std::uint64_t used = 0;
  // The counter is passed by reference and adds up over the rows of a view. 25 rows of 65536 bytes
  // make 1638400, which fills the projection budget exactly, so the next row is refused.
  for (int i = 0; i < 25; ++i) NativeAccountClient::chargeViewBudget("projection", used, 65536);
  EXPECT_EQ(used, 1638400u);
  expectValidation([&] { NativeAccountClient::chargeViewBudget("projection", used, 65536); }, "NativeAccountClient", 39);
  // 67108854 used plus 11 is 67108865, one byte over the 64 MiB for grants. A catalog charge can
  // be refused at the first row, as with the 4097 bytes below, and a view name that is not known
  // has no budget at all.
  std::uint64_t grants = 67108864 - 10;
  expectValidation([&] { NativeAccountClient::chargeViewBudget("grants", grants, 11); }, "NativeAccountClient", 39);
  std::uint64_t head = 0;
  expectValidation([&] { NativeAccountClient::chargeViewBudget("catalog", head, 4097); }, "NativeAccountClient", 39);
  expectFailure([&] { NativeAccountClient::chargeViewBudget("other", head, 1); }, Kind::invalidInput);
}

TEST_F(AccountTransportTest, DiscoveryRefusesForeignAndInconsistentPages) {
  testing::ChainBuilder longer(6, testing::ChainBuilder::Options{.sealGrants = false});
  std::vector<testing::TestDevice> devices;
  for (std::uint8_t i = 1; i <= 10; ++i) devices.push_back(longer.device(i));
  longer.create(devices[0]);
  // One creation and nine enrolments give ten authority frames, so pages of eight rows need a
  // second request. That lets the edits break the agreement between two pages.
  for (std::size_t i = 1; i < devices.size(); ++i) longer.enroll(devices[0], devices[i]);
  const auto& frames = longer.authorityFrames();
  const std::string accountHex = longer.accountHex();
  const std::string identity = NativeProfile::statement(
      "riduve-account-v1", "identity",
      {accountHex, NativeProfile::hex(longer.identity().recoverySigningPublic),
       NativeProfile::hex(longer.identity().recoveryWrappingPublic)});
  const auto identitySignature = crypto::ed25519_sign(longer.recoverySigning(), crypto::bytes_of(identity));
  // A discovery row has four Base64 strings: the identity statement, its signature by the recovery
  // key, the frame's body and the frame's signature. The identity pair is repeated on every row.
  const auto row = [&](const crypto::Bytes& frame) {
    const auto body = signedBodyView(frame);
    return std::vector<std::string>{base64Encode(crypto::bytes_of(identity)), base64Encode(identitySignature),
                                    base64Encode(body), base64Encode(frameSignature(frame))};
  };
  const std::string tip = NativeSignedRequest::authorityDigest(frames.back());
  // Pages of `perPage` rows, as an honest service cuts them, then edited.
  using PageEdit = std::function<void(std::size_t page, nlohmann::json&)>;
  const auto serve = [&](std::size_t perPage, const PageEdit& edit) {
    // The page size and the edit are copied since callers pass temporaries. The frames, the row
    // builder and the tip are captured by reference and live to the end of the test body.
    stub_.respondWith([&, perPage, edit](const LoopbackStub::Request& request) {
      const Sent sent = decode(request);
      const auto position = nlohmann::json::parse(sent.payload);
      // The position payload is an array of the authority digest and the offset, both strings. For
      // ten frames and pages of eight, offset 8 leaves min(8, 2) = 2 rows, and next is empty
      // because 8 + 2 reaches the total.
      const std::size_t offset = std::stoul(position[1].get<std::string>());
      const std::size_t count = std::min(perPage, frames.size() - offset);
      nlohmann::json rows = nlohmann::json::array();
      for (std::size_t i = offset; i < offset + count; ++i) rows.push_back(row(frames[i]));
      const std::string next = offset + count == frames.size() ? "" : std::to_string(offset + count);
      nlohmann::json page = {std::string(kVersion), "discover", accountHex, tip, "", std::to_string(offset), next,
                             std::to_string(frames.size()), rows};
      if (edit) edit(offset / perPage, page);
      return ok(bytes(page.dump()));
    });
  };
  serve(8, {});
  EXPECT_EQ(client().discover(longer.identity()), frames);
  EXPECT_EQ(stub_.requests().size(), 2u);
  const Sent second = decode(stub_.requests().back());
  // The second request repeats the authority digest that the first page named, which ties the
  // whole listing to one state of the chain.
  EXPECT_EQ(text(second.payload), "[\"" + tip + "\",\"8\"]");
  EXPECT_EQ(text(second.body), NativeProfile::statement("riduve-account-v1", "discover", {accountHex}));

  // The second edit moves next to 10 and total to 11, so page 1 still adds up by itself (8 + 2 =
  // 10) and is refused only for disagreeing with page 0. The last edit names the digest of the
  // first frame on both pages: they agree with each other, but the chain that was read ends in
  // another digest.
  const std::vector<std::pair<PageEdit, unsigned>> edits = {
      {[](std::size_t page, nlohmann::json& p) { if (page == 1) p[3] = std::string(64, 'e'); }, 515},
      {[](std::size_t page, nlohmann::json& p) { if (page == 1) { p[7] = "11"; p[6] = "10"; } }, 515},
      {[](std::size_t, nlohmann::json& p) { p[8][0].erase(3); }, 527},
      {[&](std::size_t, nlohmann::json& p) { p[8][0][0] = base64Encode(bytes(identity + " ")); }, 529},
      {[&](std::size_t, nlohmann::json& p) { p[8][0][1] = base64Encode(crypto::Bytes(64, 1)); }, 529},
      {[&](std::size_t, nlohmann::json& p) { p[8][0][3] = base64Encode(crypto::Bytes(63, 1)); }, 529},
      {[&](std::size_t, nlohmann::json& p) { p[3] = NativeSignedRequest::authorityDigest(frames[0]); }, 541},
  };
  for (const auto& [edit, line] : edits) {
    serve(8, edit);
    expectValidation([&] { client().discover(longer.identity()); }, "NativeAccountClient", line);
  }
  serve(10, {});  // more than 8 rows on a page
  expectValidation([&] { client().discover(longer.identity()); }, "NativeAccountClient", 515);
  // A page with no rows and total 0 passes the page arithmetic, as shown in the test before;
  // discovery refuses it because an account has at least one authority frame.
  serve(8, [](std::size_t, nlohmann::json& p) { p[7] = "0"; p[6] = ""; p[8] = nlohmann::json::array(); });
  expectValidation([&] { client().discover(longer.identity()); }, "NativeAccountClient", 515);
  serve(8, [](std::size_t, nlohmann::json& p) { p[8][0][2] = "QQ"; });
  expectFailure([&] { client().discover(longer.identity()); }, Kind::invalidInput);
}

TEST_F(AccountTransportTest, HandshakeStoresTheSessionAndSignsAsTheEnvironmentSays) {
  script([&](const Sent& s) { return ok(bytes(challengeFor(s.body))); },
         [&](const Sent& s) { return ok(bytes(sessionFor(s.body))); });
  const crypto::Bytes session = openDevice();
  const auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const Sent intent = decode(requests[0]);
  const Sent answer = decode(requests[1]);
  EXPECT_TRUE(intent.signature.empty());  // localProof: the intent goes unsigned
  EXPECT_TRUE(crypto::ed25519_verify(NativeProfile::data(device_.signingPublicHex), answer.body, answer.signature));
  // The eighth element is taken from the intent itself, so its value is not tested here; the
  // comparison covers the other seven and the number of elements.
  EXPECT_EQ(testing::statementElements(intent.body),
            (std::vector<std::string>{"riduve-account-v1", "https://riduve.invalid", "session-intent",
                                      chain_.accountHex(), digest(), "device", device_.idHex,
                                      testing::statementElements(intent.body)[7]}));
  // The file holds the very bytes that were returned. The challenge file exists only while a
  // handshake is unfinished, so it must be gone once the session is stored.
  EXPECT_EQ(NativeProfile::readFile(file("session-device.json"), 4096), session);
  EXPECT_FALSE(std::filesystem::exists(file("challenge-device.json")));
  EXPECT_EQ(openDevice(), session);
  EXPECT_EQ(stub_.requests().size(), 2u);  // the stored session, no request

  // Without reuse a new session must be issued after `issuedAfter`.
  expectValidation([&] { openDevice(false, now()); }, "NativeAccountClient", 450);
  EXPECT_FALSE(std::filesystem::exists(file("challenge-device.json")));
}

TEST_F(AccountTransportTest, BadChallengesAndSessionsAreRefusedAndLeaveTheFilesSound) {
  script([&](const Sent& s) { return ok(bytes(challengeFor(s.body))); },
         [&](const Sent& s) { return ok(bytes(sessionFor(s.body))); });
  // One good handshake first, so that every failing case below can show that it left this stored
  // session alone.
  const crypto::Bytes stored = openDevice();

  struct Case {
    const char* name;
    Edit challenge;
    Edit session;
    Kind kind;
    unsigned line = 0;
    const char* unit = "NativeAccountClient";
  };
  // The clock stands still in this test, so t is also the issue time that challengeFor and
  // sessionFor write by default.
  const std::uint64_t t = now();
  // Each edit breaks one rule and keeps the others. The challenge from the future starts at t + 1
  // and ends at t + 200, so its life is well under 300 s; the session from the future starts at t
  // + 5 and ends at t + 900, a life of 895 s. A leading zero or plus sign makes a time
  // non-canonical, which is invalid input and not a failed check.
  const std::vector<Case> cases = {
      {"challenge from the future", [&](auto& c) { c[9] = NativeProfile::decimal(t + 1); c[10] = NativeProfile::decimal(t + 200); }, {}, Kind::validation, 418},
      {"challenge living 301 s", [&](auto& c) { c[10] = NativeProfile::decimal(t + 301); }, {}, Kind::validation, 418},
      {"challenge of another account", [&](auto& c) { c[3] = std::string(64, 'f'); }, {}, Kind::validation, 418},
      {"challenge for other intent bytes", [&](auto& c) { c[8] = std::string(64, '0'); }, {}, Kind::validation, 418},
      {"challenge value not 32 bytes", [&](auto& c) { c[7] = "abcd"; }, {}, Kind::validation, 102, "NativeProfile"},
      {"challenge time not canonical", [&](auto& c) { c[9] = "0" + c[9]; }, {}, Kind::invalidInput},
      {"challenge expiring within 2 s", [&](auto& c) { c[9] = NativeProfile::decimal(t - 10); c[10] = NativeProfile::decimal(t + 2); }, {}, Kind::validation, 450},
      {"session living 901 s", {}, [&](auto& s) { s[9] = NativeProfile::decimal(t + 901); }, Kind::validation, 375},
      {"session from the future", {}, [&](auto& s) { s[8] = NativeProfile::decimal(t + 5); }, Kind::validation, 375},
      {"session of another authority", {}, [&](auto& s) { s[4] = std::string(64, 'e'); }, Kind::validation, 375},
      {"session time not canonical", {}, [&](auto& s) { s[9] = "+" + s[9]; }, Kind::invalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script([&](const Sent& s) { return ok(bytes(challengeFor(s.body, c.challenge))); },
           [&](const Sent& s) { return ok(bytes(sessionFor(s.body, c.session))); });
    // Reuse is off, since otherwise the stored session would be returned and the service never
    // asked.
    const auto attempt = [&] { openDevice(false, 0); };
    if (c.kind == Kind::validation) {
      expectValidation(attempt, c.unit, c.line);
    } else {
      expectFailure(attempt, c.kind);
    }
    // The stored session is untouched; a refused challenge is never stored.
    EXPECT_EQ(NativeProfile::readFile(file("session-device.json"), 4096), stored);
    if (c.challenge) {
      EXPECT_FALSE(std::filesystem::exists(file("challenge-device.json")));
    }
    // In the session cases the challenge was accepted and stays on disk. Left there, the next case
    // would answer it without sending an intent, and its edited challenge would never be used.
    std::filesystem::remove(file("challenge-device.json"));
  }

  // A reply that is not a canonical statement fails as the reader says.
  script([&](const Sent& s) {
    // A space after the opening bracket changes the text but not the elements.
    auto c = challengeFor(s.body);
    return ok(bytes(c.insert(1, " ")));
  }, [&](const Sent& s) { return ok(bytes(sessionFor(s.body))); });
  expectValidation([&] { openDevice(false, 0); }, "NativeProfile", 112);
}

TEST_F(AccountTransportTest, AStoredChallengeIsAnsweredAndADeniedOneStartsOverOnce) {
  // A session that fails its check leaves the challenge in place...
  int intents = 0;
  script([&](const Sent& s) { ++intents; return ok(bytes(challengeFor(s.body))); },
         [&](const Sent& s) { return ok(bytes(sessionFor(s.body, [](auto& e) { e[3] = std::string(64, 'f'); }))); });
  expectValidation([&] { openDevice(); }, "NativeAccountClient", 375);
  ASSERT_TRUE(std::filesystem::exists(file("challenge-device.json")));
  // ...and the next call answers it without a new intent.
  script([&](const Sent& s) { ++intents; return ok(bytes(challengeFor(s.body))); },
         [&](const Sent& s) { return ok(bytes(sessionFor(s.body))); });
  openDevice();
  EXPECT_EQ(intents, 1);
  EXPECT_FALSE(std::filesystem::exists(file("challenge-device.json")));

  // A stored challenge the service denies is dropped and one fresh intent sent.
  std::filesystem::remove(file("session-device.json"));
  script([&](const Sent& s) { ++intents; return ok(bytes(challengeFor(s.body))); },
         [&](const Sent& s) { return ok(bytes(sessionFor(s.body, [](auto& e) { e[3] = std::string(64, 'f'); }))); });
  expectValidation([&] { openDevice(); }, "NativeAccountClient", 375);
  // The count up to here is two intents: the first handshake and this second one, whose challenge
  // was left on disk. The denied answer drops that challenge and causes intent three, and the
  // second answer then succeeds, hence intents 3 and answers 2.
  int answers = 0;
  script([&](const Sent& s) { ++intents; return ok(bytes(challengeFor(s.body))); },
         [&](const Sent& s) { return ++answers == 1 ? refusal("denied") : ok(bytes(sessionFor(s.body))); });
  openDevice();
  EXPECT_EQ(intents, 3);
  EXPECT_EQ(answers, 2);

  // A denial of the fresh challenge after the restart reaches the caller.
  std::filesystem::remove(file("session-device.json"));
  script([&](const Sent& s) { ++intents; return ok(bytes(challengeFor(s.body))); },
         [&](const Sent& s) { return ok(bytes(sessionFor(s.body, [](auto& e) { e[3] = std::string(64, 'f'); }))); });
  expectValidation([&] { openDevice(); }, "NativeAccountClient", 375);
  // Both the stored challenge and the fresh one are denied. The restart happens once, so the
  // second denial comes out as an authentication failure and the call does not loop.
  script([&](const Sent& s) { ++intents; return ok(bytes(challengeFor(s.body))); },
         [&](const Sent&) { return refusal("denied"); });
  try {
    openDevice();
    ADD_FAILURE() << "denied twice";
  } catch (const NativeStorageFailure& failure) {
    EXPECT_EQ(failure.value(), NativeStorageFailure::Case::authentication);
  }
}

// Four mismatches of type, id and key: a device that was never enrolled, an enrolled id with
// another device's key, the recovery type with a device key, and the passkey type with the
// recovery key. The first two fail the device check, the others the check for account-wide
// credentials. No request may have been made.
TEST_F(AccountTransportTest, CredentialsAreCheckedBeforeAnythingIsSent) {
  expectValidation([&] {
    client().openSession(chain_.identity(), authority(), "device", chain_.device(2).idHex, chain_.device(2).signing,
                         std::nullopt, 0, true);
  }, "NativeAccountClient", 388);
  expectValidation([&] {
    client().openSession(chain_.identity(), authority(), "device", device_.idHex, chain_.device(2).signing,
                         std::nullopt, 0, true);
  }, "NativeAccountClient", 388);
  expectValidation([&] {
    client().openSession(chain_.identity(), authority(), "recovery", chain_.accountHex(), device_.signing,
                         std::nullopt, 0, true);
  }, "NativeAccountClient", 393);
  expectValidation([&] {
    client().openSession(chain_.identity(), authority(), "passkey", chain_.accountHex(), chain_.recoverySigning(),
                         std::nullopt, 0, true);
  }, "NativeAccountClient", 393);
  EXPECT_TRUE(stub_.requests().empty());
}

TEST_F(AccountTransportTest, QueuedCommandRenewsAnExpiringSessionOnce) {
  script([&](const Sent& s) { return ok(bytes(challengeFor(s.body))); },
         [&](const Sent& s) { return ok(bytes(sessionFor(s.body))); });
  const crypto::Bytes fresh = openDevice();
  const auto freshElements = testing::statementElements(fresh);
  // A session of the same credential that is about to run out.
  auto stale = freshElements;
  // A different session value, so the statement sent later reveals which session was used. The
  // life is 898 + 2 = 900 s, so the session is well formed, but with 2 s left it counts as expired
  // before sending.
  stale[7] = std::string(64, '1');
  stale[8] = NativeProfile::decimal(now() - 898);
  stale[9] = NativeProfile::decimal(now() + 2);
  const std::string staleText = NativeProfile::canonicalArray(stale);

  // From here every request is answered with "page", which is no challenge. A renewal that tried a
  // handshake would fail, so it has to come from the session stored by openDevice.
  stub_.respondWith([&](const LoopbackStub::Request&) { return ok(bytes("page")); });
  const std::size_t before = stub_.requests().size();
  EXPECT_EQ(text(client().command("read-state", bytes("[payload]"), chain_.identity(), authority(),
                                  crypto::bytes_of(staleText), device_.signing, 55)),
            "page");
  const auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), before + 1);  // the stored session served the renewal
  const Sent sent = decode(requests.back());
  const auto statement = testing::statementElements(sent.body);
  EXPECT_EQ(statement.size(), 13u);
  // The command names the session by its value, and it is the stored one and not the one passed
  // in. Slots 10 and 11 both hold the SHA-256 of the payload, and slot 12 is the command's own
  // expiry, 55 s from now as given in the last argument.
  EXPECT_EQ(statement[5], freshElements[7]);
  EXPECT_EQ(statement[10], statement[11]);
  EXPECT_EQ(statement[10], NativeProfile::hex(crypto::sha256(bytes("[payload]"))));
  EXPECT_EQ(statement[12], NativeProfile::decimal(now() + 55));
  EXPECT_TRUE(crypto::ed25519_verify(NativeProfile::data(device_.signingPublicHex), sent.body, sent.signature));

  // When the renewed session also runs out in the queue, the caller gets a
  // time-out. Every admission here waits 6 s: the given session is gone
  // after the first wait, the stored one it is renewed with after the second.
  const std::uint64_t t = now();
  auto stored = freshElements;
  // The times are chosen around waits of 6 s and the margin of 2 s. At t + 6 the given session,
  // ending at t + 7, has 1 s left and is dropped, while the stored one, ending at t + 9, has 3 s
  // left and is taken. At t + 12 that one has run out too.
  stored[8] = NativeProfile::decimal(t - 10);
  stored[9] = NativeProfile::decimal(t + 9);
  client().writeAtomically(crypto::bytes_of(NativeProfile::canonicalArray(stored)), "session-device.json");
  stale[8] = NativeProfile::decimal(t - 10);
  stale[9] = NativeProfile::decimal(t + 7);
  NativeTransferBudget slow(1, 0, 6s, clock_);
  auto queued = installation_.openAnother({.clock = &clock_, .accountBudget = &slow});
  // Uses up the one free admission of this budget, so that the command's first send has to wait as
  // well.
  slow.admit(*Url::parse(stub_.origin()), false, std::nullopt);
  const std::size_t sentBefore = stub_.requests().size();
  try {
    queued->command("read-state", bytes("[payload]"), chain_.identity(), authority(),
                    crypto::bytes_of(NativeProfile::canonicalArray(stale)), device_.signing, 55);
    ADD_FAILURE() << "expired twice";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.code(), TransportError::Code::timedOut);
    // The word in the message tells this time-out from an ordinary passed deadline, which has the
    // same code.
    EXPECT_NE(std::string(error.what()).find("renewed"), std::string::npos) << error.what();
  }
  EXPECT_EQ(stub_.requests().size(), sentBefore);
}


// A scripted service that holds a sealed account and serves its views; each
// test breaks one page.
class ViewReadTest : public AccountTransportTest {
 protected:
  using PageEdit = std::function<void(const std::string& view, nlohmann::json& page)>;

  ViewReadTest() : sealed_(7), member_(sealed_.device(1)), other_(sealed_.device(2)) {
    // 70000 bytes split into a row of 65536 and one of 4464. The digest is computed before the
    // account is created because create() writes it into slot 12 of the catalog statement, and
    // reading the projection compares against it.
    projectionPage_ = crypto::Bytes(70000, 0x5a);  // two rows of projection
    const std::string projectionDigest = NativeProfile::hex(crypto::sha256(projectionPage_));
    sealed_.create(member_, {}, [&](std::vector<std::string>& c) { c[12] = projectionDigest; });
    for (std::uint8_t i = 1; i <= 2; ++i) {
      // The id is 63 zeros and one digit, 64 in all, so the two plans differ only in their last
      // digit. 368 hex digits are the 184 bytes named before them, and 5b5d is hex for an empty
      // JSON array.
      plans_.push_back(bytes(NativeProfile::statement(
          "riduve-transfer-v1", "payload",
          {std::string(63, '0') + std::to_string(i), "184", std::string(368, '0'), "5b5d"})));
    }
  }

  // Builds the rows an honest service would send. The head row has three strings: frame body,
  // frame signature and latest catalog frame. Rows of the other views have one string each. An
  // unknown view gives no rows.
  std::vector<std::vector<std::string>> rowsOf(const std::string& view) const {
    const auto b64 = [](crypto::ByteView b) { return base64Encode(b); };
    std::vector<std::vector<std::string>> rows;
    const auto& frames = sealed_.authorityFrames();
    if (view == "head") {
      // Only the row changes when headFrame_ is set; the page around it still names the digest of
      // the latest authority frame.
      const auto& frame = headFrame_ ? *headFrame_ : frames.back();
      rows.push_back({b64(signedBodyView(frame)), b64(frameSignature(frame)), b64(sealed_.catalogFrames().back())});
    } else if (view == "catalog") {
      for (const auto& frame : sealed_.catalogFrames()) rows.push_back({b64(frame)});
    } else if (view == "grants") {
      for (const auto& grant : sealed_.grants(0)) rows.push_back({b64(grant)});
    } else if (view == "root") {
      rows.push_back({b64(sealed_.rootRecord(sealed_.catalogFrames().size() - 1))});
    } else if (view == "projection") {
      rows.push_back({b64(crypto::ByteView(projectionPage_).first(65536))});
      rows.push_back({b64(crypto::ByteView(projectionPage_).subspan(65536))});
    } else if (view == "plans") {
      for (const auto& plan : plans_) rows.push_back({b64(plan)});
    }
    return rows;
  }

  // Serves the handshake and every view page (all rows on one page), then
  // lets `edit` change the page of one view.
  void serve(const PageEdit& edit) {
    // Sessions come from the same helpers as in the base fixture. For a view request the payload
    // holds the view's name in slot 0 and the offset in slot 3, which the page must repeat. Next
    // is empty because all rows fit on one page, and the edit runs last so that it can break any
    // slot.
    stub_.respondWith([this, edit](const LoopbackStub::Request& request) {
      const Sent sent = decode(request);
      if (sent.kind == "intent") return ok(bytes(challengeFor(sent.body)));
      if (sent.kind == "answer") return ok(bytes(sessionFor(sent.body)));
      const auto payload = nlohmann::json::parse(sent.payload);
      const std::string view = payload[0].get<std::string>();
      const auto rows = rowsOf(view);
      const std::string catalog = NativeProfile::hex(crypto::sha256(sealed_.catalogFrames().back()));
      nlohmann::json page = {std::string(kVersion), view, sealed_.accountHex(),
                             NativeSignedRequest::authorityDigest(sealed_.authorityFrames().back()), catalog,
                             payload[3].get<std::string>(), "", std::to_string(rows.size()), rows};
      if (edit) edit(view, page);
      return ok(bytes(page.dump()));
    });
  }

  NativeAccountClient::View read() {
    // Passes the full list of authority frames as the caller's known state; the head page is
    // measured against its last entry.
    return client().view(sealed_.authorityFrames(), sealed_.identity(), "device", member_.idHex, member_.signing,
                         member_.wrapping);
  }

  // Declared before the two devices, which are made from it. The devices are made without being
  // enrolled: the constructor creates the account with member_, and other_ joins only in the test
  // that enrols it.
  testing::ChainBuilder sealed_;
  testing::TestDevice member_;
  testing::TestDevice other_;
  crypto::Bytes projectionPage_;
  std::vector<crypto::Bytes> plans_;
  // When set, this frame is served in the head row in place of the latest one.
  std::optional<crypto::Bytes> headFrame_;
};

TEST_F(ViewReadTest, ReadsAndVerifiesEveryView) {
  serve({});
  const auto view = read();
  EXPECT_TRUE(crypto::constant_time_equal(view.epochKey, sealed_.epochKey(0)));
  EXPECT_EQ(view.projection, projectionPage_);
  EXPECT_EQ(view.checkpoint.projection, projectionPage_);
  ASSERT_TRUE(view.checkpoint.payloadEntries);
  // Two entries, one for each statement in plans_. The catalog history must equal the whole list
  // of catalog frames, not just the latest.
  EXPECT_EQ(view.checkpoint.payloadEntries->size(), 2u);
  EXPECT_EQ(view.checkpoint.catalogHistory, sealed_.catalogFrames());
  EXPECT_EQ(view.root.size(), 35u);
}

TEST_F(ViewReadTest, RefusesBrokenPages) {
  struct Case {
    const char* name;
    PageEdit edit;
    Kind kind;
    unsigned line = 0;
  };
  // Limits a change to the page of one view, so the pages read before it stay sound and the
  // refusal can be traced to that view.
  const auto in = [](const char* name, std::function<void(nlohmann::json&)> change) -> PageEdit {
    return [name, change](const std::string& view, nlohmann::json& page) {
      if (view == name) change(page);
    };
  };
  // Where a case adds or removes rows it also sets the total in p[7], so the page arithmetic still
  // holds and a later check has to refuse it. Without its second row the projection is the first
  // 65536 bytes, whose digest is not the one in the catalog. A plan row copied over the other
  // keeps the count at two but repeats an id.
  const std::vector<Case> cases = {
      {"head of two strings", in("head", [](auto& p) { p[8][0].erase(2); }), Kind::validation, 607},
      {"head of two rows", in("head", [](auto& p) { p[8].push_back(p[8][0]); p[7] = "2"; }), Kind::validation, 602},
      {"head catalog not the page's", in("head", [](auto& p) { p[4] = std::string(64, 'c'); }), Kind::validation, 607},
      {"page of another authority", in("catalog", [](auto& p) { p[3] = std::string(64, 'c'); }), Kind::validation, 602},
      {"page of another catalog", in("grants", [](auto& p) { p[4] = std::string(64, 'c'); }), Kind::validation, 602},
      {"root over its row limit", in("root", [](auto& p) { p[8].push_back(p[8][0]); p[7] = "2"; }), Kind::validation, 602},
      {"catalog row of two strings", in("catalog", [](auto& p) { p[8][0].push_back("QQ=="); }), Kind::validation, 614},
      {"row not canonical Base64", in("grants", [](auto& p) { p[8][0][0] = "QQ"; }), Kind::invalidInput},
      {"no root", in("root", [](auto& p) { p[8] = nlohmann::json::array(); p[7] = "0"; }), Kind::validation, 717},
      {"projection not the catalog's", in("projection", [](auto& p) { p[8].erase(1); p[7] = "1"; }), Kind::validation, 724},
      {"a plan twice", in("plans", [](auto& p) { p[8][1] = p[8][0]; }), Kind::validation, 733},
      {"a plan that is no payload statement", in("plans", [](auto& p) {
         p[8][1][0] = base64Encode(bytes(R"(["riduve-transfer-v1","https://riduve.invalid","payload"])"));
       }), Kind::validation, 112},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.edit);
    if (c.kind == Kind::validation) {
      // The malformed plan is refused by the statement reader and not by the client, so that one
      // case expects another unit name.
      expectValidation([&] { read(); }, c.line == 112 ? "NativeProfile" : "NativeAccountClient", c.line);
    } else {
      expectFailure([&] { read(); }, c.kind);
    }
  }
  // A grant set missing an envelope does not open.
  serve(in("grants", [](auto& p) { p[8].erase(1); p[7] = "1"; }));
  EXPECT_THROW(read(), NativeFailure);
}

TEST_F(ViewReadTest, HeadMustBeTheCurrentAuthority) {
  // Enrolling a second device adds a frame, so the first one is now out of date although it is
  // genuine and correctly signed. The page still carries the current digest, which leaves the
  // comparison of the head row with the known authority to refuse it.
  sealed_.enroll(member_, other_);
  headFrame_ = sealed_.authorityFrames().front();
  serve({});
  expectValidation([&] { read(); }, "NativeAccountClient", 691);
}

}  // namespace
}  // namespace riduve

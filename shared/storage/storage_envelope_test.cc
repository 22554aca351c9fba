// The storage client's request envelopes, signed under sessions the test
// writes itself (a recovery client's fixed session), on a manual clock. No
// request leaves the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/sha256.h"
#include "shared/account/creation_frame.h"
#include "shared/account/testing/local_installation.h"
#include "shared/foundation/account_bootstrap.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/native_keys.h"
#include "shared/foundation/package.h"
#include "shared/foundation/signed_frame.h"
#include "shared/foundation/test_support.h"
#include "shared/storage/storage_client.h"
#include "shared/storage/testing/storage_service.h"

namespace riduve {
namespace {

using riduve::testing::expectFailure;
using riduve::testing::expectValidation;
using Kind = NativeFailure::Kind;

// Wall time in seconds that the fixture sets on its manual clock. Session windows and expected
// expiries are offsets from it, so results never depend on the machine's own time.
constexpr std::uint64_t kNow = 1'800'000'000;

// Keeps the raw statement bytes beside the parsed elements, because the signature is checked over
// those exact bytes and not over a re-encoded list.
struct Envelope {
  std::uint8_t kind = 0;
  std::vector<std::string> statement;
  crypto::Bytes statementBytes;
  crypto::Bytes signature;
  crypto::Bytes body;
};

// Reads the fields in wire order: 8-byte magic, 1-byte kind, a 2-byte value expected to be 3, then
// three parts, each behind its own 4-byte length. The EXPECT checks are non-fatal, so a mismatch
// is recorded and reading goes on.
Envelope openEnvelope(const crypto::Bytes& bytes) {
  NativeByteReader reader(bytes);
  const auto magic = reader.read(8);
  EXPECT_EQ(std::string(magic.begin(), magic.end()), "OMBXHT01");
  Envelope out;
  out.kind = static_cast<std::uint8_t>(reader.readInteger(1));
  EXPECT_EQ(reader.readInteger(2), 3u);
  out.statementBytes = reader.read(static_cast<std::int64_t>(reader.readInteger(4)));
  out.signature = reader.read(static_cast<std::int64_t>(reader.readInteger(4)));
  out.body = reader.read(static_cast<std::int64_t>(reader.readInteger(4)));
  // Bytes left after the third part are refused here, so the three lengths must account for the
  // whole envelope.
  reader.requireEnd();
  out.statement = NativeProfile::parseStatement(crypto::ByteView(out.statementBytes), "riduve-test-v1", "request", 13,
                                                4096);
  return out;
}

class StorageEnvelopeTest : public ::testing::Test {
 protected:
  StorageEnvelopeTest()
      : entropy_(NativeProfile::randomBytes(16)),
        identity_(NativeAccountIdentity::fromEntropy(entropy_)),
        material_(entropy_),
        bootstrap_(NativeCrypto::bootstrap(material_, kNow - 100)),
        installation_("http://127.0.0.1:9", NativeServiceEnvironment::localProof,
                      NativeAccountClient::Options{&clock_, nullptr, nullptr}) {
    // The installation already holds a pointer to this clock, so setting it here, before a test
    // body runs, fixes the time for the clients built later.
    clock_.setWall(WallTime(std::chrono::seconds(kNow)));
  }

  std::string accountHex() const { return NativeProfile::hex(identity_.account); }
  std::string authorityHex() const {
    return NativeProfile::hex(signedBodyDigest(bootstrap_.checkpoint.authorityFrame));
  }

  // Builds the canonical session record. The edit runs after the valid defaults are filled in and
  // before encoding, so a test can spoil one element by index: 3 account, 4 authority, 5 role, 6
  // account again, 7 the 32-byte value, 8 not-before, 9 expiry.
  crypto::Bytes session(std::uint64_t notBefore, std::uint64_t expiry,
                        const std::function<void(std::vector<std::string>&)>& edit = {}) const {
    std::vector<std::string> elements{std::string(kAccountLabel), std::string(NativeProfile::productionOrigin),
                                      "session",   accountHex(),
                                      authorityHex(), "recovery",
                                      accountHex(), NativeProfile::hex(crypto::Bytes(32, 7)),
                                      NativeProfile::decimal(notBefore), NativeProfile::decimal(expiry)};
    if (edit) edit(elements);
    const std::string text = NativeProfile::canonicalArray(elements);
    return crypto::Bytes(text.begin(), text.end());
  }

  // Every client built here uses the same installation directory, so request files left by one are
  // still there for the next. The signing key is a copy, which lets material_ serve several
  // clients in one test.
  std::unique_ptr<NativeStorageClient> client(crypto::Bytes record) {
    return std::make_unique<NativeStorageClient>(NativeSession{std::move(record)}, firstDeviceAccess(material_),
                                                 installation_.directory(), material_.recoverySigning().copy(),
                                                 installation_.client());
  }

  // The final 6 comes back as the envelope's kind byte, which the first test checks.
  crypto::Bytes envelope(NativeStorageClient& client, crypto::ByteView body = {}) {
    return client.envelope("riduve-test-v1", "put", body, bootstrap_.checkpoint, 6);
  }

  bool journalUsed() const { return std::filesystem::exists(installation_.directory() / "requests"); }

  // Members are initialised in declaration order, so this order matters: entropy_ feeds identity_
  // and material_, material_ feeds bootstrap_, and clock_ must outlive installation_, which keeps
  // its address.
  ManualClock clock_;
  crypto::Bytes entropy_;
  NativeAccountIdentity identity_;
  NativeKeys::Material material_;
  NativeBootstrap bootstrap_;
  testing::LocalInstallation installation_;
};

TEST_F(StorageEnvelopeTest, TheStatementBindsAccountAuthoritySessionCredentialBodyAndAShortExpiry) {
  auto storage = client(session(kNow - 10, kNow + 30));
  const crypto::Bytes body{1, 2, 3};
  const auto first = openEnvelope(envelope(*storage, body));
  EXPECT_EQ(first.kind, 6);
  const auto& s = first.statement;
  EXPECT_EQ(s[1], NativeProfile::productionOrigin);
  EXPECT_EQ(s[3], accountHex());
  EXPECT_EQ(s[4], authorityHex());
  // The statement orders these differently from the session record: its elements 5 and 6 are the
  // record's elements 7 and 5.
  EXPECT_EQ(s[5], NativeProfile::hex(crypto::Bytes(32, 7)));
  EXPECT_EQ(s[6], "recovery");
  EXPECT_EQ(s[7], accountHex());
  // 32 hex characters are a 16-byte request id.
  EXPECT_EQ(s[8].size(), 32u);
  EXPECT_EQ(s[9], "put");
  EXPECT_EQ(s[10], NativeProfile::hex(crypto::sha256(body)));
  EXPECT_EQ(s[11], s[10]);
  EXPECT_EQ(s[12], NativeProfile::decimal(kNow + 30));  // the session ends first
  EXPECT_EQ(first.body, body);
  EXPECT_TRUE(crypto::ed25519_verify(identity_.recoverySigningPublic, first.statementBytes,
                                     first.signature));

  // Same body, session and clock reading, yet the id must be fresh. The id is part of the signed
  // bytes, so the signature changes too.
  const auto second = openEnvelope(envelope(*storage, body));
  EXPECT_NE(second.statement[8], s[8]);
  EXPECT_NE(second.signature, first.signature);

  // This window is exactly 900 s long and ends well after the request, so the expiry is now plus
  // 55 s rather than the session's end as above.
  auto longer = client(session(kNow - 100, kNow + 800));
  const auto empty = openEnvelope(envelope(*longer));
  EXPECT_EQ(empty.statement[12], NativeProfile::decimal(kNow + 55));
  EXPECT_EQ(empty.statement[10], NativeProfile::hex(crypto::sha256(crypto::ByteView{})));
  EXPECT_EQ(empty.statement[11], empty.statement[10]);
}

TEST_F(StorageEnvelopeTest, SessionWindowsAreCheckedBeforeAnyRequestIdIsUsed) {
  struct Case {
    const char* name;
    std::uint64_t notBefore, expiry;
    bool accepted;
  };
  // Not-before is inclusive and expiry exclusive. Length is expiry minus not-before: 899 + 1 = 900
  // s passes, 900 + 1 = 901 s is refused.
  for (const Case& c : std::initializer_list<Case>{{"not-before now", kNow, kNow + 10, true},
                                                   {"expiry now", kNow - 10, kNow, false},
                                                   {"not yet valid", kNow + 1, kNow + 10, false},
                                                   {"900 s", kNow - 899, kNow + 1, true},
                                                   {"901 s", kNow - 900, kNow + 1, false}}) {
    // Building the client does not judge the window; the refusal comes from the envelope call.
    auto storage = client(session(c.notBefore, c.expiry));
    if (c.accepted) {
      EXPECT_NO_THROW(envelope(*storage)) << c.name;
    } else {
      expectValidation([&] { envelope(*storage); }, "NativeStorageClient", 218);
    }
  }

  // Clears what the accepted cases may have left, so the final journal check speaks only for the
  // refused sessions below.
  std::filesystem::remove_all(installation_.directory() / "requests");
  using Edit = std::function<void(std::vector<std::string>&)>;
  const std::vector<std::pair<Edit, Kind>> refused{
      {[](auto& e) { e[3] = std::string(64, 'a'); }, Kind::validation},
      {[](auto& e) { e[4] = std::string(64, 'a'); }, Kind::validation},
      {[](auto& e) { e[5] = "device"; }, Kind::validation},
      {[](auto& e) { e[6] = std::string(64, 'a'); }, Kind::validation},
      {[](auto& e) { e[7] = NativeProfile::hex(crypto::Bytes(31, 7)); }, Kind::invalidInput},
      {[](auto& e) { e[7] = NativeProfile::hex(crypto::Bytes(33, 7)); }, Kind::invalidInput},
      {[](auto& e) { e[8] = "0" + e[8]; }, Kind::invalidInput},
      {[](auto& e) { e[9] = "+" + e[9]; }, Kind::invalidInput},
  };
  for (const auto& [edit, kind] : refused) {
    auto storage = client(session(kNow - 10, kNow + 10, edit));
    try {
      envelope(*storage);
      ADD_FAILURE() << "accepted";
    } catch (const NativeFailure& failure) {
      // Only the validation rows are strict about the failure kind. The invalidInput rows, with a
      // wrong length or a non-canonical number, pass on any NativeFailure or other standard
      // exception.
      if (kind == Kind::validation) {
        EXPECT_EQ(failure.kind(), Kind::validation) << failure.what();
      }
    } catch (const std::exception& other) {
      EXPECT_NE(kind, Kind::validation) << other.what();
    }
  }
  // A refused session must leave no requests entry on disk, which shows that the session is
  // checked before the journal is touched.
  EXPECT_FALSE(journalUsed());
}

TEST_F(StorageEnvelopeTest, AResponseEnvelopeIsDecodedByTheSharedReader) {
  const std::string statement = NativeProfile::statement("riduve-state-v1", "outcome", {"unseen"});
  const crypto::Bytes answer = NativeProfile::frame(
      "OMBXHT01", 0x80, {crypto::Bytes(statement.begin(), statement.end())});
  EXPECT_EQ(NativeStorageClient::decodeResponse(answer).back(), "unseen");
  auto longer = answer;
  // One extra byte after a well-formed frame is enough for refusal.
  longer.push_back(0);
  expectFailure([&] { NativeStorageClient::decodeResponse(longer); }, Kind::validation);
}

// The key is the first 16 bytes of SHA-256 over operation then object, 48 bytes here. A nonzero
// attempt adds one byte, making 49, so attempt 0 hashes the same input as having no attempt at
// all.
TEST(TransferKey, HashesOperationAndObjectAndTheAttemptOnlyWhenItIsNotZero) {
  const crypto::Bytes operation(16, 0xA1), object(32, 0xB2);
  crypto::Bytes input = operation;
  input.insert(input.end(), object.begin(), object.end());
  const auto zero = crypto::sha256(input);
  EXPECT_EQ(NativeStorageClient::transferKey(operation, object, 0), crypto::Bytes(zero.begin(), zero.begin() + 16));
  input.push_back(1);
  const auto one = crypto::sha256(input);
  EXPECT_EQ(NativeStorageClient::transferKey(operation, object, 1), crypto::Bytes(one.begin(), one.begin() + 16));
  // Overwrites the attempt byte instead of appending, so the input stays at 49 bytes.
  input.back() = 2;
  const auto two = crypto::sha256(input);
  EXPECT_EQ(NativeStorageClient::transferKey(operation, object, 2), crypto::Bytes(two.begin(), two.begin() + 16));
  EXPECT_EQ(NativeProfile::hex(NativeStorageClient::transferKey(operation, object, 0)).size(), 32u);
}

}  // namespace
}  // namespace riduve

// Opening key grants (the whole set is checked against the issuing
// authority) and the root directory record.
#include "shared/account/grant_envelopes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/crypto/error.h"
#include "platform/crypto/x25519.h"
#include "shared/account/testing/chain_builder.h"
#include "shared/account/testing/creation_frame_editor.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/grant_statements.h"
#include "shared/foundation/metadata_envelope.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using riduve::testing::ChainBuilder;
using riduve::testing::CreationFrameEditor;
using riduve::testing::expectFailure;
using riduve::testing::expectValidation;
using riduve::testing::flipByte;
using riduve::testing::otherHex;
using riduve::testing::TestDevice;
using Kind = NativeFailure::Kind;
using A = AuthorityStatement;
using C = CatalogStatement;

// The unit named in failures that the opener raises itself. A refusal by a helper it calls carries
// another unit, such as NativeProfile.
constexpr const char* kEnvelopeUnit = "NativeAccountVerification";

crypto::Bytes bytesOf(const std::string& text) { return crypto::Bytes(text.begin(), text.end()); }

// An account whose first device a enrolled b, while c stays outside the roster. The set of
// authority 1 therefore has three recipients: a, b and the recovery key.
class GrantTest : public ::testing::Test {
 protected:
  // Replay must come last because it reads the frames recorded so far: authority 0 from the
  // creation, authority 1 from the enrolment.
  GrantTest() {
    chain.create(a);
    chain.enroll(a, b);
    authorities = NativeAuthority::replay(chain.authorityFrames(), chain.identity());
  }
  const NativeAuthority& issuer() const { return authorities[1]; }
  crypto::SecretBytes openAs(const std::vector<crypto::Bytes>& envelopes, const TestDevice& device) const {
    return openGrantEnvelope(envelopes, issuer(), "device", device.idHex, device.wrapping);
  }
  // A grant envelope for `recipient` under the issuer's context.
  crypto::Bytes extraGrant(const std::string& kind, const std::string& id, crypto::ByteView wrappingPublic,
                           const std::string& idOverride = "") const {
    // The context takes the issuer's own sequence 1, epoch 0 and operation identifier, so only the
    // recipient can make the envelope wrong. idOverride changes the identifier named in the
    // context, not the key the envelope is sealed to.
    const auto& r = issuer().record;
    const std::string context = NativeGrants::contextStatement(
        chain.accountHex(), 1, 0, kind, idOverride.empty() ? id : idOverride, r[A::operationID]);
    // The same secret goes into the keys statement and to sealEnvelope, because the digest in the
    // envelope must match the secret found inside.
    const crypto::Bytes secret(32, 7);
    return bytesOf(NativeGrants::sealEnvelope(
        wrappingPublic, context, NativeGrants::keysStatement(chain.accountHex(), 0, chain.epochKey(0), secret), secret));
  }

  ChainBuilder chain{1};
  TestDevice a = chain.device(1);
  TestDevice b = chain.device(2);
  TestDevice c = chain.device(3);
  std::vector<NativeAuthority> authorities;
};

TEST_F(GrantTest, EveryRecipientOpensTheEpochKeyInAnyOrder) {
  std::vector<crypto::Bytes> envelopes = chain.grants(1);
  ASSERT_EQ(envelopes.size(), 3u);
  const crypto::ByteView epochKey = chain.epochKey(0);
  for (int turn = 0; turn < 3; ++turn) {
    SCOPED_TRACE(turn);
    EXPECT_TRUE(std::ranges::equal(openAs(envelopes, a).view(), epochKey));
    EXPECT_TRUE(std::ranges::equal(openAs(envelopes, b).view(), epochKey));
    EXPECT_TRUE(std::ranges::equal(
        openGrantEnvelope(envelopes, issuer(), "recovery", chain.accountHex(), chain.recoveryWrapping()).view(),
        epochKey));
    // Three turns over three envelopes put each one first, in the middle and last once: orders 0 1
    // 2, 1 2 0 and 2 0 1.
    std::rotate(envelopes.begin(), envelopes.begin() + 1, envelopes.end());
  }
}

// Apart from the empty set, each variant changes one thing in a complete set. All are opened by
// the enrolled device a, so a refusal comes from the set and not from the caller.
TEST_F(GrantTest, TheSetMustBeExactlyTheAuthoritys) {
  const std::vector<crypto::Bytes> set = chain.grants(1);
  const crypto::PublicKey32 cPublic = crypto::x25519_public_key(c.wrapping);
  auto duplicated = set;
  duplicated.push_back(set[0]);
  auto missing = set;
  missing.pop_back();
  auto stranger = set;
  stranger.push_back(extraGrant("device", c.idHex, cPublic));
  auto longContext = set;
  // The 5,000-character identifier alone takes the context past 4,096 bytes.
  longContext[0] = extraGrant("device", c.idHex, cPublic, std::string(5000, 'a'));
  auto otherSequence = set;
  // Swapping in an envelope of the creation's set keeps the count at three, so it is refused for
  // its context, which belongs to sequence 0 and not 1.
  otherSequence[0] = chain.grants(0)[0];

  struct Case {
    const char* name;
    std::vector<crypto::Bytes> envelopes;
    Kind kind;
    std::string unit;
    unsigned line;
  };
  // The empty set also lacks the caller's envelope, yet validation is expected and not
  // invalidInput: a recipient left out is reported before a caller who finds nothing.
  const Case cases[] = {
      {"no envelopes", {}, Kind::validation, kEnvelopeUnit, 234},
      {"one recipient left out", missing, Kind::validation, kEnvelopeUnit, 234},
      {"an envelope twice", duplicated, Kind::validation, kEnvelopeUnit, 215},
      {"an envelope for a device outside the roster", stranger, Kind::validation, kEnvelopeUnit, 215},
      {"an envelope of another authority's set", otherSequence, Kind::validation, kEnvelopeUnit, 215},
      {"a context over 4,096 bytes", longContext, Kind::validation, "NativeProfile", 110},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    expectFailure([&] { openAs(test.envelopes, a); }, test.kind, test.unit, test.line);
  }
}

TEST_F(GrantTest, ACompleteSetWithoutTheCallerIsInvalidInput) {
  expectFailure([&] { openAs(chain.grants(1), c); }, Kind::invalidInput);
}

TEST_F(GrantTest, AuthorityCommittingToAnotherSet) {
  ChainBuilder other(1);
  other.create(a);
  // Only the digest in the enrolment's authority is altered. Replay still accepts the frame, since
  // it is given no envelopes to compare; the mismatch shows when the otherwise complete set is
  // opened.
  other.enroll(a, b, [](auto& e) { e[A::grantsDigest] = otherHex(e[A::grantsDigest]); });
  const auto replayed = NativeAuthority::replay(other.authorityFrames(), other.identity());
  expectValidation([&] { openGrantEnvelope(other.grants(1), replayed[1], "device", a.idHex, a.wrapping); }, kEnvelopeUnit, 234);
}

TEST_F(GrantTest, GrantKeysMustMatchTheirEnvelope) {
  const crypto::PublicKey32 aPublic = crypto::x25519_public_key(a.wrapping);
  // Returns the full set with a's envelope opened, its keys edited by `tamper` and sealed again to
  // a. It still opens, so the refusal must come from comparing the keys with the context.
  const auto withKeys = [&](const testing::Tamper& tamper) {
    auto envelopes = chain.grants(1);
    const auto mine = std::ranges::find_if(envelopes, [&](const crypto::Bytes& envelope) {
      // The identifier in the context is hex text already, and the envelope holds the context as
      // hex, so the search encodes that text once more: "ab" is looked for as "6162".
      return std::string(envelope.begin(), envelope.end()).find(NativeProfile::hex(crypto::bytes_of(a.idHex))) !=
             std::string::npos;
    });
    *mine = testing::resealGrant(*mine, a.wrapping, aPublic, tamper);
    return envelopes;
  };
  using K = GrantKeysStatement;
  for (const auto& [name, tampering] : std::vector<std::pair<const char*, testing::Tamper>>{
           {"5B5D", [](auto& k) { k[K::extraKeys] = "5B5D"; }},
           {"empty extra keys", [](auto& k) { k[K::extraKeys] = ""; }},
           // A std::string, not a literal: g++ 12 at -O3 warns falsely
           // (-Wrestrict) about assigning this literal.
           {"another epoch", [](auto& k) { k[K::epoch] = std::string("1"); }},
           {"another account", [](auto& k) { k[K::account] = otherHex(k[K::account]); }}}) {
    SCOPED_TRACE(name);
    const testing::Tamper& tamper = tampering;
    expectValidation([&] { openAs(withKeys(tamper), a); }, kEnvelopeUnit, 226);
  }

  // A secret that does not hash to the envelope's element 6.
  auto envelopes = chain.grants(1);
  // Every envelope is changed, so a's is among them wherever it stands. The ciphertext is
  // untouched and still opens; the keys' check then fails before the set's digest, which no longer
  // matches either, is compared.
  for (auto& envelope : envelopes) {
    auto elements = NativeProfile::parseStatement(envelope, kAccountLabel, GrantEnvelopeStatement::purpose, 7, 65536);
    elements[GrantEnvelopeStatement::secretDigest] = otherHex(elements[GrantEnvelopeStatement::secretDigest]);
    envelope = bytesOf(NativeProfile::canonicalArray(elements));
  }
  expectValidation([&] { openAs(envelopes, a); }, kEnvelopeUnit, 226);
}

TEST_F(GrantTest, AnEnvelopeThatDoesNotOpen) {
  auto envelopes = chain.grants(1);
  for (auto& envelope : envelopes) {
    auto elements = NativeProfile::parseStatement(envelope, kAccountLabel, GrantEnvelopeStatement::purpose, 7, 65536);
    // The context stays valid, so a's envelope gets as far as decryption and fails authentication
    // there. CryptoError is expected, not validation, because this comes before the check of the
    // whole set.
    elements[GrantEnvelopeStatement::ciphertext] = otherHex(elements[GrantEnvelopeStatement::ciphertext]);
    envelope = bytesOf(NativeProfile::canonicalArray(elements));
  }
  EXPECT_THROW(openAs(envelopes, a), crypto::CryptoError);
}

class RootRecordTest : public ::testing::Test {
 protected:
  // b must be enrolled before it can be revoked. The rotation adds a second catalog and root
  // record, so the tests have one record for each of epochs 0 and 1.
  RootRecordTest() {
    chain.create(a);
    chain.enroll(a, b);
    chain.revoke(a, b);
    chain.rotate(a);  // catalog frame 1, epoch 1
  }
  crypto::Bytes expectedPlaintext() const {
    crypto::Bytes out{0x01};
    out.insert(out.end(), chain.rootDirectoryID().begin(), chain.rootDirectoryID().end());
    out.insert(out.end(), {0, 0});
    return out;
  }
  // A record sealed here, with catalog elements that name it.
  std::pair<crypto::Bytes, std::vector<std::string>> sealed(const crypto::Bytes& plaintext, std::uint64_t number) const {
    // The same number goes into the record and, below, into the catalog's epoch, since the opener
    // requires the two to be equal. The key is that of epoch 0 whatever the number.
    const auto root = NativeCrypto::sealMetadata(plaintext, chain.identity().account, number, chain.epochKey(0), 1,
                                                 std::nullopt);
    std::vector<std::string> catalog = chain.catalogElements(0);
    catalog[C::epoch] = NativeProfile::decimal(number);
    catalog[C::rootReference] = NativeProfile::hex(NativeCrypto::referenceEntry(root.objectID, root.envelope));
    return {root.envelope, catalog};
  }
  crypto::SecretBytes open(const crypto::Bytes& envelope, const std::vector<std::string>& catalog,
                           crypto::ByteView key) const {
    return openRootRecord(envelope, catalog, chain.identity().account, key);
  }

  ChainBuilder chain{1, ChainBuilder::Options{.sealGrants = false}};
  TestDevice a = chain.device(1);
  TestDevice b = chain.device(2);
};

TEST_F(RootRecordTest, OpensWithTheEpochKeyOfItsCatalog) {
  for (std::size_t i : {0u, 1u}) {
    SCOPED_TRACE(i);
    const crypto::SecretBytes plaintext = open(chain.rootRecord(i), chain.catalogElements(i), chain.epochKey(i));
    EXPECT_TRUE(std::ranges::equal(plaintext.view(), expectedPlaintext()));
  }
  // The reference, identifier and number all match here, so only authentication can reveal the key
  // of the wrong epoch.
  EXPECT_THROW(open(chain.rootRecord(1), chain.catalogElements(1), chain.epochKey(0)), crypto::CryptoError);
  // One byte of plaintext makes 146 bytes, so a record adds 145 bytes of its own and 146 is the
  // smallest accepted size.
  const auto [smallest, catalog] = sealed({0x42}, 0);
  ASSERT_EQ(smallest.size(), 146u);
  EXPECT_TRUE(std::ranges::equal(open(smallest, catalog, chain.epochKey(0)).view(), crypto::Bytes{0x42}));
}

TEST_F(RootRecordTest, RecordMustMatchItsReferenceBeforeAnyKeyIsDerived) {
  const crypto::Bytes& record = chain.rootRecord(1);
  const std::vector<std::string>& catalog = chain.catalogElements(1);
  // Gives an edited envelope a fresh reference, so that the digest check does not hide the check
  // under test. The object identifier is read from bytes 49 to 80, which even the 145-byte record
  // has.
  const auto referencing = [&](const crypto::Bytes& envelope) {
    std::vector<std::string> named = catalog;
    const crypto::ByteView objectID = crypto::ByteView(envelope).subspan(49, 32);
    named[C::rootReference] = NativeProfile::hex(NativeCrypto::referenceEntry(objectID, envelope));
    return named;
  };
  crypto::Bytes tooShort(145, 0);
  crypto::Bytes tooLong(65537, 0);
  auto otherNumber = catalog;
  otherNumber[C::epoch] = "0";
  crypto::Bytes kindTwo = record;
  // Byte 8 is the kind, right after the eight characters of the magic.
  kindTwo[8] = 2;
  crypto::Bytes lengthField = record;
  lengthField[128] ^= 0x01;
  const crypto::Bytes otherAccount = ChainBuilder(2, ChainBuilder::Options{.sealGrants = false}).identity().account;

  // A wrong key is never tried: these fail before derivation.
  const crypto::Bytes wrongKey(32, 0);
  expectValidation([&] { open(tooShort, referencing(tooShort), wrongKey); }, kEnvelopeUnit, 253);
  expectValidation([&] { open(tooLong, referencing(tooLong), wrongKey); }, kEnvelopeUnit, 253);
  expectValidation([&] { open(record, otherNumber, wrongKey); }, kEnvelopeUnit, 253);
  expectValidation([&] { open(kindTwo, referencing(kindTwo), wrongKey); }, kEnvelopeUnit, 253);
  expectValidation([&] { open(flipByte(record, -1), catalog, wrongKey); }, kEnvelopeUnit, 253);  // digest
  expectValidation([&] { openRootRecord(record, catalog, otherAccount, wrongKey); }, kEnvelopeUnit, 253);
  expectValidation([&] { open(lengthField, referencing(lengthField), wrongKey); }, kEnvelopeUnit, 253);
  expectValidation([&] {
    auto shortReference = catalog;
    // 134 hex digits still pair up into 67 whole bytes, so the decoder refuses the reference for
    // its length and not for an odd digit.
    shortReference[C::rootReference].resize(134);
    open(record, shortReference, wrongKey);
  }, "NativeProfile", 102);
}

}  // namespace
}  // namespace riduve

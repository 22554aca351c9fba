// The account bootstrap: the creation frame's items as a new account needs
// them, and the genesis checkpoint.
#include "shared/foundation/account_bootstrap.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/hpke.h"
#include "platform/crypto/sha256.h"
#include "platform/crypto/x25519.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/metadata_envelope.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/package.h"
#include "shared/foundation/signed_frame.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using C = CatalogStatement;
using A = AuthorityStatement;

const crypto::Bytes kEntropy(16, 0x5a);
// A fixed issue time keeps the expected expiry a literal: 1760000000 + 300 = 1760000300.
constexpr std::uint64_t kIssuedAt = 1'760'000'000;

std::string text(crypto::ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }
std::string hexDigest(crypto::ByteView bytes) { return NativeProfile::hex(crypto::sha256(bytes)); }

// Runs the bootstrap anew for each test and unpacks its frame, so the tests index `items` by the
// positions listed in the header. Unpacking already demands the creation kind and the expected
// number of items; if it throws, the fixture fails before the test body starts.
class BootstrapTest : public ::testing::Test {
 protected:
  BootstrapTest()
      : material(kEntropy),
        result(NativeCrypto::bootstrap(material, kIssuedAt)),
        items(NativeProfile::unpack(result.publicFrame, kCreationFrameKind, kCreationFrameItems,
                                    NativeProfile::packageMaxBytes)),
        accountHex(NativeProfile::hex(material.accountID())),
        deviceHex(NativeProfile::hex(material.deviceStatementDigest())) {}

  // Item 9 holds statement and signature together, so the signature is cut off before parsing.
  std::vector<std::string> catalog() const {
    return NativeProfile::parseStatement(signedBodyView(items[9]), kMetadataLabel, C::purpose, C::count, C::maxBytes);
  }
  // Item 2 is the bare statement, its signature being item 3, so it parses without any cutting.
  std::vector<std::string> authority() const {
    return NativeProfile::parseStatement(items[2], kAccountLabel, A::purpose, A::count, A::maxBytes);
  }
  // The grant-envelope statements of item 8, in order.
  std::vector<crypto::Bytes> grants() const {
    // Walks the list as it was written: a u16 count, then a u32 length before each envelope.
    // requireEnd makes leftover bytes fail the test instead of passing unnoticed.
    NativeByteReader reader(items[8]);
    const std::uint64_t count = reader.readInteger(2);
    std::vector<crypto::Bytes> out;
    for (std::uint64_t i = 0; i < count; ++i) out.push_back(reader.read(static_cast<std::int64_t>(reader.readInteger(4))));
    reader.requireEnd();
    return out;
  }

  // The order of these members matters: they are initialised as declared, and `result` needs
  // `material`, `items` needs `result`, and the hex identifiers need `material`.
  NativeKeys::Material material;
  NativeBootstrap result;
  std::vector<crypto::Bytes> items;
  std::string accountHex;
  std::string deviceHex;
};

// Rebuilds the authority frame from items 2 and 3, which ties the checkpoint to the bytes that are
// sent rather than to a second run of the bootstrap.
TEST_F(BootstrapTest, CheckpointIsTheGenesisFramesAlone) {
  crypto::Bytes authorityFrame = items[2];
  authorityFrame.insert(authorityFrame.end(), items[3].begin(), items[3].end());
  EXPECT_EQ(result.checkpoint.authorityFrame, authorityFrame);
  EXPECT_EQ(result.checkpoint.catalogFrame, items[9]);
  EXPECT_TRUE(result.checkpoint.isGenesis());
  // Tests whether the optionals are set, not what they hold: an empty map or list would fail here
  // too.
  EXPECT_FALSE(result.checkpoint.projection || result.checkpoint.payloadEntry || result.checkpoint.payloadEntries);
}

TEST_F(BootstrapTest, ReferencePageAndRootRecord) {
  const crypto::Bytes& page = items[11];
  ASSERT_EQ(page.size(), 120u);
  const auto c = catalog();
  EXPECT_EQ(c[C::projectionDigest], hexDigest(page));
  // The reference comes from the catalog, not from the page. Rebuilding the page with it and
  // getting the same 120 bytes shows that both name the same root record.
  const crypto::Bytes reference = NativeProfile::data(c[C::rootReference], 68);
  EXPECT_EQ(page, NativeCrypto::firstReferencePage(material.accountID(), reference));
  EXPECT_EQ(text(crypto::ByteView(page).first(8)), "OMBXRP01");

  // Opens the record with the values it was sealed under: kind 1, number 0, this account and its
  // epoch key. The expected plaintext is 1 + 32 + 2 = 35 bytes, and the envelope around it comes
  // to 180.
  const crypto::Bytes plaintext =
      NativeCrypto::openMetadata(items[10], reference, 1, material.accountID(), 0, material.epochKey());
  crypto::Bytes expected{0x01};
  expected.insert(expected.end(), material.rootDirectoryID().begin(), material.rootDirectoryID().end());
  expected.insert(expected.end(), {0x00, 0x00});
  EXPECT_EQ(plaintext, expected);
  EXPECT_EQ(items[10].size(), 180u);
}

TEST_F(BootstrapTest, StatementsCarryTheAccountDeviceAndChange) {
  const auto c = catalog();
  const auto a = authority();
  // The first three parsed elements precede the statement's own fields, so the comparison starts
  // at the fourth. The change identifier is taken from the authority, which proves that both
  // statements share it. The last two values are the catalog's own; ReferencePageAndRootRecord
  // checks what they contain.
  const std::vector<std::string> catalogFields(c.begin() + 3, c.end());
  EXPECT_EQ(catalogFields, (std::vector<std::string>{accountHex, "0", std::string(kZeroDigestHex),
                                                     std::string(kZeroDigestHex), "0", "recovery", accountHex,
                                                     a[A::operationID], c[C::rootReference], c[C::projectionDigest]}));
  EXPECT_EQ(a[A::account], accountHex);
  EXPECT_EQ(a[A::subject], deviceHex);
  // This digest covers the whole catalog frame with its signature, unlike the enrolment digests
  // further down, which cover bare statements.
  EXPECT_EQ(a[A::catalogAnchor], hexDigest(items[9]));
  EXPECT_EQ(a[A::operation], "create");
  EXPECT_EQ(a[A::signerKind], "recovery");
  EXPECT_EQ(a[A::signer], accountHex);
  // The field is hex of JSON text, so it is decoded once and compared as text; this pins the order
  // device, signing key, wrapping key and the absence of spaces.
  const std::string roster = text(NativeProfile::data(a[A::roster]));
  EXPECT_EQ(roster, "[[\"" + deviceHex + "\",\"" +
                        NativeProfile::hex(crypto::ed25519_public_key(material.deviceSigning())) + "\",\"" +
                        NativeProfile::hex(crypto::x25519_public_key(material.deviceWrapping())) + "\"]]");

  const auto request =
      NativeProfile::parseStatement(items[4], kAccountLabel, EnrollRequestStatement::purpose,
                                    EnrollRequestStatement::count, EnrollRequestStatement::maxBytes);
  EXPECT_EQ(request[EnrollRequestStatement::operationID], a[A::operationID]);
  EXPECT_EQ(request[EnrollRequestStatement::expiry], "1760000300");
  const auto accept = NativeProfile::parseStatement(items[6], kAccountLabel, EnrollAcceptStatement::purpose,
                                                    EnrollAcceptStatement::count, EnrollAcceptStatement::maxBytes);
  EXPECT_EQ(accept[EnrollAcceptStatement::requestDigest], hexDigest(items[4]));
  EXPECT_EQ(accept[EnrollAcceptStatement::authorityDigest], hexDigest(items[2]));

  // Every writer stays within the tightest reader's cap.
  EXPECT_LE(items[2].size(), A::writerMaxBytes);
  // The cap applies to the statement alone, so the signature is left out of the measured size.
  EXPECT_LE(signedBodyView(items[9]).size(), C::writerMaxBytes);
}

// Each pair gives the index of a statement and of its signature. The checks with the other key
// matter as much as the positive ones: they would catch a signer mix-up, and also a material whose
// recovery and device signing keys were the same.
TEST_F(BootstrapTest, SignaturesAreByTheRightKeys) {
  const crypto::PublicKey32 recovery = crypto::ed25519_public_key(material.recoverySigning());
  const crypto::PublicKey32 device = crypto::ed25519_public_key(material.deviceSigning());
  for (auto [statement, signature] : {std::pair{0, 1}, std::pair{2, 3}}) {
    EXPECT_TRUE(crypto::ed25519_verify(recovery, items[statement], items[signature]));
    EXPECT_FALSE(crypto::ed25519_verify(device, items[statement], items[signature]));
  }
  for (auto [statement, signature] : {std::pair{4, 5}, std::pair{6, 7}}) {
    EXPECT_TRUE(crypto::ed25519_verify(device, items[statement], items[signature]));
    EXPECT_FALSE(crypto::ed25519_verify(recovery, items[statement], items[signature]));
  }
  EXPECT_TRUE(frameSignatureValid(items[9], recovery));
}

TEST_F(BootstrapTest, EachGrantOpensWithItsOwnWrappingKeyOnly) {
  ASSERT_GE(items[8].size(), 2u);
  // The count is big-endian, so two grants read as 00 02.
  EXPECT_EQ(items[8][0], 0x00);
  EXPECT_EQ(items[8][1], 0x02);
  const auto envelopes = grants();
  ASSERT_EQ(envelopes.size(), 2u);
  const auto a = authority();
  // These three arrays run in parallel and follow the order of the grants: index 0 is the device,
  // index 1 the recovery key.
  const crypto::SecretBytes* keys[] = {&material.deviceWrapping(), &material.recoveryWrapping()};
  const std::string kinds[] = {"device", "recovery"};
  const std::string ids[] = {deviceHex, accountHex};
  std::string rows;
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(kinds[i]);
    const auto envelope = NativeProfile::parseStatement(envelopes[i], kAccountLabel, GrantEnvelopeStatement::purpose,
                                                        GrantEnvelopeStatement::count, GrantEnvelopeStatement::maxBytes);
    const crypto::Bytes context = NativeProfile::data(envelope[GrantEnvelopeStatement::context]);
    EXPECT_LE(context.size(), GrantContextStatement::maxBytes);
    const auto contextElements = NativeProfile::parseStatement(context, kAccountLabel, GrantContextStatement::purpose,
                                                               GrantContextStatement::count, GrantContextStatement::maxBytes);
    // Recipient kind and identifier differ between the two contexts, while the account and the
    // change identifier are the same in both.
    EXPECT_EQ(std::vector<std::string>(contextElements.begin() + 3, contextElements.end()),
              (std::vector<std::string>{accountHex, "0", "0", kinds[i], ids[i], a[A::operationID]}));
    const crypto::Bytes enc = NativeProfile::data(envelope[GrantEnvelopeStatement::encapsulatedKey], 32);
    const crypto::Bytes sealed = NativeProfile::data(envelope[GrantEnvelopeStatement::ciphertext]);
    // The context statement is passed twice, as HPKE info and as associated data, so opening works
    // only with the exact bytes used for sealing.
    const auto opened = crypto::hpke_open_base(enc, *keys[i], context, context, sealed);
    ASSERT_TRUE(opened.has_value());
    const auto grantKeys = NativeProfile::parseStatement(text(*opened), kAccountLabel, GrantKeysStatement::purpose,
                                                         GrantKeysStatement::count, GrantKeysStatement::maxBytes);
    EXPECT_EQ(grantKeys[GrantKeysStatement::epochKey], NativeProfile::hex(material.epochKey()));
    EXPECT_EQ(grantKeys[GrantKeysStatement::extraKeys], "5b5d");
    // The digest is taken over the 32 decoded bytes, not over their hex text.
    EXPECT_EQ(hexDigest(NativeProfile::data(grantKeys[GrantKeysStatement::secret], 32)),
              envelope[GrantEnvelopeStatement::secretDigest]);
    // With two recipients, 1 - i picks the other one's key: for i = 0 the recovery key must fail
    // on the device's grant, and for i = 1 the reverse.
    EXPECT_FALSE(crypto::hpke_open_base(enc, *keys[1 - i], context, context, sealed).has_value());
    // Spells out the JSON rows by hand so that the expected digest does not depend on the code
    // under test. Each row carries the digest of an envelope, not the envelope itself.
    rows += std::string(i == 0 ? "" : ",") + "[\"" + kinds[i] + "\",\"" + ids[i] + "\",\"" + hexDigest(envelopes[i]) + "\"]";
  }
  EXPECT_EQ(a[A::grantsDigest], hexDigest(crypto::bytes_of("[" + rows + "]")));
}

// Separates what follows from the key material from what is drawn per run. Identity, account,
// device and roster must repeat; the change identifier, grants and root record must not. The
// reference page differs too, because it contains the reference of the newly sealed root record.
TEST_F(BootstrapTest, SameMaterialGivesSameIdentityButFreshDraws) {
  const NativeBootstrap again = NativeCrypto::bootstrap(material, kIssuedAt);
  const auto second = NativeProfile::unpack(again.publicFrame, kCreationFrameKind, kCreationFrameItems,
                                            NativeProfile::packageMaxBytes);
  EXPECT_EQ(second[0], items[0]);  // identity statement
  const auto a1 = authority();
  const auto a2 = NativeProfile::parseStatement(second[2], kAccountLabel, A::purpose, A::count, A::maxBytes);
  EXPECT_EQ(a1[A::account], a2[A::account]);
  EXPECT_EQ(a1[A::subject], a2[A::subject]);
  EXPECT_EQ(a1[A::roster], a2[A::roster]);
  EXPECT_NE(a1[A::operationID], a2[A::operationID]);
  EXPECT_NE(second[8], items[8]);
  EXPECT_NE(second[10], items[10]);
  EXPECT_NE(second[11], items[11]);
}

// Tests both sides of the limit. With max - 300 the expiry is exactly 18446744073709551615, the
// largest 64-bit value; one second later it would wrap, so the call has to throw.
TEST(Bootstrap, EnrolmentExpiryMustFitSixtyFourBits) {
  const NativeKeys::Material material(kEntropy);
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  const NativeBootstrap last = NativeCrypto::bootstrap(material, largest - 300);
  const auto items = NativeProfile::unpack(last.publicFrame, kCreationFrameKind, kCreationFrameItems,
                                           NativeProfile::packageMaxBytes);
  const auto request = NativeProfile::parseStatement(items[4], kAccountLabel, EnrollRequestStatement::purpose,
                                                     EnrollRequestStatement::count, EnrollRequestStatement::maxBytes);
  EXPECT_EQ(request[EnrollRequestStatement::expiry], "18446744073709551615");
  testing::expectFailure([&] { NativeCrypto::bootstrap(material, largest - 299); }, NativeFailure::Kind::invalidInput);
}

}  // namespace
}  // namespace riduve

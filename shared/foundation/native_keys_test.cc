/*
 * Checks the derivation against one pinned identifier and against hashes rebuilt by hand from
 * labels, public keys and JSON text. Private keys are compared with constant_time_equal,
 * identifiers with plain equality. The tests go from the recovery keys to the account identifier
 * and then to Material, fresh and restored, where they separate what the entropy fixes from what
 * is drawn or passed in.
 */
#include "shared/foundation/native_keys.h"

#include <gtest/gtest.h>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/sha256.h"
#include "platform/crypto/x25519.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/test_support.h"

namespace riduve::NativeKeys {
namespace {

using crypto::Bytes;
using riduve::testing::expectValidation;

// Copies the digest into Bytes, the type the identifier functions return, so the two compare
// directly.
Bytes digestOf(std::string_view text) {
  auto digest = crypto::sha256(crypto::bytes_of(text));
  return Bytes(digest.begin(), digest.end());
}

TEST(NativeKeys, RecoveryKeysAreFixedByTheEntropy) {
  Bytes entropy(16, 0);
  auto first = recoveryKeys(entropy);
  auto second = recoveryKeys(entropy);
  EXPECT_TRUE(crypto::constant_time_equal(first.signing, second.signing));
  EXPECT_TRUE(crypto::constant_time_equal(first.wrapping, second.wrapping));
  // Would be equal if the info texts no longer kept the two keys apart.
  EXPECT_FALSE(crypto::constant_time_equal(first.signing, first.wrapping));
  // Pinned: a phrase must recover the same account on every installation,
  // so the salt label and info texts can never change (value computed
  // independently with another HKDF and Ed25519 implementation).
  EXPECT_EQ(NativeProfile::hex(accountID(first.signing)),
            "44e1f61c5c62ab8ac1db4ecffab520346f58988aa66a0b64f9d196dab763b45d");
  // Empty, one short and one over: the size must be exactly 16.
  for (std::size_t size : {0, 15, 17}) {
    expectValidation([&] { recoveryKeys(Bytes(size)); }, "NativeKeys", 28);
  }
}

TEST(NativeKeys, AccountIdentifierHashesTheLabelWithItsZeroByte) {
  auto keys = recoveryKeys(Bytes(16, 7));
  auto signingPublic = crypto::ed25519_public_key(keys.signing);
  // The length is given because a C string would end at the zero byte and drop it; 20 characters
  // plus the zero make 21.
  std::string withZero("Riduve account v1 id\0", 21);
  withZero.append(signingPublic.begin(), signingPublic.end());
  std::string withoutZero = "Riduve account v1 id";
  withoutZero.append(signingPublic.begin(), signingPublic.end());
  EXPECT_EQ(accountID(keys.signing), digestOf(withZero));
  EXPECT_NE(accountID(keys.signing), digestOf(withoutZero));
  EXPECT_EQ(accountIDFromPublic(signingPublic), digestOf(withZero));
}

TEST(NativeKeys, FreshMaterialSharesOnlyTheRecoveryKeys) {
  Bytes entropy(16, 3);
  // The same entropy twice, as on two devices of one account.
  Material a(entropy), b(entropy);
  EXPECT_TRUE(crypto::constant_time_equal(a.recoverySigning(), b.recoverySigning()));
  EXPECT_TRUE(crypto::constant_time_equal(a.recoveryWrapping(), b.recoveryWrapping()));
  EXPECT_EQ(a.accountID(), b.accountID());
  EXPECT_FALSE(crypto::constant_time_equal(a.deviceSigning(), b.deviceSigning()));
  EXPECT_FALSE(crypto::constant_time_equal(a.deviceWrapping(), b.deviceWrapping()));
  EXPECT_FALSE(crypto::constant_time_equal(a.epochKey(), b.epochKey()));
  EXPECT_NE(a.rootDirectoryID(), b.rootDirectoryID());
  // The account identifiers are equal, so this difference comes from the device keys.
  EXPECT_NE(a.deviceStatementDigest(), b.deviceStatementDigest());
  expectValidation([] { Material(Bytes(15)); }, "NativeKeys", 28);
}

TEST(NativeKeys, DeviceDigestIsTheHashOfTheDeviceStatement) {
  Material material(Bytes(16, 9));
  auto signingPublic = crypto::ed25519_public_key(material.deviceSigning());
  auto wrappingPublic = crypto::x25519_public_key(material.deviceWrapping());
  // Spelled out instead of calling NativeProfile::statement, so a change in field order, spacing
  // or origin shows up here.
  auto statement = R"(["riduve-account-v1","https://riduve.invalid","device",")" +
                   NativeProfile::hex(material.accountID()) + R"(",")" + NativeProfile::hex(signingPublic) +
                   R"(",")" + NativeProfile::hex(wrappingPublic) + R"("])";
  EXPECT_EQ(material.deviceStatementDigest(), digestOf(statement));

  // Restored material keeps the identifier; epoch key and root do not enter it.
  auto restored = Material::restore(Bytes(16, 9), material.deviceSigning(), material.deviceWrapping(),
                                    Bytes(32, 1), Bytes(5, 2));
  EXPECT_EQ(restored.deviceStatementDigest(), material.deviceStatementDigest());
  // Five bytes come back as given, since restore checks no length for this value.
  EXPECT_EQ(restored.rootDirectoryID(), Bytes(5, 2));
  EXPECT_THROW(Material::restore(Bytes(16, 9), Bytes(31), material.deviceWrapping(), Bytes(32), Bytes(32)),
               std::invalid_argument);
  // The signing key is valid here, so the throw comes from the 33-byte wrapping key.
  EXPECT_THROW(Material::restore(Bytes(16, 9), material.deviceSigning(), Bytes(33), Bytes(32), Bytes(32)),
               std::invalid_argument);
}

}  // namespace
}  // namespace riduve::NativeKeys

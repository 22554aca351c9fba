/*
 * Pins down the passkey layer's byte formats and input rules: signed statements, derived keys,
 * recovery locks, user handles and cleaned names. Frozen hex and JSON strings catch a change of
 * format that a round trip would miss, since sealing and opening could change together. The lock
 * tests share a fixture whose PRF output is the one used for the frozen lock key, which ties the
 * key derivation to the lock format. Wrong lengths are expected as validation failures, while
 * well-formed locks opened with wrong inputs are expected as CryptoError.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/passkeys/clean_name.h"
#include "app/passkeys/passkey_lock.h"
#include "app/passkeys/user_handle.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/error.h"
#include "shared/account/passkey_names.h"
#include "shared/account/passkey_proof.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using riduve::testing::expectValidation;
using namespace std::string_literals;
namespace Passkey = NativePasskey;

const std::string kUnit{Passkey::kUnit};

crypto::Bytes fromHex(std::string_view hex) { return NativeProfile::data(hex); }

// Bytes counting up from first, so a misplaced or swapped byte shows: sequence(16, 0x40) is 0x40
// to 0x4f. Values wrap after 0xff.
crypto::Bytes sequence(std::size_t size, std::uint8_t first) {
  crypto::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

// Another installation, or another build, must rebuild these bytes exactly:
// they are signed by passkeys, sent to the service and bound into sealed
// values kept there.
TEST(PasskeyStatementTest, TheFourStatementsHaveFrozenBytes) {
  // The inputs are short and distinct so that each can be recognised in the expected statements:
  // abcd is the account and 0102 the credential.
  const crypto::Bytes account{0xab, 0xcd};
  const crypto::Bytes credential{0x01, 0x02};
  NativePasskeyProof proof;
  proof.nonce = sequence(16, 0);
  proof.issued = 1767225600;
  proof.signIn.credential = credential;
  proof.signIn.authenticatorData = {0xa0};
  proof.signIn.clientData = crypto::Bytes{'{', '}'};
  proof.signIn.signature = {0x5a, 0x5b};

  EXPECT_EQ(NativeProfile::hex(NativePasskeyProof::challenge(proof.nonce, proof.issued)),
            "fef6b680c8014475885d431af766ba544c42e0a035abdc839139ad392585dd3f");
  // The fields after the label run account, credential, nonce, time, authenticator data, client
  // data, signature. Byte fields appear as lower-case hex, so the client data {} becomes 7b7d, and
  // the time is a decimal string.
  EXPECT_EQ(Passkey::unlockStatement(account, proof),
            R"(["riduve-account-v1","https://riduve.invalid","passkey-unlock","abcd","0102",)"
            R"("000102030405060708090a0b0c0d0e0f","1767225600","a0","7b7d","5a5b"])");
  EXPECT_EQ(Passkey::lockContext(account, credential),
            R"(["riduve-account-v1","https://riduve.invalid","passkey-lock","abcd","0102"])");
  // The largest 64-bit unsigned value shows that the number is written in full, as a quoted
  // decimal, without passing through a signed or floating-point type.
  EXPECT_EQ(Passkey::nameContext(account, credential, 18446744073709551615u),
            R"(["riduve-account-v1","https://riduve.invalid","passkey-name","abcd","0102","18446744073709551615"])");

  EXPECT_EQ(NativeProfile::hex(Passkey::prfSalt()),
            "43b519963aa934d7e684f1c38c682ad1a910820394411df8c1c70f6d1a937101");
  EXPECT_EQ(Passkey::prfSalt(), Passkey::prfSalt());
  // The key material equals the fixture's prf below, and ALockMadeWithTheFrozenKeyAndContextOpens
  // uses the same expected key; the three have to change together.
  const auto lockKey = Passkey::hkdfKey(crypto::Bytes(32, 0x11), Passkey::kLockLabel, Passkey::kLockKeyLabel);
  EXPECT_EQ(NativeProfile::hex(lockKey.view()), "8eb1dbb18c723d218ee08cf3d2666d2a45d2dcdbae697a9a9c15f73c0b56d7f6");
  // The five labels are pairwise different, with their fixed lengths.
  const std::vector<std::string_view> labels{Passkey::kPrfLabel, Passkey::kLockLabel, Passkey::kLockKeyLabel,
                                             Passkey::kNameLabel, Passkey::kNameKeyLabel};
  const std::vector<std::size_t> lengths{21, 22, 21, 22, 26};
  // Comparing with the earlier labels only covers each pair once, 10 pairs for five labels. A
  // shared label would remove the separation between the values derived under them.
  for (std::size_t i = 0; i < labels.size(); ++i) {
    EXPECT_EQ(labels[i].size(), lengths[i]) << labels[i];
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(labels[i], labels[j]);
  }
}

TEST(PasskeyStatementTest, TheChallengeIsStableForOneNonceAndTime) {
  const crypto::Bytes nonce = sequence(16, 7);
  const auto challenge = NativePasskeyProof::challenge(nonce, 1000);
  EXPECT_EQ(challenge.size(), 32u);
  EXPECT_EQ(NativePasskeyProof::challenge(nonce, 1000), challenge);
  EXPECT_NE(NativePasskeyProof::challenge(nonce, 1001), challenge);
  EXPECT_NE(NativePasskeyProof::challenge(sequence(16, 8), 1000), challenge);
  // The lengths next to 16 are tried as well as the empty nonce, so both a missing lower and a
  // missing upper bound would be noticed.
  for (const std::size_t size : {0u, 15u, 17u}) {
    expectValidation([&] { NativePasskeyProof::challenge(crypto::Bytes(size), 1000); }, kUnit,
                     NativePasskeyProof::kChallengeNonce);
  }
}

// GoogleTest builds a new fixture object for each test, so a change made to these members in one
// test does not reach another.
class RecoveryLockTest : public ::testing::Test {
 protected:
  crypto::Bytes entropy = sequence(16, 0x40);
  crypto::Bytes account = crypto::Bytes(32, 0xa1);
  crypto::Bytes credential = crypto::Bytes{0xc0, 0xff, 0xee};
  crypto::Bytes prf = crypto::Bytes(32, 0x11);
};

TEST_F(RecoveryLockTest, ALockOpensToItsEntropyOnlyForItsAccountAndCredential) {
  const auto locked = Passkey::lockRecovery(entropy, account, credential, prf);
  // Fatal on mismatch, because the tampering below indexes into a copy of this value.
  ASSERT_EQ(locked.size(), Passkey::kLockedSize);
  const auto opened = Passkey::openLockedRecovery(locked, account, credential, prf);
  EXPECT_EQ(crypto::Bytes(opened.view().begin(), opened.view().end()), entropy);
  // A fresh nonce each time.
  EXPECT_NE(Passkey::lockRecovery(entropy, account, credential, prf), locked);

  // Each attempt changes one input and keeps the others. The shortened credential is a prefix of
  // the real one, so binding just its first bytes would not be enough. The lock's length is right,
  // so the failure has to come from decryption, not from a length check.
  EXPECT_THROW(Passkey::openLockedRecovery(locked, account, crypto::Bytes{0xc0, 0xff}, prf), crypto::CryptoError);
  EXPECT_THROW(Passkey::openLockedRecovery(locked, crypto::Bytes(32, 0xa2), credential, prf), crypto::CryptoError);
  EXPECT_THROW(Passkey::openLockedRecovery(locked, account, credential, crypto::Bytes(32, 0x12)),
               crypto::CryptoError);
  crypto::Bytes tampered = locked;
  // Index 20 lies past the 12-byte nonce, inside the sealed box; flipping one bit there must make
  // authentication fail.
  tampered[20] ^= 1;
  EXPECT_THROW(Passkey::openLockedRecovery(tampered, account, credential, prf), crypto::CryptoError);
}

// Builds the lock by hand from the frozen key instead of calling lockRecovery, so a matching
// change to both lockRecovery and openLockedRecovery would still be caught here.
TEST_F(RecoveryLockTest, ALockMadeWithTheFrozenKeyAndContextOpens) {
  const auto key = fromHex("8eb1dbb18c723d218ee08cf3d2666d2a45d2dcdbae697a9a9c15f73c0b56d7f6");
  const std::string context = Passkey::lockContext(account, credential);
  // Holds just the nonce while it is passed to aead_seal; the box is appended afterwards. The
  // finished layout is 12 bytes of nonce, then 16 of ciphertext and 16 of tag, 44 in all.
  crypto::Bytes locked(12, 0x07);
  const auto box = crypto::aead_seal(crypto::AeadAlgorithm::aes_256_gcm, key, locked, crypto::bytes_of(context),
                                     entropy);
  locked.insert(locked.end(), box.begin(), box.end());
  const auto opened = Passkey::openLockedRecovery(locked, account, credential, prf);
  EXPECT_EQ(crypto::Bytes(opened.view().begin(), opened.view().end()), entropy);
}

TEST_F(RecoveryLockTest, LengthsAreJudgedBeforeAnyDecryption) {
  // One byte below and one above the 44 bytes of a lock.
  for (const std::size_t size : {43u, 45u}) {
    expectValidation([&] { Passkey::openLockedRecovery(crypto::Bytes(size), account, credential, prf); }, kUnit,
                     Passkey::kLockedLength);
  }
  // The PRF output before the length; the entropy before the PRF output.
  expectValidation([&] { Passkey::openLockedRecovery(crypto::Bytes(43), account, credential, crypto::Bytes(31)); },
                   kUnit, Passkey::kKeyMaterial);
  // Both arguments are wrong here, so the reported line shows which one is judged first.
  expectValidation([&] { Passkey::lockRecovery(crypto::Bytes(15), account, credential, crypto::Bytes(31)); },
                   kUnit, Passkey::kEntropyLength);
  expectValidation([&] { Passkey::lockRecovery(entropy, account, credential, crypto::Bytes(33)); }, kUnit,
                   Passkey::kKeyMaterial);
}

// A handle is the 32-byte account id followed by 16 fresh bytes, 48 together. The tail differs
// between two handles of one account, while the first part lets accountID recover the account.
TEST(UserHandleTest, HandlesCarryTheAccountAndAFreshTail) {
  const crypto::Bytes account = sequence(32, 1);
  const auto first = Passkey::newUserHandle(account);
  const auto second = Passkey::newUserHandle(account);
  ASSERT_EQ(first.size(), 48u);
  EXPECT_EQ(crypto::Bytes(first.begin(), first.begin() + 32), account);
  EXPECT_EQ(crypto::Bytes(second.begin(), second.begin() + 32), account);
  EXPECT_NE(crypto::Bytes(first.begin() + 32, first.end()), crypto::Bytes(second.begin() + 32, second.end()));
  // 48 is among the refused sizes so that a finished handle cannot be passed in as though it were
  // an account id.
  for (const std::size_t size : {0u, 31u, 33u, 48u}) {
    expectValidation([&] { Passkey::newUserHandle(crypto::Bytes(size)); }, kUnit, Passkey::kHandleAccountLength);
  }

  // Both a bare 32-byte account id and a full 48-byte handle are accepted, and give the same
  // account.
  EXPECT_EQ(Passkey::accountID(account), account);
  EXPECT_EQ(Passkey::accountID(first), account);
  // Other lengths give no account instead of throwing, including 47 and 49 on either side of a
  // handle and 33 just above a bare id.
  for (const std::size_t size : {0u, 16u, 31u, 33u, 47u, 49u, 64u}) {
    EXPECT_EQ(Passkey::accountID(sequence(size, 0)), std::nullopt) << size;
  }
}

TEST(CleanNameTest, TypedNamesAreTrimmedAndCutAtWholeCharacters) {
  const std::string euro = "\xE2\x82\xAC";            // 3 bytes
  const std::string accented = "e\xCC\x81";           // e + combining acute: one character, 3 bytes
  // 4 bytes for each person and 3 for the joiner. Cutting between them would leave a valid but
  // different character, which is why whole clusters are dropped.
  const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // woman ZWJ girl: 11 bytes
  struct Case {
    std::string typed;
    std::string clean;
  };
  // With 62 d's, the e fits as byte 63 but its two-byte accent would reach 65, so the cut moves
  // back before the e and leaves 62. With 55 f's, the woman and the joiner reach 62 and the girl
  // would reach 66, so the whole family goes; after 53 f's it ends at exactly 64 and stays. The s
  // suffix keeps the text after an embedded U+0000, where a plain literal would be read as ending.
  const std::vector<Case> cases{
      {"  Laptop key\n", "Laptop key"},
      {"\xC2\xA0\t Desk\xE3\x80\x80\r\n", "Desk"},  // no-break and ideographic spaces count as white space
      {"Pho\0ne"s, "Phone"},
      {"\0\0"s, ""},
      {" \n\t ", ""},
      {std::string(70, 'a'), std::string(64, 'a')},
      {std::string(64, 'b'), std::string(64, 'b')},
      // The 64-byte boundary falls inside a character: the whole character goes.
      {std::string(63, 'c') + euro, std::string(63, 'c')},
      {std::string(61, 'c') + euro, std::string(61, 'c') + euro},
      {std::string(62, 'd') + accented, std::string(62, 'd')},
      {std::string(61, 'd') + accented, std::string(61, 'd') + accented},
      {std::string(55, 'f') + family, std::string(55, 'f')},
      {std::string(53, 'f') + family, std::string(53, 'f') + family},
      // Text after the cut never matters, however long.
      {"Key " + std::string(1 << 20, 'x'), "Key " + std::string(60, 'x')},
  };
  for (const Case& c : cases) {
    // The message shows at most 80 bytes of the input, as the last case is over a megabyte long.
    EXPECT_EQ(Passkey::cleanName(c.typed), c.clean) << c.typed.substr(0, 80);
    // For these cases a cleaned name is valid exactly when something is left of it, so emptiness
    // is what callers still have to test for after cleaning.
    EXPECT_EQ(Passkey::isValidName(c.clean), !c.clean.empty());
  }
}

}  // namespace
}  // namespace riduve

/*
 * Checks that passkey names survive sealing and opening, and that wrong inputs are refused with
 * the expected failure and in the expected order. The fixture holds one account, credential and
 * epoch key; its seal and open helpers share them and default to epoch 3, so a test can change a
 * single input. sealPlaintext encrypts a plaintext without checking or padding it, which lets
 * tests reach the checks openName makes after decryption.
 */
#include "shared/account/passkey_names.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/aead.h"
#include "platform/crypto/error.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using riduve::testing::expectFailure;
using riduve::testing::expectValidation;
namespace Passkey = NativePasskey;

const std::string kPasskeyUnit{Passkey::kUnit};

class PasskeyNameTest : public ::testing::Test {
 protected:
  crypto::Bytes account = crypto::Bytes(32, 0xa1);
  crypto::Bytes credential = crypto::Bytes{0xc0, 0xff, 0xee};
  crypto::Bytes epochKey = crypto::Bytes(32, 0x5e);

  crypto::Bytes seal(std::string_view name, std::uint64_t epoch = 3) const {
    return Passkey::sealName(name, account, credential, epoch, epochKey);
  }
  std::string open(crypto::ByteView sealed, std::uint64_t epoch = 3) const {
    return Passkey::openName(sealed, account, credential, epoch, epochKey);
  }
  // A sealed name whose 64-byte plaintext is given as is, padding and all.
  crypto::Bytes sealPlaintext(const std::string& plaintext) const {
    // Uses the same key, context and epoch 3 as open, so authentication passes and only the
    // plaintext can make openName fail.
    const auto key = Passkey::hkdfKey(epochKey, Passkey::kNameLabel, Passkey::kNameKeyLabel);
    const std::string context = Passkey::nameContext(account, credential, 3);
    crypto::Bytes sealed(12, 0x07);
    const auto box = crypto::aead_seal(crypto::AeadAlgorithm::aes_256_gcm, key.view(), sealed,
                                       crypto::bytes_of(context), crypto::bytes_of(plaintext));
    sealed.insert(sealed.end(), box.begin(), box.end());
    return sealed;
  }
};

TEST_F(PasskeyNameTest, NamesSealAndOpenBackUnchanged) {
  // 21 + 14 * 3 + 2 = 65 bytes, one above the capacity. Dropping the first x below leaves exactly
  // 64 without cutting a multibyte character.
  const std::string multibyte = std::string(21, 'x') + [] {
    std::string out;
    for (int i = 0; i < 14; ++i) out += "\xE2\x82\xAC";  // 3-byte characters
    return out;
  }() + "\xC3\xA9";
  ASSERT_EQ(multibyte.size(), 65u);
  const std::string sixtyFourMultibyte = multibyte.substr(1);
  for (const std::string& name : {std::string("a"), std::string("Laptop key"), std::string(64, 'z'),
                                  sixtyFourMultibyte}) {
    const auto sealed = seal(name);
    ASSERT_EQ(sealed.size(), Passkey::kSealedNameSize) << name;
    EXPECT_EQ(open(sealed), name);
  }
  // A fresh nonce each time: two sealings differ and both open.
  const auto first = seal("Phone");
  const auto second = seal("Phone");
  EXPECT_NE(first, second);
  EXPECT_EQ(open(second), "Phone");
}

TEST_F(PasskeyNameTest, InvalidNamesAreRefusedBeforeSealing) {
  EXPECT_TRUE(Passkey::isValidName(std::string(64, 'a')));
  // The explicit length 5 keeps the zero byte inside the third name; without it the string would
  // end at "ab" and be valid.
  for (const std::string& name : {std::string(), std::string(65, 'a'), std::string("ab\0cd", 5),
                                  [] {
                                    std::string out;
                                    // 22 characters of 3 bytes make 66 bytes: the limit counts
                                    // bytes, not characters.
                                    for (int i = 0; i < 22; ++i) out += "\xE2\x82\xAC";
                                    return out;
                                  }()}) {
    EXPECT_FALSE(Passkey::isValidName(name));
    expectValidation([&] { seal(name); }, kPasskeyUnit, Passkey::kInvalidName);
  }
  // The name is judged before the key.
  expectValidation([&] { Passkey::sealName("", account, credential, 3, crypto::Bytes(31)); }, kPasskeyUnit,
                   Passkey::kInvalidName);
  expectValidation([&] { Passkey::sealName("a", account, credential, 3, crypto::Bytes(31)); }, kPasskeyUnit,
                   Passkey::kKeyMaterial);
}

TEST_F(PasskeyNameTest, ANameOpensOnlyForItsAccountCredentialAndEpoch) {
  const auto sealed = seal("Desk key");
  // The blob was sealed for epoch 3, and each line changes one input. Epoch, account and
  // credential alter the associated data, the epoch key alters the derived key, and all of them
  // show as the same failed authentication.
  EXPECT_THROW(open(sealed, 4), crypto::CryptoError);
  EXPECT_THROW(Passkey::openName(sealed, crypto::Bytes(32, 0xa2), credential, 3, epochKey), crypto::CryptoError);
  EXPECT_THROW(Passkey::openName(sealed, account, crypto::Bytes{0xc0, 0xff}, 3, epochKey), crypto::CryptoError);
  EXPECT_THROW(Passkey::openName(sealed, account, credential, 3, crypto::Bytes(32, 0x5f)), crypto::CryptoError);
  // Lengths are judged before any decryption, the key before the length.
  for (const std::size_t size : {91u, 93u}) {
    expectValidation([&] { open(crypto::Bytes(size)); }, kPasskeyUnit, Passkey::kSealedLength);
  }
  // The 33-byte key and the 91-byte blob are both wrong here, and the key is the one reported.
  expectValidation([&] { Passkey::openName(crypto::Bytes(91), account, credential, 3, crypto::Bytes(33)); }, kPasskeyUnit,
                   Passkey::kKeyMaterial);
}

TEST_F(PasskeyNameTest, PaddingMustBeZerosToTheEndAndLeaveAValidName) {
  // The first zero, at index 3, ends the name, so the d at index 4 is a non-zero byte within the
  // padding.
  std::string gap = "abc";
  gap += '\0';
  gap += 'd';
  gap.resize(64, '\0');
  expectValidation([&] { open(sealPlaintext(gap)); }, kPasskeyUnit, Passkey::kPadding);
  // All zeros pass the padding check but give an empty name, so the failure is invalidInput and
  // not kPadding.
  expectFailure([&] { open(sealPlaintext(std::string(64, '\0'))); }, NativeFailure::Kind::invalidInput);
  // 0xC3 starts a two-byte character, and its second byte is missing once the padding is cut off.
  std::string notUtf8 = "\xC3";
  notUtf8.resize(64, '\0');
  expectFailure([&] { open(sealPlaintext(notUtf8)); }, NativeFailure::Kind::invalidInput);
}

TEST_F(PasskeyNameTest, TheNameKeyAndContextAreFixedForEveryInstallation) {
  // Another installation of the account must open what this one sealed:
  // the labels and the derivation are frozen by this value.
  const auto key = Passkey::hkdfKey(epochKey, Passkey::kNameLabel, Passkey::kNameKeyLabel);
  EXPECT_EQ(NativeProfile::hex(key.view()), "e6921805960b511a05d8831f39b2c6b8a895bcaae7522538267caa718f898358");
  for (const std::size_t size : {0u, 31u, 33u}) {
    expectValidation([&] { Passkey::hkdfKey(crypto::Bytes(size), "a", "b"); }, kPasskeyUnit, Passkey::kKeyMaterial);
  }
  EXPECT_EQ(Passkey::nameContext(crypto::Bytes{0xab}, crypto::Bytes{0x01, 0x02}, 7),
            R"(["riduve-account-v1","https://riduve.invalid","passkey-name","ab","0102","7"])");
}

}  // namespace
}  // namespace riduve

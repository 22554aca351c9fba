/*
 * Pins how NativePasskey stores the date of a phrase check and the list of security key
 * credentials in a JSON preferences file. The fixture gives each test a fresh scratch directory,
 * so nothing stored by one test reaches another. Tests write and read through the NativePasskey
 * functions, and go straight to Preferences to fix the stored form or to plant malformed values.
 */
#include "app/passkeys/passkey_preferences.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

namespace riduve {
namespace {

using namespace std::chrono_literals;

class PasskeyPreferencesTest : public ::testing::Test {
 protected:
  static std::filesystem::path scratch() {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/riduve-passkey-prefs-XXXXXX";
    return ::mkdtemp(pattern);
  }
  ~PasskeyPreferencesTest() override { std::filesystem::remove_all(root_); }

  const crypto::Bytes account_ = crypto::Bytes(32, 0xab);
  const crypto::Bytes other_ = crypto::Bytes(32, 0x01);
  // Declared before defaults_ because members are initialised in declaration order and the file
  // path is built from this directory.
  std::filesystem::path root_ = scratch();
  Preferences defaults_{root_ / "riduve" / "preferences.json"};
};

TEST_F(PasskeyPreferencesTest, ThePhraseCheckIsKeptPerAccountAndTheLaterOneWins) {
  std::string hex;
  // The key ends in the account in lower-case hex: 32 bytes of 0xab give 64 digits.
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(NativePasskey::phraseCheckedKey(account_), "RiduvePhraseChecked." + hex);
  EXPECT_FALSE(NativePasskey::phraseCheckedDate(account_, defaults_));
  const NativePasskey::PreferenceTime first(1'700'000'000s);
  NativePasskey::recordPhraseChecked(account_, defaults_, first);
  NativePasskey::recordPhraseChecked(account_, defaults_, first + 90s);
  EXPECT_EQ(NativePasskey::phraseCheckedDate(account_, defaults_), first + 90s);
  EXPECT_FALSE(NativePasskey::phraseCheckedDate(other_, defaults_));
  // What is written is read back by the next process.
  const Preferences reread(defaults_.file());
  EXPECT_EQ(NativePasskey::phraseCheckedDate(account_, reread), first + 90s);
}

TEST_F(PasskeyPreferencesTest, AValueOfAnotherTypeReadsAsNoCheck) {
  // A string, a boolean and an array stand for a value that is no time; each must read as no date
  // instead of throwing.
  for (const nlohmann::json& value : {nlohmann::json("2024-01-01"), nlohmann::json(true), nlohmann::json::array()}) {
    defaults_.set(NativePasskey::phraseCheckedKey(account_), value);
    EXPECT_FALSE(NativePasskey::phraseCheckedDate(account_, defaults_)) << value;
  }
}

TEST_F(PasskeyPreferencesTest, SecurityKeysAreOneListWithoutDuplicates) {
  const crypto::Bytes key = {0x0a, 0xff};
  EXPECT_FALSE(NativePasskey::isSecurityKey(key, defaults_));
  NativePasskey::markSecurityKey(key, defaults_);
  NativePasskey::markSecurityKey(key, defaults_);
  NativePasskey::markSecurityKey(crypto::Bytes{0x01}, defaults_);
  EXPECT_TRUE(NativePasskey::isSecurityKey(key, defaults_));
  const nlohmann::json stored = *defaults_.value("RiduveSecurityKeyPasskeys");
  ASSERT_TRUE(stored.is_array());
  // Three marks of two distinct credentials leave two entries.
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "0aff"), 1);

  // A list that is not one of strings counts as empty.
  defaults_.set("RiduveSecurityKeyPasskeys", nlohmann::json::array({"0aff", 7}));
  EXPECT_FALSE(NativePasskey::isSecurityKey(key, defaults_));
  defaults_.set("RiduveSecurityKeyPasskeys", "0aff");
  EXPECT_FALSE(NativePasskey::isSecurityKey(key, defaults_));
}

TEST_F(PasskeyPreferencesTest, ForgettingAnAccountClearsEverySecurityKeyMark) {
  NativePasskey::recordPhraseChecked(account_, defaults_);
  NativePasskey::recordPhraseChecked(other_, defaults_);
  NativePasskey::markSecurityKey(crypto::Bytes{0x0a}, defaults_);
  // The phrase check goes for this account alone, while the security key list has no account in it
  // and is cleared whole.
  NativePasskey::forgetPhraseChecked(account_, defaults_);
  EXPECT_FALSE(NativePasskey::phraseCheckedDate(account_, defaults_));
  EXPECT_TRUE(NativePasskey::phraseCheckedDate(other_, defaults_));
  EXPECT_FALSE(NativePasskey::isSecurityKey(crypto::Bytes{0x0a}, defaults_));
}

}  // namespace
}  // namespace riduve

/*
 * Checks the texts shown to the user and the registration built for an account, without a
 * ceremony, store or service.
 */
#include "app/onboarding/setup_passkey_steps.h"

#include <gtest/gtest.h>

#include "app/passkeys/user_handle.h"

namespace riduve {
namespace {

TEST(SetupPasskeySteps, TheUserNameCarriesTheFirstEightHexDigitsOfTheAccount) {
  // The 0xff filler would show up as an "f" if more than four bytes were used, and 0x0a shows that
  // the leading zero is kept.
  crypto::Bytes account(32, 0xff);
  account[0] = 0x0a;
  account[1] = 0x1b;
  account[2] = 0x2c;
  account[3] = 0x3d;
  EXPECT_EQ(SetupPasskey::userName(account), "Riduve account 0a1b2c3d");
  const NativePasskeyRegistration registration = SetupPasskey::registrationFor(account);
  EXPECT_EQ(registration.userName, "Riduve account 0a1b2c3d");
  EXPECT_EQ(registration.challenge.size(), 32u);
  // The handle is generated afresh, so the test checks that the account can be read back from it.
  EXPECT_EQ(NativePasskey::accountID(registration.userID), account);
}

TEST(SetupPasskeySteps, TheWaitingLabelNamesOnlyWhatTheUserCanTurnTo) {
  const struct {
    const char* name;
    std::optional<std::string> label;
  } cases[] = {
      {"Passkey", std::nullopt},
      {"Security key", "your security key"},
      {"Work laptop", "Work laptop"},
      {"passkey", "passkey"},
  };
  // The lower-case "passkey" row shows that the match is exact: other spellings are treated as
  // ordinary names.
  for (const auto& row : cases) EXPECT_EQ(SetupPasskey::waitingLabel(row.name), row.label) << row.name;
}

}  // namespace
}  // namespace riduve

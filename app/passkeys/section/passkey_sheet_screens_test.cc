#include "app/passkeys/section/passkey_sheet_screens.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app/passkeys/settings/scripted_passkey_account.h"
#include "platform/runtime/main_actor.h"

namespace riduve {
namespace {

using PasskeySheetScreens::CardFooter;
using PasskeySheetScreens::Screen;
using PasskeySheetScreens::Unlock;
using testing::credential;
using testing::entry;
using Sheet = RiduvePasskeys::Sheet;
using Step = RiduvePasskeys::Step;

class PasskeySheetScreensTest : public ::testing::Test {
 protected:
  static std::filesystem::path scratch() {
    char pattern[] = "/tmp/riduve-passkey-screens-XXXXXX";
    return ::mkdtemp(pattern);
  }
  ~PasskeySheetScreensTest() override { std::filesystem::remove_all(root_); }

  PlainLoop loop_;
  std::filesystem::path root_ = scratch();
  Preferences defaults_{root_ / "preferences.json"};
  testing::ScriptedAccount account_;
  RiduvePasskeys model_{account_, defaults_, [](double) { return std::string("Dec 13, 2026"); }};
};

TEST_F(PasskeySheetScreensTest, TheFirstApplyingRowChoosesTheScreen) {
  const NativePasskeyCard failed{NativePasskeyCard::Style::failure, "Passkey not added", "x"};
  struct Row {
    const char* name;
    std::function<void(RiduvePasskeys&)> state;
    std::optional<NativePasskeyActivity> activity;
    Screen screen;
  };
  std::vector<std::string> twelve(12, "abandon");
  const Row rows[] = {
      {"nothing yet", [](RiduvePasskeys&) {}, std::nullopt, Screen::unlock},
      {"an activity hides a failure", [&](RiduvePasskeys& m) { m.failure = failed; }, NativePasskeyActivity::testing(),
       Screen::card},
      {"a failure alone", [&](RiduvePasskeys& m) { m.failure = failed; }, std::nullopt, Screen::card},
      {"verified over words and checks",
       [&](RiduvePasskeys& m) {
         m.backupChecked = true;
         m.checkIndices = std::vector<int>{0, 1, 2};
       },
       std::nullopt, Screen::backupVerified},
      {"the check over the words",
       [&](RiduvePasskeys& m) {
         m.words = twelve;
         m.checkIndices = std::vector<int>{0, 1, 2};
       },
       std::nullopt, Screen::wordCheck},
      {"twelve words", [&](RiduvePasskeys& m) { m.words = twelve; }, std::nullopt, Screen::words},
      {"eleven words fall through", [&](RiduvePasskeys& m) { m.words = std::vector<std::string>(11, "abandon"); },
       std::nullopt, Screen::unlock},
      {"thirteen words fall through to create",
       [&](RiduvePasskeys& m) {
         m.words = std::vector<std::string>(13, "abandon");
         m.root = std::make_shared<const crypto::SecretBytes>(16);
       },
       std::nullopt, Screen::create},
      {"added over confirm",
       [&](RiduvePasskeys& m) {
         m.added = true;
         m.created = credential(2);
       },
       std::nullopt, Screen::added},
      {"entropy without credential", [&](RiduvePasskeys& m) { m.root = std::make_shared<const crypto::SecretBytes>(16); }, std::nullopt,
       Screen::create},
      {"a credential", [&](RiduvePasskeys& m) { m.created = credential(2); }, std::nullopt, Screen::confirm},
      {"a credential with entropy",
       [&](RiduvePasskeys& m) {
         m.created = credential(2);
         m.root = std::make_shared<const crypto::SecretBytes>(16);
       },
       std::nullopt, Screen::confirm},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    model_.closeSheet();
    model_.sheet = Sheet::add;
    row.state(model_);
    EXPECT_EQ(PasskeySheetScreens::choose(model_, row.activity), row.screen);
  }
  model_.failure = failed;
  EXPECT_EQ(PasskeySheetScreens::card(model_, NativePasskeyActivity::saving()), NativePasskeyActivity::saving().card());
  EXPECT_EQ(PasskeySheetScreens::card(model_, std::nullopt), failed);
}

TEST_F(PasskeySheetScreensTest, TheCardFooterOffersWhatTheFailedStepAllows) {
  const NativePasskeyCard failed{NativePasskeyCard::Style::failure, "h", "d"};
  struct Row {
    const char* name;
    Sheet kind;
    std::optional<Step> retry;
    std::optional<NativePasskeyActivity> activity;
    CardFooter footer;
  };
  const Row rows[] = {
      {"waiting for the user", Sheet::add, std::nullopt, NativePasskeyActivity::waiting(), {.cancelRequestOnly = true}},
      {"waiting for a named app", Sheet::add, std::nullopt, NativePasskeyActivity::waiting("your security key"),
       {.cancelRequestOnly = true}},
      {"testing", Sheet::add, Step::confirm, NativePasskeyActivity::testing(), {}},
      {"unlock failed in the add sheet", Sheet::add, Step::unlock, std::nullopt,
       {.useRecoveryPhrase = true, .cancelAndTryAgain = true}},
      {"unlock failed in the backup sheet", Sheet::paperBackup, Step::unlock, std::nullopt,
       {.cancelAndTryAgain = true}},
      {"confirm failed", Sheet::add, Step::confirm, std::nullopt,
       {.useAnotherPasskey = true, .cancelAndTryAgain = true}},
      {"create failed", Sheet::add, Step::create, std::nullopt, {.cancelAndTryAgain = true}},
      {"no step to repeat", Sheet::add, std::nullopt, std::nullopt, {.cancelAndTryAgain = true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    model_.failure = failed;
    model_.retryStep = row.retry;
    EXPECT_EQ(PasskeySheetScreens::cardFooter(model_, row.activity, row.kind), row.footer);
  }
}

TEST_F(PasskeySheetScreensTest, TheUnlockScreenFollowsTheSheetTheListAndTheChoice) {
  const std::string addFirst = "Enter your recovery phrase once to add your first passkey.";
  const std::string addMore =
      "Unlock with one of your passkeys. A second passkey protects you best in another passkey app or on another "
      "security key.";
  struct Row {
    const char* name;
    Sheet kind;
    bool passkeys;
    bool phraseChosen;
    bool checked;
    Unlock expected;
  };
  const Row rows[] = {
      {"add, no passkeys", Sheet::add, false, false, false,
       {"Add a passkey", addFirst, true, false, Unlock::Alternative::none, Unlock::Primary::unlockWithPhrase, false}},
      {"add with passkeys", Sheet::add, true, false, false,
       {"Add a passkey", addMore, false, false, Unlock::Alternative::usePhrase, Unlock::Primary::unlockWithPasskey,
        true}},
      {"add, phrase chosen", Sheet::add, true, true, false,
       {"Add a passkey", addMore, true, true, Unlock::Alternative::usePasskey, Unlock::Primary::unlockWithPhrase,
        false}},
      {"backup, no passkeys", Sheet::paperBackup, false, false, false,
       {"Verify your paper backup", "Enter the 12 words from your paper backup.", true, false,
        Unlock::Alternative::none, Unlock::Primary::checkWholePhrase, false}},
      {"backup, never checked", Sheet::paperBackup, true, true, false,
       {"Back up your recovery phrase",
        "Unlock with a passkey to see your 12 words. Write them on paper as another way back. Computers don’t keep them.",
        false, false, Unlock::Alternative::none, Unlock::Primary::unlockWithPasskey, true}},
      {"backup, checked before", Sheet::paperBackup, true, false, true,
       {"Verify your paper backup", "Unlock with a passkey, then enter three words from your paper backup.", false,
        false, Unlock::Alternative::none, Unlock::Primary::unlockWithPasskey, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    model_.closeSheet();
    model_.entries = row.passkeys ? RiduvePasskeys::Entries{entry(1, "Laptop")} : RiduvePasskeys::Entries{};
    model_.sheet = row.kind;
    model_.phraseChosen = row.phraseChosen;
    model_.phraseChecked = row.checked ? std::optional(std::chrono::system_clock::now()) : std::nullopt;
    EXPECT_EQ(PasskeySheetScreens::unlock(model_, row.kind), row.expected);
  }
}

TEST_F(PasskeySheetScreensTest, ThePhraseButtonsWaitForTwelveFilledFieldsAndEveryButtonForIdle) {
  model_.sheet = Sheet::add;
  RecoveryPhraseInput input;
  input.words = std::vector<std::string>(12, "abandon");
  input.words[3] = " \t";
  model_.phraseInput = input;
  EXPECT_FALSE(PasskeySheetScreens::unlock(model_, Sheet::add).primaryEnabled);
  input.words[3] = "abandon";
  model_.phraseInput = input;
  EXPECT_TRUE(PasskeySheetScreens::unlock(model_, Sheet::add).primaryEnabled);
  model_.busy = true;
  EXPECT_FALSE(PasskeySheetScreens::unlock(model_, Sheet::add).primaryEnabled);

  model_.answers = std::vector<std::string>{"abandon", " \n", "about"};
  EXPECT_FALSE(PasskeySheetScreens::canVerifyAnswers(model_));
  model_.answers = std::vector<std::string>{"abandon", "x", "about"};
  EXPECT_TRUE(PasskeySheetScreens::canVerifyAnswers(model_));
}

}  // namespace
}  // namespace riduve

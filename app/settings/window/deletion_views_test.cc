/*
 * Tests the deletion section and its sheet against the real deletion model, with a fake account
 * and services that do no work. Most services only store their reply callback, so a test can look
 * at the waiting state and then answer when it chooses. Replies must come in the order the model
 * asks for them: facts, phrase, service stopped, deletion outcome. Clicks and key presses go
 * through the real widgets, and the results are read from the model and the visible texts.
 */
#include "app/settings/window/deletion_views.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/onboarding/window/word_field.h"
#include "app/settings/window/testing/settings_fakes.h"
#include "platform/ui/testing/ui_test.h"
#include "shared/foundation/native_mnemonic.h"

namespace riduve {
namespace {

using Step = RiduveDeletionFlow::Step;

// The account is declared before the section, so the section is destroyed first and its reference
// to the account stays valid.
class DeletionSheetTest : public ::testing::Test {
 protected:
  DeletionSheetTest() {
    // Must come first: the section creates widgets, and Qt needs an application object for those.
    ui::testing::testApplication();
    RiduveAccountDeletion::Services services;
    services.passkeysAvailable = true;
    services.words = NativeMnemonic::wordList(NativeMnemonic::bundledWordListResource());
    services.deletionFacts = [this](auto reply) { factsReply = std::move(reply); };
    services.unlockWithPhrase = [this](std::string, auto reply) { phraseReply = std::move(reply); };
    // Never answers; the tests here only look at which passkey buttons are shown.
    services.unlockWithPasskey = [](auto) {};
    // Holds the deletion back until a test calls stopped(), after which the model asks for
    // deleteAccount.
    services.stopService = [this](auto done) { stopped = std::move(done); };
    services.deleteAccount = [this](crypto::SecretBytes, auto reply) { deletionReply = std::move(reply); };
    services.startService = [] {};
    deletion = RiduveAccountDeletion::create(std::move(services));
    section = std::make_unique<RiduveDeleteAccountSection>(deletion, account);
  }

  RiduveDeleteAccountSheet& sheet() { return *section->sheet(); }
  QPushButton* button(std::string_view title) { return sheet().buttonNamed(title); }
  // Answers the facts request. The default empty list means an account without passkeys, which
  // leads straight to the words.
  void facts(std::optional<std::vector<crypto::Bytes>> passkeys = std::vector<crypto::Bytes>{}) {
    AccountPasskeys::DeletionFacts value{NativeStorageGrant{}, 0, std::move(passkeys)};
    // Emptied before the call, so one request is answered only once. Success is a value pointer
    // with a null exception.
    std::exchange(factsReply, nullptr)(&value, nullptr);
  }
  // Opens the sheet and unlocks with the words, up to the typed word.
  void toConfirm() {
    section->deleteButton()->click();
    facts();
    button("Continue")->click();
    RecoveryPhraseInput words(12);
    words.words = {"abandon", "abandon", "abandon", "abandon", "abandon", "abandon",
                   "abandon", "abandon", "abandon", "abandon", "abandon", "about"};
    // Must precede the click: the button is disabled until all twelve words are filled, and
    // click() does nothing on a disabled button.
    deletion->phraseInput = words;
    button("Unlock with these words")->click();
    // Sixteen bytes is what twelve words encode: 12 times 11 bits is 132, of which 128 are entropy
    // and 4 checksum.
    crypto::SecretBytes entropy(16);
    std::exchange(phraseReply, nullptr)(&entropy, nullptr);
    ASSERT_EQ(deletion->flow->step, Step::confirm);
  }

  testing::FakeSettingsAccount account;
  std::shared_ptr<RiduveAccountDeletion> deletion;
  std::unique_ptr<RiduveDeleteAccountSection> section;
  SettingsReply<AccountPasskeys::DeletionFacts> factsReply;
  SettingsReply<crypto::SecretBytes> phraseReply;
  std::function<void()> stopped;
  RiduveAccountDeletion::OutcomeReply deletionReply;
};

TEST_F(DeletionSheetTest, TheSectionButtonFollowsSignOut) {
  EXPECT_TRUE(section->deleteButton()->isEnabled());
  account.signOutAllowed = false;
  // Setting the flag alone is not enough, as the section reads it again only on a change notice.
  account.changed();
  EXPECT_FALSE(section->deleteButton()->isEnabled());
}

TEST_F(DeletionSheetTest, ReturnOnTheLossStepCancels) {
  section->deleteButton()->click();
  EXPECT_TRUE(sheet().isVisible());
  EXPECT_TRUE(sheet().shownTexts().contains("Checking what this account holds…"));
  facts();
  EXPECT_TRUE(sheet().shownTexts().contains("All files in Riduve, on every computer"));
  EXPECT_TRUE(button("Cancel")->isDefault());
  // Sent to the dialog itself, which presses its default button, here Cancel.
  QTest::keyClick(&sheet(), Qt::Key_Return);
  EXPECT_FALSE(deletion->presented.get());
  EXPECT_FALSE(sheet().isVisible());
}

TEST_F(DeletionSheetTest, WithoutPasskeysTheWordsShowAtOnce) {
  section->deleteButton()->click();
  facts();
  button("Continue")->click();
  EXPECT_NE(sheet().grid(), nullptr);
  EXPECT_EQ(button("Use a passkey instead"), nullptr);
  // The words are still empty, so there is nothing to unlock with.
  EXPECT_FALSE(button("Unlock with these words")->isEnabled());
}

TEST_F(DeletionSheetTest, PasskeyFirstWhenTheAccountHasThem) {
  section->deleteButton()->click();
  // One credential is enough to make the passkey the first choice.
  facts(std::vector<crypto::Bytes>{{1}});
  button("Continue")->click();
  EXPECT_EQ(sheet().grid(), nullptr);
  ASSERT_NE(button("Unlock with a passkey"), nullptr);
  // Buttons are looked up by title each time, because switching the method rebuilds the step.
  button("Use recovery phrase")->click();
  EXPECT_NE(sheet().grid(), nullptr);
  button("Use a passkey instead")->click();
  EXPECT_NE(button("Unlock with a passkey"), nullptr);
}

TEST_F(DeletionSheetTest, OnlyTheExactWordEnablesDeletion) {
  toConfirm();
  QLineEdit* field = sheet().confirmationField();
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->accessibleName(), "Type DELETE to confirm");
  // Can be kept across the typing below: the typed word is not part of what triggers a rebuild.
  QPushButton* remove = button("Delete account");
  // Wrong case, a leading space and a trailing space. The last passes through the exact word, so
  // the button has to be disabled again by the final space.
  for (const char* typed : {"delete", " DELETE", "DELETE "}) {
    // clear() does not emit textEdited, so the model first hears of the change with the next key,
    // which sends the whole text.
    field->clear();
    QTest::keyClicks(field, typed);
    EXPECT_FALSE(remove->isEnabled()) << typed;
  }
  field->clear();
  QTest::keyClicks(field, "DELETE");
  EXPECT_TRUE(remove->isEnabled());
  QTest::keyClick(field, Qt::Key_Backspace);
  EXPECT_FALSE(remove->isEnabled());
  // Return does nothing here; Escape cancels.
  QTest::keyClicks(field, "E");
  // The word is complete and the button enabled, yet this step has no default button for Return to
  // press.
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(deletion->flow->step, Step::confirm);
  QTest::keyClick(field, Qt::Key_Escape);
  EXPECT_FALSE(deletion->presented.get());
}

TEST_F(DeletionSheetTest, NothingClosesTheRunningStep) {
  toConfirm();
  QTest::keyClicks(sheet().confirmationField(), "DELETE");
  button("Delete account")->click();
  EXPECT_EQ(deletion->flow->step, Step::running);
  QTest::keyClick(&sheet(), Qt::Key_Escape);
  // False because the sheet ignores the close event while the model is presented.
  EXPECT_FALSE(sheet().close());
  EXPECT_TRUE(sheet().isVisible());
  EXPECT_TRUE(deletion->presented.get());
  // Comes before the outcome, since deletionReply is filled only once the service has stopped.
  stopped();
  // A blocked deletion ends in the kept step, which shows the reason and offers another try.
  std::exchange(deletionReply, nullptr)(AccountDeletionOutcome{AccountDeletionOutcome::Case::failed,
                                                               std::make_exception_ptr(NativeDeletionBlocked())});
  EXPECT_TRUE(sheet().shownTexts().contains(
      "Close files open from Riduve, then try again. Your files on this computer are kept."));
  EXPECT_TRUE(button("Try again")->isDefault());
  button("Close")->click();
  EXPECT_FALSE(sheet().isVisible());
}

}  // namespace
}  // namespace riduve

// The passkey settings against the development service, with the software
// authenticator as the only passkey provider: the first passkey added with
// the recovery phrase, a second one through every step of the add sheet,
// renaming, removing, and the paper-backup check. The service runs on a
// port of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "app/onboarding/setup_model_harness.h"
#include "app/passkeys/passkey_preferences.h"
#include "app/passkeys/passkey_sheets.h"
#include "app/passkeys/settings/passkey_settings.h"
#include "app/passkeys/software_authenticator.h"
#include "shared/account/testing/local_installation.h"
#include "shared/account/testing/offset_clock.h"

namespace riduve {
namespace {

using riduve::testing::ConnectedAccount;
using riduve::testing::SetupModelHarness;

class PasskeySettingsLocalTest : public ::testing::Test {
 protected:
  // options() hands out the address of `clock_`, which works because `clock_` is declared before
  // `account_` and so already exists here.
  PasskeySettingsLocalTest() : account_(options()) {}

  ConnectedAccount::Options options() {
    ConnectedAccount::Options options;
    options.clock = &clock_;
    return options;
  }

  // The connected account's first passkey, "Laptop", added in the add sheet
  // after an unlock with the phrase; the phrase check that unlock recorded
  // is forgotten again.
  void SetUp() override {
    // `sheets_` takes ownership on the next line. The raw pointer stays behind so that a test can
    // change the authenticator's switches, and it is good only as long as `sheets_` lives.
    software_ = new SoftwareAuthenticator(directory_.path() / "authenticator", {}, clock_);
    sheets_ = std::make_unique<RiduvePasskeySheets>(std::unique_ptr<PasskeyProvider>(software_), nullptr, clock_);
    harness_ = std::make_unique<SetupModelHarness>(account_.first(), clock_, std::string{}, sheets_.get());
    harness_->run([](AccountSetup& setup) { setup.retryConnection(); });
    ASSERT_EQ(harness_->fields().state, NativeSetupState::ready) << harness_->fields().message.value_or("");
    passkeyAccount_ = std::make_unique<SetupPasskeyAccount>(harness_->setup());
    defaults_ = std::make_unique<Preferences>(directory_.path() / "preferences.json");
    // A fixed date text keeps the model's labels independent of the day the test runs.
    model_ = std::make_unique<RiduvePasskeys>(*passkeyAccount_, *defaults_, [](double) { return std::string("today"); });

    run([](RiduvePasskeys& model) { model.load(); });
    ASSERT_TRUE(model_->loaded);
    ASSERT_TRUE(model_->entries->empty());
    // The sheet must be open before the unlock: finishUnlock() drops the entropy when no sheet is
    // open, and keeps it in `root` only for the add sheet.
    model_->sheet = RiduvePasskeys::Sheet::add;
    ASSERT_TRUE(model_->unlocksWithPhrase());
    typePhrase(account_.phrase());
    run([](RiduvePasskeys& model) { model.unlockWithPhrase(); });
    ASSERT_TRUE(model_->root.get() != nullptr) << model_->message->value_or("");
    EXPECT_TRUE(model_->phraseChecked->has_value());
    // The order matters: confirmPasskey() does nothing unless both the created credential and the
    // unlocked `root` are there.
    run([](RiduvePasskeys& model) { model.createPasskey(); });
    run([](RiduvePasskeys& model) { model.confirmPasskey(); });
    ASSERT_TRUE(model_->added) << (model_->failure->has_value() ? model_->failure->value().detail : "");
    // Confirming filled this field with the provider's own label, so it is replaced before the
    // name is saved.
    model_->editedName = std::string("Laptop");
    run([](RiduvePasskeys& model) { model.saveAddedName(); });
    ASSERT_EQ(model_->entries->size(), 1u);
    ASSERT_EQ(model_->entries->front().name, "Laptop");
    // The model keeps its own copy of the date, so the preference is removed and then read again.
    // With the date left in place, the only passkey would count as safe to remove and the backup
    // title would be different.
    defaults_->remove(NativePasskey::phraseCheckedKey(*passkeyAccount_->accountID()));
    model_->refreshPhraseChecked();
  }
  // Goes from user to used: the model refers to the account adapter, that one to the harness's
  // setup, and the harness to the sheets.
  void TearDown() override {
    model_.reset();
    passkeyAccount_.reset();
    harness_.reset();
    sheets_.reset();
  }

  // Runs one model operation until the model and the setup are idle again.
  template <class F>
  void run(F&& operation) {
    // Waiting once is not enough. An operation can post further work, as closeSheet() posts a
    // reload when a created passkey is still held, so the posted work is run and the wait is
    // repeated for whatever it started.
    operation(*model_);
    harness_->loop().runUntil([&] { return !model_->busy && harness_->setup().idle(); });
    harness_->loop().runPending();
    harness_->loop().runUntil([&] { return !model_->busy && harness_->setup().idle(); });
  }
  // Points into the model's list, so the result is good only until a reply replaces that list.
  // Passkeys without a name do not match.
  const NativePasskeyEntry* named(const std::string& name) const {
    const auto found = std::ranges::find_if(model_->entries.get(),
                                            [&](const NativePasskeyEntry& entry) { return entry.name == name; });
    return found == model_->entries->end() ? nullptr : &*found;
  }

  // Takes its own copy of the phrase and wipes that copy once the input has it.
  void typePhrase(std::string phrase) {
    RecoveryPhraseInput input;
    input.setWord(phrase, 0);
    wipeText(phrase);
    model_->phraseInput = input;
  }

  riduve::testing::ScratchDirectory directory_;
  riduve::testing::OffsetClock clock_;
  ConnectedAccount account_;
  SoftwareAuthenticator* software_ = nullptr;
  std::unique_ptr<RiduvePasskeySheets> sheets_;
  std::unique_ptr<SetupModelHarness> harness_;
  std::unique_ptr<SetupPasskeyAccount> passkeyAccount_;
  std::unique_ptr<Preferences> defaults_;
  std::unique_ptr<RiduvePasskeys> model_;
};

// Two passkeys make either one removable. After the second is gone, the first is protected again,
// because the fixture has forgotten the phrase check.
TEST_F(PasskeySettingsLocalTest, ASecondPasskeyIsAddedNamedRenamedAndRemoved) {
  run([](RiduvePasskeys& model) { model.load(); });
  ASSERT_TRUE(model_->loaded);
  ASSERT_EQ(model_->entries->size(), 1u);
  EXPECT_EQ(model_->entries->front().name, "Laptop");

  model_->sheet = RiduvePasskeys::Sheet::add;
  run([](RiduvePasskeys& model) { model.unlockWithPasskey(); });
  ASSERT_TRUE(model_->root.get() != nullptr) << (model_->failure->has_value() ? model_->failure->value().detail : "");
  run([](RiduvePasskeys& model) { model.createPasskey(); });
  ASSERT_TRUE(model_->created->has_value());
  run([](RiduvePasskeys& model) { model.confirmPasskey(); });
  ASSERT_TRUE(model_->added) << (model_->failure->has_value() ? model_->failure->value().detail : "");
  EXPECT_EQ(model_->entries->size(), 2u);
  // The new passkey is on the account under its provider's label before the user has named it, and
  // the name field offers that same label.
  EXPECT_EQ(model_->editedName.get(), "Passkey");
  EXPECT_NE(named("Passkey"), nullptr);
  // The end of each step clears the activity, whether the step worked or not.
  EXPECT_FALSE(harness_->fields().passkeyActivity);

  model_->editedName = std::string("Desk");
  run([](RiduvePasskeys& model) { model.saveAddedName(); });
  EXPECT_FALSE(model_->sheet->has_value());
  ASSERT_NE(named("Desk"), nullptr);

  // The row shows its label until the service's list returns.
  model_->renaming = *named("Desk");
  // Both fields are set before saveRename(), which reads the entry from `renaming` and the new
  // name from `editedName`.
  model_->editedName = std::string("Office");
  // Called directly and not through run(), so the state between the request and the reply can be
  // looked at. "Desk" can still be found then, as only the reply replaces the list.
  model_->saveRename();
  EXPECT_EQ(model_->workingRow.get(), named("Desk")->credential);
  EXPECT_EQ(model_->workingLabel.get(), RiduvePasskeys::kSavingName);
  harness_->loop().runUntil([&] { return !model_->busy; });
  ASSERT_NE(named("Office"), nullptr);
  EXPECT_FALSE(model_->rowError->has_value());

  // A copy, because removing replaces the list that named() points into.
  const NativePasskeyEntry office = *named("Office");
  EXPECT_TRUE(model_->isSafeToRemove(office));
  run([&](RiduvePasskeys& model) { model.remove(office); });
  ASSERT_EQ(model_->entries->size(), 1u);
  EXPECT_EQ(model_->entries->front().name, "Laptop");

  // The only passkey without a checked backup goes only through the lost path.
  const NativePasskeyEntry laptop = model_->entries->front();
  // Refused before any request is made: one entry is left and no phrase check is recorded.
  run([&](RiduvePasskeys& model) { model.remove(laptop); });
  EXPECT_EQ(model_->entries->size(), 1u);
  run([&](RiduvePasskeys& model) { model.removeLost(laptop); });
  EXPECT_TRUE(model_->entries->empty());
  // Asks the service again, so the empty list is not merely what the removal's reply left in the
  // model.
  run([](RiduvePasskeys& model) { model.load(); });
  EXPECT_TRUE(model_->entries->empty());
}

TEST_F(PasskeySettingsLocalTest, ThePaperBackupCheckIsRecordedForThisAccount) {
  run([](RiduvePasskeys& model) { model.load(); });
  // The list has an entry and no check is recorded, so the title offers a first backup.
  EXPECT_EQ(model_->backupTitle(), "Back up recovery phrase…");
  model_->sheet = RiduvePasskeys::Sheet::paperBackup;
  run([](RiduvePasskeys& model) { model.unlockWithPasskey(); });
  ASSERT_EQ(model_->words->size(), 12u);
  // With no earlier check, the words are shown first and no positions are chosen yet. The entropy
  // has been turned into words and is not kept in `root`.
  EXPECT_TRUE(model_->checkIndices->empty());
  EXPECT_FALSE(model_->root.get() != nullptr);

  model_->startWordCheck();
  std::vector<std::string> answers;
  // The positions are random, so the answers are looked up: for positions 1, 4 and 9 they are the
  // second, fifth and tenth words. They are collected before checkWords(), which empties `words`
  // when it passes.
  for (int position : model_->checkIndices.get()) answers.push_back(model_->words->at(std::size_t(position)));
  model_->answers = answers;
  model_->checkWords();
  EXPECT_TRUE(model_->backupChecked);
  ASSERT_TRUE(model_->phraseChecked->has_value());
  EXPECT_EQ(model_->backupTitle(), "Verify paper backup…");
  // Reads the preferences themselves, since the model's field alone would not show that the date
  // was stored.
  EXPECT_TRUE(NativePasskey::phraseCheckedDate(*passkeyAccount_->accountID(), *defaults_));

  // A later unlock goes straight to the three-word check.
  model_->closeSheet();
  model_->sheet = RiduvePasskeys::Sheet::paperBackup;
  run([](RiduvePasskeys& model) { model.unlockWithPasskey(); });
  EXPECT_EQ(model_->words->size(), 12u);
  // The recorded date makes finishUnlock() start the word check at once.
  EXPECT_EQ(model_->checkIndices->size(), 3u);
}

TEST_F(PasskeySettingsLocalTest, ADismissedUnlockShowsTheQuietCardAndTheWrongPhraseTheMessage) {
  run([](RiduvePasskeys& model) { model.load(); });
  model_->sheet = RiduvePasskeys::Sheet::add;
  // The authenticator now behaves as if the user had closed it, which gives the quiet card and not
  // an error.
  software_->setSwitches({.cancel = true});
  run([](RiduvePasskeys& model) { model.unlockWithPasskey(); });
  ASSERT_TRUE(model_->failure->has_value());
  EXPECT_EQ(model_->failure->value().headline, "Not unlocked");
  EXPECT_FALSE(harness_->fields().passkeyActivity);

  // Only the phrase path is tried from here on, with the authenticator back to normal.
  software_->setSwitches({});
  model_->useRecoveryPhrase();
  RecoveryPhraseInput input;
  // These twelve words are a well-formed BIP-39 phrase with a correct checksum, just not the one
  // of this account, so it is a mismatch that is tested and not a typing error.
  input.words = std::vector<std::string>(11, "abandon");
  input.words.push_back("about");
  model_->phraseInput = input;
  run([](RiduvePasskeys& model) { model.unlockWithPhrase(); });
  EXPECT_EQ(model_->message.get(), RiduvePasskeys::kPhraseDoesNotMatch);
  EXPECT_FALSE(model_->root.get() != nullptr);
}

}  // namespace
}  // namespace riduve

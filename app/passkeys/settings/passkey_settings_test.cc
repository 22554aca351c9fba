/*
 * Drives a RiduvePasskeys model against a scripted account and checks what it publishes. A call on
 * the model leaves a pending reply in one of the account's queues, and the test then answers or
 * fails that reply by hand, so it can look at the model both while a step runs and after it ends.
 * Listings, unlocks, registrations and list changes have separate queues, and a typed phrase is
 * answered through the same queue as a passkey unlock. Jobs the model posts run only when the test
 * pumps the loop. Phrase-check dates go through a real preferences file in a scratch directory.
 */
#include "app/passkeys/settings/passkey_settings.h"
#include "app/passkeys/settings/scripted_passkey_account.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>

#include "app/passkeys/passkey_preferences.h"
#include "platform/runtime/main_actor.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_mnemonic.h"

namespace riduve {
namespace {

using namespace std::chrono_literals;
using Entries = RiduvePasskeys::Entries;
using testing::ScriptedAccount;
using testing::credential;
using testing::entry;
using testing::testEntropy;
template <class R>
using Reply = PasskeyAccount::Reply<R>;

// Every test gets its own model, account and scratch directory, so a recorded check date cannot
// carry over from one test to the next.
class PasskeySettingsTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the X characters in place and returns a pointer into `pattern`; the path in
  // the return type copies the text before the array goes out of scope.
  static std::filesystem::path scratch() {
    char pattern[] = "/tmp/riduve-passkey-settings-XXXXXX";
    return ::mkdtemp(pattern);
  }
  ~PasskeySettingsTest() override { std::filesystem::remove_all(root_); }

  // A model whose list has loaded with `listed`.
  void loadWith(Entries listed) {
    // The reply exists only if load() was accepted, so the model must not be busy here: a dropped
    // load would leave no listing to answer.
    model_.load();
    ScriptedAccount::answer(account_.lists, std::move(listed));
  }
  void markPhraseChecked() {
    // Writes the date behind the model's back, so the refresh is needed before `phraseChecked`
    // shows it. The account must still be connected, since its key is read here.
    NativePasskey::recordPhraseChecked(*account_.account, defaults_);
    model_.refreshPhraseChecked();
  }
  // The add sheet with the entropy unlocked by a passkey.
  void unlockAddSheet(Entries listed) {
    loadWith(std::move(listed));
    // The sheet has to be open before the reply arrives: an unlock that finishes with no sheet
    // open keeps no entropy, and the later add steps would have nothing to work with.
    model_.sheet = RiduvePasskeys::Sheet::add;
    model_.unlockWithPasskey();
    ScriptedAccount::answer(account_.unlocks, testEntropy());
  }
  void typePhrase(std::vector<std::string> words) {
    // Builds a whole input and assigns it once, so the published property changes in one step, as
    // it would from a view.
    RecoveryPhraseInput input;
    input.words = std::move(words);
    model_.phraseInput = input;
  }
  // The twelve words the model shows for testEntropy(). Positions 0 to 10 hold the same word and
  // only position 11 differs, so a check can tell a wrong order only when it includes position 11.
  static std::vector<std::string> testPhrase() {
    std::vector<std::string> words(11, "abandon");
    words.push_back("about");
    return words;
  }

  // Declaration order matters: the loop comes first, the directory precedes the preferences stored
  // in it, and the model comes last because it holds references to the account and the
  // preferences. Destruction runs in reverse, so the model goes first.
  PlainLoop loop_;
  std::filesystem::path root_ = scratch();
  Preferences defaults_{root_ / "riduve" / "preferences.json"};
  ScriptedAccount account_;
  // Prints the raw seconds instead of a localized date, so expected texts do not depend on locale
  // or time zone: 1'700'000'000 becomes "day 1700000000".
  RiduvePasskeys model_{account_, defaults_, [](double seconds) { return "day " + std::to_string(long(seconds)); }};
};

// ---- The list ----

TEST_F(PasskeySettingsTest, ALoadWhileAnotherOperationRunsIsDroppedAndTouchesNothing) {
  model_.load();
  // A marker set by hand while the first load is pending. An accepted load clears this text as it
  // starts, so its survival shows that the second call stopped before touching anything.
  model_.loadError = std::string("earlier");
  model_.load();
  EXPECT_EQ(account_.lists.size(), 1u);
  EXPECT_EQ(model_.loadError.get(), "earlier");
  ScriptedAccount::answer(account_.lists, Entries{entry(1, "Laptop")});
  EXPECT_TRUE(model_.loaded);
  EXPECT_FALSE(model_.busy);
  EXPECT_EQ(model_.entries->size(), 1u);
}

TEST_F(PasskeySettingsTest, AFailedLoadAfterASuccessfulOneKeepsTheListAndSetsTheText) {
  loadWith({entry(1, "Laptop")});
  model_.load();
  ScriptedAccount::fail<Entries>(account_.lists, NativeFailure::unavailable());
  EXPECT_TRUE(model_.loaded);
  EXPECT_EQ(model_.entries->size(), 1u);
  ASSERT_TRUE(model_.loadError->has_value());
  // The expected text comes from the same mapping the model uses, so rewording a failure does not
  // break this test.
  EXPECT_EQ(*model_.loadError.get(), *NativePasskey::failureText(std::make_exception_ptr(NativeFailure::unavailable())));
  EXPECT_FALSE(model_.busy);
  // The next load clears the text as it starts.
  model_.load();
  EXPECT_FALSE(model_.loadError->has_value());
}

TEST_F(PasskeySettingsTest, TheBackupTitleFollowsTheCheckDateAndAnEmptyLoadedList) {
  // Nothing has been listed yet, so the empty `entries` does not count. Only a loaded empty list
  // or a recorded check date changes the title.
  EXPECT_EQ(model_.backupTitle(), "Back up recovery phrase…");
  loadWith({});
  EXPECT_EQ(model_.backupTitle(), "Verify paper backup…");
  EXPECT_TRUE(model_.unlocksWithPhrase());
  // The list is empty, but no sheet is open; the whole-phrase check needs both conditions.
  EXPECT_FALSE(model_.checksWholePhrase());
  model_.sheet = RiduvePasskeys::Sheet::paperBackup;
  EXPECT_TRUE(model_.checksWholePhrase());
  model_.closeSheet();
  loadWith({entry(1, "Laptop")});
  EXPECT_EQ(model_.backupTitle(), "Back up recovery phrase…");
  markPhraseChecked();
  EXPECT_EQ(model_.backupTitle(), "Verify paper backup…");
}

TEST_F(PasskeySettingsTest, WithoutAConnectedAccountNoCheckDateIsRead) {
  markPhraseChecked();
  ASSERT_TRUE(model_.phraseChecked->has_value());
  // The date is stored per account. With no account there is no key to look up, and the refresh
  // must clear the old value instead of keeping it.
  account_.account.reset();
  model_.refreshPhraseChecked();
  EXPECT_FALSE(model_.phraseChecked->has_value());
}

// ---- Unlocking ----

TEST_F(PasskeySettingsTest, ADismissedUnlockLeavesTheQuietCardAndRetryAsksAgain) {
  loadWith({entry(1, "Laptop")});
  model_.sheet = RiduvePasskeys::Sheet::add;
  model_.unlockWithPasskey();
  EXPECT_TRUE(model_.busy);
  ScriptedAccount::fail<crypto::SecretBytes>(account_.unlocks, NativePasskeyCancelled());
  ASSERT_TRUE(model_.failure->has_value());
  EXPECT_EQ(model_.failure->value(), (NativePasskeyCard{NativePasskeyCard::Style::quiet, "Not unlocked",
                                                "Your account wasn’t unlocked. Try again and choose a passkey for "
                                                "this account."}));
  EXPECT_EQ(model_.retryStep.get(), RiduvePasskeys::Step::unlock);
  EXPECT_FALSE(model_.busy);
  // The last activity reported to the account is the cleared one, so a failed step leaves no
  // progress card behind.
  EXPECT_EQ(account_.activities.back(), std::nullopt);

  model_.retry();
  EXPECT_FALSE(model_.failure->has_value());
  // The failed reply has already left the queue, so this single entry is the new request made by
  // retry(), without a second tap on unlock.
  EXPECT_EQ(account_.unlocks.size(), 1u);
  ScriptedAccount::answer(account_.unlocks, testEntropy());
  ASSERT_TRUE((model_.root.get() != nullptr));
  // Sixteen bytes are 128 bits, the entropy that a twelve-word phrase encodes.
  EXPECT_EQ(model_.root.get()->size(), 16u);
}

// Each round starts the next unlock straight from the previous failure, without closing the sheet.
// This also shows that a failed step does not block the following one.
TEST_F(PasskeySettingsTest, OtherUnlockFailuresShowTheirCardWithTheStepToRepeat) {
  struct Row {
    const char* name;
    std::exception_ptr error;
  };
  const Row rows[] = {
      {"timed out", std::make_exception_ptr(NativePasskeySheetTimedOut())},
      {"no PRF", std::make_exception_ptr(NativePasskeyNoPRF())},
      {"service", std::make_exception_ptr(NativeFailure::unavailable())},
  };
  loadWith({entry(1, "Laptop")});
  model_.sheet = RiduvePasskeys::Sheet::add;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    model_.unlockWithPasskey();
    // The rows hold ready-made exception pointers of different types, so the reply is taken out
    // and called directly. Clearing the queue first makes front() in the next round that round's
    // own reply.
    Reply<crypto::SecretBytes> reply = std::move(account_.unlocks.front());
    account_.unlocks.clear();
    reply(nullptr, row.error);
    EXPECT_EQ(model_.failure.get(), NativePasskey::failureHeadline(row.error));
    EXPECT_EQ(model_.retryStep.get(), RiduvePasskeys::Step::unlock);
    EXPECT_FALSE(model_.busy);
  }
}

TEST_F(PasskeySettingsTest, RetryWithoutAStepOnlyClearsTheCard) {
  // The card is set by hand without a `retryStep`, the same state a failed rename of a new passkey
  // leaves.
  model_.failure = NativePasskeyCard{NativePasskeyCard::Style::failure, "x", "y"};
  model_.retry();
  EXPECT_FALSE(model_.failure->has_value());
  EXPECT_TRUE(account_.unlocks.empty());
  EXPECT_FALSE(model_.busy);
}

TEST_F(PasskeySettingsTest, TheRightPhraseInTheAddSheetUnlocksAndCountsAsABackupCheck) {
  loadWith({entry(1, "Laptop")});
  model_.sheet = RiduvePasskeys::Sheet::add;
  // One passkey is listed, so the phrase is offered only because the user chose it; with an empty
  // list it would be offered anyway.
  model_.useRecoveryPhrase();
  EXPECT_TRUE(model_.unlocksWithPhrase());
  typePhrase({"ABANDON ", "aban", "abandon", "abandon", "abandon", "abandon", "abandon", "abandon", "abandon",
              "abandon", "abandon", "about"});
  model_.unlockWithPhrase();
  ASSERT_EQ(account_.phrases.size(), 1u);
  // The account receives the completed words, not the typed ones: "ABANDON " is trimmed and
  // lower-cased, and "aban" is extended to the one list word that begins with it.
  EXPECT_EQ(account_.phrases[0], "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                                 "abandon about");
  ScriptedAccount::answer(account_.unlocks, testEntropy());
  EXPECT_TRUE((model_.root.get() != nullptr));
  // After a successful unlock the typed words are gone and twelve blank fields remain.
  EXPECT_EQ(model_.phraseInput->words, std::vector<std::string>(12));
  EXPECT_TRUE(model_.phraseChecked->has_value());
  // A passkey is listed, so this title can only come from the check date that the unlock recorded.
  EXPECT_EQ(model_.backupTitle(), "Verify paper backup…");
}

TEST_F(PasskeySettingsTest, AWrongOrIncompletePhraseKeepsTheFieldsAndShowsOnlyTheMessage) {
  loadWith({});
  model_.sheet = RiduvePasskeys::Sheet::add;
  std::vector<std::string> eleven = testPhrase();
  // Blanks the last word but keeps twelve fields. An incomplete phrase is turned down in the
  // model, so no request reaches the account.
  eleven[11].clear();
  // Incomplete: nothing is sent.
  typePhrase(eleven);
  model_.unlockWithPhrase();
  EXPECT_TRUE(account_.phrases.empty());
  EXPECT_EQ(model_.message.get(), RiduvePasskeys::kPhraseDoesNotMatch);
  EXPECT_EQ(model_.phraseInput->words, eleven);
  // Valid but of another account.
  typePhrase(testPhrase());
  model_.unlockWithPhrase();
  // The same failure gives a passkey unlock a card with a retry step. For a typed phrase it
  // becomes the inline message, and the words stay in place to be corrected.
  ScriptedAccount::fail<crypto::SecretBytes>(account_.unlocks, NativeFailure::unavailable());
  EXPECT_EQ(model_.message.get(), RiduvePasskeys::kPhraseDoesNotMatch);
  EXPECT_EQ(model_.phraseInput->words, testPhrase());
  EXPECT_FALSE(model_.failure->has_value());
  EXPECT_FALSE(model_.busy);
  EXPECT_FALSE(model_.phraseChecked->has_value());
}

// The sheet open at the moment of the reply decides what becomes of the entropy, not the sheet
// that started the unlock. The add sheet keeps it as `root`, the backup sheet turns it into words,
// and a closed sheet drops it.
TEST_F(PasskeySettingsTest, AnUnlockEndsByTheSheetOpenWhenItAnswers) {
  struct Row {
    const char* name;
    std::optional<RiduvePasskeys::Sheet> sheet;
    bool checkedBefore;
    bool root;
    std::size_t words;
    bool check;
  };
  const Row rows[] = {
      {"closed meanwhile", std::nullopt, false, false, 0, false},
      {"add", RiduvePasskeys::Sheet::add, false, true, 0, false},
      {"backup never checked", RiduvePasskeys::Sheet::paperBackup, false, false, 12, false},
      {"backup checked before", RiduvePasskeys::Sheet::paperBackup, true, false, 12, true},
  };
  loadWith({entry(1, "Laptop")});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    model_.closeSheet();
    // Closing the sheet does not touch the stored date, so each row removes it by key, writes it
    // again if wanted, and refreshes the model to match.
    defaults_.remove(NativePasskey::phraseCheckedKey(*account_.account));
    if (row.checkedBefore) NativePasskey::recordPhraseChecked(*account_.account, defaults_);
    model_.refreshPhraseChecked();
    model_.sheet = RiduvePasskeys::Sheet::add;
    model_.unlockWithPasskey();
    // Assigned directly while the unlock is pending, so only the sheet differs between rows; the
    // running step is not stopped.
    model_.sheet = row.sheet;
    ScriptedAccount::answer(account_.unlocks, testEntropy());
    EXPECT_EQ((model_.root.get() != nullptr), row.root);
    EXPECT_EQ(model_.words->size(), row.words);
    // With an earlier check on record the backup sheet goes straight to the word check with
    // positions already drawn. Without one it stays on the words so they can be written down
    // first.
    EXPECT_EQ(!model_.checkIndices->empty(), row.check);
    if (row.words == 12) {
      EXPECT_EQ(model_.words->front(), "abandon");
      EXPECT_EQ(model_.words->back(), "about");
    }
  }
}

// ---- Closing ----

TEST_F(PasskeySettingsTest, ClosingTheSheetReloadsOnceOnlyWhenACredentialWasCreated) {
  loadWith({entry(1, "Laptop")});
  model_.closeSheet();
  loop_.runPending();
  EXPECT_TRUE(account_.lists.empty());

  // Stands for a passkey that was created but never confirmed. Only such an unsettled credential
  // makes closing the sheet reload the list.
  model_.created = credential(2);
  model_.closeSheet();
  EXPECT_FALSE(model_.created->has_value());
  EXPECT_TRUE(account_.lists.empty());  // in a job of its own
  loop_.runPending();
  EXPECT_EQ(account_.lists.size(), 1u);
  loop_.runPending();
  EXPECT_EQ(account_.lists.size(), 1u);
}

TEST_F(PasskeySettingsTest, ClosingResetsTheSheetButNotTheListOrTheRows) {
  // Gives every property a value different from its initial one, so a reset that misses one shows
  // up below.
  loadWith({entry(1, "Laptop")});
  model_.sheet = RiduvePasskeys::Sheet::paperBackup;
  model_.words = testPhrase();
  model_.checkIndices = std::vector<int>{1, 2, 3};
  model_.answers = std::vector<std::string>{"a", "b", "c"};
  model_.message = std::string("m");
  model_.phraseChosen = true;
  model_.backupChecked = true;
  model_.editedName = std::string("n");
  model_.rowError = RiduvePasskeys::RowError{crypto::Bytes(16, 1), "t"};
  model_.removing = entry(1, "Laptop");
  model_.closeSheet();
  EXPECT_FALSE(model_.sheet->has_value());
  EXPECT_TRUE(model_.words->empty());
  EXPECT_TRUE(model_.checkIndices->empty());
  // Back to three blank answers, not an empty list, so there is still one slot for each position
  // asked.
  EXPECT_EQ(model_.answers.get(), std::vector<std::string>(3));
  EXPECT_FALSE(model_.message->has_value());
  EXPECT_FALSE(model_.phraseChosen);
  EXPECT_FALSE(model_.backupChecked);
  EXPECT_TRUE(model_.editedName->empty());
  // The row error, the pending removal and the list belong to the settings section behind the
  // sheet, so they must survive its closing.
  EXPECT_TRUE(model_.rowError->has_value());
  EXPECT_TRUE(model_.removing->has_value());
  EXPECT_EQ(model_.entries->size(), 1u);
}

// ---- Paper backup ----

TEST_F(PasskeySettingsTest, TheWordCheckAsksThreeDistinctAscendingPositionsAndReachesEverySet) {
  // Choosing 3 of 12 positions in ascending order gives 12·11·10 / 6 = 220 possible sets, the
  // count expected at the end.
  std::set<std::vector<int>> seen;
  model_.answers = std::vector<std::string>{"x", "y", "z"};
  for (int draw = 0; draw < 4000; ++draw) {
    model_.startWordCheck();
    // Refers to the published value itself, which the next draw replaces; the set takes its own
    // copy before that happens.
    const std::vector<int>& chosen = model_.checkIndices.get();
    ASSERT_EQ(chosen.size(), 3u);
    ASSERT_TRUE(chosen[0] >= 0 && chosen[0] < chosen[1] && chosen[1] < chosen[2] && chosen[2] <= 11);
    seen.insert(chosen);
  }
  EXPECT_EQ(model_.answers.get(), std::vector<std::string>(3));
  // 220 sets; after 4,000 uniform draws a missing one is a 1-in-10^6 event.
  EXPECT_EQ(seen.size(), 220u);
}

TEST_F(PasskeySettingsTest, TheWordCheckNormalisesAnswersAndComparesInOrder) {
  // Failing rows use real list words where possible: "ability" is a valid word at the wrong place,
  // and the reordered row has the right three words with "about" compared against position 0.
  // Neither can fail merely for being unknown.
  struct Row {
    const char* name;
    std::vector<std::string> answers;
    bool passes;
  };
  // Positions 0, 5 and 11 of the test phrase: abandon, abandon, about.
  const Row rows[] = {
      {"exact", {"abandon", "abandon", "about"}, true},
      {"blanks, newline and capitals", {"  Abandon", "ABANDON\n", " about \t"}, true},
      {"unambiguous beginnings", {"aband", "abando", "abou"}, true},
      {"a wrong word", {"abandon", "ability", "about"}, false},
      {"another order", {"about", "abandon", "abandon"}, false},
      {"an empty answer", {"abandon", "", "about"}, false},
      {"an ambiguous beginning", {"abandon", "abandon", "ab"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears `backupChecked` left by a passing row, which would otherwise make the next failing
    // row look passed.
    model_.closeSheet();
    model_.sheet = RiduvePasskeys::Sheet::paperBackup;
    model_.words = testPhrase();
    model_.checkIndices = std::vector<int>{0, 5, 11};
    model_.answers = row.answers;
    model_.checkWords();
    EXPECT_EQ(model_.backupChecked.get(), row.passes);
    if (row.passes) {
      EXPECT_TRUE(model_.words->empty());
      EXPECT_FALSE(model_.message->has_value());
      EXPECT_TRUE(model_.phraseChecked->has_value());
    } else {
      EXPECT_EQ(model_.message.get(), RiduvePasskeys::kWordsDoNotMatch);
      // A failed check keeps the answers exactly as typed, not in their normalised form, and asks
      // for the same positions again.
      EXPECT_EQ(model_.answers.get(), row.answers);
      EXPECT_EQ(model_.checkIndices.get(), (std::vector<int>{0, 5, 11}));
    }
  }
}

TEST_F(PasskeySettingsTest, ACorrectedAnswerPassesAndTheCheckDateIsRecent) {
  model_.sheet = RiduvePasskeys::Sheet::paperBackup;
  model_.words = testPhrase();
  model_.checkIndices = std::vector<int>{2, 3, 11};
  model_.answers = std::vector<std::string>{"abandon", "abandon", "abandon"};
  model_.checkWords();
  EXPECT_FALSE(model_.backupChecked);
  model_.answers = std::vector<std::string>{"abandon", "abandon", "about"};
  // One second of slack lets a date kept in whole seconds pass: a check at 10.9 s stored as 10 s
  // is still later than 9.9 s.
  const auto before = std::chrono::system_clock::now() - 1s;
  model_.checkWords();
  EXPECT_TRUE(model_.backupChecked);
  ASSERT_TRUE(model_.phraseChecked->has_value());
  EXPECT_GE(model_.phraseChecked->value(), before);
  // Once passed the words are gone; a further call changes nothing.
  model_.checkWords();
  EXPECT_TRUE(model_.backupChecked);
  EXPECT_FALSE(model_.message->has_value());
}

TEST_F(PasskeySettingsTest, APassWithoutAConnectedAccountRecordsNoDate) {
  account_.account.reset();
  // No sheet is opened here: the word check needs only the words, the positions and the answers.
  model_.words = testPhrase();
  model_.checkIndices = std::vector<int>{0, 1, 2};
  model_.answers = std::vector<std::string>{"abandon", "abandon", "abandon"};
  model_.checkWords();
  // The comparison runs on words the model already holds, so it passes without an account; only
  // the date has nowhere to go.
  EXPECT_TRUE(model_.backupChecked);
  EXPECT_FALSE(model_.phraseChecked->has_value());
}

TEST_F(PasskeySettingsTest, TheWholePhraseCheckPassesOnlyForAllTwelveWordsOfThisAccount) {
  loadWith({});
  model_.sheet = RiduvePasskeys::Sheet::paperBackup;
  std::vector<std::string> eleven = testPhrase();
  // A field holding just a blank counts as missing, so the phrase is incomplete and is not sent.
  eleven[4] = " ";
  typePhrase(eleven);
  model_.checkWholePhrase();
  EXPECT_TRUE(account_.phrases.empty());
  EXPECT_EQ(model_.message.get(), RiduvePasskeys::kPhraseDoesNotMatch);
  EXPECT_FALSE(model_.backupChecked);

  typePhrase(testPhrase());
  model_.checkWholePhrase();
  ScriptedAccount::answer(account_.unlocks, testEntropy());
  EXPECT_TRUE(model_.backupChecked);
  // The reply carries the entropy, but this check only needs to know that the phrase opened the
  // account, so none of it is kept.
  EXPECT_FALSE((model_.root.get() != nullptr));
  EXPECT_TRUE(model_.phraseChecked->has_value());
  EXPECT_EQ(model_.phraseInput->words, std::vector<std::string>(12));
}

// ---- Adding ----

TEST_F(PasskeySettingsTest, TheAddSheetCreatesConfirmsUnderTheProviderLabelAndNames) {
  unlockAddSheet({entry(1, "Laptop")});
  model_.createPasskey();
  ASSERT_EQ(account_.registered.size(), 1u);
  // The registration is given the one passkey already listed.
  EXPECT_EQ(account_.registered[0].size(), 1u);
  ScriptedAccount::answer(account_.registrations, credential(2, true));
  ASSERT_TRUE(model_.created->has_value());

  model_.confirmPasskey();
  ASSERT_EQ(account_.addedNames.size(), 1u);
  EXPECT_EQ(account_.addedNames[0], "Security key");
  // The entropy from the unlock reaches the addition unchanged; the user is not asked to unlock
  // again between the steps.
  EXPECT_EQ(account_.addedEntropy[0], crypto::Bytes(16, 0));
  ScriptedAccount::answer(account_.changes_, Entries{entry(1, "Laptop"), entry(2, "Security key")});
  EXPECT_EQ(model_.entries->size(), 2u);
  // The entropy is released as soon as the passkey is confirmed, while `created` stays set because
  // the name stage still needs to know which passkey to rename.
  EXPECT_FALSE((model_.root.get() != nullptr));
  EXPECT_EQ(model_.editedName.get(), "Security key");
  EXPECT_TRUE(model_.added);
  EXPECT_TRUE(model_.created->has_value());

  // A new name: renamed with the saving card, then the sheet closes without
  // a reload.
  model_.editedName = std::string("  Blue key ");
  model_.saveAddedName();
  EXPECT_EQ(account_.activity, NativePasskeyActivity::saving());
  ASSERT_EQ(account_.renames.size(), 1u);
  EXPECT_EQ(account_.renames[0].second, "Blue key");
  ScriptedAccount::answer(account_.changes_, Entries{entry(1, "Laptop"), entry(2, "Blue key")});
  EXPECT_FALSE(model_.sheet->has_value());
  EXPECT_FALSE(model_.busy);
  EXPECT_EQ(account_.activity, std::nullopt);
  loop_.runPending();
  // The new passkey was settled by its confirmation and the rename returned a fresh list, so
  // closing has nothing to reload.
  EXPECT_TRUE(account_.lists.empty());
}

TEST_F(PasskeySettingsTest, TheUnchangedLabelClosesWithoutACallAndABlankNameStays) {
  unlockAddSheet({entry(1, "Laptop")});
  model_.createPasskey();
  ScriptedAccount::answer(account_.registrations, credential(2));
  model_.confirmPasskey();
  ScriptedAccount::answer(account_.changes_, Entries{entry(1, "Laptop"), entry(2, "Passkey")});
  ASSERT_EQ(model_.editedName.get(), "Passkey");

  // The stage must survive this: a blank name sets the message but neither closes the sheet nor
  // calls the account.
  model_.editedName = std::string("   ");
  model_.saveAddedName();
  EXPECT_EQ(model_.message.get(), RiduvePasskeys::kGiveAName);
  EXPECT_TRUE(model_.added);

  // Equal to the label the passkey was added under, so there is nothing to rename and the sheet
  // just closes.
  model_.editedName = std::string("Passkey");
  model_.saveAddedName();
  EXPECT_TRUE(account_.renames.empty());
  EXPECT_FALSE(model_.sheet->has_value());
  loop_.runPending();
  EXPECT_TRUE(account_.lists.empty());
}

TEST_F(PasskeySettingsTest, AFailedRenameOfTheNewPasskeyKeepsTheNameStage) {
  unlockAddSheet({entry(1, "Laptop")});
  model_.createPasskey();
  ScriptedAccount::answer(account_.registrations, credential(2));
  model_.confirmPasskey();
  ScriptedAccount::answer(account_.changes_, Entries{entry(1, "Laptop"), entry(2, "Passkey")});
  model_.editedName = std::string("Desk");
  model_.saveAddedName();
  ScriptedAccount::fail<Entries>(account_.changes_, NativeFailure::unavailable());
  ASSERT_TRUE(model_.failure->has_value());
  // Naming is not one of the repeatable steps. The card's retry would only clear it, and the user
  // saves again from the name stage, which is still open.
  EXPECT_FALSE(model_.retryStep->has_value());
  EXPECT_TRUE(model_.added);
  EXPECT_TRUE(model_.created->has_value());
  EXPECT_EQ(model_.sheet.get(), RiduvePasskeys::Sheet::add);
}

TEST_F(PasskeySettingsTest, DismissedSheetsOfTheAddStepsLeaveQuietCards) {
  unlockAddSheet({entry(1, "Laptop")});
  model_.createPasskey();
  ScriptedAccount::fail<NativePasskeyCredential>(account_.registrations, NativePasskeyCancelled());
  EXPECT_EQ(model_.failure->value(), (NativePasskeyCard{NativePasskeyCard::Style::quiet, "No passkey was created",
                                                "Try again when you’re ready."}));
  EXPECT_EQ(model_.retryStep.get(), RiduvePasskeys::Step::create);

  // Repeats the registration because `retryStep` says create; the entropy is still held, so no new
  // unlock is needed.
  model_.retry();
  ScriptedAccount::answer(account_.registrations, credential(2));
  model_.confirmPasskey();
  ScriptedAccount::fail<Entries>(account_.changes_, NativePasskeyCancelled());
  EXPECT_EQ(model_.failure->value(), (NativePasskeyCard{NativePasskeyCard::Style::quiet, "Nothing was added",
                                                "Confirm your passkey when you’re ready."}));
  EXPECT_EQ(model_.retryStep.get(), RiduvePasskeys::Step::confirm);
  // Both the created passkey and the entropy outlive a dismissed confirmation. Losing either would
  // force a new registration or a new unlock.
  EXPECT_TRUE(model_.created->has_value());
  EXPECT_TRUE((model_.root.get() != nullptr));
}

TEST_F(PasskeySettingsTest, AFailedTestUnlockOffersAnotherPasskeyWithoutUnlockingAgain) {
  unlockAddSheet({entry(1, "Laptop")});
  model_.createPasskey();
  ScriptedAccount::answer(account_.registrations, credential(2));
  model_.confirmPasskey();
  ScriptedAccount::fail<Entries>(account_.changes_, NativePasskeyUnlockFailed());
  EXPECT_EQ(model_.failure.get(), NativePasskey::failureHeadline(std::make_exception_ptr(NativePasskeyUnlockFailed())));
  EXPECT_EQ(model_.retryStep.get(), RiduvePasskeys::Step::confirm);
  // Drops the created passkey and the card but keeps the entropy, which is why createPasskey() can
  // follow directly.
  model_.useAnotherPasskey();
  EXPECT_FALSE(model_.created->has_value());
  EXPECT_FALSE(model_.failure->has_value());
  EXPECT_TRUE((model_.root.get() != nullptr));
  model_.createPasskey();
  EXPECT_EQ(account_.registrations.size(), 1u);
  // Eight passkeys: the setup model refuses before a sheet; a card with retry.
  ScriptedAccount::fail<NativePasskeyCredential>(account_.registrations, NativePasskeyRefused("limit"));
  EXPECT_EQ(model_.retryStep.get(), RiduvePasskeys::Step::create);
  EXPECT_EQ(model_.failure.get(), NativePasskey::failureHeadline(std::make_exception_ptr(NativePasskeyRefused("limit"))));
}

TEST_F(PasskeySettingsTest, AConfirmWithoutEntropyDoesNothing) {
  loadWith({entry(1, "Laptop")});
  model_.sheet = RiduvePasskeys::Sheet::add;
  // A created passkey without `root` cannot come from the normal order of steps. The confirmation
  // must end quietly, without sending a name or showing a card.
  model_.created = credential(2);
  model_.confirmPasskey();
  EXPECT_TRUE(account_.addedNames.empty());
  EXPECT_FALSE(model_.failure->has_value());
  EXPECT_FALSE(model_.busy);
}

TEST_F(PasskeySettingsTest, EveryStepIsDroppedWhileAnotherRuns) {
  loadWith({entry(1, "Laptop")});
  model_.sheet = RiduvePasskeys::Sheet::add;
  // Left unanswered, so the model stays busy for every call that follows.
  model_.unlockWithPasskey();
  model_.unlockWithPasskey();
  model_.createPasskey();
  model_.load();
  model_.renaming = entry(1, "Laptop");
  model_.editedName = std::string("Other");
  model_.saveRename();
  // Uses removeLost() on purpose: remove() would refuse the only unchecked passkey even when idle,
  // and the test could not tell that from being dropped.
  model_.removeLost(entry(1, "Laptop"));
  EXPECT_EQ(account_.unlocks.size(), 1u);
  EXPECT_TRUE(account_.registrations.empty());
  EXPECT_TRUE(account_.lists.empty());
  EXPECT_TRUE(account_.renames.empty());
  EXPECT_TRUE(account_.removals.empty());
  // The rename dialog closed before the operation was dropped.
  EXPECT_FALSE(model_.renaming->has_value());
}

// ---- Rows ----

TEST_F(PasskeySettingsTest, ARenameShowsItsLabelUntilTheListReturns) {
  loadWith({entry(1, "Laptop"), entry(2, std::nullopt)});
  // Entry 2 has no readable name, and renaming it must work all the same.
  model_.renaming = entry(2, std::nullopt);
  model_.editedName = std::string(" \t ");
  model_.saveRename();
  EXPECT_EQ(model_.message.get(), RiduvePasskeys::kGiveAName);
  EXPECT_TRUE(model_.renaming->has_value());
  EXPECT_TRUE(account_.renames.empty());

  model_.editedName = std::string("Desk");
  model_.saveRename();
  EXPECT_FALSE(model_.renaming->has_value());
  EXPECT_FALSE(model_.message->has_value());
  // The row is identified by its credential id, sixteen bytes of 2 for entry 2, not by its
  // position or name.
  EXPECT_EQ(model_.workingRow.get(), crypto::Bytes(16, 2));
  EXPECT_EQ(model_.workingLabel.get(), RiduvePasskeys::kSavingName);
  EXPECT_TRUE(model_.busy);
  ScriptedAccount::answer(account_.changes_, Entries{entry(1, "Laptop"), entry(2, "Desk")});
  EXPECT_FALSE(model_.workingRow->has_value());
  // The label outlives the operation; `workingRow` alone says whether a row is working.
  EXPECT_EQ(model_.workingLabel.get(), RiduvePasskeys::kSavingName);
  EXPECT_EQ(model_.entries->at(1).name, "Desk");
  EXPECT_FALSE(model_.busy);
}

TEST_F(PasskeySettingsTest, AFailedRemovalMarksItsRowUntilTheNextRowOperation) {
  loadWith({entry(1, "Laptop"), entry(2, "Desk")});
  // Two passkeys are listed, so the check for the only passkey lets this through without a
  // verified backup.
  model_.remove(entry(2, "Desk"));
  EXPECT_EQ(model_.workingLabel.get(), RiduvePasskeys::kRemovingPasskey);
  ScriptedAccount::fail<Entries>(account_.changes_, NativeFailure::unavailable());
  ASSERT_TRUE(model_.rowError->has_value());
  EXPECT_EQ(model_.rowError->value().credential, crypto::Bytes(16, 2));
  EXPECT_EQ(model_.rowError->value().text,
            *NativePasskey::failureText(std::make_exception_ptr(NativeFailure::unavailable())));
  EXPECT_EQ(model_.entries->size(), 2u);
  // A failure without a text shows the general one.
  model_.removeLost(entry(1, "Laptop"));
  // The mark on entry 2 goes as soon as an operation on another row starts, not when that one
  // ends.
  EXPECT_FALSE(model_.rowError->has_value());
  ScriptedAccount::fail<Entries>(account_.changes_, NativePasskeyCancelled());
  EXPECT_EQ(model_.rowError->value().text, RiduvePasskeys::kRowFailed);
}

TEST_F(PasskeySettingsTest, RemovingTheOnlyPasskeyNeedsACheckedBackupOrTheLostPath) {
  // The last row holds the same id under another name and counts as safe, because the listed entry
  // is compared as a whole, name included.
  struct Row {
    const char* name;
    Entries listed;
    bool checked;
    bool safe;
  };
  const NativePasskeyEntry only = entry(1, "Laptop");
  const Row rows[] = {
      {"the only one, never checked", {only}, false, false},
      {"the only one, checked", {only}, true, true},
      {"another remains", {only, entry(2, "Desk")}, false, true},
      {"nothing listed", {}, false, true},
      {"only others listed", {entry(2, "Desk")}, false, true},
      {"the same id with another name", {entry(1, "Old")}, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Sets the list and the date directly, since isSafeToRemove() looks only at these two
    // properties.
    model_.entries = row.listed;
    model_.phraseChecked = row.checked ? std::optional(std::chrono::system_clock::now()) : std::nullopt;
    EXPECT_EQ(model_.isSafeToRemove(only), row.safe);
  }
  model_.entries = Entries{only};
  model_.phraseChecked = std::nullopt;
  // Refused without a call, a message or a busy state. removeLost() skips this check and does
  // reach the account.
  model_.remove(only);
  EXPECT_TRUE(account_.removals.empty());
  EXPECT_FALSE(model_.busy);
  model_.removeLost(only);
  ASSERT_EQ(account_.removals.size(), 1u);
  ScriptedAccount::answer(account_.changes_, Entries{});
  EXPECT_TRUE(model_.entries->empty());
}

TEST_F(PasskeySettingsTest, TheRemovalWarningNamesWhatStillRecoversTheAccount) {
  const std::string stays =
      " The passkey stays in your passkey app until you delete it there. If someone already unlocked your account "
      "with it, removing it doesn’t undo that.";
  const NativePasskeyEntry laptop = entry(1, "Laptop");
  // The entry being removed is left out of the sentence, and the unnamed one appears with its
  // creation date from the test's formatter.
  model_.entries = Entries{laptop, entry(2, std::nullopt, 1'700'000'000), entry(3, "Desk")};
  EXPECT_EQ(model_.removalWarning(laptop),
            "Still recovers your account: Passkey added day 1700000000, Desk, and a paper backup if you made one." +
                stays);
  // As the only passkey without a verified backup, the warning asks for a backup first and leaves
  // out the text about the passkey app, since remove() would refuse here anyway.
  model_.entries = Entries{laptop};
  EXPECT_EQ(model_.removalWarning(laptop),
            "This is your only passkey, and no paper backup has been verified on this computer. Back up your recovery "
            "phrase first, or you could lose your account when you sign out.");
  model_.phraseChecked = std::chrono::system_clock::now();
  EXPECT_EQ(model_.removalWarning(laptop),
            "This is your only passkey. Your paper backup passed its check, and it will be the only way back after "
            "you sign out, so keep it safe." +
                stays);
}

TEST_F(PasskeySettingsTest, TheSetupHooksKeepTheirFactsInThePreferencesTheModelReads) {
  AccountSetupHooks hooks;
  // The hooks and the model share one preferences object, so a check recorded during setup also
  // counts in the settings.
  usePasskeyPreferences(hooks, defaults_);
  const crypto::Bytes& account = *account_.account;
  EXPECT_FALSE(hooks.phraseWasChecked(account));
  hooks.phraseChecked(account);
  EXPECT_TRUE(hooks.phraseWasChecked(account));
  // Another account's key stays unmarked: the fact belongs to one account, not to the computer.
  EXPECT_FALSE(hooks.phraseWasChecked(crypto::Bytes(32, 0x01)));
  model_.refreshPhraseChecked();
  EXPECT_TRUE(model_.phraseChecked->has_value());
  hooks.markSecurityKey(crypto::Bytes(16, 9));
  EXPECT_TRUE(NativePasskey::isSecurityKey(crypto::Bytes(16, 9), defaults_));
}

TEST_F(PasskeySettingsTest, RepliesAfterTheModelIsGoneAreDropped) {
  // A model of its own, so it can be destroyed while the account and the loop live on.
  auto model = std::make_unique<RiduvePasskeys>(account_, defaults_, [](double) { return std::string(); });
  model->load();
  model->sheet = RiduvePasskeys::Sheet::add;
  model->created = credential(2);
  // Leaves two things pending at once: the reply to the running load, and the reload job posted
  // because `created` was never settled.
  model->closeSheet();
  model.reset();
  loop_.runPending();
  // Runs the reply of the destroyed model. There is nothing left to compare, so the test passes by
  // getting through both calls without touching freed memory.
  ScriptedAccount::answer(account_.lists, Entries{entry(1, "Laptop")});
}

}  // namespace
}  // namespace riduve

/*
 * Drives the deletion model through its steps against a fake account that holds back replies until
 * a test gives them. That makes the moments between request and reply testable: a second press, a
 * cancel, or a sheet closed while an unlock waits. atConfirm() and startDeletion() bring a model
 * to the two usual starting points, and the counters in the fake show which services were called.
 * Tables of cases cover the loss lines, the passkey choice, the failure cards and the outcomes.
 * The calls run synchronously on the test's own thread, so no test has to wait.
 */
#include "app/settings/account_deletion.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "shared/account/account_deletion.h"
#include "shared/account/recovery_words.h"
#include "shared/foundation/native_mnemonic.h"
#include "shared/foundation/native_failure.h"

namespace riduve {
namespace {

using Step = RiduveDeletionFlow::Step;
// Fixed language and time zone keep the expected dates and sizes independent of the computer that
// runs the tests.
const RiduveTextLocale kEnglish{"en_US", "UTC"};
// Sizes are decimal: 100 times this value is expected to read as "100 GB".
constexpr std::uint64_t kDeletionGB = 1'000'000'000;

const RecoveryWordList& wordList() {
  // Loaded once and shared, since the tests build many models and each gets its own copy of the
  // list in its services.
  static const RecoveryWordList list = NativeMnemonic::wordList(NativeMnemonic::bundledWordListResource());
  return list;
}

// The account side of the deletion: every request waits until the test
// answers it, and every call is recorded.
struct FakeAccount {
  bool passkeys = true;
  // When set, cancelling the sheet is counted but the waiting unlock stays open, so a test can let
  // it end after the model has closed.
  bool sheetIgnoresCancel = false;
  std::int64_t pending = 0;
  SettingsReply<AccountPasskeys::DeletionFacts> factsReply;
  SettingsReply<crypto::SecretBytes> phraseReply;
  SettingsReply<crypto::SecretBytes> passkeyReply;
  RiduveAccountDeletion::OutcomeReply deletionReply;
  std::function<void()> stopped;
  std::function<void(bool)> reconnected;
  std::vector<std::string> phrases;
  std::vector<crypto::Bytes> deletedWith;
  int passkeyUnlocks = 0, sheetCancels = 0, activityCleared = 0, finishes = 0, starts = 0, stops = 0, leaves = 0;
  std::vector<std::vector<crypto::Bytes>> reports;

  std::shared_ptr<RiduveAccountDeletion> model() {
    RiduveAccountDeletion::Services services;
    services.passkeysAvailable = passkeys;
    services.words = wordList();
    // The services capture this fake by raw pointer, so it must outlive the model. The tests
    // declare the account before the model, which destroys the model first.
    services.deletionFacts = [this](auto reply) { factsReply = std::move(reply); };
    services.unlockWithPhrase = [this](std::string phrase, auto reply) {
      phrases.push_back(phrase);
      phraseReply = std::move(reply);
    };
    services.unlockWithPasskey = [this](auto reply) {
      ++passkeyUnlocks;
      passkeyReply = std::move(reply);
    };
    services.clearPasskeyActivity = [this] { ++activityCleared; };
    // The system sheet closes at once and the waiting unlock ends cancelled.
    services.cancelPasskeySheet = [this] {
      ++sheetCancels;
      // The reply runs inside the cancel call, so the model sees the unlock end before its own
      // cancel() goes on to dismiss the sheet.
      if (passkeyReply && !sheetIgnoresCancel) passkeyFails(std::make_exception_ptr(NativePasskeyCancelled()));
    };
    services.deleteAccount = [this](crypto::SecretBytes entropy, auto reply) {
      // The bytes are copied out because the entropy passed in ends with this call, and tests
      // compare them later.
      deletedWith.emplace_back(entropy.view().begin(), entropy.view().end());
      deletionReply = std::move(reply);
    };
    services.finishDeletion = [this](auto reply) {
      ++finishes;
      deletionReply = std::move(reply);
    };
    services.reconnect = [this](auto done) { reconnected = std::move(done); };
    services.reportRemoved = [this](std::vector<crypto::Bytes> ids) { reports.push_back(std::move(ids)); };
    services.stopService = [this](auto done) {
      ++stops;
      stopped = std::move(done);
    };
    services.startService = [this] { ++starts; };
    services.leaveAccount = [this] { ++leaves; };
    services.pendingChanges = [this] { return pending; };
    return RiduveAccountDeletion::create(std::move(services));
  }

  // The exchange empties the stored reply before calling it. A reply can therefore be answered
  // once, and a request made from inside it can store a new one without being overwritten.
  // Answering when nothing waits calls an empty function, which throws.
  void facts(AccountPasskeys::DeletionFacts value) { std::exchange(factsReply, nullptr)(&value, nullptr); }
  void factsFail() { std::exchange(factsReply, nullptr)(nullptr, std::make_exception_ptr(std::runtime_error("x"))); }
  void unlocked(SettingsReply<crypto::SecretBytes>& reply, std::uint8_t fill) {
    crypto::SecretBytes entropy(16);
    // A recognisable fill lets a test tell whose entropy reached the deletion: 7 gives sixteen
    // bytes of 7.
    for (std::size_t i = 0; i < entropy.size(); ++i) entropy[i] = fill;
    std::exchange(reply, nullptr)(&entropy, nullptr);
  }
  void passkeyFails(std::exception_ptr error) { std::exchange(passkeyReply, nullptr)(nullptr, error); }
  void outcome(AccountDeletionOutcome::Case kind, std::exception_ptr error = nullptr) {
    // deleteAccount and finishDeletion share this reply slot, so the same helper answers a full
    // deletion and a retried cleanup.
    std::exchange(deletionReply, nullptr)(AccountDeletionOutcome{kind, error});
  }
};

// A valid twelve-word phrase: all-zero entropy has the checksum 3, and with eleven times "abandon"
// (index 0) the last word is index 3, "about".
const std::vector<std::string> kPhrase = {"abandon", "abandon", "abandon", "abandon", "abandon", "abandon",
                                          "abandon", "abandon", "abandon", "abandon", "abandon", "about"};

void typePhrase(RiduveAccountDeletion& model, const std::vector<std::string>& words) {
  RecoveryPhraseInput input(12);
  input.words = words;
  model.phraseInput = input;
}

// Opens the sheet and brings it to the confirm step with the phrase; the
// facts read gives `facts`, or fails without them.
void atConfirm(FakeAccount& account, RiduveAccountDeletion& model,
               std::optional<AccountPasskeys::DeletionFacts> facts = AccountPasskeys::DeletionFacts{}) {
  // The facts are answered before the unlock because the credentials they bring decide what
  // finish() reports later.
  model.begin();
  if (facts) {
    account.facts(*facts);
  } else {
    account.factsFail();
  }
  model.continueToUnlock();
  typePhrase(model, kPhrase);
  model.unlockWithPhrase();
  account.unlocked(account.phraseReply, 7);
  // A failed ASSERT leaves this helper only; the calling test goes on.
  ASSERT_EQ(model.flow->step, Step::confirm);
}

// Unlocks, confirms and lets the storage status stop: the deletion request
// is waiting.
void startDeletion(FakeAccount& account, RiduveAccountDeletion& model,
                   std::optional<AccountPasskeys::DeletionFacts> facts = AccountPasskeys::DeletionFacts{}) {
  atConfirm(account, model, std::move(facts));
  model.setTyped("DELETE");
  model.confirmDeletion();
  // Plays the end of the status refresh. Without this call the model stays at `running` and
  // deleteAccount is never requested.
  account.stopped();
}

TEST(DeletionLosses, LinesByFacts) {
  struct Case {
    const char* name;
    RiduveDeletionFacts facts;
    std::vector<std::string> expected;
  };
  const std::string files = "All files in Riduve, on every computer";
  // The date row uses midnight UTC at the start of Mar 5, 2026, so a zone west of UTC would print
  // Mar 4. The rows for counts use a default grant, which has no end date and adds no storage
  // line. Counts of 1 and above 1 have different wording, and negative counts add nothing.
  const Case cases[] = {
      {"unreadable grant", {std::nullopt, 0, 0}, {files, "Your storage and any time left on it, with no refund"}},
      {"no storage", {NativeStorageGrant{0, std::nullopt}, 0, 0}, {files}},
      {"storage", {NativeStorageGrant{100 * kDeletionGB, 1'772'668'800.0}, 0, 0},
       {files, "100 GB of storage until Mar 5, 2026, with no refund"}},
      {"one change, one Mac", {NativeStorageGrant{}, 1, 1},
       {files, "1 change on this computer hasn’t synced and will be lost", "1 other computer may use this account"}},
      {"two changes, four Macs", {NativeStorageGrant{}, 2, 4},
       {files, "2 changes on this computer haven’t synced and will be lost", "4 other computers may use this account"}},
      {"negative counts", {NativeStorageGrant{}, -3, -1}, {files}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.facts.losses(kEnglish), c.expected) << c.name;
}

TEST(AccountDeletion, BeginOpensTheLossStepAndReadsTheFacts) {
  FakeAccount account;
  account.pending = 3;
  auto model = account.model();
  model->begin();
  EXPECT_TRUE(model->presented.get());
  EXPECT_EQ(model->flow.get(), RiduveDeletionFlow{});
  // Until the reply comes the facts are absent, which differs from facts with an unreadable grant.
  EXPECT_FALSE(model->facts.get());
  account.facts({NativeStorageGrant{5 * kDeletionGB, 1.0}, -2, std::vector<crypto::Bytes>{{1}, {2}}});
  // The 3 is the local count taken in begin(), and the -2 other devices from the reply are raised
  // to 0.
  EXPECT_EQ(model->facts.get(), (RiduveDeletionFacts{NativeStorageGrant{5 * kDeletionGB, 1.0}, 3, 0}));
  EXPECT_EQ(model->credentials(), (std::vector<crypto::Bytes>{{1}, {2}}));
}

TEST(AccountDeletion, UnreadableFactsStillListTheLossesAndOfferAPasskey) {
  FakeAccount account;
  auto model = account.model();
  model->begin();
  account.factsFail();
  EXPECT_EQ(model->facts.get(), (RiduveDeletionFacts{std::nullopt, 0, 0}));
  EXPECT_FALSE(model->credentials());
  // An unreadable list must not take the passkey away from an account that may have one.
  EXPECT_TRUE(model->passkeysOffered());
  EXPECT_FALSE(model->phraseMode());
}

TEST(AccountDeletion, PasskeyOrPhraseByTheList) {
  struct Case {
    const char* name;
    bool available;
    std::optional<std::vector<crypto::Bytes>> list;
    bool offered;
  };
  // The last row has a listed passkey but a computer without passkey support, so the list alone is
  // not enough to offer one.
  const Case cases[] = {
      {"passkeys listed", true, std::vector<crypto::Bytes>{{9}}, true},
      {"list unreadable", true, std::nullopt, true},
      {"no passkeys", true, std::vector<crypto::Bytes>{}, false},
      {"no passkey support", false, std::vector<crypto::Bytes>{{9}}, false},
  };
  for (const auto& c : cases) {
    FakeAccount account;
    account.passkeys = c.available;
    auto model = account.model();
    model->begin();
    account.facts({std::nullopt, 0, c.list});
    EXPECT_EQ(model->passkeysOffered(), c.offered) << c.name;
    EXPECT_EQ(model->phraseMode(), !c.offered) << c.name;
    model->choosePhrase();
    EXPECT_TRUE(model->phraseMode()) << c.name;
    model->choosePasskey();
    // Going back to the passkey only undoes the choice. Where no passkey is offered, the words are
    // still asked for.
    EXPECT_EQ(model->phraseMode(), !c.offered) << c.name;
  }
}

TEST(AccountDeletion, ThePhraseUnlocksToTheConfirmStep) {
  FakeAccount account;
  auto model = account.model();
  model->begin();
  model->continueToUnlock();
  std::vector<std::string> typed = kPhrase;
  // The leading space, the capital and the missing letters are all put right before the phrase
  // reaches the service.
  typed[0] = " Aban";  // completes to the one list word
  typePhrase(*model, typed);
  model->unlockWithPhrase();
  ASSERT_EQ(account.phrases.size(), 1u);
  EXPECT_EQ(account.phrases[0], "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                                "abandon about");
  account.unlocked(account.phraseReply, 7);
  EXPECT_EQ(model->flow->step, Step::confirm);
  EXPECT_TRUE(model->holdsEntropy());
  // Twelve empty strings: the typed words are wiped once the entropy is held.
  EXPECT_EQ(model->phraseInput->words, std::vector<std::string>(12));
  EXPECT_FALSE(model->message.get());
}

TEST(AccountDeletion, WordsThatDoNotUnlockKeepTheUnlockStep) {
  const std::string mismatch = "These words don’t match this account. Check all 12 words and their order.";
  std::vector<std::string> missing = kPhrase;
  missing[4] = "";
  std::vector<std::string> badChecksum = kPhrase;
  // All twelve words are in the list, but this last one carries the checksum 0 where eleven times
  // "abandon" needs 3. The failure therefore comes from the checksum and not from an unknown word.
  badChecksum[11] = "abandon";
  for (const auto& words : {missing, badChecksum}) {
    FakeAccount account;
    auto model = account.model();
    model->begin();
    model->continueToUnlock();
    typePhrase(*model, words);
    model->unlockWithPhrase();
    // Neither phrase gets as far as the unlock service; the model rejects both itself.
    EXPECT_TRUE(account.phrases.empty());
    EXPECT_EQ(model->message.get(), mismatch);
    EXPECT_EQ(model->phraseInput->words, words);
  }
  // Another account's phrase: the unlock itself refuses.
  FakeAccount account;
  auto model = account.model();
  model->begin();
  model->continueToUnlock();
  typePhrase(*model, kPhrase);
  model->unlockWithPhrase();
  // A refusal by the service ends in the same message as a mistyped phrase, and the error's own
  // text is not shown.
  std::exchange(account.phraseReply, nullptr)(nullptr, std::make_exception_ptr(std::runtime_error("other account")));
  EXPECT_EQ(model->message.get(), mismatch);
  EXPECT_EQ(model->flow->step, Step::unlock);
  EXPECT_FALSE(model->holdsEntropy());
}

TEST(AccountDeletion, APasskeyUnlocksOnceAtATime) {
  FakeAccount account;
  auto model = account.model();
  model->begin();
  model->continueToUnlock();
  model->unlockWithPasskey();
  // The first request is still unanswered, so `unlocking` turns this one away before it reaches
  // the service.
  model->unlockWithPasskey();
  EXPECT_EQ(account.passkeyUnlocks, 1);
  EXPECT_TRUE(model->unlocking.get());
  account.unlocked(account.passkeyReply, 3);
  EXPECT_EQ(model->flow->step, Step::confirm);
  EXPECT_TRUE(model->holdsEntropy());
  EXPECT_FALSE(model->unlocking.get());
  EXPECT_EQ(account.activityCleared, 1);
}

TEST(AccountDeletion, PasskeyFailureCards) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::optional<NativePasskeyCard> expected;
  };
  // The timed-out and wrong-account rows take their expected card from failureHeadline() itself.
  // They check that the model passes the error on, not the wording; the cancelled row checks the
  // model's own text.
  const Case cases[] = {
      {"cancelled", std::make_exception_ptr(NativePasskeyCancelled()),
       NativePasskeyCard{NativePasskeyCard::Style::quiet, "Not unlocked",
                         "Your account wasn’t unlocked. Try again and choose a passkey for this account."}},
      {"timed out", std::make_exception_ptr(NativePasskeySheetTimedOut()),
       NativePasskey::failureHeadline(std::make_exception_ptr(NativePasskeySheetTimedOut()))},
      {"wrong account", std::make_exception_ptr(NativePasskeyWrongAccount()),
       NativePasskey::failureHeadline(std::make_exception_ptr(NativePasskeyWrongAccount()))},
  };
  for (const auto& c : cases) {
    FakeAccount account;
    auto model = account.model();
    model->begin();
    model->continueToUnlock();
    model->unlockWithPasskey();
    account.passkeyFails(c.error);
    // An error without a headline would make both sides empty and the comparison below would pass
    // without proving anything.
    ASSERT_TRUE(c.expected) << c.name;
    EXPECT_EQ(model->failure.get(), c.expected) << c.name;
    EXPECT_EQ(model->flow->step, Step::unlock) << c.name;
    EXPECT_FALSE(model->unlocking.get()) << c.name;
    model->choosePhrase();
    EXPECT_FALSE(model->failure.get()) << c.name;
  }
}

TEST(AccountDeletion, EscapeDuringAPasskeyUnlockCancelsTheSheetAndLeavesNotUnlocked) {
  FakeAccount account;
  auto model = account.model();
  model->begin();
  model->continueToUnlock();
  model->unlockWithPasskey();
  model->cancel();
  EXPECT_EQ(account.sheetCancels, 1);
  EXPECT_FALSE(model->presented.get());
  EXPECT_FALSE(model->holdsEntropy());
  // The card is set because the cancelled unlock replies while the sheet still counts as shown.
  // Closing keeps the card, and the next begin() clears it.
  ASSERT_TRUE(model->failure.get());
  EXPECT_EQ(model->failure.get()->headline, "Not unlocked");
  model->begin();
  EXPECT_FALSE(model->failure.get());
}

TEST(AccountDeletion, AnUnlockThatEndsAfterTheSheetClosedKeepsNoEntropy) {
  FakeAccount account;
  account.sheetIgnoresCancel = true;
  auto model = account.model();
  model->begin();
  model->continueToUnlock();
  model->unlockWithPasskey();
  typePhrase(*model, kPhrase);
  // A waiting passkey unlock does not block the phrase, so both requests are open when the sheet
  // closes.
  model->unlockWithPhrase();
  // The sheet closes while both wait (the system sheet ignores the cancel).
  auto passkeyReply = std::exchange(account.passkeyReply, nullptr);
  model->dismiss();
  crypto::SecretBytes late(16);
  passkeyReply(&late, nullptr);
  account.unlocked(account.phraseReply, 5);
  EXPECT_FALSE(model->holdsEntropy());
  // Closing leaves the flow where it was, so a step other than unlock would mean that a late reply
  // had moved it.
  EXPECT_EQ(model->flow->step, Step::unlock);
}

TEST(AccountDeletion, OnlyTheExactWordEnablesTheDeletion) {
  FakeAccount account;
  auto model = account.model();
  atConfirm(account, *model);
  // Case, spaces on either side, a missing letter and empty text all count as a different word,
  // since nothing is trimmed or folded.
  for (const char* typed : {"delete", "Delete", " DELETE", "DELETE ", "DELET", ""}) {
    model->setTyped(typed);
    EXPECT_FALSE(model->canConfirm()) << typed;
    // Called directly to show that the model itself refuses, whatever state the button is in.
    model->confirmDeletion();
    EXPECT_EQ(model->flow->step, Step::confirm) << typed;
  }
  EXPECT_EQ(account.stops, 0);
  model->setTyped("DELETE");
  EXPECT_TRUE(model->canConfirm());
}

TEST(AccountDeletion, TwoPressesStartOneDeletionWithTheUnlockedEntropy) {
  FakeAccount account;
  auto model = account.model();
  atConfirm(account, *model);
  model->setTyped("DELETE");
  model->confirmDeletion();
  // The step is already `running`, so canConfirm() is false and the service is not stopped a
  // second time.
  model->confirmDeletion();
  EXPECT_EQ(model->flow->step, Step::running);
  EXPECT_EQ(account.stops, 1);
  model->cancel();  // Escape does nothing while it runs
  EXPECT_TRUE(model->presented.get());
  account.stopped();
  // The request exists only now, after the status has stopped, and carries the sixteen bytes of 7
  // from the unlock.
  ASSERT_EQ(account.deletedWith.size(), 1u);
  EXPECT_EQ(account.deletedWith[0], crypto::Bytes(16, 7));
}

TEST(AccountDeletion, Outcomes) {
  const std::string connectionText = "Riduve couldn’t reach its service. Check your connection and try again.";
  struct Case {
    const char* name;
    AccountDeletionOutcome::Case kind;
    std::exception_ptr error;
    Step step;
    std::string keptText;
    // Entropy is dropped only by a completed deletion; the other outcomes may still need it for a
    // retry.
    bool keepsEntropy;
    // Starts counted after the outcome: 1 where nothing was deleted, 0 where the account may be
    // gone or is gone.
    int starts;
  };
  const Case cases[] = {
      {"deleted", AccountDeletionOutcome::Case::deleted, nullptr, Step::deleted, "", false, 0},
      {"unconfirmed", AccountDeletionOutcome::Case::unconfirmed, nullptr, Step::unconfirmed, "", true, 0},
      {"cleanup failed", AccountDeletionOutcome::Case::cleanupFailed, nullptr, Step::cleanupFailed, "", true, 0},
      {"blocked by open files", AccountDeletionOutcome::Case::failed,
       std::make_exception_ptr(NativeDeletionBlocked()), Step::kept,
       "Close files open from Riduve, then try again. Your files on this computer are kept.", true, 1},
      {"busy service", AccountDeletionOutcome::Case::failed,
       std::make_exception_ptr(NativeStorageFailure(NativeStorageFailure::Case::busy)), Step::kept,
       "Riduve is busy. Try again in a moment. Your files on this computer are kept.", true, 1},
      {"unknown failure", AccountDeletionOutcome::Case::failed, std::make_exception_ptr(std::runtime_error("x")),
       Step::kept, "Riduve couldn’t finish this. Try again. Your files on this computer are kept.", true, 1},
  };
  for (const auto& c : cases) {
    FakeAccount account;
    auto model = account.model();
    startDeletion(account, *model);
    account.outcome(c.kind, c.error);
    EXPECT_EQ(model->flow->step, c.step) << c.name;
    EXPECT_EQ(model->flow->keptText, c.keptText) << c.name;
    // The typed word outlasts the outcome itself; retry() is what clears it.
    EXPECT_EQ(model->flow->typed, "DELETE") << c.name;
    EXPECT_EQ(model->holdsEntropy(), c.keepsEntropy) << c.name;
    EXPECT_EQ(account.starts, c.starts) << c.name;
    model->cancel();  // the result steps close only through their buttons
    EXPECT_TRUE(model->presented.get()) << c.name;
  }
}

TEST(AccountDeletion, ADeletedAccountReportsItsKnownPasskeysOnceInOrder) {
  // The ids are deliberately out of order, so sorting them on the way would fail the comparison.
  const std::vector<crypto::Bytes> ids{{3, 1}, {1, 2}, {2, 3}};
  struct Case {
    const char* name;
    std::optional<AccountPasskeys::DeletionFacts> facts;
    std::vector<std::vector<crypto::Bytes>> reports;
  };
  // An account known to have no passkeys gives one report with no ids. An unknown list gives no
  // report at all, whether the list or the whole facts read was missing.
  const Case cases[] = {
      {"listed", AccountPasskeys::DeletionFacts{std::nullopt, 0, ids}, {ids}},
      {"none", AccountPasskeys::DeletionFacts{std::nullopt, 0, std::vector<crypto::Bytes>{}}, {{}}},
      {"list unreadable", AccountPasskeys::DeletionFacts{}, {}},
      {"facts unreadable", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    FakeAccount account;
    auto model = account.model();
    startDeletion(account, *model, c.facts);
    account.outcome(AccountDeletionOutcome::Case::deleted);
    EXPECT_EQ(account.reports, c.reports) << c.name;
  }
}

TEST(AccountDeletion, TryAgainAfterKeptOrUnconfirmedAsksForTheWordAgainWithoutAnUnlock) {
  for (auto kind : {AccountDeletionOutcome::Case::unconfirmed, AccountDeletionOutcome::Case::failed}) {
    FakeAccount account;
    auto model = account.model();
    startDeletion(account, *model);
    // Both kinds get the same error, but only the failed one turns it into text, which retry()
    // must then clear.
    account.outcome(kind, std::make_exception_ptr(NativeDeletionBlocked()));
    model->retry();
    EXPECT_EQ(model->flow.get(), (RiduveDeletionFlow{Step::confirm, "", ""}));
    model->setTyped("DELETE");
    model->confirmDeletion();
    account.stopped();
    EXPECT_EQ(account.deletedWith.size(), 2u);
    // The second request carries the same bytes although no unlock took place in between, so the
    // entropy was kept.
    EXPECT_EQ(account.deletedWith[1], crypto::Bytes(16, 7));
  }
}

TEST(AccountDeletion, TryAgainAfterCleanupFailedRunsOnlyTheLocalRemoval) {
  FakeAccount account;
  auto model = account.model();
  startDeletion(account, *model);
  account.outcome(AccountDeletionOutcome::Case::cleanupFailed);
  model->retry();
  // The first retry has set the step to `running`, where retry() does nothing, so the cleanup is
  // requested once.
  model->retry();
  EXPECT_EQ(model->flow->step, Step::running);
  EXPECT_EQ(account.finishes, 1);
  // Still the one request from the first run: the retry does not ask for the account to be deleted
  // again.
  EXPECT_EQ(account.deletedWith.size(), 1u);
  account.outcome(AccountDeletionOutcome::Case::deleted);
  EXPECT_EQ(model->flow->step, Step::deleted);
}

TEST(AccountDeletion, CloseAfterAnOpenOutcomeReconnects) {
  struct Case {
    AccountDeletionOutcome::Case kind;
    bool ready;
    int starts, leaves;
  };
  // A successful reconnect starts the service and a failed one leaves the account; no row does
  // both.
  for (const auto& c : {Case{AccountDeletionOutcome::Case::unconfirmed, true, 1, 0},
                        Case{AccountDeletionOutcome::Case::unconfirmed, false, 0, 1},
                        Case{AccountDeletionOutcome::Case::cleanupFailed, false, 0, 1}}) {
    FakeAccount account;
    auto model = account.model();
    startDeletion(account, *model);
    account.outcome(c.kind);
    model->close();
    EXPECT_FALSE(model->presented.get());
    // Closing drops the entropy even though the outcome is open, so going on later needs a new
    // unlock.
    EXPECT_FALSE(model->holdsEntropy());
    ASSERT_TRUE(account.reconnected);
    account.reconnected(c.ready);
    EXPECT_EQ(account.starts, c.starts);
    EXPECT_EQ(account.leaves, c.leaves);
  }
}

TEST(AccountDeletion, CloseAfterKeptOnlyHidesTheSheet) {
  FakeAccount account;
  auto model = account.model();
  startDeletion(account, *model);
  account.outcome(AccountDeletionOutcome::Case::failed, std::make_exception_ptr(NativeDeletionBlocked()));
  model->close();
  EXPECT_FALSE(model->presented.get());
  EXPECT_FALSE(account.reconnected);
  // This one start came from the failed outcome itself; closing adds no other.
  EXPECT_EQ(account.starts, 1);
  EXPECT_EQ(model->flow->step, Step::kept);
}

}  // namespace
}  // namespace riduve

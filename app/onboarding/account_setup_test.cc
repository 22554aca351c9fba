// The setup model driven on a plain loop against a development service of
// its own (the local proof transport on a free port): creation with the
// paper backup, recovery on a second installation, sign-out, start over,
// deletion and the quit holds, end to end. No volume is mounted: the
// application's connect hook is a recording stand-in.
#include "app/onboarding/account_setup.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "app/onboarding/backup_steps.h"
#include "app/onboarding/setup_model_harness.h"
#include "shared/connection/new_account.h"
#include "shared/account/account_deletion.h"
#include "shared/account/sign_out.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_mnemonic.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using riduve::testing::ConnectedAccount;
using riduve::testing::ConnectedInstallation;
using riduve::testing::SetupModelHarness;
using Mode = RiduveAnalyticsEvent::SetupMode;
using AnalyticsStep = RiduveAnalyticsEvent::SetupStep;

// Stream extraction splits on runs of whitespace, so doubled or trailing blanks add no empty
// words, and an empty phrase gives an empty list.
std::vector<std::string> wordsOf(const std::string& phrase) {
  std::istringstream in(phrase);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The blank goes in front of a word only once there is text, so the result has none at either end:
// {"a", "b"} gives "a b", an empty list gives "". For words without blanks, wordsOf undoes it.
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// The three answers the word check asks for, from the words on screen.
std::vector<std::string> answersFor(const std::vector<int>& positions, const std::vector<std::string>& phrase) {
  std::vector<std::string> answers;
  // Positions count from zero: {0, 4, 9} picks the first, fifth and tenth word, in that order.
  // at() throws on a position past the end, so a bad position fails the test instead of reading
  // stray memory.
  for (int position : positions) answers.push_back(phrase.at(static_cast<std::size_t>(position)));
  return answers;
}

// Drives a new installation from the welcome screen to ready through the
// phrase backup; returns the twelve words it showed.
std::vector<std::string> confirmShownPhrase(SetupModelHarness& harness) {
  // Taken as a copy before the check starts, because the fields hold no words any more once the
  // setup is ready.
  const std::vector<std::string> phrase = harness.fields().words;
  harness.run([](AccountSetup& setup) { setup.beginBackupCheck(); });
  // The positions are read here, after beginBackupCheck has run, since that step chooses them. The
  // answers are matched to them by order.
  harness.run([&](AccountSetup& setup) { setup.verifyBackup(answersFor(harness.fields().backupIndices, phrase)); });
  return phrase;
}

// Takes a fresh installation the whole way: createAccount stops at the words, then
// confirmShownPhrase answers the check. The state is checked with EXPECT because the ASSERT macros
// return without a value and can't be used in a function that returns one.
std::vector<std::string> createThroughBackup(SetupModelHarness& harness) {
  harness.run([](AccountSetup& setup) { setup.createAccount(); });
  EXPECT_EQ(harness.fields().state, NativeSetupState::backupRequired);
  return confirmShownPhrase(harness);
}

// GoogleTest builds a new fixture for each test, so each one starts with its own service on which
// no account exists yet. Installations are made per test with newInstallation.
class AccountSetupTest : public ::testing::Test {
 protected:
  ConnectedAccount account_{ConnectedAccount::withoutAccount()};
};

// Runs the creation in a child process that is stopped at a named step, then opens the same
// installation again in this process. Only what the child had stored carries over, so the retry
// has to rebuild its place from the draft alone and may not create a second account.
TEST_F(AccountSetupTest, ACreationKilledAfterEachStoredStepResumesWithTheSameWordsIntoOneAccount) {
  // Each literal becomes a std::string, so the comparison with "draftSaved" below compares text
  // and not pointers.
  for (const std::string stop : {"draftSaved", "backupConfirmed", "createAnswered"}) {
    SCOPED_TRACE(stop);
    auto installation = account_.newInstallation();
    SetupModelHarness::inChild([&] {
      SetupModelHarness harness(*installation, Clock::system(), stop);
      // The draft is saved by createAccount itself, before any word is checked. The two later
      // steps are reached only by passing the backup check too.
      if (stop == "draftSaved") return harness.run([](AccountSetup& setup) { setup.createAccount(); });
      createThroughBackup(harness);
    });
    // Read through the static offMain, as no harness exists yet in this process. Store reads
    // elsewhere in these tests are likewise kept off the main actor, whose violations the harness
    // counts.
    const std::optional<NativeSetupDraft> draft =
        SetupModelHarness::offMain([&] { return installation->store().loadDraft(); });
    ASSERT_TRUE(draft);
    // The words the child showed were lost with its memory, so the expected phrase is worked out
    // from the stored draft.
    const std::vector<std::string> phrase = SetupBackup::phraseOf(*draft, testing::setupWordList());

    // Started again, the application retries the connection first.
    SetupModelHarness harness(*installation);
    // No operation has run on this harness yet: the progress and the mode must already follow from
    // the stored draft.
    EXPECT_EQ(harness.fields().presentationProgress, RiduveSetupProgress::unfinished);
    EXPECT_EQ(harness.setup().analyticsMode(), Mode::create);
    harness.run([](AccountSetup& setup) { setup.retryConnection(); });
    // While the stored draft is unconfirmed, the retry may only lead back to the words, and the
    // check has to be passed again with the same twelve. Once it is confirmed, the retry alone
    // must reach ready.
    if (!draft->backupConfirmed) {
      EXPECT_EQ(harness.setup().step(), RiduveSetupStep::savePhrase);
      EXPECT_EQ(confirmShownPhrase(harness), phrase);
    }
    EXPECT_EQ(harness.fields().state, NativeSetupState::ready) << harness.fields().message.value_or("");
    const std::optional<NativeDeviceAccess> device =
        harness.offMain([&] { return installation->store().loadDevice(); });
    ASSERT_TRUE(device);
    // The installed device must carry the identity from the draft. A resumed creation that made a
    // new identity would leave the user with a phrase for a different account.
    EXPECT_EQ(device->identity, draft->access.identity);
    const nlohmann::json state =
        account_.control("/dev/state", {{"account", NativeProfile::hex(draft->access.identity.account)}});
    EXPECT_TRUE(state["state"]["exists"].get<bool>());
    // One roster entry matters most after "createAnswered", where the service had already accepted
    // the creation: the resumed run must not enrol a second device.
    EXPECT_EQ(state["state"]["roster"].size(), 1u);
  }
}

// Walks one installation through creation, including a step back, wrong answers and a refused
// login item. The event list at the end then shows that these repeats add no events.
TEST_F(AccountSetupTest, APhraseBackedCreationReachesReadyAndReportsEachStepOnce) {
  auto installation = account_.newInstallation();
  SetupModelHarness harness(*installation);
  EXPECT_EQ(harness.fields().presentationProgress, RiduveSetupProgress::newAccount);
  EXPECT_TRUE(harness.fields().offersLoginStartup);

  harness.run([](AccountSetup& setup) { setup.createAccount(); });
  ASSERT_EQ(harness.fields().state, NativeSetupState::backupRequired);
  EXPECT_EQ(harness.setup().step(), RiduveSetupStep::savePhrase);
  const std::vector<std::string> phrase = harness.fields().words;
  // Has to be an ASSERT, as the words are indexed further down.
  ASSERT_EQ(phrase.size(), 12u);
  // The phrase can be replaced while it is on screen, but no longer once the check has begun, as
  // tested below. Otherwise the answers could be checked against words the user never wrote down.
  EXPECT_TRUE(harness.setup().canReplacePhrase());

  // Going back keeps the draft: creating again shows the same words.
  harness.run([](AccountSetup& setup) { setup.returnToWelcome(); });
  EXPECT_EQ(harness.fields().state, NativeSetupState::welcome);
  // The words must leave the fields with their screen, even though the draft stays stored.
  EXPECT_TRUE(harness.fields().words.empty());
  harness.run([](AccountSetup& setup) { setup.createAccount(); });
  EXPECT_EQ(harness.fields().words, phrase);

  harness.run([](AccountSetup& setup) { setup.beginBackupCheck(); });
  const std::vector<int> positions = harness.fields().backupIndices;
  ASSERT_EQ(positions.size(), 3u);
  // Sorted and without equal neighbours together mean three different positions in rising order.
  // {2, 5, 5} fails the second test and {5, 2, 7} the first. The mismatch sets below rely on the
  // positions being different.
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  EXPECT_EQ(std::adjacent_find(positions.begin(), positions.end()), positions.end());
  EXPECT_FALSE(harness.setup().canReplacePhrase());

  // Two wrong answers mark exactly those positions and say nothing.
  std::vector<std::string> answers = answersFor(positions, phrase);
  // The replacement must differ from the right word whatever the random phrase holds: "zoo" is
  // used unless the right word is "zoo", and then "abandon".
  answers[0] = "zoo" == answers[0] ? "abandon" : "zoo";
  answers[2] = "zoo" == answers[2] ? "abandon" : "zoo";
  harness.run([&](AccountSetup& setup) { setup.verifyBackup(answers); });
  // The middle answer is still right, so its position must be absent: with positions {1, 4, 9} the
  // set is {1, 9}.
  EXPECT_EQ(harness.fields().backupMismatchIndices, (std::set<int>{positions[0], positions[2]}));
  EXPECT_FALSE(harness.fields().message);
  // Clearing takes out the one position given and leaves the other mark standing.
  harness.run([&](AccountSetup& setup) { setup.clearBackupMismatch(positions[0]); });
  EXPECT_EQ(harness.fields().backupMismatchIndices, (std::set<int>{positions[2]}));

  // Too few answers ask for all three.
  harness.run([&](AccountSetup& setup) { setup.verifyBackup({phrase[0]}); });
  EXPECT_EQ(harness.fields().message, "Enter all three requested words from your saved copy.");
  EXPECT_TRUE(harness.fields().messageIsError);

  // Upper case and a trailing blank still match.
  answers = answersFor(positions, phrase);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can hold.
  for (char& c : answers[1]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  answers[1] += " ";
  harness.run([&](AccountSetup& setup) { setup.verifyBackup(answers); });
  EXPECT_EQ(harness.fields().state, NativeSetupState::ready);
  EXPECT_EQ(harness.fields().presentationProgress, RiduveSetupProgress::ordinaryCredentials);
  EXPECT_TRUE(harness.fields().words.empty());
  EXPECT_FALSE(harness.fields().message);
  // One connection in total: neither the step back nor the two failed checks may have started one.
  EXPECT_EQ(harness.connects(), 1);
  ASSERT_TRUE(harness.setup().snapshot());
  // At ready the draft has given way to the device record. A draft left behind would make the next
  // start look like an unfinished setup.
  EXPECT_FALSE(harness.offMain([&] { return installation->store().loadDraft(); }));
  EXPECT_TRUE(harness.offMain([&] { return installation->store().loadDevice(); }));

  // Completion asks the login item; a refusal keeps the window open.
  std::vector<bool> asked;
  // The callback answers with the reason for a refusal, or with nothing on success. A refusal
  // makes completeSetup return false and puts the reason in its own field, apart from the general
  // message.
  EXPECT_FALSE(harness.setup().completeSetup([&](bool enable) -> std::optional<std::string> {
    asked.push_back(enable);
    return "no login item";
  }));
  EXPECT_EQ(harness.fields().loginStartupMessage, "no login item");
  EXPECT_TRUE(harness.setup().completeSetup([&](bool enable) -> std::optional<std::string> {
    asked.push_back(enable);
    return std::nullopt;
  }));
  // Both attempts ask to enable the login item, so the first refusal has not changed the user's
  // choice.
  EXPECT_EQ(asked, (std::vector<bool>{true, true}));
  EXPECT_FALSE(harness.fields().offersLoginStartup);
  // With the setup completed there is no flow left to report under, so the mode is empty.
  EXPECT_FALSE(harness.setup().analyticsMode());

  // createAccount ran twice and verifyBackup three times, yet each step appears once. Its order is
  // that of the flow, and "completed" comes from the accepted completeSetup, not from reaching
  // ready.
  EXPECT_EQ(harness.events(), (std::vector<RiduveAnalyticsEvent>{
                                  RiduveAnalyticsEvent::setup(AnalyticsStep::started, Mode::create),
                                  RiduveAnalyticsEvent::setup(AnalyticsStep::backupVerified, Mode::create),
                                  RiduveAnalyticsEvent::setup(AnalyticsStep::finderConnected, Mode::create),
                                  RiduveAnalyticsEvent::setup(AnalyticsStep::completed, Mode::create),
                              }));
  EXPECT_EQ(harness.offMainActorViolations(), 0);
}

TEST_F(AccountSetupTest, ANewPhraseReplacesTheDraftAndKeepsNothingOfTheOld) {
  auto installation = account_.newInstallation();
  SetupModelHarness harness(*installation);
  harness.run([](AccountSetup& setup) { setup.createAccount(); });
  const std::vector<std::string> before = harness.fields().words;
  harness.run([](AccountSetup& setup) { setup.replacePhrase(); });
  const std::vector<std::string> after = harness.fields().words;
  ASSERT_EQ(after.size(), 12u);
  EXPECT_NE(after, before);
  // Compares the shown words with the stored draft. If the two differed, the user would save a
  // phrase that a later start no longer resumes with.
  const NativeSetupDraft stored = harness.offMain([&] { return *installation->store().loadDraft(); });
  EXPECT_EQ(SetupBackup::phraseOf(stored, testing::setupWordList()), after);
}

TEST_F(AccountSetupTest, AFailedConnectionIsRetriedAsAnInstalledAccount) {
  auto installation = account_.newInstallation();
  SetupModelHarness harness(*installation);
  // Set before the creation, because a correct backup check runs straight on to the connect hook.
  harness.failConnect(true);
  createThroughBackup(harness);
  // The account exists and its access is stored at this point; only the connection failed. The
  // state is therefore unavailable with a connection failure, which offers a retry, and not a
  // return to the words.
  EXPECT_EQ(harness.fields().state, NativeSetupState::unavailable);
  EXPECT_EQ(harness.fields().message, "Your account access is saved. Try again to finish connecting the volume.");
  EXPECT_EQ(harness.fields().finderFailure, RiduveSetupFinderFailure::connection);
  EXPECT_TRUE(harness.setup().needsFinderConnection());
  EXPECT_EQ(harness.setup().setupNotice()->title, "Connection needs attention");

  // The journal is there now: the retry connects from it without asking
  // the service.
  harness.failConnect(false);
  // Reading the log also empties it, so the list checked after the retry holds only requests the
  // retry itself made.
  account_.takeLog();
  harness.run([](AccountSetup& setup) { setup.retryConnection(); });
  EXPECT_EQ(harness.fields().state, NativeSetupState::ready);
  EXPECT_FALSE(harness.fields().message);
  EXPECT_TRUE(ConnectedAccount::requestNames(account_.takeLog()).empty());
  EXPECT_EQ(harness.offMainActorViolations(), 0);
}

TEST_F(AccountSetupTest, RetryOnAFreshInstallationShowsWelcomeAndOnLeftoversRefuses) {
  auto installation = account_.newInstallation();
  SetupModelHarness harness(*installation);
  harness.run([](AccountSetup& setup) { setup.retryConnection(); });
  // With nothing stored there is no connection to retry, so this ends at welcome and is not
  // treated as an error.
  EXPECT_EQ(harness.fields().state, NativeSetupState::welcome);
  EXPECT_FALSE(harness.fields().message);

  // An entry under this name with no device or draft beside it is a leftover of something unknown.
  // Showing welcome here would offer a new account on top of it, so the retry must refuse and
  // report its progress as unknown.
  harness.offMain([&] { std::filesystem::create_directory(installation->stateDirectory() / "checkpoint.json"); });
  harness.run([](AccountSetup& setup) { setup.retryConnection(); });
  EXPECT_EQ(harness.fields().state, NativeSetupState::unavailable);
  EXPECT_TRUE(harness.fields().messageIsError);
  EXPECT_EQ(harness.fields().presentationProgress, RiduveSetupProgress::unknown);
}

// Here the service starts with an account that already has one installation, reached through
// first(). A test takes first() for the computer that owns the credentials and newInstallation()
// for one that has none.
class RecoveredSetupTest : public ::testing::Test {
 protected:
  ConnectedAccount account_;
};

TEST_F(RecoveredSetupTest, ThePhraseRecoversTheAccountOnASecondInstallation) {
  auto installation = account_.newInstallation();
  SetupModelHarness harness(*installation);
  harness.run([](AccountSetup& setup) { setup.beginRecovery(); });
  ASSERT_EQ(harness.fields().state, NativeSetupState::recoveryRequired);
  EXPECT_TRUE(harness.fields().recoveringAccount);
  EXPECT_EQ(harness.setup().step(), RiduveSetupStep::recoverAccount);

  // Eleven words, or twelve with a wrong checksum, never reach the service.
  // The checksum is the last word's lowest bits, so its neighbour in the
  // list keeps the entropy and always breaks the sum (two words swapped
  // still add up one time in sixteen).
  std::vector<std::string> words = wordsOf(account_.phrase());
  const std::vector<std::string> list = NativeMnemonic::wordList(NativeMnemonic::bundledWordListResource());
  // If the word were not in the list, find would return the end and the index would equal the
  // list's size. The ASSERT below catches that before the index is used.
  const auto last = static_cast<std::size_t>(std::find(list.begin(), list.end(), words.back()) - list.begin());
  ASSERT_LT(last, list.size());
  std::vector<std::string> wrongSum = words;
  // Flipping the lowest bit pairs neighbours: index 6 becomes 7 and 7 becomes 6. In a list of even
  // length the partner is always in range; with 2048 words, 2047 pairs with 2046.
  wrongSum.back() = list[last ^ 1];
  const std::string invalid[] = {joined(std::vector<std::string>(words.begin(), words.end() - 1)), joined(wrongSum)};
  for (const std::string& phrase : invalid) {
    // Emptied for each phrase, so the check at the end of the loop body speaks about this phrase
    // alone.
    account_.takeLog();
    harness.run([&](AccountSetup& setup) { setup.recover(phrase); });
    EXPECT_EQ(harness.fields().message, "Check all 12 words and their order. This recovery phrase isn’t valid.");
    EXPECT_TRUE(harness.fields().messageIsError);
    // The state must stay on the recovery screen so that the user can correct the words. The valid
    // phrase below is entered from there without calling beginRecovery again.
    EXPECT_EQ(harness.fields().state, NativeSetupState::recoveryRequired);
    EXPECT_TRUE(account_.takeLog().empty()) << phrase;
  }

  harness.run([&](AccountSetup& setup) { setup.recover(account_.phrase()); });
  EXPECT_EQ(harness.fields().state, NativeSetupState::ready);
  EXPECT_EQ(harness.fields().presentationProgress, RiduveSetupProgress::ordinaryCredentials);
  EXPECT_EQ(harness.connects(), 1);
  const nlohmann::json state = account_.control("/dev/state", {{"account", account_.accountHex()}});
  // Two entries: the device that owned the account before and the one added by this recovery.
  EXPECT_EQ(state["state"]["roster"].size(), 2u);
  // Recovery has no backup step, and completeSetup is not called here, so only two events are due.
  // The two rejected phrases add no further "started".
  EXPECT_EQ(harness.events(), (std::vector<RiduveAnalyticsEvent>{
                                  RiduveAnalyticsEvent::setup(AnalyticsStep::started, Mode::recover),
                                  RiduveAnalyticsEvent::setup(AnalyticsStep::finderConnected, Mode::recover),
                              }));
  EXPECT_EQ(harness.offMainActorViolations(), 0);
}

TEST_F(RecoveredSetupTest, ARecoveryKilledAfterItsPublicationIsFinishedByTheRetry) {
  auto installation = account_.newInstallation();
  // The journal hook runs once the recovery is published and reconnected,
  // before the new device is installed.
  SetupModelHarness::inChild([&] {
    SetupModelHarness harness(*installation, Clock::system(), "createAnswered");
    harness.run([](AccountSetup& setup) { setup.beginRecovery(); });
    harness.run([&](AccountSetup& setup) { setup.recover(account_.phrase()); });
  });
  // The stored attempt shows that the child got as far as publishing. Without it the retry below
  // would have nothing to finish.
  ASSERT_TRUE(SetupModelHarness::offMain([&] { return installation->store().loadRecoveryAttempt(); }));

  SetupModelHarness harness(*installation);
  // Read before any operation: the stored attempt alone must tell the new process that a recovery
  // is under way.
  EXPECT_TRUE(harness.fields().recoveringAccount);
  EXPECT_EQ(harness.setup().analyticsMode(), Mode::recover);
  harness.run([](AccountSetup& setup) { setup.retryConnection(); });
  EXPECT_EQ(harness.fields().state, NativeSetupState::ready) << harness.fields().message.value_or("");
  EXPECT_FALSE(harness.offMain([&] { return installation->store().loadRecoveryAttempt(); }));
  const nlohmann::json state = account_.control("/dev/state", {{"account", account_.accountHex()}});
  // Two and not three: the retry finishes the device already published and doesn't add another.
  EXPECT_EQ(state["state"]["roster"].size(), 2u);
}

TEST_F(RecoveredSetupTest, AnInterruptedRecoveryThatCannotFinishIsGivenUpByStartingOver) {
  auto installation = account_.newInstallation();
  SetupModelHarness::inChild([&] {
    SetupModelHarness harness(*installation, Clock::system(), "createAnswered");
    harness.run([](AccountSetup& setup) { setup.beginRecovery(); });
    harness.run([&](AccountSetup& setup) { setup.recover(account_.phrase()); });
  });
  SetupModelHarness harness(*installation);
  // Makes the service answer a single discover request with status 503. The limit of one keeps the
  // fault from reaching into later steps.
  account_.control("/dev/fault", {{"match", {{"kind", "discover"}}}, {"count", 1}, {"action", {{"status", 503}}}});
  harness.run([](AccountSetup& setup) { setup.retryConnection(); });
  EXPECT_EQ(harness.fields().state, NativeSetupState::unavailable);
  EXPECT_EQ(harness.fields().message,
            "Your recovery is saved. Try again to continue, or start over if it can’t finish.");
  // An ASSERT, because starting over is tested only where the setup offers to discard the
  // recovery.
  ASSERT_TRUE(harness.setup().canDiscardRecovery());

  harness.run([](AccountSetup& setup) { setup.startOver(); });
  EXPECT_EQ(harness.fields().state, NativeSetupState::welcome) << harness.fields().message.value_or("");
  EXPECT_FALSE(harness.fields().recoveringAccount);
  // Starting over must leave nothing that marks the installation as begun: the progress is that of
  // a new account, the mode is empty and the stored attempt is gone.
  EXPECT_EQ(harness.fields().presentationProgress, RiduveSetupProgress::newAccount);
  EXPECT_FALSE(harness.setup().analyticsMode());
  EXPECT_FALSE(harness.offMain([&] { return installation->store().loadRecoveryAttempt(); }));
}

TEST_F(RecoveredSetupTest, TheServiceWrappersUseTheInstalledCredentialsOnly) {
  auto installation = account_.newInstallation();
  {
    SetupModelHarness harness(*installation);
    account_.takeLog();
    // The optional tells a callback that never ran (empty) from one that ran without an error (a
    // null pointer inside). The same pattern is used for the manual update checks further down.
    std::optional<std::exception_ptr> failure;
    // This installation has no credentials yet, so the request must end in the callback as
    // unavailable, with no offer and without reaching the service.
    harness.setup().previewResize(5'000'000'000, [&](NativeResizeOffer* offer, std::exception_ptr error) {
      EXPECT_FALSE(offer);
      failure = error;
    });
    // The call only starts the work. The callback writes to locals captured by reference, so the
    // harness has to settle before they are read or go out of scope.
    harness.settle();
    ASSERT_TRUE(failure);
    testing::expectFailure([&] { std::rethrow_exception(*failure); }, NativeFailure::Kind::unavailable);
    EXPECT_TRUE(account_.takeLog().empty());
  }
  // No connection is made first: the stored credentials of this installation are enough for both
  // calls.
  SetupModelHarness harness(account_.first());
  std::optional<NativeStorageTimeline> timeline;
  harness.setup().serviceTimeline([&](NativeStorageTimeline* result, std::exception_ptr error) {
    EXPECT_FALSE(error);
    // The result is copied inside the callback, so the checks after it don't depend on how long
    // the pointer stays valid.
    if (result) timeline = *result;
  });
  harness.settle();
  EXPECT_TRUE(timeline);
  std::optional<NativeResizeOffer> offer;
  harness.setup().previewResize(0, [&](NativeResizeOffer* result, std::exception_ptr error) {
    EXPECT_FALSE(error);
    if (result) offer = *result;
  });
  harness.settle();
  ASSERT_TRUE(offer);
  // The bounds depend on the service's state, so only their order is checked and not their values.
  EXPECT_LE(offer->minimum, offer->maximum);
  EXPECT_EQ(harness.offMainActorViolations(), 0);
}

TEST_F(RecoveredSetupTest, LeavingRecoveryGoesBackOnlyWhereNothingIsStored) {
  auto installation = account_.newInstallation();
  SetupModelHarness harness(*installation);
  harness.run([](AccountSetup& setup) { setup.beginRecovery(); });
  harness.run([](AccountSetup& setup) { setup.cancelRecovery(); });
  EXPECT_EQ(harness.fields().state, NativeSetupState::welcome);
  EXPECT_FALSE(harness.fields().recoveringAccount);
  EXPECT_FALSE(harness.setup().analyticsMode());

  // The same two steps as above, now with an entry on disk. Leaving recovery must look at what is
  // stored: going back to welcome here would hide the leftover, so it ends in unavailable with an
  // error.
  harness.offMain([&] { std::filesystem::create_directory(installation->stateDirectory() / "fskit-journal"); });
  harness.run([](AccountSetup& setup) { setup.beginRecovery(); });
  harness.run([](AccountSetup& setup) { setup.cancelRecovery(); });
  EXPECT_EQ(harness.fields().state, NativeSetupState::unavailable);
  EXPECT_TRUE(harness.fields().messageIsError);
}

TEST_F(RecoveredSetupTest, ASignedOutInstallationShowsItsScreenAndCanStartAgain) {
  SetupModelHarness harness(account_.first());
  harness.run([](AccountSetup& setup) { setup.retryConnection(); });
  ASSERT_EQ(harness.fields().state, NativeSetupState::ready);
  EXPECT_TRUE(harness.setup().canSignOut());

  harness.run([](AccountSetup& setup) { setup.signOut(); });
  EXPECT_EQ(harness.fields().state, NativeSetupState::signedOut);
  EXPECT_EQ(harness.fields().presentationProgress, RiduveSetupProgress::signedOut);
  EXPECT_EQ(harness.fields().message, "Your remote files are kept. Enter your recovery phrase to sign back in.");
  EXPECT_FALSE(harness.fields().messageIsError);
  // Signing out must drop both the snapshot held in memory and the stored device, or a later retry
  // could connect with access that was given up.
  EXPECT_FALSE(harness.setup().snapshot());
  EXPECT_FALSE(harness.offMain([&] { return account_.first().store().loadDevice(); }));

  // Recovery entered and left from here comes back to the signed-out screen.
  harness.run([](AccountSetup& setup) { setup.beginRecovery(); });
  EXPECT_EQ(harness.fields().state, NativeSetupState::recoveryRequired);
  harness.run([](AccountSetup& setup) { setup.cancelRecovery(); });
  // On a fresh installation the same cancel leads to welcome. Here the record of the sign-out
  // decides, so the user keeps the message about the remote files.
  EXPECT_EQ(harness.fields().state, NativeSetupState::signedOut);

  // The leftovers of the signed-out account are archived: a new one may
  // start.
  harness.run([](AccountSetup& setup) { setup.startNewAccount(); });
  EXPECT_EQ(harness.fields().state, NativeSetupState::welcome);
  EXPECT_EQ(harness.fields().presentationProgress, RiduveSetupProgress::newAccount);
  EXPECT_TRUE(harness.fields().offersLoginStartup);
  EXPECT_EQ(harness.offMainActorViolations(), 0);
}

// Covers the two reasons a sign-out can stop at pending changes. Usually they can still be
// uploaded, so the user is told to wait. Once the service refuses the device they can't be, and
// only then is discarding them offered.
TEST_F(RecoveredSetupTest, PendingChangesStopASignOutUnlessTheServiceRefusesThisDevice) {
  SetupModelHarness harness(account_.first());
  harness.run([](AccountSetup& setup) { setup.retryConnection(); });
  ASSERT_EQ(harness.fields().state, NativeSetupState::ready);
  harness.setPendingChanges(true);

  harness.run([](AccountSetup& setup) { setup.signOut(); });
  EXPECT_EQ(harness.fields().message,
            "Finish syncing your pending changes before signing out. Your files and keys are kept.");
  // Waiting for a sync is not a failure, so the message is a plain one and no discard is offered.
  EXPECT_FALSE(harness.fields().messageIsError);
  EXPECT_FALSE(harness.fields().signOutCanDiscard);
  // Starts as true so that the false checked below can only have come from the callback.
  bool removed = true;
  harness.run([&](AccountSetup& setup) { setup.removeRefusedAccount([&](bool result) { removed = result; }); });
  EXPECT_FALSE(removed);

  const NativeDeviceAccess device = harness.offMain([&] { return account_.first().device(); });
  // From here on the service refuses this one device. The same signOut call now gets another
  // answer, although nothing on this computer has changed.
  account_.control("/dev/deny-device", {{"account", account_.accountHex()},
                                        {"device", NativeProfile::hex(device.deviceID())},
                                        {"on", true}});
  harness.run([](AccountSetup& setup) { setup.signOut(); });
  EXPECT_EQ(harness.fields().message,
            "Riduve’s service didn’t accept this computer’s account access, so your pending changes can’t be uploaded. "
            "They stay on this computer unless you sign out anyway.");
  EXPECT_TRUE(harness.fields().messageIsError);
  EXPECT_TRUE(harness.fields().signOutCanDiscard);
  // Offering to discard removes nothing by itself: the device stays stored until
  // removeRefusedAccount succeeds.
  EXPECT_TRUE(harness.offMain([&] { return account_.first().store().loadDevice(); }));

  // Signing out anyway removes the local account once files are closed.
  harness.setPendingChanges(false);
  // Set the other way round this time, so that true must come from the callback.
  removed = false;
  harness.run([&](AccountSetup& setup) { setup.removeRefusedAccount([&](bool result) { removed = result; }); });
  EXPECT_TRUE(removed) << harness.fields().message.value_or("");
  // Ends at welcome and not at the signed-out screen, with a message that leaves open whether the
  // account still exists.
  EXPECT_EQ(harness.fields().state, NativeSetupState::welcome);
  EXPECT_EQ(harness.fields().message,
            "This computer is signed out and its unsynced changes are removed. If your account still exists, sign in "
            "with a passkey or your recovery phrase.");
  EXPECT_FALSE(harness.fields().signOutCanDiscard);
  EXPECT_FALSE(harness.offMain([&] { return account_.first().store().loadDevice(); }));
  EXPECT_EQ(harness.offMainActorViolations(), 0);
}

// The volume is gone but the result of its removal is not known, so the sign-out stops halfway
// with the keys kept. It goes on only after the user names the folder with the retained files.
TEST_F(RecoveredSetupTest, AnUncertainRemovalWaitsForTheRetainedFolder) {
  SetupModelHarness harness(account_.first());
  harness.run([](AccountSetup& setup) { setup.retryConnection(); });
  harness.setRemovalUncertain(true);
  harness.run([](AccountSetup& setup) { setup.signOut(); });
  EXPECT_EQ(harness.fields().state, NativeSetupState::unavailable);
  EXPECT_TRUE(harness.fields().signingOut);
  EXPECT_TRUE(harness.fields().removalNeedsConfirmation);
  EXPECT_EQ(harness.fields().message,
            "The volume was removed before Riduve could save its result. Your keys are kept. Select the system’s "
            "retained-files folder, or confirm that no folder was retained, to finish sign-out.");
  // A sign-out is already under way. It has to be finished by confirming the folder, not begun a
  // second time.
  EXPECT_FALSE(harness.setup().canSignOut());

  // A plain file is not a folder: the choice is asked again.
  const std::filesystem::path retained = account_.dataDirectory() / "Retained";
  harness.offMain([&] {
    std::filesystem::create_directory(retained);
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // path is handed to the setup.
    std::ofstream(retained / "file") << "x";
  });
  harness.run([&](AccountSetup& setup) { setup.confirmRetainedFolder(retained / "file"); });
  EXPECT_TRUE(harness.fields().removalNeedsConfirmation);
  EXPECT_EQ(harness.fields().message,
            "Sign-out is incomplete. Retained files and keys are kept. Choose Try again to finish signing out.");
  EXPECT_TRUE(harness.fields().messageIsError);

  harness.setRemovalUncertain(false);
  harness.run([&](AccountSetup& setup) { setup.confirmRetainedFolder(retained); });
  EXPECT_EQ(harness.fields().state, NativeSetupState::signedOut) << harness.fields().message.value_or("");
  EXPECT_FALSE(harness.fields().removalNeedsConfirmation);
  EXPECT_FALSE(harness.fields().signingOut);
  // The confirmed folder is listed both as preserved and as available, so the signed-out screen
  // can lead the user to those files.
  EXPECT_EQ(harness.fields().preservedFiles, (std::vector<std::filesystem::path>{retained}));
  EXPECT_EQ(harness.fields().availablePreservedFiles, (std::vector<std::filesystem::path>{retained}));
}

// Unlike the other sign-out tests, this one skips retryConnection, so no journal exists. Pending
// changes can't be ruled out without it, and the sign-out must refuse and keep the device.
TEST_F(RecoveredSetupTest, SigningOutBeforeTheJournalExistsKeepsEverything) {
  SetupModelHarness harness(account_.first());
  harness.run([](AccountSetup& setup) { setup.signOut(); });
  EXPECT_EQ(harness.fields().message,
            "Riduve can’t sign out until this computer finishes connecting to your account. Connect to the internet "
            "and try again. Your files and keys are kept.");
  EXPECT_TRUE(harness.fields().messageIsError);
  EXPECT_TRUE(harness.offMain([&] { return account_.first().store().loadDevice(); }));
}

TEST_F(RecoveredSetupTest, DeletionRemovesTheAccountAndEverythingKeptHere) {
  SetupModelHarness harness(account_.first());
  harness.run([](AccountSetup& setup) { setup.retryConnection(); });
  ASSERT_EQ(harness.fields().state, NativeSetupState::ready);

  std::optional<AccountDeletionOutcome> outcome;
  harness.run([&](AccountSetup& setup) {
    // The entropy is handed over as a copy, so the fixture keeps its own for the rest of the test.
    setup.deleteAccount(account_.entropy().copy(), [&](AccountDeletionOutcome o) { outcome = o; });
  });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, AccountDeletionOutcome::Case::deleted);
  EXPECT_EQ(harness.fields().state, NativeSetupState::welcome);
  EXPECT_EQ(harness.fields().message,
            "Your Riduve account and everything Riduve kept on this computer are deleted.");
  // The login choice is offered again, and switched on, as for a first setup.
  EXPECT_TRUE(harness.fields().offersLoginStartup);
  EXPECT_TRUE(harness.fields().launchAtLogin);
  EXPECT_EQ(harness.fields().presentationProgress, RiduveSetupProgress::newAccount);
  // Asks the service itself, since the screen alone would not show that the remote account is
  // gone.
  const nlohmann::json state = account_.control("/dev/state", {{"account", account_.accountHex()}});
  EXPECT_TRUE(state["state"]["deleted"].get<bool>());
}

// A deletion stopped once its record said "requested", after the service
// took the request: the next connection attempt probes the account. No
// answer keeps the record and the files; a gone account is removed here.
TEST_F(RecoveredSetupTest, AnInterruptedDeletionIsJudgedByTheNextRetry) {
  auto installation = account_.joinByRecovery();
  // Written by hand in place of a stopped process. It carries the identity of the account this
  // installation joined; a record for another account is refused, as the table of damaged records
  // below shows.
  NativeDeletion::writeRecord({account_.first().device().identity, NativeDeletionRecord::Phase::requested,
                               std::nullopt},
                              installation->stateDirectory());
  // Deletes the account at the service without involving this installation, which therefore knows
  // only that a deletion was requested.
  account_.control("/dev/delete-account", {{"account", account_.accountHex()}});
  SetupModelHarness harness(*installation);
  EXPECT_TRUE(harness.fields().deletingAccount);

  // The first retry gets a 503 to its one question about the account. That proves neither outcome,
  // so the record and the device must both stay for the next try.
  account_.control("/dev/fault", {{"match", {{"kind", "discover"}}}, {"count", 1}, {"action", {{"status", 503}}}});
  harness.run([](AccountSetup& setup) { setup.retryConnection(); });
  EXPECT_EQ(harness.fields().state, NativeSetupState::unavailable);
  EXPECT_EQ(harness.fields().message, "Riduve couldn’t confirm whether your account was deleted. Your files on this "
                                      "computer are kept. Check your connection and try again.");
  EXPECT_TRUE(std::filesystem::exists(installation->stateDirectory() / "delete-account.json"));
  EXPECT_TRUE(harness.offMain([&] { return installation->store().loadDevice(); }));

  // The fault covered one request and is used up, so this retry learns that the account is gone
  // and finishes the local removal.
  harness.run([](AccountSetup& setup) { setup.retryConnection(); });
  EXPECT_EQ(harness.fields().state, NativeSetupState::welcome) << harness.fields().message.value_or("");
  EXPECT_EQ(harness.fields().message, "Your Riduve account and everything Riduve kept on this computer are deleted.");
  EXPECT_FALSE(harness.offMain([&] { return installation->store().loadDevice(); }));
  EXPECT_FALSE(std::filesystem::exists(installation->stateDirectory() / "delete-account.json"));
}

TEST_F(RecoveredSetupTest, AFailingLocalPhaseIsFinishedByTryAgain) {
  SetupModelHarness harness(account_.first());
  harness.run([](AccountSetup& setup) { setup.retryConnection(); });
  // With 2 the deletion gets through at the service and then fails while cleaning up here. The
  // value 0 set further down lets the cleanup pass.
  harness.failDisconnectFrom(2);
  std::optional<AccountDeletionOutcome> outcome;
  harness.run([&](AccountSetup& setup) {
    setup.deleteAccount(account_.entropy().copy(), [&](AccountDeletionOutcome o) { outcome = o; });
  });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, AccountDeletionOutcome::Case::cleanupFailed);
  EXPECT_TRUE(harness.fields().deletingAccount);
  // Deleting an account and removing a refused one are kept apart, as they end in different
  // messages and are finished by different calls.
  EXPECT_FALSE(harness.fields().removingRefusedAccount);
  EXPECT_FALSE(harness.setup().canRecoverAccount());

  harness.failDisconnectFrom(0);
  // Emptied so that the earlier result can't be taken for the one from the second call.
  outcome.reset();
  // Takes no entropy: the service has already deleted the account, so only the work on this
  // computer is left.
  harness.run([&](AccountSetup& setup) { setup.finishAccountDeletion([&](AccountDeletionOutcome o) { outcome = o; }); });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, AccountDeletionOutcome::Case::deleted);
  EXPECT_EQ(harness.fields().state, NativeSetupState::welcome);
  EXPECT_FALSE(harness.fields().deletingAccount);
}

TEST_F(RecoveredSetupTest, DeletionIsRefusedWithoutInstalledCredentials) {
  auto installation = account_.newInstallation();
  SetupModelHarness harness(*installation);
  std::optional<AccountDeletionOutcome> outcome;
  harness.run([&](AccountSetup& setup) {
    setup.deleteAccount(account_.entropy().copy(), [&](AccountDeletionOutcome o) { outcome = o; });
  });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, AccountDeletionOutcome::Case::failed);
  // A refused deletion must also give up the busy mark, or the setup would stay blocked with
  // nothing running.
  EXPECT_FALSE(harness.fields().busy);
}

TEST_F(RecoveredSetupTest, AQuitWaitsForTheRunningOperationAndHoldsTheSettledAccount) {
  SetupModelHarness harness(account_.first());
  // Must come before the retry, so that the connection is certain to stop in the hook.
  harness.holdConnect();
  // Called directly and not through run, which would wait for an operation that is being held.
  harness.setup().retryConnection();
  bool quitTaken = false;
  harness.setup().beginQuit([&] { quitTaken = true; });
  // The connection is parked in the connect hook: the quit waits.
  harness.loop().runUntil([&] { return harness.fields().state == NativeSetupState::finalizing; });
  // Checked while the connection is known to be parked, so false here means that the quit is
  // waiting and not merely that the loop has not reached it.
  EXPECT_FALSE(quitTaken);
  harness.releaseConnect();
  harness.loop().runUntil([&] { return quitTaken; });
  // The quit keeps the setup busy after it is taken. This hold stops new operations from changing
  // the account until releaseHold.
  EXPECT_TRUE(harness.fields().busy);
  EXPECT_EQ(harness.fields().state, NativeSetupState::ready);
  EXPECT_EQ(harness.fields().quitProgress, RiduveSetupProgress::ordinaryCredentials);
  ASSERT_TRUE(harness.setup().updateAccess());

  std::optional<std::exception_ptr> confirmed;
  harness.setup().confirmSafeForManualUpdate([&](std::exception_ptr error) { confirmed = error; });
  harness.loop().runUntil([&] { return confirmed.has_value(); });
  // A null exception pointer is the go-ahead; a refusal arrives as an exception.
  EXPECT_FALSE(*confirmed);

  harness.setup().releaseHold();
  // The loop is not run in between, so releaseHold must take effect before it returns.
  EXPECT_FALSE(harness.fields().busy);
  EXPECT_FALSE(harness.setup().updateAccess());
}

// The real clocks, except that a wait of about a second (a recovery's first
// wait between two tries) lasts until it is stopped.
class ParkingClock final : public Clock {
 public:
  Instant now() const override { return Clock::system().now(); }
  WallTime wallNow() const override { return Clock::system().wallNow(); }
  bool waitUntil(Instant until, std::stop_token stop) override {
    const Duration wait = until - now();
    // Only waits above 500 ms and up to one second are parked: 500 ms goes to the system clock,
    // 700 ms and exactly one second park, 1.2 seconds does not. A time already past gives a
    // negative wait and also goes to the system clock.
    if (wait <= std::chrono::milliseconds(500) || wait > std::chrono::seconds(1)) {
      return Clock::system().waitUntil(until, stop);
    }
    std::unique_lock lock(mutex_);
    // Counted under the lock and announced before the wait begins. The wait releases the lock, so
    // a thread in awaitParked can then see the count.
    ++parked_;
    changed_.notify_all();
    // The condition is never true, so notifications alone can't end this wait; only a stop request
    // does. False is returned because the time asked for was not reached.
    changed_.wait(lock, stop, [] { return false; });
    return false;
  }
  // Blocks until a wait is parked; false after a minute of real time.
  bool awaitParked() {
    std::unique_lock lock(mutex_);
    // The count doesn't go down again, so a wait that parked before this call is seen at once and
    // no wake-up can be missed.
    return changed_.wait_for(lock, std::chrono::minutes(1), [this] { return parked_ > 0; });
  }

 protected:
  bool passesByItself() const override { return true; }

 private:
  std::mutex mutex_;
  // The _any variant is needed because std::condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any changed_;
  int parked_ = 0;
};

TEST(RecoveredSetupQuit, AQuitEndsTheRecoverysWaitBetweenTwoTries) {
  // Declared before the account, which is given its address: locals are destroyed in reverse
  // order, so the clock outlives its users.
  ParkingClock clock;
  ConnectedAccount::Options options;
  options.clock = &clock;
  ConnectedAccount account(options);
  auto installation = account.newInstallation();
  // The first try's change is never verified: it is settled as not
  // published, and the recovery waits before its next try.
  account.control("/dev/fault",
                  {{"match", {{"purpose", "publish"}}}, {"count", 3}, {"action", {{"outcome", "not-verified"}}}});
  SetupModelHarness harness(*installation);
  harness.run([](AccountSetup& setup) { setup.beginRecovery(); });
  // Called without run, as the recovery will not settle while its wait is parked.
  harness.setup().recover(account.phrase());
  // Blocks this thread without running the loop. Going on before the wait is parked would test a
  // quit at some other point of the recovery.
  ASSERT_TRUE(clock.awaitParked());

  bool quitTaken = false;
  harness.setup().beginQuit([&] { quitTaken = true; });
  // The parked wait ends only on a stop request, so this returns only if the quit passes one on to
  // the recovery.
  harness.loop().runUntil([&] { return quitTaken; });
  EXPECT_EQ(harness.fields().state, NativeSetupState::unavailable);
  EXPECT_EQ(harness.fields().message,
            "Your recovery is saved. Try again to continue, or start over if it can’t finish.");
  // The attempt stays stored and no device is installed, so the next start can go on with the
  // recovery or discard it.
  EXPECT_TRUE(harness.offMain([&] { return installation->store().loadRecoveryAttempt().has_value(); }));
  EXPECT_FALSE(harness.offMain([&] { return installation->store().loadDevice().has_value(); }));
  harness.setup().releaseHold();
}

TEST_F(AccountSetupTest, AQuitOnAFreshInstallationFindsNothingToLose) {
  auto installation = account_.newInstallation();
  SetupModelHarness harness(*installation);
  // Without a quit holding the setup, no manual update is safe.
  std::optional<std::exception_ptr> confirmed;
  harness.setup().confirmSafeForManualUpdate([&](std::exception_ptr error) { confirmed = error; });
  harness.loop().runUntil([&] { return confirmed.has_value(); });
  EXPECT_THROW(std::rethrow_exception(*confirmed), AccountSetup::HoldBlocked);

  bool quitTaken = false;
  harness.setup().beginQuit([&] { quitTaken = true; });
  harness.loop().runUntil([&] { return quitTaken; });
  EXPECT_EQ(harness.fields().quitProgress, RiduveSetupProgress::newAccount);
  // Emptied before asking again; otherwise runUntil would see the earlier refusal and return at
  // once.
  confirmed.reset();
  harness.setup().confirmSafeForManualUpdate([&](std::exception_ptr error) { confirmed = error; });
  harness.loop().runUntil([&] { return confirmed.has_value(); });
  EXPECT_FALSE(*confirmed);
  // The hold has to go before createAccount, because the setup stays busy while a quit holds it.
  harness.setup().releaseHold();

  // With a draft stored the setup is unfinished: nothing to rely on.
  harness.run([](AccountSetup& setup) { setup.createAccount(); });
  harness.run([](AccountSetup& setup) { setup.returnToWelcome(); });
  // Still true from the first quit, which would make the wait below end before the second one is
  // taken.
  quitTaken = false;
  harness.setup().beginQuit([&] { quitTaken = true; });
  harness.loop().runUntil([&] { return quitTaken; });
  // An unfinished setup gives the quit no progress to report. The manual update is therefore
  // refused even though a hold is in place, unlike on the untouched installation above.
  EXPECT_FALSE(harness.fields().quitProgress);
  confirmed.reset();
  harness.setup().confirmSafeForManualUpdate([&](std::exception_ptr error) { confirmed = error; });
  harness.loop().runUntil([&] { return confirmed.has_value(); });
  EXPECT_THROW(std::rethrow_exception(*confirmed), AccountSetup::HoldBlocked);
  harness.setup().releaseHold();
}

// Damaged or foreign records stop the setup where it stands: each
// operation ends in a fixed text, asks nothing of the service, and leaves
// the record as it found it.
TEST_F(RecoveredSetupTest, DamagedRecordsAreShownAndKeptWithoutAskingTheService) {
  // One case of the table: how to damage the installation, how to read the damaged record back for
  // comparison, and the text the retry must show.
  struct Row {
    const char* name;
    bool installed;  // the installation joined the account first
    std::function<void(ConnectedInstallation&)> damage;
    std::function<std::string(ConnectedInstallation&)> record;  // the damaged bytes, read back
    const char* retryText;
  };
  const char* attention = "Your saved setup needs attention. Try again to continue.";
  // The returned function copies only the pointer to the name, which is fine for the string
  // literals passed here. A missing file reads as an empty string, so a deleted record also shows
  // up as a change.
  auto fileAt = [](const char* name) {
    return [name](ConnectedInstallation& installation) {
      std::ifstream in(installation.stateDirectory() / name, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
  };
  auto item = [](const char* name) {
    return [name](ConnectedInstallation& installation) {
      return SetupModelHarness::offMain([&]() -> std::string {
        // A missing item becomes "(none)", so that a record removed by the setup differs from one
        // left empty.
        std::optional<crypto::SecretBytes> bytes = installation.store().backend().read(name);
        return bytes ? std::string(bytes->view().begin(), bytes->view().end()) : std::string("(none)");
      });
    };
  };
  auto writeItem = [](ConnectedInstallation& installation, const char* name, const std::string& text) {
    SetupModelHarness::offMain([&] { installation.store().backend().write(name, crypto::bytes_of(text)); });
  };
  const std::vector<Row> rows = {
      {"a broken sign-out record", true,
       [](ConnectedInstallation& installation) {
         // Well-formed JSON that holds a phase and nothing else, so it can be parsed but does not
         // make a full sign-out record.
         std::ofstream(installation.stateDirectory() / "sign-out.json") << "{\"phase\":\"complete\"}";
       },
       fileAt("sign-out.json"), attention},
      {"another account's deletion record", true,
       [](ConnectedInstallation& installation) {
         // Fixed entropy gives a valid identity that is not the test account's. The record itself
         // is sound; only its owner is wrong.
         const crypto::Bytes entropy(16, 0x42);
         NativeDeletion::writeRecord({NativeAccountIdentity::fromEntropy(entropy), NativeDeletionRecord::Phase::requested,
                                      std::nullopt},
                                     installation.stateDirectory());
       },
       fileAt("delete-account.json"),
       // The screen shows a deletion under way: the deletion failure's
       // fixed text, as for a record it cannot read.
       "Your account is deleted, but Riduve couldn’t finish removing it from this computer. Close files open from "
       "Riduve and try again."},
      {"another installation's draft", false,
       [&](ConnectedInstallation& installation) {
         // A complete draft made for a random identifier: it can be read, but it does not belong
         // to this installation.
         const NativeSetupDraft other = newAccountDraft(Uuid::random(), std::nullopt, 1'900'000'000);
         writeItem(installation, "setup-draft", other.toJson().dump());
       },
       item("setup-draft"), attention},
      {"a tampered recovery attempt", false,
       [&](ConnectedInstallation& installation) {
         // A recovery stopped once its attempt was published and stored.
         SetupModelHarness::inChild([&] {
           SetupModelHarness harness(installation, Clock::system(), "createAnswered");
           harness.run([](AccountSetup& setup) { setup.beginRecovery(); });
           harness.run([&](AccountSetup& setup) { setup.recover(account_.phrase()); });
         });
         std::string text = item("recovery-attempt")(installation);
         // One digit of its operation identifier changes.
         const std::size_t key = text.find("\"operationID\":\"");
         ASSERT_NE(key, std::string::npos);
         // The key with its quotes, colon and opening quote is 15 characters long, so this is the
         // first character of the value: with the key found at 40, it is 55.
         const std::size_t at = key + 15;
         // A "0" becomes "1" and anything else becomes "0", so the text always changes while its
         // length and form stay valid. The damage can then be found only by checking the content.
         text[at] = text[at] == '0' ? '1' : '0';
         writeItem(installation, "recovery-attempt", text);
       },
       item("recovery-attempt"), attention},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<ConnectedInstallation> installation =
        row.installed ? account_.joinByRecovery() : account_.newInstallation();
    row.damage(*installation);
    // Read before the harness exists, so that a change made while the model is being built would
    // be noticed as well.
    const std::string before = row.record(*installation);
    // Joining the account and preparing the damage make requests of their own. They are dropped
    // here, so the check after the operations covers only the model.
    account_.takeLog();
    SetupModelHarness harness(*installation);
    EXPECT_EQ(harness.fields().presentationProgress, RiduveSetupProgress::unknown);
    harness.run([](AccountSetup& setup) { setup.retryConnection(); });
    EXPECT_EQ(harness.fields().state, NativeSetupState::unavailable);
    EXPECT_EQ(harness.fields().message, row.retryText);
    EXPECT_TRUE(harness.fields().messageIsError);
    // The three run one after another on the same harness, so each also meets the state the one
    // before it left behind.
    for (const std::string operation : {"create", "recover", "signOut"}) {
      harness.run([&](AccountSetup& setup) {
        if (operation == "create") setup.createAccount();
        if (operation == "recover") setup.recover(account_.phrase());
        if (operation == "signOut") setup.signOut();
      });
      // Only ready is ruled out, since the screen an operation ends on may differ from row to row.
      // The record has to match byte for byte after each of them.
      EXPECT_NE(harness.fields().state, NativeSetupState::ready) << operation;
      EXPECT_EQ(row.record(*installation), before) << operation;
    }
    EXPECT_TRUE(account_.takeLog().empty());
    // Only the rows that joined the account have a device to lose. It must still be there after
    // the refused sign-out.
    if (row.installed) {
      EXPECT_TRUE(harness.offMain([&] { return installation->store().loadDevice(); }));
    }
    EXPECT_EQ(harness.offMainActorViolations(), 0);
  }
}

}  // namespace
}  // namespace riduve

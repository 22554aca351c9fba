/*
 * Checks how the setup's stored records become progress, flags, a screen, a step list, gates and a
 * notice. The refresh tests store real items through StoredSetupRecords, run deriveRefresh over
 * them and apply the result to AccountSetupFields, so that they cover the reading and the
 * assignment together. The tests of steps, gates and notices skip the store and set the fields by
 * hand. Most tests are tables whose rows change a starting object and state the whole expected
 * answer. Where one AccountSetupFields is carried through several refreshes, that is the point of
 * the test: a field the refresh leaves without a value must survive.
 */
#include "app/onboarding/setup_derivation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/onboarding/stored_setup_records.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using Progress = RiduveSetupProgress;
using Phase = NativeSignOutRecord::Phase;
using State = NativeSetupState;
using Step = RiduveSetupStep;
using riduve::testing::sampleSetupPasskey;
using riduve::testing::StoredSetupRecords;

// What one refresh leaves in fresh fields, and the creation-time offer.
struct Derived {
  // The defaults are what a row claims by leaving a member out, so they must stay at the quiet
  // value. A row that names just the progress thereby also states that no flag is set, no login
  // offer is made and no file is preserved.
  Progress progress = Progress::unknown;
  bool recovering = false;
  bool needsBackup = false;
  bool phraseChosen = false;
  bool committed = false;
  bool discardable = false;
  bool signingOut = false;
  bool deleting = false;
  bool refused = false;
  bool offersLoginStartup = false;
  std::vector<fs::path> preserved = {};

  // Compares all the members, so a flag that a refresh raises unexpectedly fails a row that never
  // mentions it. A member added here is compared too, without further work.
  friend bool operator==(const Derived&, const Derived&) = default;
};

// GoogleTest prints both sides of a failed EXPECT_EQ through this operator, which it finds because
// it stands in the namespace of Derived. The preserved files appear as a count only: two lists of
// equal length with different paths fail the comparison but print alike.
std::ostream& operator<<(std::ostream& out, const Derived& d) {
  out << "progress " << static_cast<int>(d.progress) << " recovering " << d.recovering << " needsBackup "
      << d.needsBackup << " phraseChosen " << d.phraseChosen << " committed " << d.committed << " discardable "
      << d.discardable << " signingOut " << d.signingOut << " deleting " << d.deleting << " refused " << d.refused
      << " offers " << d.offersLoginStartup << " preserved " << d.preserved.size();
  return out;
}

// Starts from fresh fields, so nothing from an earlier row can show through. The login offer is
// derived last because it takes the progress that applyTo has just assigned, together with the
// same records.
Derived derive(const SetupRecords& records) {
  AccountSetupFields fields;
  deriveRefresh(records).applyTo(fields);
  // The values are positional and must follow the order of the members of Derived. Nine bools
  // stand in a row there, so two swapped entries would still compile and put a flag under the
  // wrong name.
  return {fields.presentationProgress, fields.recoveringAccount, fields.draftNeedsBackup, fields.phraseChosen,
          fields.draftCommitted, fields.hasDiscardableRecovery, fields.signingOut, fields.deletingAccount,
          fields.removingRefusedAccount, deriveOffersLoginStartup(fields.presentationProgress, records),
          fields.preservedFiles};
}

TEST(SetupRefreshTest, StoredRecordsGiveTheProgressFlagsAndLoginOffer) {
  using Stored = StoredSetupRecords;
  // `store` fills the scratch store before the refresh; `derived` is everything expected
  // afterwards. The name appears in failure messages through SCOPED_TRACE.
  struct Row {
    std::string name;
    std::function<void(const Stored&)> store;
    Derived derived;
  };
  // Nothing here creates this folder. The rows expect preservedFiles to hold the path as the
  // sign-out record lists it, whether or not it exists; the split by existence is tested
  // separately below.
  const fs::path kept = "/tmp/riduve-kept-files";
  // Rows that combine records fix their precedence, and the rows with damaged items fix how far a
  // refresh gets. A damaged recovery attempt, for example, ends with progress unknown and yet
  // leaves discardable set, because that flag was derived before the attempt itself was read. A
  // completed sign-out alone gives signedOut and also sets recovering, which puts the setup on the
  // recovery road.
  const std::vector<Row> rows{
      {"nothing stored", [](const Stored&) {}, {.progress = Progress::newAccount, .offersLoginStartup = true}},
      {"checkpoint.json as a folder", [](const Stored& s) { fs::create_directory(s.directory() / "checkpoint.json"); },
       {.progress = Progress::unknown}},
      {"an empty fskit-journal", [](const Stored& s) { fs::create_directory(s.directory() / "fskit-journal"); },
       {.progress = Progress::unknown}},
      {"a dangling checkpoint.json link",
       [](const Stored& s) { fs::create_symlink("/nonexistent", s.directory() / "checkpoint.json"); },
       {.progress = Progress::unknown}},
      {"device", [](const Stored& s) { s.installDevice(); }, {.progress = Progress::ordinaryCredentials}},
      {"device with leftovers",
       [](const Stored& s) {
         // The same checkpoint.json without a device gives progress unknown in the rows above.
         // With a device stored the leftovers no longer matter, and the progress is
         // ordinaryCredentials.
         s.installDevice();
         s.writeFile("checkpoint.json", "{}");
       },
       {.progress = Progress::ordinaryCredentials}},
      {"new draft", [](const Stored& s) { s.saveDraft(); },
       {.progress = Progress::unfinished, .needsBackup = true, .offersLoginStartup = true}},
      // Confirming the phrase clears the gate; the draft stays on the
      // phrase's road until the account is made.
      {"confirmed draft with its frame", [](const Stored& s) { s.saveDraft(true, true); },
       {.progress = Progress::unfinished, .phraseChosen = true, .committed = true, .offersLoginStartup = true}},
      {"confirmed draft without a gate", [](const Stored& s) { s.saveDraft(true); },
       {.progress = Progress::unfinished, .phraseChosen = true, .offersLoginStartup = true}},
      {"draft confirmed by its passkey",
       [](const Stored& s) { s.saveDraft(true, true, std::nullopt, sampleSetupPasskey()); },
       {.progress = Progress::unfinished, .committed = true, .offersLoginStartup = true}},
      {"draft gated by the phrase", [](const Stored& s) { s.saveDraft(false, false, NativeSetupGate::phrase); },
       {.progress = Progress::unfinished, .needsBackup = true, .phraseChosen = true, .offersLoginStartup = true}},
      {"confirmed draft gated by a passkey", [](const Stored& s) { s.saveDraft(true, true, NativeSetupGate::passkey); },
       {.progress = Progress::unfinished, .needsBackup = true, .committed = true, .offersLoginStartup = true}},
      {"recovery attempt", [](const Stored& s) { s.saveRecoveryAttempt(); },
       {.progress = Progress::unfinished, .recovering = true, .discardable = true, .offersLoginStartup = true}},
      {"deletion requested", [](const Stored& s) { s.writeDeletion(std::nullopt); },
       {.progress = Progress::unknown, .deleting = true}},
      {"refused deletion with a draft",
       [](const Stored& s) {
         // On its own this draft would give unfinished, needsBackup and the login offer. None of
         // the three is expected here: the deletion record takes precedence and the draft leaves
         // no trace in the fields.
         s.saveDraft();
         s.writeDeletion(true);
       },
       {.progress = Progress::unknown, .deleting = true, .refused = true}},
      {"deletion not refused", [](const Stored& s) { s.writeDeletion(false); },
       {.progress = Progress::unknown, .deleting = true}},
      {"sign-out disconnecting",
       [&](const Stored& s) {
         // The device alone would give ordinaryCredentials. A sign-out that is not complete holds
         // the progress at unknown, so an account that is being removed does not pass for a
         // working one.
         s.installDevice();
         s.writeSignOut(Phase::disconnecting, {kept});
       },
       {.progress = Progress::unknown, .signingOut = true, .preserved = {kept}}},
      {"sign-out with the domain removed", [](const Stored& s) { s.writeSignOut(Phase::domainRemoved); },
       {.progress = Progress::unknown, .signingOut = true}},
      {"signed out, nothing else", [&](const Stored& s) { s.writeSignOut(Phase::complete, {kept}); },
       {.progress = Progress::signedOut, .recovering = true, .preserved = {kept}}},
      {"signed out, then a device",
       [](const Stored& s) {
         // Once the phase is complete, the record gives way to whatever was stored after it. With
         // the device the result equals the plain device row, without recovering or signingOut.
         s.writeSignOut(Phase::complete);
         s.installDevice();
       },
       {.progress = Progress::ordinaryCredentials}},
      {"signed out, then a new draft",
       [](const Stored& s) {
         // The new draft brings the login offer back despite the earlier sign-out. The recovery
         // attempt in the next row does not, although the same attempt without a sign-out record
         // is offered it.
         s.writeSignOut(Phase::complete);
         s.saveDraft();
       },
       {.progress = Progress::unfinished, .needsBackup = true, .offersLoginStartup = true}},
      {"signed out, then a recovery attempt",
       [](const Stored& s) {
         s.writeSignOut(Phase::complete);
         s.saveRecoveryAttempt();
       },
       {.progress = Progress::unfinished, .recovering = true, .discardable = true}},
      {"a broken sign-out.json", [](const Stored& s) { s.writeFile("sign-out.json", "{\"phase\":\"complete\"}"); },
       {.progress = Progress::unknown}},
      {"sign-out.json as a folder", [](const Stored& s) { fs::create_directory(s.directory() / "sign-out.json"); },
       {.progress = Progress::unknown}},
      {"a broken delete-account.json", [](const Stored& s) { s.writeFile("delete-account.json", "[]"); },
       {.progress = Progress::unknown}},
      {"a damaged draft", [](const Stored& s) { s.writeItem("setup-draft", "{\"installationID\":1}"); },
       {.progress = Progress::unknown}},
      {"another installation's draft",
       [](const Stored& s) {
         // Takes the fixture's own draft and changes nothing but the installation, so the progress
         // unknown comes from the foreign ID and not from a malformed item. It is written as raw
         // JSON, like the damaged items, rather than through saveDraft.
         NativeSetupDraft other = s.draft();
         other.installationID = riduve::testing::CredentialScratch::otherInstallation();
         s.writeItem("setup-draft", other.toJson().dump());
       },
       {.progress = Progress::unknown}},
      {"a damaged device", [](const Stored& s) { s.writeItem("device", "not json"); }, {.progress = Progress::unknown}},
      {"a damaged recovery attempt",
       [](const Stored& s) { s.writeItem("recovery-attempt", "{\"installationID\":\"x\"}"); },
       {.progress = Progress::unknown, .discardable = true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Created anew for each row, because records add up within one store: a deletion record left
    // from one row would decide the rows after it.
    StoredSetupRecords stored;
    row.store(stored);
    EXPECT_EQ(derive(stored.records()), row.derived);
  }
}

// With a passkey ceremony at hand, the person who chose the phrase sees the
// phrase's steps from the choice to the ready screen; the next new account
// starts on the passkey's road again.
TEST(SetupRefreshTest, TheStepListKeepsTheChosenRoadUntilANewAccountBegins) {
  // The two roads differ between welcome and connectFinder, so a wrong choice shows as a different
  // list even while the current screen lies on both.
  const std::vector<Step> phraseRoad{Step::welcome, Step::savePhrase, Step::verifyBackup, Step::connectFinder,
                                     Step::ready};
  const std::vector<Step> passkeyRoad{Step::welcome, Step::createPasskey, Step::connectFinder, Step::ready};
  // Shared by all the refreshes below. Each starts from what the one before left, as in a running
  // setup, and phraseChosen keeps its value unless a refresh assigns it.
  AccountSetupFields fields;
  const auto refreshed = [&fields](const StoredSetupRecords& records) {
    deriveRefresh(records.records()).applyTo(fields);
    // Passkeys must be reported as present: without them setupSteps lists the phrase's road
    // anyway, and the expectations would hold even if phraseChosen had been lost.
    return setupSteps(fields, true);
  };
  {
    StoredSetupRecords stored;
    stored.saveDraft(false, false, NativeSetupGate::phrase);
    EXPECT_EQ(refreshed(stored), phraseRoad) << "phrase chosen";
    // Saves a confirmed draft in place of the gated one. The gate is gone, but the draft still
    // counts as the phrase's, so the refresh reports phraseChosen as true and needsBackup as
    // false.
    stored.saveDraft(true, true);
    EXPECT_EQ(refreshed(stored), phraseRoad) << "phrase confirmed, account being created";
    stored.installDevice();
    EXPECT_EQ(refreshed(stored), phraseRoad) << "account made";
  }
  // An empty store gives the progress newAccount. The fields still carry phraseChosen from the
  // account before, so this passes only if the refresh assigns false to it rather than leaving it
  // without a value.
  const StoredSetupRecords nothing;
  EXPECT_EQ(refreshed(nothing), passkeyRoad) << "a new account";
}

// A missing sign-out record leaves signingOut and the preserved files without a value, and applyTo
// skips them. Code that finishes a sign-out therefore cannot count on the next refresh to lower
// signingOut.
TEST(SetupRefreshTest, FieldsOfAGoneSignOutRecordKeepTheirValues) {
  StoredSetupRecords stored;
  stored.writeSignOut(Phase::disconnecting, {"/tmp/riduve-kept"});
  AccountSetupFields fields;
  deriveRefresh(stored.records()).applyTo(fields);
  // An assertion rather than an expectation: if the first refresh had not raised the flag, the
  // check that it stays raised would mean nothing.
  ASSERT_TRUE(fields.signingOut);
  fs::remove(stored.directory() / "sign-out.json");
  deriveRefresh(stored.records()).applyTo(fields);
  EXPECT_TRUE(fields.signingOut);
  EXPECT_EQ(fields.preservedFiles, std::vector<fs::path>{"/tmp/riduve-kept"});
  // The progress is assigned by every refresh, so it moves on to newAccount while the flag next to
  // it keeps its old value.
  EXPECT_EQ(fields.presentationProgress, Progress::newAccount);
}

TEST(SetupRefreshTest, AFailedReadKeepsWhatWasDerivedBeforeIt) {
  StoredSetupRecords stored;
  stored.writeDeletion(true);
  AccountSetupFields fields;
  // Both flags start as true because false could not be told from a value the refresh wrote. The
  // deletion record makes the refresh end with progress unknown before these two are derived, so
  // they must come back unchanged.
  fields.recoveringAccount = true;
  fields.draftNeedsBackup = true;
  deriveRefresh(stored.records()).applyTo(fields);
  EXPECT_TRUE(fields.deletingAccount);
  EXPECT_TRUE(fields.recoveringAccount);
  EXPECT_TRUE(fields.draftNeedsBackup);
  EXPECT_EQ(fields.presentationProgress, Progress::unknown);
}

TEST(SetupFieldsTest, PreservedFilesSplitIntoFoldersThatExistAndTheRest) {
  // Used for its scratch directory only; no refresh runs in this test.
  StoredSetupRecords stored;
  const fs::path folder = stored.directory() / "kept";
  const fs::path file = stored.directory() / "file";
  fs::create_directory(folder);
  stored.writeFile("file", "x");
  AccountSetupFields fields;
  // The split keeps the given order and does not remove duplicates: the folder listed twice comes
  // back twice. A regular file counts as unavailable although it exists, and so do the relative
  // path and the missing one.
  fields.setPreservedFiles({file, folder, "relative/kept", stored.directory() / "missing", folder});
  EXPECT_EQ(fields.availablePreservedFiles, (std::vector<fs::path>{folder, folder}));
  EXPECT_EQ(fields.unavailablePreservedFiles,
            (std::vector<fs::path>{file, "relative/kept", stored.directory() / "missing"}));
}

TEST(SetupFieldsTest, AssignmentsRunTheirObservers) {
  AccountSetupFields fields;
  fields.setErrorMessage("x");
  // Set after setErrorMessage, so that it is the setMessage below that must clear it. An ordinary
  // message replaces an error along with its failure kind.
  fields.finderFailure = RiduveSetupFinderFailure::denied;
  fields.setMessage("y");
  EXPECT_EQ(fields.finderFailure, std::nullopt);
  EXPECT_FALSE(fields.messageIsError);
  fields.loginStartupMessage = "failed";
  // Setting the choice drops the message left by an earlier failed attempt, so the two cannot
  // contradict each other.
  fields.setLaunchAtLogin(false);
  EXPECT_EQ(fields.loginStartupMessage, std::nullopt);

  // Without a card there is no failure to show, so the step passed along is not kept as a retry.
  // With a card, below, the step becomes the one to retry.
  fields.showPasskeyFailure(std::nullopt, RiduveSetupPasskeyStep::confirm);
  EXPECT_EQ(fields.passkeyRetry, std::nullopt);
  const NativePasskeyCard card{NativePasskeyCard::Style::failure, "h", "d"};
  fields.showPasskeyFailure(card, RiduveSetupPasskeyStep::signIn);
  EXPECT_EQ(fields.passkeyRetry, RiduveSetupPasskeyStep::signIn);
  EXPECT_EQ(fields.passkeyCard(), card);
  // A running activity takes precedence over the stored failure: passkeyCard now gives the
  // activity's card, although the failure was never cleared.
  fields.passkeyActivity = NativePasskeyActivity::testing();
  EXPECT_EQ(fields.passkeyCard(), NativePasskeyActivity::testing().card());
}

// A definite state decides the screen by itself, with backupStep choosing between the two phrase
// screens. In the state unavailable the flags decide: a pending backup leads to the passkey or the
// phrase, an unknown progress to the connect screen, and a new account to welcome unless it is
// recovering.
TEST(SetupStepTest, TheScreenFollowsTheStateAndThenTheFlags) {
  struct Row {
    std::string name;
    std::function<void(AccountSetupFields&)> set;
    bool hasPasskeys;
    Step step;
  };
  // The inner lambda must capture `value` by copy, because it is stored in the table and runs
  // after this helper has returned.
  const auto state = [](State value) { return [value](AccountSetupFields& f) { f.state = value; }; };
  const std::vector<Row> rows{
      {"welcome", state(State::welcome), true, Step::welcome},
      {"backup, saving", state(State::backupRequired), true, Step::savePhrase},
      {"backup, verifying",
       [](AccountSetupFields& f) {
         f.state = State::backupRequired;
         f.backupStep = NativeBackupStep::verifyWords;
       },
       true, Step::verifyBackup},
      {"passkey", state(State::passkeyRequired), true, Step::createPasskey},
      {"recovery", state(State::recoveryRequired), true, Step::recoverAccount},
      {"signed out", state(State::signedOut), true, Step::recoverAccount},
      {"creating", state(State::creating), true, Step::connectFinder},
      {"finalizing", state(State::finalizing), true, Step::connectFinder},
      {"provider disabled", state(State::providerDisabled), true, Step::connectFinder},
      {"ready", state(State::ready), true, Step::ready},
      {"unavailable, backup needed, no passkeys",
       [](AccountSetupFields& f) {
         // This row and the two after it share the pending backup and vary what chooses its
         // screen. No passkeys gives savePhrase, passkeys give createPasskey, and phraseChosen
         // brings savePhrase back even with passkeys.
         f.state = State::unavailable;
         f.draftNeedsBackup = true;
       },
       false, Step::savePhrase},
      {"unavailable, backup needed, passkeys",
       [](AccountSetupFields& f) {
         f.state = State::unavailable;
         f.draftNeedsBackup = true;
       },
       true, Step::createPasskey},
      {"unavailable, backup needed, phrase chosen",
       [](AccountSetupFields& f) {
         f.state = State::unavailable;
         f.draftNeedsBackup = true;
         f.phraseChosen = true;
       },
       true, Step::savePhrase},
      {"unavailable, unknown progress",
       [](AccountSetupFields& f) {
         f.state = State::unavailable;
         f.presentationProgress = Progress::unknown;
       },
       true, Step::connectFinder},
      {"unavailable, new account",
       [](AccountSetupFields& f) {
         f.state = State::unavailable;
         f.presentationProgress = Progress::newAccount;
       },
       true, Step::welcome},
      {"unavailable, new account, recovering",
       [](AccountSetupFields& f) {
         // The fields of the row above plus recoveringAccount: the flag wins over the progress, so
         // the screen is recoverAccount and not welcome.
         f.state = State::unavailable;
         f.presentationProgress = Progress::newAccount;
         f.recoveringAccount = true;
       },
       true, Step::recoverAccount},
  };
  for (const Row& row : rows) {
    AccountSetupFields fields;
    row.set(fields);
    EXPECT_EQ(setupStep(fields, row.hasPasskeys), row.step) << row.name;
  }

  // These fields are changed step by step, each expectation building on the last. The roads are
  // ranked this way: recovery before the phrase, and the phrase before a passkey.
  AccountSetupFields fields;
  EXPECT_EQ(setupSteps(fields, true), (std::vector<Step>{Step::welcome, Step::createPasskey, Step::connectFinder,
                                                          Step::ready}));
  const std::vector<Step> phrase{Step::welcome, Step::savePhrase, Step::verifyBackup, Step::connectFinder,
                                 Step::ready};
  EXPECT_EQ(setupSteps(fields, false), phrase);
  fields.phraseChosen = true;
  EXPECT_EQ(setupSteps(fields, true), phrase);
  // phraseChosen is still true from above, so this shows that recovery overrides it. The state
  // moves too, since the recoverAccount screen lies on the recovery road alone.
  fields.recoveringAccount = true;
  fields.state = State::recoveryRequired;
  EXPECT_EQ(setupSteps(fields, false), (std::vector<Step>{Step::recoverAccount, Step::connectFinder, Step::ready}));
}

// The list is the road of the screen shown. Choosing the phrase instead of
// a passkey shows the phrase before the refresh that follows has read the
// draft's new gate: the phrase's steps are listed from that screen on, with
// its step current, and the road the records chose holds wherever the
// screen lies on it.
TEST(SetupStepTest, TheStepListIsTheRoadOfTheScreenShown) {
  const std::vector<Step> phraseRoad{Step::welcome, Step::savePhrase, Step::verifyBackup, Step::connectFinder,
                                     Step::ready};
  const std::vector<Step> passkeyRoad{Step::welcome, Step::createPasskey, Step::connectFinder, Step::ready};
  const std::vector<Step> recoveryRoad{Step::recoverAccount, Step::connectFinder, Step::ready};
  struct Row {
    std::string name;
    std::function<void(AccountSetupFields&)> set;
    bool hasPasskeys;
    std::vector<Step> steps;
  };
  // The first two rows have passkeys and no phraseChosen, so the fields choose the passkey's road.
  // Their screens, savePhrase and verifyBackup, are not on it, and the list switches to the
  // phrase's road. The connect and ready screens lie on all three roads, so in the rows for them
  // the choice made by the fields stands.
  const std::vector<Row> rows{
      {"the phrase chosen, the draft not read again yet",
       [](AccountSetupFields& f) { f.state = State::backupRequired; }, true, phraseRoad},
      {"the word check, the draft not read again yet",
       [](AccountSetupFields& f) {
         f.state = State::backupRequired;
         f.backupStep = NativeBackupStep::verifyWords;
       },
       true, phraseRoad},
      {"the phrase chosen and read",
       [](AccountSetupFields& f) {
         f.state = State::backupRequired;
         f.phraseChosen = true;
       },
       true, phraseRoad},
      {"the account created on the phrase's road",
       [](AccountSetupFields& f) {
         f.state = State::creating;
         f.phraseChosen = true;
       },
       true, phraseRoad},
      {"ready on the phrase's road",
       [](AccountSetupFields& f) {
         f.state = State::ready;
         f.phraseChosen = true;
       },
       true, phraseRoad},
      {"the passkey step", [](AccountSetupFields& f) { f.state = State::passkeyRequired; }, true, passkeyRoad},
      {"ready on the passkey's road", [](AccountSetupFields& f) { f.state = State::ready; }, true, passkeyRoad},
      {"no passkeys", [](AccountSetupFields& f) { f.state = State::ready; }, false, phraseRoad},
      {"recovering",
       [](AccountSetupFields& f) {
         f.state = State::recoveryRequired;
         f.recoveringAccount = true;
       },
       true, recoveryRoad},
      {"recovered and connecting",
       [](AccountSetupFields& f) {
         f.state = State::finalizing;
         f.recoveringAccount = true;
       },
       true, recoveryRoad},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AccountSetupFields fields;
    // The progress that a stored draft or recovery attempt gives. It is set before the row's
    // change, so a row could still override it.
    fields.presentationProgress = Progress::unfinished;
    row.set(fields);
    EXPECT_EQ(setupSteps(fields, row.hasPasskeys), row.steps);
  }
}

TEST(SetupGateTest, GatesOpenOnlyWhenNothingStandsInTheWay) {
  // The base for the table: installed credentials on the ready screen, with nothing in flight.
  // Each row changes one field of a copy, so a gate that closes does so for that one reason.
  AccountSetupFields settled;
  settled.state = State::ready;
  settled.presentationProgress = Progress::ordinaryCredentials;
  EXPECT_TRUE(canSignOut(settled));
  EXPECT_TRUE(canRecoverAccount(settled));
  EXPECT_TRUE(isSettled(settled));
  EXPECT_FALSE(canDiscardRecovery(settled));

  struct Row {
    std::string name;
    std::function<void(AccountSetupFields&)> change;
    bool signOut, recover, settledAfter;
  };
  // The gates differ on purpose. Deletion blocks recovery but neither sign-out nor the settled
  // state, while a login offer, words on screen or an unfinished state only unsettle. With
  // progress unknown or signedOut an account can be recovered but not signed out of; with
  // unfinished or newAccount all three gates are closed.
  const std::vector<Row> rows{
      {"busy", [](AccountSetupFields& f) { f.busy = true; }, false, false, false},
      {"signing out", [](AccountSetupFields& f) { f.signingOut = true; }, false, false, false},
      {"deleting", [](AccountSetupFields& f) { f.deletingAccount = true; }, true, false, true},
      {"login offered", [](AccountSetupFields& f) { f.offersLoginStartup = true; }, true, true, false},
      {"words on screen", [](AccountSetupFields& f) { f.words = {"abandon"}; }, true, true, false},
      {"not ready", [](AccountSetupFields& f) { f.state = State::unavailable; }, true, true, false},
      {"unknown", [](AccountSetupFields& f) { f.presentationProgress = Progress::unknown; }, false, true, false},
      {"signed out", [](AccountSetupFields& f) { f.presentationProgress = Progress::signedOut; }, false, true, false},
      {"unfinished", [](AccountSetupFields& f) { f.presentationProgress = Progress::unfinished; }, false, false, false},
      {"new account", [](AccountSetupFields& f) { f.presentationProgress = Progress::newAccount; }, false, false,
       false},
  };
  for (const Row& row : rows) {
    AccountSetupFields fields = settled;
    row.change(fields);
    EXPECT_EQ(canSignOut(fields), row.signOut) << row.name;
    EXPECT_EQ(canRecoverAccount(fields), row.recover) << row.name;
    EXPECT_EQ(isSettled(fields), row.settledAfter) << row.name;
  }

  AccountSetupFields discard;
  discard.state = State::unavailable;
  discard.hasDiscardableRecovery = true;
  EXPECT_TRUE(canDiscardRecovery(discard));
  // Each change breaks one condition of a discard that is otherwise allowed, and each must close
  // the gate alone. Recovery that is already on screen counts as one: with the state
  // recoveryRequired there is no discard.
  for (const auto& change : std::vector<std::function<void(AccountSetupFields&)>>{
           [](AccountSetupFields& f) { f.busy = true; }, [](AccountSetupFields& f) { f.signingOut = true; },
           [](AccountSetupFields& f) { f.state = State::recoveryRequired; },
           [](AccountSetupFields& f) { f.hasDiscardableRecovery = false; }}) {
    AccountSetupFields fields = discard;
    change(fields);
    EXPECT_FALSE(canDiscardRecovery(fields));
  }
}

TEST(SetupGateTest, TheFileSystemConnectionIsOfferedOnlyOnTheConnectScreen) {
  AccountSetupFields fields;
  fields.state = State::unavailable;
  fields.presentationProgress = Progress::ordinaryCredentials;
  EXPECT_TRUE(needsFinderConnection(fields, true));
  // The second way to be offered the connection: an unfinished setup whose file system is switched
  // off. These fields are also the base that the rows below start from.
  fields.state = State::providerDisabled;
  fields.presentationProgress = Progress::unfinished;
  EXPECT_TRUE(needsFinderConnection(fields, true));

  struct Row {
    std::string name;
    std::function<void(AccountSetupFields&)> change;
  };
  // Each row alone must withdraw the offer. Creating shows the connect screen as well, but the
  // connection is already being worked on. Unknown and signedOut keep the screen and fail on the
  // progress, which is neither an unfinished setup nor installed credentials.
  const std::vector<Row> rows{
      {"busy", [](AccountSetupFields& f) { f.busy = true; }},
      {"signing out", [](AccountSetupFields& f) { f.signingOut = true; }},
      // The step would be connectFinder were it not for the pending backup.
      {"backup pending", [](AccountSetupFields& f) {
         f.state = State::unavailable;
         f.draftNeedsBackup = true;
       }},
      {"creating", [](AccountSetupFields& f) { f.state = State::creating; }},
      {"unknown", [](AccountSetupFields& f) { f.presentationProgress = Progress::unknown; }},
      {"signed out", [](AccountSetupFields& f) { f.presentationProgress = Progress::signedOut; }},
  };
  for (const Row& row : rows) {
    AccountSetupFields changed = fields;
    row.change(changed);
    EXPECT_FALSE(needsFinderConnection(changed, true)) << row.name;
  }
}

TEST(SetupNoticeTest, APendingMessageBecomesANoticeByItsFailure) {
  using Kind = RiduveStorageNotice::Kind;
  using Action = RiduveStorageNotice::Action;
  AccountSetupFields fields;
  EXPECT_EQ(setupNotice(fields), std::nullopt);
  // A failure without a message gives no notice, because the message is the notice's text.
  fields.finderFailure = RiduveSetupFinderFailure::denied;
  EXPECT_EQ(setupNotice(fields), std::nullopt);

  // Assigned directly instead of through setMessage, which would clear the finderFailure set above
  // and change the notice under test.
  fields.message = "Text.";
  EXPECT_EQ(setupNotice(fields), (RiduveStorageNotice{Kind::account, "Account needs attention", "Text.",
                                                      {Action::retryConnection, Action::signOut,
                                                       Action::recoverAccount}}));
  // The disabled provider outranks the denied failure, which is still set. The notice changes its
  // kind and title and offers enabling as its single action, since retrying cannot help before
  // that.
  fields.state = State::providerDisabled;
  EXPECT_EQ(setupNotice(fields),
            (RiduveStorageNotice{Kind::provider, "Enable FUSE for Riduve", "Text.", {Action::enableProvider}}));
  // With neither a disabled provider nor a failure kind the notice is again about the account, but
  // it offers recovery alone: retrying and signing out came with the denied failure.
  fields.state = State::unavailable;
  fields.finderFailure.reset();
  EXPECT_EQ(setupNotice(fields),
            (RiduveStorageNotice{Kind::account, "Account needs attention", "Text.", {Action::recoverAccount}}));
  // A connection failure offers just the retry. Recovery is not among its actions, unlike in both
  // account notices above.
  fields.finderFailure = RiduveSetupFinderFailure::connection;
  EXPECT_EQ(setupNotice(fields), (RiduveStorageNotice{Kind::connection, "Connection needs attention", "Text.",
                                                      {Action::retryConnection}}));
}

}  // namespace
}  // namespace riduve

/*
 * Checks how a failed sign-out is judged, what the setup fields hold afterwards, how the removal
 * receipt is stored and when a new account may start. Each test builds its own StoredSetupRecords,
 * puts the records it needs on disk, calls one SetupSignOut function and reads back either the
 * returned value, the fields or the stored receipt. The judging test is the one whose steps build
 * on each other: it adds to the same state directory as it goes, so its order matters. The display
 * tests need no service and work on plain AccountSetupFields.
 */
#include "app/onboarding/sign_out_steps.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/onboarding/stored_setup_records.h"
#include "shared/account/sign_out_error.h"
#include "shared/account/testing/keychain_installation.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using riduve::testing::expectValidation;
using riduve::testing::StoredSetupRecords;
using Failure = SetupSignOut::Failure;
using Phase = NativeSignOutRecord::Phase;

// Wraps a sign-out error in an exception_ptr without a throw, the form in which judge and the show
// functions take it.
std::exception_ptr signOutError(NativeSignOutError::Case value) {
  return std::make_exception_ptr(NativeSignOutError(value));
}

TEST(SetupSignOutTest, AFailedSignOutIsJudgedByItsErrorAndTheStoredRecord) {
  // The client is never asked: no device is stored.
  riduve::testing::KeychainInstallation unused("http://127.0.0.1:9", NativeServiceEnvironment::localProof);
  StoredSetupRecords stored;
  // Keeps the client, store and directory fixed, so between calls only the error and the files in
  // the directory can change the verdict.
  const auto judge = [&](const std::exception_ptr& error) {
    return SetupSignOut::judge(error, unused.client(), stored.store(), stored.directory());
  };
  // These two cases are decided by the error alone, since no record exists yet. With no device
  // stored, pendingChanges can't become deviceRefused.
  EXPECT_EQ(judge(signOutError(NativeSignOutError::Case::pendingChanges)), Failure::pendingChanges);
  EXPECT_EQ(judge(signOutError(NativeSignOutError::Case::journalMissing)), Failure::journalMissing);
  // The same error is judged again once a record is written, and then counts as recorded. Here no
  // record backs it, so it is unverified.
  EXPECT_EQ(judge(signOutError(NativeSignOutError::Case::removalUncertain)), Failure::unverified);
  EXPECT_EQ(judge(std::make_exception_ptr(std::runtime_error("x"))), Failure::unverified);
  // A record that can't be parsed has to count like a missing one: the verdict stays unverified
  // and the parse error must not escape from judge.
  stored.writeFile("sign-out.json", "{");
  EXPECT_EQ(judge(std::make_exception_ptr(std::runtime_error("x"))), Failure::unverified);
  // From here on a readable record exists, so the errors that were unverified above turn into
  // recorded, whatever their type.
  stored.writeSignOut(Phase::disconnecting);
  EXPECT_EQ(judge(signOutError(NativeSignOutError::Case::removalUncertain)), Failure::recorded);
  EXPECT_EQ(judge(std::make_exception_ptr(NativeFailure::unavailable())), Failure::recorded);
}

TEST(SetupSignOutTest, EachJudgementShowsItsText) {
  struct Row {
    Failure failure;
    std::exception_ptr error;
    std::string message;
    bool isError;
    bool canDiscard;
  };
  // The first four rows pass a null error because their text depends on the failure alone. The two
  // recorded rows differ only in the error: a plain one offers to try again, removalUncertain asks
  // for the retained folder.
  const std::vector<Row> rows{
      {Failure::deviceRefused, nullptr,
       "Riduve’s service didn’t accept this computer’s account access, so your pending changes can’t be uploaded. They "
       "stay on this computer unless you sign out anyway.",
       true, true},
      {Failure::pendingChanges, nullptr,
       "Finish syncing your pending changes before signing out. Your files and keys are kept.", false, false},
      {Failure::journalMissing, nullptr,
       "Riduve can’t sign out until this computer finishes connecting to your account. Connect to the internet and try "
       "again. Your files and keys are kept.",
       true, false},
      {Failure::unverified, nullptr,
       "Riduve couldn’t verify that your pending changes are safe. Sign-out was stopped; your files and keys are kept.",
       true, false},
      {Failure::recorded, std::make_exception_ptr(std::runtime_error("x")),
       "Sign-out is incomplete. Retained files and keys are kept. Choose Try again to finish signing out.", true, false},
      {Failure::recorded, signOutError(NativeSignOutError::Case::removalUncertain),
       "The volume was removed before Riduve could save its result. Your keys are kept. Select the system’s "
       "retained-files folder, or confirm that no folder was retained, to finish sign-out.",
       true, false},
  };
  for (const Row& row : rows) {
    AccountSetupFields fields;
    // Set beforehand so that the check at the end of the loop proves that showing a sign-out
    // message also clears an earlier Finder failure.
    fields.finderFailure = RiduveSetupFinderFailure::denied;
    SetupSignOut::showJudged(fields, row.failure, row.error);
    EXPECT_EQ(fields.message, row.message);
    EXPECT_EQ(fields.messageIsError, row.isError) << row.message;
    EXPECT_EQ(fields.signOutCanDiscard, row.canDiscard) << row.message;
    EXPECT_EQ(fields.finderFailure, std::nullopt);
  }

  AccountSetupFields fields;
  // Calls showFailure directly to check the fields that the table leaves out: the flag that asks
  // for the folder, and the state that keeps the sign-out open.
  SetupSignOut::showFailure(fields, signOutError(NativeSignOutError::Case::removalUncertain));
  EXPECT_TRUE(fields.removalNeedsConfirmation);
  EXPECT_TRUE(fields.signingOut);
  EXPECT_TRUE(fields.recoveringAccount);
  EXPECT_EQ(fields.state, NativeSetupState::unavailable);
}

TEST(SetupSignOutTest, TheSignedOutScreenListsTheKeptFolders) {
  StoredSetupRecords stored;
  const fs::path kept = stored.directory() / "kept";
  fs::create_directory(kept);
  NativeSignOutRecord record;
  record.phase = Phase::complete;
  // One location exists and the other doesn't, so the record's single list must be split in two:
  // kept is available, /nonexistent/kept is unavailable.
  record.preservedLocations = {kept, "/nonexistent/kept"};
  AccountSetupFields fields;
  // Fills the fields with leftovers of an earlier setup, secret words included, so the checks
  // below show that the signed-out screen wipes them instead of finding them empty from the start.
  fields.words = {"abandon"};
  fields.voucherCode = "X";
  fields.offersLoginStartup = true;
  fields.signingOut = true;
  fields.removalNeedsConfirmation = true;
  SetupSignOut::showSignedOut(fields, record, true);
  EXPECT_EQ(fields.state, NativeSetupState::signedOut);
  EXPECT_TRUE(fields.words.empty());
  EXPECT_EQ(fields.voucherCode, "");
  EXPECT_FALSE(fields.offersLoginStartup || fields.signingOut || fields.removalNeedsConfirmation);
  EXPECT_TRUE(fields.recoveringAccount);
  EXPECT_EQ(fields.availablePreservedFiles, std::vector<fs::path>{kept});
  EXPECT_EQ(fields.unavailablePreservedFiles, std::vector<fs::path>{"/nonexistent/kept"});
  EXPECT_EQ(fields.message, "Your remote files are kept. Sign back in with a passkey or your recovery phrase.");
  EXPECT_FALSE(fields.messageIsError);
  // Same fields and record again without passkeys: the message now names the recovery phrase as
  // the one way back in.
  SetupSignOut::showSignedOut(fields, record, false);
  EXPECT_EQ(fields.message, "Your remote files are kept. Enter your recovery phrase to sign back in.");
}

TEST(SetupSignOutTest, TheRetainedFolderMustBeAFolderOrNone) {
  StoredSetupRecords stored;
  stored.writeSignOut(Phase::disconnecting);
  stored.writeFile("plain", "x");
  // The path exists but is a plain file, so a check for mere existence would let it through. The
  // relative path after it fails because no such folder is there.
  expectValidation([&] { SetupSignOut::recordRetainedFolder(stored.directory() / "plain", stored.directory()); },
                   "AccountSetup", SetupSignOut::kNotAFolder);
  expectValidation([&] { SetupSignOut::recordRetainedFolder(fs::path("relative"), stored.directory()); },
                   "AccountSetup", SetupSignOut::kNotAFolder);
  const fs::path folder = stored.directory() / "retained";
  fs::create_directory(folder);
  SetupSignOut::recordRetainedFolder(folder, stored.directory());
  // The receipt is filed under the archive ID of the sign-out record, so the record has to be
  // loaded first to find it.
  const auto record = NativeSignOut::loadRecord(stored.directory());
  ASSERT_TRUE(record);
  EXPECT_EQ(NativeSignOut::loadRemoval(record->archiveID, stored.directory())->location, folder);

  // A second installation, so the receipt written above can't be mistaken for this one.
  StoredSetupRecords none;
  none.writeSignOut(Phase::disconnecting);
  SetupSignOut::recordRetainedFolder(std::nullopt, none.directory());
  const auto noneRecord = NativeSignOut::loadRecord(none.directory());
  // The receipt itself must exist while its location is empty. That is how "no folder was
  // retained" differs from "not answered yet".
  EXPECT_EQ(NativeSignOut::loadRemoval(noneRecord->archiveID, none.directory())->location, std::nullopt);
}

TEST(SetupSignOutTest, ANewAccountNeedsACleanSignedOutComputer) {
  const auto require = [](const StoredSetupRecords& s) { SetupSignOut::requireSignedOutOnly(s.store(), s.records()); };
  StoredSetupRecords clean;
  clean.writeSignOut(Phase::complete);
  // Passes by not throwing. It is the baseline for the rows below, each of which departs from it
  // in one way.
  require(clean);

  struct Row {
    std::string name;
    std::function<void(const StoredSetupRecords&)> store;
  };
  // The device, draft and leftovers rows write a complete record first, so the refusal can come
  // only from the extra item. The first two rows fail on the record itself, one missing and one
  // stopped at domainRemoved.
  const std::vector<Row> rows{
      {"no record", [](const StoredSetupRecords&) {}},
      {"unfinished", [](const StoredSetupRecords& s) { s.writeSignOut(Phase::domainRemoved); }},
      {"device",
       [](const StoredSetupRecords& s) {
         s.writeSignOut(Phase::complete);
         s.installDevice();
       }},
      {"draft",
       [](const StoredSetupRecords& s) {
         s.writeSignOut(Phase::complete);
         s.saveDraft();
       }},
      {"leftovers",
       [](const StoredSetupRecords& s) {
         s.writeSignOut(Phase::complete);
         s.writeFile("checkpoint.json", "{}");
       }},
  };
  for (const Row& row : rows) {
    // New records for each row, so nothing stored by one row can cause the refusal expected of the
    // next.
    StoredSetupRecords stored;
    row.store(stored);
    expectValidation([&] { require(stored); }, "AccountSetup", SetupSignOut::kNotSignedOutOnly);
  }
}

}  // namespace
}  // namespace riduve

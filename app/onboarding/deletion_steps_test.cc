/*
 * Runs deletions on connected accounts and checks both the outcome and what stays on disk: the
 * deletion record and the device access. A local phase that fails must leave enough to be finished
 * later, while a wrong phrase must leave the account as it was. The screen functions are tested on
 * plain fields, without an account, and the record reader on an absent, a refused and a broken
 * record.
 */
#include "app/onboarding/deletion_steps.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/onboarding/stored_setup_records.h"
#include "shared/account/testing/connected_account.h"

namespace riduve {
namespace {

using Case = AccountDeletionOutcome::Case;
using riduve::testing::ConnectedAccount;
using riduve::testing::StoredSetupRecords;

TEST(SetupDeletionTest, ADeletionWhoseLocalPhaseFailsIsFinishedLater) {
  ConnectedAccount account;
  auto& installation = account.first();
  int disconnects = 0;
  // deleteAccount disconnects once in each phase. The first call passes, so the service accepts
  // the deletion; the second throws in the local phase, which gives cleanupFailed.
  const auto failingSecond = [&] {
    if (++disconnects == 2) throw NativeDeletionBlocked();
  };
  const AccountDeletionOutcome outcome = SetupDeletion::deleteAccount(installation.client(), installation.store(),
                                                                      account.entropy().view(), failingSecond);
  EXPECT_EQ(outcome.kind, Case::cleanupFailed);
  // The accepted record and the device access both remain, and finishDeletion below starts from
  // them.
  EXPECT_EQ(NativeDeletion::loadRecord(installation.stateDirectory())->phase, NativeDeletionRecord::Phase::accepted);
  EXPECT_TRUE(installation.store().loadDevice());
  EXPECT_FALSE(SetupDeletion::removalWasRefused(installation.stateDirectory()));

  // With a disconnect that succeeds, the local phase alone completes the removal and takes the
  // record with it.
  EXPECT_EQ(SetupDeletion::finishDeletion(installation.client(), installation.store(), [] {}).kind, Case::deleted);
  EXPECT_FALSE(NativeDeletion::loadRecord(installation.stateDirectory()));
  EXPECT_FALSE(installation.store().loadDevice());
}

TEST(SetupDeletionTest, APhraseOfAnotherAccountDeletesNothing) {
  ConnectedAccount account;
  auto& installation = account.first();
  // Sixteen bytes are the entropy size of a twelve-word phrase, so the length is right and only
  // the account is wrong.
  const AccountDeletionOutcome outcome = SetupDeletion::deleteAccount(
      installation.client(), installation.store(), crypto::Bytes(16, 0x33), [] {});
  EXPECT_EQ(outcome.kind, Case::failed);
  EXPECT_TRUE(outcome.error);
  EXPECT_TRUE(installation.store().loadDevice());
  // No record stays behind, so nothing later takes this attempt for a deletion still to be
  // finished.
  EXPECT_FALSE(NativeDeletion::loadRecord(installation.stateDirectory()));
}

TEST(SetupDeletionTest, TheScreensAfterARemovalAndAStuckOne) {
  // The fields start out opposite to what the welcome screen needs, so each check below shows a
  // real change.
  AccountSetupFields fields;
  fields.words = {"abandon"};
  fields.state = NativeSetupState::unavailable;
  fields.signingOut = true;
  fields.recoveringAccount = true;
  fields.offersLoginStartup = false;
  fields.launchAtLogin = false;
  fields.preservedFiles = {"/kept"};
  SetupDeletion::showRemovedAccount(fields, false);
  EXPECT_EQ(fields.state, NativeSetupState::welcome);
  EXPECT_EQ(fields.message, "Your Riduve account and everything Riduve kept on this computer are deleted.");
  EXPECT_TRUE(fields.offersLoginStartup && fields.launchAtLogin);
  EXPECT_FALSE(fields.signingOut || fields.recoveringAccount || fields.messageIsError);
  EXPECT_TRUE(fields.words.empty() && fields.preservedFiles.empty());
  // Run again on the same fields with only the flag changed, which selects the text for a refused
  // computer.
  SetupDeletion::showRemovedAccount(fields, true);
  EXPECT_EQ(fields.message,
            "This computer is signed out and its unsynced changes are removed. If your account still exists, sign in "
            "with a passkey or your recovery phrase.");

  // `refused` is true here as well: the unconfirmed error must win over it.
  SetupDeletion::showDeletionFailure(fields, std::make_exception_ptr(NativeDeletionUnconfirmed()), true);
  EXPECT_EQ(fields.message,
            "Riduve couldn’t confirm whether your account was deleted. Your files on this computer are kept. Check "
            "your connection and try again.");
  EXPECT_TRUE(fields.messageIsError);
  EXPECT_EQ(fields.state, NativeSetupState::unavailable);
  // This error is not the unconfirmed one, so the flag decides. The call below has neither an
  // error nor the flag and falls through to the text of a deleted account.
  SetupDeletion::showDeletionFailure(fields, std::make_exception_ptr(NativeDeletionBlocked()), true);
  EXPECT_EQ(fields.message,
            "Riduve couldn’t finish removing this account from this computer. Close files open from Riduve and try again.");
  SetupDeletion::showDeletionFailure(fields, nullptr, false);
  EXPECT_EQ(fields.message,
            "Your account is deleted, but Riduve couldn’t finish removing it from this computer. Close files open from "
            "Riduve and try again.");

  StoredSetupRecords stored;
  EXPECT_FALSE(SetupDeletion::removalWasRefused(stored.directory()));
  stored.writeDeletion(true);
  EXPECT_TRUE(SetupDeletion::removalWasRefused(stored.directory()));
  // An incomplete JSON object makes the record unreadable; the answer must be false, not an
  // exception.
  stored.writeFile("delete-account.json", "{");
  EXPECT_FALSE(SetupDeletion::removalWasRefused(stored.directory()));
}

}  // namespace
}  // namespace riduve

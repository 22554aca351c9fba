/*
 * Checks both ways out of a stuck setup against real stored records and a service that can't be
 * reached. Each start-over case stores a different mix of records, runs startOver and passes its
 * result to show, so the decision and the resulting screen are tested together. The refusal test
 * covers the outcomes in which nothing may be removed.
 */
#include "app/onboarding/start_over_steps.h"

#include <gtest/gtest.h>

#include "app/onboarding/stored_setup_records.h"
#include "shared/foundation/native_failure.h"

namespace riduve {
namespace {

using riduve::testing::StoredSetupRecords;
using StartOverKind = SetupStartOver::StartOver::Kind;
using Phase = NativeSignOutRecord::Phase;

// A journal check that passes by returning; a refusing check throws instead.
const NativeSignOut::RequireCleanJournal kClean = [](NativeAccountClient&, const NativeDeviceAccess&) {};

TEST(SetupStartOverTest, GivingUpARecoveryReturnsToWhereTheComputerStoodBefore) {
  StoredSetupRecords fresh;
  fresh.saveRecoveryAttempt();
  auto result = SetupStartOver::startOver(fresh.client(), fresh.store(), fresh.records(), kClean);
  EXPECT_EQ(result.kind, StartOverKind::welcome);
  EXPECT_FALSE(fresh.store().loadRecoveryAttempt());
  AccountSetupFields fields;
  // Starts from the fields of an interrupted recovery, words included, so the checks show that the
  // welcome screen resets them.
  fields.state = NativeSetupState::unavailable;
  fields.recoveringAccount = true;
  fields.words = {"abandon"};
  SetupStartOver::show(fields, result, true);
  EXPECT_EQ(fields.state, NativeSetupState::welcome);
  EXPECT_FALSE(fields.recoveringAccount);
  EXPECT_EQ(fields.message, std::nullopt);
  EXPECT_TRUE(fields.words.empty());
  EXPECT_EQ(fields.presentationProgress, RiduveSetupProgress::newAccount);

  StoredSetupRecords signedOut;
  // A complete sign-out lies beneath the recovery attempt. Once the attempt is gone the computer
  // must be back at that sign-out, with its kept folder listed, and not at welcome.
  signedOut.writeSignOut(Phase::complete, {"/kept"});
  signedOut.saveRecoveryAttempt();
  result = SetupStartOver::startOver(signedOut.client(), signedOut.store(), signedOut.records(), kClean);
  EXPECT_EQ(result.kind, StartOverKind::signedOut);
  AccountSetupFields out;
  SetupStartOver::show(out, result, false);
  EXPECT_EQ(out.state, NativeSetupState::signedOut);
  EXPECT_EQ(out.preservedFiles, std::vector<std::filesystem::path>{"/kept"});
}

TEST(SetupStartOverTest, AStartOverThatCannotFinishSaysWhatIsKept) {
  // Nothing to abandon: the recovery is not stored.
  StoredSetupRecords nothing;
  // Abandoning fails because there is no attempt. With no recovery left to discard, the text must
  // be the one about other saved data, without an offer to try again.
  auto result = SetupStartOver::startOver(nothing.client(), nothing.store(), nothing.records(), kClean);
  EXPECT_EQ(result.kind, StartOverKind::failed);
  AccountSetupFields fields;
  SetupStartOver::show(fields, result, true);
  EXPECT_EQ(fields.message,
            "Riduve couldn’t start over because this computer has other saved account data. Your files are kept.");
  EXPECT_TRUE(fields.messageIsError);

  // The journal check refuses: the recovery stays, and so does the offer.
  StoredSetupRecords pending;
  pending.saveRecoveryAttempt();
  std::filesystem::create_directory(pending.directory() / "fskit-journal");
  result = SetupStartOver::startOver(pending.client(), pending.store(), pending.records(),
                                     [](NativeAccountClient&, const NativeDeviceAccess&) {
                                       // Thrown inside startOver, which must turn it into failed
                                       // instead of letting it escape.
                                       throw NativeFailure::conflict();
                                     });
  EXPECT_EQ(result.kind, StartOverKind::failed);
  // The refusal has to come before the attempt is deleted, otherwise "Try again" would have
  // nothing to work on.
  EXPECT_TRUE(pending.store().loadRecoveryAttempt());
  AccountSetupFields kept;
  SetupStartOver::show(kept, result, true);
  EXPECT_EQ(kept.message, "Riduve couldn’t start over. Your saved recovery and files are kept. Try again.");
}

TEST(SetupStartOverTest, ARefusalTheServiceDoesNotConfirmRemovesNothing) {
  using Removal = SetupStartOver::RefusedRemoval::Kind;
  StoredSetupRecords none;
  // No device is stored, so there is nothing the service could refuse.
  EXPECT_EQ(SetupStartOver::removeRefusedAccount(none.client(), none.store(), [] {}).kind, Removal::notConfirmed);
  // The service cannot be reached: not a refusal.
  StoredSetupRecords device;
  device.installDevice();
  const auto result = SetupStartOver::removeRefusedAccount(device.client(), device.store(), [] {});
  EXPECT_EQ(result.kind, Removal::notConfirmed);
  // The stored device must survive, since a failed connection proves nothing about the account's
  // access.
  EXPECT_TRUE(device.store().loadDevice());
  AccountSetupFields fields;
  SetupStartOver::show(fields, result);
  EXPECT_EQ(fields.message,
            "Riduve couldn’t confirm that its service still refuses this computer, so nothing was removed. Your files "
            "and keys are kept.");
}

}  // namespace
}  // namespace riduve

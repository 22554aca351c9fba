/*
 * Tests which work findWork picks for different combinations of stored records, and what it leaves
 * on disk. A table covers single records and pairs where one must win over the other; two further
 * tests look at the effects of a finished deletion and at states that must fail.
 * StoredSetupRecords supplies the client, the store and the directory, and a new one is made for
 * each case so that no record carries over.
 */
#include "app/onboarding/retry_steps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/onboarding/stored_setup_records.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using WorkKind = SetupRetry::Work::Kind;
using Phase = NativeSignOutRecord::Phase;
using riduve::testing::expectValidation;
using riduve::testing::sampleSetupPasskey;
using riduve::testing::StoredSetupRecords;

// Hooks that do nothing, apart from the sign-out checkpoint, which throws. A case that went as far
// as taking a checkpoint would therefore fail the test instead of passing unnoticed.
SetupRetry::Hooks hooks() {
  return {[] {}, [] { return std::nullopt; }, [] { return std::nullopt; },
          [](NativeAccountClient&, const NativeDeviceAccess&) -> NativeCheckpoint {
            throw std::logic_error("no sign-out is resumed here");
          }};
}

// Each row stores its records, runs findWork once and compares the kind. The held proof changes
// the outcome for one pair of rows: the same committed passkey draft is shown without it and
// created with it.
TEST(SetupRetryTest, TheFirstUnfinishedRecordDecidesTheWork) {
  struct Row {
    std::string name;
    std::function<void(StoredSetupRecords&)> store;
    bool heldProof;
    WorkKind kind;
  };
  const std::vector<Row> rows{
      {"nothing", [](StoredSetupRecords&) {}, false, WorkKind::welcome},
      {"an empty journal folder",
       [](StoredSetupRecords& s) { std::filesystem::create_directory(s.directory() / "fskit-journal"); }, false,
       WorkKind::welcome},
      {"device", [](StoredSetupRecords& s) { s.installDevice(); }, false, WorkKind::connectDevice},
      {"new draft", [](StoredSetupRecords& s) { s.saveDraft(); }, false, WorkKind::showDraft},
      {"committed draft", [](StoredSetupRecords& s) { s.saveDraft(true, true); }, false, WorkKind::createAccount},
      {"committed draft gated by the phrase",
       [](StoredSetupRecords& s) { s.saveDraft(true, true, NativeSetupGate::phrase); }, false, WorkKind::showDraft},
      {"committed draft with a passkey, no proof held",
       [](StoredSetupRecords& s) { s.saveDraft(true, true, std::nullopt, sampleSetupPasskey()); }, false,
       WorkKind::showDraft},
      {"committed draft with a passkey and a held proof",
       [](StoredSetupRecords& s) { s.saveDraft(true, true, std::nullopt, sampleSetupPasskey()); }, true,
       WorkKind::createAccount},
      {"recovery attempt", [](StoredSetupRecords& s) { s.saveRecoveryAttempt(); }, false, WorkKind::recoveryAttempt},
      {"signed out, nothing else", [](StoredSetupRecords& s) { s.writeSignOut(Phase::complete); }, false,
       WorkKind::signedOut},
      {"signed out, then a device",
       [](StoredSetupRecords& s) {
         // A complete sign-out gives signedOut when nothing else is stored, as in the row before.
         // The device added here makes findWork pass over that record.
         s.writeSignOut(Phase::complete);
         s.installDevice();
       },
       false, WorkKind::connectDevice},
      {"signed out, then a draft",
       [](StoredSetupRecords& s) {
         s.writeSignOut(Phase::complete);
         s.saveDraft();
       },
       false, WorkKind::showDraft},
      {"an accepted deletion of a refused computer",
       [](StoredSetupRecords& s) {
         // The device alone would give connectDevice, so this row also shows that the deletion
         // record is looked at first.
         s.installDevice();
         s.writeDeletion(true, NativeDeletionRecord::Phase::accepted);
       },
       false, WorkKind::removed},
  };
  for (const Row& row : rows) {
    // Names the row in any failure message from the checks below.
    SCOPED_TRACE(row.name);
    StoredSetupRecords stored;
    row.store(stored);
    const SetupRetry::Work work = SetupRetry::findWork(stored.client(), stored.store(), hooks(), row.heldProof);
    EXPECT_EQ(work.kind, row.kind);
    // The three checks tie each payload to its kind in both directions: a draft for createAccount
    // and showDraft, a device for connectDevice, a record for signedOut, and none of them
    // otherwise.
    EXPECT_EQ(work.draft.has_value(), row.kind == WorkKind::createAccount || row.kind == WorkKind::showDraft);
    EXPECT_EQ(work.device.has_value(), row.kind == WorkKind::connectDevice);
    EXPECT_EQ(work.record.has_value(), row.kind == WorkKind::signedOut);
  }
}

TEST(SetupRetryTest, AFinishedDeletionRemovesTheLocalAccountAndKeepsItsRefusal) {
  StoredSetupRecords stored;
  stored.installDevice();
  stored.writeDeletion(true, NativeDeletionRecord::Phase::accepted);
  const SetupRetry::Work work = SetupRetry::findWork(stored.client(), stored.store(), hooks(), false);
  EXPECT_EQ(work.kind, WorkKind::removed);
  // The record is gone by the time findWork returns, so the result is the one place left that
  // tells of the refusal.
  EXPECT_TRUE(work.refused);
  EXPECT_FALSE(stored.store().loadDevice());
  EXPECT_FALSE(NativeDeletion::loadRecord(stored.directory()));
}

TEST(SetupRetryTest, LeftoversWithoutADeviceAreRefused) {
  StoredSetupRecords stored;
  // The file's presence is what counts here; with no device stored, findWork does not read its
  // content.
  stored.writeFile("checkpoint.json", "{}");
  expectValidation([&] { SetupRetry::findWork(stored.client(), stored.store(), hooks(), false); }, "AccountSetup",
                   SetupRetry::kLeftoversWithoutDevice);
  // A broken sign-out record stops everything before the draft is looked at.
  StoredSetupRecords broken;
  // Alone, this draft would give createAccount, as in the table, so a throw shows that the
  // unreadable record was not skipped.
  broken.saveDraft(true, true);
  broken.writeFile("sign-out.json", "{");
  EXPECT_ANY_THROW(SetupRetry::findWork(broken.client(), broken.store(), hooks(), false));
}

}  // namespace
}  // namespace riduve

/*
 * Runs the blocking backup steps on stored setup records and reads the draft back from the store
 * to see what was written. Expected answers come from phraseOf on that same draft. The check goes
 * from wrong and missing answers to a full match on one draft, so each attempt also shows that the
 * one before left it usable; the replacement compares the drafts before and after.
 */
#include "app/onboarding/backup_steps.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/onboarding/stored_setup_records.h"
#include "shared/foundation/native_mnemonic.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using riduve::testing::expectFailure;
using riduve::testing::expectValidation;
using riduve::testing::StoredSetupRecords;

const RecoveryWordList& stepsWordList() {
  static const RecoveryWordList list = NativeMnemonic::wordList(NativeMnemonic::bundledWordListResource());
  return list;
}

TEST(SetupBackupTest, MatchingWordsCommitTheDraftAndWrongOnesChangeNothing) {
  StoredSetupRecords stored;
  stored.saveDraft(false, false, NativeSetupGate::phrase);
  const std::vector<std::string> phrase = SetupBackup::phraseOf(stored.draft(), stepsWordList());
  ASSERT_EQ(phrase.size(), 12u);
  ManualClock clock;
  // A draft without a creation frame gets one stamped with this clock's whole second, here
  // 1'765'000'000.
  clock.setWall(WallTime(std::chrono::seconds(1'765'000'000)));
  const std::vector<int> positions{1, 5, 9};

  // Position 1 gets its own word, 5 gets "zoo" and 9 gets the word of position 5, so 5 and 9 are
  // marked.
  auto outcome = SetupBackup::checkAndCommit(stored.store(), positions, {phrase[1], "zoo", phrase[5]}, stepsWordList(),
                                             clock);
  EXPECT_FALSE(outcome.missingWords);
  EXPECT_EQ(outcome.mismatches, (std::set<int>{5, 9}));
  EXPECT_FALSE(outcome.committed);
  outcome = SetupBackup::checkAndCommit(stored.store(), positions, {phrase[1]}, stepsWordList(), clock);
  EXPECT_TRUE(outcome.missingWords);
  // Read from the store after both failed attempts: neither may have confirmed the draft.
  EXPECT_FALSE(stored.store().loadDraft()->backupConfirmed);

  // The space after the first word must not count as a mistake.
  outcome = SetupBackup::checkAndCommit(stored.store(), positions, {phrase[1] + " ", phrase[5], phrase[9]},
                                        stepsWordList(), clock);
  ASSERT_TRUE(outcome.committed);
  const NativeSetupDraft saved = *stored.store().loadDraft();
  EXPECT_TRUE(saved.backupConfirmed);
  EXPECT_TRUE(saved.creationFrame);
  EXPECT_FALSE(saved.gate);
  // The returned draft equals the stored one, so a caller can go on with it without loading it
  // again.
  EXPECT_EQ(saved, *outcome.committed);
}

TEST(SetupBackupTest, WithoutADraftNothingIsChecked) {
  StoredSetupRecords stored;
  // The missing draft ends the step before any comparison, so the answers need not be words of the
  // list.
  expectFailure(
      [&] { SetupBackup::checkAndCommit(stored.store(), {1, 2, 3}, {"a", "b", "c"}, stepsWordList(), ManualClock()); },
                NativeFailure::Kind::unavailable);
  expectFailure([&] { SetupBackup::replacePhrase(stored.store(), stored.records(), stepsWordList()); },
                NativeFailure::Kind::unavailable);
}

TEST(SetupBackupTest, ANewPhraseKeepsTheVoucherAndDropsThePasskey) {
  StoredSetupRecords stored;
  NativeSetupDraft draft = stored.draft();
  draft.voucherCode = "ABCDEFGHJKMNPQRSTVWX";
  draft.gate = NativeSetupGate::passkey;
  // Passkey and gate are set so that the replacement has something to drop, and the voucher code
  // so that it has something to keep.
  draft.passkey = NativeSetupPasskey{{1}, "es256", {2}, false, "Key", std::nullopt, std::nullopt};
  stored.store().saveDraft(draft);
  const std::vector<std::string> before = SetupBackup::phraseOf(draft, stepsWordList());

  const std::vector<std::string> words = SetupBackup::replacePhrase(stored.store(), stored.records(), stepsWordList());
  const NativeSetupDraft replaced = *stored.store().loadDraft();
  EXPECT_EQ(words, SetupBackup::phraseOf(replaced, stepsWordList()));
  EXPECT_NE(words, before);
  EXPECT_EQ(replaced.voucherCode, draft.voucherCode);
  EXPECT_FALSE(replaced.passkey);
  EXPECT_FALSE(replaced.gate);
  EXPECT_FALSE(replaced.backupConfirmed);

  // This directory counts as a leftover of an account. The refusal comes before a new draft is
  // made, so the stored one must still equal `replaced`.
  std::filesystem::create_directory(stored.directory() / "fskit-journal");
  expectValidation([&] { SetupBackup::replacePhrase(stored.store(), stored.records(), stepsWordList()); },
                   "AccountSetup",
                   SetupBackup::kReplaceLeftovers);
  EXPECT_EQ(*stored.store().loadDraft(), replaced);
}

}  // namespace
}  // namespace riduve

/*
 * Tests the word check of the paper backup: which positions are asked, when the check may start,
 * how typed answers are compared and how a mark is cleared. A fixed twelve-word phrase and a page
 * from which the check may start serve as the base, and the refused starts come from changing one
 * field of that page. The comparison uses the bundled word list, so shortened answers are resolved
 * against real words.
 */
#include "app/onboarding/backup_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "shared/foundation/native_mnemonic.h"

namespace riduve {
namespace {

const RecoveryWordList& checkWordList() {
  static const RecoveryWordList list = NativeMnemonic::wordList(NativeMnemonic::bundledWordListResource());
  return list;
}

// "legal", "winner" and "thank" stand at positions 0 to 2 and again at 8 to 10, so a word alone
// does not tell its position.
const std::vector<std::string> kPhraseWords{"legal", "winner", "thank", "year", "wave", "sausage",
                                       "worth", "useful", "legal", "winner", "thank", "yellow"};

AccountSetupFields phrasePage() {
  AccountSetupFields fields;
  fields.state = NativeSetupState::backupRequired;
  fields.words = kPhraseWords;
  // A leftover message, so that starting the check has something to clear.
  fields.message = "old";
  return fields;
}

TEST(BackupCheckTest, ThreeDistinctAscendingPositionsAreAskedAndANewSetEachTime) {
  std::set<std::vector<int>> seen;
  for (int i = 0; i < 200; ++i) {
    const std::vector<int> positions = chooseBackupPositions();
    ASSERT_EQ(positions.size(), 3u);
    EXPECT_LT(positions[0], positions[1]);
    EXPECT_LT(positions[1], positions[2]);
    EXPECT_GE(positions[0], 0);
    EXPECT_LE(positions[2], 11);
    seen.insert(positions);
  }
  // Twelve positions give 220 ascending triples; if the draws vary at all, 200 equal ones in a row
  // are practically impossible, so two distinct sets are enough here.
  EXPECT_GT(seen.size(), 1u);

  AccountSetupFields fields = phrasePage();
  beginBackupCheck(fields);
  EXPECT_EQ(fields.backupStep, NativeBackupStep::verifyWords);
  EXPECT_EQ(fields.backupIndices.size(), 3u);
  EXPECT_EQ(fields.message, std::nullopt);
  // Marked by hand, so that going back to the phrase has a mismatch to drop as well as the asked
  // positions.
  fields.backupMismatchIndices = {fields.backupIndices[0]};
  showPhraseAgain(fields);
  EXPECT_EQ(fields.backupStep, NativeBackupStep::savePhrase);
  EXPECT_TRUE(fields.backupIndices.empty());
  EXPECT_TRUE(fields.backupMismatchIndices.empty());
  EXPECT_EQ(fields.words, kPhraseWords);
}

TEST(BackupCheckTest, TheCheckStartsOnlyFromThePhrasePage) {
  for (const auto& change : std::vector<std::function<void(AccountSetupFields&)>>{
           [](AccountSetupFields& f) { f.busy = true; },
           [](AccountSetupFields& f) { f.state = NativeSetupState::unavailable; },
           [](AccountSetupFields& f) { f.words.pop_back(); },
           [](AccountSetupFields& f) { f.backupStep = NativeBackupStep::verifyWords; }}) {
    AccountSetupFields fields = phrasePage();
    change(fields);
    // Read after the change, because the last case already stands at verifyWords: a refused start
    // must leave that value as it is, too.
    const NativeBackupStep step = fields.backupStep;
    beginBackupCheck(fields);
    EXPECT_EQ(fields.backupStep, step);
    EXPECT_TRUE(fields.backupIndices.empty());
    EXPECT_FALSE(canReplacePhrase(fields));
  }
  AccountSetupFields fields = phrasePage();
  EXPECT_TRUE(canReplacePhrase(fields));
  fields.draftCommitted = true;
  EXPECT_FALSE(canReplacePhrase(fields));
}

TEST(BackupCheckTest, AnswersCountAsTheirCompletionAndMismatchesMarkTheirPositions) {
  const std::vector<int> positions{2, 7, 11};  // thank, useful, yellow
  struct Row {
    std::vector<std::string> typed;
    // An empty set means that all answers matched, nullopt that the answers could not be compared
    // at all. The set holds phrase positions, not indexes into `typed`: wrong second and third
    // answers give 7 and 11, not 1 and 2.
    std::optional<std::set<int>> mismatches;
  };
  const std::vector<Row> rows{
      {{"thank", "useful", "yellow"}, std::set<int>{}},
      {{"THANK ", "\tUseful\n", "yel"}, std::set<int>{}},  // case, white space, a unique prefix
      {{"tha", "us", "ye"}, std::set<int>{2, 7, 11}},          // prefixes shared by several words
      {{"thank", "winner", "wave"}, std::set<int>{7, 11}},     // two wrong answers
      {{"yellow", "useful", "thank"}, std::set<int>{2, 11}},   // swapped words
      {{"thank", "useful"}, std::nullopt},
      {{"thank", "useful", "yellow", "legal"}, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(backupMismatches(positions, row.typed, kPhraseWords, checkWordList()), row.mismatches)
        << ::testing::PrintToString(row.typed);
  }
  // Two positions with three answers do not pair up; below, position 12 lies past the phrase's
  // last one, 11.
  EXPECT_EQ(backupMismatches({2, 7}, {"thank", "useful", "yellow"}, kPhraseWords, checkWordList()), std::nullopt);
  EXPECT_EQ(backupMismatches({2, 7, 12}, {"thank", "useful", "yellow"}, kPhraseWords, checkWordList()), std::nullopt);

  AccountSetupFields fields = phrasePage();
  fields.backupStep = NativeBackupStep::verifyWords;
  fields.backupMismatchIndices = {7, 11};
  clearBackupMismatch(fields, 7);
  EXPECT_EQ(fields.backupMismatchIndices, std::set<int>{11});
  // A mark is cleared only while the words are being verified, so on the phrase page 11 stays.
  fields.backupStep = NativeBackupStep::savePhrase;
  clearBackupMismatch(fields, 11);
  EXPECT_EQ(fields.backupMismatchIndices, std::set<int>{11});
}

}  // namespace
}  // namespace riduve

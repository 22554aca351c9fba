/*
 * Moves the backup step between the phrase page and the word check, and compares typed answers
 * with the phrase. The functions that change the fields test the current state first and return
 * silently when it does not fit. beginBackupCheck stores the asked positions in the fields and
 * showPhraseAgain drops them, while backupMismatches touches no fields and hands its result to the
 * caller.
 */
#include "app/onboarding/backup_check.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>

#include "platform/crypto/random.h"

namespace riduve {
namespace {

constexpr std::size_t kPhraseWords = 12;
constexpr std::size_t kAskedWords = 3;

// Uniform bits from the system's cryptographic generator.
struct SystemRandomBits {
  using result_type = std::uint32_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()() const {
    result_type value = 0;
    // Fills all four bytes, so results span the whole range that min and max promise to
    // std::shuffle.
    crypto::random_fill({reinterpret_cast<std::uint8_t*>(&value), sizeof value});
    return value;
  }
};

bool onPhrasePage(const AccountSetupFields& fields) {
  return !fields.busy && fields.state == NativeSetupState::backupRequired &&
         fields.backupStep == NativeBackupStep::savePhrase && fields.words.size() == kPhraseWords;
}

}  // namespace

bool canReplacePhrase(const AccountSetupFields& fields) { return onPhrasePage(fields) && !fields.draftCommitted; }

std::vector<int> chooseBackupPositions() {
  std::vector<int> positions(kPhraseWords);
  std::iota(positions.begin(), positions.end(), 0);
  std::shuffle(positions.begin(), positions.end(), SystemRandomBits{});
  // The cut must follow the shuffle and precede the sort: a shuffle starting 7, 2, 11 gives 2, 7,
  // 11, whereas sorting first would always leave 0, 1, 2.
  positions.resize(kAskedWords);
  std::sort(positions.begin(), positions.end());
  return positions;
}

void beginBackupCheck(AccountSetupFields& fields) {
  if (!onPhrasePage(fields)) return;
  fields.backupIndices = chooseBackupPositions();
  // Marks from an earlier round belong to positions that have just been replaced.
  fields.backupMismatchIndices.clear();
  fields.setMessage(std::nullopt);
  fields.backupStep = NativeBackupStep::verifyWords;
}

void showPhraseAgain(AccountSetupFields& fields) {
  // The step itself is not tested, so a call on the phrase page just clears the check's data and
  // stays there.
  if (fields.busy || fields.state != NativeSetupState::backupRequired) return;
  fields.backupIndices.clear();
  fields.backupMismatchIndices.clear();
  fields.setMessage(std::nullopt);
  fields.backupStep = NativeBackupStep::savePhrase;
}

void clearBackupMismatch(AccountSetupFields& fields, int position) {
  if (fields.busy || fields.state != NativeSetupState::backupRequired ||
      fields.backupStep != NativeBackupStep::verifyWords) {
    return;
  }
  fields.backupMismatchIndices.erase(position);
}

std::optional<std::set<int>> backupMismatches(const std::vector<int>& positions,
                                              const std::vector<std::string>& typed,
                                              const std::vector<std::string>& phrase, const RecoveryWordList& list) {
  if (positions.size() != kAskedWords || typed.size() != kAskedWords) return std::nullopt;
  std::set<int> mismatches;
  for (std::size_t i = 0; i < kAskedWords; ++i) {
    const int position = positions[i];
    // One bad position discards the mismatches gathered so far; an empty set therefore means that
    // all three answers matched, and nullopt that no comparison was possible.
    if (position < 0 || static_cast<std::size_t>(position) >= phrase.size()) return std::nullopt;
    // A typed list word always completes to itself, and text that completes
    // to no word is no word of the phrase either: comparing completions is
    // comparing the normalised answers.
    const std::optional<std::string> answer = completeRecoveryWord(typed[i], list);
    // An empty optional equals no string, so an answer without a completion counts as a mismatch.
    // The set holds phrase positions, not answer slots: with positions 2, 7, 11, a wrong second
    // answer inserts 7.
    if (answer != phrase[static_cast<std::size_t>(position)]) mismatches.insert(position);
  }
  return mismatches;
}

}  // namespace riduve

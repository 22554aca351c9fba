// The paper backup of the recovery phrase, on the setup's fields: the
// phrase page, the check that asks three of the twelve words back, and the
// comparison of the typed answers. The phrase itself is never stored; the
// model recomputes it from the saved draft.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/onboarding/setup_fields.h"
#include "shared/account/recovery_words.h"

namespace riduve {

// The phrase page may offer a new phrase: not busy, the phrase page with
// twelve words on screen, and a draft not yet committed to an account.
bool canReplacePhrase(const AccountSetupFields& fields);

// Three distinct positions of the twelve, chosen uniformly with the system
// random generator (a shuffle of 0 to 11, its first three), ascending.
std::vector<int> chooseBackupPositions();

// From the phrase page to the word check with fresh positions; nothing
// unless not busy, on the phrase page, with twelve words on screen.
void beginBackupCheck(AccountSetupFields& fields);
// Back from the word check to the phrase; the words stay. Nothing while
// busy or away from the backup pages.
void showPhraseAgain(AccountSetupFields& fields);
// Clears the mark of an edited answer on the word check.
void clearBackupMismatch(AccountSetupFields& fields, int position);

// The asked positions whose typed answers differ from the phrase: `typed`
// holds one answer per position, in the order of `positions`; an answer
// counts as its unique completion in `list` (completeRecoveryWord), so case,
// surrounding white space and an unambiguous prefix do not matter. Nothing
// when there are not exactly three positions and three answers, or a
// position is not a word of `phrase`.
std::optional<std::set<int>> backupMismatches(const std::vector<int>& positions,
                                              const std::vector<std::string>& typed,
                                              const std::vector<std::string>& phrase, const RecoveryWordList& list);

}  // namespace riduve

// A recovery phrase typed into the twelve fields of the recovery screen,
// made into the one text the recovery takes.
#pragma once

#include <string>
#include <vector>

#include "shared/account/recovery_words.h"

namespace riduve::RecoveryPhrase {

inline constexpr const char* kUnit = "AccountSetup";
inline constexpr unsigned kFieldWord = 1046;  // a field empty or holding more than one word

// The words in field order joined by single spaces. Each field counts as its
// unique completion in `list`, else as its text trimmed and lower-cased; a
// field that is empty or holds two words: NativeFailure validation (kUnit,
// kFieldWord). The result must then be a valid phrase (recoveryEntropy),
// whose failures pass unchanged. The caller wipes the result.
std::string normalized(const std::vector<std::string>& fields, const RecoveryWordList& list);

// True when no field is empty once trimmed (and for no fields at all): the
// buttons that submit a phrase are enabled.
bool allWordsFilled(const std::vector<std::string>& fields);

}  // namespace riduve::RecoveryPhrase

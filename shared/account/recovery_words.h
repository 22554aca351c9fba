// Typing help for the recovery phrase, and the way back from a typed phrase
// to its 16 bytes of entropy. The word list is the sorted 2048-word list
// NativeMnemonic::wordList returned; all functions are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/secret.h"

namespace riduve {

using RecoveryWordList = std::vector<std::string>;

// Typed text is trimmed of white space and lower-cased into a prefix.

// The one word the prefix completes: the first matching word when it equals
// the prefix, is the last word, or is followed by a word that does not
// match. Nothing for an empty or ambiguous prefix.
std::optional<std::string> completeRecoveryWord(std::string_view typed, const RecoveryWordList& words);

// The matching words from the first match on, examining at most limit + 1
// words; empty when more than `limit` match, when the only match equals the
// prefix, or for an empty prefix.
std::vector<std::string> recoveryWordSuggestions(std::string_view typed, std::size_t limit,
                                                 const RecoveryWordList& words);

// True when some word begins with the prefix (an empty prefix matches all).
bool isRecoveryWordPrefix(std::string_view typed, const RecoveryWordList& words);

// The pieces of `text` between runs of Unicode white space, none empty: the
// words of a typed or pasted phrase, as typed.
std::vector<std::string_view> recoveryPhraseWords(std::string_view text);

// The entropy of a typed phrase: split at Unicode white space, lower-cased.
// Not 12 words: validation ("NativeAccount", 410), before any lookup; a word
// outside the list: invalidInput; a wrong checksum: validation
// ("NativeAccount", 420).
crypto::SecretBytes recoveryEntropy(std::string_view phrase, const RecoveryWordList& words);

// What is wrong with a typed phrase that recoveryEntropy refuses, said to the
// person who typed it: the number of words when it is not 12, the words
// outside the list with their places, else a wrong word or order (the
// checksum). Nothing for a valid phrase. `shown` quotes the typed words
// outside the list (control characters as "?"): it is part of the phrase,
// to be shown and wiped, never logged; `logged` says the same without them.
struct RecoveryPhraseFault {
  crypto::SecretText shown;
  std::string logged;
};
std::optional<RecoveryPhraseFault> recoveryPhraseFault(std::string_view phrase, const RecoveryWordList& words);

}  // namespace riduve

#include "app/onboarding/recovery_phrase.h"

#include <optional>

#include "app/onboarding/recovery_phrase_input.h"
#include "shared/foundation/native_failure.h"

namespace riduve::RecoveryPhrase {
namespace {

// The list is ASCII, so ASCII lower-casing is enough; other letters (a
// full-width or look-alike letter) keep the word out of the list.
void lowerASCII(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

std::string normalized(const std::vector<std::string>& fields, const RecoveryWordList& list) {
  std::string phrase;
  try {
    for (const std::string& field : fields) {
      std::optional<std::string> word = completeRecoveryWord(field, list);
      if (!word) {
        const std::vector<std::string_view> pieces = recoveryPhraseWords(field);
        if (pieces.size() != 1) throw NativeFailure::validation(kUnit, kFieldWord);
        word.emplace(pieces.front());
        lowerASCII(*word);
      }
      if (!phrase.empty()) phrase += ' ';
      phrase += *word;
      wipeText(*word);
    }
    recoveryEntropy(phrase, list);
  } catch (...) {
    wipeText(phrase);
    throw;
  }
  return phrase;
}

bool allWordsFilled(const std::vector<std::string>& fields) {
  for (const std::string& field : fields) {
    if (recoveryPhraseWords(field).empty()) return false;
  }
  return true;
}

}  // namespace riduve::RecoveryPhrase

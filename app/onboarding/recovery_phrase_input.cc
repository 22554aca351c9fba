/*
 * Holds the typed recovery words and moves them through two edits: setWord takes typed or pasted
 * text, and completeWord settles a field that is left. Both pass old text through wipeText before
 * it is replaced, as do assignment and destruction. A mark set by completeWord is cleared by
 * setWord.
 */
#include "app/onboarding/recovery_phrase_input.h"

#include "platform/crypto/secret.h"

namespace riduve {
namespace {

constexpr std::size_t kInputPhraseWords = 12;

bool inRange(int index, const std::vector<std::string>& words) {
  return index >= 0 && static_cast<std::size_t>(index) < words.size();
}

// Replaces `word` by `text`, wiping what it held first.
void replace(std::string& word, std::string_view text) {
  wipeText(word);
  word.assign(text);
}

}  // namespace

void wipeText(std::string& text) noexcept {
  // The overwrite goes before clear(), which sets the size to 0 and would leave nothing to wipe.
  crypto::wipe(text.data(), text.size());
  text.clear();
}

RecoveryPhraseInput& RecoveryPhraseInput::operator=(const RecoveryPhraseInput& other) {
  // Without this check, assigning a value to itself would wipe the source before it is copied.
  if (this != &other) {
    wipe();
    words = other.words;
    unknownWords = other.unknownWords;
  }
  return *this;
}

void RecoveryPhraseInput::wipe() noexcept {
  for (std::string& word : words) wipeText(word);
}

void RecoveryPhraseInput::setWord(std::string_view text, int index) {
  if (!inRange(index, words) || words[static_cast<std::size_t>(index)] == text) return;
  const std::vector<std::string_view> pieces = recoveryPhraseWords(text);
  // The pieces are views into `text`, so `text` must not lie in `words`: the wipe runs before they
  // are copied.
  if (pieces.size() == kInputPhraseWords && words.size() == kInputPhraseWords) {
    wipe();
    words.assign(pieces.begin(), pieces.end());
    unknownWords.clear();
    return;
  }
  replace(words[static_cast<std::size_t>(index)], text);
  unknownWords.erase(index);
}

void RecoveryPhraseInput::completeWord(int index, const RecoveryWordList& list) {
  if (!inRange(index, words)) return;
  std::string& word = words[static_cast<std::size_t>(index)];
  if (std::optional<std::string> completion = completeRecoveryWord(word, list)) {
    replace(word, *completion);
    wipeText(*completion);
    return;
  }
  if (!isRecoveryWordPrefix(word, list)) unknownWords.insert(index);
}

}  // namespace riduve

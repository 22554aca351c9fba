// Recovery words being typed: one entry per word field and the fields whose
// text no word of the list begins with. The recovery screen types twelve;
// the backup check three of them.
//
// The words are the account's secret: an entry's text is wiped before it is
// replaced, and all of them when the value is released.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shared/account/recovery_words.h"

namespace riduve {

struct RecoveryPhraseInput {
  std::vector<std::string> words;  // one per field; the recovery screen makes twelve
  std::set<int> unknownWords;      // positions whose text starts no list word

  // `fieldCount` empty fields.
  explicit RecoveryPhraseInput(std::size_t fieldCount = 12) : words(fieldCount) {}
  RecoveryPhraseInput(const RecoveryPhraseInput&) = default;
  RecoveryPhraseInput& operator=(const RecoveryPhraseInput& other);
  ~RecoveryPhraseInput() { wipe(); }

  // The field at `index` becomes `text`. With twelve fields, a text of
  // exactly twelve words (split at white space) fills all of them instead
  // and clears the marks: a whole phrase pasted into any field. Nothing
  // happens for an index outside `words` or a text equal to the field's.
  void setWord(std::string_view text, int index);

  // Run when a field is left: the field becomes the one list word its text
  // completes to (completeRecoveryWord). Otherwise it stays as typed and is
  // marked only when no list word begins with it (an empty field or an
  // ambiguous prefix is not marked). Nothing happens for an index outside
  // `words`.
  void completeWord(int index, const RecoveryWordList& list);

 private:
  void wipe() noexcept;
};

// Overwrites the text's storage, then empties it.
void wipeText(std::string& text) noexcept;

}  // namespace riduve

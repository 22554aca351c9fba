/*
 * Turns typed recovery words into completions, suggestions, entropy or a message about what is
 * wrong. Input is first cut or trimmed at Unicode white space and lower-cased, then compared with
 * the word list. Completion and suggestions look at neighbouring words, so they need a list in
 * which words with a common beginning stand together. The fault check applies its own tests for
 * word count and unknown words first and then runs the entropy decoder for the checksum.
 */
#include "shared/account/recovery_words.h"

#include <algorithm>
#include <string>

#include "platform/crypto/sha256.h"
#include "shared/foundation/native_failure.h"

namespace riduve {

namespace {

// The length of the UTF-8 white-space character (Unicode White_Space, 25
// code points) at the front of `text`, or 0.
std::size_t whiteSpaceAt(std::string_view text) {
  if (text.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char first = byte(0);
  if ((first >= 0x09 && first <= 0x0D) || first == 0x20) return 1;
  if (first == 0xC2 && text.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  // Must come before the third byte is read below.
  if (text.size() < 3) return 0;
  // Joins the payload bits of a three-byte sequence: E2 80 89 gives 0x2009, a space. The value
  // means nothing until the next line has confirmed the lead and continuation bits.
  unsigned code = (first & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
  if ((first & 0xF0) != 0xE0 || (byte(1) & 0xC0) != 0x80 || (byte(2) & 0xC0) != 0x80) return 0;
  bool space = code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 ||
               code == 0x202F || code == 0x205F || code == 0x3000;
  return space ? 3 : 0;
}

// ASCII lower-casing suffices: the list is ASCII, so a word with other
// letters is not in it either way.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The pieces are views into `text`, which must outlive them. Runs of white space, also at either
// end, produce no empty pieces.
std::vector<std::string_view> splitAtWhiteSpace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    if (auto width = whiteSpaceAt(text.substr(i))) {
      if (i > start) pieces.push_back(text.substr(start, i - start));
      i += width;
      start = i;
    } else {
      ++i;
    }
  }
  if (i > start) pieces.push_back(text.substr(start, i - start));
  return pieces;
}

// Trims white space at both ends but keeps it inside, so " Ab cd " becomes "ab cd" and not two
// words.
std::string prefixOf(std::string_view typed) {
  std::size_t start = std::string_view::npos, end = 0, i = 0;
  while (i < typed.size()) {
    if (auto width = whiteSpaceAt(typed.substr(i))) {
      i += width;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    // Moves past every byte that isn't white space, so trailing white space never gets into the
    // result.
    end = ++i;
  }
  if (start == std::string_view::npos) return {};
  return lowered(typed.substr(start, end - start));
}

bool matches(const std::string& word, const std::string& prefix) { return word.starts_with(prefix); }

// The index of the first word in list order that begins with `prefix`, or
// the list's size.
std::size_t firstMatch(const std::string& prefix, const RecoveryWordList& words) {
  auto it = std::find_if(words.begin(), words.end(), [&](const std::string& word) { return matches(word, prefix); });
  return static_cast<std::size_t>(it - words.begin());
}

}  // namespace

std::vector<std::string_view> recoveryPhraseWords(std::string_view text) { return splitAtWhiteSpace(text); }

std::optional<std::string> completeRecoveryWord(std::string_view typed, const RecoveryWordList& words) {
  auto prefix = prefixOf(typed);
  if (prefix.empty()) return std::nullopt;
  auto index = firstMatch(prefix, words);
  if (index == words.size()) return std::nullopt;
  const auto& word = words[index];
  // An exact word wins even when longer words follow: with "act" and "action" in the list, "act"
  // completes to itself. Otherwise the next word must not share the prefix, and in a sorted list
  // that one look is enough.
  if (word == prefix || index + 1 == words.size() || !matches(words[index + 1], prefix)) return word;
  return std::nullopt;
}

std::vector<std::string> recoveryWordSuggestions(std::string_view typed, std::size_t limit,
                                                 const RecoveryWordList& words) {
  auto prefix = prefixOf(typed);
  if (prefix.empty()) return {};
  auto index = firstMatch(prefix, words);
  std::vector<std::string> run;
  // Collects up to limit + 1 words, the extra one showing that there are too many. With a limit of
  // 3, a fourth match makes the result empty instead of cutting it short.
  for (std::size_t i = index; i < words.size() && run.size() <= limit && matches(words[i], prefix); ++i) {
    run.push_back(words[i]);
  }
  if (run.size() > limit) return {};
  // The word is already typed in full, so there is nothing left to suggest.
  if (run.size() == 1 && run.front() == prefix) return {};
  return run;
}

// An empty or blank input is a prefix of every word, so it gives true for any list that isn't
// empty.
bool isRecoveryWordPrefix(std::string_view typed, const RecoveryWordList& words) {
  auto prefix = prefixOf(typed);
  return std::any_of(words.begin(), words.end(), [&](const std::string& word) { return matches(word, prefix); });
}

crypto::SecretBytes recoveryEntropy(std::string_view phrase, const RecoveryWordList& words) {
  auto pieces = splitAtWhiteSpace(phrase);
  if (pieces.size() != 12) throw NativeFailure::validation("NativeAccount", 410);
  // Twelve words of 11 bits make 132 bits: 16 bytes of entropy and 4 checksum bits in the top half
  // of the 17th byte.
  crypto::SecretBytes packed(17);
  std::size_t bit = 0;
  for (auto piece : pieces) {
    auto word = lowered(piece);
    auto found = std::find(words.begin(), words.end(), word);
    // Wiped before the throw below, so the copy is cleared whether or not the word was found.
    crypto::wipe(word.data(), word.size());
    if (found == words.end()) throw NativeFailure::invalidInput();
    auto index = static_cast<unsigned>(found - words.begin());
    // Writes the index from its highest bit down, so it must be below 2048. Index 3 as the second
    // word sets bits 20 and 21 of the stream, which is 0x0C in the third byte.
    for (int b = 10; b >= 0; --b, ++bit) {
      if ((index >> b) & 1) packed[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    }
  }
  crypto::SecretBytes entropy(crypto::ByteView(packed.data(), 16));
  // The checksum is the top four bits of the entropy's SHA-256; the low four bits of the last
  // packed byte are unused.
  if ((crypto::sha256(entropy)[0] & 0xF0) != (packed[16] & 0xF0)) {
    throw NativeFailure::validation("NativeAccount", 420);
  }
  return entropy;
}

// Reports the first kind of fault found, in the order empty, wrong count, unknown words, failed
// checksum, and nullopt for a valid phrase.
std::optional<RecoveryPhraseFault> recoveryPhraseFault(std::string_view phrase, const RecoveryWordList& words) {
  // A fault that quotes nothing of the phrase.
  const auto said = [](const std::string& text) { return RecoveryPhraseFault{crypto::SecretText(text), text}; };
  const auto pieces = splitAtWhiteSpace(phrase);
  if (pieces.empty()) return said("The recovery phrase is empty; it needs 12 words.");
  if (pieces.size() != 12) {
    return said("The recovery phrase has " + std::to_string(pieces.size()) + (pieces.size() == 1 ? " word" : " words") +
                "; it needs 12.");
  }
  std::vector<std::size_t> unknown;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string word = lowered(pieces[i]);
    // Goes on after the first unknown word, so that one message can name them all.
    if (std::find(words.begin(), words.end(), word) == words.end()) unknown.push_back(i);
    crypto::wipe(word.data(), word.size());
  }
  if (!unknown.empty()) {
    // "“a”, “b” and “c”" of the typed words, and "1, 2 and 3" of their places.
    crypto::SecretText quoted;
    std::string places;
    for (std::size_t n = 0; n < unknown.size(); ++n) {
      const char* separator = n == 0 ? "" : n + 1 == unknown.size() ? " and " : ", ";
      quoted += separator;
      quoted += "“";
      // Control bytes in what was typed are replaced, so a quoted word can't break up the message.
      for (const char c : pieces[unknown[n]]) quoted += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
      quoted += "”";
      // Places are counted from 1 for the reader: indices 1, 4 and 8 become "2, 5 and 9".
      places += separator + std::to_string(unknown[n] + 1);
    }
    const bool one = unknown.size() == 1;
    const std::string rest = std::string(one ? " isn’t a recovery phrase word. Check word " :
                                               " aren’t recovery phrase words. Check words ") +
                             places + " in your saved copy.";
    // The first text quotes the typed words and is kept as a secret; the plain one says "This" or
    // "These" instead and names just their places.
    RecoveryPhraseFault fault{std::move(quoted), (one ? "This" : "These") + rest};
    fault.shown.append(rest);
    return fault;
  }
  try {
    // Count and words have passed by now, so what remains to fail is the checksum. The entropy
    // itself is discarded.
    recoveryEntropy(phrase, words);
  } catch (const NativeFailure&) {
    return said("Check all 12 words and their order. This recovery phrase isn’t valid.");
  }
  return std::nullopt;
}

}  // namespace riduve

/*
 * Checks the typing help, the way from phrase to entropy and the fault texts against two word
 * lists: a seven-word one whose match runs can be counted by eye, and the full English one, which
 * valid phrases and checksums need. The entropy tests go in a circle: NativeMnemonic turns known
 * bytes into words, and recoveryEntropy must give the same bytes back. The refusal tests start
 * mostly from the phrase of sixteen zero bytes and spoil it in one respect.
 */
#include "shared/account/recovery_words.h"

#include <gtest/gtest.h>

#include "shared/foundation/native_mnemonic.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using crypto::Bytes;
using riduve::testing::expectFailure;
using riduve::testing::expectValidation;

// Kept sorted, because the matches of a prefix must stand next to each other. "act" is both a word
// and the start of two others, and "zoo" has no word after it, which gives the end-of-list case.
const RecoveryWordList kSmall = {"able", "about", "above", "act", "action", "actor", "zoo"};

// Loaded once, on the first call; the reference stays good for later calls.
const RecoveryWordList& english() {
  static const auto list = NativeMnemonic::wordList(NativeMnemonic::bundledWordListResource());
  return list;
}

// Joins the words with single spaces and none at either end, so tests can cut words off at find('
// ') and rfind(' ').
std::string phraseOf(const Bytes& entropy) {
  std::string out;
  NativeMnemonic phrase(entropy, english());
  for (const auto& word : phrase.words()) out += (out.empty() ? "" : " ") + word;
  return out;
}

// "ab" starts three words and completes nothing. "act" completes to itself although "action"
// follows, because it is a whole word, and "acti" completes because the next word, "actor", no
// longer matches.
TEST(RecoveryWords, CompletesOnlyUnambiguousPrefixes) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"ab", std::nullopt}, {"abl", "able"},  {"act", "act"},       {"acti", "action"},
      {"zo", "zoo"},        {"", std::nullopt}, {"  ", std::nullopt}, {"xq", std::nullopt},
      {" ABL\n", "able"},
  };
  for (const auto& [typed, expected] : cases) EXPECT_EQ(completeRecoveryWord(typed, kSmall), expected) << typed;
}

TEST(RecoveryWords, SuggestsShortRunsOnly) {
  using List = std::vector<std::string>;
  EXPECT_EQ(recoveryWordSuggestions("act", 3, kSmall), (List{"act", "action", "actor"}));
  // Three matches against a limit of 2 give an empty list, not the first two.
  EXPECT_EQ(recoveryWordSuggestions("act", 2, kSmall), List{});
  EXPECT_EQ(recoveryWordSuggestions("zoo", 3, kSmall), List{});
  EXPECT_EQ(recoveryWordSuggestions(" ZO ", 3, kSmall), List{"zoo"});
  EXPECT_EQ(recoveryWordSuggestions("", 3, kSmall), List{});
  // With a limit of 0 a single match is already too many.
  EXPECT_EQ(recoveryWordSuggestions("ab", 0, kSmall), List{});
  EXPECT_EQ(recoveryWordSuggestions("q", 3, kSmall), List{});
}

TEST(RecoveryWords, PrefixCheck) {
  EXPECT_TRUE(isRecoveryWordPrefix(" \t", kSmall));
  EXPECT_TRUE(isRecoveryWordPrefix("ACT", kSmall));
  EXPECT_FALSE(isRecoveryWordPrefix("xq", kSmall));
  // An empty prefix still needs a word to match, so an empty list gives false.
  EXPECT_FALSE(isRecoveryWordPrefix("", RecoveryWordList{}));
}

TEST(RecoveryEntropy, InvertsThePhraseWhateverTheSpacing) {
  for (const auto& entropy : {Bytes(16, 0), Bytes(16, 0xFF), Bytes{0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f,
                                                                    0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f}}) {
    auto phrase = phraseOf(entropy);
    auto back = recoveryEntropy(phrase, english());
    EXPECT_EQ(Bytes(back.view().begin(), back.view().end()), entropy);
  }
  const std::string plain = phraseOf(Bytes(16, 0));
  std::string messy = "  ";
  // Each space becomes a tab, a space and the three-byte ideographic space, so the split has to
  // treat mixed ASCII and Unicode white space as one run.
  for (char c : plain) messy += c == ' ' ? std::string("\t \xE3\x80\x80") : std::string(1, static_cast<char>(std::toupper(c)));
  // The phrase ends in a newline and a no-break space, which must not count as a thirteenth word.
  messy += "\n\xC2\xA0";
  auto back = recoveryEntropy(messy, english());
  EXPECT_EQ(Bytes(back.view().begin(), back.view().end()), Bytes(16, 0));
}

TEST(RecoveryEntropy, RefusesCountsWordsAndChecksums) {
  const std::string twelve = phraseOf(Bytes(16, 0));  // 11 x abandon, about
  const std::string eleven = twelve.substr(twelve.find(' ') + 1);
  expectValidation([&] { recoveryEntropy(eleven, english()); }, "NativeAccount", 410);
  expectValidation([&] { recoveryEntropy(twelve + " abandon", english()); }, "NativeAccount", 410);
  // The count is checked before any lookup.
  expectValidation([] { recoveryEntropy("xx yy", english()); }, "NativeAccount", 410);
  // "abandon" has seven letters, so substr(7) begins at the space after it. Only the first word
  // changes and the count stays 12, which lets the lookup be reached.
  expectFailure([&] { recoveryEntropy("abandonn" + twelve.substr(7), english()); },
                NativeFailure::Kind::invalidInput);
  // "about" as the last word carries checksum 3; "abandon" there carries 0.
  expectValidation([&] { recoveryEntropy(twelve.substr(0, twelve.rfind(' ')) + " abandon", english()); },
                   "NativeAccount", 420);
  // Punctuation is not stripped.
  expectFailure([&] { recoveryEntropy(twelve + ",", english()); }, NativeFailure::Kind::invalidInput);
}

TEST(RecoveryPhraseFault, SaysWhatIsWrongAndQuotesTypedWordsOnlyWhereShown) {
  const std::string twelve = phraseOf(Bytes(16, 0));  // 11 x abandon, about
  const std::string badChecksum = twelve.substr(0, twelve.rfind(' ')) + " abandon";
  struct Row {
    std::string phrase, shown, logged;
  };
  // An empty `logged` stands for the same text as `shown`. The escape byte in the last row becomes
  // "?", while the printable "[2Jy" after it stays.
  const Row rows[] = {
      {" \n ", "The recovery phrase is empty; it needs 12 words.", ""},
      {"abandon", "The recovery phrase has 1 word; it needs 12.", ""},
      {twelve.substr(twelve.find(' ') + 1), "The recovery phrase has 11 words; it needs 12.", ""},
      {twelve + " abandon", "The recovery phrase has 13 words; it needs 12.", ""},
      {badChecksum, "Check all 12 words and their order. This recovery phrase isn’t valid.", ""},
      {"Abandn" + twelve.substr(twelve.find(' ')), "“Abandn” isn’t a recovery phrase word. Check word 1 in your saved copy.",
       "This isn’t a recovery phrase word. Check word 1 in your saved copy."},
      // Every word outside the list is named; a control character is not
      // sent to the terminal.
      {"x\x1b[2Jy abandon abandon abandon abandon zz abandon abandon abandon abandon abandon abc",
       "“x?[2Jy”, “zz” and “abc” aren’t recovery phrase words. Check words 1, 6 and 12 in your saved copy.",
       "These aren’t recovery phrase words. Check words 1, 6 and 12 in your saved copy."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.phrase);
    const std::optional<RecoveryPhraseFault> fault = recoveryPhraseFault(row.phrase, english());
    ASSERT_TRUE(fault);
    EXPECT_EQ(std::string_view(fault->shown), row.shown);
    EXPECT_EQ(fault->logged, row.logged.empty() ? row.shown : row.logged);
  }
  // A valid phrase has no fault, matching what recoveryEntropy accepts.
  EXPECT_FALSE(recoveryPhraseFault(twelve, english()));
}

}  // namespace
}  // namespace riduve

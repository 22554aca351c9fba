#include "app/onboarding/recovery_phrase_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shared/foundation/native_mnemonic.h"

namespace riduve {
namespace {

const RecoveryWordList& inputWordList() {
  static const RecoveryWordList list = NativeMnemonic::wordList(NativeMnemonic::bundledWordListResource());
  return list;
}

const std::string kTypedPhrase =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

std::vector<std::string> phraseWords() {
  std::vector<std::string> words;
  for (const auto piece : recoveryPhraseWords(kTypedPhrase)) words.emplace_back(piece);
  return words;
}

TEST(RecoveryPhraseInputTest, AWholePhrasePastedIntoAnyFieldFillsAllOfThem) {
  for (const std::string& pasted : {kTypedPhrase, "  " + kTypedPhrase + "\n",
                                    std::string("legal\twinner thank\nyear wave  "
                                                "sausage worth useful legal winner "
                                                "thank yellow")}) {
    RecoveryPhraseInput input;
    input.unknownWords = {3, 7};
    input.setWord(pasted, 7);
    EXPECT_EQ(input.words, phraseWords());
    EXPECT_TRUE(input.unknownWords.empty());
  }
}

TEST(RecoveryPhraseInputTest, AnythingButTwelveWordsGoesIntoTheOneField) {
  const std::string eleven = "legal winner thank year wave sausage worth useful legal winner thank";
  const std::string thirteen = kTypedPhrase + " abandon";
  for (const std::string& text : {eleven, thirteen, std::string("two words"), std::string("tha")}) {
    RecoveryPhraseInput input;
    input.unknownWords = {4};
    input.setWord(text, 4);
    EXPECT_EQ(input.words[4], text);
    EXPECT_EQ(std::count(input.words.begin(), input.words.end(), ""), 11);
    EXPECT_TRUE(input.unknownWords.empty());
  }
}

// The backup check asks three words: a whole phrase pasted into one of
// them is that field's text, and the fields stay three.
TEST(RecoveryPhraseInputTest, FewerFieldsTakeAPastedPhraseAsOneFieldsText) {
  RecoveryPhraseInput input(3);
  input.setWord(kTypedPhrase, 1);
  EXPECT_EQ(input.words, (std::vector<std::string>{"", kTypedPhrase, ""}));
}

TEST(RecoveryPhraseInputTest, OutOfRangeOrUnchangedTextChangesNothing) {
  RecoveryPhraseInput input;
  input.words[2] = "abc";
  input.unknownWords = {2};
  const RecoveryPhraseInput before = input;
  for (const int index : {-1, 12, 100}) input.setWord(kTypedPhrase, index);
  input.setWord("abc", 2);
  EXPECT_EQ(input.words, before.words);
  EXPECT_EQ(input.unknownWords, before.unknownWords);
  input.completeWord(12, inputWordList());
  input.completeWord(-1, inputWordList());
  EXPECT_EQ(input.words, before.words);
}

TEST(RecoveryPhraseInputTest, LeavingAFieldCompletesAUniquePrefixAndMarksNonWords) {
  struct Row {
    std::string typed;
    std::string after;
    bool marked;
  };
  const std::vector<Row> rows{
      {"abando", "abandon", false},   // one word begins so
      {" ZOO\n", "zoo", false},       // trimmed and lower-cased; the last word
      {"tha", "tha", false},          // thank, that: ambiguous, left as typed
      {"", "", false},                // empty: not marked
      {"xyz", "xyz", true},           // no word begins so
      {"ｌｅｇａｌ", "ｌｅｇａｌ", true},  // full-width letters are not list letters
      {"legаl", "legаl", true},       // a Cyrillic а
      {"leg", "leg", false},          // a word that is also a prefix (legal, legend)
  };
  for (const Row& row : rows) {
    RecoveryPhraseInput input;
    input.words[5] = row.typed;
    input.completeWord(5, inputWordList());
    EXPECT_EQ(input.words[5], row.after) << row.typed;
    EXPECT_EQ(input.unknownWords.contains(5), row.marked) << row.typed;
  }
}

}  // namespace
}  // namespace riduve

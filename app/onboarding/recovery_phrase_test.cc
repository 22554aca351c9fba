/*
 * Tests the path from typed fields to one phrase: what normalized accepts and completes, and which
 * failure each kind of bad input ends in. It also covers the check that every field holds
 * something, and the wording of the sign-out loss warning. The phrase tests start from the same
 * twelve words, held once as joined text and once as fields, and change single fields of a fresh
 * copy.
 */
#include "app/onboarding/recovery_phrase.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/onboarding/sign_out_texts.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_mnemonic.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using riduve::testing::expectFailure;
using riduve::testing::expectValidation;
using FailureKind = NativeFailure::Kind;

// Built on the first call and shared by the tests after that, so the bundled list is loaded once.
const RecoveryWordList& wordList() {
  static const RecoveryWordList list = NativeMnemonic::wordList(NativeMnemonic::bundledWordListResource());
  return list;
}

const std::string kPhrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";

// The words of kPhrase in the same order; the two must change together, since the first test
// compares them.
std::vector<std::string> fields() {
  return {"legal", "winner", "thank", "year", "wave", "sausage", "worth", "useful", "legal", "winner", "thank",
          "yellow"};
}

TEST(RecoveryPhraseTest, TypedFieldsBecomeOnePhrase) {
  EXPECT_EQ(RecoveryPhrase::normalized(fields(), wordList()), kPhrase);
  std::vector<std::string> typed = fields();
  typed[0] = " LEGAL\n";
  typed[3] = "Yea";   // a prefix of "year" alone
  typed[11] = "yel";  // a unique prefix
  typed[5] = "sausage ";
  EXPECT_EQ(RecoveryPhrase::normalized(typed, wordList()), kPhrase);
}

TEST(RecoveryPhraseTest, BadPhrasesAreRefusedWithTheirFailure) {
  using Edit = std::function<void(std::vector<std::string>&)>;
  // Returns an edit that puts `text` into field `i`. Both are captured by value because the edit
  // runs after this call has returned.
  const auto field = [](std::size_t i, std::string text) {
    return [i, text](std::vector<std::string>& f) { f[i] = text; };
  };
  struct Row {
    std::string name;
    Edit edit;
    FailureKind kind;
    // Compared for validation rows alone. The invalidInput rows hold 0 as a filler, since their
    // branch checks just the kind.
    unsigned line;
  };
  // The NUL row passes the length 6, as a plain literal would end at "leg". The zero-width row
  // splits its literal because "al" directly after \x8B would have its "a" read as another hex
  // digit.
  const std::vector<Row> rows{
      {"eleven words", [](std::vector<std::string>& f) { f.pop_back(); }, FailureKind::validation, 410},
      {"thirteen words", [](std::vector<std::string>& f) { f.push_back("abandon"); }, FailureKind::validation, 410},
      {"an empty field", field(4, " "), FailureKind::validation, RecoveryPhrase::kFieldWord},
      {"two words in one field", field(4, "wave sausage"), FailureKind::validation, RecoveryPhrase::kFieldWord},
      {"swapped words",
       [](std::vector<std::string>& f) { std::swap(f[0], f[3]); }, FailureKind::validation, 420},
      {"a Cyrillic letter", field(0, "legаl"), FailureKind::invalidInput, 0},
      {"full-width letters", field(0, "ｌｅｇａｌ"), FailureKind::invalidInput, 0},
      {"a Kelvin sign", field(11, "yellow\xE2\x84\xAA"), FailureKind::invalidInput, 0},
      {"a NUL", field(0, std::string("leg\0al", 6)), FailureKind::invalidInput, 0},
      {"a zero-width space", field(0, "leg\xE2\x80\x8B" "al"), FailureKind::invalidInput, 0},
  };
  for (const Row& row : rows) {
    std::vector<std::string> typed = fields();
    row.edit(typed);
    if (row.kind == FailureKind::validation) {
      // normalized raises kFieldWord itself, under its own unit, before the phrase is complete.
      // The other validation rows fail later, in recoveryEntropy, whose failures carry the unit
      // "NativeAccount".
      const std::string unit = row.line == RecoveryPhrase::kFieldWord ? "AccountSetup" : "NativeAccount";
      expectValidation([&] { RecoveryPhrase::normalized(typed, wordList()); }, unit, row.line);
    } else {
      expectFailure([&] { RecoveryPhrase::normalized(typed, wordList()); }, row.kind);
    }
  }
}

// No fields give true because the loop finds nothing empty. "a b" passes too: two words in one
// field are refused by normalized, not here. The last case ends in a no-break space (C2 A0), which
// counts as white space.
TEST(RecoveryPhraseTest, EveryFieldMustHoldSomething) {
  EXPECT_TRUE(RecoveryPhrase::allWordsFilled({}));
  EXPECT_TRUE(RecoveryPhrase::allWordsFilled(fields()));
  EXPECT_TRUE(RecoveryPhrase::allWordsFilled({"a b", "x"}));
  EXPECT_FALSE(RecoveryPhrase::allWordsFilled({"a", ""}));
  EXPECT_FALSE(RecoveryPhrase::allWordsFilled({"a", " \n\t\xC2\xA0"}));
}

// One change takes the singular, 7 the plural with its number, and 0 drops the number, so the
// sentence reads "so unsynced changes can’t be uploaded".
TEST(SignOutTextTest, TheLossWarningCountsPendingChanges) {
  const std::string head = "Your account was deleted or this computer’s access was removed, so ";
  const std::string tail = " can’t be uploaded and will be lost.";
  EXPECT_EQ(unsyncedLossWarning(1), head + "1 unsynced change" + tail);
  EXPECT_EQ(unsyncedLossWarning(0), head + "unsynced changes" + tail);
  EXPECT_EQ(unsyncedLossWarning(7), head + "7 unsynced changes" + tail);
}

}  // namespace
}  // namespace riduve

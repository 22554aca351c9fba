/*
 * Tests the statement writer and both readers, mostly through raw input text paired with the
 * expected failure. Each refusal case fixes which check answers first, since an input can break
 * several rules at once. The in-place reader is tested against the general one: on the same input
 * it must give the same elements, the same failure, or nothing.
 */
#include "shared/foundation/canonical_statement.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shared/foundation/json_reader.h"
#include "shared/foundation/test_support.h"

namespace riduve::NativeProfile {
namespace {

using riduve::testing::expectFailure;
using riduve::testing::expectValidation;
using Kind = NativeFailure::Kind;

TEST(Statement, WritesTheCanonicalForm) {
  EXPECT_EQ(statement("riduve-account-v1", "device", {"ab", "a/b", "q\"\\"}),
            R"(["riduve-account-v1","https://riduve.invalid","device","ab","a/b","q\"\\"])");
  // Control bytes never occur in statements; should one be given, it takes
  // the one fixed escape form.
  EXPECT_EQ(canonicalArray({"a\nb"}), R"(["a\u000ab"])");
}

TEST(Statement, ParsesWhatItWrites) {
  auto bytes = statement("riduve-transfer-v1", "payload", {"x/y", "", "12"});
  // Six elements are asked for: label, origin and purpose plus three fields. The empty field
  // counts as one and must come back as an empty string.
  auto elements = parseStatement(bytes, "riduve-transfer-v1", "payload", 6, 4096);
  EXPECT_EQ(elements, (std::vector<std::string>{"riduve-transfer-v1", "https://riduve.invalid",
                                                "payload", "x/y", "", "12"}));
}

struct StatementRefusal {
  const char* name;
  std::string input;
  std::size_t maxBytes;
  Kind kind;
  unsigned line;  // for validation
};

TEST(Statement, RefusesInTheOrderOfItsChecks) {
  const std::string origin = "https://riduve.invalid";
  // Read with label L, purpose P and a count of 4, this text is accepted; many cases below differ
  // from it in a single point.
  const std::string valid = R"(["L","https://riduve.invalid","P","a/b"])";
  std::vector<StatementRefusal> cases = {
      // Byte checks (line 110) come before everything, even JSON errors.
      {"empty", "", 100, Kind::validation, 110},
      {"over the cap", valid, valid.size() - 1, Kind::validation, 110},
      {"over the cap and not JSON", std::string(200, '{'), 100, Kind::validation, 110},
      {"line feed", R"(["L",)" "\n" R"("https://riduve.invalid","P","a"])", 100, Kind::validation, 110},
      {"byte above 0x7E", "[\"L\",\"" + origin + "\",\"P\",\"\xC3\xA9\"]", 100, Kind::validation, 110},
      {"DEL byte", "[\"L\",\"" + origin + "\",\"P\",\"\x7F\"]", 100, Kind::validation, 110},
      // Shape (invalidInput) before count and content (line 112).
      {"object", R"({"a":"b"})", 100, Kind::invalidInput, 0},
      {"number element", R"(["a",5,"b"])", 100, Kind::invalidInput, 0},
      {"null element", R"(["L",null,"P","x"])", 100, Kind::invalidInput, 0},
      {"nested array", R"(["L",["x"],"P","x"])", 100, Kind::invalidInput, 0},
      {"one element fewer", R"(["L","https://riduve.invalid","P"])", 100, Kind::validation, 112},
      {"one element more", R"(["L","https://riduve.invalid","P","a/b","c"])", 100, Kind::validation, 112},
      {"other label", R"(["l","https://riduve.invalid","P","a/b"])", 100, Kind::validation, 112},
      {"local origin", R"(["L","http://127.0.0.1:8793","P","a/b"])", 100, Kind::validation, 112},
      {"other purpose", R"(["L","https://riduve.invalid","p","a/b"])", 100, Kind::validation, 112},
      // Same array, other bytes: only the re-serialisation catches these.
      {"space after comma", R"(["L", "https://riduve.invalid","P","a/b"])", 100, Kind::validation, 112},
      {"escaped solidus", R"(["L","https:\/\/riduve.invalid","P","a\/b"])", 100, Kind::validation, 112},
      {"unicode escape", R"(["L","https://riduve.invalid","P","a\u002fb"])", 100, Kind::validation, 112},
      {"leading space", R"( ["L","https://riduve.invalid","P","a/b"])", 100, Kind::validation, 112},
      {"upper-case control escape", R"(["L","https://riduve.invalid","P","a\u000Ab"])", 100, Kind::validation, 112},
      {"short escape", R"(["L","https://riduve.invalid","P","a\nb"])", 100, Kind::validation, 112},
      {"empty array", "[]", 100, Kind::validation, 112},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The other arguments stay fixed, so a case's outcome depends on its text and its cap alone.
    auto action = [&] { parseStatement(c.input, "L", "P", 4, c.maxBytes); };
    if (c.kind == Kind::validation) {
      expectValidation(action, "NativeProfile", c.line);
    } else {
      // Other kinds are compared without a line, which is why their cases hold 0.
      expectFailure(action, c.kind);
    }
  }
  // The cap is inclusive: the same text that fails at size() - 1 passes at exactly size().
  EXPECT_EQ(parseStatement(valid, "L", "P", 4, valid.size()).size(), 4u);
}

TEST(Statement, ReadsEscapesOnlyInTheWritersForm) {
  auto bytes = canonicalArray({"L", "https://riduve.invalid", "P", "q\"\\/\x01"});
  EXPECT_EQ(bytes, R"(["L","https://riduve.invalid","P","q\"\\/\u0001"])");
  EXPECT_EQ(parseStatement(bytes, "L", "P", 4, 100)[3], "q\"\\/\x01");
}

TEST(Statement, SyntaxErrorsAreTheJsonReadersOwn) {
  // A number too large to hold is the reader's error too, not the library's.
  for (std::string input : {R"(["L","x")", R"("L")", "5", R"([L])", R"(["L",170e2771586])"}) {
    // The JSON reader throws before label and count are compared, so the values passed for those
    // play no part.
    EXPECT_THROW(parseStatement(input, "L", "P", 3, 100), JsonReadError) << input;
  }
}

// A statement that carries a secret is read in place: its elements are
// views into the caller's bytes, never copies, and every input gets the
// general reader's answer (read in place, or left to the general reader).
TEST(Statement, ReadsASecretStatementInPlaceWithTheGeneralReadersAnswers) {
  const std::string good = statement("L", "P", {"ab", "", "x/y"});
  auto views = statementInPlace(good, "L", "P", 6, 100);
  ASSERT_TRUE(views);
  EXPECT_EQ(std::vector<std::string>(views->begin(), views->end()), parseStatement(good, "L", "P", 6, 100));
  for (std::string_view view : *views) {
    // Pointers inside the range of `good` show that nothing was copied; the empty field's view
    // must lie there too.
    EXPECT_TRUE(view.data() >= good.data() && view.data() + view.size() <= good.data() + good.size());
  }

  const std::string withEscape = statement("L", "P", {"a\"b", "", "x"});
  const std::string longer = statement("L", "P", {"a", "b", "c", "d"});
  // Six elements as asked, so the purpose alone is wrong; `longer` has seven and fails on the
  // count.
  const std::string wrongPurpose = statement("L", "Q", {"a", "b", "c"});
  // These reach different ways out of the in-place reader: some are refused by both readers with
  // one failure, others, such as the escape or the space after a comma, make it return nothing.
  for (const std::string& input :
       {withEscape, std::string(R"(["L", "https://riduve.invalid"])"), std::string("[\"L\"]"), longer, wrongPurpose,
        std::string(R"(["L","https://riduve.invalid","P","a""])"), std::string("[\"\xC3\xA9\"]"),
        std::string(R"([""])"), std::string(R"(["])"), std::string(200, 'x')}) {
    SCOPED_TRACE(input);
    std::optional<std::vector<std::string_view>> inPlace;
    std::string inPlaceFailure;
    try {
      inPlace = statementInPlace(input, "L", "P", 6, 100);
    } catch (const NativeFailure& failure) {
      inPlaceFailure = failure.what();
    }
    std::optional<std::vector<std::string>> general;
    std::string generalFailure;
    try {
      general = parseStatement(input, "L", "P", 6, 100);
    } catch (const NativeFailure& failure) {
      generalFailure = failure.what();
    } catch (const JsonReadError&) {
      // A mark of its own, so an in-place failure paired with a JSON error here shows up as a
      // mismatch.
      generalFailure = "JSON";
    }
    if (inPlace) {
      ASSERT_TRUE(general);
      EXPECT_EQ(std::vector<std::string>(inPlace->begin(), inPlace->end()), *general);
    } else if (!inPlaceFailure.empty()) {
      // When neither branch applies, the in-place reader returned nothing and threw nothing, so
      // nothing is asked of the general answer.
      EXPECT_EQ(inPlaceFailure, generalFailure);
    }
  }
}

}  // namespace
}  // namespace riduve::NativeProfile

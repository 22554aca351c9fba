#include "shared/foundation/json_secrets.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/foundation/json_reader.h"

namespace riduve {
namespace {

// Members kept out of the parser come back where the parser would have put
// them: the value read is the plain parser's, whatever the text's layout,
// nesting or repeated names.
TEST(JsonSecrets, ShelteredMembersReadAsThePlainParserReadsThem) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"in objects within an array", R"({"a":[{"secret":"QUJD"},{"x":1,"secret":"REVG"}],"body":"Ym9keQ=="})"},
      {"in arrays within arrays", R"({"a":[[{"secret":"QUE="}],[],[{"secret":"QkI="},{"secret":"Q0M="}]]})"},
      {"spaced out", "{ \"a\" : [ { \"secret\" : \"QUJD\" } ,\n { \"secret\" : \"REVG\" } ] }"},
      {"replaced by a later string", R"({"secret":"QUJD","secret":"REVG"})"},
      {"replaced by a later number", R"({"secret":"QUJD","secret":5})"},
      {"under a parent replaced later", R"({"p":[{"secret":"QUJD"}],"p":[{"x":1},{"secret":"REVG"}]})"},
      {"with escapes", R"({"secret":"a\/b\u0041\n"})"},
      {"beyond ASCII, left to the parser", "{\"secret\":\"\xc3\xa9\"}"},
      {"empty", R"({"secret":""})"},
      {"holding an object", R"({"secret":{"secret":"QUJD"}})"},
      {"under an escaped name", R"({"sec\u0072et":"QUJD"})"},
      {"as an array element, not a member", R"({"list":["secret","QUJD"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    crypto::SecretText text(c.text);
    JsonSecrets secrets;
    secrets.shelter({"secret", "body"});
    const WipedJson read = readJson(text, secrets);
    EXPECT_EQ(*read, readJson(c.text));
  }

  // The text the parser saw held none of them.
  crypto::SecretText text(R"({"a":[{"secret":"QUJD"}],"body":"Ym9keQ=="})");
  JsonSecrets secrets;
  secrets.shelter({"secret", "body"});
  (void)readJson(text, secrets);
  EXPECT_EQ(std::string_view(text).find("QUJD"), std::string_view::npos);
  EXPECT_EQ(std::string_view(text).find("Ym9keQ"), std::string_view::npos);
}

}  // namespace
}  // namespace riduve

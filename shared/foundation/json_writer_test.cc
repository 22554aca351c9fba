/*
 * Compares the writers' output with literal bytes, covering escapes, number forms and key order.
 */
#include "shared/foundation/json_writer.h"

#include <gtest/gtest.h>

#include "shared/foundation/native_failure.h"

namespace riduve {
namespace {

TEST(JsonWriter, CanonicalAndPlatformFormsAreExact) {
  auto value = nlohmann::ordered_json::parse(
      R"({"z":"a/b","a":[1,-2,18446744073709551615,true,null],"m":"\u00e9\"\\\n\u0001","f":{"y":0.5,"x":2.0}})");
  EXPECT_EQ(canonicalJson(value),
            "{\"z\":\"a/b\",\"a\":[1,-2,18446744073709551615,true,null],"
            "\"m\":\"\xC3\xA9\\\"\\\\\\u000a\\u0001\",\"f\":{\"y\":0.5,\"x\":2}}");
  EXPECT_EQ(platformJson(value, JsonKeyOrder::asGiven),
            "{\"z\":\"a\\/b\",\"a\":[1,-2,18446744073709551615,true,null],"
            "\"m\":\"\xC3\xA9\\\"\\\\\\n\\u0001\",\"f\":{\"y\":0.5,\"x\":2}}");
  EXPECT_EQ(platformJson(value, JsonKeyOrder::sorted),
            "{\"a\":[1,-2,18446744073709551615,true,null],\"f\":{\"x\":2,\"y\":0.5},"
            "\"m\":\"\xC3\xA9\\\"\\\\\\n\\u0001\",\"z\":\"a\\/b\"}");
}

TEST(JsonWriter, NumbersUseExactOrShortestForms) {
  EXPECT_EQ(canonicalJson(nlohmann::json(0.1)), "0.1");
  EXPECT_EQ(canonicalJson(nlohmann::json(787000000.25)), "787000000.25");
  EXPECT_EQ(canonicalJson(nlohmann::json(-3.0)), "-3");
  EXPECT_EQ(canonicalJson(nlohmann::json(1e300)), "1e+300");
  EXPECT_THROW(canonicalJson(nlohmann::json(std::nan(""))), NativeFailure);
}

TEST(JsonWriter, SortsKeysByTheirBytes) {
  // The first bytes are 0x62, 0x42, 0xC3 and 0x61, so the expected order is B, a, b, é; comparing
  // signed bytes would put é first.
  nlohmann::ordered_json value = {{"b", 1}, {"B", 2}, {"\xC3\xA9", 3}, {"a", 4}};
  EXPECT_EQ(platformJson(value, JsonKeyOrder::sorted), "{\"B\":2,\"a\":4,\"b\":1,\"\xC3\xA9\":3}");
}

}  // namespace
}  // namespace riduve

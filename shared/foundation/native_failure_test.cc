/*
 * Pins the texts and values that the two failure classes show to callers. The storage failure
 * tests take words through the lookup, the JSON form and the hash, and feed in near misses, such
 * as a capital letter or a trailing space, to show that matching is exact.
 */
#include "shared/foundation/native_failure.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unordered_set>

namespace riduve {
namespace {

TEST(NativeFailure, ValidationCarriesItsCheckLocation) {
  try {
    throw NativeFailure::validation("NativeEndpoint", 90);
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.kind(), NativeFailure::Kind::validation);
    EXPECT_EQ(failure.unit(), "NativeEndpoint");
    EXPECT_EQ(failure.line(), 90u);
    EXPECT_STREQ(failure.what(), "validation (NativeEndpoint, 90)");
  }
  // Without a check location the text is the kind name alone.
  auto plain = NativeFailure::unavailable();
  EXPECT_EQ(plain.kind(), NativeFailure::Kind::unavailable);
  EXPECT_TRUE(plain.unit().empty());
  EXPECT_STREQ(plain.what(), "unavailable");
}

TEST(NativeStorageFailure, RawValuesAreExactAndRoundTrip) {
  for (auto word : {"capacity", "busy", "maintenance", "authentication", "uncertain", "transport"}) {
    auto failure = NativeStorageFailure::fromRawValue(word);
    ASSERT_TRUE(failure) << word;
    EXPECT_EQ(failure->rawValue(), word);
    // The failure encodes as a plain JSON string, not as an object.
    EXPECT_EQ(nlohmann::json(*failure), nlohmann::json(word));
  }
  for (auto word : {"Transport", "timeout", "", "busy "}) {
    EXPECT_FALSE(NativeStorageFailure::fromRawValue(word)) << word;
  }
}

TEST(NativeStorageFailure, JsonDecodingAcceptsOnlyTheRawWords) {
  EXPECT_EQ(nlohmann::json("transport").get<NativeStorageFailure>(),
            NativeStorageFailure(NativeStorageFailure::Case::transport));
  // The serializer is a template over the JSON type, so ordered_json works like json.
  nlohmann::ordered_json ordered = NativeStorageFailure(NativeStorageFailure::Case::busy);
  EXPECT_EQ(ordered.dump(), R"("busy")");
  // The first two are strings and fail at the word lookup; the other three fail earlier, at the
  // is_string test, even the array that holds a valid word.
  for (auto text : {R"("Transport")", R"("timeout")", "1", "null", R"(["busy"])"}) {
    try {
      (void)nlohmann::json::parse(text).get<NativeStorageFailure>();
      ADD_FAILURE() << text;
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(failure.kind(), NativeFailure::Kind::invalidInput) << text;
    }
  }
}

TEST(NativeStorageFailure, EqualityAndHashFollowTheRawText) {
  NativeStorageFailure busy(NativeStorageFailure::Case::busy);
  EXPECT_EQ(busy, *NativeStorageFailure::fromRawValue("busy"));
  EXPECT_NE(busy, NativeStorageFailure(NativeStorageFailure::Case::capacity));
  EXPECT_EQ(std::hash<NativeStorageFailure>{}(busy), std::hash<std::string_view>{}("busy"));
  // The second busy has the same hash and compares equal, so the set drops it.
  std::unordered_set<NativeStorageFailure> set{busy, busy};
  EXPECT_EQ(set.size(), 1u);
}

}  // namespace
}  // namespace riduve

/*
 * Checks the nesting bound of readJson on both sides of its edge, 256 levels read and 257 refused,
 * and how brackets are counted around strings and stray closers.
 */
#include "shared/foundation/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace riduve {
namespace {

// Depth 2 with square brackets gives [[]]; depth 0 gives an empty text.
std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonReader, RefusesNestingDeeperThanTheBoundBeforeParsing) {
  const struct {
    const char* name;
    std::string text;
    bool refused;
  } cases[] = {
      {"arrays at the bound", nested(kMaxJsonDepth, '[', ']'), false},
      {"arrays one past the bound", nested(kMaxJsonDepth + 1, '[', ']'), true},
      {"20,000 arrays", nested(20'000, '[', ']'), true},
      {"20,000 unclosed arrays", std::string(20'000, '['), true},
      {"objects one past the bound",
       [] {
         std::string text;
         // Counting from 0 through kMaxJsonDepth opens 257 objects, matched by the 257 closing
         // braces after the 1.
         for (std::size_t i = 0; i <= kMaxJsonDepth; ++i) text += "{\"a\":";
         return text + "1" + std::string(kMaxJsonDepth + 1, '}');
       }(),
       true},
      {"brackets inside strings do not count", "[\"" + std::string(20'000, '[') + "\\\"{\"]", false},
      {"closing brackets do not let depth go below zero", "]]]]" + nested(kMaxJsonDepth + 1, '[', ']'), true},
  };
  for (const auto& c : cases) {
    // Names the case in any failure reported from this pass of the loop.
    SCOPED_TRACE(c.name);
    if (c.refused) {
      EXPECT_THROW(readJson(c.text), JsonReadError);
    } else {
      EXPECT_NO_THROW(readJson(c.text));
    }
  }
}

}  // namespace
}  // namespace riduve

/*
 * Runs volumeName over a table of bundle contents, one row per rule for accepting or rejecting the
 * volume's own name and for the fallbacks after it.
 */
#include "shared/fs/volume_name.h"

#include <gtest/gtest.h>

namespace riduve {
namespace {

std::string repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(VolumeName, TheBundlesNameWhenUsableElseTheInstallationsElseRiduve) {
  // Three emoji of 4 bytes joined by two joiners of 3 make 18 bytes, so 64 of them are 1152 bytes
  // and pass only if clusters are counted.
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // one character
  struct Case {
    std::string what;
    nlohmann::json values;
    std::string expected;
  };
  // Rows with the installation name "I" show a rejected volume name by that fallback; without it
  // the result is "Riduve".
  const Case cases[] = {
      {"64 characters", {{"RiduveVolumeName", repeat("a", 64)}, {"RiduveInstallationName", "I"}}, repeat("a", 64)},
      {"64 multi-byte characters", {{"RiduveVolumeName", repeat(family, 64)}}, repeat(family, 64)},
      {"65 characters", {{"RiduveVolumeName", repeat("a", 65)}, {"RiduveInstallationName", "I"}}, "I"},
      {"slash", {{"RiduveVolumeName", "a/b"}, {"RiduveInstallationName", "I"}}, "I"},
      {"colon", {{"RiduveVolumeName", "a:b"}, {"RiduveInstallationName", "I"}}, "I"},
      {"control character", {{"RiduveVolumeName", std::string("a\nb")}, {"RiduveInstallationName", "I"}}, "I"},
      {"not text", {{"RiduveVolumeName", 5}, {"RiduveInstallationName", "I"}}, "I"},
      {"empty", {{"RiduveVolumeName", ""}}, "Riduve"},
      {"neither", nlohmann::json::object(), "Riduve"},
  };
  for (const Case& c : cases) EXPECT_EQ(volumeName(Bundle(c.values, "/")), c.expected) << c.what;
}

}  // namespace
}  // namespace riduve

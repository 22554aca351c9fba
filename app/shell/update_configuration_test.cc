/*
 * Starts from one set of bundle values that is accepted and changes a single thing at a time,
 * expecting each change to leave no configuration. Because the unchanged values are shown to pass
 * first, a refusal in the table can be put down to the one change its row makes.
 */
#include "app/shell/update_configuration.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shared/foundation/base64.h"

namespace riduve {
namespace {

// Returns a new object on each call, so callers may edit theirs freely. The key is the Base64 of
// 32 bytes, the one length that is accepted.
nlohmann::json releaseInfo() {
  return {{"RiduveUpdatesEnabled", "YES"},
          {"RiduveServiceEnvironment", "production"},
          {"RiduveBuildConfiguration", "Release"},
          {"RiduveUpdateFeedURL", "https://updates.riduve.invalid/appcast.xml"},
          {"RiduveUpdatePublicKey", base64Encode(crypto::Bytes(32, 7))}};
}

TEST(RiduveUpdateConfiguration, OnlyASafeReleaseBuildHasUpdates) {
  const std::optional<std::string> release = "app.riduve.Riduve";
  const auto configured = RiduveUpdateConfiguration::make(releaseInfo(), release);
  ASSERT_TRUE(configured.has_value());
  EXPECT_EQ(configured->feed, "https://updates.riduve.invalid/appcast.xml");
  // The bare service domain is a valid host too, without any subdomain in front.
  EXPECT_TRUE(RiduveUpdateConfiguration::make(
      [] {
        auto info = releaseInfo();
        info["RiduveUpdateFeedURL"] = "https://riduve.invalid/feed";
        return info;
      }(),
      release));

  // One row: a label for failure output, an edit of the accepted values, and the identifier to
  // pass. Rows that leave the identifier out get the release one, so only their edit can cause the
  // refusal.
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> change;
    std::optional<std::string> identifier = "app.riduve.Riduve";
  };
  // Captures the key pointer and the value by copy, since the returned function runs long after
  // this call has ended. The keys are string literals, so the pointer stays valid.
  auto set = [](const char* key, nlohmann::json value) {
    return [key, value](nlohmann::json& info) { info[key] = value; };
  };
  // The rows cover each check in turn: the switch, the identifier, the environment, the build
  // kind, the feed and the key. Key lengths of 31 and 33 bytes sit on either side of the accepted
  // 32.
  const std::vector<Case> cases = {
      {"updates not enabled", [](nlohmann::json& info) { info.erase("RiduveUpdatesEnabled"); }},
      {"a Boolean YES", set("RiduveUpdatesEnabled", true)},
      {"lower-case yes", set("RiduveUpdatesEnabled", "yes")},
      {"the development identifier", [](nlohmann::json&) {}, "app.riduve.Riduve.dev"},
      {"no identifier", [](nlohmann::json&) {}, std::nullopt},
      {"a local service", set("RiduveServiceEnvironment", "local")},
      {"a Debug build", set("RiduveBuildConfiguration", "Debug")},
      {"plain http", set("RiduveUpdateFeedURL", "http://updates.riduve.invalid/appcast.xml")},
      {"upper-case scheme", set("RiduveUpdateFeedURL", "HTTPS://updates.riduve.invalid/appcast.xml")},
      {"a foreign host", set("RiduveUpdateFeedURL", "https://updates.example.org/appcast.xml")},
      {"a host only ending in the domain", set("RiduveUpdateFeedURL", "https://evilriduve.invalid/appcast.xml")},
      {"a port", set("RiduveUpdateFeedURL", "https://updates.riduve.invalid:8443/appcast.xml")},
      {"a query", set("RiduveUpdateFeedURL", "https://updates.riduve.invalid/appcast.xml?beta=1")},
      {"a fragment", set("RiduveUpdateFeedURL", "https://updates.riduve.invalid/appcast.xml#x")},
      {"a user", set("RiduveUpdateFeedURL", "https://me@updates.riduve.invalid/appcast.xml")},
      {"a user and password", set("RiduveUpdateFeedURL", "https://me:pw@updates.riduve.invalid/appcast.xml")},
      {"a blank", set("RiduveUpdateFeedURL", "https://updates.riduve.invalid/app cast.xml")},
      {"a line break", set("RiduveUpdateFeedURL", "https://updates.riduve.invalid/appcast.xml\n")},
      {"a feed that is not text", set("RiduveUpdateFeedURL", 1)},
      {"a 31-byte key", set("RiduveUpdatePublicKey", base64Encode(crypto::Bytes(31, 7)))},
      {"a 33-byte key", set("RiduveUpdatePublicKey", base64Encode(crypto::Bytes(33, 7)))},
      {"a key with a line break", set("RiduveUpdatePublicKey", base64Encode(crypto::Bytes(32, 7)) + "\n")},
      {"the placeholder key", set("RiduveUpdatePublicKey", "none")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for every row keeps one row's edit from reaching the next and hiding which
    // check refused it.
    nlohmann::json info = releaseInfo();
    c.change(info);
    EXPECT_FALSE(RiduveUpdateConfiguration::make(info, c.identifier).has_value());
  }
  // An empty object already fails at the first lookup, even with the release identifier.
  EXPECT_FALSE(RiduveUpdateConfiguration::make(nlohmann::json::object(), release).has_value());
}

}  // namespace
}  // namespace riduve

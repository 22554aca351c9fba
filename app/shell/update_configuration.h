// Whether this build has software updates at all. Updates exist only in the
// release application's production Release build whose bundle turns them on
// and names a safe feed and signing key; every other build has no update
// controller and says "Updates are unavailable in this build.".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace riduve {

struct RiduveUpdateConfiguration {
  // The bundle keys of the feed and of its signing key.
  static constexpr std::string_view kFeedKey = "RiduveUpdateFeedURL";
  static constexpr std::string_view kPublicKeyKey = "RiduveUpdatePublicKey";
  // The release application and the product's service domain, which the
  // feed's host must be or end in (after a full stop).
  static constexpr std::string_view kReleaseBundleIdentifier = "app.riduve.Riduve";
  static constexpr std::string_view kServiceDomain = "riduve.invalid";

  std::string feed;
  std::string publicKey;

  // The configuration of a bundle with these values, or nothing unless, in
  // this order: "RiduveUpdatesEnabled" is the text "YES"; the identifier is
  // the release application's; "RiduveServiceEnvironment" is "production";
  // "RiduveBuildConfiguration" is "Release"; the feed is an https URL
  // without blanks on the service domain with no user, password, port,
  // query or fragment; the key is strict Base64 of exactly 32 bytes. Values
  // that are not text fail.
  static std::optional<RiduveUpdateConfiguration> make(const nlohmann::json& info,
                                                       const std::optional<std::string>& bundleIdentifier);
};

}  // namespace riduve

/*
 * Decides from a bundle's JSON values and its identifier whether updates are configured, through a
 * chain of checks that ends at the first failure. Each value arrives as an optional, so a missing
 * or non-text one equals no expected text.
 */
#include "app/shell/update_configuration.h"

#include "platform/http/url.h"
#include "shared/foundation/base64.h"

namespace riduve {
namespace {

std::optional<std::string> textOf(const nlohmann::json& info, std::string_view key) {
  if (!info.is_object()) return std::nullopt;
  const auto found = info.find(key);
  if (found == info.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool onServiceDomain(const std::string& host) {
  const std::string_view domain = RiduveUpdateConfiguration::kServiceDomain;
  if (host == domain) return true;
  // "evilriduve.invalid" has 18 characters and ends in the 14-character domain, but index 18 - 14
  // - 1 = 3 holds "l", not a full stop, so it fails.
  return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

std::optional<RiduveUpdateConfiguration> RiduveUpdateConfiguration::make(
    const nlohmann::json& info, const std::optional<std::string>& bundleIdentifier) {
  if (textOf(info, "RiduveUpdatesEnabled") != "YES") return std::nullopt;
  if (bundleIdentifier != kReleaseBundleIdentifier) return std::nullopt;
  if (textOf(info, "RiduveServiceEnvironment") != "production") return std::nullopt;
  if (textOf(info, "RiduveBuildConfiguration") != "Release") return std::nullopt;
  const auto feed = textOf(info, kFeedKey);
  // Checked on the raw text before parsing, because that same text is what the result carries.
  if (!feed || feed->find_first_of(" \t\r\n\v\f") != std::string::npos) return std::nullopt;
  const auto url = Url::parse(*feed);
  if (!url || url->scheme() != "https" || !onServiceDomain(url->host()) || url->user() || url->password() ||
      url->port() || url->query() || url->fragment()) {
    return std::nullopt;
  }
  const auto key = textOf(info, kPublicKeyKey);
  if (!key) return std::nullopt;
  const auto decoded = base64Decode(*key);
  // The decoded bytes serve only this length check; the configuration keeps the Base64 text.
  if (!decoded || decoded->size() != 32) return std::nullopt;
  return RiduveUpdateConfiguration{*feed, *key};
}

}  // namespace riduve

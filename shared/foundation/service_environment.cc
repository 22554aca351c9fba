/*
 * Decides which environment a bundle belongs to and holds endpoints to what that environment
 * permits. current() reads the identifier and the declaration from a bundle and passes both to
 * fromBundle(), which accepts two pairings and throws otherwise. endpoint() and validate() then
 * work from the same two parsed URLs, so what is handed out and what is accepted agree. The raw
 * text links the enum to its JSON form in both directions.
 */
#include "shared/foundation/service_environment.h"

#include <nlohmann/json.hpp>

#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/native_failure.h"

namespace riduve {

std::string_view NativeServiceEnvironment::rawValue() const {
  switch (value_) {
    case localProof: return "localProof";
    case production: return "production";
    case local: return "local";
  }
  // The switch has no default, so an enumerator added without a case would come out here as empty
  // text.
  return "";
}

std::optional<NativeServiceEnvironment> NativeServiceEnvironment::fromRawValue(std::string_view raw) {
  // Searches by rawValue(), so each spelling is written once. A new enumerator must join this
  // list, or its text will not be read back.
  for (Value value : {localProof, production, local}) {
    if (NativeServiceEnvironment(value).rawValue() == raw) return NativeServiceEnvironment(value);
  }
  return std::nullopt;
}

NativeServiceEnvironment NativeServiceEnvironment::current() { return current(*Bundle::main()); }

NativeServiceEnvironment NativeServiceEnvironment::current(const Bundle& bundle) {
  std::optional<std::string> identifier = bundle.identifier();
  if (!identifier) throw NativeFailure::unavailable();
  std::optional<std::string> declared = bundle.string("RiduveServiceEnvironment");
  // The view points into `declared`, which lives until the call has returned.
  return fromBundle(*identifier, declared ? std::optional<std::string_view>(*declared) : std::nullopt);
}

NativeServiceEnvironment NativeServiceEnvironment::fromBundle(std::string_view bundleIdentifier,
                                                              std::optional<std::string_view> declared) {
  std::string_view application = bundleIdentifier;
  // Removes one suffix at most: "app.riduve.Riduve.dev.fs" becomes the development identifier,
  // while a name ending in ".fs.fs" keeps one ".fs" and matches neither constant.
  if (application.ends_with(".fs")) application.remove_suffix(3);
  // Comparing an empty optional with text gives false, so a missing declaration falls through to
  // the throw.
  if (application == productionBundleIdentifier && declared == "production") return production;
  if (application == developmentBundleIdentifier && declared == "local") return local;
  throw NativeFailure::invalidInput();
}

const Url& productionEndpoint() {
  static const Url url = *Url::parse(NativeProfile::productionOrigin);
  return url;
}

const Url& localEndpoint() {
  static const Url url = *Url::parse(localEndpointText);
  return url;
}

std::optional<Url> NativeServiceEnvironment::endpoint() const {
  switch (value_) {
    case production: return productionEndpoint();
    case local: return localEndpoint();
    case localProof: return std::nullopt;
  }
  return std::nullopt;
}

namespace {

bool isFixedEndpoint(const Url& endpoint, const Url& fixed) {
  // Compares the whole text, so a path such as "/v1" or a second "/" is refused without looking at
  // the URL's parts.
  return endpoint.absolute() == fixed.absolute() || endpoint.absolute() == fixed.absolute() + "/";
}

bool passesLoopbackRule(const Url& endpoint) {
  const std::string& host = endpoint.host();
  return endpoint.scheme() == "http" && (host == "127.0.0.1" || host == "::1" || host == "[::1]") &&
         endpoint.port() && *endpoint.port() >= 1 && *endpoint.port() <= 65535 &&
         (endpoint.path().empty() || endpoint.path() == "/") && !endpoint.user() && !endpoint.password() &&
         !endpoint.query() && !endpoint.fragment();
}

}  // namespace

void NativeServiceEnvironment::validate(const Url& endpoint) const {
  switch (value_) {
    case production:
      if (!isFixedEndpoint(endpoint, productionEndpoint())) throw NativeFailure::validation("NativeEndpoint", 31);
      return;
    case local:
      if (!isFixedEndpoint(endpoint, localEndpoint())) throw NativeFailure::validation("NativeEndpoint", 32);
      return;
    case localProof:
      if (!passesLoopbackRule(endpoint)) throw NativeFailure::validation("NativeEndpoint", 30);
      return;
  }
}

}  // namespace riduve

void nlohmann::adl_serializer<riduve::NativeServiceEnvironment>::to_json(
    nlohmann::json& json, const riduve::NativeServiceEnvironment& environment) {
  json = std::string(environment.rawValue());
}

riduve::NativeServiceEnvironment nlohmann::adl_serializer<riduve::NativeServiceEnvironment>::from_json(
    const nlohmann::json& json) {
  // Tested before get(), which would otherwise throw the JSON library's own type error instead of
  // a NativeFailure.
  if (!json.is_string()) throw riduve::NativeFailure::invalidInput();
  auto value = riduve::NativeServiceEnvironment::fromRawValue(json.get<std::string>());
  if (!value) throw riduve::NativeFailure::invalidInput();
  return *value;
}

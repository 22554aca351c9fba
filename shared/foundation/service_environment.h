// The service a build talks to. A build belongs to exactly one environment,
// decided by its bundle identifier together with the environment its bundle
// declares; each environment fixes the endpoints a client may use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/bundle/bundle.h"
#include "platform/http/url.h"

namespace riduve {

// Bundle identifiers of the two application flavours; the file-system
// extension's is the application's followed by ".fs".
inline constexpr std::string_view productionBundleIdentifier = "app.riduve.Riduve";
inline constexpr std::string_view developmentBundleIdentifier = "app.riduve.Riduve.dev";
// The endpoint of the local development service.
inline constexpr std::string_view localEndpointText = "http://127.0.0.1:8793";

class NativeServiceEnvironment {
 public:
  // `localProof` has no fixed endpoint (any loopback endpoint that passes
  // the loopback rule) and no build maps to it.
  enum Value : std::uint8_t { localProof, production, local };

  constexpr NativeServiceEnvironment(Value value) : value_(value) {}  // NOLINT: implicit by design

  constexpr Value value() const { return value_; }
  // "localProof", "production" or "local".
  std::string_view rawValue() const;
  static std::optional<NativeServiceEnvironment> fromRawValue(std::string_view raw);

  // The environment of the running program, from the main bundle's
  // identifier and its "RiduveServiceEnvironment" value. No identifier:
  // NativeFailure unavailable; a bundle that maps to no environment:
  // invalidInput.
  static NativeServiceEnvironment current();
  static NativeServiceEnvironment current(const Bundle& bundle);

  // The production application with the declaration "production" is
  // production, the development application declaring "local" is local (a
  // trailing ".fs" is ignored); every other pairing, a missing declaration
  // included, is NativeFailure invalidInput.
  static NativeServiceEnvironment fromBundle(std::string_view bundleIdentifier,
                                             std::optional<std::string_view> declared);

  // The fixed endpoint: the production origin, or the local endpoint;
  // nothing for localProof.
  std::optional<Url> endpoint() const;

  // Checks an endpoint a configuration or caller supplies. production: the
  // production endpoint, with or without a trailing "/" (else validation
  // ("NativeEndpoint", 31)); local: the local endpoint likewise (32);
  // localProof: scheme "http", host 127.0.0.1, ::1 or [::1], an explicit
  // port 1-65535, path empty or "/", no user, password, query or fragment
  // (30).
  void validate(const Url& endpoint) const;

  friend constexpr bool operator==(NativeServiceEnvironment a, NativeServiceEnvironment b) {
    return a.value_ == b.value_;
  }

 private:
  Value value_;
};

// The production endpoint, built once.
const Url& productionEndpoint();
// The local endpoint "http://127.0.0.1:8793", built once.
const Url& localEndpoint();

}  // namespace riduve

// JSON coding: the raw text. Reading anything else is NativeFailure
// invalidInput.
template <>
struct nlohmann::adl_serializer<riduve::NativeServiceEnvironment> {
  static void to_json(nlohmann::json& json, const riduve::NativeServiceEnvironment& environment);
  static riduve::NativeServiceEnvironment from_json(const nlohmann::json& json);
};

template <>
struct std::hash<riduve::NativeServiceEnvironment> {
  std::size_t operator()(riduve::NativeServiceEnvironment environment) const noexcept {
    return std::hash<std::string_view>{}(environment.rawValue());
  }
};

// Usage data: the user's sharing preference, the installation's random
// analytics user identifier, and the recorder that turns a usage event into
// one signal of the usage-analytics client, only in production builds and
// only while sharing is on.
//
// The application and the file-system daemon share both files in the
// app-group container, so their formats and the identifier's creation
// protocol bind both:
//   "analytics-settings.json"  {"enabled":true|false}, compact; missing
//                              means sharing is on; replaced atomically
//   "analytics-user-id"        exactly 36 bytes: an upper-case UUID text;
//                              mode 0600, created once by a hard link from
//                              "." UUID ".analytics" and never rewritten
//
// The usage-analytics client of this platform sends nothing: it keeps the
// configuration and the disabled flag that the recorder gives it, and
// drops every signal.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/observable.h"
#include "shared/foundation/analytics_event.h"

namespace riduve {

class RiduveAnalyticsPreference {
 public:
  static constexpr std::string_view kSettingsName = "analytics-settings.json";
  static constexpr std::string_view kUserIdentifierName = "analytics-user-id";

  explicit RiduveAnalyticsPreference(std::filesystem::path directory) : directory_(std::move(directory)) {}

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path settingsFile() const { return directory_ / kSettingsName; }

  // Whether sharing is on: true when the settings file is missing; false
  // when it cannot be opened or read, is empty or larger than 1024 bytes,
  // or is not an object with a Boolean "enabled". Never throws.
  bool isEnabled() const;

  // Creates the directory (0700, with intermediates) and atomically writes
  // {"enabled":<value>}; then tells the observers of didChange with the
  // file's path. Throws std::system_error (generic category) on failure,
  // leaving the previous file in place and telling no one.
  void setEnabled(bool enabled) const;

  // The identifier stored in "analytics-user-id", creating the file first
  // when there is none. Throws std::system_error when it cannot be created
  // or read, or (EILSEQ) when the file holds anything but a canonical
  // upper-case UUID text.
  std::string userIdentifier() const;

  // In-process notice after each successful setEnabled, with the written
  // file's path. Main actor only.
  static Observation observeDidChange(std::function<void(const std::filesystem::path&)> changed);

 private:
  std::filesystem::path directory_;
};

// The usage-analytics client (see the file comment): configured once per
// process; sends nothing on this platform.
class RiduveAnalyticsClient {
 public:
  // The application identifier given at configuration.
  static constexpr std::string_view kApplicationIdentifier = "00000000-0000-0000-0000-000000000000";

  struct Configuration {
    std::string applicationIdentifier;
    std::string defaultUser;
    bool sendsSessionStart = false;
    bool keepsSessionStatistics = false;
  };

  // The process's client. Main actor only.
  static RiduveAnalyticsClient& shared();

  bool configured() const { return configuration_.has_value(); }
  const std::optional<Configuration>& configuration() const { return configuration_; }
  void configure(Configuration configuration) { configuration_ = std::move(configuration); }
  bool disabled() const { return disabled_; }
  void setDisabled(bool disabled) { disabled_ = disabled; }
  // Drops the signal: this platform has no usage-analytics service.
  void send(std::string_view, const std::map<std::string, std::string>&) {}

 private:
  std::optional<Configuration> configuration_;
  bool disabled_ = false;
};

class RiduveAnalyticsRecorder {
 public:
  using Send = std::function<void(std::string_view name, const std::map<std::string, std::string>& parameters)>;

  // True when the running bundle's RiduveServiceEnvironment is the text
  // "production". Read once per process.
  static bool isProductionBuild();
  // The preference in the app-group container of the bundle's RiduveGroup,
  // or nothing when there is no such container. Made once per process.
  static const std::optional<RiduveAnalyticsPreference>& sharedPreference();
  // The process's recorder over sharedPreference(), or null without one.
  static RiduveAnalyticsRecorder* shared();

  // `send` defaults to sendSignal() over `preference` and `client`.
  RiduveAnalyticsRecorder(RiduveAnalyticsPreference preference, bool productionBuild,
                          RiduveAnalyticsClient& client = RiduveAnalyticsClient::shared(), Send send = nullptr);

  const RiduveAnalyticsPreference& preference() const { return preference_; }
  bool productionBuild() const { return productionBuild_; }

  // Main actor. Brings the client's disabled flag in line with the
  // preference file; then, in a production build with sharing on, sends the
  // event's signal. Never fails.
  void record(const RiduveAnalyticsEvent& event);
  // Main actor. When the client is configured, disables it unless sharing
  // is on.
  void applySharingPreference();
  // The default `send`: configures the client on first use with the user
  // identifier (a failure drops the signal and leaves the client
  // unconfigured, so the next event tries again), then hands it the signal.
  void sendSignal(std::string_view name, const std::map<std::string, std::string>& parameters);

  // A hook that records each event through this recorder on the main
  // actor, from any thread. The recorder must outlive the main actor.
  RiduveAnalyticsHook hook();

 private:
  RiduveAnalyticsPreference preference_;
  bool productionBuild_;
  RiduveAnalyticsClient& client_;
  Send send_;
};

}  // namespace riduve

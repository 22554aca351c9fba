// The installation's identity and its configuration on disk.
//
// An installation is one life of the system on this computer: one UUID, one
// state directory, one run configuration, one set of keychain items, one
// volume. In the app-group container (see platform/bundle/app_group.h):
//   account-installation                       the marker: the current UUID
//   account-installation.retired-<env>-<UUID>  a marker moved aside
//   NativeAccount/<UUID>/                       the state directory (0700)
//   NativeAccount/<UUID>/onboarding-configuration.json
//   NativeAccount/<UUID>/trace/<UUID>.json      trace events
//
// NativeRun holds no state of its own: everything is on disk, in the bundle
// and in the collaborators it is given. The account layer (client, sign-out
// record, credential store) and the mount manager sit above this layer, so
// they are reached through the interfaces below.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/bundle/bundle.h"
#include "platform/crypto/secret.h"
#include "platform/http/url.h"
#include "platform/runtime/clock.h"
#include "shared/foundation/service_environment.h"
#include "shared/foundation/uuid.h"
#include "shared/foundation/volume_mount.h"

namespace riduve {

class NativeAccountClient;    // the account client (account layer)
class NativeAccountSnapshot;  // checkpoint, access and collection of a connected account

// The run configuration: "onboarding-configuration.json".
struct NativeOnboardingConfiguration {
  Uuid runID;
  Url endpoint;
  std::optional<NativeServiceEnvironment> environment;

  // The platform encoder's form with sorted keys: compact, keys in the order
  // endpoint, environment, runID, each "/" written as "\/", the UUID
  // upper-case, a missing environment left out.
  std::string encoded() const;
  // Reads any JSON object with these keys (environment may be missing;
  // unknown keys are ignored). Not JSON: JsonReadError; a
  // missing or mistyped key, an endpoint that is not a URL, a runID that is
  // not a UUID or an unknown environment: NativeFailure invalidInput.
  static NativeOnboardingConfiguration decode(crypto::ByteView bytes);
};

// What an account client is built from, checked against the marker and the
// running program's environment.
struct NativeAccountClientSettings {
  Url endpoint;
  Uuid installationID;
  std::filesystem::path directory;
  NativeServiceEnvironment environment;
};

// The account layer's part in the run operations.
class NativeRunAccountHooks {
 public:
  virtual ~NativeRunAccountHooks() = default;

  // Builds the account client (its own checks: keychain settings, endpoint,
  // state directory owner and mode); failures are thrown.
  virtual std::shared_ptr<NativeAccountClient> openAccountClient(const NativeAccountClientSettings& settings) = 0;

  // The sign-out gate for the snapshot's device access: throws when this
  // installation is signed out.
  virtual void requireNotSignedOut(const NativeAccountSnapshot& snapshot,
                                   const std::filesystem::path& stateDirectory) = 0;

  // What the installation's credential store (built with a boundary that
  // reports nothing) holds; keychain failures are thrown.
  struct StoredCredentials {
    bool setupDraft = false;        // a setup draft remains
    bool recoveryAttempt = false;   // a recovery attempt remains
    bool deviceMatches = false;     // the device item equals the snapshot's device access
  };
  virtual StoredCredentials storedCredentials(const NativeAccountSnapshot& snapshot, const Uuid& installationID) = 0;

  // Records the volume's removal (no location) in the sign-out record of
  // the state directory; its failures are thrown.
  virtual void recordVolumeRemoval(const std::filesystem::path& stateDirectory) = 0;
  // Throw the sign-out refusal "removal uncertain" and the deletion refusal
  // "deletion blocked", which are the account layer's types.
  [[noreturn]] virtual void throwRemovalUncertain() = 0;
  [[noreturn]] virtual void throwDeletionBlocked() = 0;
};

class NativeRun {
 public:
  // `account` and `mount` may be null where the operations that need them
  // are not used (the file-system daemon uses neither); calling such an
  // operation without them is NativeFailure unavailable. `bundle` null means
  // Bundle::main().
  explicit NativeRun(NativeRunAccountHooks* account = nullptr, NativeVolumeMount* mount = nullptr,
                     std::shared_ptr<const Bundle> bundle = nullptr, Clock& clock = Clock::system());

  // The app-group container named by "RiduveGroup", after determining the
  // environment (its failures pass through). Group missing or not text, or
  // no container: NativeFailure unavailable.
  std::filesystem::path groupContainer() const;

  // container/NativeAccount/<UUID>, without the environment step. With
  // `create`, missing directories are made with mode 0700 (PosixError when
  // that fails).
  std::filesystem::path stateDirectory(const Uuid& installationID, bool create) const;

  // The UUID in "account-installation": read with a cap of 36 bytes (the
  // capped read's failures pass through); anything but the canonical
  // upper-case text is NativeFailure unavailable.
  Uuid installationMarker() const;

  // Moves the marker aside when its installation was made for another
  // environment than `environment`: nothing without a marker, or when the
  // configuration belongs to another UUID, has no environment or has this
  // one. Read and decode failures pass through; a retired name that exists
  // already, or a failing rename: validation ("NativeRun", 61).
  void retireInstallation(const std::filesystem::path& container, NativeServiceEnvironment environment) const;

  // The current installation, called once at launch: retires a marker of
  // another environment, then returns the marked installation after opening
  // its account client as a check, or creates a new installation (state
  // directory, configuration, then the marker, each written create-only
  // and durably; a concurrent launch that loses the race gets PosixError
  // EEXIST).
  Uuid currentInstallation() const;

  // The checked settings of the installation's account client: its
  // configuration must name this UUID and so must the marker (else
  // validation ("NativeRun", 98)); its environment must be present and the
  // running program's (else 100).
  NativeAccountClientSettings accountClientSettings(const Uuid& installationID) const;
  // Opens the account client with those settings.
  std::shared_ptr<NativeAccountClient> openAccountClient(const Uuid& installationID) const;

  // When onboarding connects: the sign-out gate; no setup draft or recovery
  // attempt may remain and the stored device must be the snapshot's (else
  // validation ("NativeRun", 106)); mounts the volume, writes the trace
  // event "onboarding-connected" and returns the mount point.
  std::filesystem::path resumeInstallation(const NativeAccountSnapshot& snapshot, const Uuid& installationID) const;

  // A step of sign-out: a volume still mounted is the sign-out refusal
  // "removal uncertain"; otherwise the removal is recorded.
  void confirmVolumeRemoval(const Uuid& installationID) const;

  // Pauses the daemon's quit handling, unmounts a mounted volume and checks
  // that none remains; the daemon stays paused. Any failure resumes quit
  // handling (ignoring that failure) and becomes the deletion refusal.
  void unmountVolume(const Uuid& installationID) const;

  // Writes one trace event {"event", "pid", "time" (seconds since 1970),
  // plus `fields`} to state directory/trace/<new UUID>.json. Never fails:
  // any failure ends it silently.
  void trace(const Uuid& installationID, std::string_view event,
             const nlohmann::json& fields = nlohmann::json::object()) const noexcept;

  // "CFBundleDisplayName", or "RiduveAlpha" when missing or not text.
  std::string displayName() const;
  // "RiduveInstallationName"; nothing when missing, not text or empty.
  std::optional<std::string> installationName() const;

 private:
  const Bundle& bundle() const;
  std::filesystem::path containerOfGroup() const;

  NativeRunAccountHooks* account_;
  NativeVolumeMount* mount_;
  std::shared_ptr<const Bundle> bundle_;
  Clock& clock_;
};

}  // namespace riduve

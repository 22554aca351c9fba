/*
 * Keeps an installation's identity and settings on disk in the app-group container, and runs the
 * launch, resume, unmount and removal steps that rest on them. At launch a marker made for another
 * environment is moved aside first; then the marked installation is checked by opening its account
 * client, or a new one is made. The marker is written last, so it names an installation whose
 * directory and configuration were already finished. Account client settings are given out only
 * after configuration, marker and bundle environment have been read again and agree.
 */
#include "shared/foundation/run_configuration.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/bundle/app_group.h"
#include "platform/fs/directories.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/json_writer.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"

namespace riduve {

namespace {

constexpr std::string_view kMarkerName = "account-installation";
constexpr std::string_view kConfigurationName = "onboarding-configuration.json";
// A UUID's text is 32 hex digits and 4 hyphens, 36 bytes, so a marker with a trailing newline (37
// bytes) already fails the capped read.
constexpr std::size_t kMarkerCap = 36;
constexpr std::size_t kConfigurationCap = 4096;

// Callers pass temporaries such as encoded(), so the view must be used up within the same full
// expression.
crypto::ByteView viewOf(const std::string& text) { return crypto::bytes_of(text); }

// lstat looks at the entry itself, so a dangling link counts as an existing marker and goes on to
// readMarker instead of being taken for a first launch.
bool entryExists(const std::filesystem::path& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// The marker and the run configuration are read whatever their mode, unlike
// the keychain items: they hold nothing secret (a UUID, the service's
// endpoint and environment), every writer creates them 0600, and they lie
// in the group container, which is refused unless it is this user's with no
// group or other access (appGroupContainer), so no one else can reach them
// whatever their own mode says. A copy restored with wider modes must not
// cut the installation off from its account.

// The UUID of the marker in `container`.
Uuid readMarker(const std::filesystem::path& container) {
  crypto::Bytes bytes = NativeProfile::readFile(container / kMarkerName, kMarkerCap);
  std::string text(bytes.begin(), bytes.end());
  std::optional<Uuid> id = Uuid::parse(text);
  // Uuid::parse also takes other spellings, such as lower case. Comparing with the parsed UUID's
  // own text leaves one accepted form, so the marker can be matched byte for byte with directory
  // names.
  if (!id || id->text() != text) throw NativeFailure::unavailable();
  return *id;
}

std::filesystem::path stateDirectoryIn(const std::filesystem::path& container, const Uuid& id) {
  return container / "NativeAccount" / id.text();
}

NativeOnboardingConfiguration readConfiguration(const std::filesystem::path& stateDirectory) {
  const std::filesystem::path path = stateDirectory / kConfigurationName;
  crypto::Bytes bytes = NativeProfile::readFile(path, kConfigurationCap);
  return readingRecord(path.string(), [&] { return NativeOnboardingConfiguration::decode(bytes); });
}

// A directory of the installation, made durably: the marker is written
// after the state directory, so a crash must not leave the marker behind
// with the directory lost. An existing entry must be a directory, not a link.
void makeDirectory(const std::filesystem::path& path) {
  // The error comes back as the return value, not through errno. A directory that is already there
  // gives 0, which lets trace call this for each level on every event.
  if (int error = posix::makeDirectoryDurably(path); error != 0) throw PosixError(error, "mkdir " + path.string());
}

}  // namespace

std::string NativeOnboardingConfiguration::encoded() const {
  nlohmann::json object = {{"runID", runID.text()}, {"endpoint", endpoint.absolute()}};
  // The key is added only when a value is set, so decoding the result gives an empty environment
  // again, not an invented one.
  if (environment) object["environment"] = std::string(environment->rawValue());
  return platformJson(object, JsonKeyOrder::sorted);
}

NativeOnboardingConfiguration NativeOnboardingConfiguration::decode(crypto::ByteView bytes) {
  nlohmann::json json = readJson(bytes);
  if (!json.is_object()) throw NativeFailure::invalidInput();
  // A missing key and a value of another type end in the same refusal, so the parsers below only
  // ever see real strings.
  auto text = [&](const char* key) -> std::string {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) throw NativeFailure::invalidInput();
    return it->get<std::string>();
  };
  std::optional<Uuid> runID = Uuid::parse(text("runID"));
  std::optional<Url> endpoint = Url::parse(text("endpoint"));
  if (!runID || !endpoint) throw NativeFailure::invalidInput();
  NativeOnboardingConfiguration configuration{*runID, *endpoint, std::nullopt};
  // An explicit null counts as missing: {"environment": null} decodes to no environment, while an
  // unknown name fails in the conversion.
  if (json.contains("environment") && !json["environment"].is_null()) {
    configuration.environment = json["environment"].get<NativeServiceEnvironment>();
  }
  return configuration;
}

// A null bundle is replaced here, once, so bundle() can dereference the pointer without a check.
NativeRun::NativeRun(NativeRunAccountHooks* account, NativeVolumeMount* mount, std::shared_ptr<const Bundle> bundle,
                     Clock& clock)
    : account_(account), mount_(mount), bundle_(bundle ? std::move(bundle) : Bundle::main()), clock_(clock) {}

const Bundle& NativeRun::bundle() const { return *bundle_; }

// Leaves out the environment step, so stateDirectory still works for a bundle whose environment
// can't be determined.
std::filesystem::path NativeRun::containerOfGroup() const {
  std::optional<std::string> group = bundle().string("RiduveGroup");
  if (!group) throw NativeFailure::unavailable();
  std::optional<std::filesystem::path> container = appGroupContainer(*group);
  if (!container) throw NativeFailure::unavailable();
  return *container;
}

std::filesystem::path NativeRun::groupContainer() const {
  // Called for its failures alone; the value is dropped.
  NativeServiceEnvironment::current(bundle());
  return containerOfGroup();
}

std::filesystem::path NativeRun::stateDirectory(const Uuid& installationID, bool create) const {
  std::filesystem::path container = containerOfGroup();
  std::filesystem::path directory = stateDirectoryIn(container, installationID);
  if (create) {
    // The parent comes first, since the second directory lies inside it.
    makeDirectory(container / "NativeAccount");
    makeDirectory(directory);
  }
  return directory;
}

Uuid NativeRun::installationMarker() const { return readMarker(groupContainer()); }

// Only the marker moves; the old state directory stays where it is. For example, a marker made
// under "local" and met by a production launch becomes account-installation.retired-local-<UUID>,
// and currentInstallation then finds no marker and makes a new installation.
void NativeRun::retireInstallation(const std::filesystem::path& container,
                                   NativeServiceEnvironment environment) const {
  std::filesystem::path marker = container / kMarkerName;
  if (!entryExists(marker)) return;
  Uuid id = readMarker(container);
  NativeOnboardingConfiguration configuration = readConfiguration(stateDirectoryIn(container, id));
  // A configuration naming another UUID or no environment doesn't prove that the marker belongs
  // elsewhere, so the marker stays. currentInstallation then reaches accountClientSettings, which
  // refuses these two cases with 98 and 100.
  if (!(configuration.runID == id) || !configuration.environment || *configuration.environment == environment) {
    return;
  }
  std::filesystem::path retired = container / ("account-installation.retired-" +
                                               std::string(configuration.environment->rawValue()) + "-" + id.text());
  // RENAME_NOREPLACE makes "the retired name exists" and the move one step.
  if (renameat2(AT_FDCWD, marker.c_str(), AT_FDCWD, retired.c_str(), RENAME_NOREPLACE) != 0) {
    throw NativeFailure::validation("NativeRun", 61);
  }
  // Makes the rename durable before the caller goes on to write a new marker under the old name.
  NativeProfile::syncDirectory(container);
}

Uuid NativeRun::currentInstallation() const {
  std::filesystem::path container = groupContainer();
  NativeServiceEnvironment environment = NativeServiceEnvironment::current(bundle());
  // Must come before the marker is looked for, or a marker of another environment would be opened
  // as the current installation and refused.
  retireInstallation(container, environment);
  if (entryExists(container / kMarkerName)) {
    Uuid id = readMarker(container);
    // The client itself is dropped; opening it matters because a failure is thrown and ends the
    // launch before the id is returned.
    openAccountClient(id);
    return id;
  }
  Uuid id = Uuid::random();
  std::filesystem::path directory = stateDirectory(id, true);
  NativeServiceEnvironment again = NativeServiceEnvironment::current(bundle());
  Url endpoint = again == NativeServiceEnvironment::local ? localEndpoint() : productionEndpoint();
  // The endpoint is checked against the environment before either file is written, so a refused
  // pair is never recorded.
  again.validate(endpoint);
  NativeOnboardingConfiguration configuration{id, endpoint, again};
  NativeProfile::createFile(viewOf(configuration.encoded()), directory / kConfigurationName);
  // Written last on purpose: a crash before this line leaves a directory that no marker names, and
  // the next launch starts over with a new UUID. Two launches at once have separate directories,
  // so they collide only here.
  NativeProfile::createFile(viewOf(id.text()), container / kMarkerName);
  return id;
}

NativeAccountClientSettings NativeRun::accountClientSettings(const Uuid& installationID) const {
  std::filesystem::path directory = stateDirectory(installationID, false);
  NativeOnboardingConfiguration configuration = readConfiguration(directory);
  // The configuration is compared first; installationMarker also determines the environment, so
  // its failures can surface from this line.
  if (!(configuration.runID == installationID) || !(installationMarker() == installationID)) {
    throw NativeFailure::validation("NativeRun", 98);
  }
  if (!configuration.environment || !(*configuration.environment == NativeServiceEnvironment::current(bundle()))) {
    throw NativeFailure::validation("NativeRun", 100);
  }
  return {configuration.endpoint, installationID, directory, *configuration.environment};
}

std::shared_ptr<NativeAccountClient> NativeRun::openAccountClient(const Uuid& installationID) const {
  // The settings are checked before the null test, so a bad installation is reported as such even
  // when no account layer was given.
  NativeAccountClientSettings settings = accountClientSettings(installationID);
  if (account_ == nullptr) throw NativeFailure::unavailable();
  return account_->openAccountClient(settings);
}

std::filesystem::path NativeRun::resumeInstallation(const NativeAccountSnapshot& snapshot,
                                                    const Uuid& installationID) const {
  if (account_ == nullptr || mount_ == nullptr) throw NativeFailure::unavailable();
  std::filesystem::path directory = stateDirectory(installationID, false);
  // Both account checks come before the mount, so a refused resume leaves the volume unmounted.
  account_->requireNotSignedOut(snapshot, directory);
  NativeRunAccountHooks::StoredCredentials stored = account_->storedCredentials(snapshot, installationID);
  if (stored.setupDraft || stored.recoveryAttempt || !stored.deviceMatches) {
    throw NativeFailure::validation("NativeRun", 106);
  }
  std::filesystem::path location = mount_->mount(installationID);
  // trace doesn't throw, so a failed write can't turn a finished mount into an error.
  trace(installationID, "onboarding-connected");
  return location;
}

void NativeRun::confirmVolumeRemoval(const Uuid& installationID) const {
  if (account_ == nullptr || mount_ == nullptr) throw NativeFailure::unavailable();
  // throwRemovalUncertain never returns, so a removal isn't recorded while the volume is still
  // mounted.
  if (mount_->mountedVolume(installationID)) account_->throwRemovalUncertain();
  account_->recordVolumeRemoval(stateDirectory(installationID, false));
}

void NativeRun::unmountVolume(const Uuid& installationID) const {
  if (account_ == nullptr || mount_ == nullptr) throw NativeFailure::unavailable();
  try {
    mount_->setQuitPaused(installationID, true);
    if (std::optional<std::filesystem::path> volume = mount_->mountedVolume(installationID)) {
      mount_->unmount(*volume);
    }
    // unmount may return with the volume still there, so it is looked up again. This conflict
    // never reaches the caller: the catch below takes it like the other failures.
    if (mount_->mountedVolume(installationID)) throw NativeFailure::conflict();
    return;
  } catch (...) {
  }
  try {
    // Tried even when the pause itself failed, as the daemon's state is then unknown.
    mount_->setQuitPaused(installationID, false);
  } catch (...) {
  }
  // Stands outside both try blocks, or the refusal would be swallowed by their handlers.
  account_->throwDeletionBlocked();
}

void NativeRun::trace(const Uuid& installationID, std::string_view event, const nlohmann::json& fields) const noexcept {
  try {
    nlohmann::json object = fields.is_object() ? fields : nlohmann::json::object();
    // The fixed keys are set after the caller's fields are copied, so they win: a field {"event":
    // "overridden"} still ends up as the event's own name.
    object["event"] = std::string(event);
    object["pid"] = static_cast<long long>(getpid());
    object["time"] = std::chrono::duration<double>(clock_.wallNow().time_since_epoch()).count();
    std::filesystem::path stateDirectoryPath = stateDirectory(installationID, false);
    std::filesystem::path directory = stateDirectoryPath / "trace";
    // Every directory made here is private, the state directory included
    // when it was missing: the account client refuses one open to others.
    makeDirectory(stateDirectoryPath.parent_path());
    makeDirectory(stateDirectoryPath);
    makeDirectory(directory);
    std::string text = canonicalJson(object);
    // A new random name for each event keeps the create-only write from meeting an earlier event's
    // file.
    NativeProfile::createFile(viewOf(text), directory / (Uuid::random().text() + ".json"));
  } catch (...) {
  }
}

std::string NativeRun::displayName() const { return bundle().string("CFBundleDisplayName").value_or("RiduveAlpha"); }

std::optional<std::string> NativeRun::installationName() const {
  std::optional<std::string> name = bundle().string("RiduveInstallationName");
  if (name && name->empty()) return std::nullopt;
  return name;
}

}  // namespace riduve

/*
 * Keeps the sharing setting and the user identifier in small files and passes usage events on to
 * the analytics client. An event given to hook() is posted to the main actor, where record() reads
 * the setting, updates the client's disabled flag and, if build and setting allow, calls send_, by
 * default sendSignal(). The identifier is fetched only when sendSignal() has to configure the
 * client. The shared objects are made once per process, but the setting is read from disk each
 * time, so a change by another process counts from the next event.
 */
#include "shared/foundation/analytics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/bundle/app_group.h"
#include "platform/bundle/bundle.h"
#include "platform/fs/directories.h"
#include "platform/fs/file_descriptor.h"
#include "platform/fs/replace_file.h"
#include "platform/runtime/main_actor.h"
#include "shared/foundation/uuid.h"

namespace riduve {
namespace {

constexpr std::size_t kSettingsLimit = 1024;
constexpr std::size_t kIdentifierLength = 36;

// A code of 0 becomes EIO, so the exception does not carry a value that means success.
[[noreturn]] void fail(int code, const char* call) {
  throw std::system_error(code != 0 ? code : EIO, std::generic_category(), call);
}

// Reads at most `limit` bytes of an open descriptor. Throws on read errors.
std::string readAtMost(int fd, std::size_t limit) {
  std::string bytes(limit, '\0');
  std::size_t done = 0;
  // One read may return fewer bytes than asked, so it repeats until the limit or the end of the
  // file; an interrupted read is retried.
  while (done < limit) {
    const ssize_t n = ::read(fd, bytes.data() + done, limit - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "read");
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// Creates the directory and its missing parents, the new ones 0700.
void makeDirectoryAndParents(const std::filesystem::path& directory) {
  std::filesystem::path built;
  for (const auto& part : directory) {
    built /= part;
    // For "/a/b" the parts are "/", "a" and "b": the root is passed over, then "/a" and "/a/b" are
    // made in turn, parents first.
    if (built == built.root_path()) continue;
    if (const int code = posix::makeDirectoryDurably(built); code != 0) fail(code, "mkdir");
  }
}

ObserverList<std::filesystem::path>& didChangeObservers() {
  static ObserverList<std::filesystem::path> observers;
  return observers;
}

}  // namespace

// --- RiduveAnalyticsPreference ------------------------------------------------

bool RiduveAnalyticsPreference::isEnabled() const {
  // The daemon and the application read this file; neither waits on a FIFO
  // or reads through a link.
  posix::FileDescriptor fd(::open(settingsFile().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Only a missing file means sharing is on; a symbolic link or lacking permission, for instance,
  // makes the open fail with another error and gives false.
  if (!fd.valid()) return errno == ENOENT;
  try {
    // One byte past the limit is asked for so that an oversized file shows: 1025 bytes come back
    // and are refused, not cut to 1024 and parsed.
    const std::string bytes = readAtMost(fd.get(), kSettingsLimit + 1);
    if (bytes.empty() || bytes.size() > kSettingsLimit) return false;
    const nlohmann::json settings = nlohmann::json::parse(bytes, nullptr, false);
    if (!settings.is_object()) return false;
    const auto enabled = settings.find("enabled");
    return enabled != settings.end() && enabled->is_boolean() && enabled->get<bool>();
  } catch (const std::exception&) {
    return false;  // a directory or another unreadable kind
  }
}

void RiduveAnalyticsPreference::setEnabled(bool enabled) const {
  makeDirectoryAndParents(directory_);
  const std::string bytes = enabled ? R"({"enabled":true})" : R"({"enabled":false})";
  // Replaced atomically with the default file mode: this file holds no
  // secret, and the daemon of another build may read it.
  if (const int code = posix::replaceFile(settingsFile(), bytes, 0666, ".analytics-settings-"); code != 0) {
    fail(code, "write analytics settings");
  }
  didChangeObservers().notify(settingsFile());
}

std::string RiduveAnalyticsPreference::userIdentifier() const {
  const std::filesystem::path target = directory_ / kUserIdentifierName;
  struct stat existing {};
  // Creation writes a temporary file under a random name, then links it to the final name. Unlike
  // rename(), link() refuses an existing target, so two processes starting together cannot replace
  // each other's identifier.
  if (::stat(target.c_str(), &existing) != 0) {
    makeDirectoryAndParents(directory_);
    std::string temporaryName = ".";
    temporaryName += Uuid::random().text();
    temporaryName += ".analytics";
    const std::filesystem::path temporary = directory_ / temporaryName;
    const std::string identifier = Uuid::random().text();
    {
      posix::FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd.valid()) fail(errno, "open");
      const ssize_t n = ::write(fd.get(), identifier.data(), identifier.size());
      const int writeError = errno;
      // The contents are flushed before the link makes them visible under the final name. A short
      // write counts as failure, and the temporary file is removed before throwing.
      if (n != static_cast<ssize_t>(identifier.size()) || ::fsync(fd.get()) != 0) {
        const int code = n < 0 ? writeError : (errno != 0 ? errno : EIO);
        ::unlink(temporary.c_str());
        fail(code, "write");
      }
    }
    // The first link wins; a process that loses reads the winner's.
    const int linked = ::link(temporary.c_str(), target.c_str()) == 0 ? 0 : errno;
    ::unlink(temporary.c_str());
    if (linked != 0 && linked != EEXIST) fail(linked, "link");
    posix::syncDirectory(directory_);
  }
  posix::FileDescriptor fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) fail(errno, "open");
  // Asking for 37 bytes lets a longer file fail the length check instead of passing on its first
  // 36.
  const std::string bytes = readAtMost(fd.get(), kIdentifierLength + 1);
  const auto parsed = bytes.size() == kIdentifierLength ? Uuid::parse(bytes) : std::nullopt;
  if (!parsed || parsed->text() != bytes) fail(EILSEQ, "analytics user id");
  return bytes;
}

Observation RiduveAnalyticsPreference::observeDidChange(std::function<void(const std::filesystem::path&)> changed) {
  return didChangeObservers().add(std::move(changed));
}

// --- RiduveAnalyticsClient ----------------------------------------------------

RiduveAnalyticsClient& RiduveAnalyticsClient::shared() {
  static RiduveAnalyticsClient client;
  return client;
}

// --- RiduveAnalyticsRecorder --------------------------------------------------

bool RiduveAnalyticsRecorder::isProductionBuild() {
  static const bool production = [] {
    try {
      // A missing key gives an empty optional, which does not equal "production", so such a build
      // does not count as production.
      return Bundle::main()->string("RiduveServiceEnvironment") == "production";
    } catch (const BundleError&) {
      return false;
    }
  }();
  return production;
}

const std::optional<RiduveAnalyticsPreference>& RiduveAnalyticsRecorder::sharedPreference() {
  static const std::optional<RiduveAnalyticsPreference> preference = []() -> std::optional<RiduveAnalyticsPreference> {
    try {
      const auto group = Bundle::main()->string("RiduveGroup");
      if (!group) return std::nullopt;
      const auto container = appGroupContainer(*group);
      if (!container) return std::nullopt;
      return RiduveAnalyticsPreference(*container);
    } catch (const BundleError&) {
      return std::nullopt;
    }
  }();
  return preference;
}

RiduveAnalyticsRecorder* RiduveAnalyticsRecorder::shared() {
  // Building the recorder evaluates the default client argument, so the client is constructed
  // first and, as statics are destroyed in reverse order, outlives the recorder that refers to it.
  static const std::unique_ptr<RiduveAnalyticsRecorder> recorder =
      sharedPreference() ? std::make_unique<RiduveAnalyticsRecorder>(*sharedPreference(), isProductionBuild())
                         : nullptr;
  return recorder.get();
}

RiduveAnalyticsRecorder::RiduveAnalyticsRecorder(RiduveAnalyticsPreference preference, bool productionBuild,
                                                 RiduveAnalyticsClient& client, Send send)
    : preference_(std::move(preference)), productionBuild_(productionBuild), client_(client), send_(std::move(send)) {
  if (!send_) {
    // The lambda holds this object's address, so a recorder using the default must stay where it
    // was built: a copy would still call the original's sendSignal().
    send_ = [this](std::string_view name, const std::map<std::string, std::string>& parameters) {
      sendSignal(name, parameters);
    };
  }
}

void RiduveAnalyticsRecorder::applySharingPreference() {
  if (!client_.configured()) return;
  client_.setDisabled(!preference_.isEnabled());
}

void RiduveAnalyticsRecorder::record(const RiduveAnalyticsEvent& event) {
  // Comes before the early returns so that turning sharing off also disables an already configured
  // client, though no signal follows.
  applySharingPreference();
  if (!productionBuild_) return;
  if (!preference_.isEnabled()) return;
  send_(event.signalName(), event.parameters());
}

void RiduveAnalyticsRecorder::sendSignal(std::string_view name, const std::map<std::string, std::string>& parameters) {
  if (!client_.configured()) {
    std::string user;
    try {
      user = preference_.userIdentifier();
    } catch (const std::exception&) {
      return;  // dropped; the next event tries again
    }
    client_.configure({std::string(RiduveAnalyticsClient::kApplicationIdentifier), std::move(user), false, false});
  }
  client_.send(name, parameters);
}

RiduveAnalyticsHook RiduveAnalyticsRecorder::hook() {
  // The event is copied into the posted work because the caller's reference may be gone by the
  // time it runs.
  return [this](const RiduveAnalyticsEvent& event) { mainActor::post([this, event] { record(event); }); };
}

}  // namespace riduve

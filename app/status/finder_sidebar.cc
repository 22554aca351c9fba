#include "app/status/finder_sidebar.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/status/status_strings.h"
#include "platform/fs/replace_file.h"
#include "platform/log/log.h"
#include "platform/runtime/task_local.h"
#include "shared/foundation/posix_error.h"

namespace riduve {

namespace {

const Logger& sidebarLog() {
  static const Logger log("app.riduve.Riduve", "sidebar");
  return log;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// The entry at `entry`, when there is one, decides: "Hidden=true" in its
// desktop-entry group turns it off.
std::optional<bool> entryEnabled(const std::filesystem::path& entry) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(entry, error)) return std::nullopt;
  std::ifstream in(entry);
  std::string line;
  bool inDesktopEntry = false;
  while (std::getline(in, line)) {
    const std::string text = trimmed(line);
    if (text.starts_with("[")) {
      inDesktopEntry = text == "[Desktop Entry]";
      continue;
    }
    const auto equals = text.find('=');
    if (inDesktopEntry && equals != std::string::npos && trimmed(text.substr(0, equals)) == "Hidden" &&
        trimmed(text.substr(equals + 1)) == "true") {
      return false;
    }
  }
  return true;
}

}  // namespace

SidebarHandshake::Channel SidebarHandshake::Channel::over(const NoticeCentre& centre) {
  return Channel{
      [centre](const std::string& name, const std::string& payload) { centre.post(name, payload); },
      [centre](const std::string& name, std::function<void(std::string)> onNotice) -> std::shared_ptr<void> {
        return std::make_shared<NoticeWatch>(centre, name, std::move(onNotice));
      }};
}

SidebarHandshake::SidebarHandshake(Channel channel, std::function<std::optional<RiduveSidebarIdentity>()> identity,
                                   std::function<bool()> enabled, Clock& clock)
    : channel_(std::move(channel)), identity_(std::move(identity)), enabled_(std::move(enabled)), clock_(clock) {}

void SidebarHandshake::operator()(const Uuid& token) const {
  const auto identity = identity_();
  if (!identity || !enabled_()) throw RiduveSidebarFailure(RiduveSidebarFailure::Case::disabled);
  const std::string text = token.text();
  auto ready = std::make_shared<std::atomic<bool>>(false);
  // Answers to other requests carry other tokens and are not taken.
  const std::shared_ptr<void> watch = channel_.watch(identity->readyName(), [ready, text](const std::string& answer) {
    if (answer == text) ready->store(true);
  });
  for (int attempt = 1;; ++attempt) {
    throwIfCancelled();
    channel_.post(identity->refreshName(), text);
    if (!clock_.waitUntil(clock_.now() + kInterval, currentStopToken())) throw Cancelled();
    if (ready->load()) return;
    if (attempt == kAttempts) throw RiduveSidebarFailure(RiduveSidebarFailure::Case::unavailable);
  }
}

std::shared_ptr<RiduveFinderSidebar> RiduveFinderSidebar::create(Verify verify, RefreshRoots refreshRoots,
                                                                 Notice notice) {
  return std::shared_ptr<RiduveFinderSidebar>(
      new RiduveFinderSidebar(std::move(verify), std::move(refreshRoots), std::move(notice)));
}

void RiduveFinderSidebar::refresh(const std::filesystem::path& root) {
  if (root_ == root) return;
  stop();
  root_ = root;
  const Uuid generation = generation_;
  std::weak_ptr<RiduveFinderSidebar> weak = weak_from_this();
  task_ = runOnWorker(
      [verify = verify_, refreshRoots = refreshRoots_, generation] {
        refreshRoots(generation);
        throwIfCancelled();
        return verify();
      },
      [weak, generation, root](Outcome<std::optional<std::filesystem::path>> outcome) {
        if (auto self = weak.lock()) self->finished(generation, root, std::move(outcome));
      });
}

void RiduveFinderSidebar::stop() {
  generation_ = Uuid::random();
  task_.cancel();
  task_ = MainTask();
  root_.reset();
}

void RiduveFinderSidebar::finished(const Uuid& generation, const std::filesystem::path& root,
                                   Outcome<std::optional<std::filesystem::path>> outcome) {
  if (generation != generation_) return;
  if (outcome.ok()) {
    // Not (or no longer) mounted there: the next refresh of the model
    // brings the root that is.
    if (outcome.get() != root) return;
    if (notice_) notice_(std::nullopt);
    return;
  }
  const std::exception_ptr error = outcome.error();
  std::string description = "unknown";
  bool disabled = false;
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    return;
  } catch (const RiduveSidebarFailure& failure) {
    disabled = failure.value() == RiduveSidebarFailure::Case::disabled;
    description = failure.what();
  } catch (const std::exception& other) {
    description = other.what();
  } catch (...) {
  }
  root_.reset();
  if (notice_) notice_(std::string(disabled ? strings::status::kSidebarDisabled : strings::status::kSidebarUnavailable));
  sidebarLog().error("Sidebar repair failed: %s", description.c_str());
}

bool sidebarAgentEnabled(const std::string& entryName) {
  if (const auto home = posix::configurationHome()) {
    if (const auto enabled = entryEnabled(*home / "autostart" / entryName)) return *enabled;
  }
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  std::stringstream list(dirs != nullptr && dirs[0] != '\0' ? dirs : "/etc/xdg");
  std::string directory;
  while (std::getline(list, directory, ':')) {
    if (directory.empty() || directory.front() != '/') continue;
    if (const auto enabled = entryEnabled(std::filesystem::path(directory) / "autostart" / entryName)) return *enabled;
  }
  return false;
}

void setSidebarAgentEnabled(const std::string& entryName, std::string_view entryText, bool enabled) {
  const auto home = posix::configurationHome();
  if (!home) throw PosixError(ENOENT, "configuration folder");
  constexpr std::string_view kGroup = "[Desktop Entry]\n";
  const auto group = entryText.find(kGroup);
  if (group == std::string_view::npos || (group != 0 && entryText[group - 1] != '\n')) {
    throw PosixError(EINVAL, "autostart entry");
  }
  std::string bytes(entryText);
  // Right under the group's header, so that it belongs to that group
  // whatever follows.
  if (!enabled) bytes.insert(group + kGroup.size(), "Hidden=true\n");
  const std::filesystem::path folder = *home / "autostart";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw PosixError(error.value(), "autostart folder");
  if (const int failure = posix::replaceFile(folder / entryName, bytes, 0644, ".autostart-"); failure != 0) {
    throw PosixError(failure, "autostart entry");
  }
}

}  // namespace riduve

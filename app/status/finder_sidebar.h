// The application's side of keeping the volume in the file manager's
// sidebar: whenever the storage model learns the mounted root, the bridge
// asks the sidebar agent to reset its bookmarks (a refresh request with a
// token, answered by a ready notice with the same token), checks that the
// volume is still mounted there, and reports the outcome to the model as a
// notice text (nothing after a success).
//
// Main actor only. One refresh runs at a time, on a worker: a refresh for
// another root or a stop changes the generation and cancels it, and a
// superseded refresh never touches the root or the notice.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "finder/sidebar_identity.h"
#include "platform/notice/notice_centre.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_actor.h"
#include "shared/foundation/uuid.h"

namespace riduve {

// Why the sidebar could not be restored.
class RiduveSidebarFailure : public std::exception {
 public:
  enum class Case {
    disabled,     // no sidebar identity, or the agent's autostart entry is off
    unavailable,  // no answer to 30 requests
  };
  explicit RiduveSidebarFailure(Case value) : case_(value) {}
  Case value() const { return case_; }
  const char* what() const noexcept override { return case_ == Case::disabled ? "disabled" : "unavailable"; }

 private:
  Case case_;
};

// The handshake with the sidebar agent. Blocking; run it on a worker.
class SidebarHandshake {
 public:
  static constexpr int kAttempts = 30;
  static constexpr std::chrono::milliseconds kInterval{250};

  // The channel: posting a notice, and watching one (the watch ends when
  // the returned handle goes). Built over the notice centre by default.
  using Post = std::function<void(const std::string& name, const std::string& payload)>;
  using Watch = std::function<std::shared_ptr<void>(const std::string& name, std::function<void(std::string)>)>;
  struct Channel {
    Post post;
    Watch watch;
    static Channel over(const NoticeCentre& centre);
  };

  // `identity` is built at each handshake (nothing: disabled); `enabled`
  // says whether the agent runs at login. `clock` must outlive this.
  SidebarHandshake(Channel channel, std::function<std::optional<RiduveSidebarIdentity>()> identity,
                   std::function<bool()> enabled, Clock& clock = Clock::system());

  // Posts the refresh request with the token's upper-case text every
  // kInterval until the ready notice with that text comes, at most
  // kAttempts times. Throws RiduveSidebarFailure (disabled before anything
  // is posted; unavailable after the last attempt) or Cancelled when the
  // calling task is cancelled.
  void operator()(const Uuid& token) const;

 private:
  Channel channel_;
  std::function<std::optional<RiduveSidebarIdentity>()> identity_;
  std::function<bool()> enabled_;
  Clock& clock_;
};

class RiduveFinderSidebar : public std::enable_shared_from_this<RiduveFinderSidebar> {
 public:
  // Blocking steps, run on a worker: the mounted root of this installation
  // (nothing when none is mounted), and the handshake for a token.
  using Verify = std::function<std::optional<std::filesystem::path>()>;
  using RefreshRoots = std::function<void(const Uuid& token)>;
  // Receives the failure text, or nothing after a success.
  using Notice = std::function<void(std::optional<std::string>)>;

  static std::shared_ptr<RiduveFinderSidebar> create(Verify verify, RefreshRoots refreshRoots, Notice notice);

  RiduveFinderSidebar(const RiduveFinderSidebar&) = delete;
  RiduveFinderSidebar& operator=(const RiduveFinderSidebar&) = delete;
  ~RiduveFinderSidebar() { stop(); }

  // Nothing when `root` is the current root; otherwise stops and starts a
  // refresh for `root`. Returns at once.
  void refresh(const std::filesystem::path& root);
  // A new generation, the running refresh cancelled, no root. The notice
  // is left as it is.
  void stop();

  const std::optional<std::filesystem::path>& root() const { return root_; }
  bool running() const { return task_.pending(); }

 private:
  RiduveFinderSidebar(Verify verify, RefreshRoots refreshRoots, Notice notice)
      : verify_(std::move(verify)), refreshRoots_(std::move(refreshRoots)), notice_(std::move(notice)) {}
  void finished(const Uuid& generation, const std::filesystem::path& root,
                Outcome<std::optional<std::filesystem::path>> outcome);

  Verify verify_;
  RefreshRoots refreshRoots_;
  Notice notice_;
  MainTask task_;
  Uuid generation_ = Uuid::random();
  std::optional<std::filesystem::path> root_;
};

// Whether the sidebar agent starts at login: its XDG autostart entry
// `entryName` (e.g. "app.riduve.Riduve.finder.desktop") in the user's
// autostart folder, else in the system ones ($XDG_CONFIG_DIRS, /etc/xdg by
// default); the first found decides, and "Hidden=true" in it means off.
bool sidebarAgentEnabled(const std::string& entryName);

// Turns the sidebar agent's start at login on or off with an entry in the
// user's autostart folder, which decides before the system ones: on writes
// `entryText` (a "[Desktop Entry]" group naming the agent) there, off
// writes the same entry marked "Hidden=true", so that a system entry of the
// same name is hidden too. The entry is replaced atomically, never written
// through a link. PosixError when there is no configuration folder, the
// text has no desktop-entry group, or the write fails.
void setSidebarAgentEnabled(const std::string& entryName, std::string_view entryText, bool enabled);

}  // namespace riduve

// The storage notices as the settings window shows them: the window's list
// (the observation's notices with the setup's merged in), which of them
// stand at the top of every page and which inside the storage usage, how a
// notice is drawn, and the button of each notice action with when it is
// enabled and what pressing it starts. Pure decisions; the actions run
// through the closures they are given.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/notice/storage_notice.h"

namespace riduve {

// The observation's notices (for `providerDisabled`) with the setup's
// notice merged in first, unless a notice of its kind is already there.
// (The caller passes the observation's list; see storage_observation.h.)
std::vector<RiduveStorageNotice> settingsNotices(std::vector<RiduveStorageNotice> observationNotices,
                                                 const std::optional<RiduveStorageNotice>& setupNotice);

// Connection, account, provider, ending and overLimit, in list order.
std::vector<RiduveStorageNotice> pageTopNotices(const std::vector<RiduveStorageNotice>& notices);
// Capacity, maintenance, busy and uncertain, in list order: the storage
// usage shows these.
std::vector<RiduveStorageNotice> usageNotices(const std::vector<RiduveStorageNotice>& notices);

// How a notice panel is drawn: errors with the circle mark in the error
// colour, warnings with the triangle in orange.
struct RiduveNoticeLook {
  std::string_view symbol;
  bool error = false;
};
RiduveNoticeLook noticeLook(RiduveStorageNotice::Kind kind);

// What the buttons are enabled by.
struct RiduveNoticeContext {
  bool modelBusy = false;
  bool setupBusy = false;
  bool canOpenFinder = false;
  bool providerDisabled = false;
  bool canRecoverAccount = false;
  bool hasRecoverAction = false;  // the window was given a recover action
  bool canSignOut = false;
};
struct RiduveNoticeButton {
  std::string_view title;
  bool enabled = true;
  friend bool operator==(const RiduveNoticeButton&, const RiduveNoticeButton&) = default;
};
// The button of one action; nothing for "Recover account…" unless the setup
// can recover and the window has the action.
std::optional<RiduveNoticeButton> noticeButton(RiduveStorageNotice::Action action, const RiduveNoticeContext& context);

// "Try again": without a failure of the setup's own connection it retries
// the pending uploads; otherwise, unless the setup is busy by now, it
// reconnects and then, unless storage is paused, asks for a refresh.
struct RiduveRetryConnection {
  std::function<bool()> setupFailure;  // the setup holds a connection or access failure
  std::function<bool()> setupBusy;
  std::function<bool()> storagePaused;
  std::function<void()> retryPendingUploads;
  std::function<void(std::function<void()> done)> retryConnection;
  std::function<void()> requestRefresh;  // with the flag true
};
void retryConnection(const RiduveRetryConnection& steps);

}  // namespace riduve

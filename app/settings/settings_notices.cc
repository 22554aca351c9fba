/*
 * Prepares storage notices for the settings window and carries out its retry action. The list
 * built by settingsNotices is meant to be split by pageTopNotices and usageNotices, which apply
 * one shared test in opposite senses, so a notice lands in exactly one of the two. noticeButton
 * turns an action and a snapshot of flags into a title and an enabled state and starts nothing
 * itself. retryConnection asks its closures for the state at the moment it runs. Nothing is kept
 * between calls.
 */
#include "app/settings/settings_notices.h"

#include "app/settings/settings_strings.h"
#include "app/status/storage_observation.h"

namespace riduve {

namespace text = strings::settings;
using Kind = RiduveStorageNotice::Kind;
using Action = RiduveStorageNotice::Action;

namespace {

// A kind not listed here falls to the usage list, so a new kind shows there until it is added.
bool standsAtPageTop(Kind kind) {
  return kind == Kind::connection || kind == Kind::account || kind == Kind::provider || kind == Kind::ending ||
         kind == Kind::overLimit;
}

}  // namespace

std::vector<RiduveStorageNotice> settingsNotices(std::vector<RiduveStorageNotice> observationNotices,
                                                 const std::optional<RiduveStorageNotice>& setupNotice) {
  return adding(setupNotice, std::move(observationNotices));
}

std::vector<RiduveStorageNotice> pageTopNotices(const std::vector<RiduveStorageNotice>& notices) {
  std::vector<RiduveStorageNotice> top;
  for (const auto& notice : notices) {
    if (standsAtPageTop(notice.kind)) top.push_back(notice);
  }
  return top;
}

std::vector<RiduveStorageNotice> usageNotices(const std::vector<RiduveStorageNotice>& notices) {
  std::vector<RiduveStorageNotice> usage;
  for (const auto& notice : notices) {
    if (!standsAtPageTop(notice.kind)) usage.push_back(notice);
  }
  return usage;
}

RiduveNoticeLook noticeLook(Kind kind) {
  if (severity(kind) == RiduveStorageNotice::Severity::error) return {"exclamationmark.circle", true};
  return {"exclamationmark.triangle", false};
}

std::optional<RiduveNoticeButton> noticeButton(Action action, const RiduveNoticeContext& context) {
  switch (action) {
    case Action::retryConnection: return RiduveNoticeButton{text::kRetryConnection, !context.modelBusy && !context.setupBusy};
    case Action::refresh: return RiduveNoticeButton{text::kRefresh, !context.modelBusy};
    case Action::enableProvider: return RiduveNoticeButton{text::kEnableProvider, true};
    case Action::openFinder:
      return RiduveNoticeButton{text::kOpenFinder, context.canOpenFinder && !context.providerDisabled};
    case Action::addStorage: return RiduveNoticeButton{text::kAddStorage, true};
    case Action::recoverAccount:
      // A missing condition removes this button, while the other conditional actions keep theirs
      // and disable it.
      if (!context.canRecoverAccount || !context.hasRecoverAction) return std::nullopt;
      return RiduveNoticeButton{text::kRecoverAccount, true};
    case Action::signOut: return RiduveNoticeButton{text::kSignOutAction, context.canSignOut};
  }
  return std::nullopt;
}

void retryConnection(const RiduveRetryConnection& steps) {
  if (!steps.setupFailure()) {
    steps.retryPendingUploads();
    return;
  }
  // Copies the two closures instead of referring to steps, because the reconnection may finish
  // after steps is gone. The pause is read when this runs, not when it is built.
  auto afterwards = [storagePaused = steps.storagePaused, requestRefresh = steps.requestRefresh] {
    if (!storagePaused()) requestRefresh();
  };
  // A busy setup is not asked to reconnect a second time, but the refresh is still requested
  // unless storage is paused.
  if (steps.setupBusy()) {
    afterwards();
    return;
  }
  steps.retryConnection(std::move(afterwards));
}

}  // namespace riduve

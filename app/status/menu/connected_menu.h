// The body of the status menu while the account is connected: what is wrong
// or in progress (offline, ejected, the notices with their actions), the
// recent file activity as rows, and the storage usage with its bar and
// "Open in File Manager". A plain record of inputs; building has no side effects
// and keeps nothing between builds. Main actor.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/status/activity_log.h"
#include "app/status/formatting.h"
#include "app/status/menu/menu_item.h"
#include "app/status/storage_model.h"
#include "app/status/storage_observation.h"

namespace riduve {

struct RiduveConnectedMenu {
  using Action = std::function<void()>;

  RiduveStorageObservation observation;
  std::vector<RiduveActivity> activity;  // in display order
  bool providerDisabled = false;
  bool busy = false;
  bool canOpenFinder = false;
  Action retry;
  Action enableProvider;
  Action openFinder;
  std::function<void(const RiduveActivity&)> reveal;
  std::optional<Action> recover;
  std::optional<Action> signOut;
  std::optional<RiduveStorageNotice> setupNotice;
  std::optional<Action> resumeSetup;
  std::optional<RiduveActivityProblem> activityProblem;
  Action retryActivity;
  bool offline = false;
  std::map<std::string, double> admittedShare;  // by file identifier, 0 to 1
  std::optional<Action> addStorage;
  // The storage model's sentence naming an upload the service has not
  // confirmed; empty: none.
  std::string unconfirmed;
  // Dates and sizes in texts; the user's by default.
  RiduveTextLocale locale;

  // (1) state and notices, (2) recent activity, (3) storage; only (1)
  // while the status reads "Connecting…".
  std::vector<RiduveMenuSection> sections() const;

  // The pieces sections() is made of.
  RiduveMenuSection statusItems() const;
  RiduveMenuSection noticeItems(const RiduveStorageNotice& notice) const;
  std::optional<RiduveMenuItem> actionItem(RiduveStorageNotice::Action action) const;
  RiduveMenuSection activityProblemItems() const;
  RiduveMenuItem activityItem(const RiduveActivity& activity) const;
  std::string toolTip(const RiduveActivity& activity) const;
  RiduveMenuSection storageItems() const;

  struct Trailing {
    std::string text;
    bool warning = false;
    bool uploading = false;
  };
  Trailing trailing(const RiduveActivity& activity) const;
};

// The abbreviated date and the time with seconds of `date` (seconds since
// 1 January 2001) in `locale`, as activity tool tips show it.
std::string formatObservedDate(double date, const RiduveTextLocale& locale = {});

}  // namespace riduve

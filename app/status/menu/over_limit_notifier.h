// Local notifications while an account's files stay larger than its
// storage: the storage timeline's announced stages (ending, uploads paused,
// a week and a day before the freeze, the freeze, a week and a day before
// deletion, deletion) become a plan of notifications; the ones whose time
// has come are delivered at once (only the latest of the dated ones), the
// others are scheduled. What was shown is remembered in the preferences, so
// restarts and repeated observations repeat nothing. A separate
// notification says when the volume refused to open a file because the
// files are frozen.
//
// Main actor. update() and clear() only change fields and queue operations;
// the operations run one after another, in the order queued, from posted
// jobs; one that waits for the desktop's answer holds back the next.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/status/formatting.h"
#include "app/status/storage_observation.h"
#include "platform/preferences/preferences.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_actor.h"

namespace riduve {

struct RiduveOverLimitNotification {
  std::string id;
  std::optional<double> date;  // seconds since 1970; none: at once
  std::string title;
  std::string body;
  friend bool operator==(const RiduveOverLimitNotification&, const RiduveOverLimitNotification&) = default;
};

// The plan for `timeline`, in delivery order.
std::vector<RiduveOverLimitNotification> overLimitPlan(const NativeStorageTimeline& timeline,
                                                       const RiduveTextLocale& locale = {});

// The desktop's notifications as the notifier uses them. Main actor.
class RiduveNotificationCenter {
 public:
  virtual ~RiduveNotificationCenter() = default;
  // Whether notifications may be shown now: `answer` later, on the main
  // actor.
  virtual void authorize(std::function<void(bool)> answer) = 0;
  virtual std::vector<std::string> deliveredIDs() const = 0;
  virtual std::vector<std::string> pendingIDs() const = 0;
  virtual void removeDelivered(const std::vector<std::string>& ids) = 0;
  virtual void removeAllDelivered() = 0;
  virtual void removeAllPending() = 0;
  // Delivers at once without a date, else at the date; a request replaces
  // the one of the same id.
  virtual void add(const RiduveOverLimitNotification& notification) = 0;
};

// What shows a notification on the desktop. Main actor; calls reach the
// desktop in the order made, and answers come back on the main actor (not
// while a dropped poster's call was under way).
class RiduveNotificationPoster {
 public:
  virtual ~RiduveNotificationPoster() = default;
  // Whether a notification server answers.
  virtual void available(std::function<void(bool)> answer) = 0;
  // Shows the notification under `id` (replacing one shown under it);
  // `shown(false)` when it could not be shown.
  virtual void show(const std::string& id, const std::string& title, const std::string& body,
                    std::function<void(bool)> shown) = 0;
  virtual void close(const std::string& id) = 0;
};

// The notification centre of a running application: pending requests are
// timers on `clock` (at its wall time), delivered ones are posted through
// `poster` and their ids kept in `preferences`, so a later run knows them.
// Requests still pending when the application quits are dropped; the next
// run plans again. A delivery whose answer has not come yet counts as
// delivered for removal: removing it closes it and forgets the answer.
class RiduveLocalNotifications final : public RiduveNotificationCenter {
 public:
  static constexpr std::string_view kDeliveredKey = "RiduveNotificationsDelivered";

  // All three outlive the centre.
  RiduveLocalNotifications(RiduveNotificationPoster& poster, Preferences& preferences, Clock& clock);
  ~RiduveLocalNotifications() override;

  void authorize(std::function<void(bool)> answer) override { poster_.available(std::move(answer)); }
  std::vector<std::string> deliveredIDs() const override;
  std::vector<std::string> pendingIDs() const override;
  void removeDelivered(const std::vector<std::string>& ids) override;
  void removeAllDelivered() override;
  void removeAllPending() override;
  void add(const RiduveOverLimitNotification& notification) override;

 private:
  void deliver(const RiduveOverLimitNotification& notification);
  void storeDelivered(const std::vector<std::string>& ids);

  RiduveNotificationPoster& poster_;
  Preferences& preferences_;
  Clock& clock_;
  // A request's timer, and its number: a delivery that was already on its
  // way when the request was replaced finds a different number.
  struct Request {
    Timer timer;
    std::uint64_t serial = 0;
  };
  std::map<std::string, Request> pending_;
  // Deliveries waiting for the poster's answer, by id: their number.
  std::map<std::string, std::uint64_t> delivering_;
  std::uint64_t serial_ = 0;
  std::shared_ptr<RiduveLocalNotifications*> self_;
};

class RiduveOverLimitNotifier {
 public:
  static constexpr std::string_view kHandledKey = "RiduveOverLimitHandled";
  static constexpr std::string_view kScheduledKey = "RiduveOverLimitScheduled";
  static constexpr std::string_view kRefusedID = "over-limit.refused";

  // All three outlive the notifier; `clock` gives the wall time.
  RiduveOverLimitNotifier(RiduveNotificationCenter& center, Preferences& preferences, Clock& clock,
                          RiduveTextLocale locale = {});
  ~RiduveOverLimitNotifier();
  RiduveOverLimitNotifier(const RiduveOverLimitNotifier&) = delete;
  RiduveOverLimitNotifier& operator=(const RiduveOverLimitNotifier&) = delete;

  // Takes a new observation: the refused-file notification when the volume
  // refused a frozen file (at most one an hour), and a new plan when the
  // timeline changed or the first scheduled notification has come.
  void update(const RiduveStorageObservation& observation);
  // Forgets the plan and removes every notification and both stored sets.
  void clear();

  // When the plan is made again although the timeline is unchanged
  // (seconds since 1970).
  std::optional<double> nextPlan() const { return nextPlan_; }

  // What a click on any notification runs (the settings on the storage
  // page); set by the application.
  std::function<void()> open;
  // The desktop reports a click on a notification.
  void activated() {
    if (open) open();
  }

 private:
  // An operation calls its `finished` once done, on the main actor.
  using Operation = std::function<void(RiduveOverLimitNotifier&, WorkerQueue::Finished)>;
  void queueWaiting(Operation operation);
  void queue(std::function<void(RiduveOverLimitNotifier&)> operation);
  void schedule(const std::vector<RiduveOverLimitNotification>& plan, bool authorized);
  void removeAll();
  std::vector<std::string> stored(std::string_view key) const;
  double now() const;

  RiduveNotificationCenter& center_;
  Preferences& preferences_;
  Clock& clock_;
  RiduveTextLocale locale_;
  std::optional<NativeStorageTimeline> last_;
  std::optional<double> refusedNotice_;
  std::optional<double> nextPlan_;
  std::shared_ptr<RiduveOverLimitNotifier*> self_;
  WorkerQueue operations_;
};

}  // namespace riduve

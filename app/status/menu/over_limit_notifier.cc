/*
 * Turns a storage timeline into a list of notifications, decides which are due, and runs them
 * through timers and the desktop poster. update() compares the observation with the last one and
 * only queues work; the queued operation asks for permission, and schedule() then splits the plan
 * into what is shown now and what waits. The centre's add() sets a timer for a dated notification
 * and passes an undated one straight to deliver(). Delivered and handled ids lie in the same
 * preferences under separate keys, and schedule() merges them. Late callbacks hold weak pointers,
 * and those of the centre also a serial number, so an outdated one does nothing.
 */
#include "app/status/menu/over_limit_notifier.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "app/status/menu/menu_strings.h"
#include "platform/runtime/main_actor.h"

namespace riduve {

namespace {

namespace overlimit = strings::overlimit;
using Stage = NativeStorageTimeline::Stage;

// Seconds, in an unsigned type: a subtraction that would go below zero wraps to a huge time, so
// overLimitPlan() compares before it subtracts.
constexpr std::uint64_t kWeek = 604'800;
constexpr std::uint64_t kDay = 86'400;
constexpr double kRefusedQuiet = 3'600;
// How long after a scheduled date the same timeline is planned again; the gap gives the timer's
// own delivery time to be recorded first.
constexpr double kReplanDelay = 60;

using strings::str;

// A missing value or one that is not an array gives an empty list, and elements that are not
// strings are skipped: ["a", 5, "b"] gives a and b. Damaged preferences therefore read as fewer
// ids, not as an error.
std::vector<std::string> stringsOf(const std::optional<nlohmann::json>& value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const auto& element : *value) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

// Builds the plan from its arguments alone, without looking at the present time, so past dates
// stay in it and schedule() sorts them out. Most ids carry the time they announce: a moved freeze
// gets new ids and is announced afresh. "over-limit.paused" carries none, so a moved pause counts
// as the same notification.
std::vector<RiduveOverLimitNotification> overLimitPlan(const NativeStorageTimeline& timeline,
                                                       const RiduveTextLocale& locale) {
  const auto date = [&](std::uint64_t time) { return formatLongDate(static_cast<double>(time), locale); };
  const auto at = [](std::uint64_t time) { return std::optional<double>(static_cast<double>(time)); };
  // A deletion that has happened replaces the whole plan: no reminder of an earlier stage is
  // added, whatever the other times say.
  if (const auto deletion = timeline.deletionTime()) {
    return {{"over-limit.deleted." + std::to_string(*deletion), std::nullopt, str(overlimit::kDeletedTitle),
             str(overlimit::kDeletedBodyPrefix) + date(*deletion) + str(overlimit::kDeletedBodySuffix)}};
  }
  // The stage decides here, even if times are set. update() answers the empty plan by removing
  // everything.
  if (timeline.stage == Stage::none) return {};

  // Each sentence is empty when its time is 0, so the bodies below can join them without further
  // checks.
  const std::string freeze =
      timeline.freezesAt != 0 ? str(overlimit::kFreezeSentencePrefix) + date(timeline.freezesAt) + str(overlimit::kSentenceEnd) : "";
  const std::string deletion = timeline.deletesAt != 0 ? str(overlimit::kDeletionSentencePrefix) + date(timeline.deletesAt) +
                                                             str(overlimit::kSentenceEnd)
                                                       : "";
  const std::string advice = str(overlimit::kAdvice);
  std::vector<RiduveOverLimitNotification> plan;
  if (timeline.stage == Stage::ending) {
    // Times of 0 are not set: no 1970 dates in the texts.
    const std::string title = timeline.endsAt != 0 ? str(overlimit::kEndingTitlePrefix) + date(timeline.endsAt)
                                                   : str(overlimit::kEndingTitleUndated);
    const std::string pause =
        timeline.pausesAt != 0 ? str(overlimit::kPausePrefix) + date(timeline.pausesAt) + str(overlimit::kSentenceEnd) : "";
    plan.push_back({"over-limit.ending." + std::to_string(timeline.endsAt), std::nullopt, title,
                    str(overlimit::kEndingBodyFirst) + pause + freeze + deletion + advice});
  }
  if (timeline.pausesAt != 0) {
    plan.push_back({"over-limit.paused", at(timeline.pausesAt), str(overlimit::kPausedTitle),
                    str(overlimit::kPausedBodyFirst) + freeze + deletion + advice});
  }
  const std::string freezes = std::to_string(timeline.freezesAt);
  const std::string freezeTitle = str(overlimit::kFreezeTitlePrefix) + date(timeline.freezesAt);
  // Strictly greater also leaves out an unset time of 0, so the title made from date(0) just above
  // is never used.
  if (timeline.freezesAt > kWeek) {
    plan.push_back({"over-limit.freeze-7." + freezes, at(timeline.freezesAt - kWeek), freezeTitle,
                    freeze + deletion + advice});
  }
  if (timeline.freezesAt > kDay) {
    plan.push_back({"over-limit.freeze-1." + freezes, at(timeline.freezesAt - kDay), freezeTitle,
                    freeze + deletion + advice});
  }
  if (timeline.freezesAt != 0) {
    plan.push_back({"over-limit.frozen." + freezes, at(timeline.freezesAt), str(overlimit::kFrozenTitle),
                    str(overlimit::kFrozenBodyFirst) + deletion + advice});
  }
  const std::string deletes = std::to_string(timeline.deletesAt);
  const std::string deleteTitle = str(overlimit::kDeleteTitlePrefix) + date(timeline.deletesAt);
  if (timeline.deletesAt > kWeek) {
    plan.push_back({"over-limit.delete-7." + deletes, at(timeline.deletesAt - kWeek), deleteTitle, deletion + advice});
  }
  if (timeline.deletesAt > kDay) {
    plan.push_back({"over-limit.delete-1." + deletes, at(timeline.deletesAt - kDay), deleteTitle, deletion + advice});
  }
  return plan;
}

// self_ holds a pointer to this object; timers and poster answers keep only a weak reference to it
// and find it gone after the destructor.
RiduveLocalNotifications::RiduveLocalNotifications(RiduveNotificationPoster& poster, Preferences& preferences,
                                                   Clock& clock)
    : poster_(poster), preferences_(preferences), clock_(clock), self_(std::make_shared<RiduveLocalNotifications*>(this)) {}

RiduveLocalNotifications::~RiduveLocalNotifications() {
  pending_.clear();
  self_.reset();
}

// Read from the preferences on each call and not cached, so the ids of an earlier run are
// included.
std::vector<std::string> RiduveLocalNotifications::deliveredIDs() const {
  return stringsOf(preferences_.value(kDeliveredKey));
}

std::vector<std::string> RiduveLocalNotifications::pendingIDs() const {
  std::vector<std::string> ids;
  for (const auto& [id, request] : pending_) ids.push_back(id);
  return ids;
}

void RiduveLocalNotifications::storeDelivered(const std::vector<std::string>& ids) {
  try {
    if (ids.empty()) {
      preferences_.remove(kDeliveredKey);
    } else {
      preferences_.set(kDeliveredKey, ids);
    }
  } catch (const std::system_error&) {
    // Unwritable preferences: the next run may show a notification again.
  }
}

// Works on one copy of the stored list and writes it back once, after the loop. Ids that were
// never recorded are closed all the same, which covers deliveries still waiting for their answer.
void RiduveLocalNotifications::removeDelivered(const std::vector<std::string>& ids) {
  auto delivered = deliveredIDs();
  for (const auto& id : ids) {
    // Closed after it was shown: the poster keeps the order of calls.
    poster_.close(id);
    // Without this entry a late answer from the poster returns early in deliver()'s callback and
    // cannot record the id again.
    delivering_.erase(id);
    delivered.erase(std::remove(delivered.begin(), delivered.end(), id), delivered.end());
  }
  storeDelivered(delivered);
}

// An id can be both stored and waiting, when a notification is shown again under it; the check
// keeps it from being closed twice.
void RiduveLocalNotifications::removeAllDelivered() {
  auto ids = deliveredIDs();
  for (const auto& [id, serial] : delivering_) {
    if (!contains(ids, id)) ids.push_back(id);
  }
  removeDelivered(ids);
}

void RiduveLocalNotifications::removeAllPending() { pending_.clear(); }

// The old request of the same id goes first in both cases, so an undated notification also cancels
// a scheduled one.
void RiduveLocalNotifications::add(const RiduveOverLimitNotification& notification) {
  pending_.erase(notification.id);
  if (!notification.date) return deliver(notification);
  // The date is seconds since 1970, while the timer is set on the clock's now(), so it is first
  // turned into a wait from the present wall time. A date already past gives a negative wait,
  // which is raised to zero below.
  const auto wall = std::chrono::duration<double>(clock_.wallNow().time_since_epoch()).count();
  const auto wait = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(*notification.date - wall));
  // Taken from the counter that deliver() uses too, so no two requests or deliveries of this
  // centre share a number.
  const auto serial = ++serial_;
  auto timer = clock_.schedule(
      clock_.now() + std::max(wait, Duration::zero()), [weak = std::weak_ptr(self_), notification, serial] {
        // The timer only posts a job. Between its firing and that job the request can be replaced
        // or removed, so the job looks the id up again and compares the serial.
        mainActor::post([weak, notification, serial] {
          auto self = weak.lock();
          if (!self) return;
          auto& centre = **self;
          // A request replaced or removed since is not delivered.
          const auto entry = centre.pending_.find(notification.id);
          if (entry == centre.pending_.end() || entry->second.serial != serial) return;
          // Taken off the pending list before delivery, so pendingIDs() no longer names it if the
          // poster answers at once. `done` keeps the timer until the job ends.
          auto done = std::move(entry->second);
          centre.pending_.erase(entry);
          centre.deliver(notification);
        });
      });
  pending_[notification.id] = Request{std::move(timer), serial};
}

void RiduveLocalNotifications::deliver(const RiduveOverLimitNotification& notification) {
  const auto serial = ++serial_;
  // Entered before show() is called, because a poster may answer during the call; the answer would
  // otherwise find no entry and be dropped.
  delivering_[notification.id] = serial;
  poster_.show(notification.id, notification.title, notification.body,
               [weak = std::weak_ptr(self_), id = notification.id, serial](bool shown) {
                 auto self = weak.lock();
                 if (!self) return;
                 auto& centre = **self;
                 // Removed, or shown again, since: not this answer's to record.
                 const auto entry = centre.delivering_.find(id);
                 if (entry == centre.delivering_.end() || entry->second != serial) return;
                 centre.delivering_.erase(entry);
                 // A notification that could not be shown leaves the delivered list as it was.
                 if (!shown) return;
                 auto delivered = centre.deliveredIDs();
                 if (!contains(delivered, id)) delivered.push_back(id);
                 centre.storeDelivered(delivered);
               });
}

RiduveOverLimitNotifier::RiduveOverLimitNotifier(RiduveNotificationCenter& center, Preferences& preferences,
                                                 Clock& clock, RiduveTextLocale locale)
    : center_(center),
      preferences_(preferences),
      clock_(clock),
      locale_(std::move(locale)),
      self_(std::make_shared<RiduveOverLimitNotifier*>(this)) {}

RiduveOverLimitNotifier::~RiduveOverLimitNotifier() { self_.reset(); }

double RiduveOverLimitNotifier::now() const {
  return std::chrono::duration<double>(clock_.wallNow().time_since_epoch()).count();
}

// If the notifier is gone the operation is skipped, but finished() is still called. Each path must
// call it, since the next operation waits for it.
void RiduveOverLimitNotifier::queueWaiting(Operation operation) {
  operations_.add([weak = std::weak_ptr(self_), operation = std::move(operation)](WorkerQueue::Finished finished) {
    auto self = weak.lock();
    if (!self) return finished();
    operation(**self, std::move(finished));
  });
}

// For operations that are complete when they return; queueWaiting() is for those that end in a
// later callback.
void RiduveOverLimitNotifier::queue(std::function<void(RiduveOverLimitNotifier&)> operation) {
  queueWaiting([operation = std::move(operation)](RiduveOverLimitNotifier& notifier, WorkerQueue::Finished finished) {
    operation(notifier);
    finished();
  });
}

// The refused-file part comes first and does not depend on the repeat check below, so an unchanged
// timeline can still bring that notification.
void RiduveOverLimitNotifier::update(const RiduveStorageObservation& observation) {
  if (observation.frozenReadAt) {
    if (auto notice = observation.timelineNotice(locale_)) {
      const double read = *observation.frozenReadAt;
      // Within the hour after the last one, or before it: nothing new.
      if (!(refusedNotice_ && read - *refusedNotice_ < kRefusedQuiet)) {
        // The time kept is that of the read that led to a notification, not of each read. After
        // one at 1000, a read at 4599 is 3599 seconds later and stays quiet; one at 4600 notifies.
        refusedNotice_ = read;
        // Shown without asking whether notifications may be: a poster
        // without a server shows nothing either way.
        queue([explanation = notice->explanation](RiduveOverLimitNotifier& notifier) {
          notifier.center_.add({str(kRefusedID), std::nullopt, str(overlimit::kRefusedTitle), explanation});
        });
      }
    }
  }
  if (!observation.timeline) return;
  // An equal timeline is planned again only once nextPlan_ has been reached; without a next plan
  // it is ignored for good.
  if (last_ && *last_ == *observation.timeline && !(nextPlan_ && now() >= *nextPlan_)) return;
  // Set before the desktop has answered, so equal observations arriving meanwhile do not queue the
  // plan again. schedule() takes it back if permission is refused.
  last_ = *observation.timeline;
  nextPlan_.reset();
  auto plan = overLimitPlan(*observation.timeline, locale_);
  if (plan.empty()) {
    queue([](RiduveOverLimitNotifier& notifier) { notifier.removeAll(); });
  } else {
    // The queue stays held until the answer comes, so a clear() made meanwhile removes what this
    // plan added and not the other way round.
    queueWaiting([plan = std::move(plan)](RiduveOverLimitNotifier& notifier, WorkerQueue::Finished finished) {
      notifier.center_.authorize(
          [weak = std::weak_ptr(notifier.self_), plan, finished = std::move(finished)](bool authorized) {
            if (auto self = weak.lock()) (*self)->schedule(plan, authorized);
            finished();
          });
    });
  }
}

// Forgetting last_ at once lets the same timeline be planned again by the next update(). The hour
// of quiet after a refused file runs on.
void RiduveOverLimitNotifier::clear() {
  last_.reset();
  nextPlan_.reset();
  queue([](RiduveOverLimitNotifier& notifier) { notifier.removeAll(); });
}

std::vector<std::string> RiduveOverLimitNotifier::stored(std::string_view key) const {
  return stringsOf(preferences_.value(key));
}

// The centre is emptied before the preferences are touched, so a failing write cannot keep
// notifications alive.
void RiduveOverLimitNotifier::removeAll() {
  center_.removeAllPending();
  center_.removeAllDelivered();
  try {
    preferences_.remove(kHandledKey);
    preferences_.remove(kScheduledKey);
  } catch (const std::system_error&) {
    // Unwritable preferences: the notifications are gone all the same; the
    // stored sets stay until they can be written.
  }
}

// Sorts the plan by the present time and by what was handled before, then replaces the centre's
// pending requests. A refusal returns before anything is removed or stored.
void RiduveOverLimitNotifier::schedule(const std::vector<RiduveOverLimitNotification>& plan, bool authorized) {
  if (!authorized) {
    last_.reset();  // the next observation plans again
    return;
  }
  const auto delivered = center_.deliveredIDs();
  const auto inPlan = [&](const std::string& id) {
    return std::any_of(plan.begin(), plan.end(), [&](const auto& each) { return each.id == id; });
  };
  // Delivered notifications that the plan no longer holds are closed, such as a freeze reminder
  // whose date has moved.
  std::vector<std::string> stale;
  for (const auto& id : delivered) {
    if (!inPlan(id)) stale.push_back(id);
  }
  if (!stale.empty()) center_.removeDelivered(stale);

  // Handled means shown or passed over in favour of a later one; neither is to come again.
  std::set<std::string> handled;
  for (const auto& id : stored(kHandledKey)) handled.insert(id);
  // What the centre delivered counts as shown. A scheduled id that is no
  // longer pending does not: requests end with the application, so one
  // left from an earlier run may never have come.
  for (const auto& id : delivered) {
    if (inPlan(id)) handled.insert(id);
  }

  // Read once, so that the whole plan is judged against the same moment.
  const double current = now();
  std::vector<RiduveOverLimitNotification> future;
  std::vector<RiduveOverLimitNotification> deliverNow;
  const RiduveOverLimitNotification* latestDue = nullptr;
  std::set<std::string> newHandled;
  for (const auto& each : plan) {
    const double when = each.date.value_or(current);
    if (when <= current) {
      // Every due notification becomes handled, including the ones passed over. With the pause 20
      // days ago and the week reminder 5 days ago, only the reminder is shown but both are
      // recorded.
      newHandled.insert(each.id);
      if (!each.date) {
        if (!handled.contains(each.id)) deliverNow.push_back(each);
      } else if (latestDue == nullptr || *each.date > *latestDue->date) {
        // Only dated entries are stored here, so reading its date in the comparison is valid. With
        // equal dates the earlier one in the plan stays.
        latestDue = &each;
      }
    } else if (!handled.contains(each.id)) {
      future.push_back(each);
    }
  }
  // If the latest was handled already, nothing takes its place: an older one would be out of date.
  if (latestDue != nullptr && !handled.contains(latestDue->id)) deliverNow.push_back(*latestDue);
  // Handled ids stay while the plan holds them, even if their date has moved into the future; ids
  // of former plans drop out, so the set does not grow.
  for (const auto& id : handled) {
    if (inPlan(id)) newHandled.insert(id);
  }

  // Without this, timers of the former plan would still fire for ids the new plan lacks.
  center_.removeAllPending();
  for (const auto& each : future) center_.add(each);
  // Copied, because the date is cleared: add() then delivers directly instead of through a timer.
  for (auto each : deliverNow) {
    each.date.reset();
    center_.add(each);
  }
  std::vector<std::string> futureIDs;
  for (const auto& each : future) futureIDs.push_back(each.id);
  try {
    preferences_.set(kHandledKey, std::vector<std::string>(newHandled.begin(), newHandled.end()));
    if (futureIDs.empty()) {
      preferences_.remove(kScheduledKey);
    } else {
      preferences_.set(kScheduledKey, futureIDs);
    }
  } catch (const std::system_error&) {
    // Unwritable preferences: the sets are rebuilt from the centre next time.
  }
  // The earliest waiting date plus the delay. With dates on day 12 and day 23 that is day 12 and
  // 60 seconds. If nothing waits it stays empty.
  nextPlan_.reset();
  for (const auto& each : future) {
    const double at = *each.date + kReplanDelay;
    if (!nextPlan_ || at < *nextPlan_) nextPlan_ = at;
  }
}

}  // namespace riduve

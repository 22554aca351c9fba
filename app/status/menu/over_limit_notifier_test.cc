/*
 * Checks the plan by itself, as a pure function of a timeline, and then the notifier and the real
 * local centre together. The poster is a fake that records calls, the clock moves only by hand,
 * and the preferences lie in a temporary folder. update() merely queues its work, so the fixture's
 * observe() runs the loop afterwards, and moveTo() does the same for timers that came due. Tests
 * that need a state in between call the clock or the loop themselves. A second notifier on the
 * same preferences stands for a later run.
 */
#include "app/status/menu/over_limit_notifier.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "platform/runtime/main_actor.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using Stage = NativeStorageTimeline::Stage;
using Ids = std::vector<std::string>;

constexpr std::uint64_t kDay = 86'400;
// This is 08:00 UTC, so adding whole days lands on the calendar day that many days later in the
// expected texts: 30 days give February 14.
constexpr std::uint64_t kStart = 1'800'000'000;  // 15 January 2027

// Answers during the call itself unless `hold` is set, so one run of the loop takes a plan through
// to its recorded deliveries.
class FakePoster final : public RiduveNotificationPoster {
 public:
  // False means no notification server: permission is refused and show() records nothing and
  // answers false.
  bool server = true;
  struct Shown {
    std::string id, title, body;
  };
  // A history of what was shown: close() takes nothing out, so its size tells how often the user
  // was notified.
  std::vector<Shown> shown;
  Ids closed;

  // Set: answers to show() wait in `answers` until the test gives them.
  bool hold = false;
  // The functions can be called in any order and after the notification was removed, which is how
  // a late answer is tested.
  std::vector<std::function<void()>> answers;

  void available(std::function<void(bool)> answer) override { answer(server); }
  void show(const std::string& id, const std::string& title, const std::string& body,
            std::function<void(bool)> answer) override {
    if (server) shown.push_back({id, title, body});
    // The server's state is copied at the time of the call, so changing it later does not alter an
    // answer that is being held.
    auto give = [answer = std::move(answer), shown = server] { answer(shown); };
    if (hold) return answers.push_back(std::move(give));
    give();
  }
  void close(const std::string& id) override { closed.push_back(id); }
  Ids shownIDs() const {
    Ids ids;
    for (const auto& each : shown) ids.push_back(each.id);
    return ids;
  }
};

class OverLimitNotifierTest : public ::testing::Test {
 protected:
  // mkdtemp writes the chosen name into its argument, hence the writable array instead of a string
  // literal.
  static fs::path temporaryDirectory() {
    char pattern[] = "/tmp/over-limit-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    return pattern;
  }
  // Runs after the members are built; that is early enough, since the constructors of the centre
  // and the notifier do not read the time.
  void SetUp() override { clock.setWall(WallTime(std::chrono::seconds(kStart))); }
  void TearDown() override { fs::remove_all(dir); }

  // Moves both clocks to `unix` and runs what came due.
  void moveTo(std::uint64_t unix) {
    // The clock is advanced by a difference, so the target is an absolute time and must not lie
    // before the present one for a forward move.
    const auto wall = std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count();
    clock.advance(std::chrono::seconds(static_cast<std::int64_t>(unix) - wall));
    loop.runPending();
  }
  void observe(const std::optional<NativeStorageTimeline>& timeline, std::optional<double> frozenReadAt = {}) {
    RiduveStorageObservation observation;
    observation.timeline = timeline;
    observation.frozenReadAt = frozenReadAt;
    // Only queues the operations; without the loop run below, nothing would have reached the
    // centre when the test looks.
    notifier.update(observation);
    loop.runPending();
  }
  Ids stored(std::string_view key) const {
    Ids ids;
    if (auto value = preferences.value(key)) {
      for (const auto& each : *value) ids.push_back(each.get<std::string>());
    }
    return ids;
  }

  // The order matters: members are destroyed in reverse, so the notifier goes before the centre,
  // and the centre before the poster, preferences and clock it refers to.
  PlainLoop loop;
  ManualClock clock;
  const fs::path dir = temporaryDirectory();
  Preferences preferences{dir / "preferences.json"};
  FakePoster poster;
  RiduveLocalNotifications centre{poster, preferences, clock};
  RiduveOverLimitNotifier notifier{centre, preferences, clock, {"en_US", "UTC"}};
};

// The storage ends after 10 days, uploads pause after 12, files freeze after 30 and are deleted
// after 60. All dates lie ahead of `base`, and the other tests count from these offsets.
NativeStorageTimeline ending(std::uint64_t base) {
  return {Stage::ending, base + 10 * kDay, base + 12 * kDay, base + 30 * kDay, base + 60 * kDay};
}

TEST(OverLimitPlanTest, EndingWithEveryTimeGivesSevenNotificationsWithTheirTexts) {
  const auto plan = overLimitPlan(ending(kStart), {"en_US", "UTC"});
  ASSERT_EQ(plan.size(), 7U);
  const auto freezes = std::to_string(kStart + 30 * kDay);
  const auto deletes = std::to_string(kStart + 60 * kDay);
  EXPECT_EQ(plan[0].id, "over-limit.ending." + std::to_string(kStart + 10 * kDay));
  // No date means at once: the announcement that storage is ending does not wait for the end.
  EXPECT_EQ(plan[0].date, std::nullopt);
  EXPECT_EQ(plan[0].title, "Your Riduve storage ends January 25, 2027");
  EXPECT_EQ(plan[0].body,
            "Your files won’t fit after that. Uploads pause on January 27, 2027. Files freeze on February 14, 2027. "
            "All files are deleted on March 16, 2027. Delete files or redeem a voucher.");
  EXPECT_EQ(plan[1].id, "over-limit.paused");
  EXPECT_EQ(plan[1].title, "Riduve uploads are paused");
  EXPECT_EQ(plan[2].id, "over-limit.freeze-7." + freezes);
  // The freeze is on day 30, so the reminder a week before falls on day 23.
  EXPECT_EQ(*plan[2].date, static_cast<double>(kStart + 23 * kDay));
  EXPECT_EQ(plan[3].id, "over-limit.freeze-1." + freezes);
  EXPECT_EQ(plan[4].id, "over-limit.frozen." + freezes);
  EXPECT_EQ(plan[4].body,
            "They won’t open until they fit your storage. All files are deleted on March 16, 2027. Delete files or "
            "redeem a voucher.");
  EXPECT_EQ(plan[5].id, "over-limit.delete-7." + deletes);
  EXPECT_EQ(plan[6].id, "over-limit.delete-1." + deletes);
  EXPECT_EQ(plan[6].title, "Riduve deletes your files on March 16, 2027");
}

TEST(OverLimitPlanTest, UnsetTimesLeaveNoEpochDatesAndDeletionStandsAlone) {
  const auto undated = overLimitPlan({Stage::ending, 0, 0, 0, 0}, {"en_US", "UTC"});
  ASSERT_EQ(undated.size(), 1U);
  EXPECT_EQ(undated[0].title, "Storage is ending");
  EXPECT_EQ(undated[0].body, "Your files won’t fit after that. Delete files or redeem a voucher.");

  // The freeze time of 5 is there to be ignored: once files are deleted, only the deletion is
  // announced.
  const auto deleted = overLimitPlan({Stage::deleted, 0, 0, 5, kStart}, {"en_US", "UTC"});
  ASSERT_EQ(deleted.size(), 1U);
  EXPECT_EQ(deleted[0].id, "over-limit.deleted." + std::to_string(kStart));
  EXPECT_EQ(deleted[0].body,
            "On January 15, 2027, because they stayed larger than your storage. Changes waiting on this computer are "
            "kept and upload once there is room.");
  // Times are set but the stage is none, which shows that the stage alone empties the plan.
  EXPECT_TRUE(overLimitPlan({Stage::none, 1, 2, 3, 0}).empty());
}

TEST_F(OverLimitNotifierTest, FutureTimelineDeliversEndingNowSchedulesTheRestAndRepeatsNothing) {
  const auto timeline = ending(kStart);
  observe(timeline);
  EXPECT_EQ(poster.shownIDs(), Ids{"over-limit.ending." + std::to_string(kStart + 10 * kDay)});
  // Seven planned less the one delivered: the pause, two freeze reminders, the freeze and two
  // deletion reminders.
  EXPECT_EQ(centre.pendingIDs().size(), 6U);
  EXPECT_EQ(stored(RiduveOverLimitNotifier::kScheduledKey).size(), 6U);
  // The pause on day 12 is the first to come, and the same timeline is planned again 60 seconds
  // after it.
  EXPECT_EQ(notifier.nextPlan(), static_cast<double>(kStart + 12 * kDay + 60));

  for (int i = 0; i < 5; ++i) observe(timeline);
  EXPECT_EQ(poster.shown.size(), 1U) << "the same timeline changes nothing";

  moveTo(kStart + 12 * kDay);
  EXPECT_EQ(poster.shownIDs().back(), "over-limit.paused") << "a scheduled request comes at its date";
  // Exactly the planned moment, which counts as reached. The new plan finds the first notification
  // among the handled ids and the pause among the delivered ones.
  moveTo(kStart + 12 * kDay + 60);
  observe(timeline);
  EXPECT_EQ(poster.shown.size(), 2U) << "planned again, the delivered ones are handled";
  EXPECT_EQ(centre.pendingIDs().size(), 5U);
  // With the pause gone, the first waiting date is the week reminder on day 23.
  EXPECT_EQ(notifier.nextPlan(), static_cast<double>(kStart + 23 * kDay + 60));
}

TEST_F(OverLimitNotifierTest, OnlyTheLatestDueReminderIsDeliveredAndNeverAgain) {
  // Two days before the freeze: paused and freeze-7 are due, freeze-7 is the later.
  const std::uint64_t freezes = kStart + 2 * kDay;
  // The pause was 20 days ago and the week reminder fell due 5 days ago. Still ahead are the day
  // reminder tomorrow, the freeze in 2 days and the deletion reminders in 25 and 31 days.
  const NativeStorageTimeline timeline{Stage::readOnly, 0, kStart - 20 * kDay, freezes, freezes + 30 * kDay};
  observe(timeline);
  EXPECT_EQ(poster.shownIDs(), Ids{"over-limit.freeze-7." + std::to_string(freezes)});
  const auto handled = stored(RiduveOverLimitNotifier::kHandledKey);
  EXPECT_NE(std::find(handled.begin(), handled.end(), "over-limit.paused"), handled.end())
      << "paused is handled without being shown";
  EXPECT_EQ(centre.pendingIDs().size(), 4U) << "freeze-1, frozen and both deletion reminders";

  auto moved = timeline;
  moved.pausesAt -= kDay;  // same ids, new date: the handled one stays handled
  // The timeline differs, so it is planned again. The latest due one is still the week reminder,
  // now handled, and the pause is not shown in its stead.
  observe(moved);
  EXPECT_EQ(poster.shown.size(), 1U);

  moveTo(freezes - kDay + 1);  // freeze-1 comes while running
  EXPECT_EQ(poster.shownIDs().back(), "over-limit.freeze-1." + std::to_string(freezes));
}

TEST_F(OverLimitNotifierTest, AfterBothFreezeRemindersOnlyTheLaterIsShown) {
  // Twelve hours before the freeze both reminders are past, by 6.5 days and by half a day. Pause
  // and deletion are unset, so only the freeze itself can wait.
  const std::uint64_t freezes = kStart + kDay / 2;
  observe(NativeStorageTimeline{Stage::readOnly, 0, 0, freezes, 0});
  EXPECT_EQ(poster.shownIDs(), Ids{"over-limit.freeze-1." + std::to_string(freezes)});
  EXPECT_EQ(centre.pendingIDs(), Ids{"over-limit.frozen." + std::to_string(freezes)});
}

TEST_F(OverLimitNotifierTest, StageNoneClearsEverythingAndDeletionIsShownOnce) {
  observe(ending(kStart));
  // An empty plan follows, which removes pending and delivered notifications together with both
  // stored sets.
  observe(NativeStorageTimeline{});
  EXPECT_TRUE(centre.pendingIDs().empty());
  EXPECT_TRUE(centre.deliveredIDs().empty());
  EXPECT_FALSE(preferences.value(RiduveOverLimitNotifier::kHandledKey));
  EXPECT_FALSE(preferences.value(RiduveOverLimitNotifier::kScheduledKey));
  EXPECT_EQ(poster.closed.size(), 1U) << "the delivered ending notification is taken back";

  const NativeStorageTimeline deleted{Stage::deleted, 0, 0, 0, kStart - kDay};
  observe(deleted);
  observe(RiduveStorageObservation{}.timeline);  // no timeline: nothing changes
  // The ending notification from the start and the deletion; the removal in between does not lower
  // the count.
  EXPECT_EQ(poster.shown.size(), 2U);
  // A later run (a new notifier) does not show it again.
  RiduveOverLimitNotifier later{centre, preferences, clock, {"en_US", "UTC"}};
  RiduveStorageObservation observation;
  observation.timeline = deleted;
  // This notifier has no last timeline and does plan; what keeps it quiet are the ids the first
  // one left in the preferences.
  later.update(observation);
  loop.runPending();
  EXPECT_EQ(poster.shown.size(), 2U);
}

TEST_F(OverLimitNotifierTest, RefusedAuthorizationPlansAgainAtTheNextObservation) {
  poster.server = false;
  observe(ending(kStart));
  EXPECT_TRUE(poster.shown.empty());
  EXPECT_TRUE(centre.pendingIDs().empty());
  poster.server = true;
  // The same timeline as before. It is planned only because the refusal made the notifier forget
  // it.
  observe(ending(kStart));
  EXPECT_EQ(poster.shown.size(), 1U);
}

TEST_F(OverLimitNotifierTest, RefusedReadsAnHourApartNotifyTwice) {
  const NativeStorageTimeline frozen{Stage::frozen, 0, 0, kStart - kDay, kStart + 30 * kDay};
  const double first = kStart;
  observe(frozen, first);
  // The timeline is unchanged here and in the reads below, so these calls also show that a
  // repeated timeline does not hold back the refused-file notification.
  observe(frozen, first + 59 * 60);
  const auto refused = [&] {
    return std::count_if(poster.shown.begin(), poster.shown.end(),
                         [](const auto& each) { return each.id == "over-limit.refused"; });
  };
  EXPECT_EQ(refused(), 1);
  EXPECT_EQ(std::find_if(poster.shown.begin(), poster.shown.end(), [](const auto& each) {
              return each.id == "over-limit.refused";
            })->title,
            "That file can’t open");
  // 3600 seconds after the first read, which is just no longer within the hour. The read at 59
  // minutes gave no notification and so did not start the hour again.
  observe(frozen, first + 60 * 60);
  EXPECT_EQ(refused(), 2);
  // The difference to the last notified read is negative, which counts as within the hour.
  observe(frozen, first);  // an earlier read: nothing
  EXPECT_EQ(refused(), 2);
}

TEST_F(OverLimitNotifierTest, RemindersStillWaitingAtQuitAreScheduledAgainByTheNextRun) {
  observe(ending(kStart));
  ASSERT_EQ(centre.pendingIDs().size(), 6U);
  centre.removeAllPending();  // the application quits: its timers end with it
  // No timer is left, so passing day 12 shows nothing here and the pause is missed.
  moveTo(kStart + 13 * kDay);  // uploads paused a day ago, while it was not running

  RiduveLocalNotifications nextCentre{poster, preferences, clock};
  RiduveOverLimitNotifier next{nextCentre, preferences, clock, {"en_US", "UTC"}};
  RiduveStorageObservation observation;
  observation.timeline = ending(kStart);
  // The stored scheduled ids still name the pause, but that does not count as shown; it is the
  // latest due one and not handled, so it is delivered.
  next.update(observation);
  loop.runPending();
  EXPECT_EQ(poster.shownIDs(), (Ids{"over-limit.ending." + std::to_string(kStart + 10 * kDay), "over-limit.paused"}))
      << "the one missed while not running comes now, the one shown before does not come again";
  EXPECT_EQ(nextCentre.pendingIDs().size(), 5U) << "the freeze and deletion reminders wait again";
}

TEST_F(OverLimitNotifierTest, ARequestReplacedJustAfterItsTimeCameWaitsForItsNewDate) {
  centre.add({"over-limit.paused", static_cast<double>(kStart + 10), "Before", "before"});
  // The loop is deliberately not run: the timer has fired and its job is posted but has not looked
  // up the request yet.
  clock.advance(std::chrono::seconds(10));  // its delivery is on its way to the main actor
  centre.add({"over-limit.paused", static_cast<double>(kStart + 100), "After", "after"});
  // The waiting job finds the id again but with the new request's serial, and returns without
  // delivering.
  loop.runPending();
  EXPECT_TRUE(poster.shown.empty()) << "the replaced request is not delivered";
  EXPECT_EQ(centre.pendingIDs(), Ids{"over-limit.paused"}) << "the new one stays pending";
  moveTo(kStart + 100);
  ASSERT_EQ(poster.shown.size(), 1U);
  EXPECT_EQ(poster.shown[0].title, "After");
}

TEST_F(OverLimitNotifierTest, ANotificationRemovedBeforeTheDesktopAnsweredIsNotRecordedAsDelivered) {
  poster.hold = true;
  observe(ending(kStart));
  ASSERT_EQ(poster.shown.size(), 1U);
  EXPECT_TRUE(centre.deliveredIDs().empty()) << "delivered once the desktop answers";
  // The stored list is empty at this point, so the id to close can only come from the deliveries
  // still awaiting an answer.
  notifier.clear();
  loop.runPending();
  EXPECT_EQ(poster.closed, poster.shownIDs()) << "the one on its way is taken back too";
  // The answers say it was shown, yet its entry was removed, so they record nothing.
  for (auto& answer : poster.answers) answer();
  EXPECT_TRUE(centre.deliveredIDs().empty());

  observe(ending(kStart));
  ASSERT_EQ(poster.shown.size(), 2U) << "planned afresh after the clear";
  // Only the second showing is answered, and its serial matches the waiting entry, so the id is
  // recorded.
  poster.answers.back()();
  EXPECT_EQ(centre.deliveredIDs(), Ids{poster.shown.back().id});
}

TEST_F(OverLimitNotifierTest, UnwritablePreferencesDoNotStopTheRemoval) {
  observe(ending(kStart));
  ASSERT_FALSE(centre.pendingIDs().empty());
  // With a plain file in place of the folder, the preferences file below it cannot be written.
  // Emptying the centre does not depend on that write, and the errors are caught inside the queued
  // operation.
  fs::remove_all(dir);
  std::ofstream(dir) << "a file where the preferences' folder was";
  notifier.clear();
  EXPECT_NO_THROW(loop.runPending());
  EXPECT_TRUE(centre.pendingIDs().empty());
  EXPECT_EQ(poster.closed.size(), 1U);
}

}  // namespace
}  // namespace riduve

/*
 * Checks the connected menu as plain values, without a widget: a test fills an observation and the
 * menu's other inputs, builds sections or single items, and compares them with one text per item
 * from describe. Where a section's position matters the tests index sections() directly, while
 * joined goes through joinSections and so covers separators and dropped sections as well. One test
 * carries the built items on into a RiduveMenu to tell patching from replacing. The helpers fix
 * locale, time zone and date, so the expected texts do not depend on the machine.
 */
#include "app/status/menu/connected_menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/status/menu/menu_test_support.h"

namespace riduve {
namespace {

using testing::describe;
using Lines = std::vector<std::string>;
using Action = RiduveStorageNotice::Action;

// Sizes, dates and percentages are compared as literal text, so both the language and the time
// zone have to be pinned.
const RiduveTextLocale kLocale{"en_US", "UTC"};

// The quiet baseline: with these flags the state section has nothing to say. A default-constructed
// observation reads "Connecting…" instead and hides the other sections.
RiduveStorageObservation upToDate() {
  RiduveStorageObservation observation;
  observation.lastRefreshSucceeded = true;
  observation.attemptedRefresh = true;
  observation.pending = false;
  return observation;
}

// Sets the plain callbacks to no-ops and leaves the optional ones, canOpenFinder and the notices
// unset, so a test opts in to each item it expects.
RiduveConnectedMenu menuWith(RiduveStorageObservation observation) {
  RiduveConnectedMenu menu;
  menu.observation = std::move(observation);
  menu.locale = kLocale;
  menu.retry = [] {};
  menu.enableProvider = [] {};
  menu.openFinder = [] {};
  menu.retryActivity = [] {};
  return menu;
}

RiduveActivity activity(std::optional<std::string> name, RiduveActivity::Kind kind) {
  RiduveActivity entry;
  // The id follows from the name alone: entries with equal names share an id, and unnamed ones are
  // all "id-none".
  entry.id = "id-" + name.value_or("none");
  entry.name = std::move(name);
  entry.kind = kind;
  entry.date = 818'700'000;  // 11 December 2026, 16:40 UTC
  return entry;
}

Lines joined(const RiduveConnectedMenu& menu) { return describe(joinSections(menu.sections())); }

TEST(ConnectedMenuTest, StateSectionPutsOfflineBeforeEjectedAndDropsTheConnectionNoticeWhileOffline) {
  auto observation = upToDate();
  observation.ejected = true;
  auto menu = menuWith(observation);
  menu.offline = true;
  // The texts "t" and "e" appear in no expected row: the wording comes from the notice's kind.
  menu.setupNotice = RiduveStorageNotice{RiduveStorageNotice::Kind::connection, "t", "e", {Action::retryConnection}};
  EXPECT_EQ(describe(menu.sections()[0]),
            (Lines{"info You’re offline / Uploads resume when you’re back online. [red]",
                   "info Drive ejected / Open in File Manager reconnects it. [label]"}));

  // The same notice is still set. With offline and ejected cleared it now shows, together with its
  // action.
  menu.offline = false;
  menu.observation.ejected = false;
  EXPECT_EQ(describe(menu.sections()[0]),
            (Lines{"info Can’t connect / Your changes stay on this computer. [red]", "action Try again"}));
}

TEST(ConnectedMenuTest, NothingToSayLeavesNoItemsAndConnectingStandsAlone) {
  EXPECT_EQ(joined(menuWith(upToDate())), Lines{}) << "no empty section, no stray separator";

  // Activity and canOpenFinder would normally give the second and third sections rows, so a single
  // section proves they are left out and not merely empty.
  auto connecting = menuWith(RiduveStorageObservation{});
  connecting.activity = {activity("a.txt", RiduveActivity::Kind::available)};
  connecting.canOpenFinder = true;
  // Counted before joining, because joinSections would hide surplus empty sections.
  ASSERT_EQ(connecting.sections().size(), 1U);
  EXPECT_EQ(joined(connecting), Lines{"info Connecting… [label]"});

  auto pending = upToDate();
  pending.pending = true;
  EXPECT_EQ(joined(menuWith(pending)), Lines{"info Syncing… [label]"});
}

// An upload the service has not confirmed is said by name, where a pending
// change would only show "Syncing…".
TEST(ConnectedMenuTest, AnUnconfirmedUploadIsNamedInsteadOfSyncing) {
  auto pending = upToDate();
  pending.pending = true;
  auto menu = menuWith(pending);
  menu.unconfirmed = "Waiting for Riduve’s service to say whether it saved “a.txt”.";
  EXPECT_EQ(joined(menu),
            Lines{"info Checking saved changes / Waiting for Riduve’s service to say whether it saved “a.txt”. "
                  "[orange]"});
}

TEST(ConnectedMenuTest, NoticeActionsPutSignOutLastAndFollowBusy) {
  auto menu = menuWith(upToDate());
  menu.signOut = [] {};
  // Sign-out is listed first on purpose: the expected rows put it last whatever its place in the
  // notice.
  menu.setupNotice = RiduveStorageNotice{RiduveStorageNotice::Kind::account, "t", "e",
                                         {Action::signOut, Action::retryConnection, Action::recoverAccount,
                                          Action::openFinder, Action::addStorage}};
  EXPECT_EQ(describe(menu.sections()[0]), (Lines{"info Account needs attention / Your changes stay on this computer. [red]",
                                                 "action Try again", "action Sign out…"}))
      << "recover, add storage and open-in-Finder have no item here";
  // Busy retitles the retry action and disables it, along with recovery and sign-out; "Add
  // storage…" stays enabled.
  menu.busy = true;
  menu.recover = [] {};
  menu.addStorage = [] {};
  EXPECT_EQ(describe(menu.sections()[0]),
            (Lines{"info Account needs attention / Your changes stay on this computer. [red]", "action Connecting… (off)",
                   "action Recover account… (off)", "action Add storage…", "action Sign out… (off)"}));
}

TEST(ConnectedMenuTest, RetryConnectionResumesTheSetupWhenItCan) {
  int retries = 0;
  int resumes = 0;
  auto menu = menuWith(upToDate());
  menu.retry = [&] { ++retries; };
  const auto item = menu.actionItem(Action::retryConnection);
  item->run();
  // The first item was built and run without resumeSetup, so it went to retry. The one built after
  // this assignment resumes the setup and leaves retry alone, which is why both counters end at 1.
  menu.resumeSetup = [&] { ++resumes; };
  menu.actionItem(Action::retryConnection)->run();
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(resumes, 1);
}

TEST(ConnectedMenuTest, ActivityRowsCarryTrailingTextsWarningsAndProgress) {
  using K = RiduveActivity::Kind;
  struct Case {
    RiduveActivity entry;
    bool ejected;
    std::string row;
  };
  auto sized = activity("photo.jpg", K::confirmed);
  sized.size = 1'500'000;
  // Still reads "Saved" despite its size and its deleting flag; the pending entry below, with the
  // same flag, reads "Deleting…".
  auto deleting = activity("gone.txt", K::available);
  deleting.size = 10;
  deleting.deleting = true;
  auto pendingDelete = activity("old.txt", K::pending);
  pendingDelete.deleting = true;
  const std::vector<Case> cases = {
      {activity("a.txt", K::available), false, "row a.txt | Saved"},
      {sized, false, "row photo.jpg | 1.5 MB"},
      {deleting, false, "row gone.txt | Saved"},
      {activity("b.txt", K::deleted), false, "row b.txt | Deleted (off)"},
      {activity("c.txt", K::trashed), false, "row c.txt | Deleted (off)"},
      {activity("d.txt", K::pending), true, "row d.txt | Paused [warning]"},
      {pendingDelete, false, "row old.txt | Deleting…"},
      {activity("e.txt", K::problem), false, "row e.txt | Needs attention [warning] (off)"},
      {activity(std::nullopt, K::pending), false, "row Changes are waiting for confirmation. Kept on this computer. | Uploading… (off)"},
      {activity(std::nullopt, K::trashed), false, "row Deleted from Riduve. | Deleted (off)"},
  };
  for (const auto& c : cases) {
    auto observation = upToDate();
    observation.ejected = c.ejected;
    auto menu = menuWith(observation);
    // Opening is possible in every case, so an "(off)" in the expected text comes from the entry
    // itself: deleted, trashed, in trouble or unnamed.
    menu.canOpenFinder = true;
    const auto item = menu.activityItem(c.entry);
    EXPECT_EQ(describe(item), c.row) << c.entry.id;
    EXPECT_EQ(item.row->iconIsSymbol, !c.entry.name.has_value()) << "unnamed entries show the clock";
  }
}

TEST(ConnectedMenuTest, AnUploadShowsItsAdmittedShareAndAPatchKeepsItsRow) {
  auto entry = activity("movie.mov", RiduveActivity::Kind::pending);
  // The share is looked up by this identity, not by the entry's id or name.
  entry.fileIdentity = "fskit/7";
  auto menu = menuWith(upToDate());
  menu.canOpenFinder = true;
  menu.activity = {entry};
  menu.admittedShare = {{"fskit/7", 0.42}};

  RiduveMenu open;
  open.replace(joinSections(menu.sections()));
  EXPECT_EQ(describe(open.items()),
            (Lines{"header Recent activity", "row movie.mov | Uploading… [42%]", "---", "action Open in File Manager"}));
  EXPECT_EQ(rowAccessibilityText(*open.items()[1].row, "en_US"), "Uploading… 42%");

  // The observers are added after the first replace, so that one is not counted.
  std::vector<std::size_t> patched;
  int replaced = 0;
  auto onPatch = open.observePatched([&](std::size_t index) { patched.push_back(index); });
  auto onReplace = open.observeReplaced([&] { ++replaced; });
  // 0.42 to 0.57 leaves every signature equal, so apply patches. All four items are reported, the
  // header and the separator included, not just the row whose bar moved.
  menu.admittedShare = {{"fskit/7", 0.57}};
  EXPECT_TRUE(open.apply(joinSections(menu.sections())));
  EXPECT_EQ(*open.items()[1].row->progress, 0.57);
  EXPECT_EQ(patched.size(), 4U);
  EXPECT_EQ(replaced, 0);

  menu.admittedShare = {{"fskit/8", 0.9}};  // no share for this file: the bar goes, the row changes shape
  EXPECT_FALSE(open.apply(joinSections(menu.sections())));
  EXPECT_EQ(replaced, 1);
  // A second row makes five items against four, and the differing length alone forces a
  // replacement.
  menu.activity.push_back(activity("more.txt", RiduveActivity::Kind::available));
  EXPECT_FALSE(open.apply(joinSections(menu.sections())));
  EXPECT_EQ(open.items().size(), 5U);
  EXPECT_EQ(replaced, 2);
}

TEST(ConnectedMenuTest, ToolTipsNameTheDateAndOfferRevealOnlyWhereItWorks) {
  auto menu = menuWith(upToDate());
  const auto entry = activity("a.txt", RiduveActivity::Kind::available);
  // U+202F is the narrow no-break space ICU puts before "PM" in this locale; an ordinary blank
  // would not match.
  EXPECT_EQ(menu.toolTip(entry), "a.txt\nObserved Dec 11, 2026, 4:40:00\u202FPM");
  menu.canOpenFinder = true;
  EXPECT_EQ(menu.toolTip(entry), "a.txt\nObserved Dec 11, 2026, 4:40:00\u202FPM\nShow in File Manager");
  EXPECT_TRUE(menu.activityItem(entry).enabled);
  // A disabled provider outweighs canOpenFinder, and the tool tip's last line and the row's
  // enabled state change together.
  menu.providerDisabled = true;
  EXPECT_EQ(menu.toolTip(entry), "a.txt\nObserved Dec 11, 2026, 4:40:00\u202FPM");
  EXPECT_FALSE(menu.activityItem(entry).enabled);
}

TEST(ConnectedMenuTest, ActivityProblemsComeFirstInTheirSection) {
  auto menu = menuWith(upToDate());
  int retried = 0;
  menu.retryActivity = [&] { ++retried; };
  menu.activityProblem = RiduveActivityProblem::unsaved;
  // The section exists although there are no entries, because the problem alone is enough to fill
  // it. Index 2 below is its action, after the header and the info row.
  const auto items = menu.sections()[1];
  EXPECT_EQ(describe(items), (Lines{"header Recent activity",
                                    "info Recent activity isn’t being saved / Your files are unaffected. [orange]",
                                    "action Try saving again"}));
  items[2].run();
  EXPECT_EQ(retried, 1);
  // Earlier activity that could not be read offers no action, and its row carries no colour.
  menu.activityProblem = RiduveActivityProblem::unreadable;
  EXPECT_EQ(describe(menu.sections()[1]),
            (Lines{"header Recent activity", "info Earlier activity couldn’t be read / Your files are unaffected."}));
}

TEST(ConnectedMenuTest, UsageBarTurnsOrangeAtOneHundredMillionBytesFreeAndRedWhenFull) {
  struct Case {
    std::uint64_t allowance;
    std::int64_t remote;
    std::string bar;
    std::string available;
  };
  // Free space is 1,000,000,000 − 900,000,000 = 100,000,000 bytes in the first case, which is
  // already orange. One byte more in the second keeps the accent colour, though both texts round
  // to 100 MB. A zero allowance counts as full, with the bar at 1.00.
  const std::vector<Case> cases = {
      {1'000'000'000, 900'000'000, "bar 0.90 orange", "info 100 MB available of 1 GB"},
      {1'000'000'001, 900'000'000, "bar 0.90 accent", "info 100 MB available of 1 GB"},
      {0, 0, "bar 1.00 red", "info 0 bytes available of 0 bytes"},
  };
  for (const auto& c : cases) {
    auto observation = upToDate();
    observation.allowance = c.allowance;
    observation.remoteSize = c.remote;
    observation.reserved = 0;
    // canOpenFinder is false here, so the section ends after the header, the bar and the text.
    const auto items = describe(menuWith(observation).storageItems());
    ASSERT_EQ(items.size(), 3U) << c.allowance;
    EXPECT_EQ(items[0], "header Storage");
    EXPECT_EQ(items[1], c.bar) << c.allowance;
    EXPECT_EQ(items[2], c.available) << c.allowance;
  }

  auto unmeasured = upToDate();
  unmeasured.allowance = 10;
  // A negative size removes the header along with the bar and the text; only the open action is
  // left.
  unmeasured.remoteSize = -1;
  unmeasured.reserved = 0;
  auto menu = menuWith(unmeasured);
  menu.canOpenFinder = true;
  EXPECT_EQ(describe(menu.storageItems()), Lines{"action Open in File Manager"}) << "a negative size shows no usage";
}

}  // namespace
}  // namespace riduve

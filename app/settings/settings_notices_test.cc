/*
 * Checks the merging, splitting, look, buttons and retry order of the settings notices. Lists are
 * compared by kind and order through two small helpers, while buttons and the retry run through
 * tables with one row per situation. The retry test replaces each closure with one that returns a
 * row's flag or records that it was called, so no real connection or storage is involved.
 */
#include "app/settings/settings_notices.h"

#include <gtest/gtest.h>

namespace riduve {
namespace {

using Kind = RiduveStorageNotice::Kind;
using Action = RiduveStorageNotice::Action;

// Kind and title are the parts a test can choose; the rest is the same for each notice.
RiduveStorageNotice storageNotice(Kind kind, std::string title = "title") {
  return {kind, std::move(title), "why", {}};
}

// Keeps the order and any duplicates, so comparing the result also checks position and count.
std::vector<Kind> kinds(const std::vector<RiduveStorageNotice>& notices) {
  std::vector<Kind> out;
  for (const auto& notice : notices) out.push_back(notice.kind);
  return out;
}

TEST(SettingsNotices, TheSetupNoticeIsMergedOncePerKind) {
  const auto setup = storageNotice(Kind::connection, "Connection needs attention");
  // Both sides hold a connection notice, so the result has two entries and not three.
  const auto list = settingsNotices({storageNotice(Kind::connection), storageNotice(Kind::capacity)}, setup);
  EXPECT_EQ(kinds(list), (std::vector<Kind>{Kind::connection, Kind::capacity}));

  // No account notice is in the list yet, so the setup's goes in front of capacity.
  const auto withAccount = settingsNotices({storageNotice(Kind::capacity)}, storageNotice(Kind::account));
  EXPECT_EQ(kinds(withAccount), (std::vector<Kind>{Kind::account, Kind::capacity}));
  EXPECT_EQ(kinds(settingsNotices({storageNotice(Kind::busy)}, std::nullopt)), std::vector<Kind>{Kind::busy});
}

TEST(SettingsNotices, PageTopAndUsageSplitTheListInOrder) {
  std::vector<RiduveStorageNotice> all;
  // The two groups are interleaved on purpose: an implementation that sorted or regrouped the
  // kinds would give another order than the five and four expected below.
  for (Kind kind : {Kind::uncertain, Kind::overLimit, Kind::capacity, Kind::connection, Kind::ending, Kind::busy,
                    Kind::provider, Kind::maintenance, Kind::account}) {
    all.push_back(storageNotice(kind));
  }
  EXPECT_EQ(kinds(pageTopNotices(all)),
            (std::vector<Kind>{Kind::overLimit, Kind::connection, Kind::ending, Kind::provider, Kind::account}));
  EXPECT_EQ(kinds(usageNotices(all)), (std::vector<Kind>{Kind::uncertain, Kind::capacity, Kind::busy, Kind::maintenance}));
}

TEST(SettingsNotices, LookBySeverity) {
  for (Kind kind : {Kind::connection, Kind::account, Kind::overLimit}) {
    EXPECT_TRUE(noticeLook(kind).error);
    EXPECT_EQ(noticeLook(kind).symbol, "exclamationmark.circle");
  }
  for (Kind kind : {Kind::provider, Kind::ending, Kind::capacity, Kind::maintenance, Kind::busy, Kind::uncertain}) {
    EXPECT_FALSE(noticeLook(kind).error);
    EXPECT_EQ(noticeLook(kind).symbol, "exclamationmark.triangle");
  }
}

TEST(SettingsNotices, ActionButtons) {
  struct Case {
    const char* name;
    Action action;
    RiduveNoticeContext context;
    std::optional<RiduveNoticeButton> expected;
  };
  // The values follow the field order of RiduveNoticeContext: not busy, finder available, provider
  // not disabled, and recovery and sign-out possible. Reordering those bool fields would still
  // compile but change what the rows mean.
  const RiduveNoticeContext idle{false, false, true, false, true, true, true};
  // Changes a copy, so each row differs from idle by its own flag and rows can't affect each
  // other.
  auto with = [&](auto change) {
    RiduveNoticeContext context = idle;
    change(context);
    return context;
  };
  // The refresh rows show that a busy setup leaves “Check again” enabled while a busy model
  // disables it; “Try again” is disabled by either.
  const Case cases[] = {
      {"try again", Action::retryConnection, idle, RiduveNoticeButton{"Try again", true}},
      {"try again, model busy", Action::retryConnection, with([](auto& c) { c.modelBusy = true; }),
       RiduveNoticeButton{"Try again", false}},
      {"try again, setup busy", Action::retryConnection, with([](auto& c) { c.setupBusy = true; }),
       RiduveNoticeButton{"Try again", false}},
      {"check again, setup busy", Action::refresh, with([](auto& c) { c.setupBusy = true; }),
       RiduveNoticeButton{"Check again", true}},
      {"check again, model busy", Action::refresh, with([](auto& c) { c.modelBusy = true; }),
       RiduveNoticeButton{"Check again", false}},
      {"extensions", Action::enableProvider, with([](auto& c) { c.modelBusy = true; }),
       RiduveNoticeButton{"Set Up FUSE…", true}},
      {"finder", Action::openFinder, idle, RiduveNoticeButton{"Open in File Manager", true}},
      {"finder, no root", Action::openFinder, with([](auto& c) { c.canOpenFinder = false; }),
       RiduveNoticeButton{"Open in File Manager", false}},
      {"finder, file system off", Action::openFinder, with([](auto& c) { c.providerDisabled = true; }),
       RiduveNoticeButton{"Open in File Manager", false}},
      {"add storage", Action::addStorage, idle, RiduveNoticeButton{"Add storage", true}},
      {"recover", Action::recoverAccount, idle, RiduveNoticeButton{"Recover account…", true}},
      {"recover, setup cannot", Action::recoverAccount, with([](auto& c) { c.canRecoverAccount = false; }),
       std::nullopt},
      {"recover, no action", Action::recoverAccount, with([](auto& c) { c.hasRecoverAction = false; }), std::nullopt},
      {"sign out", Action::signOut, idle, RiduveNoticeButton{"Sign out…", true}},
      {"sign out, cannot", Action::signOut, with([](auto& c) { c.canSignOut = false; }),
       RiduveNoticeButton{"Sign out…", false}},
  };
  // Two empty optionals compare equal, which is how the rows without a button pass; otherwise both
  // title and enabled must match.
  for (const auto& c : cases) EXPECT_EQ(noticeButton(c.action, c.context), c.expected) << c.name;
}

TEST(SettingsNotices, TryAgain) {
  struct Case {
    const char* name;
    // The first three flags are what the closures answer, the next three which calls are expected.
    bool failure, busy, paused;
    bool uploads, reconnect, refresh;
  };
  // In the last row the setup has failed but is busy: no upload retry, no reconnection, yet a
  // refresh, since storage isn't paused.
  const Case cases[] = {
      {"no setup failure", false, false, false, true, false, false},
      {"setup failure", true, false, false, false, true, true},
      {"setup failure, storage paused", true, false, true, false, true, false},
      {"setup failure, setup busy", true, true, false, false, false, true},
  };
  for (const auto& c : cases) {
    bool uploads = false, reconnect = false, refresh = false;
    // The closures are given by position, in the field order of RiduveRetryConnection.
    retryConnection({[&] { return c.failure; }, [&] { return c.busy; }, [&] { return c.paused; },
                     [&] { uploads = true; },
                     [&](std::function<void()> done) {
                       reconnect = true;
                       // Calling done at once imitates a reconnection that finishes immediately;
                       // the refresh flag must still be false before it.
                       EXPECT_FALSE(refresh) << "the refresh follows the reconnection";
                       done();
                     },
                     [&] { refresh = true; }});
    EXPECT_EQ(uploads, c.uploads) << c.name;
    EXPECT_EQ(reconnect, c.reconnect) << c.name;
    EXPECT_EQ(refresh, c.refresh) << c.name;
  }
}

}  // namespace
}  // namespace riduve

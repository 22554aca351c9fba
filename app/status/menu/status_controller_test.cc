/*
 * Drives the status controller with a fake setup model, a manual clock and a plain loop in place
 * of the main actor, and checks the menu text, the badge and the refresh requests. Time moves only
 * through `clock.advance`, and posted jobs run only when the loop is run, so a timer's effect
 * needs both steps in that order. Most tests use an idle model; two use services that stall or
 * answer garbage, and these must finish their worker threads before the local services go out of
 * scope.
 */
#include "app/status/menu/status_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/status/menu/menu_test_support.h"
#include "platform/runtime/main_actor.h"

namespace riduve {
namespace {

using testing::describe;
using testing::FakeSetup;
using Lines = std::vector<std::string>;
using State = NativeSetupState;
using Badge = RiduveMenuBadge;
using Kind = RiduveStorageNotice::Kind;
using Action = RiduveStorageNotice::Action;

class StatusControllerTest : public ::testing::Test {
 protected:
  // The controller goes first, then the fixture's hold on the model. Jobs still queued run last
  // and find their weak handles expired.
  void TearDown() override {
    controller.reset();
    model.reset();
    loop.runPending();
  }

  // Builds the controller with counters for the actions under test and empty functions for the
  // other two. Passing the fixture's `clock` is what puts the poll and the debounces under the
  // test's control.
  void make() {
    RiduveStatusController::Actions actions;
    actions.openSetup = [this] { ++opened.setup; };
    actions.openSettings = [this] { ++opened.settings; };
    actions.openFinder = [] {};
    actions.addStorage = [] {};
    actions.quit = [this] { ++opened.quit; };
    actions.signOut = [this] { ++opened.signOut; };
    RiduveStatusController::Environment environment;
    environment.clock = &clock;
    environment.showBadge = [this](Badge badge) { badges.push_back(badge); };
    environment.clickItem = [this] { ++clicks; };
    environment.locale = {"en_US", "UTC"};
    controller = std::make_unique<RiduveStatusController>(setup, actions, environment);
  }
  // `attach` updates the badge synchronously, so tests can check it without running the loop.
  void attachModel() {
    model = testing::makeIdleModel(services, clock);
    controller->attach(model);
  }
  // Builds the items afresh on each call, so it reflects changed setup values without any
  // notification; it does not read the controller's own `menu()`.
  Lines menu() { return describe(controller->menuItems()); }

  // The controller keeps references to `clock` and `setup`, so both are declared before it and
  // destroyed after it.
  ManualClock clock;
  testing::AbsentServices services;
  FakeSetup setup;
  std::shared_ptr<StorageModel> model;
  std::unique_ptr<RiduveStatusController> controller;
  std::vector<Badge> badges;
  struct {
    int setup = 0, settings = 0, quit = 0, signOut = 0;
  } opened;
  int clicks = 0;
  // Last, so it goes first: its end joins the model's workers while the
  // services and the clock they use are there.
  PlainLoop loop;
};

const std::string kQuit = "action Quit Riduve";
const std::string kSettings = "action Settings…";

TEST_F(StatusControllerTest, MenusWithoutAModelFollowTheSetupState) {
  // `body` holds only the lines that differ between states; the separator, the settings item and
  // the quit item are added in the loop.
  struct Case {
    std::string name;
    State state;
    RiduveSetupProgress progress;
    bool busy, offline, signOut, recover, finder;
    std::optional<RiduveStorageNotice> notice;
    Lines body;
  };
  const RiduveStorageNotice connection{Kind::connection, "t", "e", {Action::retryConnection}};
  // What sets this notice apart in the menu is the sign-out action in its list, not its kind: it
  // selects the attention headline ahead of the provider and unfinished cases.
  const RiduveStorageNotice account{Kind::account, "t", "e", {Action::retryConnection, Action::signOut}};
  using P = RiduveSetupProgress;
  const std::vector<Case> cases = {
      {"busy", State::ready, P::ordinaryCredentials, true, false, false, false, false, {}, {"info Connecting… [label]"}},
      {"signed out, offline", State::signedOut, P::signedOut, false, true, false, false, false, {},
       {"info Signed out [label]", "action Sign in…"}},
      {"offline", State::ready, P::ordinaryCredentials, false, true, true, false, false, {},
       {"info You’re offline / Connect to the internet to continue. [red]"}},
      {"provider off, unfinished", State::providerDisabled, P::unfinished, false, true, false, false, false, {},
       {"info Riduve is off until FUSE works / Set up FUSE to see your files. [red]", "action Set Up FUSE…",
        "action Finish setup…"}},
      {"provider off, finished", State::providerDisabled, P::ordinaryCredentials, false, false, true, true, false, {},
       {"info Riduve is off until FUSE works / Set up FUSE to see your files. [red]", "action Set Up FUSE…",
        "action Try again", "action Recover account…", "action Sign out…"}},
      {"unfinished", State::welcome, P::newAccount, false, false, false, false, false, {},
       {"info Setup isn’t finished [orange]", "action Finish setup…"}},
      {"finder connection pending", State::ready, P::ordinaryCredentials, false, false, true, false, true, {},
       {"info Setup isn’t finished / Your account is saved. [orange]", "action Finish setup…"}},
      {"notice offers sign-out", State::ready, P::ordinaryCredentials, false, false, true, true, true, account,
       {"info Account needs attention / Your changes stay on this computer. [red]", "action Try again",
        "action Recover account…", "action Sign out…", "action Finish setup…"}},
      {"connection notice", State::unavailable, P::ordinaryCredentials, false, false, true, true, false, connection,
       {"info Can’t connect / Your changes stay on this computer. [red]", "action Try again", "action Sign out…"}},
      {"other attention", State::unavailable, P::ordinaryCredentials, false, false, false, true, false, {},
       {"info Setup needs attention [orange]", "action Try again", "action Recover account…"}},
  };
  make();
  for (const auto& c : cases) {
    setup.values.state = c.state;
    setup.values.presentationProgress = c.progress;
    setup.values.busy = c.busy;
    setup.signOutPossible = c.signOut;
    setup.recoveryPossible = c.recover;
    setup.finderConnectionPending = c.finder;
    setup.notice = c.notice;
    // The offline flag carries over from row to row, so each row sets it. The one return to online
    // is in the fifth row, which has no notice, so no retry is queued.
    controller->networkChanged(!c.offline);
    auto expected = c.body;
    expected.push_back("---");
    // Without a model, settings appear only when signing out is possible.
    if (c.signOut) expected.push_back(kSettings);
    expected.push_back(kQuit);
    EXPECT_EQ(menu(), expected) << c.name;
  }
}

TEST_F(StatusControllerTest, ConnectedMenuEndsWithSettingsAndFinishSetupWhenTheFinderConnectionIsPending) {
  make();
  attachModel();
  EXPECT_EQ(menu(), (Lines{"info Drive ejected / Open in File Manager reconnects it. [label]", "---", "action Open in File Manager",
                           "---", kSettings, kQuit}));
  // No refresh is needed: the menu asks the setup model while it is being built.
  setup.finderConnectionPending = true;
  EXPECT_EQ(menu(), (Lines{"info Drive ejected / Open in File Manager reconnects it. [label]", "---", "action Open in File Manager",
                           "---", "action Finish setup…", "---", kSettings, kQuit}));
  controller->detachModel();
  EXPECT_FALSE(controller->hasModel());
  // The Finder connection is still pending here, so the menu is the unfinished one: text, finish
  // setup, separator, quit.
  EXPECT_EQ(menu().end()[-1], kQuit);
  EXPECT_NE(menu().end()[-2], kSettings) << "no model and no sign-out: no settings";
}

TEST_F(StatusControllerTest, BadgePrecedenceIsCriticalErrorWarningSyncingIdle) {
  make();
  EXPECT_EQ(badges, std::vector<Badge>{Badge::idle}) << "the badge is set at creation";
  setup.notice = RiduveStorageNotice{Kind::connection, "t", "e", {}};
  // Changing the fake's fields notifies nobody in this test, so the badge is recomputed by hand.
  controller->refresh();
  EXPECT_EQ(controller->badge(), Badge::idle) << "the setup notice counts only with a model";

  attachModel();
  EXPECT_EQ(controller->badge(), Badge::error) << "with a model the connection notice is an error";
  setup.notice = RiduveStorageNotice{Kind::maintenance, "t", "e", {}};
  // Busy and a maintenance notice together show that a warning outranks syncing. Once the notice
  // is cleared below, the same busy flag gives syncing.
  model->busy = true;
  controller->refresh();
  EXPECT_EQ(controller->badge(), Badge::warning);
  setup.notice.reset();
  controller->refresh();
  EXPECT_EQ(controller->badge(), Badge::syncing);
  // The observation is copied, changed and assigned back as a whole.
  auto observation = model->observation.get();
  observation.timeline = NativeStorageTimeline{NativeStorageTimeline::Stage::frozen, 0, 0, 1, 2};
  observation.storageFailure = NativeStorageFailure::Case::authentication;
  model->observation = observation;
  controller->refresh();
  EXPECT_EQ(controller->badge(), Badge::critical) << "frozen outranks busy and error notices";
  // The storage failure stays in the observation, so the check is only that this stage is no
  // longer critical, not which badge replaces it.
  observation.timeline->stage = NativeStorageTimeline::Stage::ending;
  model->observation = observation;
  model->busy = false;
  controller->refresh();
  EXPECT_NE(controller->badge(), Badge::critical);
}

TEST_F(StatusControllerTest, OfflineAddsAnErrorExceptWhenSignedOut) {
  struct Case {
    State state;
    bool offline;
    Badge badge;
  };
  // Signed out and offline stays a warning because the offline error is skipped in that state,
  // while provider disabled and offline has both severities and shows the error.
  const std::vector<Case> cases = {
      {State::ready, false, Badge::idle},           {State::ready, true, Badge::error},
      {State::signedOut, true, Badge::warning},     {State::providerDisabled, true, Badge::error},
      {State::recoveryRequired, false, Badge::warning}, {State::unavailable, false, Badge::warning},
  };
  make();
  for (const auto& c : cases) {
    setup.values.state = c.state;
    controller->networkChanged(!c.offline);
    // `networkChanged` returns early when the flag is the same, as between the last two rows, so a
    // change of state alone needs this call.
    controller->refresh();
    EXPECT_EQ(controller->badge(), c.badge) << static_cast<int>(c.state) << " offline " << c.offline;
  }
}

TEST_F(StatusControllerTest, ComingBackOnlineRetriesTheConnectionOncePerChange) {
  make();
  setup.notice = RiduveStorageNotice{Kind::connection, "t", "e", {}};
  // Of these five calls, only the second and the fourth change the flag, and only the fourth goes
  // back online, so one retry is posted.
  controller->networkChanged(true);  // already online: nothing
  controller->networkChanged(false);
  controller->networkChanged(false);
  controller->networkChanged(true);
  controller->networkChanged(true);
  // The retry is posted rather than called, so the count moves only once the loop has run.
  loop.runPending();
  EXPECT_EQ(setup.retries, 1);
  setup.notice = RiduveStorageNotice{Kind::account, "t", "e", {}};
  controller->networkChanged(false);
  controller->networkChanged(true);
  loop.runPending();
  EXPECT_EQ(setup.retries, 1) << "only a connection notice is retried";
}

TEST_F(StatusControllerTest, PollAsksForARefreshOnlyWhilePendingAndNotPaused) {
  make();
  attachModel();
  auto& runner = model->refreshEvents();
  runner.setActive(true);
  std::vector<bool> flags;
  int passes = 0;
  // Counts the times `running` turns true, which makes one pass one count.
  auto counting = runner.running.observe([&](bool running) { passes += running ? 1 : 0; });
  // Waits for the runner to finish, so that a pass is counted before the next check or tick.
  const auto settle = [&] { loop.runUntil([&] { return !runner.hasTask(); }); };

  controller->menuWillOpen();
  settle();
  EXPECT_EQ(passes, 1) << "opening asks once";
  // The advance fires the poll timer, which only posts; running the loop then executes `poll`,
  // which schedules the next second.
  clock.advance(std::chrono::seconds(1));
  loop.runPending();
  settle();
  EXPECT_EQ(passes, 1) << "nothing pending: the tick asks nothing";

  model->activity = testing::pendingUploadLog();
  // One pass from opening plus one for each of three ticks gives the four expected below.
  for (int tick = 0; tick < 3; ++tick) {
    clock.advance(std::chrono::seconds(1));
    loop.runPending();
    settle();
  }
  EXPECT_EQ(passes, 4) << "one pass a second while an entry is pending";

  // The poll keeps rescheduling itself while storage is paused; only the request is left out.
  model->pauseForUpdate();
  clock.advance(std::chrono::seconds(1));
  loop.runPending();
  settle();
  EXPECT_EQ(passes, 4) << "never while storage is paused";

  controller->menuDidClose();
  EXPECT_FALSE(controller->isOpen());
  // Long enough for five polls, had closing not cancelled the timer.
  clock.advance(std::chrono::seconds(5));
  loop.runPending();
  EXPECT_EQ(passes, 4);
}

TEST_F(StatusControllerTest, ModelChangesRebuildAnOpenMenuAfterTheDebounceAndOpenMenuClicksOnce) {
  make();
  attachModel();
  // Same order as a real popup: the items are put in place before the menu is reported open.
  controller->menuNeedsUpdate();
  controller->openMenu();
  // The click is only counted here and opens nothing, so the controller still regards the menu as
  // closed until the next line.
  EXPECT_EQ(clicks, 1);
  controller->menuWillOpen();
  controller->openMenu();
  EXPECT_EQ(clicks, 1) << "an open menu is not clicked again";
  int replaced = 0;
  auto watch = controller->menu().observeReplaced([&] { ++replaced; });
  // The clock stands still during these assignments, so each restart of the debounce lands on the
  // same deadline, 30 ms from now.
  model->ejected = false;
  model->observation = RiduveStorageObservation{};  // connecting
  model->observation = RiduveStorageObservation{};
  loop.runPending();
  EXPECT_EQ(replaced, 0) << "waits for the debounce";
  clock.advance(RiduveStatusController::kDebounce);
  loop.runPending();
  EXPECT_EQ(replaced, 1) << "a burst of changes rebuilds once";
  // The idle model's menu began with the ejected drive, so a new first line shows that the rebuild
  // read the new values.
  EXPECT_EQ(describe(controller->menu().items()).front(), "info Connecting… [label]");
}

// A file system whose timeline read waits until released, and whose status
// report is garbage (the control socket answers something unreadable).
class StallingServices final : public StorageServices {
 public:
  std::optional<std::filesystem::path> mountedVolume() override { return std::filesystem::path("/home/u/Riduve"); }
  std::filesystem::path mount() override { return "/home/u/Riduve"; }
  NativeFSStatus status(bool) override {
    // Counted before parsing, so a read is recorded even if decoding the answer fails. The counter
    // is atomic because workers raise it while the test reads it.
    ++statusReads;
    // The text is well-formed JSON, so `parse` succeeds and the odd values, such as a count given
    // as a string, reach `fromJson`.
    return NativeFSStatus::fromJson(nlohmann::json::parse(R"({"files": 7, "totalFileCount": "many"})"));
  }
  void sync() override {}
  void setQuitPaused(bool) override {}
  std::optional<NativeDeviceAccess> loadDevice() override {
    NativeDeviceAccess keys;
    keys.identity.account = crypto::Bytes(32, 0xAC);
    keys.epochKey = crypto::SecretBytes(crypto::Bytes(32, 0xE0));
    return keys;
  }
  std::filesystem::path stateDirectory() override { return "/nonexistent"; }
  std::optional<NativeStorageTimeline> serviceTimeline() override {
    std::unique_lock lock(mutex);
    // The predicate covers spurious wakeups and also a release that came first: once `open` is
    // true, the call returns without waiting.
    released.wait(lock, [&] { return open; });
    return std::nullopt;
  }
  void reveal(const std::filesystem::path&) override {}
  void release() {
    {
      // The flag is set under the mutex that the waiter checks it with, so the wakeup cannot fall
      // between its check and its wait.
      std::lock_guard lock(mutex);
      open = true;
    }
    released.notify_all();
  }

  std::atomic<int> statusReads{0};

 private:
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
};

TEST_F(StatusControllerTest, ARefreshPassMakesTheBadgeSyncingWithoutRebuildingAnOpenMenu) {
  StallingServices stalling;
  make();
  model = testing::makeIdleModel(stalling, clock);
  controller->attach(model);
  controller->menuNeedsUpdate();
  controller->menuWillOpen();
  int replaced = 0;
  int patched = 0;
  auto onReplace = controller->menu().observeReplaced([&] { ++replaced; });
  auto onPatch = controller->menu().observePatched([&](std::size_t) { ++patched; });
  auto& runner = model->refreshEvents();
  runner.setActive(true);
  runner.request(true);  // ejected: the pass reads the timeline, which stalls
  // Stops while the pass is stuck in the timeline read, with the badge's debounce scheduled but
  // not yet due.
  loop.runUntil([&] { return runner.running.get(); });
  EXPECT_EQ(controller->badge(), Badge::idle) << "after the debounce only";
  // The two debounce advances in this test make 60 ms in all, well short of the one-second poll,
  // so no poll adds a request of its own.
  clock.advance(RiduveStatusController::kDebounce);
  loop.runPending();
  EXPECT_EQ(controller->badge(), Badge::syncing);
  EXPECT_EQ(replaced + patched, 0) << "the open menu is left alone";
  // Lets the read return. The end of the pass is another change of the runner, so the badge again
  // needs a debounce before it goes back to idle.
  stalling.release();
  loop.runUntil([&] { return !runner.hasTask(); });
  clock.advance(RiduveStatusController::kDebounce);
  loop.runPending();
  EXPECT_EQ(controller->badge(), Badge::idle);
  // `stalling` is a local and is destroyed before the fixture's `TearDown` runs, so the model has
  // to be let go here.
  model.reset();
  mainActor::joinWorkers();  // before `stalling` goes
}

TEST_F(StatusControllerTest, PollingAFileSystemThatAnswersGarbageKeepsTheMenu) {
  StallingServices garbage;
  // Released before use, so timeline reads do not block and only the unreadable status is under
  // test.
  garbage.release();
  make();
  model = testing::makeIdleModel(garbage, clock);
  model->ejected = false;
  const auto log = testing::pendingUploadLog();
  model->activity = log;
  controller->attach(model);
  model->startService();
  controller->menuNeedsUpdate();
  controller->menuWillOpen();
  for (int tick = 0; tick < 3; ++tick) {
    // Starts each tick with nothing in flight, so that a new status read can be put down to the
    // poll.
    loop.runUntil([&] { return !model->refreshEvents().hasTask() && !model->busy.get(); });
    model->activity = log;  // the pass's failed restore emptied it; the upload still waits
    // Taken before the clock moves; the first wait below ends only when a further read has begun,
    // and the second when its pass is over.
    const int before = garbage.statusReads.load();
    clock.advance(std::chrono::seconds(1));
    loop.runUntil([&] { return garbage.statusReads.load() > before; });
    loop.runUntil([&] { return !model->refreshEvents().hasTask() && !model->busy.get(); });
    // Lets the debounced rebuild of the open menu happen within the tick. Each turn thus moves
    // 1.03 s, so the next poll, due one second after the last, is reached every time.
    clock.advance(RiduveStatusController::kDebounce);
    loop.runPending();
  }
  EXPECT_GE(garbage.statusReads.load(), 3) << "asked every second while the upload is pending";
  EXPECT_FALSE(model->results->empty()) << "the failure is the model's to show";
  EXPECT_FALSE(controller->menu().items().empty());
  // The quit item at the end shows that the menu was rebuilt whole and not cut short by the
  // failure.
  EXPECT_EQ(describe(controller->menu().items()).back(), kQuit);
  controller->menuDidClose();
  model->stopService();
  model.reset();
  mainActor::joinWorkers();  // a pass the stop gave up may still read `garbage`
}

TEST_F(StatusControllerTest, MenuActionsReachTheApplication) {
  make();
  setup.values.state = State::signedOut;
  // Needed for the settings item, as there is no model. The signed-out menu has no sign-out item
  // even so.
  setup.signOutPossible = true;
  const auto items = controller->menuItems();
  // Runs the text lines and separators too, so `run` must do nothing on those. The single setup
  // count comes from the sign-in item.
  for (const auto& item : items) item.run();
  EXPECT_EQ(opened.setup, 1);
  EXPECT_EQ(opened.settings, 1);
  EXPECT_EQ(opened.quit, 1);
  EXPECT_EQ(items.back().keyEquivalent, "q");
}

}  // namespace
}  // namespace riduve

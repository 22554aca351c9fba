/*
 * Drives the application delegate through launch, windows, quitting, update preparation and
 * sign-out, with recording fakes in place of its collaborators. The fixture hands the delegate
 * factory closures that read the fixture's fields when called, so a test arranges those fields,
 * launches, and then checks what the fakes recorded. The test thread is the main actor: nothing
 * posted there runs until a helper turns the Qt event loop, either up to a condition or up to a
 * marker job. The last two tests put a real storage model behind the delegate, to check lifetimes
 * and activation across worker threads.
 */
#include "app/delegate/onboarding_delegate.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QWindow>

#include <condition_variable>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>
#include <mutex>

#include "app/delegate/application_wiring.h"
#include "app/delegate/delegate_fakes.h"
#include "app/delegate/delegate_strings.h"
#include "app/delegate/system_events.h"
#include "app/shell/fake_update_framework.h"
#include "platform/log/log.h"
#include "platform/runtime/main_actor.h"
#include "platform/ui/testing/ui_test.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/replacement_access.h"
#include "shared/foundation/update_failure.h"

// Handed to posix_spawn by the activation test, so that the child process inherits this
// environment, including the variable set just before the spawn.
extern char** environ;

namespace riduve {
namespace {

using testing::FakeLock;
using testing::FakeLoginItems;
using testing::FakePlatform;
using testing::FakeSetup;
using testing::FakeStatus;
using testing::FakeStorage;
using testing::FakeUpdateFramework;
using testing::FakeVolume;
using testing::FakeWindow;
using testing::stageOf;
using Reply = RiduveOnboardingDelegate::TerminateReply;
using Stage = NativeUpdateFailure::Stage;

// Runs main-actor jobs (and the continuations of workers) until `done`.
void runUntil(const std::function<bool()>& done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}
// Runs every job posted so far, and those they post.
void drain() {
  // The posted job writes to this local by reference, so the function must not return before the
  // job has run; waiting on the flag ensures that. The wait is for this one job and not for a
  // worker, so a test that depends on work still running elsewhere uses runUntil with a condition
  // of its own.
  bool reached = false;
  mainActor::post([&] { reached = true; });
  runUntil([&] { return reached; });
}

// T is deduced from both arguments and the two must agree, which is why callers write
// std::string("signOut"): a bare literal would not compile against a vector of strings.
template <class T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Tells a refused preparation from other failures by rethrowing the error and matching its type.
// The pointer must hold an exception, because std::rethrow_exception does not accept a null one.
bool isBlocked(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RiduveUpdateSafety::Failure&) {
    return true;
  } catch (...) {
    return false;
  }
}

// A delegate over fakes. `launch()` runs the launch sequence to its end.
class DelegateTest : public ::testing::Test {
 public:
  // The loop that runUntil and drain turn belongs to Qt, which needs its application object before
  // events can be processed.
  void SetUp() override { ui::testing::testApplication(); }
  void TearDown() override {
    // The delegate goes first, while the lock, platform and login items it refers to still exist.
    // Work it left on a worker then finds it gone when it comes back to the main actor.
    delegate.reset();
    // The Qt main actor outlives the test: its workers end here, while the
    // fakes they use are there.
    mainActor::joinWorkers();
    // Runs what the joined workers posted on their way out. Left in the queue, those jobs would
    // run during the next test, when the fixture they refer to has been destroyed.
    drain();
  }

  // Most closures read the fixture when the delegate calls them, so a flag such as openSetupFails
  // may still change until then. Two values are fixed here instead: `arguments` is copied and
  // `activationSource` is chosen, so both must be set before make() or launch().
  DelegateParts parts() {
    DelegateParts parts;
    parts.arguments = arguments;
    parts.currentInstallation = [this] {
      if (installationFails) throw NativeFailure::unavailable();
      return installationID;
    };
    // A missing marker is reported by throwing, not by an empty value, so a test that leaves
    // `marker` unset exercises the delegate's handling of that failure.
    parts.installationMarker = [this] {
      if (!marker) throw NativeFailure::unavailable();
      return *marker;
    };
    // Works in two steps like the real factory: the outer call may fail before any model exists,
    // and the returned builder then makes the setup from the delegate's hooks. The hooks are kept
    // in the fixture so that connect() can call them later, even after the delegate has been
    // destroyed.
    parts.openSetup = [this](const Uuid& id) -> DelegateParts::SetupBuilder {
      if (openSetupFails) throw NativeFailure::unavailable();  // e.g. the word list is missing
      return [this, id](AccountSetupHooks made) -> std::unique_ptr<DelegateSetup> {
        hooks = std::move(made);
        auto setup = std::make_unique<FakeSetup>();
        setup->state = pendingSetup.state;
        setup->signOutAllowed = pendingSetup.signOutAllowed;
        setup->hint = pendingSetup.hint;
        setup->strongHint = pendingSetup.strongHint;
        setup->timeline = pendingSetup.timeline;
        setup->holdRetry = pendingSetup.holdRetry;
        setup->id = id;
        // A plain pointer to an object the delegate owns. It is valid until the delegate is reset
        // or replaced by another make(), and the next run of the builder points it at the new
        // setup. The local of the same name hides the member, hence `this->`.
        this->setup = setup.get();
        return setup;
      };
    };
    // The shared pointer is read when the volume is opened, so a table test that wants a fresh
    // volume assigns it before launch().
    parts.openVolume = [this](const Uuid&) { return volume; };
    parts.makeStatus = [this] { return std::make_unique<FakeStatus>(statusCalls, hasTray); };
    // `framework` is null until the updater has made its fake through this factory, so it can be
    // used once a launch has got as far as the updater.
    parts.makeUpdater = [this](std::function<bool()> canCheck) {
      return std::make_unique<RiduveUpdater>(std::nullopt, std::move(canCheck),
                                             FakeUpdateFramework::factory(framework));
    };
    parts.activation = activationSource ? activationSource : [this](std::function<void()> handler) {
      return activations.add(std::move(handler));
    };
    parts.wake = [this](std::function<void()> handler) { return wakes.add(std::move(handler)); };
    parts.makeStorage = [this](const Uuid& id, std::optional<std::filesystem::path> root,
                               bool paused) -> std::shared_ptr<DelegateStorage> {
      // A real model bypasses `storages`, so storage() cannot be used in a test that sets
      // `realStorage`.
      if (realStorage) return realStorage(id, std::move(root), paused);
      auto made = std::make_shared<FakeStorage>(std::move(root), paused);
      // The fixture shares ownership, which lets a test inspect the fake after the delegate has
      // dropped its model. The list is not cleared between launches.
      storages.push_back(made);
      return made;
    };
    parts.makeSetupWindow = [this] {
      ++setupWindowsMade;
      return std::make_unique<FakeWindow>(setupShows, setupCloses);
    };
    parts.makeSettingsWindow = [this] {
      ++settingsWindowsMade;
      return std::make_unique<FakeWindow>(settingsShows, settingsCloses);
    };
    parts.overLimitUpdate = [this](const RiduveStorageObservation& observation) {
      overLimit.push_back(observation);
    };
    parts.overLimitClear = [this] { ++overLimitClears; };
    return parts;
  }

  // Calling this again replaces the delegate: the new one is constructed first and the assignment
  // then destroys the old one. The lock, platform and login items carry over, so a table test that
  // needs them fresh resets them itself.
  RiduveOnboardingDelegate& make(std::optional<RiduveLaunchReason> reason = RiduveLaunchReason::user) {
    delegate = std::make_unique<RiduveOnboardingDelegate>(lock, platform, loginItems, parts());
    if (reason) delegate->recordLaunchReason(*reason);
    return *delegate;
  }
  // Launches and waits for the first connection attempt to end (or the
  // launch to fail).
  RiduveOnboardingDelegate& launch(std::optional<RiduveLaunchReason> reason = RiduveLaunchReason::user) {
    make(reason);
    delegate->applicationDidFinishLaunching();
    // Both ways a launch can end are awaited. The setup is tested before launchRunning(), because
    // that flag is also false before the launch task has begun and would end the wait at once. A
    // termination request left from an earlier launch would do the same, so tests that launch
    // again after one reset the platform.
    runUntil([this] {
      return platform.terminationRequests > 0 || (delegate->setup() != nullptr && !delegate->launchRunning());
    });
    drain();
    return *delegate;
  }
  // Connects the account through the setup's connect hook, as the setup
  // model does on a worker.
  void connect() {
    // Written by the completion, which runs on the main actor while the loop below is turning; the
    // references stay valid because the function waits for `done`.
    std::exception_ptr error;
    bool done = false;
    runOnWorker(
        [this] { hooks.connect(NativeAccountSnapshot()); },
        [&](Outcome<void> outcome) {
          error = outcome.error();
          done = true;
        });
    runUntil([&] { return done; });
    drain();
    // Rethrown on the test's own thread, so that EXPECT_THROW around connect() sees the hook's
    // failure as if it had been called directly.
    if (error) std::rethrow_exception(error);
  }
  // The fake made last, whether or not the delegate still holds it. At least one must have been
  // made, since back() on an empty vector is undefined.
  FakeStorage& storage() { return *storages.back(); }
  // Asks to terminate and runs a task started by the answer to its end.
  Reply terminate() {
    // Counted before asking, because the platform keeps earlier replies. With 1 reply already
    // there, the wait below ends when the count reaches 2.
    const std::size_t replies = platform.replies.size();
    const Reply reply = delegate->applicationShouldTerminate();
    // Of the three answers, `later` is the one that promises a reply to the platform; `now` and
    // `cancel` are complete in themselves, and waiting after them could hang the test.
    if (reply == Reply::later) runUntil([&] { return platform.replies.size() > replies; });
    drain();
    return reply;
  }
  // Runs an operation of the delegate that ends in `done`, and gives its
  // error.
  std::exception_ptr await(const std::function<void(DelegateDone)>& operation) {
    // Works whether `done` is called before the operation returns or on a later turn, because
    // runUntil checks the flag before it waits for an event. A null result means the operation
    // succeeded.
    std::exception_ptr error;
    bool done = false;
    operation([&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    runUntil([&] { return done; });
    return error;
  }
  std::exception_ptr prepare() {
    return await([this](DelegateDone done) { delegate->prepareForReplacement(std::move(done)); });
  }
  // Arms an update the way the updater does when it finds `build`, without
  // starting its preparation.
  void armWithoutPreparing() { delegate->updates()->safety().armed = true; }

  std::vector<std::string> arguments{"riduve"};
  Uuid installationID = Uuid::random();
  std::optional<Uuid> marker;
  bool installationFails = false;
  bool openSetupFails = false;
  // Template for the setup that the next launch makes. The builder copies the state,
  // signOutAllowed, both hint fields, the timeline and holdRetry from it; other fields, such as
  // holdQuit or signOutOutcome, have to be set on `setup` after the launch.
  FakeSetup pendingSetup;
  FakeSetup* setup = nullptr;
  AccountSetupHooks hooks;
  std::shared_ptr<FakeVolume> volume = std::make_shared<FakeVolume>();
  std::vector<std::string> statusCalls;
  bool hasTray = true;
  FakeUpdateFramework* framework = nullptr;
  std::vector<std::shared_ptr<FakeStorage>> storages;
  // Set: makes the storage instead of a fake.
  std::function<std::shared_ptr<DelegateStorage>(const Uuid&, std::optional<std::filesystem::path>, bool)>
      realStorage;
  ObserverList<> activations;
  DelegateEvents activationSource;  // set: instead of `activations`
  ObserverList<> wakes;
  int setupWindowsMade = 0, setupShows = 0, setupCloses = 0;
  int settingsWindowsMade = 0, settingsShows = 0, settingsCloses = 0;
  std::vector<RiduveStorageObservation> overLimit;
  int overLimitClears = 0;
  FakeLock lock;
  FakePlatform platform;
  FakeLoginItems loginItems;
  // Declared last so that it is destroyed first, ahead of the lock, platform, login items and
  // observer lists that it refers to or is registered with.
  std::unique_ptr<RiduveOnboardingDelegate> delegate;
};

// ---- Launch ---------------------------------------------------------------

TEST(LaunchReason, ComesFromTheEnvironmentWordAndAnythingElseIsTheUser) {
  // The match is exact: "LOGIN" differs in case and "login " has a trailing space, so both count
  // as the user. A null word, which is what getenv gives for an unset variable, must be accepted
  // too.
  const struct {
    const char* word;
    RiduveLaunchReason reason;
  } cases[] = {
      {nullptr, RiduveLaunchReason::user},        {"", RiduveLaunchReason::user},
      {"login", RiduveLaunchReason::loginItem},   {"background", RiduveLaunchReason::background},
      {"LOGIN", RiduveLaunchReason::user},        {"login ", RiduveLaunchReason::user},
      {"user", RiduveLaunchReason::user},         {"\x01junk", RiduveLaunchReason::user},
  };
  // A null word is replaced for the failure message, since streaming a null char pointer is
  // undefined.
  for (const auto& c : cases) EXPECT_EQ(launchReasonFrom(c.word), c.reason) << (c.word ? c.word : "(unset)");
}

TEST_F(DelegateTest, AFailedLaunchAlertsOnlyAUserAndAlwaysAsksToTerminate) {
  const struct {
    const char* name;
    bool extraArgument;
    bool setupFails;
    RiduveLaunchReason reason;
    bool alert;
  } cases[] = {
      {"extra argument, user", true, false, RiduveLaunchReason::user, true},
      {"extra argument, login", true, false, RiduveLaunchReason::loginItem, false},
      {"extra argument, background", true, false, RiduveLaunchReason::background, false},
      {"word list missing, user", false, true, RiduveLaunchReason::user, true},
      {"word list missing, login", false, true, RiduveLaunchReason::loginItem, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arguments = c.extraArgument ? std::vector<std::string>{"riduve", "--junk"} : std::vector<std::string>{"riduve"};
    openSetupFails = c.setupFails;
    // A fresh identifier, different from installationID, lets the last check tell which one the
    // quit took. With an extra argument the launch ends before reading the installation, so it is
    // the marker; with the word list missing it was already read, so it is installationID.
    marker = Uuid::random();
    // Without this the termination request of the previous case would satisfy the wait in launch()
    // at once, before the new delegate had done anything.
    platform = FakePlatform();
    statusCalls.clear();
    launch(c.reason);
    EXPECT_EQ(delegate->setup(), nullptr);
    EXPECT_EQ(delegate->status(), nullptr);
    EXPECT_EQ(platform.terminationRequests, 1);
    ASSERT_EQ(platform.alerts.size(), c.alert ? 1u : 0u);
    if (c.alert) {
      EXPECT_EQ(platform.alerts[0].message, kCouldNotOpenTitle);
      EXPECT_EQ(platform.alerts[0].informative, kCouldNotOpenText);
    }
    // An extra argument stops the launch before the installation is read:
    // the quit stops the marker's installation.
    EXPECT_EQ(delegate->quit().installationID, c.extraArgument ? marker : installationID);
  }
}

// With currentInstallation throwing and no marker set, neither source gives an identity. There is
// then no file system to stop, so the termination answer is immediate and the volume is not
// touched.
TEST_F(DelegateTest, ALaunchThatFailsWithoutAnyInstallationQuitsAtOnce) {
  installationFails = true;
  launch();
  EXPECT_FALSE(delegate->quit().installationID);
  EXPECT_EQ(delegate->applicationShouldTerminate(), Reply::now);
  EXPECT_TRUE(volume->calls().empty());
}

TEST_F(DelegateTest, TheLaunchReasonDecidesWhatOpens) {
  using P = RiduveSetupProgress;
  // A user's launch opens the setup window while the account still needs something: new,
  // unfinished or signed out. With ordinary credentials, or a progress still unknown after the
  // connection attempt, nothing opens, because the tray item is there. Login and background
  // launches stay silent whatever the progress is.
  const struct {
    RiduveLaunchReason reason;
    P progress;
    bool setupWindow;
  } cases[] = {
      {RiduveLaunchReason::user, P::newAccount, true},
      {RiduveLaunchReason::user, P::unfinished, true},
      {RiduveLaunchReason::user, P::signedOut, true},
      {RiduveLaunchReason::user, P::ordinaryCredentials, false},
      {RiduveLaunchReason::user, P::unknown, false},
      {RiduveLaunchReason::loginItem, P::unfinished, false},
      {RiduveLaunchReason::loginItem, P::newAccount, false},
      {RiduveLaunchReason::background, P::signedOut, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.progress));
    setupShows = 0;
    statusCalls.clear();
    pendingSetup.state.presentationProgress = c.progress;
    launch(c.reason);
    EXPECT_EQ(setupShows, c.setupWindow ? 1 : 0);
    EXPECT_FALSE(contains(statusCalls, std::string("openMenu")));
    // The reason is cleared once it has been applied, so that later changes of the setup do not
    // open windows as if the application had just been launched.
    EXPECT_FALSE(delegate->launchReason());
    EXPECT_EQ(setup->calls.front(), "retryConnection");
  }
}

TEST_F(DelegateTest, WithoutATrayAUsersLaunchOfAnInstalledAccountOpensTheMenuAsAWindow) {
  using P = RiduveSetupProgress;
  hasTray = false;
  const struct {
    RiduveLaunchReason reason;
    P progress;
    bool setupWindow;
    bool menu;
  } cases[] = {
      {RiduveLaunchReason::user, P::ordinaryCredentials, false, true},
      {RiduveLaunchReason::user, P::unknown, false, true},
      {RiduveLaunchReason::user, P::newAccount, true, false},
      {RiduveLaunchReason::loginItem, P::ordinaryCredentials, false, false},
      {RiduveLaunchReason::background, P::ordinaryCredentials, false, false},
  };
  for (const auto& c : cases) {
    // Packs both inputs of the case into one number for the failure trace: loginItem has the value
    // 1, so with a progress of value 2 the trace reads 12.
    SCOPED_TRACE(static_cast<int>(c.reason) * 10 + static_cast<int>(c.progress));
    setupShows = 0;
    statusCalls.clear();
    pendingSetup.state.presentationProgress = c.progress;
    launch(c.reason);
    // Lets a menu opening that was posted during the launch run before it is counted. The count
    // below must be exactly one, so a menu opened twice fails as well.
    drain();
    EXPECT_EQ(setupShows, c.setupWindow ? 1 : 0);
    EXPECT_EQ(std::count(statusCalls.begin(), statusCalls.end(), "openMenu"), c.menu ? 1 : 0);
  }
  // A reopen opens it again.
  statusCalls.clear();
  // The last case left a background launch of an installed account, which opened nothing. The
  // reopen counts as a launch by the user and therefore opens the menu.
  EXPECT_FALSE(delegate->applicationShouldHandleReopen());
  drain();
  EXPECT_EQ(statusCalls, std::vector<std::string>{"openMenu"});
}

TEST_F(DelegateTest, AUserLaunchBeforeTheModelHasReadTheAccountWaitsForTheLaunchTask) {
  // A new model knows nothing of the account until its first refresh: the
  // launch task decides what opens.
  pendingSetup.state.presentationProgress = RiduveSetupProgress::unknown;
  // Keeps the launch task inside its connection attempt until release(). The launch() helper
  // cannot be used here, because it waits for that task to end.
  pendingSetup.holdRetry = true;
  make(RiduveLaunchReason::user);
  delegate->applicationDidFinishLaunching();
  runUntil([this] { return delegate->setup() != nullptr; });
  drain();
  EXPECT_EQ(setupShows, 0);
  // The reason is still recorded at this point: it has to survive until the launch task has read
  // the account, or the setup window below would not open.
  EXPECT_TRUE(delegate->launchReason());

  // The state changes before the release, so the launch task finds a new account when it goes on
  // and applies the waiting user launch to it.
  setup->state.presentationProgress = RiduveSetupProgress::newAccount;
  setup->release();
  drain();
  EXPECT_EQ(setupShows, 1);
  EXPECT_FALSE(delegate->launchReason());
}

TEST_F(DelegateTest, OpeningAgainShowsTheSetupWindowOrTheMenuOfAnInstalledAccount) {
  pendingSetup.state.presentationProgress = RiduveSetupProgress::unfinished;
  launch(RiduveLaunchReason::loginItem);
  EXPECT_EQ(setupShows, 0);
  EXPECT_FALSE(delegate->applicationShouldHandleReopen());
  EXPECT_EQ(setupShows, 1);

  setup->state.presentationProgress = RiduveSetupProgress::ordinaryCredentials;
  // A tray is present here, yet the reopen opens the menu. That differs from a first launch by the
  // user, which leaves an installed account with a tray alone.
  EXPECT_FALSE(delegate->applicationShouldHandleReopen());
  drain();
  EXPECT_EQ(setupShows, 1);
  EXPECT_EQ(statusCalls.back(), "openMenu");
}

TEST_F(DelegateTest, AVanishedMountStartsAnEjectedModelAndANewRootReattachesIt) {
  launch();
  // A mount that disappears during the resume is not a connection failure. The hook returns
  // normally and a model is made without a root and paused, which is how an ejected volume is
  // shown.
  volume->resumeDisappears = true;
  ASSERT_NO_THROW(connect());
  ASSERT_EQ(storages.size(), 1u);
  EXPECT_FALSE(storage().root);
  EXPECT_TRUE(storage().madePaused);
  EXPECT_EQ(storage().starts, 1);
  EXPECT_EQ(statusCalls.back(), "attach");

  volume->resumeDisappears = false;
  // The second connection keeps the existing model: the new root is attached to it and it is
  // started again, taking `starts` from 1 to 2. A second model would show as another entry in
  // `storages`.
  connect();
  ASSERT_EQ(storages.size(), 1u);
  ASSERT_EQ(storage().attached.size(), 1u);
  EXPECT_EQ(storage().attached[0], volume->mounted);
  EXPECT_EQ(storage().starts, 2);
}

TEST_F(DelegateTest, TheConnectHookPassesOtherFailuresOnAndFailsOnceTheDelegateIsGone) {
  launch();
  volume->failures["resume"] = std::make_exception_ptr(NativeFailure::conflict());
  EXPECT_THROW(connect(), NativeFailure);
  EXPECT_TRUE(storages.empty());
  // The hook held by the fixture outlives the delegate. It has to fail then, because a quiet
  // return would tell its caller that the account was connected.
  delegate.reset();
  EXPECT_THROW(connect(), NativeFailure);
}

TEST_F(DelegateTest, EachSetupChangeStartsTheUpdaterAndTheLaunchTaskStartsItOnce) {
  launch();
  ASSERT_NE(framework, nullptr);
  EXPECT_TRUE(delegate->updates()->started());
  EXPECT_EQ(framework->starts, 1);
  setup->changed();
  drain();
  EXPECT_EQ(framework->starts, 1);  // started once; later starts only show held-back updates
}

TEST_F(DelegateTest, TheOverLimitTimelineIsReadAfterLaunchOnlyWithoutAModel) {
  pendingSetup.timeline = NativeStorageTimeline{};
  launch();
  ASSERT_EQ(overLimit.size(), 1u);
  EXPECT_TRUE(overLimit[0].timeline);

  connect();
  // Connecting adds an observation from the model itself, so the comparison starts from the count
  // after it. With a model in place, the wake must not also report the setup's timeline.
  const std::size_t seen = overLimit.size();  // the model's current observation
  delegate->didWake();
  drain();
  EXPECT_EQ(overLimit.size(), seen);
}

// ---- Windows --------------------------------------------------------------

TEST_F(DelegateTest, SettingsBeforeAnAccountOpenTheMenuInstead) {
  // The launch is otherwise the same as in the next test, so signOutAllowed alone decides here
  // between opening the menu and making a settings window with its model.
  pendingSetup.signOutAllowed = false;
  launch();
  delegate->showSettingsWindow();
  drain();
  EXPECT_EQ(settingsWindowsMade, 0);
  EXPECT_EQ(statusCalls.back(), "openMenu");
  EXPECT_TRUE(storages.empty());
}

TEST_F(DelegateTest, SettingsWithCredentialsButNoConnectionMakeARootlessModel) {
  launch();
  delegate->showSettingsWindow();
  // The settings window needs a model to show, so one is made without a root. It is not paused,
  // unlike the model made for a vanished mount, and its service runs.
  ASSERT_EQ(storages.size(), 1u);
  EXPECT_FALSE(storage().root);
  EXPECT_FALSE(storage().madePaused);
  EXPECT_TRUE(storage().serviceRunning);
  EXPECT_EQ(settingsShows, 1);
  EXPECT_EQ(platform.activations, 1);
  delegate->showSettingsWindow();
  EXPECT_EQ(settingsWindowsMade, 1);  // reused
  EXPECT_EQ(settingsShows, 2);
}

TEST_F(DelegateTest, AStorageRequestDuringLaunchWaitsForTheFirstConnection) {
  // Holds the first connection attempt open, so that the request below arrives while the launch is
  // still running and has to be queued instead of making a model too early.
  pendingSetup.holdRetry = true;
  make();
  delegate->applicationDidFinishLaunching();
  runUntil([this] { return setup != nullptr; });
  delegate->openStorageSettings();
  drain();
  EXPECT_EQ(settingsShows, 0);
  setup->release();
  drain();
  EXPECT_EQ(platform.sections, std::vector<std::string>{"storage"});
  EXPECT_EQ(settingsShows, 1);
  EXPECT_EQ(storage().storageRequests, 1);
  delegate->openStorageSettings();
  EXPECT_EQ(storage().storageRequests, 2);  // also with the window open
}

TEST_F(DelegateTest, LoginStartupReportsTextOnlyWhenItIsNotAsAsked) {
  // `text` is the expected beginning of the message, or nothing when the state ended up as asked.
  // In the "off, was off" case a change would fail, so the empty result also shows that no change
  // is attempted when login startup is already off.
  const struct {
    const char* name;
    bool enable;
    LoginItemStatus before;
    LoginItemStatus afterRegister;
    bool failChange;
    std::optional<std::string> text;
  } cases[] = {
      {"on, works", true, LoginItemStatus::notRegistered, LoginItemStatus::enabled, false, std::nullopt},
      {"on, needs approval", true, LoginItemStatus::notRegistered, LoginItemStatus::requiresApproval, false,
       "Startup needs approval. Check “Launch Riduve at login”."},
      {"on, not found", true, LoginItemStatus::notRegistered, LoginItemStatus::notFound, false,
       "The system cannot find this app for login startup. Keep Riduve installed, then try again."},
      {"on, refused", true, LoginItemStatus::notRegistered, LoginItemStatus::enabled, true, "Couldn’t change"},
      {"off, was off", false, LoginItemStatus::notRegistered, LoginItemStatus::enabled, true, std::nullopt},
      {"off, works", false, LoginItemStatus::enabled, LoginItemStatus::enabled, false, std::nullopt},
      {"off, refused", false, LoginItemStatus::enabled, LoginItemStatus::enabled, true, "Couldn’t change"},
  };
  launch();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loginItems.current = c.before;
    loginItems.afterRegister = c.afterRegister;
    loginItems.failChange = c.failChange;
    // One delegate serves the whole table, so an error text from the previous case would otherwise
    // still be there.
    delegate->startup().errorMessage = std::nullopt;
    const std::optional<std::string> text = delegate->loginStartupMessage(c.enable);
    ASSERT_EQ(text.has_value(), c.text.has_value());
    if (c.text) {
      // rfind with position 0 can match at the very start and nowhere else, which makes this a
      // prefix test. The refusals go on after "Couldn’t change", and that remainder is left
      // unchecked.
      EXPECT_EQ(text->rfind(*c.text, 0), 0u) << *text;
    }
  }
}

TEST(LoginStartupText, NamesEveryStatus) {
  EXPECT_EQ(loginStartupText(LoginItemStatus::notRegistered), "Off. Open Riduve yourself.");
  EXPECT_EQ(loginStartupText(LoginItemStatus::enabled), "Riduve will start quietly in the system tray when you log in.");
  EXPECT_EQ(loginStartupText(static_cast<LoginItemStatus>(9)),
            "Login startup status is unavailable. Check “Launch Riduve at login”.");
}

TEST_F(DelegateTest, FinishingSetupClosesTheWindowOnlyWhenLoginStartupIsAsAsked) {
  pendingSetup.state.presentationProgress = RiduveSetupProgress::newAccount;
  launch();
  loginItems.afterRegister = LoginItemStatus::requiresApproval;
  EXPECT_FALSE(delegate->finishSetup());
  EXPECT_EQ(setupCloses, 0);
  loginItems.afterRegister = LoginItemStatus::enabled;
  // Put back to not registered, so that the second attempt has to register again and meets the new
  // outcome. The window closes on that attempt and had to stay open on the first, where approval
  // was still missing.
  loginItems.current = LoginItemStatus::notRegistered;
  EXPECT_TRUE(delegate->finishSetup());
  EXPECT_EQ(setupCloses, 1);
}

TEST_F(DelegateTest, LeavingTheAccountDropsTheModelAndTheSettingsWindow) {
  launch();
  connect();
  delegate->showSettingsWindow();
  delegate->leaveAccount();
  EXPECT_EQ(delegate->model(), nullptr);
  EXPECT_FALSE(delegate->hasSettingsWindow());
  EXPECT_EQ(overLimitClears, 1);
  EXPECT_TRUE(contains(statusCalls, std::string("detachModel")));
  EXPECT_EQ(setupShows, 1);
  // Leaving must release the old settings window together with the model. Reusing it would show a
  // model the delegate no longer holds, so a second window is made here.
  delegate->showSettingsWindow();
  EXPECT_EQ(settingsWindowsMade, 2);  // a new one
}

TEST_F(DelegateTest, RecoveryShowsTheSetupWindowWhenTheModelAsksForThePhrase) {
  launch();
  delegate->recoverAccount();
  EXPECT_EQ(setupShows, 1);
}

// ---- Quitting -------------------------------------------------------------

TEST_F(DelegateTest, TheTerminationAnswer) {
  // A prepared update has already stopped everything, so the process may go at once. A preparation
  // or a sign-out under way refuses the request while an update is armed. The two remaining cases
  // start work, an ordinary quit or a preparation, and answer once it has ended.
  const struct {
    const char* name;
    std::function<void(DelegateTest&)> arrange;
    Reply reply;
  } cases[] = {
      {"nothing pending", [](DelegateTest&) {}, Reply::later},
      {"prepared update", [](DelegateTest& t) {
         t.armWithoutPreparing();
         t.delegate->updates()->safety().prepared = true;
       }, Reply::now},
      {"armed while preparing", [](DelegateTest& t) {
         t.armWithoutPreparing();
         t.delegate->updates()->safety().preparing = true;
       }, Reply::cancel},
      {"armed during a sign-out", [](DelegateTest& t) {
         t.armWithoutPreparing();
         t.setup->holdQuit = true;
         // Answers are button indexes, taken in order by the questions asked. Cancel is button 0,
         // so 1 confirms; in tests that leave the list empty the question ends as cancelled.
         t.platform.answers = {1};
         t.setup->signOutOutcome = [](AccountSetupFields&) {};
         t.delegate->beginSignOut();
       }, Reply::cancel},
      {"armed, not prepared", [](DelegateTest& t) { t.armWithoutPreparing(); }, Reply::later},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    launch();
    c.arrange(*this);
    EXPECT_EQ(delegate->applicationShouldTerminate(), c.reply);
    drain();
  }
}

TEST_F(DelegateTest, ASecondRequestWhileTheQuitRunsIsCancelledAndQuitDoesNothing) {
  launch();
  // Stops the quit partway, so that the second request meets it running. It is refused instead of
  // starting another quit, and after the release there is exactly one reply, for the first
  // request.
  setup->holdQuit = true;
  EXPECT_EQ(delegate->applicationShouldTerminate(), Reply::later);
  drain();
  EXPECT_EQ(delegate->applicationShouldTerminate(), Reply::cancel);
  delegate->requestQuit();
  EXPECT_EQ(platform.terminationRequests, 0);
  setup->release();
  runUntil([this] { return !platform.replies.empty(); });
  EXPECT_EQ(platform.replies, std::vector<bool>{true});
}

TEST_F(DelegateTest, AQuitPausesAndUnmountsThroughTheModelAndRecordsTheManualUpdate) {
  launch();
  connect();
  EXPECT_EQ(terminate(), Reply::later);
  EXPECT_EQ(platform.replies, std::vector<bool>{true});
  EXPECT_TRUE(contains(storage().calls, std::string("prepareForQuit")));
  // "resume" comes from the connection. The quit then pauses the daemon, looks for the mount,
  // unmounts it, and checks last that everything has stopped; the record for a manual update is
  // written after that check.
  const std::vector<std::string> expected{"resume", "pause-quit", "mountedVolume", "unmount", "verifyStopped"};
  EXPECT_EQ(volume->calls(), expected);
  EXPECT_TRUE(contains(setup->calls, std::string("confirmSafeForManualUpdate")));
  ASSERT_TRUE(lock.markers.contains("manual-update-ready.json"));
  // Compared as text, so the order of the keys and the absence of spaces are part of what is
  // checked.
  EXPECT_EQ(lock.markers["manual-update-ready.json"], R"({"build":"7","version":1})");
  EXPECT_FALSE(delegate->quitRunning());
}

TEST_F(DelegateTest, AQuitWithoutAModelOrMountSucceedsWithoutUnmounting) {
  volume->mounted.reset();
  launch();
  EXPECT_EQ(terminate(), Reply::later);
  EXPECT_EQ(platform.replies, std::vector<bool>{true});
  // Without a mount the unmount step is left out, but the daemon is still paused and the stop
  // still verified. There is no "resume" because connect() was not called.
  const std::vector<std::string> expected{"pause-quit", "mountedVolume", "verifyStopped"};
  EXPECT_EQ(volume->calls(), expected);
}

TEST_F(DelegateTest, AFailedManualUpdateRecordStillQuitsAndRemovesAStaleOne) {
  launch();
  // A record left by an earlier quit says that replacing the build by hand is possible. When this
  // quit cannot confirm that, the old record must go, while the quit itself still succeeds.
  lock.markers["manual-update-ready.json"] = "stale";
  setup->manualUpdateFailure = std::make_exception_ptr(AccountSetup::HoldBlocked());
  terminate();
  EXPECT_EQ(platform.replies, std::vector<bool>{true});
  EXPECT_FALSE(lock.markers.contains("manual-update-ready.json"));
}

// A quit that writes no manual-update record still succeeds; whether its
// log says so, and how, depends on why. A build run where it was built has
// no install record: its quits are normal and say nothing of the record. A
// setup not settled for one (no account yet, an operation in its middle) is
// how the quit found things: a debug line. A record that is there and cannot
// be read is told of, as the person who installs a build by hand reads it.
TEST_F(DelegateTest, AQuitWithoutAManualUpdateRecordLogsWhyOnlyWhenSomeoneCanAct) {
  char folder[] = "/tmp/riduve-delegate-log-XXXXXX";
  // mkdtemp writes the generated name over the X characters, which is why the path is a writable
  // array and not a pointer to a literal.
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::filesystem::path logs = folder;
  // Sends the log to the temporary folder. The syslog socket names a path in that folder that the
  // test does not create, so its lines do not reach the system's log.
  Logger::configure("riduve-delegate-test", false, {.syslogSocket = logs / "no-syslog", .stateHome = logs});
  const std::filesystem::path file = logs / "riduve" / "riduve-delegate-test.log";
  const struct {
    const char* what;
    std::exception_ptr recordFailure;
    std::exception_ptr setupFailure;
    const char* line;  // the one line about the record, level first; none: ""
  } cases[] = {
      {"no install record", std::make_exception_ptr(NativeReplacementAccess::NoInstallRecord()), nullptr, ""},
      {"the setup not settled", nullptr, std::make_exception_ptr(AccountSetup::HoldBlocked()),
       "debug [app.riduve.Riduve:delegate] No manual-update record at this quit: the setup was not settled for one "
       "(the setup cannot be held now)"},
      {"an unreadable install record", std::make_exception_ptr(PosixError(EINVAL, "install record")), nullptr,
       "notice [app.riduve.Riduve:delegate] The quit left no record for a build installed by hand ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lock.exclusive = false;
    lock.markers["manual-update-ready.json"] = "stale";
    lock.recordFailure = c.recordFailure;
    volume = std::make_shared<FakeVolume>();
    platform = FakePlatform();
    launch();
    connect();
    setup->manualUpdateFailure = c.setupFailure;
    // Drops what the launch and the connection logged, so that the lines read back below come from
    // the quit.
    std::filesystem::remove(file);
    terminate();
    EXPECT_EQ(platform.replies, std::vector<bool>{true});
    EXPECT_FALSE(lock.markers.contains("manual-update-ready.json"));
    std::ifstream in(file);
    std::vector<std::string> told;
    for (std::string line; std::getline(in, line);) {
      if (line.find("record") == std::string::npos) continue;
      // "<time> <program>[<pid>] <level> ...": from the level on.
      const std::size_t level = line.find(' ', line.find(' ') + 1);
      told.push_back(line.substr(level + 1));
    }
    if (std::string_view(c.line).empty()) {
      // The message after the check is evaluated when the check fails, and the list is not empty
      // then, so front() has an element to give.
      EXPECT_TRUE(told.empty()) << told.front();
    } else {
      ASSERT_EQ(told.size(), 1u);
      // A prefix is enough: the notice goes on with the error's own text after the opening
      // parenthesis.
      EXPECT_TRUE(told.front().starts_with(c.line)) << told.front();
    }
  }
  // Points the logger away from the folder before it is removed, so that later tests do not log
  // into a deleted place.
  Logger::configure("riduve-delegate-test", false);
  std::filesystem::remove_all(logs);
}

TEST_F(DelegateTest, AFailedUnmountResumesTheDaemonAlertsAndReleasesTheSetup) {
  for (const bool withModel : {false, true}) {
    SCOPED_TRACE(withModel ? "with a model" : "without a model");
    volume = std::make_shared<FakeVolume>();
    // Fails the quit after the daemon has been paused, so there is something to undo:
    // "resume-quit" has to be the last call on the volume, and the setup must be usable again. No
    // termination request follows, as trying again is left to the user.
    volume->failures["unmount"] = std::make_exception_ptr(PosixError(EBUSY, "fusermount3"));
    platform = FakePlatform();
    launch();
    if (withModel) connect();
    terminate();
    EXPECT_EQ(platform.replies, std::vector<bool>{false});
    EXPECT_EQ(volume->calls().back(), "resume-quit");
    ASSERT_EQ(platform.alerts.size(), 1u);
    EXPECT_EQ(platform.alerts[0].message, kCouldNotQuitTitle);
    EXPECT_EQ(platform.alerts[0].informative, kCouldNotQuitText);
    EXPECT_EQ(platform.alerts[0].buttons, std::vector<std::string>{"OK"});
    EXPECT_FALSE(setup->state.busy);
    EXPECT_FALSE(delegate->quitRunning());
    EXPECT_EQ(platform.terminationRequests, 0);
    if (withModel) {
      EXPECT_TRUE(storage().serviceRunning);
    }
  }
}

TEST_F(DelegateTest, AfterAFailedLaunchAFailedQuitOffersOnlyTryAgain) {
  openSetupFails = true;
  volume->failures["unmount"] = std::make_exception_ptr(PosixError(EBUSY, "fusermount3"));
  launch(RiduveLaunchReason::loginItem);
  ASSERT_EQ(platform.terminationRequests, 1);
  terminate();
  ASSERT_EQ(platform.alerts.size(), 1u);
  // The launch failed, so there is no setup to go back to, and the single button leads to a new
  // termination request, taking the count from 1 to 2. The login launch raised no alert of its
  // own, so the one alert here is the quit's.
  EXPECT_EQ(platform.alerts[0].buttons, std::vector<std::string>{"Try again"});
  drain();
  EXPECT_EQ(platform.terminationRequests, 2);
}

TEST_F(DelegateTest, AQuitWaitsForARunningSignOut) {
  launch();
  platform.answers = {1};
  setup->holdSignOut = true;
  delegate->beginSignOut();
  drain();
  ASSERT_TRUE(contains(setup->calls, std::string("signOut")));
  EXPECT_EQ(delegate->applicationShouldTerminate(), Reply::later);
  drain();
  // The quit has answered `later` but must not touch the setup or the volume while the sign-out is
  // using them. It begins once release() lets the sign-out end.
  EXPECT_FALSE(contains(setup->calls, std::string("beginQuit")));
  EXPECT_TRUE(volume->calls().empty());
  setup->release();
  runUntil([&] { return !platform.replies.empty(); });
  EXPECT_EQ(platform.replies, std::vector<bool>{true});
  EXPECT_TRUE(contains(setup->calls, std::string("beginQuit")));
}

TEST_F(DelegateTest, ClosingTheLastWindowNeverQuits) {
  EXPECT_FALSE(RiduveOnboardingDelegate::applicationShouldTerminateAfterLastWindowClosed());
}

// ---- Update preparation ---------------------------------------------------

TEST_F(DelegateTest, AFoundUpdateIsPreparedArmedAndSealedUnderTheExclusiveLock) {
  launch();
  connect();
  // The framework's own cycle is declined, because finding build "9" starts the delegate's
  // preparation. The installation has to wait until the file system has been stopped.
  ASSERT_EQ(framework->runCycle(UpdateCheck::scheduled, "9"), FakeUpdateFramework::Cycle::declined);
  runUntil([this] { return !delegate->updates()->hasPreparationTask(); });
  const RiduveUpdateSafety& safety = delegate->updates()->safety();
  EXPECT_TRUE(safety.prepared);
  EXPECT_FALSE(safety.preparing);
  EXPECT_EQ(safety.sealedBuild, "9");
  EXPECT_EQ(lock.armedBuild, "9");
  EXPECT_TRUE(lock.exclusive);
  EXPECT_TRUE(storage().paused);
  EXPECT_FALSE(storage().serviceRunning);
  // The installed module is checked while the volume is still mounted, so a failure there costs no
  // unmount. The stop is verified last.
  const std::vector<std::string> expected{"resume", "mountedVolume", "installedModule", "unmountForUpdate",
                                          "verifyStopped"};
  EXPECT_EQ(volume->calls(), expected);
  // Preparation has already done a quit's work and holds the exclusive lock, so termination needs
  // no further task.
  EXPECT_EQ(terminate(), Reply::now);
}

TEST_F(DelegateTest, PreparationPreconditionsChangeNothing) {
  const struct {
    const char* name;
    std::function<void(DelegateTest&)> arrange;
  } cases[] = {
      {"not armed", [](DelegateTest&) {}},
      {"already prepared", [](DelegateTest& t) {
         t.armWithoutPreparing();
         t.delegate->updates()->safety().prepared = true;
       }},
      {"during a sign-out", [](DelegateTest& t) {
         t.armWithoutPreparing();
         t.setup->signOutOutcome = [](AccountSetupFields&) {};
         t.delegate->beginSignOut();  // waits at its first question's task
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    launch();
    c.arrange(*this);
    // Copied after the case was arranged, so the comparison shows that the refused call itself
    // changed neither flag.
    const RiduveUpdateSafety before = delegate->updates()->safety();
    EXPECT_TRUE(isBlocked(prepare()));
    EXPECT_EQ(delegate->updates()->safety().preparing, before.preparing);
    EXPECT_EQ(delegate->updates()->safety().prepared, before.prepared);
    // A refusal has to come before the setup is held. A hold taken by a refused call would have
    // nobody to release it.
    EXPECT_FALSE(contains(setup->calls, std::string("holdAccessForUpdate")));
    drain();
  }
}

TEST_F(DelegateTest, FailedPreparationsReportTheirStageAndGiveEverythingBack) {
  const struct {
    const char* name;
    std::function<void(DelegateTest&)> arrange;
    Stage stage;
    bool deferred;
    bool volumeTouched;
  } cases[] = {
      {"storage busy", [](DelegateTest& t) { t.storage().busy = true; }, Stage::storage, true, false},
      {"module check", [](DelegateTest& t) {
         t.volume->failures["installedModule"] = std::make_exception_ptr(NativeFailure::unavailable());
       }, Stage::module, false, true},
      {"unmount", [](DelegateTest& t) {
         t.volume->failures["unmountForUpdate"] = std::make_exception_ptr(PosixError(EIO, "fusermount3"));
       }, Stage::quiesce, false, true},
      {"the daemon still holds the lock", [](DelegateTest& t) { t.lock.otherHolder = true; }, Stage::lease, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    volume = std::make_shared<FakeVolume>();
    lock = FakeLock();
    launch();
    connect();
    c.arrange(*this);
    armWithoutPreparing();
    const std::exception_ptr error = prepare();
    ASSERT_EQ(stageOf(error), c.stage);
    try {
      std::rethrow_exception(error);
    } catch (const NativeUpdateFailure& failure) {
      EXPECT_EQ(failure.deferred(), c.deferred);
    }
    EXPECT_FALSE(delegate->updates()->safety().preparing);
    EXPECT_FALSE(delegate->updates()->safety().prepared);
    EXPECT_FALSE(setup->state.busy);
    EXPECT_FALSE(storage().paused);
    EXPECT_FALSE(lock.exclusive);
    EXPECT_FALSE(lock.armedBuild);
    EXPECT_TRUE(storage().serviceRunning);
    const std::vector<std::string> calls = volume->calls();
    // The connection leaves one call, "resume", so a size of 1 means the preparation did not reach
    // the volume. The busy case stays at 1 and the others go above it.
    EXPECT_EQ(calls.size() > 1, c.volumeTouched);  // "resume" is the connection's
  }
}

TEST_F(DelegateTest, ARollbackWhoseDisarmFailsStillReleasesTheHoldsSoTheAppCanQuit) {
  launch();
  connect();
  ASSERT_EQ(framework->runCycle(UpdateCheck::scheduled, "9"), FakeUpdateFramework::Cycle::declined);
  runUntil([this] { return !delegate->updates()->hasPreparationTask(); });
  ASSERT_TRUE(delegate->updates()->safety().prepared);

  // The prepared update did not install: the restore runs every step.
  lock.failDisarm = true;
  EXPECT_TRUE(await([this](DelegateDone done) { delegate->cancelPreparedReplacement(std::move(done)); }))
      << "the disarm's failure is reported";
  EXPECT_TRUE(contains(lock.calls, std::string("removeManualUpdateMarker")));
  // Giving up the exclusive lock with the marker still armed would let another process start in
  // the middle of an update, so the lock stays. The holds on setup and storage are released all
  // the same, because otherwise the application could not be used or quit.
  EXPECT_TRUE(lock.exclusive);  // kept: the marker is still armed
  EXPECT_FALSE(setup->state.busy);
  EXPECT_FALSE(storage().paused);
  EXPECT_TRUE(storage().serviceRunning);
  EXPECT_TRUE(contains(setup->calls, std::string("releaseHold")));

  // A rollback after a failed recheck does the same.
  delegate->updates()->safety() = RiduveUpdateSafety();
  armWithoutPreparing();
  // Gives the second preparation a mounted volume again, whatever the first one left behind.
  volume->mounted = "/home/user/Riduve Dev";
  volume->failures["verifyStopped"] = std::make_exception_ptr(PosixError(EBUSY, "pending"));
  EXPECT_EQ(stageOf(prepare()), Stage::recheck);
  EXPECT_FALSE(setup->state.busy);
  EXPECT_FALSE(storage().paused);
}

TEST_F(DelegateTest, AnArmedUpdateAtQuitIsPreparedOrExplained) {
  launch();
  connect();
  armWithoutPreparing();
  // Makes the preparation fail at the lock. The quit is then refused with a reply of false and an
  // explanation, instead of going on without the armed update.
  lock.otherHolder = true;
  EXPECT_EQ(terminate(), Reply::later);
  EXPECT_EQ(platform.replies, std::vector<bool>{false});
  ASSERT_EQ(platform.alerts.size(), 1u);
  EXPECT_EQ(platform.alerts[0].message, kUpdateNotYetTitle);
  EXPECT_FALSE(platform.alerts[0].informative.empty());
  EXPECT_FALSE(delegate->updateTerminationRunning());
}

TEST_F(DelegateTest, AManualUpdateRequestAsksBeforeQuittingUnlessPrepared) {
  launch();
  platform.answers = {1};
  delegate->requestedManualUpdate();
  drain();
  ASSERT_EQ(platform.alerts.size(), 1u);
  EXPECT_EQ(platform.alerts[0].message, kManualUpdateTitle);
  EXPECT_EQ(platform.alerts[0].buttons, (std::vector<std::string>{"Cancel", "Quit Riduve"}));
  EXPECT_EQ(platform.terminationRequests, 1);

  // With a prepared update there is nothing left to ask: the request goes to the framework as a
  // check, and the alert count stays at the 1 from the first half.
  armWithoutPreparing();
  delegate->updates()->safety().prepared = true;
  delegate->requestedManualUpdate();
  drain();
  EXPECT_EQ(platform.alerts.size(), 1u);
  EXPECT_EQ(framework->requestedChecks.size(), 1u);
}

// ---- Sign-out -------------------------------------------------------------

TEST_F(DelegateTest, TheFirstSignOutQuestionUsesTheStrongHintsButton) {
  for (const bool strong : {false, true}) {
    pendingSetup.strongHint = strong;
    pendingSetup.hint = strong ? "strong" : "mild";
    // A new platform has no answers queued, so the question ends as cancelled and no stale alert
    // is counted.
    platform = FakePlatform();
    launch();
    connect();
    delegate->beginSignOut();
    // Checked before the loop turns: the menu is closed at once, ahead of the question, which is
    // asked in a later job.
    EXPECT_EQ(statusCalls.back(), "closeMenu");
    drain();
    ASSERT_EQ(platform.alerts.size(), 1u);
    EXPECT_EQ(platform.alerts[0].message, kSignOutTitle);
    EXPECT_EQ(platform.alerts[0].informative, pendingSetup.hint);
    EXPECT_EQ(platform.alerts[0].buttons,
              (std::vector<std::string>{"Cancel", strong ? "Sign out anyway" : "Sign out"}));
    // Cancelled: the storage service was never stopped.
    EXPECT_EQ(storage().stops, 0);
    EXPECT_FALSE(delegate->signOutRunning());
    EXPECT_FALSE(contains(setup->calls, std::string("signOut")));
  }
}

TEST_F(DelegateTest, ASignOutRefusedWhileSyncingRestartsStorageAndOpensTheMenu) {
  launch();
  connect();
  platform.answers = {1};
  // Leaving the fields as they are is how the fake refuses a sign-out. The delegate must notice
  // that the account is still there and undo its preparation: the service is stopped once and then
  // runs again, with the same model.
  setup->signOutOutcome = [](AccountSetupFields&) {};  // refused: nothing changes
  delegate->beginSignOut();
  drain();
  drain();  // the menu opens on the turn after the sign-out's
  EXPECT_EQ(storage().stops, 1);
  EXPECT_TRUE(storage().serviceRunning);
  EXPECT_EQ(statusCalls.back(), "openMenu");
  EXPECT_NE(delegate->model(), nullptr);
  EXPECT_FALSE(delegate->signOutRunning());
}

TEST_F(DelegateTest, ADeniedDeviceCountsItsPendingChangesThenOpensTheSetupWindow) {
  launch();
  connect();
  storage().pending = 3;
  // One confirmation for each of the two questions. The second is asked because the outcome below
  // sets signOutCanDiscard, and it names the 3 pending changes that would be lost.
  platform.answers = {1, 1};
  setup->signOutOutcome = [](AccountSetupFields& fields) { fields.signOutCanDiscard = true; };
  delegate->beginSignOut();
  drain();
  ASSERT_EQ(platform.alerts.size(), 2u);
  EXPECT_EQ(platform.alerts[1].message, kSignOutAnywayTitle);
  EXPECT_NE(platform.alerts[1].informative.find("3 unsynced changes"), std::string::npos)
      << platform.alerts[1].informative;
  EXPECT_EQ(platform.alerts[1].buttons, (std::vector<std::string>{"Cancel", "Sign out anyway"}));
  // The index of the destructive button, here "Sign out anyway"; Cancel is 0.
  EXPECT_EQ(platform.alerts[1].destructive, 1u);
  EXPECT_TRUE(contains(setup->calls, std::string("removeRefusedAccount")));
  EXPECT_EQ(delegate->model(), nullptr);
  EXPECT_EQ(overLimitClears, 1);
  EXPECT_EQ(setupShows, 1);
}

TEST_F(DelegateTest, ASignOutAskedWhileAQuitRunsDoesNothing) {
  launch();
  // With the quit held open, the sign-out must not even ask its question, since both would stop
  // the same storage and setup.
  setup->holdQuit = true;
  delegate->applicationShouldTerminate();
  drain();
  delegate->beginSignOut();
  drain();
  EXPECT_TRUE(platform.alerts.empty());
  EXPECT_FALSE(delegate->signOutRunning());
  // Lets the held quit finish and reply within the test, so that nothing is left waiting at
  // teardown.
  setup->release();
  runUntil([this] { return !platform.replies.empty(); });
}

// Coming back to the application rechecks a file system found unusable
// (the screen says it checks by itself), and nothing else; a wake reads
// the over-limit timeline again.
TEST_F(DelegateTest, ActivationRechecksAnUnusableFileSystemAndAWakeReadsTheTimeline) {
  launch();
  for (const auto state : {NativeSetupState::providerDisabled, NativeSetupState::ready}) {
    setup->state.state = state;
    // The launch has already made one such call, so the check uses the difference: 1 for an
    // unusable file system, 0 for a ready one.
    const auto before = std::count(setup->calls.begin(), setup->calls.end(), "retryConnection");
    activations.notify();
    drain();
    EXPECT_EQ(std::count(setup->calls.begin(), setup->calls.end(), "retryConnection") - before,
              state == NativeSetupState::providerDisabled ? 1 : 0);
  }
  // No connection was made in this test, so there is no model, and the wake has to read the
  // timeline through the setup.
  const auto reads = std::count(setup->calls.begin(), setup->calls.end(), "serviceTimeline");
  wakes.notify();
  drain();
  EXPECT_EQ(std::count(setup->calls.begin(), setup->calls.end(), "serviceTimeline"), reads + 1);
}

TEST_F(DelegateTest, ASignOutWaitsForTheRefreshUnderWay) {
  launch();
  connect();
  // Stands for a refresh in progress. Signing out under it would take the account away from a
  // running read, so both the sign-out and the dropping of the model wait for endRefresh().
  storage().refreshRunning = true;
  platform.answers = {1};
  setup->signOutOutcome = [](AccountSetupFields& fields) { fields.state = NativeSetupState::signedOut; };
  delegate->beginSignOut();
  drain();
  EXPECT_FALSE(contains(setup->calls, std::string("signOut")));
  EXPECT_NE(delegate->model(), nullptr);
  storage().endRefresh();
  drain();
  EXPECT_TRUE(contains(setup->calls, std::string("signOut")));
  EXPECT_EQ(delegate->model(), nullptr);
}

// The storage model's services, held inside a status read until the test
// lets go.
class HeldStorageServices final : public StorageServices {
 public:
  std::optional<std::filesystem::path> mountedVolume() override { return "/home/user/Riduve Dev"; }
  std::filesystem::path mount() override { return "/home/user/Riduve Dev"; }
  NativeFSStatus status(bool refresh) override {
    // Runs on a worker while the test reads the same fields from the main thread; the mutex guards
    // the two flags and both lists.
    std::unique_lock lock(mutex);
    entered = true;
    // runUntil sleeps until an event arrives, and setting a flag is not an event. The empty job
    // wakes it so that it tests its condition again.
    mainActor::post([] {});  // wakes the test's loop
    // The predicate lets a call through without waiting when `open` was set beforehand, as the
    // activation test does.
    changed.wait(lock, [&] { return open; });
    reads.push_back("status");  // after the wait: these services must still be there
    refreshes.push_back(refresh);
    throw NativeFailure::unavailable();
  }
  void sync() override {}
  void setQuitPaused(bool) override {}
  std::optional<NativeDeviceAccess> loadDevice() override {
    NativeDeviceAccess access;
    access.identity.account = crypto::Bytes(32, 0xAC);
    access.epochKey = crypto::SecretBytes(crypto::Bytes(32, 0xE0));
    return access;
  }
  std::filesystem::path stateDirectory() override { return "/nonexistent"; }
  std::optional<NativeStorageTimeline> serviceTimeline() override { return std::nullopt; }
  void reveal(const std::filesystem::path&) override {}

  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, open = false;
  std::vector<std::string> reads;
  std::vector<bool> refreshes;  // each status read's flag
};

// A sign-out that removes the account drops the storage model: it waits for
// the refresh held inside its status read, and the services that refresh
// calls stay until it has left them.
TEST_F(DelegateTest, ASignOutThatDropsTheModelWaitsForTheRealRefreshAndFreesNothingEarly) {
  auto services = std::make_shared<HeldStorageServices>();
  const std::weak_ptr<HeldStorageServices> watched = services;
  realStorage = [&services](const Uuid& id, std::optional<std::filesystem::path> root, bool paused) {
    StorageModel::Configuration configuration;
    // Moves the test's own reference into the model, leaving the model's side as the owner, so
    // that `watched` expires when the last user lets go. The factory can run once: a second call
    // would pass on a null pointer.
    configuration.services = std::move(services);
    return std::make_shared<StorageModelPort>(StorageModel::create(id, std::move(root), paused, configuration),
                                              [](StorageModelPort::TimelineReader) {});
  };
  launch();
  connect();
  // The temporary owner from lock() is gone after this line, on purpose, because keeping it would
  // hide an early release. The reference is valid while the model or its refresh holds the
  // services and must not be used after the sign-out has ended.
  HeldStorageServices& held = *watched.lock();
  runUntil([&] {
    std::lock_guard lock(held.mutex);
    return held.entered;
  });
  platform.answers = {1};
  setup->signOutOutcome = [](AccountSetupFields& fields) { fields.state = NativeSetupState::signedOut; };
  delegate->beginSignOut();
  drain();
  EXPECT_FALSE(contains(setup->calls, std::string("signOut"))) << "the sign-out waits for the refresh";
  EXPECT_TRUE(delegate->signOutRunning());
  {
    // The inner scope releases the mutex before the loop runs, since the worker needs it to leave
    // its wait. Notifying under the lock keeps the worker inside the wait until notify_all has
    // returned, so the services cannot be destroyed during that call.
    std::lock_guard lock(held.mutex);
    held.open = true;
    held.changed.notify_all();
  }
  runUntil([&] { return !delegate->signOutRunning(); });
  EXPECT_TRUE(contains(setup->calls, std::string("signOut")));
  EXPECT_EQ(delegate->model(), nullptr);
  // A worker may still hold a reference when the sign-out reports its end, so expiry is checked
  // after the workers have been joined.
  mainActor::joinWorkers();
  EXPECT_TRUE(watched.expired());
}

// The application becoming active as the desktop reports it (Qt's state,
// here the offscreen platform activating a shown window) reaches both the
// storage model and the setup: one pass that refreshes from the service,
// and one recheck of a file system found unusable. A window shown by an
// earlier test of the process leaves the application active for good (the
// offscreen platform never takes the focus back), so the test then runs
// itself again in a process of its own, where the application starts
// inactive.
class DelegateActivationTest : public DelegateTest {};

// Tells the child process that it is the second run. If the application is already active there
// too, the test fails instead of spawning itself again without end.
constexpr char kActivationAlone[] = "RIDUVE_ACTIVATION_TEST_ALONE";

TEST_F(DelegateActivationTest, BecomingActiveRefreshesOnceAndRechecksAnUnusableFileSystem) {
  if (QGuiApplication::applicationState() == Qt::ApplicationActive) {
    ASSERT_EQ(std::getenv(kActivationAlone), nullptr) << "active in a process of its own";
    // Resolves to the running executable whatever the working directory is and however the program
    // was called.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const ::testing::TestInfo& test = *::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + test.test_suite_name() + "." + test.name();
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    // Set in this process because the child is given this environment, and unset right after the
    // spawn so that later code here does not see it.
    setenv(kActivationAlone, "1", 1);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ);
    unsetenv(kActivationAlone);
    // posix_spawn returns the error number itself, so zero means success and errno is not
    // consulted.
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status has a meaning only for a child that exited by itself, so one ended by a
    // signal counts as a failure too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test in a process of its own failed";
    return;
  }
  // No connection of that name was opened, so this one is not connected and no bus signal can
  // disturb the test; activation comes from Qt alone. The object is a local that the delegate
  // observes.
  ApplicationEvents events(QDBusConnection(QStringLiteral("riduve-test-no-bus")));
  activationSource = [&events](std::function<void()> handler) { return events.observeActivation(std::move(handler)); };
  auto services = std::make_shared<HeldStorageServices>();
  // Opened from the start, so status reads are recorded and fail at once instead of waiting.
  services->open = true;
  const std::shared_ptr<HeldStorageServices> held = services;
  std::weak_ptr<StorageModel> model;
  realStorage = [&](const Uuid& id, std::optional<std::filesystem::path> root, bool paused) {
    StorageModel::Configuration configuration;
    configuration.services = held;
    // The model and the delegate observe the same source separately, so one activation has to
    // reach both.
    configuration.activation = activationSource;
    auto made = StorageModel::create(id, std::move(root), paused, configuration);
    model = made;
    return std::make_shared<StorageModelPort>(std::move(made), [](StorageModelPort::TimelineReader) {});
  };
  // Returns a copy taken under the lock, because a worker may append to the list at the same time.
  const auto refreshes = [&] {
    std::lock_guard lock(held->mutex);
    return held->refreshes;
  };
  const auto rechecks = [&] { return std::count(setup->calls.begin(), setup->calls.end(), "retryConnection"); };
  // The model is watched through a weak pointer so the test does not prolong its life; once it is
  // gone this gives false.
  const auto idle = [&] {
    auto current = model.lock();
    return current && !current->refreshEvents().hasTask() && !current->busy.get();
  };
  launch();
  connect();
  // The connection causes a refresh of its own. It has to be finished before counting starts, or
  // it would be taken for the activation's.
  runUntil([&] { return !refreshes().empty() && idle(); });
  drain();
  setup->state.state = NativeSetupState::providerDisabled;
  const auto before = refreshes().size();
  const auto recheckedBefore = rechecks();

  QWindow window;
  window.show();
  window.requestActivate();
  // Waits for both effects and then for the model to be idle, so that an unwanted second pass
  // already under way is included in the counts below.
  runUntil([&] { return refreshes().size() > before && rechecks() > recheckedBefore && idle(); });
  drain();
  EXPECT_EQ(QGuiApplication::applicationState(), Qt::ApplicationActive);
  const auto after = refreshes();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_TRUE(after.back()) << "a pass that asks the file system to refresh";
  EXPECT_EQ(rechecks(), recheckedBefore + 1);
  // The delegate and its model go before the locals they refer to: the event source and the
  // lambdas' captures. TearDown would be too late, since those are destroyed when this function
  // returns.
  delegate.reset();
  mainActor::joinWorkers();
}

}  // namespace
}  // namespace riduve

/*
 * Drives the updater through a fake framework, with the test standing in for the application
 * delegate. A test offers a build with runCycle(), lets the queued preparation start with drain(),
 * ends it by calling the stored completion, and ends the cycle with endCycle(). What the updater
 * did is then read from the fake's requested checks, the safety's flags, the fixture's counters
 * and the recorded alerts. Order matters: preparation and restore run as posted jobs, so their
 * counters move only after drain(), and a repeated check needs both the preparation and the
 * refused cycle to be over.
 */
#include "app/shell/updater.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>

#include "app/shell/fake_update_framework.h"
#include "platform/runtime/main_actor.h"
#include "platform/ui/testing/ui_test.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/update_failure.h"

namespace riduve {
namespace {

using testing::FakeUpdateFramework;
using Cycle = FakeUpdateFramework::Cycle;

constexpr const char* kBlocked =
    "Finish setup or recovery, let pending changes upload, and close files in Riduve before retrying the update. "
    "Your files and keys are kept.";

// Runs every job posted to the main actor so far, and those they post.
void drain() {
  // The posted job writes to this local by reference, so the loop may not return before the job
  // has run. WaitForMoreEvents sleeps while nothing is queued instead of spinning.
  bool reached = false;
  mainActor::post([&] { reached = true; });
  while (!reached) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// True only for an UpdateFrameworkError with this exact code; another code or another type gives
// false. The pointer must hold an exception, because rethrowing a null one is undefined.
bool refusedAsDeclined(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const UpdateFrameworkError& failure) {
    return failure.code() == 4007;
  } catch (...) {
    return false;
  }
}

// Tells the safety's own refusal, which stops a check before it begins, from the declined update
// that refusedAsDeclined() looks for. It also needs a non-null pointer.
bool refusedAsBlocked(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RiduveUpdateSafety::Failure&) {
    return true;
  } catch (...) {
    return false;
  }
}

// A copy of the box's texts, taken while runAlert runs, so that tests can read them after the box
// is gone.
struct Alert {
  QString text;
  QString informative;
};

// The updater in normal mode with the application delegate's side played
// by the test: a preparation waits until the test ends it, as the
// delegate's would, setting the safety's flags the way the delegate does.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override { ui::testing::testApplication(); }

  // Replaces the updater, so a test can call this once per table row. It resets the counters and
  // alerts but not `settled`, which a test may set beforehand. A reference returned by an earlier
  // call dangles afterwards.
  RiduveUpdater& make(std::optional<std::string> minimumBuild = std::nullopt) {
    preparations = 0;
    restores = 0;
    alerts.clear();
    // The lambda reads `settled` at the time of the call, so a test can change the answer under a
    // running updater. The factory puts the address of the new fake into `framework`.
    updater_ = std::make_unique<RiduveUpdater>(std::move(minimumBuild), [this] { return settled; },
                                               FakeUpdateFramework::factory(framework));
    // Records the alert and returns at once; a modal box would block the test.
    updater_->runAlert = [this](QMessageBox& box) { alerts.push_back({box.text(), box.informativeText()}); };
    // Asks the updater, since the parameter has been moved from. In recovery mode both operations
    // stay unset.
    if (updater_->minimumBuild()) return *updater_;
    updater_->prepareReplacement = [this](std::function<void(std::exception_ptr)> done) {
      ++preparations;
      // Set when the operation starts, as this flag is what makes the safety refuse checks until
      // the preparation ends.
      updater_->safety().preparing = true;
      preparationDone = std::move(done);
    };
    updater_->cancelPreparedReplacement = [this](std::function<void(std::exception_ptr)> done) {
      ++restores;
      restoreDone = std::move(done);
    };
    return *updater_;
  }

  // The flags must be in place before the completion runs, because the updater may request the
  // repeated check from inside it. Sealing the target build is what lets that same build through
  // later.
  void succeedPreparation() {
    RiduveUpdateSafety& safety = updater_->safety();
    safety.preparing = false;
    safety.prepared = true;
    safety.sealedBuild = updater_->targetBuild();
    // Empties the member before the call, so the completion runs once and a preparation started
    // meanwhile could store its own without being overwritten.
    std::exchange(preparationDone, nullptr)(nullptr);
  }
  // Leaves `prepared` and `sealedBuild` untouched. Clearing the target build and disarming is the
  // updater's work, which the failure test checks.
  void failPreparation(std::exception_ptr error) {
    updater_->safety().preparing = false;
    std::exchange(preparationDone, nullptr)(std::move(error));
  }

  // Refuses a found build, prepares for it and lets the refused cycle end:
  // the repeated check is then requested.
  void prepareFor(UpdateCheck kind, const std::string& build) {
    // A failed ASSERT in a helper returns from the helper alone; the calling test goes on.
    ASSERT_EQ(framework->runCycle(kind, build), Cycle::declined);
    drain();
    // Without this check a preparation that did not start would show up as a call of an empty
    // function.
    ASSERT_TRUE(preparationDone);
    succeedPreparation();
    framework->endCycle();
  }

  // Starts, prepares for build 120, and ends the repeated cycle that found
  // it without any installation (the user postpones the update).
  void postponePreparedUpdate() {
    updater_->start();
    prepareFor(UpdateCheck::userInitiated, "120");
    // The repeated cycle gets through because build 120 is now sealed. No extract or install
    // callback follows, so its end counts as postponed and queues the restore.
    ASSERT_EQ(framework->runCycle(UpdateCheck::userInitiated, "120"), Cycle::proceeding);
    framework->endCycle();
  }

  // The answer to the updater's `canCheck`. Changing it notifies nobody; the updater sees the new
  // value when it next asks.
  bool settled = true;
  // Not owned here: it is valid as long as the updater that make() created with it.
  FakeUpdateFramework* framework = nullptr;
  int preparations = 0;
  // Held from the start of a preparation until succeedPreparation() or failPreparation() calls it,
  // which leaves it empty.
  std::function<void(std::exception_ptr)> preparationDone;
  int restores = 0;
  std::function<void(std::exception_ptr)> restoreDone;
  std::vector<Alert> alerts;
  // Declared last and therefore destroyed first, while the members its lambdas use still exist.
  std::unique_ptr<RiduveUpdater> updater_;
};

// The two events that release the repeated check, the end of the preparation and the end of the
// refused cycle, are tried in both orders.
TEST_F(UpdaterTest, AFoundUpdateIsRefusedPreparedForAndLetThroughOnTheRepeatedCheckOfTheSameKind) {
  const struct {
    const char* what;
    UpdateCheck kind;
    bool preparationEndsFirst;
  } cases[] = {
      {"scheduled check", UpdateCheck::scheduled, true},
      {"user-initiated check", UpdateCheck::userInitiated, true},
      {"user-initiated check, cycle ends first", UpdateCheck::userInitiated, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RiduveUpdater& updater = make();
    updater.start();
    ASSERT_EQ(framework->starts, 1);

    // Refused while the preparation starts for that build.
    ASSERT_EQ(framework->runCycle(c.kind, "120"), Cycle::declined);
    EXPECT_TRUE(refusedAsDeclined(framework->lastError));
    EXPECT_TRUE(updater.safety().armed);
    EXPECT_EQ(updater.targetBuild(), "120");
    // Already true although the delegate's operation has not been called; that happens in the
    // drain() below.
    EXPECT_TRUE(updater.hasPreparationTask());
    drain();
    EXPECT_EQ(preparations, 1);
    // While the delegate prepares, no check may begin.
    EXPECT_FALSE(updater.checksAllowed());
    EXPECT_THROW(updater.mayPerformUpdateCheck(), RiduveUpdateSafety::Failure);

    if (c.preparationEndsFirst) {
      succeedPreparation();
      // Not before the refused cycle has ended.
      EXPECT_TRUE(framework->requestedChecks.empty());
      framework->endCycle();
    } else {
      framework->endCycle();
      EXPECT_TRUE(framework->requestedChecks.empty());
      succeedPreparation();
    }
    // One request of the kind that was refused: a scheduled check must not come back as a
    // user-initiated one.
    EXPECT_EQ(framework->requestedChecks, std::vector<UpdateCheck>{c.kind});
    EXPECT_FALSE(updater.hasPreparationTask());

    // The repeated check finds the same build, now ready.
    ASSERT_EQ(framework->runCycle(c.kind, "120"), Cycle::proceeding);
    // From here an installer may be at work, which `helperMayExist` records. That is why the end
    // of this cycle, unlike the one in postponePreparedUpdate(), must not undo the preparation.
    updater.willExtractUpdate({"120"});
    EXPECT_TRUE(updater.safety().helperMayExist);
    EXPECT_FALSE(updater.willInstallUpdateOnQuit({"120"}));
    EXPECT_FALSE(updater.shouldPostponeRelaunch({"120"}));
    framework->endCycle();
    // Gives a wrongly queued restore the chance to run; without it the zero below would prove
    // nothing.
    drain();
    // An installation may run: the preparation stays.
    EXPECT_EQ(restores, 0);
    EXPECT_TRUE(updater.safety().prepared);
    EXPECT_TRUE(alerts.empty());
  }
}

// Calls the delegate method directly, outside a cycle. Builds 121 and 122 must not replace the
// target 120, or the finished preparation would be sealed for a build it was not started for.
TEST_F(UpdaterTest, ASecondOfferDuringPreparationIsRefusedWithoutAnotherPreparation) {
  RiduveUpdater& updater = make();
  updater.start();
  ASSERT_EQ(framework->runCycle(UpdateCheck::userInitiated, "120"), Cycle::declined);
  // Offered before the preparation even began, and while it runs.
  EXPECT_THROW(updater.shouldProceedWithUpdate({"121"}, UpdateCheck::scheduled), UpdateFrameworkError);
  drain();
  EXPECT_THROW(updater.shouldProceedWithUpdate({"122"}, UpdateCheck::scheduled), UpdateFrameworkError);
  drain();
  EXPECT_EQ(preparations, 1);
  EXPECT_EQ(updater.targetBuild(), "120");
}

// Silence needs both a scheduled check and a deferred failure; changing either one brings the
// alert. The last row reuses the lock failure that alerts in the third, so its silence comes from
// the unsettled setup alone.
TEST_F(UpdaterTest, AFailedPreparationAlertsUnlessNobodyAskedAndTheFailureMayClear) {
  const auto deferredFailure =
      std::make_exception_ptr(NativeUpdateFailure(NativeUpdateFailure::Stage::pending, nullptr, true));
  const auto lockFailure = std::make_exception_ptr(
      NativeUpdateFailure(NativeUpdateFailure::Stage::lease, std::make_exception_ptr(PosixError(EIO, "x")), false));
  const char* pendingText = "Let pending changes upload before retrying the update. Your files and keys are kept.";
  const char* leaseText =
      "Riduve is finishing another operation. Let it finish and try again. Your files and keys are kept.";
  const struct {
    const char* what;
    UpdateCheck kind;
    std::exception_ptr error;
    bool settledAtTheEnd;
    const char* informative;  // null: no alert
  } cases[] = {
      {"deferred, scheduled", UpdateCheck::scheduled, deferredFailure, true, nullptr},
      {"deferred, user-initiated", UpdateCheck::userInitiated, deferredFailure, true, pendingText},
      {"not deferred, scheduled", UpdateCheck::scheduled, lockFailure, true, leaseText},
      {"a precondition", UpdateCheck::userInitiated, std::make_exception_ptr(RiduveUpdateSafety::Failure()), true,
       kBlocked},
      {"setup no longer settled", UpdateCheck::userInitiated, lockFailure, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An earlier row may have left this false, and then the updater would not start.
    settled = true;
    RiduveUpdater& updater = make();
    updater.start();
    ASSERT_EQ(framework->runCycle(c.kind, "120"), Cycle::declined);
    drain();
    // Changed while the preparation is running, so the updater has to ask again when it ends
    // rather than rely on the answer from the start.
    settled = c.settledAtTheEnd;
    failPreparation(c.error);
    if (c.informative == nullptr) {
      EXPECT_TRUE(alerts.empty());
    } else {
      ASSERT_EQ(alerts.size(), 1U);
      EXPECT_EQ(alerts[0].text, QStringLiteral("Riduve couldn’t prepare the update yet"));
      EXPECT_EQ(alerts[0].informative, QString::fromUtf8(c.informative));
    }
    EXPECT_FALSE(updater.targetBuild());
    EXPECT_FALSE(updater.safety().armed);
    EXPECT_FALSE(updater.hasPreparationTask());
    // The refused cycle ends; nothing is repeated and nothing restored.
    framework->requestedChecks.clear();
    // With the target build cleared, the end of the refused cycle must neither repeat the check
    // nor start a restore.
    framework->endCycle();
    drain();
    EXPECT_TRUE(framework->requestedChecks.empty());
    EXPECT_EQ(restores, 0);
  }
}

// The safety's flags and the target build are already reset while the delegate is still undoing;
// `restoring` keeps checks out until its completion arrives, even with an error.
TEST_F(UpdaterTest, APreparedCycleThatEndsWithoutAnInstallationRestores) {
  RiduveUpdater& updater = make();
  postponePreparedUpdate();
  EXPECT_TRUE(updater.restoring());
  EXPECT_FALSE(updater.checksAllowed());
  drain();
  ASSERT_EQ(restores, 1);
  EXPECT_FALSE(updater.safety().prepared);
  EXPECT_FALSE(updater.safety().armed);
  EXPECT_FALSE(updater.safety().sealedBuild);
  EXPECT_FALSE(updater.targetBuild());
  // The delegate's failure to undo is not reported.
  std::exchange(restoreDone, nullptr)(std::make_exception_ptr(PosixError(EIO, "x")));
  EXPECT_FALSE(updater.restoring());
  EXPECT_FALSE(updater.hasPreparationTask());
  EXPECT_TRUE(updater.checksAllowed());
  EXPECT_TRUE(alerts.empty());
  // The next offer is refused and prepared for again.
  EXPECT_EQ(framework->runCycle(UpdateCheck::scheduled, "121"), Cycle::declined);
  drain();
  // One preparation for build 120 and one for 121: the undone one is not reused.
  EXPECT_EQ(preparations, 2);
}

// The restore is queued when the cycle ends but consults the safety only when it runs. If refused,
// it must leave the preparation in place and still end its task, or checks would stay blocked.
TEST_F(UpdaterTest, ARestoreTheSafetyRefusesUndoesNothing) {
  RiduveUpdater& updater = make();
  postponePreparedUpdate();
  // Something put the safety back into preparing before the task ran.
  updater.safety().preparing = true;
  drain();
  EXPECT_EQ(restores, 0);
  EXPECT_TRUE(updater.safety().prepared);
  EXPECT_FALSE(updater.restoring());
  EXPECT_FALSE(updater.hasPreparationTask());
}

TEST_F(UpdaterTest, AnUnpreparedExtractionEndsTheProcessWithStatusOne) {
  // This style starts the test program anew for each death test and runs this test up to the
  // statement, instead of continuing in a forked copy of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RiduveUpdater& updater = make();
  updater.start();
  EXPECT_EXIT(updater.willExtractUpdate({"120"}), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(updater.willInstallUpdate({"120"}), ::testing::ExitedWithCode(1), "");
  prepareFor(UpdateCheck::userInitiated, "120");
  // Being prepared is not enough: the target is 120, so a callback for 119 must end the process
  // too.
  EXPECT_EXIT(updater.willInstallUpdateOnQuit({"119"}), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(updater.shouldPostponeRelaunch({"119"}), ::testing::ExitedWithCode(1), "");
  // The exits happened in child processes, so this looks at the parent, where preparing alone has
  // not set the flag.
  EXPECT_FALSE(updater.safety().helperMayExist);
}

TEST_F(UpdaterTest, WhileTheSetupIsNotSettledEveryCheckIsRefusedAndTheMenuItemDisabled) {
  settled = false;
  RiduveUpdater& updater = make();
  QMenuBar menuBar;
  QMenu* applicationMenu = menuBar.addMenu(QString());
  applicationMenu->addAction(QStringLiteral("Quit"));
  updater.installMenuItem(&menuBar);
  updater.start();
  // Not started at all while the rule forbids it.
  EXPECT_EQ(framework->starts, 0);
  EXPECT_EQ(framework->runCycle(UpdateCheck::scheduled, "120"), Cycle::checkRefused);
  EXPECT_TRUE(refusedAsBlocked(framework->lastError));
  QAction* item = applicationMenu->actions().first();
  EXPECT_EQ(item->text(), QStringLiteral("Check for Updates…"));
  // The menu is not opened here, so the signal is sent by hand; the item's state is brought up to
  // date on it.
  Q_EMIT applicationMenu->aboutToShow();
  EXPECT_FALSE(item->isEnabled());
  updater.requestCheck();
  EXPECT_TRUE(framework->requestedChecks.empty());

  settled = true;
  updater.start();
  EXPECT_EQ(framework->starts, 1);
  Q_EMIT applicationMenu->aboutToShow();
  EXPECT_TRUE(item->isEnabled());
  // A disabled action ignores trigger(), so the request also proves that the item was enabled.
  item->trigger();
  EXPECT_EQ(framework->requestedChecks, std::vector<UpdateCheck>{UpdateCheck::userInitiated});

  // The standard interface holds a scheduled update back once checks stop
  // being allowed; the next start() shows it with a user-initiated check.
  settled = false;
  EXPECT_FALSE(updater.shouldHandleShowingScheduledUpdate({"120"}, false));
  updater.willHandleShowingUpdate(false, {"120"});
  EXPECT_TRUE(updater.deferredUpdate());
  settled = true;
  // Drops the request made through the menu item, so that the next comparison sees only the one
  // from start().
  framework->requestedChecks.clear();
  updater.start();
  EXPECT_FALSE(updater.deferredUpdate());
  EXPECT_EQ(framework->requestedChecks, std::vector<UpdateCheck>{UpdateCheck::userInitiated});
  EXPECT_EQ(framework->starts, 1);
  // A session the interface showed itself, or one that finished before the
  // next start(), leaves nothing to show.
  updater.willHandleShowingUpdate(true, {"121"});
  updater.start();
  updater.willHandleShowingUpdate(false, {"121"});
  updater.willFinishUpdateSession();
  updater.start();
  // Still the single request from the held-back update above; neither of the two sessions added
  // one.
  EXPECT_EQ(framework->requestedChecks.size(), 1U);
}

TEST_F(UpdaterTest, NothingAboutTheSystemIsSentWithTheFeedRequest) {
  RiduveUpdater& updater = make();
  EXPECT_TRUE(updater.feedParameters().empty());
  EXPECT_TRUE(updater.allowedSystemProfileKeys().empty());
  EXPECT_TRUE(updater.supportsGentleScheduledUpdateReminders());
}

TEST_F(UpdaterTest, TheSettingsMirrorTheFrameworkAndWriteThrough) {
  framework = nullptr;
  RiduveUpdater& updater = make();
  // Set on the fake before start(), which has to copy the framework's values into the mirrors.
  framework->automaticallyChecks = true;
  framework->automaticallyDownloads = true;
  int announcements = 0;
  const Observation counted = updater.observeWillChange([&] { ++announcements; });
  updater.start();
  EXPECT_TRUE(updater.automaticallyChecks);
  EXPECT_TRUE(updater.automaticallyDownloads);
  // Taking over the framework's values must not be echoed back as writes.
  EXPECT_EQ(framework->settingWrites, 0);

  // The framework's own change arrives; a repeated value does not.
  framework->changeAutomaticallyChecks(false);
  EXPECT_FALSE(updater.automaticallyChecks);
  announcements = 0;
  framework->changeAutomaticallyChecks(false);
  EXPECT_EQ(announcements, 0);

  // Written through only when the value changes.
  updater.setAutomaticallyDownloads(false);
  EXPECT_FALSE(framework->automaticallyDownloads);
  EXPECT_EQ(framework->settingWrites, 1);
  updater.setAutomaticallyDownloads(false);
  EXPECT_EQ(framework->settingWrites, 1);
  // The mirror is false since the framework's own change, so this is a real change and makes the
  // second write.
  updater.setAutomaticallyChecks(true);
  EXPECT_TRUE(framework->automaticallyChecks);
  EXPECT_EQ(framework->settingWrites, 2);
}

TEST_F(UpdaterTest, TheSettingsButtonFollowsTheFrameworkAndTheRule) {
  RiduveUpdater& updater = make();
  updater.start();
  // The first value of the subscription corrects the false of the start.
  EXPECT_TRUE(updater.canCheckForUpdates);
  framework->setCanCheck(false);
  EXPECT_FALSE(updater.canCheckForUpdates);
  settled = false;
  framework->setCanCheck(true);
  // The framework permits a check, but the rule does not; the button needs both.
  EXPECT_FALSE(updater.canCheckForUpdates);
  settled = true;
  // Nothing announces the change of `settled`, so the button stays as it was until start()
  // evaluates the rule again.
  updater.start();
  EXPECT_TRUE(updater.canCheckForUpdates);
}

TEST_F(UpdaterTest, APreparedCheckWaitsUntilTheFrameworkCanCheckAgain) {
  RiduveUpdater& updater = make();
  updater.start();
  ASSERT_EQ(framework->runCycle(UpdateCheck::scheduled, "120"), Cycle::declined);
  drain();
  framework->setCanCheck(false);
  // The cycle ends before the preparation here, so only the framework's readiness still holds the
  // repeated check back.
  framework->endCycle();
  succeedPreparation();
  EXPECT_TRUE(framework->requestedChecks.empty());
  // The retry runs as its own task after the change.
  framework->setCanCheck(true);
  EXPECT_TRUE(framework->requestedChecks.empty());
  drain();
  EXPECT_EQ(framework->requestedChecks, std::vector<UpdateCheck>{UpdateCheck::scheduled});
  // The pending retry was used up by the first request; a further readiness signal must not repeat
  // it.
  framework->setCanCheck(true);
  drain();
  EXPECT_EQ(framework->requestedChecks.size(), 1U);
  EXPECT_TRUE(updater.safety().prepared);
}

TEST_F(UpdaterTest, ABuildWithoutUpdatesHasNoControllerAndADisabledMenuItem) {
  // Built without make() so that the default factory is used, which supplies no framework here.
  RiduveUpdater updater(std::nullopt, [] { return true; });
  EXPECT_EQ(updater.controller(), nullptr);
  QMenuBar menuBar;
  QMenu* applicationMenu = menuBar.addMenu(QString());
  applicationMenu->addAction(QStringLiteral("Quit"));
  updater.installMenuItem(&menuBar);
  updater.start();
  updater.requestCheck();
  EXPECT_FALSE(updater.started());
  EXPECT_FALSE(updater.canCheckForUpdates);
  ASSERT_EQ(applicationMenu->actions().size(), 2);
  QAction* item = applicationMenu->actions().first();
  EXPECT_EQ(item->text(), QStringLiteral("Check for Updates…"));
  EXPECT_FALSE(item->isEnabled());
  EXPECT_EQ(item->toolTip(), QStringLiteral("Updates are unavailable in this build."));
  // A QMenu hides the tool tips of its actions by default, so the reason would not be seen without
  // this.
  EXPECT_TRUE(applicationMenu->toolTipsVisible());

  // No application menu: nothing is added anywhere.
  QMenuBar empty;
  updater.installMenuItem(&empty);
  updater.installMenuItem(nullptr);
  EXPECT_TRUE(empty.actions().isEmpty());
}

}  // namespace
}  // namespace riduve

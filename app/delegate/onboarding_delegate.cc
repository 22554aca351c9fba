/*
 * Drives the application's life on the main actor: launch, windows, quitting, sign-out and the
 * hand-over to an update. Blocking work goes to a worker, and its result comes back to the main
 * actor, where the members are changed. Launch settles the installation ID first, then the volume,
 * the setup, the status item and the updater; the storage model comes later, when the setup
 * connects or the settings window needs it. Quit, sign-out and update preparation are chains of
 * callbacks, kept apart by quitTask_, signOutTask_ and the updater's safety state. Callbacks that
 * may outlive the delegate carry a weak token and check it before they touch a member.
 */
#include "app/delegate/onboarding_delegate.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "app/delegate/delegate_strings.h"
#include "app/mount/fskit_mount.h"
#include "app/onboarding/account_setup.h"
#include "app/onboarding/sign_out_texts.h"
#include "platform/log/log.h"
#include "platform/runtime/main_actor.h"
#include "platform/runtime/task.h"
#include "shared/foundation/json_writer.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/replacement_access.h"
#include "shared/foundation/update_failure.h"

namespace riduve {
namespace {

const Logger& delegateLog() {
  static const Logger log("app.riduve.Riduve", "delegate");
  return log;
}

// The refusal given when the present state does not allow a step. logNoManualUpdateRecord
// recognises this type and logs it at debug level only, so a real fault must not be reported with
// it.
std::exception_ptr blocked() { return std::make_exception_ptr(RiduveUpdateSafety::Failure()); }

// Why a clean quit wrote no manual-update record. A setup not settled for one
// (no account yet, an operation in its middle) is how the quit found things,
// and nobody acts on it. Any other failure (the lock, the stopped volume's
// check, the write) matters to whoever installs a build by hand next.
void logNoManualUpdateRecord(const std::exception_ptr& error) {
  const std::string why = describeFailure(error);
  bool unsettled = false;
  try {
    // An exception_ptr can only be sorted by type by rethrowing it. It must not be null here,
    // which the caller checks.
    std::rethrow_exception(error);
  } catch (const RiduveUpdateSafety::Failure&) {
    unsettled = true;
  } catch (const AccountSetup::HoldBlocked&) {
    unsettled = true;
  } catch (...) {
  }
  if (unsettled) {
    return delegateLog().debug("No manual-update record at this quit: the setup was not settled for one (%s)",
                               why.c_str());
  }
  delegateLog().notice("The quit left no record for a build installed by hand (%s); quit Riduve again before "
                       "installing one.",
                       why.c_str());
}

// A failure of `stage` unless it already is an update failure.
std::exception_ptr atStage(NativeUpdateFailure::Stage stage, const std::exception_ptr& error, bool deferred = false) {
  try {
    std::rethrow_exception(error);
  } catch (const NativeUpdateFailure&) {
    // The innermost stage wins: a failure that recheckAndArm marked as lease stays lease when
    // prepareForReplacement wraps it again as recheck.
    return error;
  } catch (...) {
    return std::make_exception_ptr(NativeUpdateFailure(stage, error, deferred));
  }
}

// Runs `step`, logging its failure under `what` instead of passing it on.
template <class F>
bool bestEffort(const char* what, F&& step, std::exception_ptr* first = nullptr) {
  // The result tells the caller whether the step went through, so that a later step can depend on
  // it, as returning the lock depends on withdrawing the marker.
  try {
    step();
    return true;
  } catch (...) {
    delegateLog().error("%s failed: %s", what, describeFailure(std::current_exception()).c_str());
    // Only an empty slot is filled: if disarming fails and removing the record fails after it, the
    // caller reports the disarming.
    if (first != nullptr && !*first) *first = std::current_exception();
    return false;
  }
}

}  // namespace

// The comparison is exact, and a missing or unknown word counts as a user's launch, the one reason
// that may show a window or an alert: "login" gives loginItem, but "Login" gives user.
RiduveLaunchReason launchReasonFrom(const char* word) {
  if (word == nullptr) return RiduveLaunchReason::user;
  if (std::strcmp(word, "login") == 0) return RiduveLaunchReason::loginItem;
  if (std::strcmp(word, "background") == 0) return RiduveLaunchReason::background;
  return RiduveLaunchReason::user;
}

// Nothing is read or started here; that waits for applicationDidFinishLaunching.
RiduveOnboardingDelegate::RiduveOnboardingDelegate(DelegateLock& lock, DelegatePlatform& platform,
                                                   LoginItemService& loginItems, DelegateParts parts)
    : lock_(lock), platform_(platform), loginItems_(loginItems), parts_(std::move(parts)), startup_(loginItems) {}

RiduveOnboardingDelegate::~RiduveOnboardingDelegate() {
  // The token goes first, so that a job reaching the main actor later finds it expired. The
  // observations end next, while the objects they watch still exist; the other members are
  // destroyed after this body.
  alive_.reset();
  activationObservation_.reset();
  wakeObservation_.reset();
  setupObservation_.reset();
  overLimitObservation_.reset();
}

// Runs `work` on a worker and gives `then` its failure, or null. Once the delegate is gone `then`
// is not called at all, so it may use `this` without a check of its own, as quitWithoutModel does.
void RiduveOnboardingDelegate::offMain(std::function<void()> work, DelegateDone then) {
  runOnWorker(std::move(work), [alive = weak(), then = std::move(then)](Outcome<void> outcome) {
    if (alive.expired()) return;
    then(outcome.error());
  });
}

// ---- Launch ---------------------------------------------------------------

void RiduveOnboardingDelegate::recordLaunchReason(RiduveLaunchReason reason) {
  launchReason_ = reason;
  // Before the setup exists this returns at once and the reason stays stored; launch() applies it
  // again.
  applyLaunchReason(false);
}

void RiduveOnboardingDelegate::applicationDidFinishLaunching() {
  // The one expected element is the program's name, as in {"riduve"}; anything more refuses the
  // launch. The installation marker is still read then, so that the quit that follows knows which
  // volume to unmount.
  if (parts_.arguments.size() != 1) {
    // Nothing is read before the arguments are checked.
    runOnWorker(
        [marker = parts_.installationMarker]() -> std::optional<Uuid> {
          try {
            if (marker) return marker();
          } catch (...) {
          }
          // A marker that cannot be read is not an error here: without an ID,
          // applicationShouldTerminate simply answers `now`.
          return std::nullopt;
        },
        [this, alive = weak()](Outcome<std::optional<Uuid>> outcome) {
          if (alive.expired()) return;
          quit_.installationID = outcome.get();
          launchFailed();
        });
    return;
  }
  // The installation is read and its setup opened off the main actor (the
  // keychain, files and the account client block); the objects are built
  // here, in order.
  struct Opened {
    // Empty only when the installation could not be read, which is how the callback tells that
    // failure from one in opening the setup.
    std::optional<Uuid> id;
    // Read only when `id` could not be, as a second way to find the volume for the quit.
    std::optional<Uuid> marker;
    // Made on the worker, but called on the main actor by launch().
    DelegateParts::SetupBuilder build;
    std::exception_ptr error;
  };
  // The worker gets its own copy of the parts, so it does not read the delegate's members while
  // the main actor may change them.
  runOnWorker(
      [parts = parts_]() {
        Opened opened;
        try {
          opened.id = parts.currentInstallation();
        } catch (...) {
          opened.error = std::current_exception();
          try {
            if (parts.installationMarker) opened.marker = parts.installationMarker();
          } catch (...) {
          }
          return opened;
        }
        try {
          opened.build = parts.openSetup(*opened.id);
        } catch (...) {
          opened.error = std::current_exception();
        }
        return opened;
      },
      [this, alive = weak()](Outcome<Opened> outcome) {
        if (alive.expired()) return;
        Opened opened = outcome.get();
        if (!opened.id) {
          quit_.installationID = opened.marker;
          return launchFailed();
        }
        // Stored before the error is looked at, so that a launch whose setup did not open can
        // still unmount this volume when it quits.
        quit_.installationID = opened.id;
        if (opened.error) {
          delegateLog().error("launch failed: %s", describeFailure(opened.error).c_str());
          return launchFailed();
        }
        try {
          launch(opened.build);
        } catch (...) {
          delegateLog().error("launch failed: %s", describeFailure(std::current_exception()).c_str());
          // launch() may have thrown after it built the setup. Without this reset, runQuit and
          // showQuitFailure would treat the application as a running one that can go on after a
          // failed quit.
          setup_.reset();
          return launchFailed();
        }
      });
}

void RiduveOnboardingDelegate::launch(const DelegateParts::SetupBuilder& build) {
  // The caller has stored the ID; an empty optional must not reach this line.
  const Uuid installationID = *quit_.installationID;
  // The volume comes before the setup because hooks() copies the pointer when it is called: opened
  // later, it would stay null in the hooks and each of them would fail as unavailable.
  if (parts_.openVolume) volume_ = parts_.openVolume(installationID);
  setup_ = build(hooks(installationID));
  if (parts_.makeStatus) status_ = parts_.makeStatus();
  if (parts_.makeUpdater) {
    updates_ = parts_.makeUpdater([this, alive = weak()] {
      // No check for updates while a quit runs or the setup is in the middle of an operation.
      if (alive.expired() || quitTask_ || !setup_) return false;
      return setup_->isSettled();
    });
    updates_->prepareReplacement = [this, alive = weak()](DelegateDone done) {
      // `done` is answered even when the delegate has gone, so that the updater is not left
      // waiting.
      if (alive.expired()) return done(blocked());
      prepareForReplacement(std::move(done));
    };
    updates_->cancelPreparedReplacement = [this, alive = weak()](DelegateDone done) {
      if (alive.expired()) return done(blocked());
      cancelPreparedReplacement(std::move(done));
    };
  }
  setupObservation_ = setup_->observeChanges([this, alive = weak()] {
    // Posted, so that start() does not run inside the setup's own change notification. It is
    // called at each change and again when the launch task ends, so it has to bear repeated calls.
    mainActor::post([this, alive] {
      if (!alive.expired() && updates_) updates_->start();
    });
  });
  applyLaunchReason(false);
  // Each starts a task of its own on the main actor.
  auto later = [this, alive = weak()](void (RiduveOnboardingDelegate::*handler)()) {
    return [this, alive, handler] {
      mainActor::post([this, alive, handler] {
        if (!alive.expired()) (this->*handler)();
      });
    };
  };
  if (parts_.wake) wakeObservation_ = parts_.wake(later(&RiduveOnboardingDelegate::didWake));
  if (parts_.activation) {
    activationObservation_ = parts_.activation(later(&RiduveOnboardingDelegate::applicationDidBecomeActive));
  }
  // Comes last because its callback uses the updater and the status item made above.
  startLaunchTask();
}

void RiduveOnboardingDelegate::launchFailed() {
  // A login or background launch ends without an alert, and so does one with no reason recorded,
  // since an empty optional does not equal `user`.
  if (launchReason_ == RiduveLaunchReason::user) {
    platform_.runAlert({std::string(kCouldNotOpenTitle), std::string(kCouldNotOpenText), {"OK"}, std::nullopt});
  }
  // The launch may have failed before launch() opened the volume, while one from an earlier run
  // may still be mounted and needs unmounting at the quit.
  if (!volume_ && quit_.installationID && parts_.openVolume) volume_ = parts_.openVolume(*quit_.installationID);
  platform_.requestTermination();
}

AccountSetupHooks RiduveOnboardingDelegate::hooks(const Uuid&) {
  AccountSetupHooks hooks;
  // The hooks share ownership of this volume and do not see a later change of volume_.
  std::shared_ptr<DelegateVolume> volume = volume_;
  auto need = [volume] {
    if (!volume) throw NativeFailure::unavailable();
    return volume;
  };
  hooks.connect = [this, alive = weak(), need](const NativeAccountSnapshot& snapshot) {
    if (alive.expired()) throw NativeFailure::unavailable();
    std::optional<std::filesystem::path> root;
    bool paused = false;
    try {
      root = need()->resume(snapshot);
    } catch (const FSKitMount::MountDisappeared&) {
      // A mount that has disappeared does not fail the connection: storage is made or left without
      // a root. Any other exception passes on to the setup.
      paused = true;
    }
    // connected() makes and changes the storage model, so it runs as a job of the main actor and
    // not inside the hook.
    mainActor::post([this, alive, root, paused] {
      if (!alive.expired()) connected(root, paused);
    });
  };
  hooks.finderRoot = [need]() -> std::optional<std::filesystem::path> {
    // Asking for the root here unmounts the volume for a sign-out, so there is no folder left to
    // return.
    need()->unmountForSignOut();
    return std::nullopt;
  };
  hooks.removeFinderDomain = [need] { return need()->confirmRemoval(); };
  hooks.disconnectForDeletion = [need] { need()->unmountForDeletion(); };
  return hooks;
}

void RiduveOnboardingDelegate::startLaunchTask() {
  // Set while the launch task runs; afterLaunchTask queues its work as long as it is.
  resumed_ = true;
  setup_->retryConnection([this, alive = weak()] {
    if (alive.expired()) return;
    if (updates_) updates_->start();
    // Both flags change before the calls below. Otherwise applyLaunchReason could go on waiting
    // for an unread account, and queued work that calls afterLaunchTask again would land in a list
    // nobody runs any more.
    resumed_ = false;
    launchTaskEnded_ = true;
    applyLaunchReason(false);
    // The list is taken out before it is walked, so a callback that adds to afterLaunch_ cannot
    // upset the loop.
    for (auto& next : std::exchange(afterLaunch_, {})) next();
    // Posted, so that a connected() job queued earlier can run first; if that made a model, the
    // refresh finds it and returns.
    mainActor::post([this, alive] {
      if (!alive.expired()) refreshOverLimitFromTimeline();
    });
  });
}

// Runs `next` at once on the caller's stack, or queues it while the launch task is under way.
// Callers must be ready for both.
void RiduveOnboardingDelegate::afterLaunchTask(std::function<void()> next) {
  if (resumed_) return afterLaunch_.push_back(std::move(next));
  next();
}

bool RiduveOnboardingDelegate::applicationShouldHandleReopen() {
  // A reopen counts as a new user's launch even though the first reason was used up, and it opens
  // the menu even where there is a tray.
  launchReason_ = RiduveLaunchReason::user;
  applyLaunchReason(true);
  return false;
}

void RiduveOnboardingDelegate::applicationDidBecomeActive() {
  if (!setup_) return;
  // Only providerDisabled is tried again; becoming active does not reconnect a setup in another
  // state.
  if (setup_->fields().state == NativeSetupState::providerDisabled) setup_->retryConnection([] {});
}

void RiduveOnboardingDelegate::applyLaunchReason(bool openMenu) {
  // A recorded reason is used at most once: it is reset at the end, and further calls do nothing
  // until a new one is recorded. This lets launch(), the launch task and a reopen all call here.
  if (!setup_ || !launchReason_) return;
  // A new model has not read the account yet: the reason waits for the
  // launch task, which has.
  if (*launchReason_ == RiduveLaunchReason::user && !launchTaskEnded_ &&
      setup_->fields().presentationProgress == RiduveSetupProgress::unknown) {
    return;
  }
  if (*launchReason_ == RiduveLaunchReason::user) {
    switch (setup_->fields().presentationProgress) {
      case RiduveSetupProgress::newAccount:
      case RiduveSetupProgress::unfinished:
      case RiduveSetupProgress::signedOut:
        showSetupWindow();
        break;
      case RiduveSetupProgress::ordinaryCredentials:
      case RiduveSetupProgress::unknown:
        // Without a tray nothing else would show that the application
        // runs: a user's launch opens the menu as a window too.
        if (status_ && (openMenu || !status_->hasTray())) {
          mainActor::post([this, alive = weak()] {
            if (!alive.expired() && status_) status_->openMenu();
          });
        }
        break;
    }
  }
  // Login and background reasons are used up here too, without showing anything.
  launchReason_.reset();
}

void RiduveOnboardingDelegate::connected(std::optional<std::filesystem::path> root, bool paused) {
  // The first connection makes the model and later ones only move it: a root attaches it there, a
  // paused connection without a root detaches it, and with neither it stays where it is. The
  // service is started in all three cases, possibly when it already runs.
  if (!model_) {
    if (!parts_.makeStorage || !setup_) return;
    attach(parts_.makeStorage(setup_->installationID(), root, paused));
  } else if (root) {
    model_->attach(root);
  } else if (paused) {
    model_->attach(std::nullopt);
  }
  model_->startService();
}

void RiduveOnboardingDelegate::attach(std::shared_ptr<DelegateStorage> model) {
  model_ = std::move(model);
  if (status_) status_->attach(*model_);
  // The observer uses `this` without checking the token. It relies on overLimitObservation_ being
  // reset in the destructor and, in dropModel, before the model is let go.
  overLimitObservation_ = model_->observeObservation([this](const RiduveStorageObservation& observation) {
    if (parts_.overLimitUpdate) parts_.overLimitUpdate(observation);
  });
  // Called by the model on a worker: the read is the setup's, on the main
  // actor, and the worker waits for it (giving up when it is cancelled).
  model_->setServiceTimeline([this, alive = weak()]() -> std::optional<NativeStorageTimeline> {
    // Shared by the worker and the posted job, because a cancelled worker leaves while the job may
    // still write its answer.
    struct Wait {
      std::mutex mutex;
      // Only the `_any` kind of condition variable can wait with a stop token.
      std::condition_variable_any ready;
      bool done = false;
      std::optional<NativeStorageTimeline> timeline;
    };
    auto wait = std::make_shared<Wait>();
    mainActor::post([this, alive, wait] {
      auto finish = [wait](std::optional<NativeStorageTimeline> timeline) {
        std::lock_guard lock(wait->mutex);
        wait->timeline = std::move(timeline);
        wait->done = true;
        wait->ready.notify_all();
      };
      // An empty answer is still an answer: without it the worker would wait until it is
      // cancelled.
      if (alive.expired() || !setup_) return finish(std::nullopt);
      setup_->serviceTimeline(finish);
    });
    std::unique_lock lock(wait->mutex);
    // Returns when the answer is there or a stop is requested. On the main actor it would wait for
    // a job that cannot run before it returns.
    wait->ready.wait(lock, currentStopToken(), [&] { return wait->done; });
    // `done` tells an answer from a cancellation. The lock is still held, so finish() cannot be
    // writing the timeline while it is moved out.
    return wait->done ? std::move(wait->timeline) : std::nullopt;
  });
}

void RiduveOnboardingDelegate::refreshOverLimitFromTimeline() {
  // With a model, the observer set in attach() supplies the over-limit state, so this reads the
  // timeline only while there is none.
  if (model_ || !setup_ || !setup_->canSignOut()) return;
  setup_->serviceTimeline([this, alive = weak()](std::optional<NativeStorageTimeline> timeline) {
    if (alive.expired() || !timeline) return;
    // Checked again because a model may have been attached, or the account left, while the
    // timeline was read.
    if (model_ || !setup_ || !setup_->canSignOut()) return;
    RiduveStorageObservation observation;
    observation.timeline = std::move(*timeline);
    if (parts_.overLimitUpdate) parts_.overLimitUpdate(observation);
  });
}

// ---- Windows --------------------------------------------------------------

void RiduveOnboardingDelegate::showSetupWindow() {
  if (!setup_) return;
  // Read at each showing, since the window is kept after closing and would otherwise show an
  // earlier status.
  startup_.status = loginItems_.status();
  if (!window_ && parts_.makeSetupWindow) window_ = parts_.makeSetupWindow();
  if (window_) window_->show();
}

void RiduveOnboardingDelegate::showSettingsWindow() {
  if (!setup_) return;
  // The account is there but nothing has connected yet, for instance because mounting failed. The
  // model is made without a root so that the settings can open; connected() attaches the root
  // later.
  if (!model_ && setup_->canSignOut() && parts_.makeStorage) {
    attach(parts_.makeStorage(setup_->installationID(), std::nullopt, false));
    model_->startService();
  }
  // Without a model there are no settings to show, so the menu opens in their place.
  if (!model_) {
    if (status_) {
      mainActor::post([this, alive = weak()] {
        if (!alive.expired() && status_) status_->openMenu();
      });
    }
    return;
  }
  if (status_) status_->closeMenu();
  if (!model_->storagePaused()) model_->requestRefreshIfActive();
  startup_.status = loginItems_.status();
  if (!settingsWindow_ && parts_.makeSettingsWindow) settingsWindow_ = parts_.makeSettingsWindow();
  if (settingsWindow_) settingsWindow_->show();
  platform_.activate();
}

void RiduveOnboardingDelegate::openStorageSettings() {
  // Before the launch task ends there may be no model yet, and showSettingsWindow might open the
  // menu instead.
  afterLaunchTask([this, alive = weak()] {
    if (alive.expired()) return;
    platform_.setSettingsSection("storage");
    showSettingsWindow();
    if (model_) model_->addStorageRequest();
  });
}

void RiduveOnboardingDelegate::openFinder() {
  if (model_) model_->openInFinder();
}

bool RiduveOnboardingDelegate::finishSetup() {
  if (!setup_) return false;
  // The setup gets the login-item change as a callback, whose text, if there is one, says why it
  // did not go as asked. The window closes only when the setup reports that it finished.
  const bool finished =
      setup_->completeSetup([this](bool enable) { return loginStartupMessage(enable); });
  if (finished) closeSetupWindow();
  return finished;
}

void RiduveOnboardingDelegate::closeSetupWindow() {
  if (window_) window_->close();
}

// Switches the login item and returns nullopt when the result is as asked and no error was
// recorded. Otherwise it returns the error message or, without one, the text for the status:
// enabling that ends in a status other than enabled, with no error, gives loginStartupText of that
// status.
std::optional<std::string> RiduveOnboardingDelegate::loginStartupMessage(bool enable) {
  startup_.status = loginItems_.status();
  auto report = [this]() -> std::optional<std::string> {
    if (startup_.errorMessage.get()) return startup_.errorMessage.get();
    return std::string(loginStartupText(startup_.status.get()));
  };
  if (enable) {
    startup_.setEnabled(true);
    if (startup_.status.get() != LoginItemStatus::enabled) return report();
    return startup_.errorMessage.get() ? report() : std::nullopt;
  }
  // Already off: nothing is switched, and an older error message is not reported.
  if (!startup_.isEnabled()) return std::nullopt;
  startup_.setEnabled(false);
  if (startup_.isEnabled()) return report();
  return startup_.errorMessage.get() ? report() : std::nullopt;
}

void RiduveOnboardingDelegate::recoverAccount() {
  if (!setup_ || !setup_->canRecoverAccount()) return;
  setup_->beginRecovery([this, alive = weak()] {
    if (alive.expired() || !setup_) return;
    if (setup_->fields().state == NativeSetupState::recoveryRequired) showSetupWindow();
  });
}

void RiduveOnboardingDelegate::dropModel() {
  // The observation ends before the over-limit notice is cleared, so that a late observation
  // cannot bring it back. This method does not stop the service; both callers do so before.
  overLimitObservation_.reset();
  if (parts_.overLimitClear) parts_.overLimitClear();
  model_.reset();
  if (settingsWindow_) settingsWindow_->close();
  settingsWindow_.reset();
  if (status_) status_->detachModel();
}

void RiduveOnboardingDelegate::leaveAccount() {
  if (model_) model_->stopService();
  dropModel();
  showSetupWindow();
}

// ---- Quitting -------------------------------------------------------------

RiduveOnboardingDelegate::TerminateReply RiduveOnboardingDelegate::applicationShouldTerminate() {
  // The quit under way gives its own answer through replyToTermination, so a second request is
  // turned down.
  if (quitTask_) return TerminateReply::cancel;
  if (updates_ && updates_->safety().armed) {
    const RiduveUpdateSafety& safety = updates_->safety();
    // The volume, the lock and the marker are changing hands; the request is refused until that
    // has ended one way or the other.
    if (safety.preparing || updates_->hasPreparationTask() || updates_->restoring() || updateTerminationTask_) {
      return TerminateReply::cancel;
    }
    // The preparation has already unmounted the volume and armed the marker, so the ordinary quit
    // has nothing left to do.
    if (safety.prepared) return TerminateReply::now;
    if (signOutTask_ || !setup_) return TerminateReply::cancel;
    // Set before the job is posted, so that another request arriving in between is refused. The
    // posted job answers this one.
    updateTerminationTask_ = true;
    mainActor::post([this, alive = weak()] {
      if (!alive.expired()) runUpdateTermination();
    });
    return TerminateReply::later;
  }
  // No installation was ever identified, so there is no volume to unmount.
  if (!quit_.installationID) return TerminateReply::now;
  quitTask_ = true;
  mainActor::post([this, alive = weak()] {
    if (!alive.expired()) runQuit();
  });
  return TerminateReply::later;
}

void RiduveOnboardingDelegate::applicationWillTerminate() {
  if (model_) model_->stopService();
}

void RiduveOnboardingDelegate::requestQuit() {
  if (quitTask_ || updateTerminationTask_) return;
  platform_.requestTermination();
}

void RiduveOnboardingDelegate::runQuit() {
  // The sign-out ends first and afterSignOut calls runQuit again. quitTask_ stays set meanwhile,
  // which keeps another quit or sign-out from starting.
  if (signOutTask_) {
    afterSignOut_ = [this] { runQuit(); };
    return;
  }
  auto stopFileSystem = [this, alive = weak()] {
    if (alive.expired()) return;
    if (!quit_.installationID) return quitSucceeded();
    std::shared_ptr<DelegateVolume> volume = volume_;
    if (!volume) {
      if (!parts_.openVolume) return quitFailed();
      volume = volume_ = parts_.openVolume(*quit_.installationID);
    }
    if (!model_) return quitWithoutModel(volume);
    // The model runs these steps as part of its own shutdown: unmounting, setting the pause mark
    // and taking it back. They hold the volume and not the delegate, so they do not depend on its
    // lifetime.
    model_->prepareForQuit(
        [volume] {
          if (std::optional<std::filesystem::path> mounted = volume->mountedVolume()) volume->unmount(*mounted);
        },
        [volume] { volume->setQuitPaused(true); }, [volume] { volume->setQuitPaused(false); },
        [this, alive](std::exception_ptr error) {
          if (alive.expired()) return;
          if (error) {
            delegateLog().error("quit failed: %s", describeFailure(error).c_str());
            return quitFailed();
          }
          quitSucceeded();
        });
  };
  // The setup goes on to stopFileSystem when it is ready; quitFailed gives its hold back if the
  // quit does not succeed.
  if (setup_) return setup_->beginQuit(stopFileSystem);
  stopFileSystem();
}

void RiduveOnboardingDelegate::quitWithoutModel(const std::shared_ptr<DelegateVolume>& volume) {
  offMain(
      [volume] {
        try {
          // The mark is set before unmounting and taken back if anything below throws, so that a
          // failed quit does not leave the volume paused.
          volume->setQuitPaused(true);
          if (std::optional<std::filesystem::path> mounted = volume->mountedVolume()) volume->unmount(*mounted);
        } catch (...) {
          // A failure here is only logged, so the bare `throw` still passes on the one that
          // stopped the quit.
          bestEffort("resume-quit", [&] { volume->setQuitPaused(false); });
          throw;
        }
      },
      [this](std::exception_ptr error) {
        if (error) {
          delegateLog().error("quit failed: %s", describeFailure(error).c_str());
          return quitFailed();
        }
        quitSucceeded();
      });
}

void RiduveOnboardingDelegate::quitSucceeded() {
  delegateLog().info("Quitting: the volume is unmounted");
  // The record is written before the reply, since the process may end as soon as the platform has
  // it. A record that fails does not stop the quit: `done` runs either way.
  recordManualUpdateReady([this] {
    quitTask_ = false;
    platform_.replyToTermination(true);
  });
}

void RiduveOnboardingDelegate::quitFailed() {
  if (setup_) setup_->releaseHold();
  platform_.replyToTermination(false);
  // Cleared before the alert, because without a setup the alert leads to a new termination
  // request, which would be refused while this is set.
  quitTask_ = false;
  showQuitFailure();
}

void RiduveOnboardingDelegate::recordManualUpdateReady(std::function<void()> done) {
  // A null `error`: nothing to record, and nothing worth a line.
  auto fail = [this, done](std::exception_ptr error) {
    if (error) logNoManualUpdateRecord(error);
    // Any failure also removes an existing record, so that one from an earlier quit does not vouch
    // for this one.
    bestEffort("removing the manual-update record", [&] { lock_.removeManualUpdateMarker(); });
    done();
  };
  if (!setup_ || !volume_) return fail(blocked());
  try {
    // The lock comes before the check of the volume: held exclusively, it keeps another program
    // from joining between the check and the write. It is not given back here, as the process is
    // about to end.
    lock_.takeExclusive();
  } catch (...) {
    return fail(std::current_exception());
  }
  offMain([volume = volume_] { volume->verifyStopped(); },
          [this, fail, done](std::exception_ptr error) {
            if (error) return fail(error);
            if (!setup_) return fail(blocked());
            setup_->confirmSafeForManualUpdate([this, fail, done](std::exception_ptr error) {
              if (error) return fail(error);
              try {
                lock_.writeMarker(platformJson(lock_.currentRecord(), JsonKeyOrder::sorted),
                                  std::string(NativeReplacementAccess::kManualMarkerName));
              } catch (const NativeReplacementAccess::NoInstallRecord&) {
                // A build run where it was built has no install record,
                // hence no installed bundle to record: a normal quit there.
                return fail(nullptr);
              } catch (...) {
                return fail(std::current_exception());
              }
              done();
            });
          });
}

void RiduveOnboardingDelegate::showQuitFailure() {
  platform_.activate();
  // With no setup there is nothing to go on running, so once the alert is closed the quit is asked
  // for again.
  const bool keepRunning = setup_ != nullptr;
  platform_.runAlert({std::string(kCouldNotQuitTitle), std::string(kCouldNotQuitText),
                      {keepRunning ? "OK" : "Try again"}, std::nullopt});
  if (!keepRunning) {
    mainActor::post([this, alive = weak()] {
      if (!alive.expired()) platform_.requestTermination();
    });
  }
}

void RiduveOnboardingDelegate::runUpdateTermination() {
  prepareForReplacement([this, alive = weak()](std::exception_ptr error) {
    if (alive.expired()) return;
    if (!error) {
      updateTerminationTask_ = false;
      return platform_.replyToTermination(true);
    }
    // The platform gets its answer before the alert opens and does not wait for the user. The flag
    // falls only after the alert, so quit requests made while it is open are still refused.
    platform_.replyToTermination(false);
    platform_.runAlert({std::string(kUpdateNotYetTitle), describeFailure(error), {"OK"}, std::nullopt});
    updateTerminationTask_ = false;
  });
}

// ---- Update preparation ---------------------------------------------------

void RiduveOnboardingDelegate::prepareForReplacement(DelegateDone done) {
  if (signOutTask_ || !setup_ || !updates_) return done(blocked());
  RiduveUpdateSafety& safety = updates_->safety();
  // Refused without touching the state, so a second call cannot disturb a preparation that is
  // running or complete.
  if (!safety.armed || safety.preparing || safety.prepared) return done(blocked());
  safety.preparing = true;
  preparingTarget_ = updates_->targetBuild();
  using Stage = NativeUpdateFailure::Stage;
  setup_->holdAccessForUpdate([this, alive = weak(), done](std::exception_ptr error) {
    if (alive.expired()) return done(blocked());
    // No rollback: the lock has not been touched and storage is not paused yet.
    if (error) return failPreparation(atStage(Stage::setup, error), false, done);
    if (model_) {
      try {
        model_->pauseForUpdate();
      } catch (...) {
        const std::exception_ptr failure = atStage(Stage::storage, std::current_exception(), true);
        // The model refused to pause, so only the account's hold is given back and
        // resumeAfterUpdate is not called.
        if (setup_) setup_->releaseHold();
        return failPreparation(failure, false, done);
      }
    }
    // The module check: only a mounted volume asks for the installed module.
    offMain(
        [volume = volume_] {
          if (!volume) throw NativeFailure::unavailable();
          // Called for the failure it may throw; its result is not used.
          if (volume->mountedVolume()) volume->installedModule();
        },
        [this, done](std::exception_ptr error) {
          if (error) return failPreparation(atStage(Stage::module, error), true, done);
          quiesceStage([this, done](std::exception_ptr error) {
            if (error) return failPreparation(atStage(Stage::quiesce, error), true, done);
            recheckAndArm([this, done](std::exception_ptr error) {
              if (error) return failPreparation(atStage(Stage::recheck, error), true, done);
              RiduveUpdateSafety& safety = updates_->safety();
              // Reached only with the marker armed. From `prepared` on, a termination request is
              // answered `now`.
              safety.sealedBuild = preparingTarget_;
              safety.preparing = false;
              safety.prepared = true;
              done(nullptr);
            });
          });
        });
  });
}

void RiduveOnboardingDelegate::quiesceStage(DelegateDone next) {
  auto unmount = [this, next] {
    offMain(
        [volume = volume_] {
          if (!volume) throw NativeFailure::unavailable();
          volume->unmountForUpdate();
        },
        next);
  };
  // The workers end before the unmount, so that none of them is still using the volume when it
  // goes.
  if (model_) return model_->stopServiceAndWait(unmount);
  unmount();
}

void RiduveOnboardingDelegate::recheckAndArm(DelegateDone done) {
  using Stage = NativeUpdateFailure::Stage;
  try {
    // Taken after the unmount because the daemon that serves the volume joins the same lock: one
    // that has not ended yet makes this fail as lease.
    lock_.takeExclusive();
  } catch (...) {
    return done(atStage(Stage::lease, std::current_exception()));
  }
  offMain([volume = volume_] { volume->verifyStopped(); },
          [this, done](std::exception_ptr error) {
            if (error) return done(atStage(Stage::recheck, error));
            if (!setup_) return done(blocked());
            setup_->releaseUpdateAccess([this, alive = weak(), done](std::exception_ptr error) {
              if (alive.expired()) return;
              if (error) return done(atStage(Stage::credentials, error));
              // The updater may have dropped its target during the steps above, and then there is
              // no build to arm for.
              if (!updates_ || !updates_->targetBuild()) return done(blocked());
              try {
                // Arming comes last, so that the marker appears only after the lock, the volume
                // and the credentials have all passed.
                lock_.arm(*updates_->targetBuild());
              } catch (...) {
                return done(atStage(Stage::marker, std::current_exception()));
              }
              done(nullptr);
            });
          });
}

void RiduveOnboardingDelegate::failPreparation(std::exception_ptr error, bool rollBack, DelegateDone done) {
  if (rollBack) undoReplacementPreparation();
  // Falls only after the rollback, because applicationShouldTerminate refuses a quit as long as it
  // is set.
  if (updates_) updates_->safety().preparing = false;
  // The lock stage is only a fallback: an error that already has a stage keeps it.
  done(atStage(NativeUpdateFailure::Stage::lock, error));
}

void RiduveOnboardingDelegate::undoReplacementPreparation() {
  // Every step runs whatever the one before did, so that the holds are
  // always given back and a later quit is not refused for ever. The lock
  // stays exclusive only while a marker of ours could not be withdrawn.
  bool withdrawn = true;
  // Without a marker of our own, as after a failure at the lease, there is nothing to withdraw,
  // `withdrawn` stays true and the lock is returned.
  if (lock_.hasOwnedMarker()) withdrawn = bestEffort("withdrawing the armed marker", [&] { lock_.disarm(); });
  bestEffort("removing the manual-update record", [&] { lock_.removeManualUpdateMarker(); });
  if (withdrawn) bestEffort("returning the replacement lock", [&] { lock_.releaseExclusive(); });
  releaseHolds();
}

void RiduveOnboardingDelegate::releaseHolds() {
  // The account comes first, since the resumed model reads its timeline through the setup.
  if (setup_) setup_->releaseHold();
  if (model_) model_->resumeAfterUpdate();
}

void RiduveOnboardingDelegate::cancelPreparedReplacement(DelegateDone done) {
  if (!setup_) return done(blocked());
  offMain(
      [volume = volume_] {
        if (!volume) throw NativeFailure::unavailable();
        volume->verifyStopped();
      },
      [this, done](std::exception_ptr stopped) {
        if (!setup_) return done(blocked());
        auto restore = [this, done, stopped](std::exception_ptr released) {
          // The check of the volume comes before the release in reporting. It does not stop the
          // giving back: the steps below run whatever it found, and `done` gets the earliest
          // failure.
          std::exception_ptr first = stopped ? stopped : released;
          bool withdrawn = true;
          if (lock_.hasOwnedMarker()) {
            withdrawn = bestEffort("withdrawing the armed marker", [&] { lock_.disarm(); }, &first);
          }
          bestEffort("removing the manual-update record", [&] { lock_.removeManualUpdateMarker(); }, &first);
          if (withdrawn) bestEffort("returning the replacement lock", [&] { lock_.releaseExclusive(); }, &first);
          releaseHolds();
          done(first);
        };
        // If the volume could not be shown to have stopped, releasing the update's access is
        // skipped, but the marker, the lock and the holds are still dealt with.
        if (stopped) return restore(nullptr);
        setup_->releaseUpdateAccess(restore);
      });
}

void RiduveOnboardingDelegate::requestedManualUpdate() {
  mainActor::post([this, alive = weak()] {
    if (!alive.expired()) confirmManualUpdate();
  });
}

void RiduveOnboardingDelegate::confirmManualUpdate() {
  platform_.activate();
  if (quitTask_) return;
  // An update is already prepared, so the updater carries on with it and nobody is asked to quit
  // for a manual one.
  if (updates_ && updates_->safety().prepared) return updates_->requestCheck();
  const std::size_t pressed = platform_.runAlert(
      {std::string(kManualUpdateTitle), std::string(kManualUpdateText), {"Cancel", "Quit Riduve"}, std::nullopt});
  // The result is the index in the button list: 0 is "Cancel", 1 is "Quit Riduve".
  if (pressed == 1) platform_.requestTermination();
}

// ---- Sign-out -------------------------------------------------------------

void RiduveOnboardingDelegate::beginSignOut() {
  if (quitTask_ || signOutTask_ || !setup_ || !setup_->canSignOut()) return;
  if (status_) status_->closeMenu();
  // Set before the job is posted, so that a quit starting in between waits for the sign-out in
  // runQuit.
  signOutTask_ = true;
  mainActor::post([this, alive = weak()] {
    if (!alive.expired()) runSignOut();
  });
}

void RiduveOnboardingDelegate::runSignOut() {
  setup_->signOutHint([this, alive = weak()](std::string text, bool strong) {
    if (alive.expired()) return;
    const std::size_t pressed = platform_.runAlert(
        {std::string(kSignOutTitle), text, {"Cancel", strong ? "Sign out anyway" : "Sign out"}, std::nullopt});
    if (pressed != 1 || !setup_) return afterSignOut(false);
    // From here the service may be stopped, so afterSignOut has to look at the account and either
    // drop the model or start it again.
    signOutConfirmed_ = true;
    auto signOut = [this, alive] {
      if (alive.expired() || !setup_) return;
      setup_->signOut([this, alive] {
        if (alive.expired() || !setup_) return;
        // Either the sign-out went through or it failed with nothing to discard; afterSignOut
        // tells the two apart by the setup's fields.
        if (!setup_->fields().signOutCanDiscard) return afterSignOut(false);
        const long long pending = model_ ? model_->pendingCount() : 0;
        const std::size_t confirmed =
            platform_.runAlert({std::string(kSignOutAnywayTitle), unsyncedLossWarning(pending),
                                {"Cancel", "Sign out anyway"}, std::size_t{1}});
        if (confirmed != 1) return afterSignOut(false);
        setup_->removeRefusedAccount([this, alive](bool removed) {
          if (!alive.expired()) afterSignOut(removed);
        });
      });
    };
    // The workers end first, so the pending count shown in the second question is not changing
    // under it.
    if (model_) return model_->stopServiceAndWait(signOut);
    signOut();
  });
}

void RiduveOnboardingDelegate::afterSignOut(bool removed) {
  // Cancelled at the first question: the service was never stopped and
  // nothing is looked at again.
  if (setup_ && signOutConfirmed_) {
    const AccountSetupFields& fields = setup_->fields();
    // An account still signing out or being deleted counts as gone: its storage must not start
    // again.
    const bool gone = fields.state == NativeSetupState::signedOut || fields.signingOut || fields.deletingAccount ||
                      removed;
    if (gone) {
      dropModel();
      showSetupWindow();
    } else {
      // The account stays, so the service that runSignOut stopped is started again.
      if (model_) model_->startService();
      if (status_) {
        mainActor::post([this, alive = weak()] {
          if (!alive.expired() && status_) status_->openMenu();
        });
      }
    }
  }
  signOutConfirmed_ = false;
  signOutTask_ = false;
  // Both flags are cleared first: with signOutTask_ still set, the waiting runQuit would only
  // queue itself again. The slot is emptied before the call for the same reason.
  if (auto next = std::exchange(afterSignOut_, nullptr)) next();
}

}  // namespace riduve

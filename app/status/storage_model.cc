/*
 * Keeps the observable storage state current through passes that hop between a worker and the main
 * actor. A request reaches performRefresh, which looks up device access and volume, mounts if
 * needed, reads the status and applies it; errors go to failed. Continuations hold the model
 * weakly and compare the mount generation, so results for a volume since replaced are dropped.
 * Each way out of a pass has to clear busy and call done, because stopping and quitting wait for
 * both. Quitting blocks new passes first, then pauses, unmounts, or recovers and starts the
 * service again.
 */
#include "app/status/storage_model.h"

#include "app/mount/fskit_mount.h"
#include "app/shell/update_safety.h"
#include "app/status/status_report.h"
#include "app/status/status_strings.h"
#include "platform/crypto/secret.h"
#include "platform/runtime/main_actor.h"
#include "platform/runtime/task_local.h"
#include "shared/account/sign_out.h"
#include "shared/foundation/native_failure.h"

namespace riduve {

namespace fs = std::filesystem;
using namespace strings::status::model;

namespace {

// A changed epoch or epoch key makes the access different even when the journal is shared;
// restoreActivity then replaces the store, so that the log is written under the current keys.
bool sameAccess(const NativeDeviceAccess& a, const NativeDeviceAccess& b) {
  return a.sharesJournal(b) && a.epoch == b.epoch &&
         crypto::Bytes(a.epochKey.view().begin(), a.epochKey.view().end()) ==
             crypto::Bytes(b.epochKey.view().begin(), b.epochKey.view().end());
}

// What the worker of a pass brings back to the main actor.
struct Lookup {
  // Reaches the main actor only when the whole lookup succeeds. If the resume went through but a
  // later step threw, needsQuitResume_ stays set and the next pass sends the resume again.
  bool resumed = false;
  std::optional<NativeDeviceAccess> access;
  std::optional<fs::path> mounted;
};

}  // namespace

// What one pass carries through its hops. The generation is the one it began with; a different one
// in the model means the volume changed and the results are out of date.
struct StorageModel::Pass {
  bool refresh = false;
  Uuid generation;
  std::function<void()> done;
};

// Marking the model ejected waits until the shared pointer owns it: markEjected creates the
// sidebar, whose callback takes weak_from_this, and inside the constructor that would be empty.
std::shared_ptr<StorageModel> StorageModel::create(const Uuid& installationID, std::optional<fs::path> root,
                                                   bool paused, Configuration configuration) {
  std::shared_ptr<StorageModel> model(new StorageModel(installationID, root, std::move(configuration)));
  if (paused) model->markEjected();
  return model;
}

StorageModel::StorageModel(const Uuid& installationID, std::optional<fs::path> initialRoot,
                           Configuration configuration)
    : installationID_(installationID),
      configuration_(std::move(configuration)),
      services_(configuration_.services),
      clock_(configuration_.clock ? *configuration_.clock : Clock::system()) {
  // A known root counts as already observed, so a first pass that finds nothing mounted treats the
  // volume as ejected and does not mount it.
  mountObservation_.observedRoot = initialRoot;
  root = initialRoot;
  // Every assignment of busy, whoever makes it, may let a waiting quit go on.
  busyObservation_ = busy.observe([this](const bool&) { resumeQuitWaiterIfIdle(); });
}

// The sources of new events are released before the running work is cancelled. Continuations that
// still arrive find their weak pointer empty and leave the model alone.
StorageModel::~StorageModel() {
  activationObserver_.reset();
  wakeObserver_.reset();
  mountWatch_.reset();
  work_.cancel();
  retryWork_.cancel();
  cancelFolderChanges();
  if (refreshEvents_) refreshEvents_->stop();
}

// Created on first use, since weak_from_this needs an owned model. With the model gone, done is
// still called so that the pass counts as ended.
RiduveRefresh& StorageModel::refreshEvents() {
  if (!refreshEvents_) {
    refreshEvents_ = RiduveRefresh::create([weak = weak_from_this()](bool flag, std::function<void()> done) {
      auto model = weak.lock();
      if (!model) return done();
      model->performRefresh(flag, std::move(done));
    });
  }
  return *refreshEvents_;
}

// Created on first use for the same reason as the refresh events. The volume lookup captures the
// services rather than the model, and a missing handshake becomes a function that does nothing.
RiduveFinderSidebar& StorageModel::sidebar() {
  if (!sidebar_) {
    auto handshake = configuration_.sidebarHandshake;
    if (!handshake) handshake = [](const Uuid&) {};
    sidebar_ = RiduveFinderSidebar::create([services = services_] { return services->mountedVolume(); },
                                           std::move(handshake),
                                           [weak = weak_from_this()](std::optional<std::string> text) {
                                             if (auto model = weak.lock()) model->sidebarNotice = std::move(text);
                                           });
  }
  return *sidebar_;
}

void StorageModel::startService() {
  // Calling this twice is harmless. While storage is paused it does nothing, so those who lift the
  // pause must clear the flag before calling it.
  if (serviceStarted_ || storagePaused_) return;
  serviceStarted_ = true;
  refreshEvents().setActive(true);
  // Coming back to the application and waking the machine: the volume may
  // have changed meanwhile.
  auto refreshLater = [weak = weak_from_this()] {
    mainActor::post([weak] {
      // Tested when the posted step runs, as the service may have been stopped since it was
      // posted.
      if (auto model = weak.lock(); model && model->serviceStarted_) model->requestRefresh(true);
    });
  };
  if (configuration_.activation) activationObserver_ = configuration_.activation(refreshLater);
  if (configuration_.wake) wakeObserver_ = configuration_.wake(refreshLater);
  mountWatch_ = std::make_unique<RiduveMountWatch>(
      clock_, configuration_.mountTable, [weak = weak_from_this()](const std::vector<fs::path>& changed) {
        mainActor::post([weak, changed] {
          for (const auto& volume : changed) {
            // Locked and tested again for each volume, so that a stop between two changes drops
            // the rest.
            auto model = weak.lock();
            if (!model || !model->serviceStarted_) return;
            model->handleVolumeChange(volume);
          }
        });
      });
  requestRefresh(true);
}

// Clears the flag first, so that continuations which test it give up. A worker job under way is
// not waited for here; stopServiceAndWait does that. The root is lost, so a caller that still
// needs it has to read it beforehand.
void StorageModel::stopService() {
  serviceStarted_ = false;
  mountObservation_.reset();
  sidebar().stop();
  refreshEvents().stop();
  openWhenConnected_ = false;
  cancelFolderChanges();
  root = std::nullopt;
  mountWatch_.reset();
  activationObserver_.reset();
  wakeObserver_.reset();
}

namespace {

// Runs `done` once each of `waits` has let it through.
void afterEach(std::vector<RiduveActivityQueue::JobWait> waits, std::function<void()> done) {
  if (waits.empty()) return done();
  // Takes the last wait and hands the others to its continuation, so they run one after another:
  // of A, B and C, first C, then B, then A, then done.
  const RiduveActivityQueue::JobWait wait = std::move(waits.back());
  waits.pop_back();
  wait([waits = std::move(waits), done = std::move(done)]() mutable { afterEach(std::move(waits), std::move(done)); });
}

}  // namespace

// Waits in turn for the refresh task, a running retry, the current activity store and the stores
// replaced earlier. The order matters, because a pass that is still ending may start a save.
// Should the model go away in between, done is called all the same.
void StorageModel::stopServiceAndWait(std::function<void()> done) {
  stopService();
  refreshEvents().whenTaskEnds([weak = weak_from_this(), done = std::move(done)] {
    auto model = weak.lock();
    if (!model) return done();
    model->whenRetryEnds([weak, done] {
      auto model = weak.lock();
      if (!model) return done();
      // A store replaced after a change of device access may still be
      // saving with the old keys.
      auto replaced = [waits = std::exchange(model->replacedStoreWork_, {}), done]() mutable {
        afterEach(std::move(waits), std::move(done));
      };
      if (!model->activityStore_) return replaced();
      model->activityStore_->whenIdle(std::move(replaced));
    });
  });
}

// Runs the step at once when no retry is under way; otherwise it is kept until the retry's
// continuation has cleared the flag.
void StorageModel::whenRetryEnds(std::function<void()> then) {
  if (!retrying_) return then();
  retryWaiters_.push_back(std::move(then));
}

void StorageModel::markEjected() {
  mountObservation_.reset();
  ejected = true;
  root = std::nullopt;
  status = std::string(kEjected);
  // Changed as a copy and assigned in one step, so that the ejected mark and the lost refresh
  // success appear together.
  RiduveStorageObservation next = observation;
  next.ejected = true;
  next.lastRefreshSucceeded = false;
  observation = next;
  sidebar().stop();
  cancelFolderChanges();
  openWhenConnected_ = false;
}

// Nothing given means that the volume is gone. A given root is not stored here: the requested pass
// looks the volume up itself and sets the root.
void StorageModel::attach(std::optional<fs::path> newRoot) {
  sidebar().stop();
  if (!newRoot) {
    markEjected();
    refreshEvents().restart();
    return;
  }
  ejected = false;
  // A timeline read belongs to the time without a volume; restarting keeps the new pass from
  // waiting behind it.
  if (readingServiceTimeline_ && serviceStarted_) refreshEvents().restart();
  requestRefresh(true);
}

// Ignores volumes that are not this installation's, then looks up what is mounted now and attaches
// that. The path in the notice serves only for the comparison.
void StorageModel::handleVolumeChange(const fs::path& volume) {
  if (!serviceStarted_ || !configuration_.identity) return;
  const auto identity = configuration_.identity();
  if (!identity) return;
  // Standardised, with one trailing "/": "/a/b" and "/a/b/" are one folder.
  auto standard = [](const fs::path& path) { return (path.lexically_normal() / "").lexically_normal(); };
  const fs::path changed = standard(volume);
  auto same = [&](const std::optional<fs::path>& known) { return known && standard(*known) == changed; };
  // The known paths are compared first; the mount table is searched only when none of them fits,
  // and if that search fails the change is ignored.
  bool concerns = same(root.get()) || same(mountObservation_.observedRoot) || same(identity->root);
  if (!concerns) {
    try {
      for (const auto& mount : identity->matchingMounts(configuration_.dataFolder, configuration_.mountTable)) {
        concerns = concerns || same(mount);
      }
    } catch (const std::exception&) {
      return;
    }
  }
  if (!concerns) return;
  // A new generation outdates the running pass and earlier lookups. After two quick changes only
  // the second lookup still matches and attaches its result.
  mountObservation_.generation = Uuid::random();
  const Uuid generation = mountObservation_.generation;
  runOnWorker([services = services_] { return services->mountedVolume(); },
              [weak = weak_from_this(), generation](Outcome<std::optional<fs::path>> outcome) {
                auto model = weak.lock();
                if (!model || model->mountObservation_.generation != generation || !outcome.ok()) return;
                const std::optional<fs::path> found = outcome.get();
                if (found) model->mountObservation_.observedRoot = found;
                if (model->serviceStarted_) model->attach(found);
              });
}

void StorageModel::requestRefresh(bool refresh) {
  if (storagePaused_) return;
  refreshEvents().request(refresh);
}

// Forgetting the last read time lifts the pacing, so the next pass that gets to the timeline asks
// the service again even if it has just done so.
void StorageModel::refreshServiceTimeline() {
  if (readingServiceTimeline_ && serviceStarted_) refreshEvents().restart();
  serviceTimelineRead_.reset();
  requestRefresh(true);
}

void StorageModel::performRefresh(bool refresh, std::function<void()> done) {
  // A pass skipped while busy is not repeated. A retry's sync holds no
  // pass back: while it runs, the passes show its progress.
  if (busy.get() && !retrying_) return done();
  // An ejected volume is not mounted again by a pass: a refreshing pass reads just the service's
  // timeline, any other ends at once.
  if (ejected.get()) {
    if (!refresh) return done();
    return readServiceTimeline(std::move(done));
  }
  connectFailed_ = false;
  auto pass = std::make_shared<Pass>(Pass{refresh, mountObservation_.generation, nullptr});
  // A refreshing pass that could not connect and has no root goes on to the timeline before it
  // ends. Whoever waits for the task therefore waits for that read too.
  pass->done = [weak = weak_from_this(), refresh, done = std::move(done)] {
    auto model = weak.lock();
    if (model && model->connectFailed_ && refresh && !model->root.get()) {
      return model->readServiceTimeline(done);
    }
    done();
  };
  refreshStatus(pass);
}

void StorageModel::refreshStatus(const std::shared_ptr<Pass>& pass) {
  setBusy(true);
  const bool resume = needsQuitResume_;
  // The worker first sends a resume still owed from a failed quit, then reads the device access
  // and the mounted volume. Without device access the pass fails as unavailable.
  work_ = runOnWorker(
      [services = services_, resume] {
        // Shared: continuations are copied, device access is not.
        auto lookup = std::make_shared<Lookup>();
        if (resume) {
          services->setQuitPaused(false);
          lookup->resumed = true;
        }
        throwIfCancelled();
        lookup->access = services->loadDevice();
        if (!lookup->access) throw NativeFailure::unavailable();
        lookup->mounted = services->mountedVolume();
        return lookup;
      },
      [weak = weak_from_this(), pass](Outcome<std::shared_ptr<Lookup>> outcome) {
        auto model = weak.lock();
        if (!model) return pass->done();
        if (!outcome.ok()) return model->failed(pass, outcome.error());
        const Lookup& lookup = *outcome.get();
        if (lookup.resumed) model->needsQuitResume_ = false;
        // The step may run much later, once the activity log has loaded, so it keeps the lookup
        // alive through its shared pointer and afterLookup tests the generation and the
        // cancellation anew.
        model->restoreActivity(*lookup.access, [weak, pass, found = outcome.get()] {
          auto model = weak.lock();
          if (!model) return pass->done();
          model->afterLookup(pass, found->mounted);
        });
      });
}

// Chooses between four ways on: drop an outdated pass, use the mounted volume, note an ejection,
// or mount.
void StorageModel::afterLookup(const std::shared_ptr<Pass>& pass, const std::optional<fs::path>& mounted) {
  if (mountObservation_.generation != pass->generation) {
    setBusy(false);
    return pass->done();
  }
  if (refreshEvents().taskCancelled()) {
    setBusy(false);
    return pass->done();
  }
  if (mounted) {
    mountObservation_.observedRoot = mounted;
    return withRoot(pass, *mounted);
  }
  // A volume was known and is no longer mounted, so it counts as ejected; mounting it here would
  // undo the ejection. Only a model that has seen no volume goes on to mount.
  if (root.get() || mountObservation_.observedRoot) {
    markEjected();
    setBusy(false);
    return pass->done();
  }
  if (ejected.get()) {
    setBusy(false);
    return pass->done();
  }
  work_ = runOnWorker([services = services_] { return services->mount(); },
                      [weak = weak_from_this(), pass](Outcome<fs::path> mounted) {
                        auto model = weak.lock();
                        if (!model) return pass->done();
                        if (!mounted.ok()) return model->failed(pass, mounted.error());
                        model->withRoot(pass, mounted.get());
                      });
}

void StorageModel::withRoot(const std::shared_ptr<Pass>& pass, const fs::path& mounted) {
  // Mounting may have taken a while, so everything that can have changed meanwhile is tested
  // before the root is set.
  if (refreshEvents().taskCancelled() || mountObservation_.generation != pass->generation || !serviceStarted_ ||
      ejected.get()) {
    setBusy(false);
    return pass->done();
  }
  root = mounted;
  sidebar().refresh(mounted);
  struct Report {
    NativeFSStatus status;
    NativeDeviceAccess access;
  };
  work_ = runOnWorker(
      [services = services_, refresh = pass->refresh] {
        NativeFSStatus status = services->status(refresh);
        // Device access is read after the status and tested against a sign-out, so a report that
        // arrives while the account signs out is not applied.
        std::optional<NativeDeviceAccess> access = services->loadDevice();
        if (!access) throw NativeFailure::unavailable();
        NativeSignOut::requireNotSignedOut(*access, services->stateDirectory());
        return std::make_shared<Report>(Report{std::move(status), std::move(*access)});
      },
      [weak = weak_from_this(), pass](Outcome<std::shared_ptr<Report>> outcome) {
        auto model = weak.lock();
        if (!model) return pass->done();
        if (!outcome.ok()) return model->failed(pass, outcome.error());
        if (model->refreshEvents().taskCancelled() || model->mountObservation_.generation != pass->generation) {
          model->setBusy(false);
          return pass->done();
        }
        const auto report = outcome.get();
        // A report refused by validation or by the activity log throws here; the pass then ends
        // through failed like any other error.
        try {
          model->apply(report->status, pass->refresh, report->access);
        } catch (...) {
          return model->failed(pass, std::current_exception());
        }
        // Comes after apply, because the item to select is chosen from the files that apply has
        // just stored.
        model->openPendingFinderWindow();
        model->providerDisabled = false;
        model->observeFolderChanges();
        model->setBusy(false);
        pass->done();
      });
}

// Sorts a failure into three cases: a vanished mount marks the volume ejected, a cancelled pass
// ends without a trace, and anything else is shown after one more look at the mount.
void StorageModel::failed(const std::shared_ptr<Pass>& pass, std::exception_ptr failure) {
  const bool cancelled = refreshEvents().taskCancelled();
  auto end = [&] {
    setBusy(false);
    pass->done();
  };
  try {
    std::rethrow_exception(failure);
  } catch (const FSKitMount::MountDisappeared&) {
    if (!cancelled && serviceStarted_ && mountObservation_.generation == pass->generation) markEjected();
    return end();
  } catch (...) {
  }
  if (cancelled) return end();
  bool disabled = false;
  bool authentication = false;
  try {
    // Rethrown a second time to read the kind of failure; other types leave both flags false.
    std::rethrow_exception(failure);
  } catch (const NativeFailure& native) {
    disabled = native.kind() == NativeFailure::Kind::providerDisabled;
  } catch (const NativeStorageFailure& storage) {
    authentication = storage.value() == NativeStorageFailure::Case::authentication;
  } catch (...) {
  }
  providerDisabled = disabled;
  RiduveStorageObservation next = observation;
  next.ejected = false;
  // Set for an authentication failure alone; after any other failure the earlier value stays.
  if (authentication) next.storageFailure = NativeStorageFailure::Case::authentication;
  next.lastRefreshSucceeded = false;
  next.pending.reset();
  next.attemptedRefresh = true;
  observation = next;
  nativePendingText = std::string(kUnknownPending);
  const Uuid generation = mountObservation_.generation;
  // An error may just mean that the volume went away. This lookup tells the two apart: nothing
  // mounted where a volume was known becomes an ejection, while a lookup that itself fails decides
  // nothing and the original failure is shown.
  work_ = runOnWorker([services = services_] { return services->mountedVolume(); },
                      [weak = weak_from_this(), pass, failure, generation](Outcome<std::optional<fs::path>> lookup) {
                        auto model = weak.lock();
                        if (!model) return pass->done();
                        auto end = [&] {
                          model->setBusy(false);
                          pass->done();
                        };
                        if (model->refreshEvents().taskCancelled() || !model->serviceStarted_ ||
                            model->mountObservation_.generation != generation) {
                          return end();
                        }
                        if (lookup.ok()) {
                          if (lookup.get()) model->mountObservation_.observedRoot = lookup.get();
                          if (!lookup.get() && (model->root.get() || model->mountObservation_.observedRoot)) {
                            model->markEjected();
                            return end();
                          }
                        }
                        model->openPendingFinderWindow();
                        model->status = model->providerDisabled.get() ? std::string(kProviderStatus)
                                                                      : model->observation->statusText();
                        model->results =
                            std::string(kRefreshFailedPrefix) + describeFailure(failure) + std::string(kRefreshFailedSuffix);
                        // Has to be set before the pass ends, since the pass's done reads it to
                        // decide whether to go on to the timeline.
                        model->connectFailed_ = true;
                        end();
                      });
}

void StorageModel::readServiceTimeline(std::function<void()> done) {
  // A read within the pacing interval is skipped. Only a timeline that was received and kept sets
  // the time, so a failed read is tried again by the next pass.
  if (serviceTimelineRead_ && clock_.now() - *serviceTimelineRead_ < kTimelinePacing) return done();
  readingServiceTimeline_ = true;
  work_ = runOnWorker([services = services_] { return services->serviceTimeline(); },
                      [weak = weak_from_this(), done](Outcome<std::optional<NativeStorageTimeline>> outcome) {
                        auto model = weak.lock();
                        if (!model) return done();
                        model->readingServiceTimeline_ = false;
                        // A timeline that arrives after a root was set, or after a stop or
                        // cancellation, is dropped.
                        if (outcome.ok() && outcome.get() && !model->refreshEvents().taskCancelled() &&
                            !model->root.get() && model->serviceStarted_) {
                          model->serviceTimelineRead_ = model->clock_.now();
                          RiduveStorageObservation next = model->observation;
                          next.timeline = outcome.get();
                          model->observation = next;
                        }
                        done();
                      });
}

void StorageModel::observeFolderChanges() {
  if (!serviceStarted_ || !root.get() || !configuration_.notices) return;
  // Each successful pass comes through here, so an unchanged root keeps its registration and a new
  // one replaces it.
  if (watchedRoot_ == root.get()) return;
  cancelFolderChanges();
  try {
    folderChanges_ = std::make_unique<RiduveFolderChanges>(
        *configuration_.notices, configuration_.changedNotificationName, [weak = weak_from_this()] {
          if (auto model = weak.lock()) model->requestRefresh(false);
        });
    // Recorded only once the registration has succeeded; after a failure the next pass tries
    // again.
    watchedRoot_ = root.get();
  } catch (const std::exception& error) {
    results = std::string(kChangesFailedPrefix) + error.what();
  }
}

void StorageModel::cancelFolderChanges() {
  if (folderChanges_) folderChanges_->cancel();
  folderChanges_.reset();
  watchedRoot_.reset();
}

// The steps that can refuse the report come before the shown values are assigned, so a refused
// report leaves file list, counts and status as they were.
void StorageModel::apply(const NativeFSStatus& report, bool refreshed, const NativeDeviceAccess& access) {
  StatusReport::validate(report, installationID_);
  RiduveStorageObservation next = observation;
  next.apply(report, refreshed);
  restoreActivity(access);
  // Without a restored log the report is not recorded and previousFiles_ stays as it is; the rest
  // of the report is still shown.
  if (activityRestored_ && activityStore_) {
    // Recorded into a copy, so that a throw leaves both the log and the files it is compared with
    // unchanged.
    RiduveActivityLog log = activity;
    log.record(report, previousFiles_,
               std::chrono::duration<double>(clock_.wallNow().time_since_epoch()).count() - 978'307'200);
    activity = std::move(log);
    previousFiles_.clear();
    for (const auto& file : report.files) previousFiles_.emplace(file.id, file);
    saveActivity();
  }
  std::map<std::string, NativeFSStatus::File> files;
  for (const auto& file : report.files) files.emplace(file.id, file);
  // Kept apart from previousFiles_: this list follows every accepted report, whether or not the
  // log could record it, and the reveal methods choose from it.
  currentFiles_ = std::move(files);
  nativeStaging = report.pendingAllocation;
  pendingCount = report.pendingCount;
  nativePendingText =
      report.pendingCount > 0 ? std::to_string(report.pendingCount) + std::string(kPendingSuffix) : std::string(kNone);
  std::string waiting;
  for (const auto& path : report.unconfirmed) {
    // The first path gets the prefix and later ones the separator. An empty list leaves the text
    // empty, and then no suffix is added either.
    waiting += std::string(waiting.empty() ? kUnconfirmedPrefix : kUnconfirmedSeparator) + path;
  }
  unconfirmed = waiting.empty() ? waiting : waiting + std::string(kUnconfirmedSuffix);
  observation = next;
  remoteSize = next.remoteSize;
  status = next.statusText();
  if (report.failure == std::optional<std::string>("local-space")) results = std::string(kOutOfSpace);
}

namespace {

// An exception pointer shows its type only when rethrown. Callers treat a busy store as a passing
// state and report no problem for it.
bool storeBusy(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RiduveActivityStore::Busy&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Opens the store for this access if needed, loads its log once and then runs the waiting steps.
// refreshStatus passes a step to continue with; apply passes none and just makes sure that the
// store fits the access read with the report.
void StorageModel::restoreActivity(const NativeDeviceAccess& access, std::function<void()> then) {
  if (then) restoreWaiters_.push_back(std::move(then));
  if (!activityStore_ || !storeAccess_ || !sameAccess(*storeAccess_, access)) {
    // The old store may still be saving; its job is kept so that stopServiceAndWait can wait for
    // it. Log, problem and file lists came from the old store and are cleared with it.
    if (activityStore_) replacedStoreWork_.push_back(activityStore_->jobUnderWay());
    activity = RiduveActivityLog{};
    activityProblem = std::nullopt;
    activityRestored_ = false;
    activityLoading_ = false;  // a load of the store replaced reports nothing
    previousFiles_.clear();
    currentFiles_.clear();
    auto keys = std::make_shared<NativeDeviceAccess>(access.copy());
    activityStore_ = std::make_unique<RiduveActivityQueue>([services = services_, keys, id = installationID_] {
      return std::make_unique<RiduveActivityStore>(services->stateDirectory(), keys->copy(), id);
    });
    storeAccess_ = access.copy();
  }
  // The list is emptied before the steps run, so a step that comes back here adds to a new list,
  // not the one being walked. The bare this holds good in the load callback because the model is
  // locked there first.
  auto finish = [this] {
    for (auto& waiter : std::exchange(restoreWaiters_, {})) waiter();
  };
  if (activityRestored_) return finish();
  // The load under way runs the queued step when it ends; a second load is not started.
  if (activityLoading_) return;
  activityLoading_ = true;
  activityStore_->load([weak = weak_from_this(), finish](const RiduveActivityQueue::Result& result) {
    auto model = weak.lock();
    if (!model) return;
    model->activityLoading_ = false;
    if (!result.error) {
      model->activity = *result.log;
      model->activityRestored_ = true;
    } else if (!storeBusy(result.error) && !result.readable) {
      // The stored log cannot be read: passes go on with an empty one, and the problem set here
      // keeps saveActivity from writing over what is stored.
      model->activityRestored_ = true;
      model->activityProblem = RiduveActivityProblem::unreadable;
    }
    // Held by sign-out, or a failing read that refused nothing: the next
    // pass loads again.
    finish();
  });
}

void StorageModel::saveActivity() {
  if (!activityStore_ || activityProblem.get() == std::optional(RiduveActivityProblem::unreadable)) return;
  activityStore_->save(activity, [weak = weak_from_this()](const RiduveActivityQueue::Result& result) {
    auto model = weak.lock();
    // Tested again when the save ends, so that its result does not replace a mark set in the
    // meantime.
    if (!model || model->activityProblem.get() == std::optional(RiduveActivityProblem::unreadable)) return;
    if (!result.error) {
      // A later save that succeeds takes back an earlier "unsaved"; a busy store changes nothing.
      model->activityProblem = std::nullopt;
    } else if (!storeBusy(result.error)) {
      model->activityProblem = RiduveActivityProblem::unsaved;
    }
  });
}

// Carries out an opening that openInFinder had to put off for want of a root. The wish is cleared
// before revealing, so it is met once. A failed pass calls this too, as the root may be known
// although the status could not be read.
void StorageModel::openPendingFinderWindow() {
  if (!openWhenConnected_ || !root.get()) return;
  openWhenConnected_ = false;
  results = std::string();
  std::vector<NativeFSStatus::File> files;
  for (const auto& [id, file] : currentFiles_) files.push_back(file);
  services_->reveal(StatusReport::revealTarget(*root.get(), files));
}

void StorageModel::openInFinder() {
  if (storagePaused_) return;
  // The observation and the ejected mark are dropped together, so the requested pass may mount a
  // volume that was ejected before.
  mountObservation_.reset();
  ejected = false;
  if (readingServiceTimeline_ && serviceStarted_) refreshEvents().restart();
  requestRefresh(true);
  if (!root.get()) {
    // With no root yet, the wish is kept for the pass just requested.
    openWhenConnected_ = true;
    return;
  }
  results = std::string();
  std::vector<NativeFSStatus::File> files;
  for (const auto& [id, file] : currentFiles_) files.push_back(file);
  services_->reveal(StatusReport::revealTarget(*root.get(), files));
}

// Shows the entry's file where the latest report places it. An entry without an identity, or whose
// file is gone or being deleted, opens the root view instead.
void StorageModel::reveal(const RiduveActivity& entry) {
  if (!storagePaused_) requestRefresh(true);
  if (!root.get()) return openInFinder();
  if (entry.fileIdentity) {
    const auto file = currentFiles_.find(*entry.fileIdentity);
    if (file != currentFiles_.end() && !file->second.deleting) {
      // A path that does not name a plain item reveals nothing rather than
      // a wrong place.
      if (const auto item = StatusReport::itemAt(*root.get(), file->second.path)) services_->reveal(*item);
      return;
    }
  }
  openInFinder();
}

// Waits for a running pass to end and then tests again, because another action may have begun
// meanwhile. Calls made while busy or paused are dropped, not queued.
void StorageModel::retryPendingUploads() {
  if (busy.get() || storagePaused_) return;
  refreshEvents().whenTaskEnds([weak = weak_from_this()] {
    auto model = weak.lock();
    if (!model || model->busy.get() || model->storagePaused_) return;
    model->setRetrying(true);
    model->retryWork_ = runOnWorker([services = model->services_] { services->sync(); },
                                    [weak](Outcome<void> outcome) {
                                      auto model = weak.lock();
                                      if (!model) return;
                                      model->results = outcome.ok() ? std::string(kRetried)
                                                                    : std::string(kRetryFailedPrefix) +
                                                                          describeFailure(outcome.error()) +
                                                                          std::string(kRetryFailedSuffix);
                                      // Cleared before the waiters run, so that one asking
                                      // whenRetryEnds again is let through at once.
                                      model->setRetrying(false);
                                      for (auto& waiter : std::exchange(model->retryWaiters_, {})) waiter();
                                      if (!model->storagePaused_) model->requestRefresh(true);
                                    });
  });
}

struct StorageModel::Quit {
  Step unmount;
  LookupStep lookup;
  Step pause;
  Step resume;
  std::function<void(std::exception_ptr)> done;
  // The volume known before the stop; quitRecover falls back on it when its own lookup fails.
  std::optional<fs::path> remembered;
};

void StorageModel::resumeQuitWaiterIfIdle() {
  if (busy.get() || !quitWaiter_) return;
  // The waiter is taken out before it is called, because quitUnmount may find the model busy again
  // and store a new one.
  std::exchange(quitWaiter_, nullptr)();
}

void StorageModel::pauseForUpdate() {
  // Refused when a quit or another update has already paused storage.
  if (storagePaused_) throw RiduveUpdateSafety::Failure();
  // A refresh may finish while the update is prepared; a user action may not.
  if (retrying_ || (busy.get() && !refreshEvents().running.get())) throw RiduveUpdateSafety::Failure();
  storagePaused_ = true;
}

void StorageModel::resumeAfterUpdate() {
  // Cleared first, as startService returns at once while it is set. If the service was never
  // stopped, that call changes nothing and the running service goes on.
  storagePaused_ = false;
  startService();
}

// Blocks new passes, stops the service, runs the pause step, waits for the refresh task and then
// unmounts. done receives null on success, and storage then stays paused; after a failure it
// receives the error once recovery has started the service again.
void StorageModel::prepareForQuit(Step unmount, LookupStep lookup, Step pause, Step resume,
                                  std::function<void(std::exception_ptr)> done) {
  if (storagePaused_) return done(std::make_exception_ptr(RiduveUpdateSafety::Failure()));
  storagePaused_ = true;
  // The root is read before stopService clears it.
  auto quit = std::make_shared<Quit>(Quit{std::move(unmount), std::move(lookup), std::move(pause), std::move(resume),
                                          std::move(done), root.get() ? root.get() : mountObservation_.observedRoot});
  stopService();
  auto paused = [weak = weak_from_this(), quit] {
    auto model = weak.lock();
    if (!model) return;
    model->work_ = runOnWorker([pause = quit->pause] { pause(); }, [weak, quit](Outcome<void> outcome) {
      auto model = weak.lock();
      if (!model) return;
      if (!outcome.ok()) return model->quitRecover(quit, outcome.error());
      // A pass may still be using the volume, so unmounting waits until it has ended.
      model->refreshEvents().whenTaskEnds([weak, quit] {
        if (auto model = weak.lock()) model->quitUnmount(quit);
      });
    });
  };
  // A pass still running sends the resume of an earlier failed quit first.
  if (needsQuitResume_) return refreshEvents().whenTaskEnds(paused);
  paused();
}

// Unmounts only while the model is idle; otherwise it leaves itself as the waiter that the
// observer of busy calls.
void StorageModel::quitUnmount(const std::shared_ptr<Quit>& quit) {
  if (busy.get()) {
    // Tested again after every resume: an action may have set busy since.
    quitWaiter_ = [weak = weak_from_this(), quit] {
      if (auto model = weak.lock()) model->quitUnmount(quit);
    };
    return;
  }
  work_ = runOnWorker([unmount = quit->unmount] { unmount(); },
                      [weak = weak_from_this(), quit](Outcome<void> outcome) {
                        auto model = weak.lock();
                        if (!model) return;
                        if (!outcome.ok()) return model->quitRecover(quit, outcome.error());
                        quit->done(nullptr);
                      });
}

// Undoes a quit that failed in the pause or the unmount step. Resume and lookup each have their
// own try, so one failing does not keep the other from running.
void StorageModel::quitRecover(const std::shared_ptr<Quit>& quit, std::exception_ptr failure) {
  struct Recovered {
    bool resumed = false;
    bool looked = false;
    std::optional<fs::path> mounted;
  };
  LookupStep lookup = quit->lookup;
  if (!lookup) lookup = [services = services_] { return services->mountedVolume(); };
  work_ = runOnWorker(
      [resume = quit->resume, lookup] {
        Recovered recovered;
        try {
          resume();
          recovered.resumed = true;
        } catch (...) {
        }
        try {
          recovered.mounted = lookup();
          // Set after the lookup returned, so a lookup that threw is told apart from one that
          // found nothing.
          recovered.looked = true;
        } catch (...) {
        }
        return recovered;
      },
      [weak = weak_from_this(), quit, failure](Outcome<Recovered> outcome) {
        auto model = weak.lock();
        if (!model) return;
        const Recovered recovered = outcome.ok() ? outcome.get() : Recovered{};
        // A resume that failed is still owed; the next pass sends it before its lookup.
        model->needsQuitResume_ = !recovered.resumed;
        // A finished lookup that found nothing leads to ejected, while a failed one falls back on
        // the remembered volume.
        const std::optional<fs::path> found = recovered.looked ? recovered.mounted : quit->remembered;
        if (found) {
          model->root = found;
        } else {
          model->markEjected();
        }
        // The pause has to be lifted before startService, which would otherwise return without
        // starting.
        model->storagePaused_ = false;
        model->startService();
        // The caller is given the error that stopped the quit, not one from the recovery.
        quit->done(failure);
      });
}

}  // namespace riduve

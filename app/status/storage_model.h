// The storage status of the connected account, as the status menu, the
// settings window and the over-limit notifications read it: the mounted
// root, the one-line status, the storage observation, the recent-activity
// log and the flags of the menu. One model per run, on the main actor.
//
// It refreshes through its coalescer (one pass at a time): the pass finds
// the mounted volume (mounting it when it is neither mounted nor ejected),
// reads the file system's status report and takes it in, recording
// failures in its published state with fixed texts. Everything that
// blocks (the mount manager, the keychain, the control socket, the
// service) runs on a worker through StorageServices; the model continues on
// the main actor and checks, after each wait, that its result is still
// current (the pass not cancelled, the service started, the mount
// generation unchanged). The activity log's file is read and written on
// workers too, one job at a time (RiduveActivityQueue).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/status/activity_log.h"
#include "app/status/activity_store.h"
#include "app/status/finder_sidebar.h"
#include "app/status/folder_changes.h"
#include "app/status/refresh_coalescer.h"
#include "app/status/storage_observation.h"
#include "app/status/transfer_activity.h"
#include "app/status/mount_watch.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/observable.h"
#include "shared/account/device_access.h"

namespace riduve {

enum class RiduveActivityProblem { unreadable, unsaved };

// What the model asks of the rest of the application. All but reveal()
// block and are called on workers; each throws its own failures.
class StorageServices {
 public:
  virtual ~StorageServices() = default;
  // The installation's mounted root, or nothing; FSKitMount::
  // MountDisappeared when the volume just mounted is gone.
  virtual std::optional<std::filesystem::path> mountedVolume() = 0;
  virtual std::filesystem::path mount() = 0;
  // The file system's report, after asking it to refresh when `refresh`.
  virtual NativeFSStatus status(bool refresh) = 0;
  virtual void sync() = 0;
  virtual void setQuitPaused(bool paused) = 0;
  // The device access stored for the installation, or nothing.
  virtual std::optional<NativeDeviceAccess> loadDevice() = 0;
  // The installation's state directory (not created).
  virtual std::filesystem::path stateDirectory() = 0;
  // The account's storage timeline read from the service, or nothing.
  virtual std::optional<NativeStorageTimeline> serviceTimeline() = 0;
  // Main actor: shows `item` selected in the file manager.
  virtual void reveal(const std::filesystem::path& item) = 0;
};

// `services` without taking them over, for an owner that keeps them until
// the model's workers have ended (tests that join them).
inline std::shared_ptr<StorageServices> borrowedServices(StorageServices& services) {
  return std::shared_ptr<StorageServices>(std::shared_ptr<void>(), &services);
}

class StorageModel : public ObservableModel, public std::enable_shared_from_this<StorageModel> {
 public:
  // How often the service timeline is read at most, unless forced.
  static constexpr std::chrono::seconds kTimelinePacing{300};

  struct Configuration {
    // Shared with every worker the model starts, so that it stays while
    // one still runs after the model has gone.
    std::shared_ptr<StorageServices> services;
    const NoticeCentre* notices = nullptr;        // the change notice; none: not watched
    std::string changedNotificationName;          // <group>.fskit.changed.<installation>
    RiduveFinderSidebar::RefreshRoots sidebarHandshake;  // empty: the sidebar is not kept
    Clock* clock = nullptr;                       // null: the system's
    // The sidebar identity of the application's bundle, built at each use
    // (nothing: volume notices are ignored), and the mount table it lists;
    // the started service reads that table every second on `clock` and
    // takes each mount point that changed as a volume notice.
    std::function<std::optional<RiduveSidebarIdentity>()> identity;
    std::filesystem::path mountTable = "/proc/self/mountinfo";
    // The installation's app-group container: a volume mounted from
    // another installation's is never this model's concern.
    std::filesystem::path dataFolder;
    // The application becoming active and the machine waking: each
    // subscribes a handler, run on the main actor, for as long as the
    // returned observation lives. The started service asks for a refresh
    // at each. Empty: not watched.
    using Events = std::function<Observation(std::function<void()>)>;
    Events activation;
    Events wake;
  };

  static std::shared_ptr<StorageModel> create(const Uuid& installationID, std::optional<std::filesystem::path> root,
                                              bool paused, Configuration configuration);
  ~StorageModel();

  Published<std::string> status{*this, "Connecting…"};
  Published<std::optional<std::int64_t>> remoteSize{*this, std::nullopt};
  Published<std::optional<std::filesystem::path>> root{*this, std::nullopt};
  Published<bool> busy{*this, false};
  Published<std::string> results{*this, ""};
  Published<std::optional<std::int64_t>> nativeStaging{*this, std::nullopt};
  Published<std::string> nativePendingText{*this, "Unknown"};
  Published<std::int64_t> pendingCount{*this, 0};
  // The sentence naming an upload kept while the service has not said
  // whether it saved it; empty when there is none.
  Published<std::string> unconfirmed{*this, ""};
  Published<RiduveStorageObservation> observation{*this, {}};
  Published<RiduveActivityLog> activity{*this, {}};
  Published<std::optional<RiduveActivityProblem>> activityProblem{*this, std::nullopt};
  Published<bool> providerDisabled{*this, false};
  Published<bool> ejected{*this, false};
  Published<std::optional<std::string>> sidebarNotice{*this, std::nullopt};
  Published<int> addStorageRequests{*this, 0};

  const Uuid& installationID() const { return installationID_; }
  bool serviceStarted() const { return serviceStarted_; }
  bool storagePaused() const { return storagePaused_; }
  const std::map<std::string, NativeFSStatus::File>& currentFiles() const { return currentFiles_; }
  bool canOpenFinder() const { return root.get().has_value() || ejected.get(); }
  RiduveRefresh& refreshEvents();
  // The model's transfers; none are watched yet, so it stays inactive.
  RiduveTransferActivity& transfers() { return *transfers_; }
  bool watchingChanges() const { return folderChanges_ != nullptr; }
  // A load or save of the activity log is under way or waiting.
  bool activityWorkPending() const { return activityStore_ && !activityStore_->idle(); }

  void startService();
  void stopService();
  // Stops the service, then runs `done` once the refresh under way (if
  // any) has ended, the sync of a retry has, and the activity log's file
  // work is done (also a job of a store replaced for new keys).
  void stopServiceAndWait(std::function<void()> done);
  void attach(std::optional<std::filesystem::path> newRoot);
  void markEjected();
  // A volume was mounted or unmounted at `volume`. When it concerns this
  // installation (the root, the last root seen mounted, the sidebar root or
  // a mount of the file-system type), looks the mounted volume up again and
  // attaches to what it finds; a lookup overtaken by a newer one, or one
  // that fails, changes nothing.
  void handleVolumeChange(const std::filesystem::path& volume);
  // Nothing while paused; otherwise asks the coalescer for a pass.
  void requestRefresh(bool refresh);
  // Forgets when the service timeline was read and asks for a pass.
  void refreshServiceTimeline();

  // Takes one report (checked first; refused as a whole). `access` is the
  // device access of the pass.
  void apply(const NativeFSStatus& report, bool refreshed, const NativeDeviceAccess& access);
  // Makes the activity store for `access` (a new one when the access
  // changed) and loads its log once; `then`, when given, runs once that
  // load has ended (at once when the log is loaded or found unreadable).
  void restoreActivity(const NativeDeviceAccess& access, std::function<void()> then = nullptr);
  // Saves the log on the store's worker; the outcome sets activityProblem.
  void saveActivity();
  void openInFinder();
  void reveal(const RiduveActivity& entry);
  // Waits for a running pass, then asks the file system to sync.
  void retryPendingUploads();

  // Quitting: stops the service, waits until the model is idle, pauses the
  // file system (`pause`) and unmounts (`unmount`). `done` gets nothing on
  // success (storage stays paused, the service stopped), or the failure:
  // RiduveUpdateSafety::Failure when storage is already paused (nothing
  // changes), else the failure of `pause` or `unmount` after the model was
  // put back: `resume` run (its own failure only remembered, so the next
  // pass resumes first), the root looked up again (`lookup`, or the mount
  // manager's), storage unpaused and the service started. The steps block
  // and run on workers.
  using Step = std::function<void()>;
  using LookupStep = std::function<std::optional<std::filesystem::path>()>;
  void prepareForQuit(Step unmount, LookupStep lookup, Step pause, Step resume,
                      std::function<void(std::exception_ptr)> done);
  // An update is prepared: storage pauses while nothing but a refresh is
  // busy. RiduveUpdateSafety::Failure when already paused or a user action
  // is busy.
  void pauseForUpdate();
  // An update that was prepared did not happen: storage unpauses and the
  // service starts again.
  void resumeAfterUpdate();
  bool needsQuitResume() const { return needsQuitResume_; }

 private:
  StorageModel(const Uuid& installationID, std::optional<std::filesystem::path> root, Configuration configuration);

  struct Pass;
  void performRefresh(bool refresh, std::function<void()> done);
  void refreshStatus(const std::shared_ptr<Pass>& pass);
  void afterLookup(const std::shared_ptr<Pass>& pass, const std::optional<std::filesystem::path>& mounted);
  void withRoot(const std::shared_ptr<Pass>& pass, const std::filesystem::path& mounted);
  void failed(const std::shared_ptr<Pass>& pass, std::exception_ptr failure);
  void readServiceTimeline(std::function<void()> done);
  void observeFolderChanges();
  void cancelFolderChanges();
  void openPendingFinderWindow();
  // `busy` is held by a refresh pass or by the sync of a retry: a pass
  // runs while that sync does (so the menu keeps showing the upload's
  // progress), and `busy` stays set until both have ended.
  void setBusy(bool value) {
    passBusy_ = value;
    busy = passBusy_ || retrying_;
  }
  void setRetrying(bool value) {
    retrying_ = value;
    busy = passBusy_ || retrying_;
  }
  void resumeQuitWaiterIfIdle();
  void whenRetryEnds(std::function<void()> then);
  struct Quit;
  void quitUnmount(const std::shared_ptr<Quit>& quit);
  void quitRecover(const std::shared_ptr<Quit>& quit, std::exception_ptr failure);
  RiduveFinderSidebar& sidebar();

  Uuid installationID_;
  Configuration configuration_;
  std::shared_ptr<StorageServices> services_;
  Clock& clock_;
  bool serviceStarted_ = false;
  bool storagePaused_ = false;
  bool needsQuitResume_ = false;
  bool openWhenConnected_ = false;
  bool connectFailed_ = false;
  bool readingServiceTimeline_ = false;
  std::optional<Instant> serviceTimelineRead_;
  RiduveMountObservation mountObservation_;
  std::shared_ptr<RiduveRefresh> refreshEvents_;
  std::shared_ptr<RiduveTransferActivity> transfers_ = RiduveTransferActivity::create({});
  std::shared_ptr<RiduveFinderSidebar> sidebar_;
  std::unique_ptr<RiduveFolderChanges> folderChanges_;
  std::optional<std::filesystem::path> watchedRoot_;
  std::unique_ptr<RiduveActivityQueue> activityStore_;
  std::optional<NativeDeviceAccess> storeAccess_;  // the device access the store was made for
  // Waits for the job under way of each store replaced since the last stop.
  std::vector<RiduveActivityQueue::JobWait> replacedStoreWork_;
  bool activityRestored_ = false;
  bool activityLoading_ = false;
  std::vector<std::function<void()>> restoreWaiters_;  // run when the load under way ends
  std::map<std::string, NativeFSStatus::File> previousFiles_;
  std::map<std::string, NativeFSStatus::File> currentFiles_;
  MainTask work_;
  MainTask retryWork_;     // the sync of retryPendingUploads()
  bool passBusy_ = false;  // a refresh pass holds busy
  bool retrying_ = false;  // the sync of a retry runs
  std::vector<std::function<void()>> retryWaiters_;  // run once that sync has ended
  std::function<void()> quitWaiter_;  // resumed once busy is false
  Observation activationObserver_;  // while the service runs
  Observation wakeObserver_;        // while the service runs
  std::unique_ptr<RiduveMountWatch> mountWatch_;  // while the service runs
  Observation busyObservation_;
};

}  // namespace riduve

// What the application delegate drives, as small interfaces: the setup
// model, the storage model, the volume, the replacement lock, the windows,
// the status item and the platform's alerts and termination. The
// application wires each to the real object (application_wiring.h); tests
// give recording fakes. Everything here is called on the main actor except
// the DelegateVolume operations, which block and are called on workers.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/onboarding/account_setup.h"
#include "app/status/storage_observation.h"
#include "platform/runtime/observable.h"
#include "shared/foundation/uuid.h"

namespace riduve {

class StorageModel;

using DelegateDone = std::function<void(std::exception_ptr error)>;

// A kind of event of the running application (it became active, the
// machine woke): subscribes a handler, run on the main actor, for as long
// as the returned observation lives.
using DelegateEvents = std::function<Observation(std::function<void()>)>;

// The setup model. Each asynchronous operation calls its continuation once,
// on the main actor, when the model is idle again.
class DelegateSetup {
 public:
  virtual ~DelegateSetup() = default;

  virtual const AccountSetupFields& fields() const = 0;
  virtual bool canSignOut() const = 0;
  virtual bool isSettled() const = 0;
  virtual bool canRecoverAccount() const = 0;
  // The installation of its credential store.
  virtual Uuid installationID() const = 0;
  virtual Observation observeChanges(std::function<void()> changed) = 0;

  virtual void refresh() = 0;
  virtual void retryConnection(std::function<void()> done) = 0;
  virtual void beginRecovery(std::function<void()> done) = 0;
  virtual void signOutHint(std::function<void(std::string text, bool strong)> done) = 0;
  virtual void signOut(std::function<void()> done) = 0;
  virtual void removeRefusedAccount(std::function<void(bool removed)> done) = 0;
  virtual bool completeSetup(const LoginStartupReporter& loginStartup) = 0;
  virtual void serviceTimeline(std::function<void(std::optional<NativeStorageTimeline>)> done) = 0;

  // Quit and update holds (AccountSetup's).
  virtual void beginQuit(std::function<void()> done) = 0;
  virtual void holdAccessForUpdate(DelegateDone done) = 0;
  virtual void releaseUpdateAccess(DelegateDone done) = 0;
  virtual void confirmSafeForManualUpdate(DelegateDone done) = 0;
  // Gives the hold back (no held access, not busy, a waiting quit resumes)
  // and refreshes.
  virtual void releaseHold() = 0;
  // The real model, for the windows and the status item.
  virtual AccountSetup* account() { return nullptr; }
};

// Builds the setup model on the main actor with the delegate's hooks.
using DelegateSetupBuilder = std::function<std::unique_ptr<DelegateSetup>(AccountSetupHooks hooks)>;

// The storage model of the connected account.
class DelegateStorage {
 public:
  virtual ~DelegateStorage() = default;

  virtual bool storagePaused() const = 0;
  virtual long long pendingCount() const = 0;
  virtual void startService() = 0;
  virtual void stopService() = 0;
  // Stops the service and calls `done` once a running refresh (and the
  // storage work it started) has ended.
  virtual void stopServiceAndWait(std::function<void()> done) = 0;
  virtual void attach(std::optional<std::filesystem::path> root) = 0;
  // Throws RiduveUpdateSafety::Failure while busy or paused.
  virtual void pauseForUpdate() = 0;
  // Storage is no longer paused for an update; the service starts.
  virtual void resumeAfterUpdate() = 0;
  // Blocking steps; `done` on the main actor.
  using Step = std::function<void()>;
  virtual void prepareForQuit(Step unmount, Step pause, Step resume, DelegateDone done) = 0;
  virtual void openInFinder() = 0;
  // Asks for a refresh pass when the refresh runner is active.
  virtual void requestRefreshIfActive() = 0;
  virtual void addStorageRequest() = 0;
  // The current observation first, then every new one.
  virtual Observation observeObservation(std::function<void(const RiduveStorageObservation&)> changed) = 0;
  // The read of the service timeline the model makes through the setup.
  virtual void setServiceTimeline(std::function<std::optional<NativeStorageTimeline>()> read) = 0;
  // The real model, for the status item and the settings window.
  virtual std::shared_ptr<StorageModel> model() { return nullptr; }
};

// The installation's volume and file system. Blocking; called on workers.
class DelegateVolume {
 public:
  virtual ~DelegateVolume() = default;

  // Checks the stored credentials and mounts; returns the mount point.
  // FSKitMount::MountDisappeared when the new mount vanished.
  virtual std::filesystem::path resume(const NativeAccountSnapshot& snapshot) = 0;
  // Unmounts (not for an update) when nothing is left to upload.
  virtual void unmountForSignOut() = 0;
  virtual std::optional<std::filesystem::path> confirmRemoval() = 0;
  virtual void unmountForDeletion() = 0;

  virtual void setQuitPaused(bool paused) = 0;
  virtual std::optional<std::filesystem::path> mountedVolume() = 0;
  virtual void unmount(const std::filesystem::path& mountPoint) = 0;

  // Update preparation (failures already NativeUpdateFailure where the
  // mount manager classifies them).
  virtual void installedModule() = 0;
  virtual void unmountForUpdate() = 0;
  virtual void verifyStopped() = 0;
};

// The replacement lock opened at program entry (NativeReplacementAccess).
class DelegateLock {
 public:
  virtual ~DelegateLock() = default;
  virtual void takeExclusive() = 0;
  virtual void releaseExclusive() = 0;
  virtual void arm(const std::string& targetBuild) = 0;
  virtual void disarm() = 0;
  virtual bool hasOwnedMarker() const = 0;
  virtual void removeManualUpdateMarker() = 0;
  virtual void writeMarker(const std::string& bytes, const std::string& name) = 0;
  // The installed bundle record.
  virtual nlohmann::json currentRecord() const = 0;
};

// One window of the delegate: created once, shown and hidden.
class DelegateWindow {
 public:
  virtual ~DelegateWindow() = default;
  virtual void show() = 0;
  virtual void close() = 0;
};

// The status item and its menu.
class DelegateStatus {
 public:
  virtual ~DelegateStatus() = default;
  virtual void attach(DelegateStorage& storage) = 0;
  virtual void detachModel() = 0;
  virtual void openMenu() = 0;
  virtual void closeMenu() = 0;
  // False where the desktop shows no tray: the menu is then a window, and
  // the only way to the application.
  virtual bool hasTray() const = 0;
};

// A modal alert: the index of the button pressed is returned.
struct DelegateAlert {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;
  // The button marked as destructive, if any.
  std::optional<std::size_t> destructive;
};

// The platform application.
class DelegatePlatform {
 public:
  virtual ~DelegatePlatform() = default;
  virtual std::size_t runAlert(const DelegateAlert& alert) = 0;
  // Asks the application to terminate: the termination answer follows.
  virtual void requestTermination() = 0;
  // The answer to a termination answered "later".
  virtual void replyToTermination(bool terminate) = 0;
  virtual void activate() = 0;
  // Writes the selected settings page.
  virtual void setSettingsSection(const std::string& page) = 0;
};

}  // namespace riduve

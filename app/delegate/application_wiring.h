// The real objects behind the delegate's interfaces: the setup model, the
// storage model with the services it asks of the application, the
// installation's volume through the mount manager, and the replacement
// lock. The delegate's tests use fakes instead; the program entry builds
// these.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/delegate/delegate_ports.h"
#include "app/mount/fskit_mount.h"
#include "app/mount/journal_hooks.h"
#include "app/passkeys/passkey_ceremony.h"
#include "app/status/storage_model.h"
#include "platform/bundle/bundle.h"
#include "platform/notice/notice_centre.h"
#include "platform/preferences/preferences.h"
#include "shared/account/account_run_hooks.h"
#include "shared/foundation/replacement_access.h"
#include "shared/foundation/run_configuration.h"

namespace riduve {

// The account layer's run hooks with the connected snapshot's access.
class ApplicationRunHooks final : public NativeAccountRunHooks {
 protected:
  const NativeDeviceAccess& snapshotAccess(const NativeAccountSnapshot& snapshot) const override {
    return snapshot.access;
  }
};

// The installation's run operations and mount manager, shared by the setup
// hooks, the volume and the storage services. Thread-safe as its parts are.
struct ApplicationInstallation {
  explicit ApplicationInstallation(FSKitMount::Configuration mountConfiguration = {});
  ApplicationInstallation(const ApplicationInstallation&) = delete;
  ApplicationInstallation& operator=(const ApplicationInstallation&) = delete;

  ApplicationRunHooks hooks;
  NativeRun run;
  FSKitJournalHooks mountHooks;
  FSKitMount mount;
};

// The setup model behind the delegate's interface. Main actor.
class AccountSetupPort final : public DelegateSetup {
 public:
  // `setup` runs with the installation `installationID`; the client and
  // store it was built with are kept alive by `owned`.
  AccountSetupPort(std::shared_ptr<void> owned, std::unique_ptr<AccountSetup> setup, const Uuid& installationID);
  ~AccountSetupPort() override;

  AccountSetup& model() { return *setup_; }

  const AccountSetupFields& fields() const override { return setup_->fields(); }
  bool canSignOut() const override { return setup_->canSignOut(); }
  bool isSettled() const override { return setup_->isSettled(); }
  bool canRecoverAccount() const override { return setup_->canRecoverAccount(); }
  Uuid installationID() const override { return installationID_; }
  Observation observeChanges(std::function<void()> changed) override {
    return setup_->observeChanges(std::move(changed));
  }
  void refresh() override { setup_->refresh(); }
  void retryConnection(std::function<void()> done) override;
  void beginRecovery(std::function<void()> done) override;
  void signOutHint(std::function<void(std::string, bool)> done) override { setup_->signOutHint(std::move(done)); }
  void signOut(std::function<void()> done) override;
  void removeRefusedAccount(std::function<void(bool)> done) override {
    setup_->removeRefusedAccount(std::move(done));
  }
  bool completeSetup(const LoginStartupReporter& loginStartup) override { return setup_->completeSetup(loginStartup); }
  void serviceTimeline(std::function<void(std::optional<NativeStorageTimeline>)> done) override;
  void beginQuit(std::function<void()> done) override { setup_->beginQuit(std::move(done)); }
  void holdAccessForUpdate(DelegateDone done) override { setup_->holdAccessForUpdate(std::move(done)); }
  void releaseUpdateAccess(DelegateDone done) override { setup_->releaseUpdateAccess(std::move(done)); }
  void confirmSafeForManualUpdate(DelegateDone done) override {
    setup_->confirmSafeForManualUpdate(std::move(done));
  }
  void releaseHold() override;
  AccountSetup* account() override { return setup_.get(); }

 private:
  // Runs `done` once the model is idle again (at once when it is).
  void whenIdle(std::function<void()> done);

  std::shared_ptr<void> owned_;
  std::unique_ptr<AccountSetup> setup_;
  Uuid installationID_;
  std::vector<std::function<void()>> idleWaiters_;
  Observation idleObservation_;
};

// What the storage model asks of the application, over the installation.
class ApplicationStorageServices final : public StorageServices {
 public:
  ApplicationStorageServices(std::shared_ptr<ApplicationInstallation> installation, const Uuid& installationID);

  std::optional<std::filesystem::path> mountedVolume() override;
  std::filesystem::path mount() override;
  NativeFSStatus status(bool refresh) override;
  void sync() override;
  void setQuitPaused(bool paused) override;
  std::optional<NativeDeviceAccess> loadDevice() override;
  std::filesystem::path stateDirectory() override;
  std::optional<NativeStorageTimeline> serviceTimeline() override;
  void reveal(const std::filesystem::path& item) override;

  // Set by the delegate; blocks on a worker.
  std::function<std::optional<NativeStorageTimeline>()> timeline;
  // Where the installation's daemon posts its change notice (none: the
  // group container is unknown).
  const std::optional<NoticeCentre>& changeNotices() const { return changeNotices_; }

 private:
  // Shared: the services outlive the model while a worker still calls them.
  std::shared_ptr<ApplicationInstallation> installation_;
  Uuid installationID_;
  std::optional<NoticeCentre> changeNotices_;
};

// The storage model behind the delegate's interface. Main actor.
class StorageModelPort final : public DelegateStorage {
 public:
  using TimelineReader = std::function<std::optional<NativeStorageTimeline>()>;
  // `setTimeline` hands the delegate's timeline read to the model's
  // services (before the service starts).
  StorageModelPort(std::shared_ptr<StorageModel> model, std::function<void(TimelineReader)> setTimeline);
  ~StorageModelPort() override;

  bool storagePaused() const override { return model_->storagePaused(); }
  long long pendingCount() const override { return model_->pendingCount.get(); }
  void startService() override { model_->startService(); }
  void stopService() override { model_->stopService(); }
  void stopServiceAndWait(std::function<void()> done) override;
  void attach(std::optional<std::filesystem::path> root) override { model_->attach(std::move(root)); }
  void pauseForUpdate() override { model_->pauseForUpdate(); }
  void resumeAfterUpdate() override;
  void prepareForQuit(Step unmount, Step pause, Step resume, DelegateDone done) override;
  void openInFinder() override { model_->openInFinder(); }
  void requestRefreshIfActive() override;
  void addStorageRequest() override { model_->addStorageRequests = model_->addStorageRequests.get() + 1; }
  Observation observeObservation(std::function<void(const RiduveStorageObservation&)> changed) override;
  void setServiceTimeline(TimelineReader read) override { setTimeline_(std::move(read)); }
  std::shared_ptr<StorageModel> model() override { return model_; }

 private:
  std::shared_ptr<StorageModel> model_;
  std::function<void(TimelineReader)> setTimeline_;
};

// The installation's volume through the run operations and the mount
// manager. Thread-safe.
class MountVolume final : public DelegateVolume {
 public:
  MountVolume(std::shared_ptr<ApplicationInstallation> installation, const Uuid& installationID)
      : installation_(std::move(installation)), installationID_(installationID) {}

  std::filesystem::path resume(const NativeAccountSnapshot& snapshot) override;
  void unmountForSignOut() override { installation_->mount.unmount(installationID_, false); }
  std::optional<std::filesystem::path> confirmRemoval() override;
  void unmountForDeletion() override { installation_->run.unmountVolume(installationID_); }
  void setQuitPaused(bool paused) override { installation_->mount.setQuitPaused(installationID_, paused); }
  std::optional<std::filesystem::path> mountedVolume() override {
    return installation_->mount.mountedVolume(installationID_);
  }
  void unmount(const std::filesystem::path& mountPoint) override { installation_->mount.unmount(mountPoint); }
  void installedModule() override { installation_->mount.installedModule(); }
  void unmountForUpdate() override { installation_->mount.unmount(installationID_, true); }
  void verifyStopped() override { installation_->mount.verifyStopped(installationID_); }

 private:
  std::shared_ptr<ApplicationInstallation> installation_;
  Uuid installationID_;
};

// The replacement lock behind the delegate's interface.
class ReplacementLockPort final : public DelegateLock {
 public:
  // `access` outlives this.
  explicit ReplacementLockPort(NativeReplacementAccess& access) : access_(access) {}

  void takeExclusive() override { access_.takeExclusive(); }
  void releaseExclusive() override { access_.releaseExclusive(); }
  void arm(const std::string& targetBuild) override { access_.arm(targetBuild); }
  void disarm() override { access_.disarm(); }
  bool hasOwnedMarker() const override { return access_.hasOwnedMarker(); }
  void removeManualUpdateMarker() override { access_.removeManualUpdateMarker(); }
  void writeMarker(const std::string& bytes, const std::string& name) override { access_.writeMarker(bytes, name); }
  nlohmann::json currentRecord() const override { return NativeReplacementAccess::currentRecord(); }

 private:
  NativeReplacementAccess& access_;
};

// The delegate's setup factory over the installation: on a worker, opens
// the account client and reads the word list (failing as they fail); the
// returned step, on the main actor, builds the setup model with the
// delegate's hooks and the setup's own. The passkey hooks keep their
// records in `defaults`; `passkeys` is the ceremony (null: no passkeys).
// Both outlive the models built.
using SetupOpener = std::function<DelegateSetupBuilder(const Uuid& installationID)>;
SetupOpener openApplicationSetup(std::shared_ptr<ApplicationInstallation> installation, Preferences& defaults,
                                 NativePasskeyCeremony* passkeys);

// The autostart entry of the sidebar agent of the application whose bundle
// identifier is `bundleIdentifier`: the user's sidebar switch in the
// settings writes it, and the handshake below reads it.
std::string sidebarAgentEntryName(const std::string& bundleIdentifier);
// The text of that entry when the switch is on: `program` started at login.
std::string sidebarAgentEntryText(const std::filesystem::path& program);
// Turns the sidebar agent's start at login on as the switch does, with the
// entry naming `program`.
void enableSidebarAgentAtLogin(const std::string& bundleIdentifier, const std::filesystem::path& program);

// Gives the storage model the application's side of the sidebar: the
// sidebar identity built from `bundle` at each use (without one the model
// ignores every volume notice), and the handshake with the sidebar agent
// over `centre`, the channel the agent answers on, which fails as disabled
// while the user's sidebar switch is off.
void useApplicationSidebar(StorageModel::Configuration& configuration, std::shared_ptr<const Bundle> bundle,
                           const NoticeCentre& centre);

// A storage model of the installation with the application's services,
// refreshing when the application becomes active and the machine wakes
// (`activation`, `wake`; empty: not watched).
std::shared_ptr<DelegateStorage> makeApplicationStorage(const std::shared_ptr<ApplicationInstallation>& installation,
                                                        const Uuid& installationID,
                                                        std::optional<std::filesystem::path> root, bool paused,
                                                        const DelegateEvents& activation = {},
                                                        const DelegateEvents& wake = {});

}  // namespace riduve

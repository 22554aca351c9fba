/*
 * Connects the delegate's interfaces to the account setup model, the storage model and the mount
 * manager. One shared ApplicationInstallation lies under all of them, and shared pointers keep it
 * alive for work still running. Setup opens in two steps, first the client, store and word list,
 * then the model built over them. Storage is assembled by filling a configuration whose notices
 * and sidebar parts are left out when the group container cannot be used. Calls that start work on
 * the setup model report their end through a list of waiters run when the model is idle.
 */
#include "app/delegate/application_wiring.h"

#include <QDesktopServices>
#include <QUrl>

#include "app/onboarding/setup_hooks.h"
#include "app/passkeys/settings/passkey_account.h"
#include "app/shell/login_startup.h"
#include "app/status/finder_sidebar.h"
#include "platform/log/log.h"
#include "platform/runtime/main_actor.h"
#include "shared/foundation/native_mnemonic.h"
#include "shared/fs/fs_status.h"

namespace riduve {

// `run` and `mount` refer to each other. Members are built in declaration order (hooks, run,
// mountHooks, mount), so `run` is given the address of a mount that does not exist yet and its
// constructor must not use it. These internal addresses are also why the struct cannot be copied.
ApplicationInstallation::ApplicationInstallation(FSKitMount::Configuration mountConfiguration)
    : run(&hooks, &mount), mountHooks(run, hooks), mount(run, mountHooks, std::move(mountConfiguration)) {}

// ---- The setup model ------------------------------------------------------

AccountSetupPort::AccountSetupPort(std::shared_ptr<void> owned, std::unique_ptr<AccountSetup> setup,
                                   const Uuid& installationID)
    : owned_(std::move(owned)), setup_(std::move(setup)), installationID_(installationID) {
  // Runs at each change of the model and returns early unless it is idle with someone waiting.
  idleObservation_ = setup_->observeChanges([this] {
    if (!setup_->idle() || idleWaiters_.empty()) return;
    // The list is swapped out before the calls, since a waiter may add another through whenIdle
    // and would otherwise disturb the loop. With two waiters, if the first starts new work and
    // waits again, the second still runs in this round and the new one waits for a later change.
    for (auto& done : std::exchange(idleWaiters_, {})) done();
  });
}

// The observation goes first, so changes made while the model is torn down reach no waiter. The
// model goes next, before owned_, which holds the store and client it uses. Waiters still queued
// are dropped without being called.
AccountSetupPort::~AccountSetupPort() {
  idleObservation_.reset();
  setup_.reset();
}

// When the model is already idle, `done` runs inside this call, so callers must be ready for it
// before whenIdle returns.
void AccountSetupPort::whenIdle(std::function<void()> done) {
  if (setup_->idle()) return done();
  idleWaiters_.push_back(std::move(done));
}

void AccountSetupPort::retryConnection(std::function<void()> done) {
  // The model's own creation refresh may still run: the retry starts once
  // it is idle, and the launch goes on once the retry has ended.
  whenIdle([this, done = std::move(done)] {
    setup_->retryConnection();
    // This second wait covers the retry itself. If retryConnection leaves the model idle, `done`
    // runs at once.
    whenIdle(done);
  });
}

// The work is started before the wait, because waiting first would find an idle model and report
// the end too soon. signOut keeps the same order.
void AccountSetupPort::beginRecovery(std::function<void()> done) {
  setup_->beginRecovery();
  whenIdle(std::move(done));
}

void AccountSetupPort::signOut(std::function<void()> done) {
  setup_->signOut();
  whenIdle(std::move(done));
}

void AccountSetupPort::serviceTimeline(std::function<void(std::optional<NativeStorageTimeline>)> done) {
  // The error is dropped: a failed read and an absent timeline both reach `done` as nullopt. A
  // timeline that is there is copied out of the pointer.
  setup_->serviceTimeline([done = std::move(done)](NativeStorageTimeline* timeline, std::exception_ptr) {
    done(timeline != nullptr ? std::optional(*timeline) : std::nullopt);
  });
}

void AccountSetupPort::releaseHold() {
  // The hold is released before the refresh is asked for, so the refresh does not start under it.
  setup_->releaseHold();
  setup_->refresh();
}

SetupOpener openApplicationSetup(std::shared_ptr<ApplicationInstallation> installation, Preferences& defaults,
                                 NativePasskeyCeremony* passkeys) {
  // The first call does the opening and returns a builder; the builder makes the model later from
  // what was opened. `defaults` is captured by reference and `passkeys` as a plain pointer, so
  // both must outlive these closures.
  return [installation, &defaults, passkeys](const Uuid& installationID) -> DelegateSetupBuilder {
    struct Opened {
      std::shared_ptr<NativeAccountClient> client;
      std::unique_ptr<NativeCredentialStore> store;
    };
    // Shared because the builder is stored as a copyable function, which could not hold the
    // unique_ptr directly. It also gives the store and client fixed addresses for the model's
    // references.
    auto opened = std::make_shared<Opened>();
    opened->store = std::make_unique<NativeCredentialStore>(installation->hooks.credentialStore(installationID));
    RecoveryWordList words = NativeMnemonic::wordList(NativeMnemonic::bundledWordListResource());
    // A failure here or in the two lines above leaves the opener before any builder exists.
    opened->client = installation->run.openAccountClient(installationID);
    return [installation, installationID, opened, words = std::move(words), &defaults, passkeys](
               AccountSetupHooks hooks) -> std::unique_ptr<DelegateSetup> {
      // These assignments replace the matching hooks passed in by the delegate; its other hooks go
      // through, subject to what usePasskeyPreferences sets.
      hooks.prepareRecovery = [installation](const Uuid& id) { SetupHooks::prepareRecovery(installation->mount, id); };
      hooks.signOutCheckpoint = SetupHooks::journalCheckpoint;
      hooks.seedJournal = SetupHooks::seedJournal;
      hooks.requireCleanJournal = SetupHooks::requireCleanJournal;
      hooks.analytics = [](const RiduveAnalyticsEvent&) {};
      usePasskeyPreferences(hooks, defaults);
      auto setup = std::make_unique<AccountSetup>(*opened->store, *opened->client, words, passkeys, std::move(hooks),
                                                  Clock::system());
      // `opened` becomes the port's owned_, so the store and client last as long as the model
      // built on them, even after the builder is gone.
      return std::make_unique<AccountSetupPort>(opened, std::move(setup), installationID);
    };
  };
}

// ---- Storage --------------------------------------------------------------

ApplicationStorageServices::ApplicationStorageServices(std::shared_ptr<ApplicationInstallation> installation,
                                                       const Uuid& installationID)
    : installation_(std::move(installation)), installationID_(installationID) {
  // A failure leaves changeNotices_ empty, which makeApplicationStorage takes as the sign to skip
  // both the notices and the sidebar.
  try {
    changeNotices_ = NoticeCentre::inContainer(installation_->run.groupContainer());
  } catch (...) {
    // Without the container there is no daemon to hear from either.
  }
}

std::optional<std::filesystem::path> ApplicationStorageServices::mountedVolume() {
  return installation_->mount.mountedVolume(installationID_);
}

std::filesystem::path ApplicationStorageServices::mount() { return installation_->mount.mount(installationID_); }

NativeFSStatus ApplicationStorageServices::status(bool refresh) {
  return NativeFSStatus::fromJson(installation_->mount.status(installationID_, refresh));
}

void ApplicationStorageServices::sync() { installation_->mount.sync(installationID_); }

void ApplicationStorageServices::setQuitPaused(bool paused) {
  installation_->mount.setQuitPaused(installationID_, paused);
}

// The store is obtained anew for each call, so no credential is kept in this object.
std::optional<NativeDeviceAccess> ApplicationStorageServices::loadDevice() {
  return installation_->hooks.credentialStore(installationID_).loadDevice();
}

std::filesystem::path ApplicationStorageServices::stateDirectory() {
  return installation_->run.stateDirectory(installationID_, false);
}

std::optional<NativeStorageTimeline> ApplicationStorageServices::serviceTimeline() {
  // `timeline` is empty until the delegate sets it, and calling it then would throw.
  return timeline ? timeline() : std::nullopt;
}

// Opens the folder that contains the item: /v/a/b.txt opens /v/a, without selecting the file.
void ApplicationStorageServices::reveal(const std::filesystem::path& item) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(item.parent_path().string())));
}

StorageModelPort::StorageModelPort(std::shared_ptr<StorageModel> model,
                                   std::function<void(TimelineReader)> setTimeline)
    : model_(std::move(model)), setTimeline_(std::move(setTimeline)) {}

// The model's workers hold its services themselves: a pass still running
// when the model goes ends on them.
StorageModelPort::~StorageModelPort() { model_->stopService(); }

void StorageModelPort::stopServiceAndWait(std::function<void()> done) {
  model_->stopServiceAndWait(std::move(done));
}

void StorageModelPort::resumeAfterUpdate() { model_->resumeAfterUpdate(); }

void StorageModelPort::prepareForQuit(Step unmount, Step pause, Step resume, DelegateDone done) {
  // The second argument is left empty because the delegate's interface has no step to put there.
  model_->prepareForQuit(std::move(unmount), {}, std::move(pause), std::move(resume), std::move(done));
}

void StorageModelPort::requestRefreshIfActive() {
  RiduveRefresh& refresh = model_->refreshEvents();
  // An inactive refresh is left alone, so this call does not start one.
  if (refresh.active()) refresh.request(true);
}

Observation StorageModelPort::observeObservation(std::function<void(const RiduveStorageObservation&)> changed) {
  // The current value is delivered before observing begins, so the caller has a state to show
  // without waiting for a change. This happens inside the call, before the Observation is
  // returned.
  changed(model_->observation.get());
  return model_->observation.observe(std::move(changed));
}

// For org.example.app the name is org.example.app.finder.desktop. The writer and the reader of the
// switch both take it from here, so they agree on the file.
std::string sidebarAgentEntryName(const std::string& bundleIdentifier) {
  return bundleIdentifier + ".finder.desktop";
}

std::string sidebarAgentEntryText(const std::filesystem::path& program) {
  return AutostartLoginItem::entryText(program, "Riduve Sidebar");
}

void enableSidebarAgentAtLogin(const std::string& bundleIdentifier, const std::filesystem::path& program) {
  setSidebarAgentEnabled(sidebarAgentEntryName(bundleIdentifier), sidebarAgentEntryText(program), true);
}

void useApplicationSidebar(StorageModel::Configuration& configuration, std::shared_ptr<const Bundle> bundle,
                           const NoticeCentre& centre) {
  // Built at each use: the home folder or the bundle's values may change
  // while the application runs, and nothing of it is kept.
  auto identity = [bundle]() -> std::optional<RiduveSidebarIdentity> {
    return RiduveSidebarIdentity::fromBundle(*bundle);
  };
  // The model and the handshake get copies of the same closure, and both share ownership of the
  // bundle through it.
  configuration.identity = identity;
  // The entry's name is fixed now, but the switch is read each time this is called, so turning it
  // on or off takes effect without rebuilding the storage model.
  auto enabled = [entry = sidebarAgentEntryName(bundle->identifier().value_or(""))] {
    return sidebarAgentEnabled(entry);
  };
  configuration.sidebarHandshake = [handshake = SidebarHandshake(SidebarHandshake::Channel::over(centre), identity,
                                                                 std::move(enabled))](const Uuid& token) {
    handshake(token);
  };
}

std::shared_ptr<DelegateStorage> makeApplicationStorage(const std::shared_ptr<ApplicationInstallation>& installation,
                                                        const Uuid& installationID,
                                                        std::optional<std::filesystem::path> root, bool paused,
                                                        const DelegateEvents& activation, const DelegateEvents& wake) {
  auto services = std::make_shared<ApplicationStorageServices>(installation, installationID);
  StorageModel::Configuration configuration;
  configuration.services = services;
  // Without the container or the notice's name the model is still made, just without the daemon's
  // notices. `notices` is assigned last, so it is not set unless the name is known.
  try {
    configuration.dataFolder = installation->run.groupContainer();
    // The pointer set below leads into `services`, which the configuration also holds, so the
    // notice centre stays alive with it.
    configuration.changedNotificationName = installation->mount.changedNotificationName(installationID);
    // The daemon's notice of each change it publishes: without it nothing
    // the volume learns on its own (remote changes, the storage timeline,
    // a frozen read) shows until something else asks for a refresh.
    if (services->changeNotices()) configuration.notices = &*services->changeNotices();
  } catch (...) {
  }
  // The sidebar agent answers in the same container as the daemon.
  if (services->changeNotices()) useApplicationSidebar(configuration, Bundle::main(), *services->changeNotices());
  configuration.activation = activation;
  configuration.wake = wake;
  auto model = StorageModel::create(installationID, std::move(root), paused, std::move(configuration));
  // The setter captures the same services object that the model was given, so a timeline reader
  // set through the port is the one the model's calls reach.
  return std::make_shared<StorageModelPort>(
      std::move(model), [services](StorageModelPort::TimelineReader read) { services->timeline = std::move(read); });
}

// ---- The volume -----------------------------------------------------------

std::filesystem::path MountVolume::resume(const NativeAccountSnapshot& snapshot) {
  return installation_->run.resumeInstallation(snapshot, installationID_);
}

// There is no path to report here, so the result is nullopt whenever the confirmation returns.
std::optional<std::filesystem::path> MountVolume::confirmRemoval() {
  installation_->run.confirmVolumeRemoval(installationID_);
  return std::nullopt;
}

}  // namespace riduve

#include "app/delegate/program_entry.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QSocketNotifier>

#include "app/delegate/application_windows.h"
#include "app/delegate/application_wiring.h"
#include "app/delegate/onboarding_delegate.h"
#include "app/delegate/system_events.h"
#include "app/passkeys/sheet/application_sheets.h"
#include "app/settings/settings_navigation.h"
#include "app/shell/shared_views.h"
#include "app/shell/update_recovery_delegate.h"
#include "platform/bundle/bundle.h"
#include "platform/fs/file_descriptor.h"
#include "platform/log/log.h"
#include "platform/notice/notice_centre.h"
#include "platform/runtime/main_actor.h"
#include "shared/foundation/analytics.h"
#include "shared/foundation/service_environment.h"
#include "shared/foundation/replacement_access.h"
#include "shared/foundation/run_configuration.h"

namespace riduve {
namespace {

const Logger& entryLog() {
  static const Logger log("app.riduve.Riduve", "entry");
  return log;
}

// The development flavour's bundle identifier: its manual-update notice.
constexpr std::string_view kDevelopmentIdentifier = "app.riduve.Riduve.dev";
constexpr std::string_view kInstanceLockName = "riduve-instance.lock";

// ---- Termination signals --------------------------------------------------

// SIGTERM and SIGINT reach the event loop through a pipe: the handler only
// writes a byte. Handlers (unlike a blocked mask) are not inherited by the
// daemon the application starts.
int signalPipe[2] = {-1, -1};

extern "C" void onTerminationSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

bool catchTerminationSignals() {
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

// Calls `quit` on the main thread after each caught termination signal
// (several at once count as one), and when the session asks the application
// to end. Lives as long as the returned object.
std::unique_ptr<QObject> onTerminationRequest(QApplication& application, std::function<void()> quit) {
  auto watch = std::make_unique<QObject>();
  auto* signals = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, watch.get());
  QObject::connect(signals, &QSocketNotifier::activated, watch.get(), [quit] {
    char bytes[16];
    while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    entryLog().notice("termination signal: quitting");
    quit();
  });
  QObject::connect(&application, &QGuiApplication::commitDataRequest, watch.get(),
                   [quit](QSessionManager&) { quit(); });
  return watch;
}

// ---- The main actor ---------------------------------------------------------

// The GUI thread: jobs run from Qt's event loop in posting order. Once the
// display is gone the event loop can no longer run (its next turn ends the
// process), so the same queue can then be run by hand.
class ProgramMainActor final : public MainActorLoop {
 public:
  ProgramMainActor() { mainActor::install(*this); }
  ~ProgramMainActor() override { mainActor::uninstall(); }
  ProgramMainActor(const ProgramMainActor&) = delete;
  ProgramMainActor& operator=(const ProgramMainActor&) = delete;

  void enqueue(std::function<void()> job) override {
    // Queued calls to one receiver are delivered in the order they were made.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(job), Qt::QueuedConnection);
    {
      const std::lock_guard hold(mutex_);
      ++posted_;
    }
    posted_changed_.notify_all();
  }

  // Runs the posted jobs outside the event loop (no window-system events,
  // timers or repaints) until `done()` holds; false when nothing was posted
  // for `patience` before that.
  bool runJobsUntil(const std::function<bool()>& done, std::chrono::seconds patience) {
    for (;;) {
      std::uint64_t seen = 0;
      {
        const std::lock_guard hold(mutex_);
        seen = posted_;
      }
      QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
      if (done()) return true;
      std::unique_lock hold(mutex_);
      if (!posted_changed_.wait_for(hold, patience, [&] { return posted_ != seen; })) return false;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_changed_;
  std::uint64_t posted_ = 0;
};

// ---- Losing the display -----------------------------------------------------

// Qt's platform plugins end the process with exit(1) (the X11 one) or
// _exit (the Wayland one) as soon as the connection to the display server
// breaks, right after saying so. exit() would tear down the static objects
// under the running application and leave the volume mounted with its daemon
// running. The message is the last moment the application is whole: the
// quit runs from there, and the process ends before Qt's exit.
//
// Xlib, which shares the X11 connection, ends the process from its I/O
// error handlers instead, whichever thread meets the broken connection
// first, and again for each call after that. Its handlers are replaced: a
// call on the broken connection only fails, and the first one hands the
// loss to the main thread.
constexpr int kDisplayLostStatus = 1;

QtMessageHandler qtMessages = nullptr;
// Set while the application's event loop runs.
std::atomic<std::function<void(const std::string&)>*> onDisplayLost = nullptr;
// Main thread only.
bool displayLost = false;

// Main thread: runs the quit without the display, then ends the process.
void loseDisplay(const std::string& why) {
  std::function<void(const std::string&)>* lost = onDisplayLost.load();
  if (lost == nullptr || std::exchange(displayLost, true)) return;
  (*lost)(why);
}

bool saysTheDisplayConnectionBroke(QtMsgType type, const QString& message) {
  return type == QtWarningMsg && (message.startsWith(QLatin1String("The X11 connection broke")) ||
                                  message.startsWith(QLatin1String("The Wayland connection broke")));
}

void watchQtMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (qtMessages != nullptr) qtMessages(type, context, message);
  if (saysTheDisplayConnectionBroke(type, message) && mainActor::isCurrent()) loseDisplay(message.toStdString());
}

extern "C" int onXlibIOError(Display*) { return 0; }

extern "C" void onXlibIOErrorExit(Display*, void*) {
  static constexpr const char* kWhy = "the X11 connection broke";
  if (mainActor::isCurrent()) return loseDisplay(kWhy);
  mainActor::post([] { loseDisplay(kWhy); });
}

// Looked up in the Xlib the X11 platform plugin loaded; nothing to do on
// another platform.
void catchXlibIOErrors() {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->display() == nullptr) return;
  void* xlib = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (xlib == nullptr) return;
  using IOErrorHandler = int (*)(Display*);
  using IOErrorExitHandler = void (*)(Display*, void*);
  auto setHandler = reinterpret_cast<IOErrorHandler (*)(IOErrorHandler)>(::dlsym(xlib, "XSetIOErrorHandler"));
  auto setExitHandler =
      reinterpret_cast<void (*)(Display*, IOErrorExitHandler, void*)>(::dlsym(xlib, "XSetIOErrorExitHandler"));
  if (setHandler != nullptr && setExitHandler != nullptr) {
    setHandler(onXlibIOError);
    setExitHandler(x11->display(), onXlibIOErrorExit, nullptr);
  } else {
    entryLog().error("Xlib's I/O error handlers not replaced");
  }
  ::dlclose(xlib);
}

// ---- The application on Qt ------------------------------------------------

class QtDelegatePlatform final : public DelegatePlatform {
 public:
  RiduveOnboardingDelegate* delegate = nullptr;

  std::size_t runAlert(const DelegateAlert& alert) override {
    if (displayGone_) {
      entryLog().error("not shown without a display: %s", alert.message.c_str());
      return 0;
    }
    QMessageBox box;
    box.setText(QString::fromStdString(alert.message));
    box.setInformativeText(QString::fromStdString(alert.informative));
    std::vector<QAbstractButton*> buttons;
    for (std::size_t index = 0; index < alert.buttons.size(); ++index) {
      const QMessageBox::ButtonRole role = alert.destructive == index ? QMessageBox::DestructiveRole
                                           : index == 0             ? QMessageBox::AcceptRole
                                                                    : QMessageBox::ActionRole;
      buttons.push_back(box.addButton(QString::fromStdString(alert.buttons[index]), role));
    }
    if (!buttons.empty()) box.setDefaultButton(static_cast<QPushButton*>(buttons.front()));
    box.exec();
    for (std::size_t index = 0; index < buttons.size(); ++index) {
      if (box.clickedButton() == buttons[index]) return index;
    }
    return 0;
  }
  void requestTermination() override {
    mainActor::post([this] {
      if (delegate == nullptr || finished_) return;
      if (delegate->applicationShouldTerminate() == RiduveOnboardingDelegate::TerminateReply::now) finish();
    });
  }
  void replyToTermination(bool terminate) override {
    if (terminate) return finish();
    refused_ = displayGone_;
    answered_ = false;
  }
  void activate() override {}

  // The quit path with the display gone: the same question and quit task,
  // their jobs run by hand; alerts are not shown. True once the quit ran to
  // its end, false when it failed or stalled.
  bool quitWithoutDisplay(ProgramMainActor& actor) {
    displayGone_ = true;
    const bool settled = actor.runJobsUntil(
        [this] {
          if (finished_ || refused_ || delegate == nullptr) return true;
          // A quit or an update step already under way refuses until it ends
          // and replies itself; asking again after each job costs nothing.
          if (!answered_) {
            switch (delegate->applicationShouldTerminate()) {
              case RiduveOnboardingDelegate::TerminateReply::now:
                finish();
                break;
              case RiduveOnboardingDelegate::TerminateReply::later:
                answered_ = true;
                break;
              case RiduveOnboardingDelegate::TerminateReply::cancel:
                break;
            }
          }
          return finished_;
        },
        kQuitPatience);
    return settled && finished_;
  }
  void setSettingsSection(const std::string& page) override {
    if (writeSection) writeSection(page);
  }
  // Keeps the selected settings page.
  std::function<void(const std::string&)> writeSection;

 private:
  void finish() {
    if (std::exchange(finished_, true)) return;
    delegate->applicationWillTerminate();
    QCoreApplication::exit(0);
  }
  // How long the quit may post nothing before it counts as stalled.
  static constexpr std::chrono::seconds kQuitPatience{120};

  bool finished_ = false;
  bool displayGone_ = false;
  bool answered_ = false;
  bool refused_ = false;
};

// The login item: the autostart entry of this program.
class ProgramLoginItem final : public LoginItemService {
 public:
  ProgramLoginItem() {
    std::shared_ptr<const Bundle> bundle = Bundle::main();
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::optional<std::string> identifier = bundle->identifier();
    if (identifier && !error) {
      if (std::optional<std::filesystem::path> entry = AutostartLoginItem::entryFor(*identifier)) {
        item_.emplace(*entry, self, NativeRun().displayName());
      }
    }
  }
  LoginItemStatus status() const override { return item_ ? item_->status() : LoginItemStatus::notFound; }
  void registerItem() override {
    if (!item_) throw std::system_error(ENOENT, std::generic_category(), "autostart entry");
    item_->registerItem();
  }
  void unregisterItem() override {
    if (item_) item_->unregisterItem();
  }

 private:
  std::optional<AutostartLoginItem> item_;
};

// The daemon of this program's flavour lives in "fs" beside it when the
// build put one there; otherwise the mount manager's default.
FSKitMount::Configuration mountConfiguration() {
  FSKitMount::Configuration configuration;
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && std::filesystem::exists(self.parent_path() / "fs" / "riduve-fs", error)) {
    configuration.daemon = self.parent_path() / "fs" / "riduve-fs";
  }
  return configuration;
}

// Holds the container's instance lock for the process; false when another
// instance holds it.
bool becomeTheInstance(const std::filesystem::path& container, posix::FileDescriptor& held) {
  const std::filesystem::path path = container / std::string(kInstanceLockName);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return true;  // no lock to share: run alone
  held = posix::FileDescriptor(fd);
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

int runRecovery(QApplication& application, NativeReplacementAccess access) {
  std::unique_ptr<RiduveUpdater> updates = RiduveUpdateRecoveryDelegate::makeUpdater(access);
  RiduveUpdateRecoveryDelegate delegate(std::move(access), std::move(updates));
  // The launch may still be in its alert when a quit is allowed: ending
  // every running loop covers that, and the main loop is then not entered.
  bool quitting = false;
  delegate.terminate = [&quitting] {
    quitting = true;
    QCoreApplication::exit(0);
  };
  // A signal or the session's end asks what "Quit Riduve" asks; nothing
  // else would end a recovery run, which shows no window once its alert is
  // gone.
  const std::unique_ptr<QObject> termination = onTerminationRequest(application, [&delegate] {
    if (delegate.applicationShouldTerminate() == RiduveUpdateRecoveryDelegate::TerminateReply::now) {
      delegate.terminate();
    } else {
      entryLog().notice("an update below the required build is being installed: not quitting");
    }
  });
  delegate.applicationDidFinishLaunching();
  if (!quitting) application.exec();
  return 0;
}

// The preferences of this program's bundle; in the container without a
// configuration folder.
std::filesystem::path preferencesFile(const std::filesystem::path& container) {
  if (const std::optional<std::string> identifier = Bundle::main()->identifier()) {
    if (std::optional<std::filesystem::path> file = Preferences::defaultFile(*identifier)) return *file;
  }
  return container / "preferences.json";
}

int runNormal(QApplication& application, ProgramMainActor& actor, NativeReplacementAccess& access,
              const std::filesystem::path& container, std::vector<std::string> arguments) {
  const std::string identifier = Bundle::main()->identifier().value_or("");
  const bool isDevelopment = identifier == kDevelopmentIdentifier;
  QtDelegatePlatform platform;
  ReplacementLockPort lock(access);
  ProgramLoginItem loginItems;
  Preferences defaults(preferencesFile(container));
  PasskeySheetDialog passkeySheet;
  std::unique_ptr<RiduvePasskeySheets> passkeys = makeApplicationPasskeySheets(isDevelopment, passkeySheet);
  auto installation = std::make_shared<ApplicationInstallation>(mountConfiguration());

  // The windows and the status item reach the delegate made below.
  RiduveOnboardingDelegate* self = nullptr;
  auto later = [&self](void (RiduveOnboardingDelegate::*action)()) {
    return [&self, action] {
      if (self != nullptr) (self->*action)();
    };
  };
  const WindowKeys keys{later(&RiduveOnboardingDelegate::showSettingsWindow),
                        [&platform] { platform.requestTermination(); }};
  ApplicationNotifications notifications(defaults, Clock::system(),
                                         later(&RiduveOnboardingDelegate::openStorageSettings));

  DelegateParts parts;
  parts.arguments = std::move(arguments);
  parts.currentInstallation = [installation] { return installation->run.currentInstallation(); };
  parts.installationMarker = [installation] { return installation->run.installationMarker(); };
  parts.openSetup = openApplicationSetup(installation, defaults, passkeys.get());
  parts.openVolume = [installation](const Uuid& id) { return std::make_shared<MountVolume>(installation, id); };
  parts.makeUpdater = [](std::function<bool()> canCheck) {
    return std::make_unique<RiduveUpdater>(std::nullopt, std::move(canCheck));
  };
  // Coming back to the application and waking the machine: the setup
  // retries a refused connection, the storage model refreshes, the
  // over-limit notices read the timeline again.
  ApplicationEvents events;
  parts.activation = [&events](std::function<void()> handler) { return events.observeActivation(std::move(handler)); };
  parts.wake = [&events](std::function<void()> handler) { return events.observeWake(std::move(handler)); };
  parts.makeStorage = [installation, activation = parts.activation, wake = parts.wake](
                          const Uuid& id, std::optional<std::filesystem::path> root, bool paused) {
    return makeApplicationStorage(installation, id, std::move(root), paused, activation, wake);
  };
  parts.makeStatus = [&self, &platform, keys, isDevelopment, later]() -> std::unique_ptr<DelegateStatus> {
    AccountSetup* setup = self != nullptr && self->setup() != nullptr ? self->setup()->account() : nullptr;
    if (setup == nullptr) return nullptr;
    RiduveStatusController::Actions actions;
    actions.openSetup = later(&RiduveOnboardingDelegate::showSetupWindow);
    actions.openSettings = later(&RiduveOnboardingDelegate::showSettingsWindow);
    actions.openFinder = later(&RiduveOnboardingDelegate::openFinder);
    actions.addStorage = later(&RiduveOnboardingDelegate::openStorageSettings);
    actions.quit = [&platform] { platform.requestTermination(); };
    actions.signOut = later(&RiduveOnboardingDelegate::beginSignOut);
    return std::make_unique<ApplicationStatus>(*setup, std::move(actions), keys,
                                               ApplicationStatus::Options{isDevelopment, true});
  };
  parts.makeSetupWindow = [&self, keys, later]() -> std::unique_ptr<DelegateWindow> {
    AccountSetup* setup = self != nullptr && self->setup() != nullptr ? self->setup()->account() : nullptr;
    if (setup == nullptr) return nullptr;
    SetupWindowHost host;
    host.openSettings = openLoginItemsFolder;
    host.openFinder = later(&RiduveOnboardingDelegate::openFinder);
    host.finish = [&self] { return self != nullptr && self->finishSetup(); };
    host.closeWindow = later(&RiduveOnboardingDelegate::closeSetupWindow);
    host.openProviderSettings = [] { showFileSystemExtensionSettings(); };
    host.analyticsPreference = RiduveAnalyticsRecorder::sharedPreference();
    host.analyticsSupported = host.analyticsPreference.has_value();
    host.usesLocalService = setup->environment() != NativeServiceEnvironment::production;
    host.displayName = NativeRun().displayName();
    return std::make_unique<ApplicationSetupWindow>(*setup, std::move(host), keys);
  };
  parts.makeSettingsWindow = [&self, &platform, &loginItems, &defaults, &passkeys, keys, isDevelopment, identifier,
                              later]() -> std::unique_ptr<DelegateWindow> {
    if (self == nullptr || self->setup() == nullptr || self->model() == nullptr) return nullptr;
    ApplicationSettingsWindow::Parts window;
    window.setup = self->setup()->account();
    window.model = self->model()->model();
    if (window.setup == nullptr || window.model == nullptr) return nullptr;
    window.startup = &self->startup();
    window.loginItems = &loginItems;
    window.updates = self->updates();
    window.defaults = &defaults;
    window.passkeys = passkeys.get();
    window.isDevelopment = isDevelopment;
    window.bundleIdentifier = identifier;
    window.quit = [&platform] { platform.requestTermination(); };
    window.signOut = later(&RiduveOnboardingDelegate::beginSignOut);
    window.recoverAccount = later(&RiduveOnboardingDelegate::recoverAccount);
    window.leaveAccount = later(&RiduveOnboardingDelegate::leaveAccount);
    return std::make_unique<ApplicationSettingsWindow>(std::move(window), keys);
  };
  parts.overLimitUpdate = [&notifications](const RiduveStorageObservation& observation) {
    notifications.update(observation);
  };
  parts.overLimitClear = [&notifications] { notifications.clear(); };
  platform.writeSection = [&defaults](const std::string& page) {
    try {
      defaults.set(kSettingsSectionKey, page);
    } catch (const std::exception& failure) {
      entryLog().error("settings page not kept: %s", failure.what());
    }
  };

  RiduveOnboardingDelegate delegate(lock, platform, loginItems, std::move(parts));
  platform.delegate = &delegate;
  self = &delegate;
  delegate.recordLaunchReason(launchReasonFrom(std::getenv("RIDUVE_LAUNCH_REASON")));

  const std::unique_ptr<QObject> termination =
      onTerminationRequest(application, [&platform] { platform.requestTermination(); });

  const NoticeCentre notices = NoticeCentre::inContainer(container);
  std::optional<NoticeWatch> reopen;
  std::optional<NoticeWatch> manualUpdate;
  try {
    reopen.emplace(notices, kReopenNotice, [&delegate](std::string) {
      mainActor::post([&delegate] { delegate.applicationShouldHandleReopen(); });
    });
    if (Bundle::main()->identifier() == kDevelopmentIdentifier) {
      manualUpdate.emplace(notices, std::string(kDevelopmentIdentifier) + ".quit-for-manual-update",
                           [&delegate](std::string) {
                             mainActor::post([&delegate] { delegate.requestedManualUpdate(); });
                           });
    }
  } catch (const std::exception& failure) {
    entryLog().error("notices not watched: %s", failure.what());
  }

  std::function<void(const std::string&)> quitWithoutDisplay = [&platform, &actor](const std::string& why) {
    entryLog().error("the display is gone (%s): quitting", why.c_str());
    if (!platform.quitWithoutDisplay(actor)) entryLog().error("the quit did not finish without the display");
    std::fflush(nullptr);
    std::_Exit(kDisplayLostStatus);
  };
  onDisplayLost = &quitWithoutDisplay;

  delegate.applicationDidFinishLaunching();
  application.exec();
  onDisplayLost = nullptr;
  reopen.reset();
  manualUpdate.reset();
  platform.delegate = nullptr;
  self = nullptr;
  return 0;
}

}  // namespace

int riduveMain(int argc, char** argv) {
  // The arguments as given, before Qt takes its own options out.
  std::vector<std::string> arguments(argv, argv + argc);
  std::filesystem::path container;
  std::optional<NativeReplacementAccess> access;
  try {
    container = NativeRun().groupContainer();
    access.emplace(container, true);
  } catch (...) {
    return 0;
  }
  posix::FileDescriptor instance;
  if (!access->recoveryTargetBuild() && !becomeTheInstance(container, instance)) {
    NoticeCentre::inContainer(container).post(kReopenNotice);
    return 0;
  }
  if (!catchTerminationSignals()) entryLog().error("termination signals not caught");

  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  if (qtMessages == nullptr) qtMessages = qInstallMessageHandler(watchQtMessages);
  catchXlibIOErrors();
  int status = 0;
  {
    ProgramMainActor actor;
    if (access->recoveryTargetBuild()) {
      status = runRecovery(application, std::move(*access));
    } else {
      status = runNormal(application, actor, *access, container, std::move(arguments));
    }
  }
  return status;
}

}  // namespace riduve

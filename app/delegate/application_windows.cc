/*
 * Builds the desktop side of the application: the status item, the setup and settings windows, the
 * sidebar agent dialog and the over-limit notifications. The window constructors bind models and
 * closures into a view, then install the shared shortcuts with addWindowKeys. The settings
 * constructor does most of the wiring, filling one configuration with factories and callbacks
 * before the window is made from it. Those closures refer to the setup model, the preferences and
 * the clock without owning them, so these must outlive the window, while the storage model is held
 * here. Member order and the destructors keep views from outliving what they observe.
 */
#include "app/delegate/application_windows.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <QDesktopServices>
#include <QKeySequence>
#include <QProcess>
#include <QShortcut>
#include <QUrl>
#include <QWidget>

#include "app/delegate/application_wiring.h"
#include "app/passkeys/section/passkeys_section.h"
#include "app/settings/settings_bindings.h"
#include "app/settings/settings_navigation.h"
#include "app/shell/analytics_controls.h"
#include "app/shell/app_version.h"
#include "app/shell/shared_views.h"
#include "app/status/dialog/sidebar_agent_dialog.h"
#include "app/status/formatting.h"
#include "app/status/sidebar_agent_process.h"
#include "platform/log/log.h"
#include "platform/runtime/main_actor.h"
#include "shared/foundation/analytics.h"

namespace riduve {
namespace {

const Logger& windowsLog() {
  static const Logger log("app.riduve.Riduve", "windows");
  return log;
}

// The program's own folder, where the build puts its companions.
std::filesystem::path programFolder() {
  // The error_code overload reports failure without throwing, and a failed read gives an empty
  // path. Callers must test for that before joining names to it.
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path();
}

// The sidebar agent's program: beside this one, in "finder" beside it (an
// installation, where it has a folder of its own for its manifest) or where
// the build tree puts it; else found on the PATH.
std::filesystem::path sidebarAgentProgram() {
  std::error_code error;
  const std::filesystem::path folder = programFolder();
  // The candidates are tried in order. With the program at /b/app/shell/riduve they are
  // /b/app/shell/riduve-sidebar, /b/app/shell/finder/riduve-sidebar and
  // /b/finder/agent/riduve-sidebar.
  for (const std::filesystem::path& candidate :
       {folder / "riduve-sidebar", folder / "finder" / "riduve-sidebar",
        folder.parent_path().parent_path() / "finder" / "agent" / "riduve-sidebar"}) {
    // With an empty folder the candidates would be relative and could match a file under the
    // current working directory, so the folder is tested first. A lookup error counts as "not a
    // regular file" and the search goes on.
    if (!folder.empty() && std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  // The bare name is a relative path, which is how showSidebarAgentDialog tells a PATH lookup from
  // a program found on disk.
  return "riduve-sidebar";
}

// Resolves the program once, so that the autostart entry's text and the start or stop helper name
// the same file for the whole life of the dialog.
void showSidebarAgentDialog(const std::string& bundleIdentifier) {
  const std::filesystem::path program = sidebarAgentProgram();
  RiduveSidebarAgentDialog::Configuration configuration;
  configuration.entryName = sidebarAgentEntryName(bundleIdentifier);
  configuration.entryText = sidebarAgentEntryText(program);
  configuration.runHelper = [program](bool run) {
    // Starting one now spares the wait for the next login; switched off, the
    // running agent ends now rather than with the session. Off the main
    // thread: an agent may take a few seconds to end.
    if (!program.is_absolute()) {
      // A bare name is left to QProcess to find on the PATH. With `run` false the condition stops
      // at its first half and nothing is started.
      if (run && !QProcess::startDetached(QString::fromStdString(program.string()), {})) {
        windowsLog().error("the sidebar agent did not start");
      }
      return;
    }
    // Both closures capture by value, because the work can still be running after the dialog has
    // closed and this function's locals are gone.
    runOnWorker(
        [program, run] {
          // A stop that did not succeed comes back as false and is logged here, since
          // Outcome<void> has no value to carry it. The completion below logs the failures that
          // make the outcome not ok.
          if (run) {
            startSidebarAgent(program);
          } else if (!stopSidebarAgents(program)) {
            windowsLog().error("the sidebar agent is still running");
          }
        },
        [run](Outcome<void> outcome) {
          if (outcome.ok()) return;
          windowsLog().error(run ? "the sidebar agent did not start" : "the sidebar agent did not stop");
        });
  };
  RiduveSidebarAgentDialog dialog(std::move(configuration));
  // Blocks in the dialog's own event loop until it closes, which is why the dialog can live on the
  // stack.
  dialog.exec();
}

}  // namespace

// Makes three shortcuts as children of the window, so they are deleted with it and their
// references to it cannot dangle. The closures in `keys` are copied, and the struct itself may be
// a temporary.
void addWindowKeys(QWidget& window, const WindowKeys& keys) {
  auto add = [&window](const QKeySequence& sequence, std::function<void()> action) {
    auto* shortcut = new QShortcut(sequence, &window);
    // The shortcut fires while its own window is the active one. Several windows can therefore
    // carry the same sequences without their becoming ambiguous.
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, &window, [action = std::move(action)] {
      // Calling an empty std::function throws, so an action left unset makes the key do nothing.
      if (action) action();
    });
  };
  add(QKeySequence(Qt::CTRL | Qt::Key_Comma), keys.openSettings);
  add(QKeySequence(Qt::CTRL | Qt::Key_Q), keys.quit);
  add(QKeySequence(Qt::CTRL | Qt::Key_W), [&window] { window.close(); });
}

// Follows the XDG rule that a relative XDG_CONFIG_HOME is ignored. With XDG_CONFIG_HOME=conf and
// HOME=/home/u the folder is /home/u/.config/autostart; if neither value is absolute, the function
// logs and opens nothing.
void openLoginItemsFolder() {
  std::filesystem::path folder;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    folder = std::filesystem::path(config) / "autostart";
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    folder = std::filesystem::path(home) / ".config" / "autostart";
  } else {
    return windowsLog().error("no autostart folder to open");
  }
  // The result tells whether xdg-open was launched, not whether it managed to show the folder.
  if (!QProcess::startDetached("xdg-open", {QString::fromStdString(folder.string())})) {
    windowsLog().error("xdg-open did not start");
  }
}

// ---- The status item ------------------------------------------------------

ApplicationStatus::ApplicationStatus(AccountSetup& setup, RiduveStatusController::Actions actions,
                                     const WindowKeys& keys, Options options)
    // The development build's service runs on this computer, so whether the
    // desktop reaches a network says nothing of whether it reaches the service.
    : item_({options.isDevelopment, nullptr, options.useTray, !options.isDevelopment}), view_(setup) {
  RiduveStatusController::Environment environment;
  item_.configure(environment);
  // Set after configure, so this closure is the one the controller receives, and before the
  // environment is moved away on the next line.
  environment.enableProvider = [] { showFileSystemExtensionSettings(); };
  controller_ = std::make_unique<RiduveStatusController>(view_, std::move(actions), std::move(environment));
  // The controller has to exist before the item is connected to it; it is built over view_, which
  // adapts the setup model.
  item_.connect(*controller_);
  // Without a tray the popup is an ordinary window and needs the window keys. With a tray, or with
  // no popup, none are added.
  if (!item_.hasTray() && item_.popup() != nullptr) addWindowKeys(*item_.popup(), keys);
}

// Members are destroyed in reverse order of declaration, controller_ first and item_ last. Closing
// the popup in the body means it happens while the controller it reports to still exists.
ApplicationStatus::~ApplicationStatus() {
  // The popup reports to the controller: the item goes first.
  if (item_.popup() != nullptr) item_.popup()->close();
}

void ApplicationStatus::closeMenu() {
  if (item_.popup() != nullptr) item_.popup()->close();
}

// ---- The setup window -----------------------------------------------------

ApplicationSetupWindow::ApplicationSetupWindow(AccountSetup& setup, SetupWindowHost host, const WindowKeys& keys)
    : model_(setup), view_(std::make_unique<AccountSetupView>(model_, std::move(host))) {
  view_->setWindowTitle("Riduve");
  addWindowKeys(*view_, keys);
}

// view_ is declared after model_ and so is destroyed before it, which the view needs because it
// was built over that model.
ApplicationSetupWindow::~ApplicationSetupWindow() = default;

// Raising and activating also bring forward a window that is already open behind others.
void ApplicationSetupWindow::show() {
  view_->show();
  view_->raise();
  view_->activateWindow();
}

void ApplicationSetupWindow::close() { view_->close(); }

// ---- The settings window --------------------------------------------------

ApplicationSettingsWindow::ApplicationSettingsWindow(Parts parts, const WindowKeys& keys)
    : model_(parts.model), account_(*parts.setup) {
  // The closures below capture these references by reference, which binds them to the objects
  // themselves and not to the local names, so they stay valid after the constructor returns. The
  // pointers to setup and defaults are dereferenced unchecked and must not be null.
  AccountSetup& setup = *parts.setup;
  StorageModel& model = *model_;
  Preferences& defaults = *parts.defaults;
  const Clock& clock = parts.clock != nullptr ? *parts.clock : Clock::system();
  RiduveSettingsConfiguration configuration;
  configuration.model = model_.get();
  configuration.account = &account_;
  configuration.startup = parts.startup;
  // The status is asked for at each call, so a change made outside the application can be seen.
  configuration.readStartupStatus = [items = parts.loginItems] { return items->status(); };
  configuration.updates = parts.updates;
  configuration.makeUsageControls = [](std::function<void(bool)> attention) -> QWidget* {
    return new RiduveAnalyticsControls(false, RiduveAnalyticsRecorder::sharedPreference(),
                                       RiduveAnalyticsRecorder::isProductionBuild(), std::move(attention),
                                       RiduveAnalyticsRecorder::shared());
  };
  // These are factories, not objects: a redemption, resize or deletion is made when the window
  // calls for one, over the models captured here.
  configuration.makeRedemption = [&setup, &model, &clock] { return makeRedemption(setup, model, clock); };
  configuration.makeResize = [&setup, &model, &clock] { return makeResize(setup, model, clock); };
  // `passkeys` may be null and is handed on as it is. The last closure passed to makeDeletion
  // clears the passkey activity shown by the setup model.
  configuration.makeDeletion = [&setup, &model, passkeys = parts.passkeys, leave = parts.leaveAccount] {
    return makeDeletion(setup, model, passkeys, setup.wordList(), leave,
                        [&setup] { setup.setPasskeyActivity(std::nullopt); });
  };
  configuration.makePasskeysSection = [&setup, &defaults]() -> QWidget* {
    return RiduvePasskeysSection::forSetup(setup, defaults, [](double seconds) {
      return formatAbbreviatedDate(seconds);
    });
  };
  // Reads the key that writePage stores.
  configuration.readPage = [&defaults] { return defaults.string(kSettingsSectionKey).value_or(""); };
  configuration.writePage = [&defaults](const std::string& page) {
    // A preference that cannot be written costs just the remembered page. The exception is logged
    // here and does not escape into the window that made the call.
    try {
      defaults.set(kSettingsSectionKey, page);
    } catch (const std::exception& failure) {
      windowsLog().error("settings page not kept: %s", failure.what());
    }
  };
  configuration.quit = std::move(parts.quit);
  configuration.signOut = std::move(parts.signOut);
  configuration.recoverAccount = std::move(parts.recoverAccount);
  configuration.openLoginItems = openLoginItemsFolder;
  // The identifier is copied into the closure, as `parts` is gone once the constructor returns.
  configuration.showFinderExtensions = [identifier = parts.bundleIdentifier] { showSidebarAgentDialog(identifier); };
  configuration.showFileSystemSettings = [] { showFileSystemExtensionSettings(); };
  configuration.version = riduveAppVersion();
  configuration.build = riduveAppBuild();
  configuration.development = parts.isDevelopment;
  // Comes after all the fields are filled, because the configuration is moved into the window
  // here.
  window_ = std::make_unique<RiduveSettingsWindow>(std::move(configuration));
  window_->setWindowTitle("Riduve Settings");
  addWindowKeys(*window_, keys);
}

// Resetting in the body puts the window's end before that of account_ and model_, however the
// members are ordered.
ApplicationSettingsWindow::~ApplicationSettingsWindow() {
  // The window's sections hold the models' observations.
  window_.reset();
}

void ApplicationSettingsWindow::show() {
  // The page is chosen before the window is shown, so the previous one does not appear first.
  window_->showKeptPage();
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void ApplicationSettingsWindow::close() { window_->close(); }

// ---- Notifications --------------------------------------------------------

ApplicationNotifications::ApplicationNotifications(Preferences& defaults, Clock& clock, std::function<void()> open)
    : desktop_("Riduve"), centre_(desktop_, defaults, clock), notifier_(centre_, defaults, clock) {
  notifier_.open = std::move(open);
  // The closure captures `this`, so the object must stay at one address while desktop_ can call
  // it. A click travels from desktop_ to notifier_, which holds the `open` action set above.
  desktop_.activated = [this] { notifier_.activated(); };
}

}  // namespace riduve

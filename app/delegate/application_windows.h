// The real status item, setup window and settings window behind the
// delegate's interfaces, and the over-limit notifications of a running
// application. The program entry makes them through the delegate's
// factories; each reaches the delegate and the platform only through the
// closures it is given. Main actor, after the QApplication exists.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/delegate/delegate_ports.h"
#include "app/onboarding/window/account_setup_view.h"
#include "app/passkeys/passkey_ceremony.h"
#include "app/settings/settings_account.h"
#include "app/settings/window/settings_window.h"
#include "app/shell/login_startup.h"
#include "app/status/menu/over_limit_notifier.h"
#include "app/status/menu/status_controller.h"
#include "app/status/tray/desktop_notifications.h"
#include "app/status/tray/status_item.h"
#include "platform/preferences/preferences.h"
#include "platform/runtime/clock.h"

class QWidget;

namespace riduve {

class RiduveUpdater;

// What every window of the application does with its keys, there being no
// menu bar: Ctrl+, opens the settings, Ctrl+Q quits through the quit path
// and Ctrl+W closes the window. The edit keys are the text fields' own.
struct WindowKeys {
  std::function<void()> openSettings;
  std::function<void()> quit;
};
void addWindowKeys(QWidget& window, const WindowKeys& keys);

// The status item with its popup and controller over the setup model.
class ApplicationStatus final : public DelegateStatus {
 public:
  struct Options {
    bool isDevelopment = false;
    bool useTray = true;
  };

  // `setup` outlives the item.
  ApplicationStatus(AccountSetup& setup, RiduveStatusController::Actions actions, const WindowKeys& keys,
                    Options options);
  ~ApplicationStatus() override;

  void attach(DelegateStorage& storage) override { controller_->attach(storage.model()); }
  void detachModel() override { controller_->detachModel(); }
  // Beside the tray icon, or as a window where there is no tray.
  void openMenu() override { item_.showPopup(); }
  void closeMenu() override;
  bool hasTray() const override { return item_.hasTray(); }

  RiduveStatusItem& item() { return item_; }
  RiduveStatusController& controller() { return *controller_; }

 private:
  RiduveStatusItem item_;
  AccountSetupStatus view_;
  std::unique_ptr<RiduveStatusController> controller_;
};

// The setup window over the setup model.
class ApplicationSetupWindow final : public DelegateWindow {
 public:
  // `setup` outlives the window.
  ApplicationSetupWindow(AccountSetup& setup, SetupWindowHost host, const WindowKeys& keys);
  ~ApplicationSetupWindow() override;

  void show() override;
  void close() override;
  AccountSetupView& view() { return *view_; }

 private:
  AccountSetupWindowModel model_;
  std::unique_ptr<AccountSetupView> view_;
};

// The settings window over the setup model and the connected storage
// model, which it keeps alive while it lives.
class ApplicationSettingsWindow final : public DelegateWindow {
 public:
  // What the window asks of the application beyond the models.
  struct Parts {
    AccountSetup* setup = nullptr;             // required, outlives the window
    std::shared_ptr<StorageModel> model;       // required
    LoginStartup* startup = nullptr;           // required, outlives the window
    LoginItemService* loginItems = nullptr;    // required, outlives the window
    RiduveUpdater* updates = nullptr;          // none: no updates section
    Preferences* defaults = nullptr;           // required, outlives the window
    NativePasskeyCeremony* passkeys = nullptr;  // none: no passkeys on this computer
    const Clock* clock = nullptr;              // null: the system's
    bool isDevelopment = false;
    std::string bundleIdentifier;
    std::function<void()> quit;
    std::function<void()> signOut;
    std::function<void()> recoverAccount;
    std::function<void()> leaveAccount;
  };

  ApplicationSettingsWindow(Parts parts, const WindowKeys& keys);
  ~ApplicationSettingsWindow() override;

  void show() override;
  void close() override;
  RiduveSettingsWindow& window() { return *window_; }

 private:
  std::shared_ptr<StorageModel> model_;
  SetupSettingsAccount account_;
  std::unique_ptr<RiduveSettingsWindow> window_;
};

// Opens the user's autostart folder, where the login items are.
void openLoginItemsFolder();

// The over-limit notifications on the desktop's notification server, with
// their records in `defaults`. A click on one runs `open`.
class ApplicationNotifications {
 public:
  // `defaults` and `clock` outlive the notifications.
  ApplicationNotifications(Preferences& defaults, Clock& clock, std::function<void()> open);

  void update(const RiduveStorageObservation& observation) { notifier_.update(observation); }
  void clear() { notifier_.clear(); }

 private:
  RiduveDesktopNotifications desktop_;
  RiduveLocalNotifications centre_;
  RiduveOverLimitNotifier notifier_;
};

}  // namespace riduve

// The setup window's content: the sidebar with the steps of the current
// flow, and the screen the setup model's fields call for. It observes the
// model and redraws on every change; every control calls an operation of
// the model, one of the host's closures, or changes the view's own alert
// state. It never touches stored records. Main actor only.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "app/onboarding/window/setup_screen_choice.h"
#include "app/onboarding/window/setup_window_model.h"
#include "shared/foundation/analytics.h"

class QMessageBox;
class QVBoxLayout;

namespace riduve {

class BackupConfirmationView;
class PasskeySetupView;
class PasskeyStateCard;
class RecoveryEntryView;
class SetupPasskeyCard;
class SetupScrollingScreen;
class SetupSidebarView;
class WelcomeView;

// What the application (or a test) hands the window.
struct SetupWindowHost {
  std::function<void()> openSettings;  // the login items settings
  std::function<void()> openFinder;    // shows the Riduve folder
  // Completes setup and closes the window; true when setup was completed.
  std::function<bool()> finish;
  std::function<void()> closeWindow;
  std::function<void()> openProviderSettings;  // how to make the file system usable
  std::optional<RiduveAnalyticsPreference> analyticsPreference;
  bool analyticsSupported = false;
  bool usesLocalService = false;
  // The application's display name, for the file-system screen.
  std::string displayName;

  // Platform services, replaced in tests. Empty: the platform's own.
  // Asks for a folder (directories only, one), then calls `done` with it
  // or with nothing when the person cancelled; may return before that.
  std::function<void(std::function<void(std::optional<std::filesystem::path>)> done)> chooseFolder;
  // Runs an alert modally; the alert's clicked button tells the answer.
  std::function<void(QMessageBox&)> runModal;
  // Shows these folders selected in the file manager.
  std::function<void(const std::vector<std::filesystem::path>&)> revealInFileManager;
  // Opens a web link (the voucher's follow link).
  std::function<void(const QString& url)> openLink;
};

class AccountSetupView : public QWidget {
 public:
  // `model` outlives the view.
  AccountSetupView(SetupWindowModel& model, SetupWindowHost host, QWidget* parent = nullptr);
  ~AccountSetupView() override;

  SetupWindowModel& model() { return model_; }
  SetupScreen screen() const { return screen_; }
  SetupSidebarView& sidebar() { return *sidebar_; }
  // The screen on show; null for the others.
  WelcomeView* welcome() const;
  BackupConfirmationView* backup() const;
  PasskeySetupView* passkeySetup() const;
  RecoveryEntryView* recovery() const;
  SetupPasskeyCard* passkeyCard() const;
  PasskeyStateCard* busyCard() const;
  SetupScrollingScreen* scrolling() const;

  // The retained folders the "Retained folder unavailable" alert names
  // while it is up.
  const std::vector<std::filesystem::path>& unavailableRetainedFolders() const { return unavailableRetainedFolders_; }

 protected:
  void showEvent(QShowEvent* event) override;
  // Return (and Enter) that no control took press the screen's default
  // button, when it is shown and enabled.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  friend class SetupScrollingScreen;

  void redraw();
  QWidget* makeScreen(SetupScreen screen);
  void placeScreen(QWidget* screen, bool centred);

  // Controls of the scrolling and busy screens.
  void showRetainedFiles();
  void chooseRetainedFolder();
  void confirmNoRetainedFolder();
  void confirmStartOver();
  void runModal(QMessageBox& box);

  SetupWindowModel& model_;
  SetupWindowHost host_;
  SetupSidebarView* sidebar_;
  QVBoxLayout* area_;
  QWidget* current_ = nullptr;
  QWidget* currentHolder_ = nullptr;
  SetupScreen screen_ = SetupScreen::welcome;
  bool built_ = false;
  std::vector<std::filesystem::path> unavailableRetainedFolders_;
  bool confirmingStartOver_ = false;
  Observation changes_;
  QMetaObject::Connection activation_;
};

}  // namespace riduve

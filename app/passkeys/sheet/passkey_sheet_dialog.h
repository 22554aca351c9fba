// The passkey "sheet": a small application-modal window shown while a
// passkey ceremony runs. It asks the user to touch the security key (or to
// confirm with the passkey), takes the key's PIN when the key wants one,
// and offers Cancel, which cancels the running ceremony.
//
// The window belongs to the main actor (the Qt GUI thread). The ceremony
// calls sheetOpened, sheetClosed and askPin on its own worker thread; they
// queue work on the window's thread and never touch a widget themselves. askPin blocks its worker
// until the user answers, cancels, or the ceremony is stopped.
//
// Made on the main actor before the ceremony starts, and kept until no
// ceremony can run any more (the application's lifetime).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/passkeys/passkey_sheets.h"
#include "app/passkeys/security_key_provider.h"

class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace riduve {

class PasskeySheetDialog final : public PasskeySheetPresenter, public SecurityKeyPinPrompt {
 public:
  explicit PasskeySheetDialog(QWidget* parent = nullptr);
  ~PasskeySheetDialog() override;
  PasskeySheetDialog(const PasskeySheetDialog&) = delete;
  PasskeySheetDialog& operator=(const PasskeySheetDialog&) = delete;

  // What Cancel (or closing the window) does: cancel the ceremony. Main
  // actor; set before the first ceremony.
  void setCancel(std::function<void()> cancel) { cancel_ = std::move(cancel); }

  void sheetOpened(bool securityKey) override;
  void sheetClosed() override;
  std::optional<std::string> askPin(bool again, std::stop_token stop) override;

  // The window and its parts, for tests. Main actor.
  QDialog& window() { return *window_; }
  QLabel& message() { return *message_; }
  QLineEdit& pinField() { return *pin_; }
  QPushButton& continueButton() { return *continue_; }
  QPushButton& cancelButton() { return *cancelButton_; }

 private:
  template <class Job>
  void onWindow(Job job);
  void showWaiting(bool securityKey);  // main actor
  void showPin(bool again);            // main actor
  void answerPin();                    // main actor: Continue
  void cancelled();                    // main actor: Cancel or the window closed

  std::unique_ptr<QDialog> window_;
  QLabel* message_ = nullptr;
  QLineEdit* pin_ = nullptr;
  QPushButton* continue_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  std::function<void()> cancel_;

  std::mutex mutex_;
  std::condition_variable_any answered_;
  bool asking_ = false;                      // a worker waits in askPin
  std::optional<std::optional<std::string>> answer_;  // set once the user answered
};

}  // namespace riduve

// The setup's passkey screens: step 1 creates a passkey in a passkey app
// or on a security key, step 2 names it and confirms it with a test
// unlock. A standing warning says what a synced passkey depends on. The
// view holds nothing but the name being typed, which goes to the model on
// every edit. Main actor only.
#pragma once

#include <functional>
#include <string>

#include <QWidget>

#include "app/onboarding/setup_fields.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace riduve {

class RiduveMessage;

class PasskeySetupView : public QWidget {
 public:
  struct Actions {
    std::function<void()> returnToWelcome;
    std::function<void()> replaceSetupPasskey;
    std::function<void()> usePhraseInstead;
    std::function<void()> createPasskey;
    std::function<void()> confirmPasskey;
    std::function<void(std::string)> setPasskeyName;  // every edit, as typed
  };

  explicit PasskeySetupView(Actions actions, QWidget* parent = nullptr);

  void draw(const AccountSetupFields& fields);

  QLabel& title() { return *title_; }
  QLabel& subtitle() { return *subtitle_; }
  QWidget& nameSection() { return *nameSection_; }
  QLineEdit& nameField() { return *name_; }
  QWidget& warning() { return *warning_; }
  RiduveMessage* message() const { return message_; }
  QPushButton& backButton() { return *back_; }
  QPushButton& anotherButton() { return *another_; }
  QPushButton& phraseButton() { return *phrase_; }
  // "Create passkey", "Continue" or "Confirm passkey": the default button.
  QPushButton& primaryButton() { return *primary_; }

 private:
  Actions actions_;
  bool created_ = false;
  QVBoxLayout* content_;
  QWidget* contentHolder_;
  QLabel* title_;
  QLabel* subtitle_;
  QWidget* nameSection_;
  QLineEdit* name_;
  QWidget* warning_;
  RiduveMessage* message_ = nullptr;
  QWidget* buttonRow_;
  QPushButton* back_;
  QPushButton* another_;
  QPushButton* phrase_;
  QPushButton* primary_;
};

}  // namespace riduve

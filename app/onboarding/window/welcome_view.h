// The setup window's first screen: what Riduve is, the voucher block, and
// the ways on (create, recover, sign in with a passkey). Main actor only.
#pragma once

#include <functional>
#include <string>

#include <QWidget>

#include "app/onboarding/setup_fields.h"
#include "app/onboarding/window/voucher_entry_view.h"
#include "shared/foundation/service_environment.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace riduve {

class RiduveBusySpinner;
class RiduveMessage;

class WelcomeView : public QWidget {
 public:
  struct Actions {
    VoucherEntryView::Actions voucher;
    std::function<void()> signInWithPasskey;  // empty: no passkey ceremony, no button
    std::function<void()> beginRecovery;
    std::function<void()> createAccount;
  };

  // In the localProof environment there is no voucher field.
  WelcomeView(NativeServiceEnvironment environment, Actions actions, QWidget* parent = nullptr);

  void draw(const AccountSetupFields& fields);

  VoucherEntryView* voucher() const { return voucher_; }
  QLabel& resumeNote() { return *resumeNote_; }
  QPushButton* passkeyButton() const { return passkey_; }
  QPushButton& recoverButton() { return *recover_; }
  QPushButton& continueButton() { return *continue_; }
  RiduveMessage* message() const { return message_; }

 private:
  const NativeServiceEnvironment environment_;
  Actions actions_;
  QVBoxLayout* column_;
  VoucherEntryView* voucher_ = nullptr;
  QLabel* resumeNote_;
  RiduveMessage* message_ = nullptr;
  QPushButton* passkey_ = nullptr;
  QPushButton* recover_;
  RiduveBusySpinner* spinner_;
  QPushButton* continue_;
};

}  // namespace riduve

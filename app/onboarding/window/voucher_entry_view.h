// The block of the start screens in which the user types the voucher code
// that pays for a new account's storage, with the storage policy under it.
// The field neither formats nor limits the text: every edit goes to the
// model as typed, and checking the code is the model's work when creation
// starts. Main actor only.
#pragma once

#include <functional>
#include <string>

#include <QWidget>

#include "app/onboarding/setup_fields.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace riduve {

// Where the follow link leads.
inline constexpr const char* kFollowLinkTarget = "https://riduve.invalid/follow";  // not user text

class VoucherEntryView : public QWidget {
 public:
  struct Actions {
    std::function<void(std::string)> setVoucherCode;  // every edit, as typed
    std::function<void()> openFollowLink;             // the follow link was clicked
  };

  explicit VoucherEntryView(Actions actions, QWidget* parent = nullptr);

  // Draws the model's voucher code and the line that depends on its state.
  void draw(const AccountSetupFields& fields);

  QLineEdit& codeField() { return *code_; }
  // The follow row (welcome only) and the recovery-needs-no-voucher line.
  QWidget& followRow() { return *followRow_; }
  QPushButton& followLink() { return *follow_; }
  QLabel& voucherNeededLine() { return *needed_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  Actions actions_;
  QLineEdit* code_;
  QWidget* followRow_;
  QPushButton* follow_;
  QLabel* needed_;
};

}  // namespace riduve

// The "Passkeys" section of the account settings: the account's passkeys
// with their rename and removal, whether the list is loading or failed,
// the one-passkey or security-key note, the date of the last passed
// paper-backup check on this computer, and the buttons that open the add
// and paper-backup sheet. It owns its model and draws only the model's
// properties; it opens the sheet, the rename dialog and the two removal
// confirmations while the model's `sheet`, `renaming`, `removing` and
// `lostRemoving` are set, and clears them when they close.
//
// The list is loaded when the section is first shown and again whenever
// the connected account changes; with no account connected nothing is
// asked and the loading row stays. Passkey names are user data, always
// shown as plain text. Main actor only.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <QWidget>

#include "app/passkeys/settings/passkey_settings.h"
#include "platform/crypto/secret.h"
#include "platform/preferences/preferences.h"
#include "platform/runtime/observable.h"

class QDialog;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QVBoxLayout;

namespace riduve {

class RiduvePasskeySheet;

class RiduvePasskeysSection final : public QWidget {
 public:
  static constexpr const char* kOnePasskeyNote =
      "One passkey is enough. A second keeps you covered if you lose access to this one.";
  static constexpr const char* kSecurityKeyNote =
      "This security key has no synced copy. If you lose it and every signed-in computer, your account can’t be "
      "recovered. Add another passkey or a paper backup.";
  static constexpr const char* kNoPasskeys = "No passkeys yet. A passkey brings your account back on a new computer.";

  // `defaults` (read for the security-key list) outlives the section.
  RiduvePasskeysSection(std::unique_ptr<RiduvePasskeys> passkeys, Preferences& defaults, QWidget* parent = nullptr);
  // The section of the settings window: its model over the application's
  // setup model, which (like `defaults`) outlives it; `date` formats dates
  // in the user's abbreviated style.
  static RiduvePasskeysSection* forSetup(AccountSetup& setup, Preferences& defaults, AbbreviatedDate date,
                                         QWidget* parent = nullptr);
  ~RiduvePasskeysSection() override;

  RiduvePasskeys& model() { return *passkeys_; }

  // Draws the model now (changes are otherwise drawn once control returns
  // to the event loop).
  void redraw();

  // What is drawn, for tests and accessibility checks.
  QPushButton* button(const QString& title) const;
  // The buttons of the row of `credential`: "Rename…" and "Remove…", or none
  // while the row works.
  QPushButton* rowButton(const crypto::Bytes& credential, const QString& title) const;
  // The texts of the section's labels in order, top to bottom.
  std::vector<QString> texts() const;
  RiduvePasskeySheet* sheet() const { return sheet_; }
  QDialog* renameDialog() const { return rename_; }
  QLineEdit* renameField() const { return renameField_; }
  QPushButton* renameButton() const { return renameButton_; }
  QMessageBox* removalAlert() const { return removal_; }
  QMessageBox* lostAlert() const { return lost_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void schedule();
  void rebuild();
  void present();
  void openSheet(RiduvePasskeys::Sheet kind);
  void runLoadTask();
  QLabel* addNote(QVBoxLayout& column, const QString& text);

  std::unique_ptr<PasskeyAccount> account_;  // the adapter forSetup made, outliving the model
  std::unique_ptr<RiduvePasskeys> passkeys_;
  Preferences& defaults_;
  QWidget* content_ = nullptr;
  std::vector<QPushButton*> buttons_;
  std::vector<std::pair<crypto::Bytes, QPushButton*>> rowButtons_;
  RiduvePasskeySheet* sheet_ = nullptr;
  QDialog* rename_ = nullptr;
  QLineEdit* renameField_ = nullptr;
  QPushButton* renameButton_ = nullptr;
  QLabel* renameMessage_ = nullptr;
  QMessageBox* removal_ = nullptr;
  QMessageBox* lost_ = nullptr;
  std::optional<std::optional<crypto::Bytes>> loadKey_;  // the account the last load task ran for
  bool scheduled_ = false;
  Observation modelChanges_;
  Observation accountChanges_;
};

}  // namespace riduve

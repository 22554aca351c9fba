// The account page's deletion section and its sheet. The section holds one
// row whose button opens the sheet; the sheet is a modal dialog that shows
// one step of the deletion model at a time and closes only when the model
// says so: Escape asks the model to cancel (which it refuses once the
// deletion runs) and the window's close button does nothing. Everything
// shown comes from the model and the account setup; every button calls the
// model. Main actor only.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QDialog>
#include <QGroupBox>

#include "app/onboarding/recovery_phrase_input.h"
#include "app/settings/account_deletion.h"
#include "app/settings/settings_account.h"

class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace riduve {

class RecoveryPhraseGrid;

class RiduveDeleteAccountSheet : public QDialog {
 public:
  RiduveDeleteAccountSheet(std::shared_ptr<RiduveAccountDeletion> deletion, RiduveSettingsAccount& account,
                           QWidget* parent = nullptr);

  // The button with this visible text on the current step, or null.
  QPushButton* buttonNamed(std::string_view text) const;
  QLineEdit* confirmationField() const { return typed_; }
  RecoveryPhraseGrid* grid() const { return grid_; }
  // What the step shows, as plain texts (headlines, details, lines).
  QStringList shownTexts() const;

  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // What decides the widgets of a step; the states within follow refresh().
  struct Screen {
    RiduveDeletionFlow::Step step;
    std::string keptText;
    bool facts;
    std::optional<NativePasskeyCard> card;
    bool phraseMode;
    bool offered;
    std::optional<std::string> message;
    bool operator==(const Screen&) const = default;
  };
  Screen screen() const;
  void rebuild();
  void refresh();
  void addCard(QVBoxLayout& layout, const NativePasskeyCard& card);
  QPushButton* addButton(QLayout& row, std::string_view title, std::function<void()> action, bool prominent = false);

  std::shared_ptr<RiduveAccountDeletion> deletion_;
  RiduveSettingsAccount& account_;
  std::vector<Observation> observations_;
  std::optional<Screen> shown_;
  QWidget* content_ = nullptr;
  QLineEdit* typed_ = nullptr;
  RecoveryPhraseGrid* grid_ = nullptr;
  RecoveryPhraseInput input_{12};
  std::vector<QPushButton*> buttons_;
  QPushButton* deleteButton_ = nullptr;
  QPushButton* passkeyButton_ = nullptr;
  QPushButton* wordsButton_ = nullptr;
};

class RiduveDeleteAccountSection : public QGroupBox {
 public:
  RiduveDeleteAccountSection(std::shared_ptr<RiduveAccountDeletion> deletion, RiduveSettingsAccount& account,
                             QWidget* parent = nullptr);

  QPushButton* deleteButton() const { return button_; }
  RiduveDeleteAccountSheet* sheet() const { return sheet_; }
  RiduveAccountDeletion& deletion() { return *deletion_; }

 private:
  void refresh();

  std::shared_ptr<RiduveAccountDeletion> deletion_;
  RiduveSettingsAccount& account_;
  QPushButton* button_;
  RiduveDeleteAccountSheet* sheet_;
  std::vector<Observation> observations_;
};

}  // namespace riduve

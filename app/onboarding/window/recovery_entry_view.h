// The screen on which the user regains an existing account with the
// twelve words of its recovery phrase. It tells whether the words form a
// valid phrase once all twelve fields hold something, and hands the
// normalised phrase to the model. The typed words live only here: they are
// dropped when the recovery starts, on "Back", and when the setup leaves
// the recovery screen. Main actor only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QWidget>

#include "app/onboarding/recovery_phrase_input.h"
#include "app/onboarding/setup_fields.h"
#include "shared/account/recovery_words.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace riduve {

class RecoveryPhraseGrid;
class RiduveMessage;

class RecoveryEntryView : public QWidget {
 public:
  struct Actions {
    std::function<void()> leaveRecovery;
    // Starts the recovery with a valid, normalised phrase; returns at once.
    std::function<void(std::string phrase)> recover;
    // Empty when passkeys cannot be used: the button is not shown.
    std::function<void()> signInWithPasskey;
  };

  // `words` is the sorted word list and outlives the view.
  RecoveryEntryView(const RecoveryWordList& words, Actions actions, QWidget* parent = nullptr);
  ~RecoveryEntryView() override;

  // Draws the model's busy flag and message; leaving the recovery state
  // drops the typed words.
  void draw(const AccountSetupFields& fields);

  RecoveryPhraseGrid& grid() { return *grid_; }
  const RecoveryPhraseInput& input() const { return *input_; }
  // The validity line, hidden while a field is blank.
  QLabel& validityLine() { return *validity_; }
  bool validityShowsError() const { return validityError_; }
  RiduveMessage* message() const { return message_; }
  QPushButton& backButton() { return *back_; }
  QPushButton* passkeyButton() const { return passkey_; }
  QPushButton& recoverButton() { return *recover_; }

  // "Recover account", or Return in the twelfth field: nothing for an
  // invalid phrase; otherwise the fields are emptied at once and the
  // recovery starts.
  void recoverAction();

 private:
  void inputChanged();

  const RecoveryWordList& words_;
  Actions actions_;
  std::unique_ptr<RecoveryPhraseInput> input_;
  QVBoxLayout* column_;
  RecoveryPhraseGrid* grid_;
  QWidget* validityRow_;  // the symbol and the line
  QLabel* validitySymbol_;
  QLabel* validity_;
  bool validityError_ = false;
  RiduveMessage* message_ = nullptr;
  QPushButton* back_;
  QPushButton* passkey_ = nullptr;
  QPushButton* recover_;
};

}  // namespace riduve

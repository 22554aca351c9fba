// The screen for the paper backup of a new account's recovery phrase. On
// the save step it shows the twelve words with a warning and leads to the
// check; on the verify step it asks three of them back, marks unknown and
// mismatching words, and lets the model create the account. Its own state
// is the three typed answers with the rows whose answer starts no list word
// (a RecoveryPhraseInput, wiped as it changes), and the focus. Main actor
// only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QWidget>

#include "app/onboarding/recovery_phrase_input.h"
#include "app/onboarding/setup_fields.h"
#include "shared/account/recovery_words.h"
#include "shared/foundation/service_environment.h"

class QLabel;
class QMessageBox;
class QPushButton;
class QVBoxLayout;

namespace riduve {

class RiduveMessage;
class WordField;

class BackupConfirmationView : public QWidget {
 public:
  struct Actions {
    std::function<void()> returnToWelcome;
    std::function<void()> replacePhrase;
    std::function<void()> beginBackupCheck;
    std::function<void()> showPhraseAgain;
    std::function<void(int position)> clearBackupMismatch;
    // Starts the check with the three answers; returns at once.
    std::function<void(std::vector<std::string> answers)> verifyBackup;
  };

  BackupConfirmationView(const RecoveryWordList& words, NativeServiceEnvironment environment, Actions actions,
                         QWidget* parent = nullptr);
  ~BackupConfirmationView() override;

  void draw(const AccountSetupFields& fields);

  // Save step.
  QWidget& savePage() { return *savePage_; }
  // The word cells' texts, empty unless twelve words are shown.
  std::vector<QString> shownWords() const;
  QPushButton& generateButton() { return *generate_; }
  QPushButton& backButton() { return *back_; }
  QPushButton& verifyButton() { return *verify_; }
  // The open "Generate a new recovery phrase?" dialog, or nullptr.
  QMessageBox* replaceDialog() const { return replaceDialog_; }

  // Verify step.
  QWidget& verifyPage() { return *verifyPage_; }
  WordField& answerField(int row) { return *rows_.at(static_cast<std::size_t>(row)).field; }
  // The row's error text, hidden while the row is valid.
  QLabel& answerError(int row) { return *rows_.at(static_cast<std::size_t>(row)).error; }
  const std::vector<std::string>& answers() const { return answers_.words; }
  QLabel& creationNote() { return *creationNote_; }
  QPushButton& backToPhraseButton() { return *backToPhrase_; }
  QPushButton& createButton() { return *create_; }
  RiduveMessage* message() const { return message_; }

 private:
  struct Row {
    QWidget* holder = nullptr;  // the field above its error text
    WordField* field = nullptr;
    QLabel* error = nullptr;
  };

  void buildSavePage();
  void buildVerifyPage();
  void clearAnswers();
  void writeAnswer(int row, const QString& text);
  void focusRow(int row);
  void verifyAction();
  void redrawRows();
  void showMessage(QVBoxLayout& column, RiduveMessage*& slot);

  const RecoveryWordList& words_;
  const NativeServiceEnvironment environment_;
  Actions actions_;
  AccountSetupFields shown_;
  RecoveryPhraseInput answers_;
  bool verifyPending_ = false;

  QVBoxLayout* saveColumn_ = nullptr;
  QWidget* savePage_ = nullptr;
  QWidget* wordGrid_ = nullptr;
  std::vector<QLabel*> wordCells_;
  QPushButton* generate_ = nullptr;
  QPushButton* back_ = nullptr;
  QPushButton* verify_ = nullptr;
  QMessageBox* replaceDialog_ = nullptr;
  RiduveMessage* saveMessage_ = nullptr;

  QVBoxLayout* verifyColumn_ = nullptr;
  QWidget* verifyPage_ = nullptr;
  std::vector<Row> rows_;
  QLabel* creationNote_ = nullptr;
  QPushButton* backToPhrase_ = nullptr;
  QPushButton* create_ = nullptr;
  RiduveMessage* message_ = nullptr;
};

}  // namespace riduve

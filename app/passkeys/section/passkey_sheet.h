// The sheet the Passkeys section opens: the add-a-passkey sheet (unlock,
// create, confirm, name) and the paper-backup sheet (unlock, the twelve
// words, the three-word check, or the whole typed phrase). It draws one
// screen at a time, chosen by PasskeySheetScreens from the model and the
// passkey activity, and keeps no state beyond focus and typed text: every
// button calls the model or assigns one of its properties.
//
// Every "Cancel", Escape and the window's close control cancel a running
// passkey request and close the sheet through the model (closeSheet()).
// The recovery words are drawn only here and in the word fields; nothing
// logs them. Main actor only; the model outlives the sheet.
#pragma once

#include <optional>
#include <vector>

#include <QDialog>
#include <QString>

#include "app/onboarding/recovery_phrase_input.h"
#include "app/passkeys/section/passkey_sheet_screens.h"
#include "app/passkeys/settings/passkey_settings.h"
#include "platform/runtime/observable.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace riduve {

class RecoveryPhraseGrid;
class WordField;

class RiduvePasskeySheet final : public QDialog {
 public:
  static constexpr int kWidth = 560;

  RiduvePasskeySheet(RiduvePasskeys& passkeys, RiduvePasskeys::Sheet kind, QWidget* parent = nullptr);
  ~RiduvePasskeySheet() override;

  RiduvePasskeys::Sheet kind() const { return kind_; }
  PasskeySheetScreens::Screen screen() const { return screen_; }

  // Draws the model now (changes are otherwise drawn once control returns
  // to the event loop).
  void redraw();

  // The current screen's parts, for tests and accessibility checks.
  QPushButton* button(const QString& title) const;
  QLabel* title() const { return title_; }
  QLabel* message() const { return message_; }
  QLineEdit* nameField() const { return nameField_; }
  RecoveryPhraseGrid* phraseGrid() const { return grid_; }
  const std::vector<WordField*>& checkFields() const { return checkFields_; }
  // The texts of the twelve word cells, in order.
  std::vector<QLabel*> wordCells() const { return wordCells_; }
  // The row of the word check with the keyboard focus.
  std::optional<int> focusedRow() const;

 protected:
  void reject() override;

 private:
  struct Drawn;
  void rebuild();
  void refreshControls();
  void cancel();
  void focusRow(int row);
  QPushButton* addButton(QLayout& row, const QString& title, std::function<void()> action, bool primary = false);
  void addMessage(QVBoxLayout& column);
  void buildCard(QVBoxLayout& column);
  void buildBackupVerified(QVBoxLayout& column);
  void buildWordCheck(QVBoxLayout& column);
  void buildWords(QVBoxLayout& column);
  void buildAdded(QVBoxLayout& column);
  void buildStep(QVBoxLayout& column, const char* title, const char* text, const char* primary,
                 std::function<void()> action);
  void buildUnlock(QVBoxLayout& column);
  QLabel* addTitle(QVBoxLayout& column, const QString& text);
  void addButtonRow(QVBoxLayout& column, QLayout* row);

  RiduvePasskeys& passkeys_;
  const RiduvePasskeys::Sheet kind_;
  PasskeySheetScreens::Screen screen_ = PasskeySheetScreens::Screen::unlock;
  std::unique_ptr<Drawn> drawn_;
  QWidget* content_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* message_ = nullptr;
  QLineEdit* nameField_ = nullptr;
  RecoveryPhraseGrid* grid_ = nullptr;
  RecoveryPhraseInput input_;
  std::vector<WordField*> checkFields_;
  std::vector<QLabel*> wordCells_;
  std::vector<std::pair<QPushButton*, std::function<bool()>>> enabling_;
  std::vector<QPushButton*> buttons_;
  bool scheduled_ = false;
  Observation modelChanges_;
  Observation activityChanges_;
};

}  // namespace riduve

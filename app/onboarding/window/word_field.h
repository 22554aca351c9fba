// The fields in which the user types words of the 12-word recovery phrase
// against the word list.
//
// `WordField` is one word: a number badge, the typed text with the rest of
// its one possible word painted after it, a chip row of two to six
// candidate words while several fit, and an error look when the owner
// rejects the word. `RecoveryPhraseGrid` is twelve of them in three
// columns over a RecoveryPhraseInput.
//
// The typed words are the account's secret: they are never logged and
// never put in tool tips; the only accessible text naming a word is the
// "Press Tab to complete …" hint of the focused field. Main actor only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include "app/onboarding/recovery_phrase_input.h"
#include "shared/account/recovery_words.h"

class QLabel;

namespace riduve {

class WordField : public QWidget {
 public:
  // What the owner does; any may be empty.
  struct Actions {
    // The user changed the text (typing, pasting, picking a chip). The
    // owner stores it and hands back what the field shows with setText().
    std::function<void(const QString&)> write;
    // Run after the user picked a chip.
    std::function<void()> advance;
    // Run on Return in the field.
    std::function<void()> submit;
    // The field lost the keyboard focus (Tab, a click elsewhere, Return
    // moving on): where owners complete the word.
    std::function<void()> left;
  };

  // `words` is the sorted word list and must outlive the field. `label` is
  // the field's accessible name.
  WordField(int number, const RecoveryWordList& words, const QString& label, QWidget* parent = nullptr);

  void setActions(Actions actions) { actions_ = std::move(actions); }

  // The owner's text; no write is reported.
  void setText(const QString& text);
  QString text() const;
  // The owner rejected the word: error colour, error border and mark.
  void setInvalid(bool invalid);
  bool invalid() const { return invalid_; }
  // The accessible hint while no completion shows, and the help text of
  // the error mark.
  void setHint(const QString& hint);

  int number() const { return number_; }
  QLineEdit& edit();
  bool focused() const;
  // Derived from the text while focused: up to six list words starting
  // with it (none for an empty text, more than six matches, or a text that
  // is its only match).
  std::vector<std::string> candidates() const;
  // The rest of the one candidate after the typed letters; empty unless
  // exactly one word fits and the text does not end in white space.
  QString completionTail() const;
  // The chip row, while shown; nullptr otherwise.
  QWidget* chipPanel() const { return panel_; }
  QList<QPushButton*> chips() const;

  // Recomputes the completion, the hint and the chip row.
  void refresh();

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  class Edit;
  friend class Edit;

  QColor tint() const;
  void showChips(const std::vector<std::string>& words);
  void hideChips();
  void placeChips();
  void pick(const QString& word);

  const int number_;
  const RecoveryWordList& words_;
  Edit* edit_;
  QLabel* mark_;
  QWidget* panel_ = nullptr;
  std::vector<std::string> shownChips_;
  QString hint_;
  bool invalid_ = false;
  Actions actions_;
};

// Twelve word fields, three to a row, over `input` (owned by the caller,
// who keeps it alive as long as the grid). Typing goes through
// RecoveryPhraseInput::setWord (a whole pasted phrase fills all twelve);
// leaving a field completes its word. Return moves to the next field; in
// the twelfth it completes the word and runs `submit`. The first field
// takes the focus when the grid is first shown.
class RecoveryPhraseGrid : public QWidget {
 public:
  RecoveryPhraseGrid(RecoveryPhraseInput& input, const RecoveryWordList& words, std::function<void()> submit,
                     QWidget* parent = nullptr);

  // Run after every change the grid made to the input.
  void setChanged(std::function<void()> changed) { changed_ = std::move(changed); }

  WordField& field(int index) { return *fields_.at(static_cast<std::size_t>(index)); }
  std::optional<int> focusedWord() const;
  // Shows the input again after the caller changed it.
  void sync();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void changedInput();

  RecoveryPhraseInput& input_;
  const RecoveryWordList& words_;
  std::function<void()> submit_;
  std::function<void()> changed_;
  std::vector<WordField*> fields_;
  bool shown_ = false;
};

}  // namespace riduve

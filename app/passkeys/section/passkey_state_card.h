// A passkey card: the headline and detail of a step's progress, success,
// failure or quiet outcome, with a spinner while in progress and a symbol
// in the style's colour otherwise. Texts are shown as plain text. Main
// actor only.
#pragma once

#include <QFrame>

#include "app/passkeys/passkey_failures.h"

class QLabel;

namespace riduve {

class PasskeyStateCard final : public QFrame {
 public:
  explicit PasskeyStateCard(const NativePasskeyCard& card, QWidget* parent = nullptr);

  const NativePasskeyCard& card() const { return card_; }
  QLabel& headline() { return *headline_; }
  QLabel& detail() { return *detail_; }

 private:
  NativePasskeyCard card_;
  QLabel* headline_;
  QLabel* detail_;
};

}  // namespace riduve

// The state of a passkey operation as one centred card: a round icon for
// the card's style, the headline, the detail, and a footer of buttons.
// Cards keep their size when one replaces another: the detail area is at
// least three lines high and the footer area at least one button row.
//
// SetupPasskeyCard is the setup window's card, with the buttons that
// cancel a waiting request, repeat a failed step, or leave it. Main actor
// only.
#pragma once

#include <functional>

#include <QWidget>

#include "app/onboarding/setup_fields.h"
#include "app/passkeys/passkey_failures.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace riduve {

class PasskeyStateCard : public QWidget {
 public:
  explicit PasskeyStateCard(QWidget* parent = nullptr);

  // Shows `card`; `footer` (may be null) replaces the previous footer,
  // which is deleted.
  void draw(const NativePasskeyCard& card, QWidget* footer);

  const NativePasskeyCard& card() const { return card_; }
  QWidget& icon() { return *icon_; }
  QLabel& headline() { return *headline_; }
  QLabel& detail() { return *detail_; }
  QWidget* footer() const { return footer_; }
  // The area the footer sits in: one button row high even when empty.
  QWidget& footerArea() { return *footerArea_; }

 private:
  NativePasskeyCard card_;
  QWidget* icon_;
  QLabel* headline_;
  QLabel* detail_;
  QWidget* footerArea_;
  QVBoxLayout* footerColumn_;
  QWidget* footer_ = nullptr;
};

class SetupPasskeyCard : public QWidget {
 public:
  struct Actions {
    std::function<void()> cancelRequest;        // ends the running passkey request
    std::function<void()> retryPasskey;         // repeats the failed step
    std::function<void()> dismissFailure;       // puts the failure card away
    std::function<void()> beginRecovery;        // recovery with the phrase
    std::function<void()> usePhraseInstead;     // gives the setup passkey up for the phrase
    std::function<void()> replaceSetupPasskey;  // another passkey
  };

  explicit SetupPasskeyCard(Actions actions, QWidget* parent = nullptr);

  void draw(const AccountSetupFields& fields, const NativePasskeyCard& card);

  PasskeyStateCard& stateCard() { return *card_; }
  // The footer's buttons by their text, in order.
  std::vector<QPushButton*> buttons() const;

 private:
  QWidget* progressFooter(const AccountSetupFields& fields);
  QWidget* failureFooter(const AccountSetupFields& fields);

  Actions actions_;
  PasskeyStateCard* card_;
};

}  // namespace riduve

// What the passkey sheet draws, decided from the settings model and the
// passkey activity alone: which screen, and on the unlock screen and the
// card which texts and buttons. The sheet widget only renders these
// answers, so they are tested without a display.
#pragma once

#include <optional>
#include <string>

#include "app/passkeys/passkey_failures.h"
#include "app/passkeys/settings/passkey_settings.h"

namespace riduve::PasskeySheetScreens {

enum class Screen { card, backupVerified, wordCheck, words, added, create, confirm, unlock };

// The first that applies: a running activity or a failure card; the
// verified backup; the three-word check; exactly twelve words; the added
// passkey; create (entropy held, nothing created); confirm; unlock.
Screen choose(const RiduvePasskeys& model, const std::optional<NativePasskeyActivity>& activity);

// The card of the card screen: the activity's progress card, else the
// failure. Only for Screen::card.
NativePasskeyCard card(const RiduvePasskeys& model, const std::optional<NativePasskeyActivity>& activity);

// The footer of the card screen.
struct CardFooter {
  // A progress card while the sheet waits for the user: only "Cancel",
  // which cancels the system request and leaves the sheet open.
  bool cancelRequestOnly = false;
  bool useRecoveryPhrase = false;  // after a failed unlock in the add sheet
  bool useAnotherPasskey = false;  // after a failed confirm
  bool cancelAndTryAgain = false;  // every card that is not progress
  friend bool operator==(const CardFooter&, const CardFooter&) = default;
};
CardFooter cardFooter(const RiduvePasskeys& model, const std::optional<NativePasskeyActivity>& activity,
                      RiduvePasskeys::Sheet kind);

// The unlock screen.
struct Unlock {
  enum class Alternative { none, usePasskey, usePhrase };
  enum class Primary { checkWholePhrase, unlockWithPasskey, unlockWithPhrase };

  std::string title;
  std::string text;
  bool phraseGrid = false;     // the twelve word fields
  bool phraseHeading = false;  // the recovery phrase heading above them
  Alternative alternative = Alternative::none;
  Primary primary = Primary::unlockWithPasskey;
  bool primaryEnabled = false;
  friend bool operator==(const Unlock&, const Unlock&) = default;
};
Unlock unlock(const RiduvePasskeys& model, RiduvePasskeys::Sheet kind);

// Button titles.
std::string alternativeTitle(Unlock::Alternative alternative);
std::string primaryTitle(Unlock::Primary primary);

// "Verify" of the word check: every answer holds more than white space.
bool canVerifyAnswers(const RiduvePasskeys& model);

}  // namespace riduve::PasskeySheetScreens

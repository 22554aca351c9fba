/*
 * Checks the screen choice and the footers with tables of cases, each run on newly made fields.
 * Footers are flattened to one string by describe, so a single comparison covers the texts, their
 * order, their side of the space and the default mark.
 */
#include "app/onboarding/window/setup_screen_choice.h"

#include <gtest/gtest.h>

#include <string>

namespace riduve {
namespace {

using State = NativeSetupState;

TEST(SetupScreenChoice, ScreensByStateWithAPasskeyCardFirst) {
  const struct {
    State state;
    SetupScreen screen;
  } cases[] = {
      {State::welcome, SetupScreen::welcome},
      {State::backupRequired, SetupScreen::backup},
      {State::passkeyRequired, SetupScreen::passkeySetup},
      {State::recoveryRequired, SetupScreen::recovery},
      {State::creating, SetupScreen::busy},
      {State::finalizing, SetupScreen::busy},
      {State::ready, SetupScreen::scrolling},
      {State::providerDisabled, SetupScreen::scrolling},
      {State::signedOut, SetupScreen::scrolling},
      {State::unavailable, SetupScreen::scrolling},
  };
  for (const auto& c : cases) {
    // The state is traced as a number, which tells which row of the table failed.
    SCOPED_TRACE(static_cast<int>(c.state));
    AccountSetupFields fields;
    fields.state = c.state;
    EXPECT_EQ(chooseSetupScreen(fields), c.screen);
    // Set on the same fields, so the card is the only difference: every state in the table must
    // now give way to it.
    fields.passkeyFailure = NativePasskeyCard{NativePasskeyCard::Style::failure, "headline", "detail"};
    EXPECT_EQ(chooseSetupScreen(fields), SetupScreen::passkeyCard);
  }
}

// "Text*" marks the default button.
std::string describe(const SetupFooter& footer) {
  // A bar follows each button and " ~ " stands for the flexible space: the ready footer becomes
  // "Done| ~ Open Riduve folder*|", and an empty footer is just " ~ ".
  std::string out;
  for (const SetupFooterButton& button : footer.before) out += std::string(button.text) + (button.isDefault ? "*" : "") + "|";
  out += " ~ ";
  for (const SetupFooterButton& button : footer.after) out += std::string(button.text) + (button.isDefault ? "*" : "") + "|";
  return out;
}

TEST(SetupScreenChoice, FooterButtonsByStateWithThePrimaryLast) {
  const struct {
    const char* name;
    State state;
    // The cases fill these flags by position, in this order: a new flag in the middle would shift
    // the values of every row.
    bool passkeys = false;
    bool finder = false;
    bool discard = false;
    bool recover = false;
    bool newVoucher = false;
    const char* footer;
  } cases[] = {
      {"signed out with passkeys", State::signedOut, true, false, false, false, false,
       "Create new account| ~ Use recovery phrase|Sign in with passkey*|"},
      {"signed out without", State::signedOut, false, false, false, false, false,
       "Create new account| ~ Sign in with recovery phrase*|"},
      {"ready", State::ready, false, false, false, false, false, "Done| ~ Open Riduve folder*|"},
      {"ready, Finder still needed", State::ready, false, true, false, false, false,
       "Finish later|Done| ~ Open Riduve folder*|"},
      {"Finder access", State::providerDisabled, false, true, false, false, false,
       "Finish later|Check again| ~ Set Up FUSE…*|"},
      {"attention", State::unavailable, false, false, true, true, false, "Start over…|Recover account| ~ Try again*|"},
      {"attention, voucher to replace", State::unavailable, false, false, false, false, true,
       " ~ Continue with new voucher*|"},
      {"welcome", State::welcome, false, false, false, false, false, " ~ "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountSetupFields fields;
    fields.state = c.state;
    fields.voucherNeedsReplacement = c.newVoucher;
    // describe returns a std::string, so the comparison with the table's literal is by content and
    // not by pointer.
    EXPECT_EQ(describe(setupFooter(fields, c.passkeys, c.finder, c.discard, c.recover)), c.footer);
  }
}

}  // namespace
}  // namespace riduve

// Which screen the setup window shows for the model's fields, and the
// footer buttons of its scrolling screens. Pure functions of the fields.
#pragma once

#include <string_view>
#include <vector>

#include "app/onboarding/setup_fields.h"

namespace riduve {

enum class SetupScreen {
  passkeyCard,   // the model holds a passkey card: it takes precedence over every state
  busy,          // creating or finalizing
  welcome,
  backup,        // the phrase backup
  passkeySetup,  // the passkey step
  recovery,      // recovery with the phrase
  scrolling,     // ready, Finder access, signed out, attention
};

SetupScreen chooseSetupScreen(const AccountSetupFields& fields);

// The attention screen's title (state unavailable): what needs the
// person, by the first rule that holds. `step` is the model's step.
std::string_view attentionTitle(const AccountSetupFields& fields, RiduveSetupStep step);

// A footer button: its text from the onboarding string table and whether
// it is the default (last, prominent, Return).
struct SetupFooterButton {
  std::string_view text;
  bool isDefault = false;
};

struct SetupFooter {
  std::vector<SetupFooterButton> before;  // left of the flexible space
  std::vector<SetupFooterButton> after;   // right of it; the default one last
};

// The scrolling screens' footer by state. "Finish later" comes first when
// the Finder connection is still needed. `canDiscardRecovery` and
// `canRecoverAccount` are the model's derived gates.
SetupFooter setupFooter(const AccountSetupFields& fields, bool hasPasskeys, bool needsFinderConnection,
                        bool canDiscardRecovery, bool canRecoverAccount);

}  // namespace riduve

// The application's one passkey ceremony, wired to its sheet window: made
// by the application delegate when launching finishes and handed to the
// setup model.
#pragma once

#include <memory>

#include "app/passkeys/passkey_sheets.h"
#include "app/passkeys/sheet/passkey_sheet_dialog.h"

namespace riduve {

// Security keys through libfido2, with `dialog` as the sheet and the PIN
// prompt; in the development flavour also the software authenticator when
// the environment names its file (SoftwareAuthenticator::fromEnvironment).
// Main actor; `dialog` must outlive the result.
std::unique_ptr<RiduvePasskeySheets> makeApplicationPasskeySheets(bool developmentFlavour,
                                                                  PasskeySheetDialog& dialog);

}  // namespace riduve

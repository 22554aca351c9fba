/*
 * Joins the software authenticator, the security keys and one dialog into a single ceremony that
 * both drives the dialog and is cancelled by it.
 */
#include "app/passkeys/sheet/application_sheets.h"

#include "app/passkeys/security_key_provider.h"
#include "app/passkeys/software_authenticator.h"

namespace riduve {

std::unique_ptr<RiduvePasskeySheets> makeApplicationPasskeySheets(bool developmentFlavour,
                                                                  PasskeySheetDialog& dialog) {
  auto sheets = std::make_unique<RiduvePasskeySheets>(
      SoftwareAuthenticator::fromEnvironment(developmentFlavour),
      std::make_unique<SecurityKeyProvider>(libfido2Devices(), dialog));
  sheets->setPresenter(&dialog);
  // The callback keeps a raw pointer, valid only while the returned object lives.
  dialog.setCancel([ceremony = sheets.get()] { ceremony->cancel(); });
  return sheets;
}

}  // namespace riduve

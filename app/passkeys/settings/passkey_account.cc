#include "app/passkeys/settings/passkey_account.h"

#include "app/passkeys/passkey_preferences.h"

namespace riduve {

std::optional<crypto::Bytes> SetupPasskeyAccount::accountID() const {
  if (!setup_.snapshot()) return std::nullopt;
  return setup_.snapshot()->access.identity.account;
}

void usePasskeyPreferences(AccountSetupHooks& hooks, Preferences& defaults) {
  hooks.phraseChecked = [&defaults](const crypto::Bytes& accountID) {
    try {
      NativePasskey::recordPhraseChecked(accountID, defaults);
    } catch (...) {
      // An unwritable preferences file records nothing; the check passed.
    }
  };
  hooks.markSecurityKey = [&defaults](const crypto::Bytes& credential) {
    try {
      NativePasskey::markSecurityKey(credential, defaults);
    } catch (...) {
      // Unrecorded, the key only loses its note in the settings.
    }
  };
  hooks.phraseWasChecked = [&defaults](const crypto::Bytes& accountID) {
    return NativePasskey::phraseCheckedDate(accountID, defaults).has_value();
  };
}

}  // namespace riduve

/*
 * Joins the setup window to the live AccountSetup: each call goes straight to the same-named
 * operation of setup_, and no state is kept here. Reads therefore show what the setup holds at
 * that moment, and the window learns of changes through observeChanges. Only the two passkey
 * ceremony calls do more than forward, since the ceremony may be absent.
 */
#include "app/onboarding/window/setup_window_model.h"

#include "app/onboarding/account_setup.h"
#include "app/passkeys/passkey_ceremony.h"

namespace riduve {

// Hands on the setup's fields by reference rather than a snapshot of them.
const AccountSetupFields& AccountSetupWindowModel::fields() const { return setup_.fields(); }
// A null ceremony is how the setup says that passkeys are not available; cancelPasskeyRequest
// tests the same pointer.
bool AccountSetupWindowModel::hasPasskeys() const { return setup_.passkeys() != nullptr; }
NativeServiceEnvironment AccountSetupWindowModel::environment() const { return setup_.environment(); }
const RecoveryWordList& AccountSetupWindowModel::wordList() const { return setup_.wordList(); }
// The Observation goes to the caller and is not held here.
Observation AccountSetupWindowModel::observeChanges(std::function<void()> changed) {
  return setup_.observeChanges(std::move(changed));
}
void AccountSetupWindowModel::setVoucherCode(std::string text) { setup_.setVoucherCode(std::move(text)); }
void AccountSetupWindowModel::setPasskeyName(std::string text) { setup_.setPasskeyName(std::move(text)); }
void AccountSetupWindowModel::setLaunchAtLogin(bool value) { setup_.setLaunchAtLogin(value); }
void AccountSetupWindowModel::updatePreservedFileAvailability() { setup_.updatePreservedFileAvailability(); }
void AccountSetupWindowModel::createAccount() { setup_.createAccount(); }
void AccountSetupWindowModel::returnToWelcome() { setup_.returnToWelcome(); }
void AccountSetupWindowModel::replacePhrase() { setup_.replacePhrase(); }
void AccountSetupWindowModel::beginBackupCheck() { setup_.beginBackupCheck(); }
void AccountSetupWindowModel::showPhraseAgain() { setup_.showPhraseAgain(); }
void AccountSetupWindowModel::clearBackupMismatch(int position) { setup_.clearBackupMismatch(position); }
// Text, answers and paths arrive by value and are moved on, so this layer adds no copy of its own.
void AccountSetupWindowModel::verifyBackup(std::vector<std::string> answers) {
  setup_.verifyBackup(std::move(answers));
}
void AccountSetupWindowModel::createPasskey() { setup_.createPasskey(); }
void AccountSetupWindowModel::confirmPasskey() { setup_.confirmPasskey(); }
void AccountSetupWindowModel::signInWithPasskey() { setup_.signInWithPasskey(); }
void AccountSetupWindowModel::retryPasskey() { setup_.retryPasskey(); }
void AccountSetupWindowModel::dismissPasskeyFailure() { setup_.dismissPasskeyFailure(); }
void AccountSetupWindowModel::replaceSetupPasskey() { setup_.replaceSetupPasskey(); }
void AccountSetupWindowModel::usePhraseInstead() { setup_.usePhraseInstead(); }
void AccountSetupWindowModel::cancelPasskeyRequest() {
  // The ceremony is looked up on each call instead of being cached, and without one the call does
  // nothing.
  if (NativePasskeyCeremony* ceremony = setup_.passkeys()) ceremony->cancel();
}
void AccountSetupWindowModel::replaceVoucher() { setup_.replaceVoucher(); }
void AccountSetupWindowModel::retryConnection() { setup_.retryConnection(); }
void AccountSetupWindowModel::beginRecovery() { setup_.beginRecovery(); }
void AccountSetupWindowModel::cancelRecovery() { setup_.cancelRecovery(); }
// The phrase is moved for the same reason as the backup answers.
void AccountSetupWindowModel::recover(std::string phrase) { setup_.recover(std::move(phrase)); }
void AccountSetupWindowModel::startNewAccount() { setup_.startNewAccount(); }
void AccountSetupWindowModel::confirmRetainedFolder(std::optional<std::filesystem::path> folder) {
  setup_.confirmRetainedFolder(std::move(folder));
}
void AccountSetupWindowModel::startOver() { setup_.startOver(); }

}  // namespace riduve

/*
 * Wires the run operations to the installation's stored account state. The opened client and the
 * check of stored credentials both get their store from credentialStore(), so they look at the
 * same installation's keychain items. Checks that start from a snapshot first turn it into a
 * device access through snapshotAccess(), which a subclass supplies.
 */
#include "shared/account/account_run_hooks.h"

#include <optional>
#include <utility>

#include "shared/account/account_deletion.h"
#include "shared/account/installation_local_state.h"
#include "shared/account/keychain_credentials.h"
#include "shared/account/sign_out_flow.h"

namespace riduve {

NativeAccountRunHooks::NativeAccountRunHooks(std::shared_ptr<const Bundle> bundle, std::shared_ptr<Keychain> keychain,
                                             NativeAccountClient::Options options)
    : bundle_(std::move(bundle)), keychain_(std::move(keychain)), options_(options) {}

NativeCredentialStore NativeAccountRunHooks::credentialStore(const Uuid& installationID) const {
  // The local pointer holds the bundle while the credentials are built from a reference to it.
  std::shared_ptr<const Bundle> bundle = bundle_ ? bundle_ : Bundle::main();
  auto backend = std::make_shared<NativeKeychainCredentials>(installationID, *bundle, keychain_);
  return NativeCredentialStore(installationID, std::move(backend));
}

std::shared_ptr<NativeAccountClient> NativeAccountRunHooks::openAccountClient(
    const NativeAccountClientSettings& settings) {
  // Every call builds a new store and local state; clients opened here have only the bundle and
  // the keychain in common.
  auto localState = std::make_shared<NativeInstallationLocalState>(credentialStore(settings.installationID));
  return std::make_shared<NativeAccountClient>(settings.endpoint, settings.installationID, settings.directory,
                                               settings.environment, std::move(localState), options_);
}

void NativeAccountRunHooks::requireNotSignedOut(const NativeAccountSnapshot& snapshot,
                                                const std::filesystem::path& stateDirectory) {
  NativeSignOut::requireNotSignedOut(snapshotAccess(snapshot), stateDirectory);
}

NativeRunAccountHooks::StoredCredentials NativeAccountRunHooks::storedCredentials(const NativeAccountSnapshot& snapshot,
                                                                                  const Uuid& installationID) {
  const NativeCredentialStore store = credentialStore(installationID);
  StoredCredentials stored;
  // Presence is enough here: the draft counts without a look at whether its backup is confirmed. A
  // load that throws ends the call, so no half-filled answer is returned.
  stored.setupDraft = store.loadDraft().has_value();
  stored.recoveryAttempt = store.loadRecoveryAttempt().has_value();
  std::optional<NativeDeviceAccess> device = store.loadDevice();
  // False when no device is stored; otherwise the whole access has to equal the snapshot's, not
  // just its device.
  stored.deviceMatches = device && *device == snapshotAccess(snapshot);
  return stored;
}

void NativeAccountRunHooks::recordVolumeRemoval(const std::filesystem::path& stateDirectory) {
  NativeSignOut::recordRemoval(std::nullopt, stateDirectory);
}

void NativeAccountRunHooks::throwRemovalUncertain() {
  throw NativeSignOutError(NativeSignOutError::Case::removalUncertain);
}

void NativeAccountRunHooks::throwDeletionBlocked() { throw NativeDeletionBlocked(); }

}  // namespace riduve

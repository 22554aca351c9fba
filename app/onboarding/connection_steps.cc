/*
 * Installs the credentials of a connected account and starts a recovery from entropy. Both leave
 * the journal to the caller's callback and do their preparation before the credentials change. The
 * snapshot in a recovery's result can be passed on to installConnectedAccount.
 */
#include "app/onboarding/connection_steps.h"

#include <utility>

#include "shared/connection/recovery_setup.h"
#include "shared/foundation/native_failure.h"

namespace riduve::SetupConnection {

void installConnectedAccount(NativeAccountClient& client, const NativeCredentialStore& store,
                             const NativeAccountSnapshot& snapshot, const SeedJournal& seedJournal) {
  seedJournal(client, snapshot);
  store.lockedInstallDevice(snapshot.access);
  // Read back from the store, so that the check covers what is really saved there and not just
  // that the install call returned.
  const bool draft = store.loadDraft().has_value();
  const bool attempt = store.loadRecoveryAttempt().has_value();
  const std::optional<NativeDeviceAccess> device = store.loadDevice();
  if (draft || attempt || !device || !(*device == snapshot.access)) {
    throw NativeFailure::validation(kUnit, kInstalledMismatch);
  }
}

NativeAccountConnection::Recovered recoverAccount(NativeAccountConnection& connection, crypto::ByteView entropy,
                                                  const PrepareRecovery& prepareRecovery,
                                                  const SeedJournal& seedJournal, std::stop_token quit) {
  const NativeCredentialStore& store = connection.store();
  // Checked before prepareRecovery, so a refused recovery leaves the installation's file system
  // running.
  if (store.loadDraft()) throw NativeFailure::validation(kUnit, kRecoveryOverDraft);
  prepareRecovery(store.installationID());
  NativeRecoverySetup setup;
  setup.seedJournal = seedJournal;
  return connection.recoverWhileAccountMoves(setup, store.installationID(), entropy, std::move(quit));
}

}  // namespace riduve::SetupConnection

/*
 * Finds the next piece of setup work from what is stored, and finishes a recovery that was cut
 * short. findWork returns at the first record that applies, so the order of its blocks is the
 * priority: deletion, sign-out, draft, recovery attempt, device. Deletion and sign-out are carried
 * out on the spot. The recovery attempt is just reported, and finishRecoveryAttempt does that work
 * on a connection.
 */
#include "app/onboarding/retry_steps.h"

#include <algorithm>

#include "app/onboarding/setup_derivation.h"
#include "shared/account/recovery_attempt.h"
#include "shared/foundation/native_failure.h"

namespace riduve::SetupRetry {
namespace {

using Kind = Work::Kind;

Work work(Kind kind) {
  Work found;
  found.kind = kind;
  return found;
}

}  // namespace

Work findWork(NativeAccountClient& client, const NativeCredentialStore& store, const Hooks& hooks,
              bool hasHeldProof) {
  const std::filesystem::path& directory = client.directory();

  const std::optional<NativeDeletionRecord> deletion = NativeDeletion::loadRecord(directory);
  // Read before the deletion is completed, because completing it removes the record that holds
  // this flag.
  const bool refused = deletion && deletion->refused == true;
  if (NativeDeletion::completeInterruptedDeletion(client, store, hooks.disconnectForDeletion)) {
    Work removed = work(Kind::removed);
    removed.refused = refused;
    return removed;
  }

  if (const std::optional<NativeSignOutRecord> record = NativeSignOut::loadRecord(directory)) {
    const bool device = store.loadDevice().has_value();
    const bool attempt = store.loadRecoveryAttempt().has_value();
    const bool draft = store.loadDraft().has_value();
    // An incomplete sign-out is resumed whatever else is stored. A complete one is passed over
    // once something newer exists: with a device installed since, the search goes on and ends at
    // connectDevice.
    if (record->phase != NativeSignOutRecord::Phase::complete || (!device && !attempt && !draft)) {
      Work signedOut = work(Kind::signedOut);
      signedOut.record =
          NativeSignOut::signOut(client, store, hooks.finderRoot, hooks.removeFinderDomain, hooks.signOutCheckpoint);
      return signedOut;
    }
  }

  if (std::optional<NativeSetupDraft> draft = store.loadDraft()) {
    // A draft with a passkey but no held proof is shown again, as is one that still has a gate,
    // even if its backup is confirmed.
    const bool ready = draft->backupConfirmed && !draft->gate && (!draft->passkey || hasHeldProof);
    Work found = work(ready ? Kind::createAccount : Kind::showDraft);
    found.draft = std::move(draft);
    return found;
  }

  if (store.loadRecoveryAttempt()) return work(Kind::recoveryAttempt);

  if (std::optional<NativeDeviceAccess> device = store.loadDevice()) {
    Work found = work(Kind::connectDevice);
    found.device = std::move(device);
    return found;
  }
  // With no device, a leftover "checkpoint.json" must not be taken for a new account, so it fails
  // here instead of reaching welcome.
  if (store.loadRecoveryAttempt() || stateItemExists(directory / "checkpoint.json")) {
    throw NativeFailure::validation(kUnit, kLeftoversWithoutDevice);
  }
  return work(Kind::welcome);
}

NativeAccountSnapshot finishRecoveryAttempt(
    NativeAccountConnection& connection,
    const std::function<void(NativeAccountClient&, const NativeAccountSnapshot&)>& seedJournal) {
  NativeAccountClient& client = connection.client();
  const std::optional<NativeStoredRecoveryAttempt> stored = connection.store().loadRecoveryAttempt();
  if (!stored) throw NativeFailure::unavailable();
  const NativeRecoveryAttempt attempt = NativeRecoveryAttempt::fromJson(stored->record);
  const std::vector<crypto::Bytes> published = client.discover(stored->access.identity);
  // The match is on the exact frame the stored attempt carries. Throwing here comes before any
  // reconnection or install, so the stored attempt is untouched.
  if (std::find(published.begin(), published.end(), attempt.candidate.authorityFrame) == published.end()) {
    throw NativeFailure::uncertain();
  }
  NativeAccountSnapshot snapshot = connection.reconnect(stored->access, attempt.candidate);
  seedJournal(client, snapshot);
  // Comes last, so a throw from reconnect or seedJournal skips this install.
  connection.store().lockedInstallDevice(snapshot.access);
  return snapshot;
}

}  // namespace riduve::SetupRetry

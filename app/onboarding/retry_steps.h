// Connection retry's search for unfinished work: the stored records read in
// a fixed order (deletion record, sign-out record, setup draft, recovery
// attempt, device access), the first unfinished piece resumed where it
// needs no screen, and what is left for the setup model to continue.
//
// Blocking (keychain, files, the service for a deletion or a sign-out):
// run off the main actor. Failures pass unchanged; the model shows them.
#pragma once

#include <optional>

#include "shared/account/account_client.h"
#include "shared/account/account_deletion.h"
#include "shared/account/credential_store.h"
#include "shared/account/setup_draft.h"
#include "shared/account/sign_out.h"
#include "shared/account/sign_out_flow.h"
#include "shared/connection/account_connection.h"
#include "shared/storage/account_snapshot.h"

namespace riduve::SetupRetry {

inline constexpr const char* kUnit = "AccountSetup";
inline constexpr unsigned kLeftoversWithoutDevice = 1240;  // no device, yet an attempt or "checkpoint.json"

// The hooks the resumed deletion and sign-out take.
struct Hooks {
  NativeDeletion::Disconnect disconnectForDeletion;
  NativeSignOut::FinderRoot finderRoot;
  NativeSignOut::RemoveFinderDomain removeFinderDomain;
  NativeSignOut::SignOutCheckpoint signOutCheckpoint;
};

// What the stored records leave to do, first match.
struct Work {
  enum class Kind {
    removed,          // an interrupted deletion was finished: the removal screen (`refused`)
    signedOut,        // a sign-out was resumed and finished: the signed-out screen (`record`)
    createAccount,    // a committed draft to create (`draft`)
    showDraft,        // a draft waiting for the user: its passkey step or phrase (`draft`)
    recoveryAttempt,  // an interrupted recovery to finish
    connectDevice,    // installed credentials to connect (`device`)
    welcome,          // nothing stored: the welcome screen
  };
  Kind kind = Kind::welcome;
  bool refused = false;  // removed: the deletion record said the service refused this computer
  std::optional<NativeSignOutRecord> record;
  std::optional<NativeSetupDraft> draft;
  std::optional<NativeDeviceAccess> device;
};

// Reads the records and resumes a deletion or a sign-out when one is
// pending. A complete sign-out record counts only while no device, draft
// or recovery attempt is stored. A draft is created when its backup is
// confirmed, it has no gate, and it has no passkey or `hasHeldProof`. With
// no device: a recovery attempt or "checkpoint.json" is validation
// kLeftoversWithoutDevice.
Work findWork(NativeAccountClient& client, const NativeCredentialStore& store, const Hooks& hooks,
              bool hasHeldProof);

// Finishes the interrupted recovery stored in the connection's credential
// store: its change must be among the account's published authority frames
// (else NativeFailure uncertain: the attempt stays, a later retry asks
// again); then the reconnection onto its candidate, `seedJournal`, and the
// installation of the attempt's device access (under the credentials lock
// with the keychain backend). No attempt stored: NativeFailure unavailable.
NativeAccountSnapshot finishRecoveryAttempt(
    NativeAccountConnection& connection,
    const std::function<void(NativeAccountClient&, const NativeAccountSnapshot&)>& seedJournal);

}  // namespace riduve::SetupRetry

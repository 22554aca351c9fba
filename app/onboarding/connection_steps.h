// The blocking steps that make a connected account this installation's:
// preparing its journal and installing its device credentials, and a
// recovery with the recovery phrase's entropy.
//
// The setup model runs these off the main actor; its fields, the connect
// hook and the screens stay on the main actor. Failures pass unchanged
// unless said otherwise.
#pragma once

#include <functional>
#include <stop_token>

#include "platform/crypto/secret.h"
#include "shared/account/account_client.h"
#include "shared/account/credential_store.h"
#include "shared/connection/account_connection.h"
#include "shared/foundation/uuid.h"
#include "shared/storage/account_snapshot.h"

namespace riduve::SetupConnection {

inline constexpr const char* kUnit = "AccountSetup";
inline constexpr unsigned kInstalledMismatch = 466;  // after installing: a draft or attempt, or another device
inline constexpr unsigned kRecoveryOverDraft = 1021;  // a recovery while a setup draft is stored

using SeedJournal = std::function<void(NativeAccountClient&, const NativeAccountSnapshot&)>;
using PrepareRecovery = std::function<void(const Uuid& installationID)>;

// Seeds the journal for the snapshot, installs its device access (under the
// credentials lock with the keychain backend), then requires that no draft
// and no recovery attempt remain and that the stored device equals the
// snapshot's access (validation kInstalledMismatch). A failed seeding
// installs nothing.
void installConnectedAccount(NativeAccountClient& client, const NativeCredentialStore& store,
                             const NativeAccountSnapshot& snapshot, const SeedJournal& seedJournal);

// The recovery of the account of `entropy` on this installation: a stored
// setup draft refuses it (validation kRecoveryOverDraft: a recovery never
// replaces an unfinished creation); then `prepareRecovery` stops the
// installation's file system, and the connection resumes or starts the
// recovery, seeding the journal through `seedJournal` on this thread. It
// runs again while another device's publications move the account on
// beneath it; a stop of `quit` ends the wait between two runs with the last
// run's failure.
NativeAccountConnection::Recovered recoverAccount(NativeAccountConnection& connection, crypto::ByteView entropy,
                                                  const PrepareRecovery& prepareRecovery,
                                                  const SeedJournal& seedJournal, std::stop_token quit = {});

}  // namespace riduve::SetupConnection

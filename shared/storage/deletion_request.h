// Deleting an account on the service, authorised by the recovery phrase
// alone, and the flow around that request that keeps the local deletion
// record (shared/account/account_deletion.h).
//
// Both are blocking calls of the calling task. Failures of the layers
// below (discovery, view reads, the session handshake, the storage client)
// pass through unchanged.
#pragma once

#include <functional>

#include "platform/crypto/secret.h"
#include "shared/account/account_client.h"
#include "shared/account/account_deletion.h"
#include "shared/account/credential_store.h"

namespace riduve {

// The validation line of a phrase that is not the stored device's account.
inline constexpr unsigned kDeletionPhraseOfAnotherAccount = 910;

// Sends the account client's deletion request with the recovery keys of
// `entropy`, in order:
//   - no device stored (client.localState()): NativeFailure unavailable;
//   - the phrase's identity not the stored device's: validation
//     ("NativeAccountClient", kDeletionPhraseOfAnotherAccount);
//   - discovery, the view read and the session under the recovery
//     credential, the current authority verified;
//   - a recovery storage client over "entitlement" in the state directory
//     (created 0700 when missing);
//   - `beforeRequest` runs; its failure ends the call with nothing sent;
//   - the signed deletion request, answered exactly "deleting" for this
//     account (else the storage client's refusal).
// Writes nothing but the recovery credential's session files and the
// entitlement directory.
void deleteAccount(NativeAccountClient& client, crypto::ByteView entropy, const std::function<void()>& beforeRequest);

namespace NativeDeletion {

// Deletes the account of `entropy` and records the deletion as accepted;
// the local removal (removeLocalData) is the caller's next step. In order:
// the identity derived (its failure passes); with a device stored, a
// phrase of another account than the device's: NativeDeletionNotAccepted
// (its cause the validation ("NativeAccountClient",
// kDeletionPhraseOfAnotherAccount)), before `disconnect`; `disconnect` (its
// failure passes, nothing written); the request, writing the "requested" record
// just before it is sent. On success "accepted" is written. When the
// request fails:
//   - no record, and not a refusal of the credentials:
//     NativeDeletionNotAccepted;
//   - a record of another account than the phrase's (left by an earlier
//     deletion): NativeDeletionNotAccepted, that record untouched;
//   - otherwise the account is probed: alive: the record removed,
//     NativeDeletionNotAccepted; gone: "accepted" written and success; no
//     answer: NativeDeletionUnconfirmed with a record kept, else
//     NativeDeletionNotAccepted.
// A failure to read, write or remove the record is thrown instead.
void deleteAccount(NativeAccountClient& client, crypto::ByteView entropy, const Disconnect& disconnect);

}  // namespace NativeDeletion

}  // namespace riduve

// The blocking steps of the setup's passkey: registering it for the draft,
// sealing the recovery entropy and the name with it, proving the record the
// service keeps, signing in with a passkey, and re-sealing the account's
// passkey names after a recovery moved the account to a new epoch.
//
// The setup model runs these off the main actor (the ceremony blocks until
// the user answers) and keeps the fields; nothing here touches them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/passkeys/passkey_ceremony.h"
#include "platform/runtime/clock.h"
#include "shared/account/account_client.h"
#include "shared/account/credential_store.h"
#include "shared/account/setup_draft.h"
#include "shared/connection/account_connection.h"
#include "shared/storage/account_operations.h"
#include "shared/storage/account_snapshot.h"

namespace riduve::SetupPasskey {

inline constexpr const char* kUnit = "AccountSetup";
inline constexpr unsigned kOtherCredential = 2361;   // the assertion came from another credential
inline constexpr unsigned kEntropyLength = 2362;     // the draft's entropy is not 16 bytes
inline constexpr unsigned kLockMismatch = 2363;      // the fresh lock did not open to the entropy
inline constexpr unsigned kNameInvalid = 2364;       // the cleaned name is no longer valid
inline constexpr unsigned kDraftExists = 2410;       // a passkey sign-in over a stored setup draft
inline constexpr unsigned kOtherAccount = 2418;      // the opened entropy belongs to another account

// A proof is reused while younger than this many seconds.
inline constexpr std::uint64_t kHeldProofLifetime = 240;

// "Riduve account " and the first 8 lower-case hex digits of `account`.
std::string userName(crypto::ByteView account);

// The provider the waiting card names for a passkey called `name`: none for
// "Passkey", "your security key" for "Security key", else the name.
std::optional<std::string> waitingLabel(const std::string& name);

// Whole seconds since 1970 on `clock`.
std::uint64_t wholeSeconds(const Clock& clock);

// A fresh 16-byte nonce issued now, and its challenge.
struct ProofRequest {
  crypto::Bytes nonce;
  std::uint64_t issued = 0;
  crypto::Bytes challenge;
};
ProofRequest newProofRequest(const Clock& clock);

// Runs the assertion sheet for `request` with the PRF salt; its failures
// pass unchanged.
NativePasskeyProof assertProof(NativePasskeyCeremony& ceremony, const ProofRequest& request,
                               std::vector<crypto::Bytes> allowed, std::optional<bool> securityKey);

// The registration of a passkey for `account`: 32 random bytes of
// challenge, a fresh user handle, the user name.
NativePasskeyRegistration registrationFor(crypto::ByteView account);

// Registers the setup passkey: the saved draft (none, or one that holds a
// passkey: NativeFailure unavailable) gets the new credential, named by its
// provider, unlocked, and is saved.
NativeSetupDraft registerSetupPasskey(const NativeCredentialStore& store, NativePasskeyCeremony& ceremony);

// The saved draft with its passkey; none or no passkey: unavailable.
NativeSetupDraft draftWithPasskey(const NativeCredentialStore& store);

// Seals the draft's entropy and the name `name` with the proof's PRF output
// (present, checked by the caller), proves the lock opens again, and saves
// the draft committed: its creation frame, backup confirmed, no gate.
// Validation failures (kOtherCredential, kEntropyLength, kLockMismatch,
// kNameInvalid) store nothing.
NativeSetupDraft lockSetupPasskey(const NativeCredentialStore& store, NativeSetupDraft draft,
                                  const NativePasskeyProof& proof, const std::string& name, const Clock& clock);

// The account operations of a connected snapshot.
NativeAccountOperations operationsOf(NativeAccountClient& client, const NativeAccountSnapshot& snapshot);

// Sends the confirmed passkey's record ("add", six fields). A record the
// service already holds ("exists") is removed ("unknown": already gone) and
// added again. Refusals become NativePasskeyUnlockFailed; other failures
// pass.
void addPasskeyRecord(const NativeAccountOperations& operations, const NativeSetupPasskey& passkey,
                      std::uint64_t epoch);

// The read-back: the service's lock for the proof must be the passkey's
// byte for byte and open with the proof's PRF output to the draft's
// entropy. Every difference, a missing PRF output and an authentication
// refusal are NativePasskeyUnlockFailed; other failures pass.
void proveSetupPasskey(NativeAccountClient& client, const NativeSetupDraft& draft, const NativeSetupPasskey& passkey,
                       const NativePasskeyProof& proof);

// Takes the draft's passkey off the account when it may have reached the
// service (it was locked), "unknown" counting as removed; then clears it in
// `draft`. Failures pass and leave `draft` as it was.
void discardSetupPasskey(NativeAccountConnection& connection, NativeSetupDraft& draft, const Clock& clock);

// A passkey sign-in's entropy: the service's lock for `proof` (PRF output
// present, account from the user handle) opened and checked to derive
// `account` (validation kOtherAccount).
crypto::SecretBytes openSignIn(NativeAccountClient& client, const NativePasskeyProof& proof,
                               const crypto::Bytes& account);

// Re-seals, under the current epoch, every name sealed in `previous`. A
// name that no longer opens is skipped and the walk goes on, since the old
// key is gone after this and the other names would be lost with it. A
// failure of the service ends the walk. The first failure is thrown after
// the walk.
void resealPasskeyNames(const NativeAccountOperations& operations, std::uint64_t previous,
                        crypto::ByteView previousKey);

}  // namespace riduve::SetupPasskey

// The blocking steps of the passkey and phrase operations on the account
// this computer is connected to: unlocking the recovery entropy (with a
// passkey or the typed phrase), registering and adding a passkey with a
// full read-back, listing, renaming and removing, and the two read-only
// questions asked before a sign-out or a deletion.
//
// Every exchange with the service starts from a freshly refreshed device
// access, so an operation started after a key rotation uses the new epoch.
// The setup model runs these off the main actor and keeps the published
// activity; nothing here touches its fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/passkeys/passkey_ceremony.h"
#include "shared/account/account_client.h"
#include "shared/account/credential_store.h"
#include "shared/account/entitlement_documents.h"
#include "shared/account/recovery_words.h"
#include "shared/storage/account_operations.h"

namespace riduve::AccountPasskeys {

inline constexpr const char* kUnit = "AccountSetup";
inline constexpr unsigned kOtherAccount = 1533;     // the entropy derives another account
inline constexpr unsigned kOtherCredential = 1521;  // the assertion came from another credential
inline constexpr std::size_t kMostPasskeys = 8;

// This computer's device access; none: NativeFailure unavailable.
NativeDeviceAccess deviceAccess(const NativeCredentialStore& store);

// The account operations of the stored device access after a refresh.
NativeAccountOperations refreshedOperations(NativeAccountClient& client, const NativeCredentialStore& store);

// Refuses an assertion that cannot unlock `account` before anything is
// sent: no PRF output (NativePasskeyNoPRF), a user handle naming no
// account or another (NativePasskeyWrongAccount).
void checkUnlockingProof(const NativePasskeyProof& proof, crypto::ByteView account);

// The entropy the service's lock for `proof` opens to; it must derive
// `account` (validation kOtherAccount).
crypto::SecretBytes unlockWithProof(NativeAccountClient& client, const NativePasskeyProof& proof,
                                    const crypto::Bytes& account);

// The entropy of a typed phrase, which must derive the stored device's
// account (validation kOtherAccount). Nothing is sent.
crypto::SecretBytes unlockWithPhrase(const NativeCredentialStore& store, const std::string& phrase,
                                     const RecoveryWordList& words);

// The registration of a new passkey, refused (NativePasskeyRefused "limit")
// while `existing` holds 8 or more.
NativePasskeyRegistration registrationFor(const NativeCredentialStore& store,
                                          const std::vector<NativePasskeyEntry>& existing);

// Locks `entropy` to the new credential with the proof's PRF output, adds
// the passkey to the account and reads the lock back. A read-back that
// differs or does not open, or that the service refuses as
// authentication, takes the passkey off again and throws
// NativePasskeyUnlockFailed (or the removal's failure); any other failure
// of the read-back leaves it on the account and passes.
std::vector<NativePasskeyEntry> addPasskey(NativeAccountClient& client, const NativeCredentialStore& store,
                                           const NativePasskeyCredential& credential, const std::string& name,
                                           crypto::ByteView entropy, const NativePasskeyProof& proof);

// What a deletion will affect: the storage grant (none when it cannot be
// read), the other devices on the roster, the passkeys' credentials (none
// when they cannot be listed). Fails only without a usable access or
// authority.
struct DeletionFacts {
  std::optional<NativeStorageGrant> grant;
  std::int64_t otherDevices = 0;
  std::optional<std::vector<crypto::Bytes>> passkeys;
};
DeletionFacts deletionFacts(NativeAccountClient& client, const NativeCredentialStore& store);

// The texts under the sign-out question.
inline constexpr const char* kOrdinarySignOut =
    "You’ll need a passkey or your recovery phrase to sign back in. Your remote files will be kept. Sign-out stops "
    "if Riduve can’t confirm your pending changes are safe.";
inline constexpr const char* kStrongSignOut =
    "This account has no passkey, and no paper backup has been verified on this computer. Without your recovery phrase, "
    "you can’t sign back in and your files can’t be recovered. Sign-out stops if Riduve can’t confirm your pending "
    "changes are safe.";

// The account of the stored device and whether the service confirmed it
// has no passkey; any failure gives nothing.
struct SignOutFacts {
  crypto::Bytes account;
  bool noPasskey = false;
};
std::optional<SignOutFacts> signOutFacts(NativeAccountClient& client, const NativeCredentialStore& store) noexcept;

}  // namespace riduve::AccountPasskeys

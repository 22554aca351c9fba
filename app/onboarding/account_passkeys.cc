/*
 * Unlocks, adds and inspects passkeys for the account this computer is connected to. deviceAccess
 * supplies the account identity, and the calls that change or list account data go through
 * refreshedOperations for a current access and checkpoint. An unlock checks the proof, fetches the
 * locked material, opens it and compares the derived account before it returns any entropy. Adding
 * a passkey seals the entropy first and then repeats the opening against the service's copy. The
 * two fact readers report parts they cannot read as empty values.
 */
#include "app/onboarding/account_passkeys.h"

#include <algorithm>
#include <utility>

#include "app/onboarding/setup_passkey_steps.h"
#include "app/passkeys/passkey_failures.h"
#include "app/passkeys/passkey_lock.h"
#include "app/passkeys/user_handle.h"
#include "shared/account/account_identity.h"
#include "shared/account/native_authority.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/native_failure.h"

namespace riduve::AccountPasskeys {
namespace {

bool sameBytes(crypto::ByteView a, crypto::ByteView b) { return std::ranges::equal(a, b); }

// Well-formed entropy can still belong to another account; deriving the account from it and
// comparing is what tells.
void requireAccount(crypto::ByteView entropy, crypto::ByteView account) {
  if (!sameBytes(NativeAccountIdentity::fromEntropy(entropy).account, account)) {
    throw NativeFailure::validation(kUnit, kOtherAccount);
  }
}

// The lock read back through the service is the one sent and opens to the
// entropy; the service's own failures pass.
void readBack(NativeAccountClient& client, const NativePasskeyProof& proof, const crypto::Bytes& account,
              crypto::ByteView locked, crypto::ByteView entropy) {
  const crypto::Bytes material = client.passkeyLockedMaterial(account, proof);
  // Compared before opening, so a copy that differs from the one sent is refused without a
  // decryption.
  if (!sameBytes(material, locked)) throw NativePasskeyUnlockFailed();
  const crypto::SecretBytes opened =
      NativePasskey::openLockedRecovery(material, account, proof.signIn.credential, *proof.signIn.prf);
  // Constant time because both sides are secret entropy, unlike the sealed bytes compared above.
  if (!crypto::constant_time_equal(opened, entropy)) throw NativePasskeyUnlockFailed();
}

}  // namespace

NativeDeviceAccess deviceAccess(const NativeCredentialStore& store) {
  std::optional<NativeDeviceAccess> device = store.loadDevice();
  if (!device) throw NativeFailure::unavailable();
  return std::move(*device);
}

NativeAccountOperations refreshedOperations(NativeAccountClient& client, const NativeCredentialStore& store) {
  auto [access, checkpoint] = client.refreshAccess(deviceAccess(store));
  // Copied before access is moved away: the storage client callback shares these keys for as long
  // as the operations object can call it.
  auto keys = std::make_shared<NativeDeviceAccess>(access.copy());
  // The client is captured by reference and must outlive the returned operations.
  return NativeAccountOperations(std::move(access), std::move(checkpoint), [&client, keys] {
    return NativeAccountOperations::makeStorageClient(client, *keys);
  });
}

void checkUnlockingProof(const NativePasskeyProof& proof, crypto::ByteView account) {
  // Once this call returns, callers may dereference prf without another check.
  if (!proof.signIn.prf) throw NativePasskeyNoPRF();
  const std::optional<crypto::Bytes> named = NativePasskey::accountID(proof.signIn.userHandle);
  if (!named || !sameBytes(*named, account)) throw NativePasskeyWrongAccount();
}

crypto::SecretBytes unlockWithProof(NativeAccountClient& client, const NativePasskeyProof& proof,
                                    const crypto::Bytes& account) {
  checkUnlockingProof(proof, account);
  const crypto::Bytes material = client.passkeyLockedMaterial(account, proof);
  crypto::SecretBytes entropy =
      NativePasskey::openLockedRecovery(material, account, proof.signIn.credential, *proof.signIn.prf);
  requireAccount(entropy, account);
  return entropy;
}

crypto::SecretBytes unlockWithPhrase(const NativeCredentialStore& store, const std::string& phrase,
                                     const RecoveryWordList& words) {
  crypto::SecretBytes entropy = recoveryEntropy(phrase, words);
  requireAccount(entropy, deviceAccess(store).identity.account);
  return entropy;
}

NativePasskeyRegistration registrationFor(const NativeCredentialStore& store,
                                          const std::vector<NativePasskeyEntry>& existing) {
  // With seven entries an eighth is allowed; with eight the call ends before a registration is
  // built.
  if (existing.size() >= kMostPasskeys) throw NativePasskeyRefused("limit");
  return SetupPasskey::registrationFor(deviceAccess(store).identity.account);
}

std::vector<NativePasskeyEntry> addPasskey(NativeAccountClient& client, const NativeCredentialStore& store,
                                           const NativePasskeyCredential& credential, const std::string& name,
                                           crypto::ByteView entropy, const NativePasskeyProof& proof) {
  const crypto::Bytes account = deviceAccess(store).identity.account;
  if (!proof.signIn.prf) throw NativePasskeyNoPRF();
  // The PRF output belongs to the credential that answered, so sealing with another one's output
  // would make a lock the new passkey could not open.
  if (!sameBytes(proof.signIn.credential, credential.id)) throw NativeFailure::validation(kUnit, kOtherCredential);
  const crypto::Bytes locked = NativePasskey::lockRecovery(entropy, account, credential.id, *proof.signIn.prf);
  // The proof is checked and the lock made before this first request, so a failure up to here
  // leaves the account's passkeys unchanged.
  const NativeAccountOperations operations = refreshedOperations(client, store);
  std::vector<NativePasskeyEntry> entries =
      operations.addPasskey(credential.id, credential.algorithm, credential.publicKey, locked, name);
  try {
    readBack(client, proof, account, locked, entropy);
    return entries;
  } catch (const NativePasskeyUnlockFailed&) {
  } catch (const NativeStorageFailure& failure) {
    // Only an authentication refusal joins the removal below; another storage failure says nothing
    // about the lock, so the passkey stays.
    if (failure.value() != NativeStorageFailure::Case::authentication) throw;
  }
  // A passkey whose lock cannot be proven would fail the day it is needed.
  operations.removePasskey(credential.id);
  throw NativePasskeyUnlockFailed();
}

DeletionFacts deletionFacts(NativeAccountClient& client, const NativeCredentialStore& store) {
  const NativeAccountOperations operations = refreshedOperations(client, store);
  DeletionFacts facts;
  try {
    facts.grant = NativeStorageGrant::fromStatement(operations.entitlement("status", {}),
                                                    NativeProfile::hex(operations.access.identity.account));
  } catch (...) {
    // The summary is shown without the grant.
  }
  try {
    std::vector<crypto::Bytes> credentials;
    for (NativePasskeyEntry& entry : operations.passkeys("list", {})) credentials.push_back(std::move(entry.credential));
    facts.passkeys = std::move(credentials);
  } catch (...) {
    // Unknown, which is not the same as none.
  }
  // Outside the two guarded reads: an authority frame that cannot be used fails the whole call,
  // unlike a missing grant or list.
  const NativeAuthority authority(operations.checkpoint.authorityFrame);
  // The roster counts this computer, so a roster of 3 gives 2 other devices.
  facts.otherDevices = static_cast<std::int64_t>(authority.roster.size()) - 1;
  return facts;
}

std::optional<SignOutFacts> signOutFacts(NativeAccountClient& client, const NativeCredentialStore& store) noexcept {
  try {
    const NativeAccountOperations operations = refreshedOperations(client, store);
    return SignOutFacts{operations.access.identity.account, operations.passkeys("list", {}).empty()};
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace riduve::AccountPasskeys

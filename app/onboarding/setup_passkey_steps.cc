/*
 * Takes the setup's passkey from registration to a record the service holds, with the saved draft
 * carrying the state between steps. Registering stores an unlocked credential in the draft;
 * locking needs that draft and a proof, and fills in the sealed entropy and name. Only then can
 * the record be added to the account and read back with a proof. Discarding undoes this at
 * whatever stage it stopped. The remaining steps serve existing accounts: opening a sign-in's
 * entropy and re-sealing names after an epoch change.
 */
#include "app/onboarding/setup_passkey_steps.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/onboarding/account_creation_steps.h"
#include "app/onboarding/draft_writes.h"
#include "app/passkeys/passkey_failures.h"
#include "app/passkeys/passkey_lock.h"
#include "app/passkeys/user_handle.h"
#include "shared/account/account_identity.h"
#include "shared/account/passkey_names.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"

namespace riduve::SetupPasskey {
namespace {

bool sameBytes(crypto::ByteView a, crypto::ByteView b) { return std::ranges::equal(a, b); }

[[noreturn]] void invalid(unsigned line) { throw NativeFailure::validation(kUnit, line); }

}  // namespace

std::string userName(crypto::ByteView account) {
  return "Riduve account " + NativeProfile::hex(account).substr(0, 8);
}

std::optional<std::string> waitingLabel(const std::string& name) {
  if (name == "Passkey") return std::nullopt;
  if (name == "Security key") return "your security key";
  return name;
}

std::uint64_t wholeSeconds(const Clock& clock) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time, so it becomes 0. Fractions are dropped: 1.9 seconds counts as 1.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

ProofRequest newProofRequest(const Clock& clock) {
  ProofRequest request;
  request.nonce = NativeProfile::randomBytes(16);
  request.issued = wholeSeconds(clock);
  // The challenge is derived from the nonce and the time, so the three belong together: changing
  // one alone breaks the match.
  request.challenge = NativePasskeyProof::challenge(request.nonce, request.issued);
  return request;
}

NativePasskeyProof assertProof(NativePasskeyCeremony& ceremony, const ProofRequest& request,
                               std::vector<crypto::Bytes> allowed, std::optional<bool> securityKey) {
  NativePasskeyAssertion assertion{request.challenge, NativePasskey::prfSalt(), std::move(allowed), securityKey};
  // The proof carries the nonce and time but not the challenge, so they must come from the same
  // request the sheet answered.
  return NativePasskeyProof{ceremony.assertPasskey(assertion), request.nonce, request.issued};
}

NativePasskeyRegistration registrationFor(crypto::ByteView account) {
  return {NativeProfile::randomBytes(32), NativePasskey::newUserHandle(account), userName(account)};
}

NativeSetupDraft registerSetupPasskey(const NativeCredentialStore& store, NativePasskeyCeremony& ceremony) {
  std::optional<NativeSetupDraft> draft = store.loadDraft();
  // Checked before the ceremony, so the user is not asked to create a credential that the draft
  // could not take.
  if (!draft || draft->passkey) throw NativeFailure::unavailable();
  const NativePasskeyCredential credential = ceremony.registerPasskey(registrationFor(draft->access.identity.account));
  NativeSetupPasskey passkey;
  passkey.credential = credential.id;
  passkey.algorithm = credential.algorithm;
  passkey.publicKey = credential.publicKey;
  passkey.securityKey = credential.securityKey;
  passkey.name = credential.providerName();
  draft->passkey = std::move(passkey);
  // The lock and sealed name are still unset here; draftWithPasskey can load this draft again for
  // the locking step.
  writeDraftLocked(store, [&] { store.saveDraft(*draft); });
  return std::move(*draft);
}

NativeSetupDraft draftWithPasskey(const NativeCredentialStore& store) {
  std::optional<NativeSetupDraft> draft = store.loadDraft();
  if (!draft || !draft->passkey) throw NativeFailure::unavailable();
  return std::move(*draft);
}

NativeSetupDraft lockSetupPasskey(const NativeCredentialStore& store, NativeSetupDraft draft,
                                  const NativePasskeyProof& proof, const std::string& name, const Clock& clock) {
  NativeSetupPasskey& passkey = *draft.passkey;
  const crypto::Bytes& account = draft.access.identity.account;
  // The lock is bound to the registered credential, while the PRF output comes from the one that
  // answered. A mismatch would seal the entropy under a key this passkey could not reproduce.
  if (!sameBytes(proof.signIn.credential, passkey.credential)) invalid(kOtherCredential);
  if (draft.entropy.size() != NativePasskey::kEntropySize) invalid(kEntropyLength);
  const crypto::ByteView prf = *proof.signIn.prf;
  crypto::Bytes locked = NativePasskey::lockRecovery(draft.entropy, account, passkey.credential, prf);
  const crypto::SecretBytes opened = NativePasskey::openLockedRecovery(locked, account, passkey.credential, prf);
  // Opening the fresh lock before anything is saved proves that the entropy can be recovered from
  // it.
  if (!crypto::constant_time_equal(opened, draft.entropy)) invalid(kLockMismatch);
  if (!NativePasskey::isValidName(name)) invalid(kNameInvalid);
  // Sealed under the device access's epoch key: that is the key every
  // installation of the account opens passkey names with.
  passkey.sealedName =
      NativePasskey::sealName(name, account, passkey.credential, draft.access.epoch, draft.access.epochKey.view());
  // From here on the passkey counts as one the service may hold: discardSetupPasskey asks for a
  // removal only when the lock is set.
  passkey.locked = std::move(locked);
  attachCreationFrame(draft, clock);
  draft.backupConfirmed = true;
  draft.gate.reset();
  // All changes so far were made to this function's own copy. One save stores lock, name, frame
  // and confirmation together, so no stored draft is confirmed without its lock.
  writeDraftLocked(store, [&] { store.saveDraft(draft); });
  return draft;
}

NativeAccountOperations operationsOf(NativeAccountClient& client, const NativeAccountSnapshot& snapshot) {
  // The callback can run after this function returns, so it shares ownership of its own copy of
  // the keys. The client is held by reference and must outlive the operations.
  auto keys = std::make_shared<NativeDeviceAccess>(snapshot.access.copy());
  return NativeAccountOperations(snapshot.access.copy(), snapshot.checkpoint, [&client, keys] {
    return NativeAccountOperations::makeStorageClient(client, *keys);
  });
}

void addPasskeyRecord(const NativeAccountOperations& operations, const NativeSetupPasskey& passkey,
                      std::uint64_t epoch) {
  // Both values are set by lockSetupPasskey, which therefore has to come first.
  if (!passkey.locked || !passkey.sealedName) throw NativeFailure::invalidInput();
  const std::string credential = NativeProfile::hex(passkey.credential);
  // The order is positional. The epoch must be the one the name was sealed under, since
  // resealPasskeyNames picks and opens names by the epoch stored with them.
  const std::vector<std::string> fields{credential,
                                        passkey.algorithm,
                                        NativeProfile::hex(passkey.publicKey),
                                        NativeProfile::hex(*passkey.locked),
                                        NativeProfile::decimal(epoch),
                                        NativeProfile::hex(*passkey.sealedName)};
  // The outer try also catches what the inner handlers rethrow, so a refusal at any of the three
  // calls ends as the same unlock failure.
  try {
    try {
      operations.passkeys("add", fields);
      return;
    } catch (const NativePasskeyRefused& refused) {
      if (refused.reason() != "exists") throw;
    }
    // An earlier attempt whose answer was lost registered it already.
    try {
      operations.passkeys("remove", {credential});
    } catch (const NativePasskeyRefused& refused) {
      if (refused.reason() != "unknown") throw;
    }
    // Tried once more only: a second "exists" is not retried but reported as an unlock failure.
    operations.passkeys("add", fields);
  } catch (const NativePasskeyRefused&) {
    throw NativePasskeyUnlockFailed();
  }
}

void proveSetupPasskey(NativeAccountClient& client, const NativeSetupDraft& draft, const NativeSetupPasskey& passkey,
                       const NativePasskeyProof& proof) {
  if (!proof.signIn.prf) throw NativePasskeyUnlockFailed();
  const crypto::Bytes& account = draft.access.identity.account;
  crypto::Bytes material;
  try {
    material = client.passkeyLockedMaterial(account, proof);
  } catch (const NativeStorageFailure& failure) {
    // Only an authentication refusal says something about the passkey. Other storage failures keep
    // their type, so the caller can tell them from a failed proof.
    if (failure.value() == NativeStorageFailure::Case::authentication) throw NativePasskeyUnlockFailed();
    throw;
  }
  // Comparing with the local lock first means a different record is rejected even if it would
  // open.
  if (!passkey.locked || !sameBytes(material, *passkey.locked)) throw NativePasskeyUnlockFailed();
  crypto::SecretBytes opened;
  try {
    opened = NativePasskey::openLockedRecovery(material, account, passkey.credential, *proof.signIn.prf);
  } catch (...) {
    throw NativePasskeyUnlockFailed();
  }
  if (!crypto::constant_time_equal(opened, draft.entropy)) throw NativePasskeyUnlockFailed();
}

void discardSetupPasskey(NativeAccountConnection& connection, NativeSetupDraft& draft, const Clock& clock) {
  // Without a lock nothing was sent, because addPasskeyRecord refuses such a passkey, so clearing
  // the draft is enough.
  if (draft.passkey && draft.passkey->locked) {
    const NativeAccountSnapshot snapshot = SetupCreation::createdAccount(connection, draft, clock);
    const NativeAccountOperations operations = operationsOf(connection.client(), snapshot);
    try {
      operations.removePasskey(draft.passkey->credential);
    } catch (const NativePasskeyRefused& refused) {
      if (refused.reason() != "unknown") throw;
    }
  }
  // Reached only once the service no longer holds the credential. The draft is not saved here
  // afterwards.
  draft.passkey.reset();
}

crypto::SecretBytes openSignIn(NativeAccountClient& client, const NativePasskeyProof& proof,
                               const crypto::Bytes& account) {
  const crypto::Bytes material = client.passkeyLockedMaterial(account, proof);
  crypto::SecretBytes entropy =
      NativePasskey::openLockedRecovery(material, account, proof.signIn.credential, *proof.signIn.prf);
  // The account came in with the sign-in, so it is derived again from the opened entropy; a lock
  // holding another account's entropy is refused here.
  if (!sameBytes(NativeAccountIdentity::fromEntropy(entropy).account, account)) invalid(kOtherAccount);
  return entropy;
}

void resealPasskeyNames(const NativeAccountOperations& operations, std::uint64_t previous,
                        crypto::ByteView previousKey) {
  const crypto::Bytes& account = operations.access.identity.account;
  std::exception_ptr first;
  for (const NativePasskeyEntry& entry : operations.passkeys("list", {})) {
    // Names under other epochs cannot be opened with this key. With previous 4 and entries at 4, 5
    // and 4, the first and third are renamed; if the first does not open, the third still is, and
    // the error follows at the end.
    if (entry.epoch != previous) continue;
    std::string name;
    try {
      name = NativePasskey::openName(entry.sealedName, account, entry.credential, previous, previousKey);
    } catch (...) {
      if (!first) first = std::current_exception();
      continue;
    }
    try {
      operations.renamePasskey(entry.credential, name);
    } catch (...) {
      // The service or the connection failed: the next rename would too.
      if (!first) first = std::current_exception();
      break;
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace riduve::SetupPasskey

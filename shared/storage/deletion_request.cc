/*
 * Deletes an account in two layers. The inner function goes from discovery through the view and
 * authority to a session and storage client, then sends the request; the outer one disconnects
 * first and judges any failure. They meet in the beforeRequest callback, which writes the
 * requested record just before sending. After a failure, a record therefore means that a request
 * may have gone out, now or in an earlier run.
 */
#include "shared/storage/deletion_request.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "shared/account/native_authority.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_keys.h"
#include "shared/foundation/posix_error.h"
#include "shared/storage/native_session.h"
#include "shared/storage/storage_client.h"

namespace riduve {

namespace {

constexpr std::string_view kRecoveryCredential = "recovery";

// Rethrowing is the way to reach the type of a stored exception. Storage failures of other cases,
// like all other exceptions, give false.
bool refusesCredentials(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const NativeStorageFailure& refusal) {
    return refusal.value() == NativeStorageFailure::Case::authentication;
  } catch (...) {
    return false;
  }
}

void requirePhraseOfDevice(const NativeAccountIdentity& identity, const NativeDeviceAccess& device) {
  if (!(identity == device.identity)) {
    throw NativeFailure::validation("NativeAccountClient", kDeletionPhraseOfAnotherAccount);
  }
}

}  // namespace

void deleteAccount(NativeAccountClient& client, crypto::ByteView entropy, const std::function<void()>& beforeRequest) {
  const std::optional<NativeDeviceAccess> device = client.localState().loadDevice();
  if (!device) throw NativeFailure::unavailable();
  const NativeAccountIdentity identity = NativeAccountIdentity::fromEntropy(entropy);
  requirePhraseOfDevice(identity, *device);
  // Not const, because the signing key is moved into the storage client below; the view and the
  // session must use it before that.
  NativeKeys::RecoveryKeys keys = NativeKeys::recoveryKeys(entropy);
  const std::string credentialID = NativeProfile::hex(identity.account);

  const std::vector<crypto::Bytes> history = client.discover(identity);
  NativeAccountClient::View view =
      client.view(history, identity, kRecoveryCredential, credentialID, keys.signing.view(), keys.wrapping.view());
  const NativeAuthority authority(view.checkpoint.authorityFrame);
  crypto::Bytes session = client.openSession(identity, authority, kRecoveryCredential, credentialID,
                                             keys.signing.view(), std::nullopt, 0, true);

  // Built for this request only and never stored.
  NativeDeviceAccess deletionAccess;
  deletionAccess.identity = identity;
  deletionAccess.deviceSigning = device->deviceSigning.copy();
  deletionAccess.deviceWrapping = device->deviceWrapping.copy();
  // The epoch and its key both come from the view just read, not from the stored device, so they
  // belong to the same state.
  deletionAccess.epoch = NativeAuthority::epoch(authority.record);
  deletionAccess.epochKey = std::move(view.epochKey);
  deletionAccess.rootDirectoryID = device->rootDirectoryID;
  deletionAccess.journalKey = device->effectiveJournalKey().copy();

  NativeStorageClient storage(NativeSession{std::move(session)}, std::move(deletionAccess),
                              client.entitlementDirectory(), std::move(keys.signing), client);
  // Runs once discovery, view and session have succeeded, so a failure in any of them writes no
  // record.
  beforeRequest();
  storage.requestDeletion(view.checkpoint);
}

namespace NativeDeletion {

void deleteAccount(NativeAccountClient& client, crypto::ByteView entropy, const Disconnect& disconnect) {
  const NativeAccountIdentity identity = NativeAccountIdentity::fromEntropy(entropy);
  // Another account's phrase can delete nothing here: the volume stays up.
  if (const std::optional<NativeDeviceAccess> device = client.localState().loadDevice()) {
    try {
      requirePhraseOfDevice(identity, *device);
    } catch (const NativeFailure&) {
      throw NativeDeletionNotAccepted(std::current_exception());
    }
  }
  disconnect();
  const std::filesystem::path& directory = client.directory();
  const NativeDeletionRecord accepted{identity, NativeDeletionRecord::Phase::accepted, std::nullopt};

  std::exception_ptr failure;
  try {
    riduve::deleteAccount(client, entropy, [&] { recordRequested(identity, directory); });
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    writeRecord(accepted, directory);
    return;
  }

  const std::optional<NativeDeletionRecord> record = loadRecord(directory);
  // Without a record the sending step was not completed. Refused credentials still deserve a
  // probe, since an account that is already gone can refuse them too.
  if (!record && !refusesCredentials(failure)) throw NativeDeletionNotAccepted(failure);
  // A record left by a deletion of another account says nothing about this
  // phrase's account, and probing this one must not mark that one gone.
  if (record && !(record->identity == identity)) throw NativeDeletionNotAccepted(failure);
  // Empty means no answer, true alive and false gone; an empty result must not be taken for gone.
  const std::optional<bool> alive = probeAccount(identity, client);
  if (!alive) {
    if (record) throw NativeDeletionUnconfirmed();
    throw NativeDeletionNotAccepted(failure);
  }
  if (*alive) {
    if (record) removeRecord(directory);
    throw NativeDeletionNotAccepted(failure);
  }
  // Reached only when the probe says gone, for example when the service acted but its answer was
  // lost. The caught failure is dropped and the call succeeds.
  writeRecord(accepted, directory);
}

}  // namespace NativeDeletion

}  // namespace riduve

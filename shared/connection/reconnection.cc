// Reconnection: moving "checkpoint.json" forward to the account's head.
#include <algorithm>
#include <string>

#include "core/decrypt_payload.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/x25519.h"
#include "shared/account/native_authority.h"
#include "shared/connection/account_connection.h"
#include "shared/connection/root_record.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_source.h"
#include "shared/storage/storage_client.h"

namespace riduve {
namespace {

constexpr std::string_view kReconnectLock = "reconnect.lock";
constexpr std::string_view kCheckpointLock = "checkpoint.lock";
constexpr std::string_view kCheckpointFile = "checkpoint.json";
constexpr std::string_view kDeviceCredential = "device";

// Two absent devices count as the same and an absent one differs from a present one; the presence
// check comes first so that neither optional is dereferenced while empty.
bool sameDevice(const std::optional<NativeDeviceAccess>& a, const std::optional<NativeDeviceAccess>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

}  // namespace

// Fetches and checks the head and loads its collection first; the device and the checkpoint file
// are written only in the block under the checkpoint lock. A refusal before that block leaves both
// as they were.
NativeAccountSnapshot NativeAccountConnection::reconnect(const NativeDeviceAccess& access,
                                                         const std::optional<NativeCheckpoint>& earlier) {
  // Held until the function returns, with the checkpoint lock taken inside it, so the order is
  // always reconnect lock first.
  NativeStateLock reconnectLock = client_.acquireLock(kReconnectLock, std::nullopt);
  access.validate();
  client_.requireCurrentAccess(access);
  const std::vector<NativeCheckpoint> trusted = NativeCheckpoint::nonNil(earlier, client_.loadCheckpoint(access));

  const std::vector<crypto::Bytes> history = client_.discover(access.identity);
  const std::string deviceID = NativeProfile::hex(access.deviceID());
  crypto::ed25519_public_key(access.deviceSigning);
  crypto::x25519_public_key(access.deviceWrapping);
  NativeAccountClient::View view = client_.view(history, access.identity, kDeviceCredential, deviceID,
                                                access.deviceSigning, access.deviceWrapping);

  const NativeAuthority head(view.checkpoint.authorityFrame);
  const std::uint64_t epoch = NativeAuthority::epoch(head.record);
  // A device at epoch 1 refuses a head at epoch 0 here, before ancestry is looked at; an equal or
  // higher epoch passes.
  if (head.record[AuthorityStatement::state] != kStateActive || epoch < access.epoch) {
    throw NativeFailure::validation(kUnit, kHeadNotUsable);
  }
  view.checkpoint.requireDescends(trusted);
  const crypto::ByteView root = view.root.view();
  // The directory ID starts at byte 1 of the root record. The form is checked first, so the
  // comparison does not run on a malformed record.
  if (!root_record::wellFormed(root) ||
      !std::equal(access.rootDirectoryID.begin(), access.rootDirectoryID.end(), root.begin() + 1,
                  root.begin() + 1 + root_record::kDirectoryIDBytes)) {
    throw NativeFailure::validation(kUnit, kRootNotOurs);
  }

  NativeDeviceAccess updated = access.copy();
  updated.epoch = epoch;
  updated.epochKey = std::move(view.epochKey);
  // The outgoing epoch key becomes the journal key only when there is none yet. It is read from
  // `access`, because `updated` already holds the new epoch key.
  if (!access.journalKey) updated.journalKey = access.epochKey.copy();

  NativeCollection collection = [&] {
    NativeStorageClient storage(client_.endpoint(), client_, updated.copy(), client_.directory(),
                                &client_.transferBudget());
    return storage.loadCollection(view.checkpoint);
  }();
  const crypto::Bytes stored = NativeAccountClient::storedCheckpoint(view.checkpoint);
  // Remembered so that the block below can tell whether the stored device was replaced in the
  // meantime.
  const std::optional<NativeDeviceAccess> deviceBefore = store_.loadDevice();
  try {
    remove_abandoned_partials(NativeSource::canonicalPath(client_.directory()).string());
  } catch (...) {
    // Leftovers of an interrupted decryption only take space; a failure to
    // remove them must not keep the installation from its account.
  }

  {
    NativeStateLock checkpointLock = client_.acquireLock(kCheckpointLock, std::nullopt);
    client_.requireCurrentAccess(access);
    // Checked again under the lock, with the checkpoint file read afresh: it may have moved on
    // while the head and the collection were being fetched.
    view.checkpoint.requireDescends(NativeCheckpoint::nonNil(earlier, client_.loadCheckpoint(access)));
    if (!sameDevice(deviceBefore, store_.loadDevice())) throw NativeFailure::validation(kUnit, kDeviceChanged);
    // A recovery or creation that has not installed its device yet stores
    // none here: installing is the caller's step.
    if (deviceBefore) store_.lockedUpdateDevice(updated);
    // Written after the device, so a failed device update leaves the old checkpoint file in place.
    client_.writeAtomically(stored, kCheckpointFile);
  }

  // Copied out before the return, because constructor arguments have no fixed evaluation order and
  // `collection` could be moved from before its checkpoint was read.
  NativeCheckpoint checkpoint = collection.checkpoint;
  return NativeAccountSnapshot(std::move(checkpoint), std::move(updated), std::move(collection));
}

}  // namespace riduve

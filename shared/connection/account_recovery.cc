// Recovery from the phrase: one signed change that adds this installation's
// new device to the account, kept in the keychain item "recovery-attempt"
// from before the first request until the device is installed, so that
// every call after a stop finishes, repeats or replaces exactly that change.
#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/x25519.h"
#include "platform/runtime/task_local.h"
#include "shared/account/keychain_credentials.h"
#include "shared/account/native_authority.h"
#include "shared/account/sign_out.h"
#include "shared/account/stored_recovery_attempt.h"
#include "shared/connection/account_connection.h"
#include "shared/connection/root_record.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/signed_request.h"
#include "shared/storage/storage_client.h"

namespace riduve {
namespace {

constexpr std::string_view kRecoveryCredential = "recovery";
constexpr std::size_t kEntropyBytes = 16;
constexpr std::size_t kKeyBytes = 32;

// Random key bytes from the system generator, the plain copy wiped.
crypto::SecretBytes randomKey() {
  crypto::Bytes bytes = NativeProfile::randomBytes(kKeyBytes);
  crypto::SecretBytes key(bytes);
  crypto::wipe(bytes.data(), bytes.size());
  return key;
}

bool holds(const std::vector<crypto::Bytes>& frames, const crypto::Bytes& frame) {
  return std::find(frames.begin(), frames.end(), frame) != frames.end();
}

// A change of the credential items that other processes of this
// installation may attempt at the same moment runs under the keychain's
// credentials lock; other backends have no lock to take.
template <typename Operation>
void underCredentialsLock(const NativeCredentialStore& store, Operation&& operation) {
  if (const auto* keychain = dynamic_cast<const NativeKeychainCredentials*>(&store.backend())) {
    keychain->withCredentialsLock(operation);
  } else {
    operation();
  }
}

// Whether a try of the recovery failed because the account moved past the
// state it read: a read refused as stale, or its change settled as not
// published.
bool overtaken(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const NativeFailure& failure) {
    return failure.kind() == NativeFailure::Kind::uncertain || isStaleView(failure);
  } catch (...) {
  }
  return false;
}

bool sameHead(const NativeCheckpoint& a, const NativeCheckpoint& b) {
  return a.authorityFrame == b.authorityFrame && a.catalogFrame == b.catalogFrame;
}

constexpr Duration kFirstWait = std::chrono::seconds(1);
constexpr Duration kLongestWait = std::chrono::seconds(8);

}  // namespace

NativeAccountConnection::Recovered NativeAccountConnection::recoverWhileAccountMoves(
    const NativeRecoverySetup& setup, const Uuid& installationID, crypto::ByteView entropy, std::stop_token quit,
    const Retrying& retrying) {
  std::optional<NativeCheckpoint> seen;
  for (Duration wait = kFirstWait;; wait = std::min(wait * 2, kLongestWait)) {
    std::exception_ptr failure;
    try {
      return recover(setup, installationID, entropy);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!overtaken(failure)) std::rethrow_exception(failure);
    // Only reached with well-formed input: recover() checked it first.
    const NativeAccountIdentity identity = NativeAccountIdentity::fromEntropy(entropy);
    const NativeKeys::RecoveryKeys keys = NativeKeys::recoveryKeys(entropy);
    std::optional<NativeCheckpoint> head;
    try {
      head = client_.head(identity, kRecoveryCredential, NativeProfile::hex(identity.account), keys.signing);
    } catch (const NativeFailure& refusal) {
      // Refused as stale again: the account moved on while it was read.
      if (!isStaleView(refusal)) throw;
    }
    if (head && seen && sameHead(*seen, *head)) {
      // Nobody else moved the account: whether the service took the stored
      // change is in its authority history.
      const std::optional<NativeStoredRecoveryAttempt> stored = store_.loadRecoveryAttempt();
      if (stored && head->authorityHistory &&
          holds(*head->authorityHistory, NativeRecoveryAttempt::fromJson(stored->record).candidate.authorityFrame)) {
        return recover(setup, installationID, entropy);
      }
      try {
        std::rethrow_exception(failure);
      } catch (...) {
        std::throw_with_nested(NativeFailure::conflict());
      }
    }
    seen = std::move(head);
    if (retrying) retrying(failure, wait);
    if (!pause(wait, quit)) std::rethrow_exception(failure);
  }
}

bool NativeAccountConnection::pause(Duration wait, const std::stop_token& quit) {
  std::stop_source stop;
  const std::stop_callback cancelled(currentStopToken(), [&stop] { stop.request_stop(); });
  const std::stop_callback quitting(quit, [&stop] { stop.request_stop(); });
  Clock& clock = client_.clock();
  clock.waitUntil(clock.now() + wait, stop.get_token());
  throwIfCancelled();
  return !quit.stop_requested();
}

NativeAccountConnection::Recovered NativeAccountConnection::recover(const NativeRecoverySetup& setup,
                                                                    const Uuid& installationID,
                                                                    crypto::ByteView entropy) {
  if (installationID != client_.installationID() || entropy.size() != kEntropyBytes) {
    throw NativeFailure::validation(kUnit, kRecoveryInput);
  }
  const NativeAccountIdentity identity = NativeAccountIdentity::fromEntropy(entropy);
  const NativeKeys::RecoveryKeys keys = NativeKeys::recoveryKeys(entropy);

  std::optional<NativeStoredRecoveryAttempt> stored = store_.loadRecoveryAttempt();
  if (!stored) {
    const std::optional<NativeDeviceAccess> device = store_.loadDevice();
    if (device) return reconnectStoredDevice(identity, *device);
    return fresh(setup, identity, keys, nullptr);
  }

  if (stored->access.identity != identity) throw NativeFailure::validation(kUnit, kAttemptOfAnother);
  // The record keeps empty strings in place of the access's keys.
  NativeRecoveryAttempt attempt = NativeRecoveryAttempt::fromJson(stored->record);
  attempt.access = stored->access.copy();
  const std::vector<crypto::Bytes> frames = client_.discover(identity);
  if (holds(frames, attempt.candidate.authorityFrame)) {
    return Recovered{finish(setup, attempt.access, attempt.candidate), std::nullopt};
  }
  if (frames.empty() || frames.back() != attempt.before.authorityFrame) {
    throw NativeFailure::validation(kUnit, kHeadMovedOn);
  }
  if (commitRecoveryAttempt(attempt, keys)) {
    reached("published");
    return Recovered{finish(setup, attempt.access, attempt.candidate), std::nullopt};
  }
  const std::optional<NativeDeviceAccess> device = store_.loadDevice();
  if (device) return reconnectStoredDevice(identity, *device);
  return fresh(setup, identity, keys, &*stored);
}

NativeAccountConnection::Recovered NativeAccountConnection::reconnectStoredDevice(
    const NativeAccountIdentity& identity, const NativeDeviceAccess& device) {
  if (device.identity != identity) throw NativeFailure::validation(kUnit, kDeviceOfAnother);
  return Recovered{reconnect(device, std::nullopt), std::nullopt};
}

NativeAccountConnection::Recovered NativeAccountConnection::fresh(const NativeRecoverySetup& setup,
                                                                  const NativeAccountIdentity& identity,
                                                                  const NativeKeys::RecoveryKeys& keys,
                                                                  const NativeStoredRecoveryAttempt* previous) {
  const std::string accountHex = NativeProfile::hex(identity.account);
  const std::vector<crypto::Bytes> frames = client_.discover(identity);
  NativeAccountClient::View view =
      client_.view(frames, identity, kRecoveryCredential, accountHex, keys.signing, keys.wrapping);
  if (previous) {
    const NativeRecoveryAttempt before = NativeRecoveryAttempt::fromJson(previous->record);
    view.checkpoint.requireDescends({before.before});
  }
  // A sign-out of this account on this installation names the state it
  // stood on; the service may not take the recovery below it.
  if (const auto record = NativeSignOut::loadRecord(client_.directory()); record && record->identity == identity) {
    view.checkpoint.requireDescends({record->checkpoint});
  }
  const NativeAuthority authority(view.checkpoint.authorityFrame);

  std::optional<crypto::Bytes> replacing;
  const auto record = NativeSignOut::loadRecord(client_.directory());
  if (authority.roster.size() > kMaxRoster) throw NativeFailure::validation(kUnit, kCannotRecover);
  if (authority.roster.size() == kMaxRoster) {
    // A full roster has room only when this installation signed out of the
    // account: the recovery takes that device's place.
    if (!record || record->identity != identity) throw NativeFailure::validation(kUnit, kCannotRecover);
    const std::string replacedHex = NativeProfile::hex(record->deviceID);
    const bool rostered = std::any_of(authority.roster.begin(), authority.roster.end(),
                                      [&](const NativeAuthority::Row& row) { return row[0] == replacedHex; });
    if (!rostered) throw NativeFailure::validation(kUnit, kCannotRecover);
    replacing = record->deviceID;
  }
  const std::uint64_t epoch = NativeAuthority::epoch(authority.record);
  if (epoch == std::numeric_limits<std::uint64_t>::max()) throw NativeFailure::validation(kUnit, kCannotRecover);
  const crypto::ByteView root = view.root.view();
  if (!root_record::wellFormed(root)) {
    throw NativeFailure::validation(kUnit, kCannotRecover);
  }

  NativeDeviceAccess access;
  access.identity = identity;
  access.deviceSigning = crypto::ed25519_generate().private_key;
  access.deviceWrapping = crypto::x25519_generate().private_key;
  access.epoch = epoch + 1;
  access.epochKey = randomKey();
  access.rootDirectoryID.assign(root.begin() + 1, root.begin() + 1 + root_record::kDirectoryIDBytes);
  access.journalKey = randomKey();

  const crypto::Bytes session = client_.openSession(identity, authority, kRecoveryCredential, accountHex,
                                                    keys.signing, std::nullopt, 0, true);
  // The catalog is still sealed under the current epoch: read it with the
  // current epoch's key.
  NativeDeviceAccess reading = access.copy();
  reading.epoch = epoch;
  reading.epochKey = view.epochKey.copy();
  const std::uint64_t currentSize = [&] {
    NativeStorageClient storage(NativeSession{session}, std::move(reading), client_.directory(), keys.signing.copy(),
                                client_);
    return storage.loadCollection(view.checkpoint).totalSize();
  }();

  const NativeRecoveryAttempt attempt =
      client_.makeRecoveryAttempt(access, view, authority, keys, currentSize, replacing);
  const NativeStoredRecoveryAttempt storedAttempt = NativeStoredRecoveryAttempt::of(attempt);
  underCredentialsLock(store_, [&] { store_.saveRecoveryAttempt(storedAttempt, previous); });
  reached("attempt-stored");

  if (!commitRecoveryAttempt(attempt, keys)) throw NativeFailure::uncertain();
  reached("published");
  NativeAccountSnapshot snapshot = finish(setup, attempt.access, attempt.candidate);
  return Recovered{std::move(snapshot), PreviousEpoch{epoch, std::move(view.epochKey)}};
}

NativeAccountSnapshot NativeAccountConnection::finish(const NativeRecoverySetup& setup,
                                                      const NativeDeviceAccess& access,
                                                      const NativeCheckpoint& candidate) {
  NativeAccountSnapshot snapshot = reconnect(access, candidate);
  reached("reconnected");
  setup.runSeedJournal(client_, snapshot);
  store_.lockedInstallDevice(snapshot.access);
  return snapshot;
}

bool NativeAccountConnection::commitRecoveryAttempt(const NativeRecoveryAttempt& attempt,
                                                    const NativeKeys::RecoveryKeys& keys) {
  const NativeAuthority authority(attempt.before.authorityFrame);
  const std::uint64_t expiry = attempt.enrollmentExpiry();
  const auto now = static_cast<std::uint64_t>(
      std::chrono::floor<std::chrono::seconds>(client_.clock().wallNow().time_since_epoch()).count());
  const NativeAccountIdentity& identity = attempt.access.identity;
  const bool expired = expiry < now;
  const crypto::Bytes session =
      client_.openSession(identity, authority, kRecoveryCredential, NativeProfile::hex(identity.account),
                          keys.signing, std::nullopt, expired ? expiry : 0, !expired);
  NativeStorageClient storage(NativeSession{session}, attempt.access.copy(), client_.directory(), keys.signing.copy(),
                              client_);
  try {
    storage.commitRecovery(attempt);
    return true;
  } catch (const NativeUploadClosed&) {
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    // The publication may have taken effect although its answer was lost.
    if (holds(client_.discover(identity), attempt.candidate.authorityFrame)) return true;
  }
  return storage.settleRecovery(attempt).has_value();
}

}  // namespace riduve

// NativeAccountConnection: the flows that bring an installation onto an
// account and keep it there: creating the account from a setup draft,
// reconnecting to the account's current head, and recovering the account
// on this installation from the recovery phrase's entropy.
//
// An installation stands on "checkpoint.json" in its state directory: the
// authority and catalog frames of the last head it verified. Every flow ends
// in a reconnection, which moves that file forward only to a head whose
// histories hold the stored frames (and those of any checkpoint the caller
// trusts), so a service that rolls the account back or forks it is refused
// and the file is left byte for byte as it was.
//
// The connection holds references only: the account client and the
// installation's credential store, both of which must outlive it. It keeps
// no state between calls; every flow is a blocking call of the calling task
// and may be cancelled as the account client's operations are. Any number of
// threads may use one connection; the state-directory locks serialise what
// must not overlap ("reconnect.lock", then "checkpoint.lock", then the
// keychain's "credentials.lock").
//
// Failures: NativeFailure (validation with ("NativeAccountClient", line),
// the lines named below), and the failures of the account client, storage
// client, credential store and keychain, passed on unchanged.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string_view>
#include <optional>
#include <stop_token>
#include <utility>

#include "platform/crypto/secret.h"
#include "platform/runtime/clock.h"
#include "shared/account/account_client.h"
#include "shared/account/credential_store.h"
#include "shared/account/recovery_attempt.h"
#include "shared/account/setup_draft.h"
#include "shared/connection/recovery_setup.h"
#include "shared/foundation/account_records.h"
#include "shared/foundation/native_keys.h"
#include "shared/foundation/uuid.h"
#include "shared/storage/account_snapshot.h"

namespace riduve {

class NativeAccountConnection {
 public:
  static constexpr std::string_view kUnit = "NativeAccountClient";
  // Reconnection.
  static constexpr unsigned kHeadNotUsable = 755;    // head not "active", or an epoch below the device's
  static constexpr unsigned kRootNotOurs = 757;      // root record short, of another kind or directory
  static constexpr unsigned kDeviceChanged = 779;    // the stored device changed during the reconnection
  // Creation.
  static constexpr unsigned kDraftNotReady = 628;    // another installation's draft, or backup not confirmed
  static constexpr unsigned kVoucherOnProof = 630;   // a voucher code on the local proof environment
  static constexpr unsigned kCreatedReply = 643;     // the create reply is not the created reply
  static constexpr unsigned kNotOurCreation = 653;   // discovery finds no account of this creation
  static constexpr unsigned kOperationResult = 666;  // the operation result is not the created reply
  // Recovery.
  static constexpr unsigned kRecoveryInput = 822;      // another installation, or entropy not 16 bytes
  static constexpr unsigned kAttemptOfAnother = 827;   // the stored attempt is of another account
  static constexpr unsigned kHeadMovedOn = 835;        // head neither the attempt's start nor its result
  static constexpr unsigned kDeviceOfAnother = 845;    // the stored device is of another account
  static constexpr unsigned kCannotRecover = 863;      // roster, epoch or root record rule

  static constexpr std::size_t kMaxRoster = 16;

  // The epoch and epoch key that stood before a recovery this very call
  // published.
  struct PreviousEpoch {
    std::uint64_t epoch = 0;
    crypto::SecretBytes epochKey;
  };
  struct Recovered {
    NativeAccountSnapshot snapshot;
    std::optional<PreviousEpoch> previous;
  };

  // Told the name of each durable step a recovery has taken: "attempt-stored"
  // (the attempt is in the keychain, nothing sent yet), "published" (the
  // service took the change), "reconnected" ("checkpoint.json" stands on the
  // change's result, the device is not installed yet). A hook that throws
  // stops the recovery there with its exception, as a crash at that point
  // would; the next call resumes. The command-line tool's hook notes the
  // step, to say where a failed recovery stopped.
  using Stage = std::function<void(std::string_view stage)>;

  // `client` and `store` belong to one installation and must outlive the
  // connection.
  NativeAccountConnection(NativeAccountClient& client, const NativeCredentialStore& store, Stage stage = {})
      : client_(client), store_(store), stage_(std::move(stage)) {}
  NativeAccountConnection(const NativeAccountConnection&) = delete;
  NativeAccountConnection& operator=(const NativeAccountConnection&) = delete;

  NativeAccountClient& client() const { return client_; }
  const NativeCredentialStore& store() const { return store_; }

  // Moves the installation onto the account's current head. Under
  // "reconnect.lock": the access's check and the local-state gate; the
  // stored checkpoint; discovery and the view read with the device
  // credential; the head must be "active" with an epoch at least the
  // access's (kHeadNotUsable), descend from `earlier` and the stored
  // checkpoint (validation 18), and carry this device's root directory
  // record (kRootNotOurs); the collection is loaded with the refreshed
  // access. Then under "checkpoint.lock": the gate, the descent from the
  // file read again and the stored device unchanged since it was first read
  // (kDeviceChanged); a stored device is updated to the refreshed access
  // (epoch, epoch key; a journal key is set once, to the old epoch key) and
  // "checkpoint.json" replaced. With no stored device none is stored. Any
  // failure leaves "checkpoint.json" as it was.
  NativeAccountSnapshot reconnect(const NativeDeviceAccess& access, const std::optional<NativeCheckpoint>& earlier);

  // Creates the account a setup draft describes and connects the
  // installation to it. The draft must be this installation's with its
  // backup confirmed (kDraftNotReady); its voucher code present and
  // normalised (invalidInput, ("NativeEndpoint", 95)), or absent on the
  // local proof environment (kVoucherOnProof); its creation frame present
  // (invalidInput) and exactly what its key material implies (the frame
  // check's failures). Nothing is sent before these checks. Then "create",
  // whose reply must be the created reply (kCreatedReply); the
  // reconnection onto the creation checkpoint; and the "operation-result"
  // command, whose reply must be the created reply again
  // (kOperationResult). A repeated creation with the same draft sends the
  // same frame. On the local proof environment a failed or unexpected
  // create is settled by discovery: an account whose first authority frame
  // is this creation's counts as created, any other outcome is
  // kNotOurCreation. The keychain is not written.
  NativeAccountSnapshot createAccount(const NativeSetupDraft& draft);

  // Recovers the account of `entropy` on this installation. With the device
  // of that account installed it only reconnects. Otherwise it resumes the
  // stored recovery attempt (finishing a change the service took, sending
  // it again while the service stands where it began, or starting over when
  // the service settled it as not published), or builds a fresh attempt:
  // new device keys, the next epoch, "recover" or, with a full roster and a
  // sign-out record of this account naming a rostered device,
  // "recover-replace". The attempt is stored in the keychain before
  // anything is sent, so a stop at any point is resumed by the next call.
  // It ends with a reconnection onto the change's result, the setup's
  // seedJournal hook and the installation of the new device access (which
  // removes the attempt). `previous` is set only when this call published
  // a fresh attempt.
  //
  // kRecoveryInput before anything is read; kAttemptOfAnother,
  // kDeviceOfAnother for stored credentials of another account;
  // kHeadMovedOn when the service stands neither where the stored attempt
  // began nor where it leads (the attempt stays stored); kCannotRecover for
  // a roster of more than 16 rows, a full roster without a device to
  // replace, an epoch of 2^64 - 1 or a root record that is not one;
  // uncertain when a fresh attempt's publication was settled as not made.
  Recovered recover(const NativeRecoverySetup& setup, const Uuid& installationID, crypto::ByteView entropy);

  // Told before each wait between two tries of recoverWhileAccountMoves:
  // the failure of the try that the moving account explains, and the wait.
  using Retrying = std::function<void(const std::exception_ptr& failure, Duration wait)>;

  // recover(), run again for as long as the account moves on beneath it.
  // Another device publishing while a recovery runs moves the account past
  // the state the recovery read: a later read is refused as "stale-view",
  // or the recovery's change, built on that state, is settled as not
  // published (uncertain). After such a failure the account's head is read
  // with the recovery key; when it moved since the head read after the
  // previous try (always after the first), the recovery runs again after
  // 1, 2, 4, 8, 8, ... s, so it ends once a try finds the account still,
  // however long another device publishes. Such a failure while the head
  // stood still is not the other device's doing: the recovery then settles
  // by that head read whether the service took the stored change, finishes
  // it when it did (one more recover()), and otherwise throws NativeFailure
  // conflict with the try's failure nested (the attempt stays stored).
  // `quit` ends a wait (a running try goes on to its end) with the last
  // try's failure; the current task's cancellation ends it with Cancelled.
  // Every other failure passes at once.
  Recovered recoverWhileAccountMoves(const NativeRecoverySetup& setup, const Uuid& installationID,
                                     crypto::ByteView entropy, std::stop_token quit = {},
                                     const Retrying& retrying = {});

  // Publishes a stored attempt: true when the attempt's result is the
  // account's state, false when the service settled it as not published.
  // Past the enrolment expiry only a recovery session issued after it is
  // used, so that the settling can tell a reservation that will never be
  // taken.
  bool commitRecoveryAttempt(const NativeRecoveryAttempt& attempt, const NativeKeys::RecoveryKeys& keys);

 private:
  NativeAccountSnapshot finish(const NativeRecoverySetup& setup, const NativeDeviceAccess& access,
                               const NativeCheckpoint& candidate);
  Recovered fresh(const NativeRecoverySetup& setup, const NativeAccountIdentity& identity,
                  const NativeKeys::RecoveryKeys& keys, const NativeStoredRecoveryAttempt* previous);
  Recovered reconnectStoredDevice(const NativeAccountIdentity& identity, const NativeDeviceAccess& device);
  // Waits `wait` on the client's clock: false when `quit` stopped it first;
  // Cancelled when the current task is cancelled.
  bool pause(Duration wait, const std::stop_token& quit);

  void reached(std::string_view stage) const {
    if (stage_) stage_(stage);
  }

  NativeAccountClient& client_;
  const NativeCredentialStore& store_;
  Stage stage_;
};

}  // namespace riduve

// NativeAccountClient: the one object through which an installation talks
// to the account service, and the owner of the installation's account state
// directory (lock files, session and challenge files).
//
// One client stands for one installation: one identifier, one state
// directory, one endpoint, one environment. Its fields never change after
// construction and it holds no open file, lock or connection between
// operations, so any number of threads may use one client at once. Work is
// serialised only through the state-directory locks and the process-wide
// account budget, which every client of the process shares (one request per
// 0.6 s per endpoint).
//
// Every operation that waits is a blocking call of the calling task: it
// notices the task's cancellation (platform/runtime/task.h) before each
// send, while it waits for the budget, a lock or a Retry-After, and throws
// `Cancelled`. Deadlines are wall-clock times; "now" in statements is the
// wall clock in whole seconds since 1970, fraction dropped.
//
// Failures: NativeFailure (validation checks carry ("NativeAccountClient",
// line) unless named otherwise), NativeStorageFailure for the service's
// refusal words, TransportError for the HTTP transport and for deadlines
// that run out (code timedOut), and the failures of the layers below, passed
// on unchanged.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypto/secret.h"
#include "platform/http/url.h"
#include "platform/runtime/clock.h"
#include "shared/account/account_identity.h"
#include "shared/account/account_local_state.h"
#include "shared/account/device_access.h"
#include "shared/account/native_authority.h"
#include "shared/account/passkey_proof.h"
#include "shared/foundation/account_records.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/service_environment.h"
#include "shared/foundation/signed_http.h"
#include "shared/foundation/signed_request.h"
#include "shared/foundation/transfer_budget.h"
#include "shared/foundation/uuid.h"
#include "shared/foundation/voucher.h"

namespace riduve {

struct NativeRecoveryAttempt;
namespace NativeKeys {
struct RecoveryKeys;
}

// One page of a view: reply elements 3, 4, 7, 6 and 8.
struct NativeAccountPage {
  std::string authority;                      // authority digest the page was cut from
  std::string catalog;                        // catalog digest; empty for discovery
  std::int64_t total = 0;                     // rows in the whole view
  std::string next;                           // offset of the next page; empty at the end
  std::vector<std::vector<std::string>> rows; // Base64 strings as received
};

// An exclusive advisory lock on a file of the state directory. Move-only;
// unlocks and closes its descriptor when destroyed.
class NativeStateLock {
 public:
  explicit NativeStateLock(int descriptor) : descriptor_(descriptor) {}
  ~NativeStateLock();
  NativeStateLock(NativeStateLock&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  NativeStateLock& operator=(NativeStateLock&& other) noexcept;
  NativeStateLock(const NativeStateLock&) = delete;
  NativeStateLock& operator=(const NativeStateLock&) = delete;

  int descriptor() const { return descriptor_; }

 private:
  int descriptor_ = -1;
};

// Removes a file, or a directory with its contents, ignoring every failure
// (a missing item included). Does not follow a final symbolic link.
void removeItemQuietly(const std::filesystem::path& path);

// A refusal word of the account service that has no failure case of its
// own: "stale-view" (the request named an authority or catalog the account
// has moved past, as its own publications do) or "clock". It rides nested
// (std::rethrow_if_nested) in the NativeFailure unavailable thrown for it,
// so that whoever explains the failure can say what was unavailable.
class NativeAccountRefusal : public std::runtime_error {
 public:
  explicit NativeAccountRefusal(std::string word)
      : std::runtime_error("the account service answered \"" + word + "\""), word_(std::move(word)) {}
  const std::string& word() const { return word_; }

 private:
  std::string word_;
};

// Whether `failure` is the unavailable thrown for the service's
// "stale-view".
bool isStaleView(const NativeFailure& failure);

class NativeAccountClient {
 public:
  // A verified read of the account's views.
  struct View {
    NativeCheckpoint checkpoint;  // with histories, payload entries and projection
    crypto::SecretBytes epochKey; // the current epoch key
    crypto::SecretBytes root;     // the opened root directory record
    crypto::Bytes projection;
  };

  // Thrown by the transport when a queued session command's session expires
  // within 2 s; the command renews its session once and sends again.
  class ExpiredQueuedSession : public std::exception {
   public:
    const char* what() const noexcept override { return "queued session expired"; }
  };

  // What the account service should tell about a setup's voucher: the
  // setup draft's installation, voucher code and creation frame, and the
  // account that frame creates.
  struct VoucherDraft {
    Uuid installationID;
    std::optional<std::string> voucherCode;
    std::optional<crypto::Bytes> creationFrame;
    crypto::Bytes account;
  };

  // Test seams; production code passes none. Null members mean the real
  // clock and the process-wide budgets.
  struct Options {
    Clock* clock = nullptr;
    NativeTransferBudget* accountBudget = nullptr;
    NativeTransferBudget* transferBudget = nullptr;
  };

  // Checks, in order, the endpoint for the environment (its failure passes
  // on) and the state directory: it must be a directory itself (not a
  // link), owned by the current user, with no group or other permission bits
  // (else validation 217). `localState` must not be null; the client shares
  // it. Writes nothing.
  NativeAccountClient(Url endpoint, Uuid installationID, std::filesystem::path directory,
                      NativeServiceEnvironment environment, std::shared_ptr<NativeAccountLocalState> localState,
                      Options options);
  NativeAccountClient(Url endpoint, Uuid installationID, std::filesystem::path directory,
                      NativeServiceEnvironment environment, std::shared_ptr<NativeAccountLocalState> localState)
      : NativeAccountClient(std::move(endpoint), installationID, std::move(directory), environment,
                            std::move(localState), Options{}) {}
  NativeAccountClient(const NativeAccountClient&) = delete;
  NativeAccountClient& operator=(const NativeAccountClient&) = delete;

  const Url& endpoint() const { return endpoint_; }
  const Uuid& installationID() const { return installationID_; }
  const std::filesystem::path& directory() const { return directory_; }
  // The state directory of the storage clients that account operations
  // build: "entitlement" in the state directory, made 0700 when missing. An
  // entry of that name that is not a directory itself (a file, a link) is
  // refused with std::filesystem::filesystem_error (ENOTDIR), as is any other
  // failure of the file system.
  std::filesystem::path entitlementDirectory() const;
  NativeServiceEnvironment environment() const { return environment_; }
  NativeSignedHTTP& http() { return *http_; }
  NativeTransferBudget& transferBudget() const { return *transferBudget_; }
  NativeTransferBudget& accountBudget() const { return *accountBudget_; }
  NativeAccountLocalState& localState() const { return *localState_; }
  Clock& clock() const { return clock_; }

  // ---- Account transport: one JSON exchange on "native/account" ----

  // "riduve-native-account-local-v1" for localProof, else
  // "riduve-account-transport-v1".
  std::string_view transportVersion() const;

  // Sends {"Version","Kind","Body","Signature" (empty),"Payload"} and
  // returns the reply's decoded Value. Order: budget admission, cancellation,
  // sign-out gate and deadline (preflight: TransportError timedOut when the
  // deadline has passed); the queued-session expiry check; the HTTP step
  // (post); the reply check (checkReply).
  crypto::Bytes transport(std::string_view kind, crypto::ByteView body, crypto::ByteView payload, WallTime deadline,
                          const std::optional<std::string>& voucherCode, std::optional<std::uint64_t> sessionExpiry);

  // As transport(), but Body and Signature come from `sign`, run once after
  // the preflight and the expiry check; a resend after a 429 does not run it
  // again.
  using Signer = std::function<std::pair<crypto::Bytes, crypto::Bytes>()>;
  crypto::Bytes signedTransport(std::string_view kind, crypto::ByteView payload, WallTime deadline,
                                const std::optional<std::string>& voucherCode,
                                std::optional<std::uint64_t> sessionExpiry, const Signer& sign);

  // The HTTP step shared with the voucher checks: POST `body` to `path`
  // under the endpoint and return the raw reply (at most `replyLimit`
  // bytes). A body above 8,388,608 bytes: validation 273; a voucher code not
  // in normalised form: ("NativeEndpoint", 95). Before each send: the
  // expiry check, the deadline (not after now: validation 280),
  // cancellation and the sign-out gate. A 429 is waited out and the same
  // body sent again, at most three sends in all, each resend to
  // "native/account" admitted by the budget again; the third 429 is
  // NativeStorageFailure busy. A status the send does not accept:
  // validation 285.
  crypto::Bytes post(std::string_view path, crypto::ByteView body, std::int64_t replyLimit, WallTime deadline,
                     const std::optional<std::string>& voucherCode, std::optional<std::uint64_t> sessionExpiry);

  // The preflight alone.
  void admitAccountRequest(WallTime deadline);
  // Passes with no expiry, or when now + 2 < expiry; else throws
  // ExpiredQueuedSession.
  void checkQueuedExpiry(std::optional<std::uint64_t> expiry) const;

  // The reply check. Not JSON (or a number too large to hold): JsonReadError;
  // not an object of exactly Version, Value and Error, a wrong version, an
  // Error neither text nor null, a Value that is not canonical Base64 or
  // decodes to more than 1,048,576 bytes: invalidInput; an unknown error word, or one with a
  // non-null Value: validation 254; the words "denied" (NativeStorageFailure
  // authentication), "stale-view" (unavailable), "busy", "maintenance",
  // "clock" (unavailable); a success reply that is not byte for byte the
  // canonical text: validation 269.
  crypto::Bytes checkReply(crypto::ByteView reply) const;

  // The 44 bytes of recovery lock the service holds for the passkey that
  // made `proof`: a "passkey" request carrying the unlock statement, answered
  // by [version, "passkey-locked", hex account, hex credential, 88 hex
  // digits] in canonical form. Not JSON: JsonReadError; not an array of five
  // strings: invalidInput; any other difference: validation 293; the hex
  // reader's failure.
  crypto::Bytes passkeyLockedMaterial(crypto::ByteView account, const NativePasskeyProof& proof);

  // ---- Voucher checks (not paced by the budget; refused in localProof) ----

  // Whether the service would accept `code` (already normalised) for a new
  // account. localProof: validation 298; a code not in normalised form:
  // ("NativeEndpoint", 95); an answer other than the two texts: 304.
  bool checkVoucher(const std::string& code);
  // What became of the creation the draft started. localProof or another
  // installation's draft: validation 308; no voucher code or creation
  // frame: invalidInput; the code not normalised: ("NativeEndpoint", 95);
  // the answer's parser's failures.
  NativeCreationResolution voucherStatus(const VoucherDraft& draft);

  // ---- State-directory locks, atomic files, the local-state gate ----

  // Takes the exclusive lock `name` in the state directory, polling every
  // 10 ms until `deadline`, and never longer than 35 s. The lock file is
  // created 0600 and opened without following a link (else validation 327).
  // Held elsewhere at the deadline, or any other flock error:
  // NativeFailure unavailable. Cancelled while waiting: `Cancelled`. A
  // deadline already past still makes one attempt.
  NativeStateLock acquireLock(std::string_view name, std::optional<WallTime> deadline);

  // Replaces the file `name` in the state directory with `data` in one step
  // (a stage file ".<UUID>" written durably, renamed over the target, then
  // the directory synced). A failing stage write passes its failure on; a
  // failing rename is validation 319 and leaves the target unchanged.
  void writeAtomically(crypto::ByteView data, std::string_view name);

  // Refuses to act for `access` after a sign-out: the sign-out record's own
  // refusal; after another device's finished sign-out, no stored device,
  // recovery attempt or confirmed draft: unavailable; `access` not the
  // stored device: validation 363. Without a sign-out record nothing else
  // is read.
  void requireCurrentAccess(const NativeDeviceAccess& access);

  // ---- The checkpoint file ----

  // The checkpoint stored in "checkpoint.json", or nothing when there is no
  // such file. The capped read's failures (a link at the name, not a regular
  // file, over 1,048,576 bytes, changed while read) and decoding failures
  // pass on. A checkpoint with histories must verify for the access's
  // identity; one without (the form reconnection writes) must have an
  // authority frame that parses, and a catalog frame of more than 64 bytes
  // whose statement names this account (else validation 793).
  std::optional<NativeCheckpoint> loadCheckpoint(const NativeDeviceAccess& access) const;

  // The bytes reconnection stores for `head`: its two frames alone, in the
  // platform encoder's form. Above 1,048,576 bytes: validation 771.
  static crypto::Bytes storedCheckpoint(const NativeCheckpoint& head);

  // ---- Session handshake ----

  // The session statement for one credential ("device" or "recovery") of
  // the account at `authority`, under "session.lock" for the whole call: a
  // pending stored challenge is answered, else (with `reuseStored`) a stored
  // session still good for more than 2 s is returned, else an intent is
  // sent and the challenge answered. The accepted session is stored and the
  // challenge file removed. A stored challenge that cannot be read, is
  // malformed, belongs to another account or credential, or has gone stale,
  // is removed and a fresh intent sent. A "denied" answer to a stored
  // challenge, or a session from it that arrives already expiring, removes
  // it and starts over once. Failures: the credential not in the roster with
  // this key: validation 388; a recovery credential that does not match the
  // identity, or another credential word: 393; a fresh challenge that is
  // inconsistent: 418 (timestamps not canonical: invalidInput), unusable:
  // 450; a session that is inconsistent, not yet valid, expiring or longer
  // than 900 s: 375, not issued after `issuedAfter`: 379; a fresh session
  // expiring with no restart left: unavailable; transport failures.
  crypto::Bytes openSession(const NativeAccountIdentity& identity, const NativeAuthority& authority,
                            std::string_view credential, std::string_view credentialID, crypto::ByteView signingKey,
                            std::optional<WallTime> deadline, std::uint64_t issuedAfter, bool reuseStored);

  // Whether the (intent, challenge) pair may be answered now; throws when it
  // is malformed (statement reader, hex reader, invalidInput for times) or
  // inconsistent (validation 418).
  bool challengeUsable(crypto::ByteView intent, crypto::ByteView challenge, const NativeAccountIdentity& identity,
                       const NativeAuthority& authority, std::string_view credential, std::string_view credentialID,
                       std::uint64_t issuedAfter, bool reuseStored) const;

  // Returns `session` when it is acceptable (see openSession for failures).
  crypto::Bytes checkSession(crypto::ByteView session, const NativeAccountIdentity& identity,
                             std::string_view authorityDigest, std::string_view credential,
                             std::string_view credentialID, bool allowExpiring, std::uint64_t issuedAfter,
                             bool reuseStored) const;

  // Removes the file `name` of the state directory when it exists and syncs
  // the directory; a removal error is thrown.
  void removeIfPresent(std::string_view name);

  // ---- Discovery and account views ----

  // The account's authority history, frames in chain order from the first,
  // paged unsigned (at most 8 frames a page, 4,096 in all) and replayed.
  std::vector<crypto::Bytes> discover(const NativeAccountIdentity& identity);

  // Every view (head, catalog, grants, root, projection, plans) read with
  // "read-state" commands of a session of the credential, and verified.
  View view(const std::vector<crypto::Bytes>& history, const NativeAccountIdentity& identity,
            std::string_view credential, std::string_view credentialID, crypto::ByteView signingKey,
            crypto::ByteView wrappingKey);

  // The decoded rows of one view, all pages, charged to the view's byte
  // budget starting at `usedBytes`.
  std::vector<std::vector<crypto::Bytes>> readView(std::string_view name, const NativeAccountIdentity& identity,
                                                   const NativeAuthority& authority, std::string_view catalog,
                                                   crypto::ByteView session, crypto::ByteView signingKey,
                                                   std::uint64_t usedBytes);

  // Parses and checks one page reply of view `kind` ("discover" for
  // discovery) requested at `offset`. Not JSON: JsonReadError.
  NativeAccountPage page(crypto::ByteView reply, std::string_view kind, std::string_view accountHex,
                         std::int64_t offset) const;

  // Charges one item of `bytes` to the running count `used` of view `name`:
  // over the item or total cap, validation 39; a name without caps,
  // invalidInput.
  static void chargeViewBudget(std::string_view name, std::uint64_t& used, std::uint64_t bytes);

  // ---- Session commands and access refresh ----

  // Sends one signed command of `session` (deadline 30 s from now). A
  // session that expires while the command waits for the budget is renewed
  // once (openSession, reusing a stored session) and the command sent again
  // with a new request identifier; expiring again is TransportError
  // timedOut.
  crypto::Bytes command(std::string_view name, crypto::ByteView payload, const NativeAccountIdentity& identity,
                        const NativeAuthority& authority, crypto::ByteView session, crypto::ByteView signingKey,
                        std::uint64_t lifetime);

  // The signed 13-element request statement of a command, with a fresh
  // request identifier and expiry min(session expiry, now + lifetime).
  NativeSignedRequest::Signed signRequest(std::string_view name, std::string_view payloadDigest,
                                          const NativeAccountIdentity& identity, const NativeAuthority& authority,
                                          const NativeSignedRequest::Session& session,
                                          crypto::ByteView signingKey, std::uint64_t lifetime) const;

  // A session statement for this device: the local-state gate, the
  // checkpoint verified for the device, the session opened (reusing a stored
  // one), then the gate again.
  crypto::Bytes deviceSession(const NativeDeviceAccess& access, const NativeCheckpoint& checkpoint);

  // The device's access rebuilt from the service (discovery and a full view
  // read), with the view's checkpoint. The current authority must be
  // "active" and its epoch at least the access's (else validation 485).
  // Nothing is stored.
  std::pair<NativeDeviceAccess, NativeCheckpoint> refreshAccess(const NativeDeviceAccess& access);

  // Where the account stands now, for this device: the local-state gate,
  // then the first two reads of view(): a device session opened (reusing a
  // stored one), the "head" and "catalog" views read and checked, the
  // checkpoint built with both histories and verified; then the checks of
  // refreshAccess on its authority (active, epoch at least the access's:
  // validation 485). The grants, root, projection and plans are not read:
  // the checkpoint carries neither projection nor payload entries, and no
  // key is renewed. For a caller that only names the account's current
  // state (storage requests) and reads its authority.
  //
  // `history` is the authority history the caller discovered a moment ago,
  // or empty: when empty it is discovered here; when the service refuses
  // the head at its last authority as stale (the authority moved since), it
  // is discovered again, once. On return it holds the history the
  // checkpoint was verified with, also when a later step failed. Nothing is
  // stored. Failures as discover()'s and view()'s.
  NativeCheckpoint currentCheckpoint(const NativeDeviceAccess& access, std::vector<crypto::Bytes>& history);

  // Where the account of `identity` stands now, as `credential` (a device
  // or the recovery key) may read it: the authority history discovered, a
  // session opened (reusing a stored one) and one "head" read. The
  // checkpoint holds the two head frames and the authority history, and is
  // verified no further; nothing is stored. An authority that moves between
  // the discovery and the read is discovered again, once. Failures as
  // discover()'s and view()'s.
  NativeCheckpoint head(const NativeAccountIdentity& identity, std::string_view credential,
                        std::string_view credentialID, crypto::ByteView signingKey);

  // Whether the account's head is still `checkpoint`'s frames: the
  // checkpoint verified for the device, its session opened, and one "head"
  // read. A head that is not one row of three values: validation 804.
  bool isHead(const NativeDeviceAccess& access, const NativeCheckpoint& checkpoint);

  // ---- Device removal ----

  // Whether this device is no longer a member of its account: true when the
  // current authority's roster (discovered afresh) has no row with both this
  // device's identifier and its signing public key, and when the service
  // refuses the device (NativeStorageFailure::authentication, the word
  // "denied"), even while the roster still lists it. A listed device has its
  // access refreshed (the result is dropped) and gets false. Never throws:
  // every other failure, a network failure or "busy" included, is false.
  // Opens a session only for a listed device.
  bool deviceRemoved(const NativeDeviceAccess& access);

  // ---- Recovery publication (recovery_publication.h) ----

  // The recovery attempt of this installation, built offline at the
  // client's wall-clock time: see NativeRecoveryPublication::
  // makeRecoveryAttempt. `currentSize` is the total size of the current
  // collection's files (NativeCollection::totalSize, in the storage layer).
  NativeRecoveryAttempt makeRecoveryAttempt(const NativeDeviceAccess& access, const View& view,
                                            const NativeAuthority& authority, const NativeKeys::RecoveryKeys& keys,
                                            std::uint64_t currentSize,
                                            const std::optional<crypto::Bytes>& replacing) const;

  // A stored challenge file's two strings (intent, challenge), decoded; any
  // deviation from the form the client writes is invalidInput (JSON that
  // does not read, JsonReadError).
  static std::pair<crypto::Bytes, crypto::Bytes> readChallengePair(crypto::ByteView file);

 private:
  std::uint64_t nowSeconds() const;
  std::string sessionFile(std::string_view credential) const;
  std::string challengeFile(std::string_view credential) const;
  // The first steps of view(): the session opened and the "head" view read
  // and checked against the current authority of `history`, the checkpoint
  // holding both frames and the authority history.
  struct HeadRead {
    std::vector<NativeAuthority> authorities;  // the replayed history; the last is current
    crypto::Bytes session;
    NativeCheckpoint checkpoint;
    std::string catalogDigest;
    std::vector<std::string> catalog;  // the verified current catalog statement, once readCatalog ran
  };
  HeadRead readHead(const std::vector<crypto::Bytes>& history, const NativeAccountIdentity& identity,
                    std::string_view credential, std::string_view credentialID, crypto::ByteView signingKey);
  // The next step: the "catalog" view read into the checkpoint's catalog
  // history, and the checkpoint verified.
  void readCatalog(HeadRead& head, const NativeAccountIdentity& identity, crypto::ByteView signingKey);
  crypto::Bytes handshake(const NativeAccountIdentity& identity, const NativeAuthority& authority,
                          std::string_view credential, std::string_view credentialID, crypto::ByteView signingKey,
                          WallTime deadline, std::uint64_t issuedAfter, bool reuseStored);
  std::optional<std::pair<crypto::Bytes, crypto::Bytes>> storedChallenge(
      const NativeAccountIdentity& identity, const NativeAuthority& authority, std::string_view credential,
      std::string_view credentialID, std::uint64_t issuedAfter, bool reuseStored);

  Url endpoint_;
  Uuid installationID_;
  std::filesystem::path directory_;
  NativeServiceEnvironment environment_;
  std::shared_ptr<NativeAccountLocalState> localState_;
  Clock& clock_;
  NativeTransferBudget* transferBudget_;
  NativeTransferBudget* accountBudget_;
  std::unique_ptr<NativeSignedHTTP> http_;
};

}  // namespace riduve

// NativeStorageClient: the client of the service's storage endpoint
// ("v3/control" and "v3/transfer").
//
// One object carries everything a storage request needs: the endpoint, the
// device access of the account, the signing credential with its session
// source, a state directory (its request journal, request_journal.h), the
// HTTP transport and the transfer budget it shares with the account client,
// and the metadata ciphertext cache. Two kinds exist:
// - a device client signs with the device key under sessions that its
//   account client opens and renews, and shares the metadata cache of its
//   account client's state directory (memory and disk);
// - a recovery client signs with the account's recovery key under the one
//   session it is given, and has a memory-only cache of its own.
//
// Every request travels in one OMBXHT01 envelope (signed_request.h) whose
// statement binds it to the account, the checkpoint's authority, the
// session, the credential, a request id used once, the purpose, the body
// and an expiry at most 55 s ahead. Before anything leaves the machine the
// sign-out gate of the state directory is passed.
//
// The account client must outlive the storage client. All operations are
// blocking calls of the calling task: they notice its cancellation
// (platform/runtime/task.h) before every send and during every wait and
// throw `Cancelled`. Any number of threads may use one client at once; only
// the range fields are guarded by a lock, everything else is fixed at
// construction.
//
// Failures: NativeFailure (validation checks carry ("NativeStorageClient",
// line) with the lines named below), NativeStorageFailure and
// NativeUploadClosed for the service's failure words, NativeSignedHTTP::Status
// for statuses, TransportError for the transport and for read limits
// (timedOut), and the failures of the layers below, unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypto/secret.h"
#include "platform/http/url.h"
#include "platform/runtime/clock.h"
#include "shared/account/account_client.h"
#include "shared/account/device_access.h"
#include "shared/account/entitlement_documents.h"
#include "shared/foundation/account_records.h"
#include "shared/foundation/signed_http.h"
#include "shared/foundation/signed_request.h"
#include "shared/foundation/transfer_budget.h"
#include "shared/storage/collection.h"
#include "shared/storage/manifest.h"
#include "shared/storage/metadata_cache.h"
#include "shared/storage/native_session.h"
#include "shared/storage/object_reference.h"
#include "shared/account/recovery_attempt.h"
#include "shared/storage/request_journal.h"

namespace riduve {

// The account's storage usage as the service reports it.
struct NativeUsage {
  std::uint64_t current = 0;    // bytes stored now
  std::uint64_t reserved = 0;   // bytes held by open reservations
  std::uint64_t allowance = 0;  // bytes the plan allows
  std::optional<std::uint64_t> graceUntil;  // absent when the service reports 0

  friend bool operator==(const NativeUsage&, const NativeUsage&) = default;
};

class NativeStorageClient {
 public:
  static constexpr std::string_view kUnit = "NativeStorageClient";
  // Construction.
  static constexpr unsigned kRecoveryKeyMismatch = 2700;
  static constexpr unsigned kEndpointMismatch = 2705;
  static constexpr unsigned kTransportEndpointMismatch = 2710;
  // Answers that are not the expected statement.
  static constexpr unsigned kNotStateAnswer = 2300;
  static constexpr unsigned kPutAnswer = 2400;
  static constexpr unsigned kReadLength = 2430;
  static constexpr unsigned kCancelAnswer = 2530;
  static constexpr unsigned kCommittedAnswer = 2560;
  static constexpr unsigned kObjectLength = 2640;
  static constexpr unsigned kObjectDigest = 2650;
  static constexpr unsigned kDeletionAnswer = 2880;
  static constexpr unsigned kRecoveryClient = 2890;
  static constexpr unsigned kReservationAnswer = 2900;
  // The extension's publication and reads.
  static constexpr unsigned kMutationCommitted = 260;  // not the committed answer of the mutation
  static constexpr unsigned kMutationPrepared = 282;   // not the "prepared" answer of the mutation
  static constexpr unsigned kUsageAnswer = 468;
  static constexpr unsigned kRangeArguments = 533;
  static constexpr unsigned kPlanKey = 539;            // a plan stored under another payload id
  static constexpr unsigned kPlanRows = 542;           // part rows not in compact form
  static constexpr unsigned kPlanRow = 544;            // a part row without exactly 3 strings
  static constexpr unsigned kPlanPartLength = 546;     // the part's row names another length
  static constexpr unsigned kPlanPartCount = 551;      // the part named by no row, or by several
  static constexpr unsigned kManifestMismatch = 577;
  // The manifest cache is emptied, not evicted, when a ninth arrives.
  static constexpr std::size_t kRememberedManifests = 8;

  // The first element of the service's state statements.
  static constexpr std::string_view kStateLabel = "riduve-state-v1";
  static constexpr std::string_view controlPath = "v3/control";
  static constexpr std::string_view transferPath = "v3/transfer";
  static constexpr std::string_view envelopeType = "application/octet-stream";
  static constexpr std::string_view ciphertextType = "application/vnd.riduve.ciphertext";
  // Whole objects are read in slices of at most this many bytes.
  static constexpr std::int64_t sliceSize = 1048576;

  // A device client. `transferBudget` null: the account client's. Checks,
  // in order: the endpoint for the account client's environment (its
  // failure passes on); equal to the account client's endpoint, else
  // validation kEndpointMismatch; the transport's endpoint equal to it,
  // else kTransportEndpointMismatch. Writes nothing.
  NativeStorageClient(Url endpoint, NativeAccountClient& account, NativeDeviceAccess keys,
                      std::filesystem::path stateDirectory, NativeTransferBudget* transferBudget = nullptr);

  // A recovery client signing with `recoverySigning` (raw Ed25519 private
  // key) under `session`. Checks, in order: the key's public half must be
  // the identity's recovery signing key (validation kRecoveryKeyMismatch,
  // before anything else is looked at); the account client's endpoint for
  // its environment; the transport's endpoint (kTransportEndpointMismatch).
  NativeStorageClient(NativeSession session, NativeDeviceAccess keys, std::filesystem::path stateDirectory,
                      crypto::SecretBytes recoverySigning, NativeAccountClient& account);

  NativeStorageClient(const NativeStorageClient&) = delete;
  NativeStorageClient& operator=(const NativeStorageClient&) = delete;

  const Url& endpoint() const { return endpoint_; }
  const std::optional<NativeSession>& fixedSession() const { return fixedSession_; }
  const std::filesystem::path& stateDirectory() const { return stateDirectory_; }
  const NativeDeviceAccess& keys() const { return keys_; }
  // The source of device sessions; null for a recovery client.
  NativeAccountClient* accountClient() const { return accountClient_; }
  bool signsWithRecoveryKey() const { return recoverySigning_.has_value(); }
  NativeSignedHTTP& http() const { return http_; }
  NativeTransferBudget& transferBudget() const { return transferBudget_; }
  NativeMetadataCache& metadataCache() const { return *metadataCache_; }
  // The metadata cache every device client of the account client's state
  // directory `directory` shares in this process (a fresh one, over the
  // same disk directory, while no client holds it).
  static std::shared_ptr<NativeMetadataCache> sharedMetadataCache(const std::filesystem::path& directory);

  // ---- Signed requests ----

  // One request envelope of `kind` (5 control, 6 transfer) for `body`
  // against `checkpoint`: the checkpoint verified for the keys; the session
  // (from the account client, else the fixed one; with neither:
  // unavailable); its elements checked (signed_request.h: invalidInput for
  // times, validation 218); a fresh request id drawn only after every
  // check; signed with the recovery key or the device key.
  crypto::Bytes envelope(std::string_view label, std::string_view purpose, crypto::ByteView body,
                         const NativeCheckpoint& checkpoint, std::uint8_t kind);

  // A fresh request id of the state directory's journal.
  crypto::Bytes nextRequestID() const { return journal_.nextRequestID(); }

  // The answer envelope's statement (NativeSignedRequest::decodeResponse).
  static std::vector<std::string> decodeResponse(crypto::ByteView body);

  // ---- Exchanges ----

  // One control request on "v3/control": the envelope is signed once and
  // the same bytes are sent up to three times. A 429 is waited out and sent
  // again at once (the third 429: NativeStorageFailure busy); a status of
  // 500 or more, or a TransportError, is sent again after 1 s, then 2 s;
  // anything else, and any failure of the third send, is thrown.
  std::vector<std::string> control(std::string_view label, std::string_view purpose, crypto::ByteView body,
                                   const NativeCheckpoint& checkpoint);

  // One request whose answer is an "riduve-state-v1" statement (else
  // validation kNotStateAnswer): on "v3/control", or on "v3/transfer" with
  // `contents` after the envelope (admitted by the transfer budget first).
  // Each of at most three attempts signs a fresh envelope; only 429 is
  // ridden out.
  std::vector<std::string> exchange(std::string_view label, std::string_view purpose, crypto::ByteView body,
                                    const NativeCheckpoint& checkpoint,
                                    std::optional<crypto::ByteView> contents = std::nullopt);

  // ---- Transfers ----

  // first 16 bytes of SHA-256(operation id ‖ object id ‖ [attempt, only when
  // not 0]).
  static crypto::Bytes transferKey(crypto::ByteView operationID, crypto::ByteView objectID, std::uint8_t attempt);

  // Uploads one object of an operation; returns once the service admitted
  // it (the 9-element "admitted" outcome naming the effect id, the put
  // statement's digest and the checkpoint's authority and catalog digests,
  // else validation kPutAnswer).
  void put(crypto::ByteView contents, crypto::ByteView objectID, crypto::ByteView operationID,
           const NativeCheckpoint& checkpoint, std::uint8_t attempt);

  // Exactly `count` stored bytes of object `objectID` from `offset`. A
  // negative offset or count: invalidInput before anything is sent. A
  // 60-second limit on the continuous clock (moved by budget waits): past
  // it, TransportError timedOut. 409 is retried after 0.1 s and 0.2 s; a
  // 429 is waited out without a count limit; a body of another length:
  // validation kReadLength.
  crypto::Bytes read(crypto::ByteView objectID, std::int64_t offset, std::int64_t count,
                     const NativeCheckpoint& checkpoint);

  // ---- Reservations and publications ----

  // Cancels a prepared reservation; returns once the service answered the
  // 9-element "cancelled" outcome for it (else validation kCancelAnswer).
  void cancelReservation(crypto::ByteView operationID, crypto::ByteView payload, const NativeCheckpoint& checkpoint);

  // What became of a publication: its answer, or nothing when "unseen".
  // "not-admitted" is asked again at once; the third: uncertain. A payload
  // that is not a 7-element publication statement fails before sending.
  std::optional<std::vector<std::string>> publicationResult(crypto::ByteView payload,
                                                            const NativeCheckpoint& checkpoint);

  // Whether `answer` is the attempt's committed answer (validation
  // kCommittedAnswer otherwise).
  void verifyRecoveryPublication(const std::vector<std::string>& answer, const NativeRecoveryAttempt& attempt) const;

  // The attempt's candidate when its publication is committed, nothing when
  // the service has not seen it. A device client or an attempt of another
  // identity: validation kRecoveryClient, before any request.
  std::optional<NativeCheckpoint> recoveryPublication(const NativeRecoveryAttempt& attempt);

  // ---- Verified object reads ----

  // The stored bytes `reference` names: from the metadata cache, else read
  // (readObject) and kept in the cache's memory table. With `batch`, the
  // object is also appended to it.
  crypto::Bytes fetchObject(const NativeObjectReference& reference, const NativeCheckpoint& checkpoint,
                            NativeMetadataCache::Batch* batch = nullptr);

  // readWhole under a fresh read deadline (60 s of working time, 180 s in
  // all; budget waits do not count as working time): when it expires first
  // the read is stopped and TransportError timedOut thrown. A length below
  // 1 or above the payload part size: validation kObjectLength, before any
  // request.
  crypto::Bytes readObject(crypto::ByteView id, std::int64_t length, crypto::ByteView digest,
                           const NativeCheckpoint& checkpoint);

  // The object read in slices of at most 1 MiB and checked against
  // `digest` (validation kObjectDigest).
  crypto::Bytes readWhole(crypto::ByteView id, std::int64_t length, crypto::ByteView digest,
                          const NativeCheckpoint& checkpoint);

  // ---- Account storage operations ----

  // The verified, decrypted collection of `checkpoint`. When the catalog
  // read fails with anything but a TransportError or Cancelled and the
  // storage timeline says "deleted", the reduced collection of the
  // checkpoint; otherwise the catalog read's failure.
  NativeCollection loadCollection(const NativeCheckpoint& checkpoint);
  // The catalog read itself: the root reference of the catalog statement,
  // every object through fetchObject, the catalog reader, and once the read
  // is complete the objects written to the cache's disk level.
  NativeCollection fetchCollection(const NativeCheckpoint& checkpoint);

  // Asks the service to delete the account's storage; only the exact
  // "deleting" answer is accepted (validation kDeletionAnswer).
  void requestDeletion(const NativeCheckpoint& checkpoint);

  // The account's storage lifecycle.
  NativeStorageTimeline storageTimeline(const NativeCheckpoint& checkpoint);

  // Reserves the recovery's operation, uploads its root object and
  // publishes it; at most three puts and publications while the service
  // answers "not-verified", then NativeUploadClosed. Recovery client only.
  void commitRecovery(const NativeRecoveryAttempt& attempt);

  // Settles an interrupted recovery: the candidate when the publication
  // took effect; otherwise the reservation is cancelled (or found never
  // seen) and nothing is returned.
  std::optional<NativeCheckpoint> settleRecovery(const NativeRecoveryAttempt& attempt);

  // ---- The file-system extension's operations ----
  // Defined with the extension's publication library (riduve_publication),
  // which a program using them links.

  using Progress = std::function<void(double)>;

  // Brings a prepared mutation onto the service: the record check (a
  // mutation that fails it is never sent, and is settled as a closed
  // upload is, below); a
  // result query (an already committed publication returns at once, with
  // nothing reserved, put or published); the reservation (the 11-element
  // "prepared" answer, else validation kMutationPrepared); every immutable
  // file put in order with attempt 0; the publication. "not-verified" puts
  // everything again with attempt 1, then 2; a third makes the upload
  // closed. A publication that fails otherwise, or whose answer does not
  // verify, is settled by one more result query: committed, or uncertain.
  // A closed upload is settled by a result query, a cancellation and a
  // second query: the expected collection when the publication took
  // effect, else nothing (the reservation is cancelled). NativeUploadClosed
  // never leaves this call. With `progress`, the fraction of the immutable
  // files' bytes (sizes as the file system reports them, at least 1 in
  // all) admitted with attempt 0 is reported after each put: never
  // decreasing, never above 1.
  std::optional<NativeCollection> commitMutation(const NativePreparedMutation& mutation,
                                                 const Progress& progress = nullptr);
  // The mutation's expected collection when the service reports its
  // publication committed (the answer verified), nothing when unseen. Runs
  // no record check: only the publication statement is sent.
  std::optional<NativeCollection> committedCollection(const NativePreparedMutation& mutation);
  // Passes when `answer` is exactly the committed answer of the mutation
  // (both checkpoints verified for the keys first): validation
  // kMutationCommitted otherwise.
  void verifyCommitted(const std::vector<std::string>& answer, const NativePreparedMutation& mutation) const;
  // (size, size of the base version) for replacing `base` by `size` bytes:
  // NativeStorageFailure capacity above the file allowance; (size, 0)
  // without a base; conflict when the collection's file of base's id is
  // missing or another version. Sends nothing.
  static std::pair<std::uint64_t, std::uint64_t> sizeChange(std::uint64_t size,
                                                            const std::optional<NativeConfirmedVersion>& base,
                                                            const NativeCollection& collection);

  // The account's storage usage. "not-admitted" is asked again after 1 s,
  // then 2 s; the third: uncertain. Another answer than the 9-element
  // "usage" answer of this account: validation kUsageAnswer; an unreadable
  // number or current + reserved overflowing: invalidInput.
  NativeUsage storageState(const NativeCheckpoint& checkpoint);
  // The collection of `checkpoint` (verified for the keys on every call),
  // fetched once and kept until another checkpoint's is fetched. A
  // cancelled task's fetch is not kept.
  NativeCollection admittedCollection(const NativeCheckpoint& checkpoint);
  // The manifest of `version` within `collection`, which must be the
  // admitted collection of its checkpoint (else conflict) and hold that
  // very version (else conflict); checked against the file (validation
  // kManifestMismatch) and its plan. Kept in a cache of at most 8.
  std::shared_ptr<const NativeManifest> manifest(const NativeConfirmedVersion& version,
                                                 const NativeCollection& collection);
  // Keeps a checked manifest under its reference's id; a ninth id empties
  // the cache first.
  void rememberManifest(const NativeObjectReference& reference, std::shared_ptr<const NativeManifest> manifest);
  // Exactly `count` ciphertext bytes of part `partID` (of `partLength`
  // bytes) from `offset`, once the admitted collection of `checkpoint`
  // names that part with that length in exactly one plan row. Arguments
  // outside 1 <= partLength <= part size, 0 <= offset, 1 <= count <= 1 MiB,
  // count <= partLength - offset: validation kRangeArguments, before any
  // request.
  crypto::Bytes readExtents(crypto::ByteView partID, std::int64_t partLength, std::int64_t offset, std::int64_t count,
                            const NativeCheckpoint& checkpoint);

 private:
  // Sends one request body through the transport after the gate.
  std::optional<crypto::Bytes> send(std::string_view path, crypto::Bytes body, std::string_view contentType,
                                    std::int64_t limit, std::optional<WallTime> deadline, bool retryWhenBusy);
  void requireRecoveryClientFor(const NativeRecoveryAttempt& attempt) const;
  std::string accountHex() const;

  Url endpoint_;
  std::optional<NativeSession> fixedSession_;
  std::filesystem::path stateDirectory_;
  NativeDeviceAccess keys_;
  NativeAccountClient* accountClient_;  // session source; null for a recovery client
  NativeAccountClient& owner_;          // its transport, clock and sign-out gate
  std::optional<crypto::SecretBytes> recoverySigning_;
  NativeSignedHTTP& http_;
  NativeTransferBudget& transferBudget_;
  Clock& clock_;
  NativeRequestJournal journal_;

  mutable std::mutex rangeAdmissionLock_;
  std::optional<NativeCollection> rangeAdmission_;  // guarded by rangeAdmissionLock_
  std::map<crypto::Bytes, std::pair<NativeObjectReference, std::shared_ptr<const NativeManifest>>, BytesOrder>
      rangeManifests_;  // guarded by rangeAdmissionLock_

  std::shared_ptr<NativeMetadataCache> metadataCache_;
};

}  // namespace riduve

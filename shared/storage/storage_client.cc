/*
 * Builds signed requests to the storage service for one account, sends them and checks the answers
 * against values derived from the request and its checkpoint. Requests are sealed in envelope and
 * leave through send; control, exchange and read sit between the two and differ in how they retry.
 * Objects come in through fetchObject, which tries the metadata cache first and otherwise reads
 * slices under a deadline and checks the digest of the whole. A client works either with a device
 * key and sessions from the account client, or with a recovery key and one fixed session. A
 * recovery runs as prepare, put and publish in commitRecovery, and settleRecovery works out how an
 * earlier attempt ended.
 */
#include "shared/storage/storage_client.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <stop_token>
#include <thread>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/sha256.h"
#include "platform/http/transport_error.h"
#include "platform/runtime/task.h"
#include "shared/account/frame_verification.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/core_services.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/read_deadline.h"
#include "shared/storage/catalog_reader.h"

namespace riduve {
namespace {

// These labels are used twice: as the label of the signed request and as the label of the
// statement it carries. Changing one changes both what is signed and the digests expected in
// answers.
constexpr std::string_view kTransferLabel = "riduve-transfer-v1";
constexpr std::string_view kReservationLabel = "riduve-reservation-v1";
constexpr std::string_view kPublicationLabel = "riduve-publication-v1";
// Counted from the time stamped into the envelope, so exchange and read build the envelope after
// the wait for the transfer budget, not before it.
constexpr std::uint64_t kRequestLifetime = 55;
constexpr std::size_t kPublicationMaxBytes = 4096;
constexpr auto kRequestTimeout = std::chrono::seconds(60);
// Covers one read call, which is one slice, including its retries after a conflict. Time spent
// waiting for the transfer budget is added back on.
constexpr auto kReadLimit = std::chrono::seconds(60);
constexpr auto kObjectTimeout = std::chrono::seconds(60);
constexpr auto kObjectGrace = std::chrono::seconds(120);


std::string digestHex(crypto::ByteView bytes) { return NativeProfile::hex(crypto::sha256(bytes)); }

// ["riduve-state-v1", origin, "outcome", fields...]
std::vector<std::string> outcome(std::vector<std::string> fields) {
  // The first caller field lands at index 3: outcome({"unseen"}) is label, origin, "outcome",
  // "unseen". commitRecovery relies on the same layout when it picks fields out of a reservation
  // answer by index.
  std::vector<std::string> out{std::string(NativeStorageClient::kStateLabel), std::string(NativeProfile::productionOrigin), "outcome"};
  out.insert(out.end(), std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
  return out;
}

// The authority statement's and the whole catalog frame's digests.
std::pair<std::string, std::string> standing(const NativeCheckpoint& checkpoint) {
  // Answers repeat both digests, so comparing them ties an answer to one exact checkpoint and not
  // merely to the account.
  return {NativeSignedRequest::authorityDigest(checkpoint.authorityFrame), digestHex(checkpoint.catalogFrame)};
}

// Both callers take field 4 from the result: it identifies the publication in the result query and
// again in the committed answer.
std::vector<std::string> publicationStatement(crypto::ByteView payload) {
  return NativeProfile::parseStatement(payload, kPublicationLabel, "publish", 7, kPublicationMaxBytes);
}

// One metadata cache per account state directory in the process, shared by
// every device client of that directory while any of them lives.
std::shared_ptr<NativeMetadataCache> sharedCache(const std::filesystem::path& directory) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::weak_ptr<NativeMetadataCache>> caches;
  // Held while the cache is constructed as well, so two threads asking for the same directory
  // cannot each build one.
  std::lock_guard lock(mutex);
  // Paths are compared as written, so two spellings of one directory get two caches. A slot stays
  // in the map after its cache has died and is filled again on the next request.
  auto& slot = caches[directory];
  if (auto cache = slot.lock()) return cache;
  auto cache = std::make_shared<NativeMetadataCache>(directory);
  slot = cache;
  return cache;
}

}  // namespace

std::shared_ptr<NativeMetadataCache> NativeStorageClient::sharedMetadataCache(const std::filesystem::path& directory) {
  return sharedCache(directory);
}

// ---- Construction ----

namespace {

// The endpoint checks of a device client, before anything is built.
Url checkedDeviceEndpoint(const Url& endpoint, const NativeAccountClient& account) {
  account.environment().validate(endpoint);
  // A device client must use the very endpoint of its account client, because its sessions come
  // from there.
  if (!(endpoint == account.endpoint())) {
    throw NativeFailure::validation(NativeStorageClient::kUnit, NativeStorageClient::kEndpointMismatch);
  }
  return endpoint;
}

// The key is checked before the endpoint is looked at.
Url checkedRecoveryEndpoint(const crypto::SecretBytes& key, const NativeDeviceAccess& keys,
                            const NativeAccountClient& account) {
  // The public half is derived from the secret key and compared with the one in the account
  // identity, so a key belonging to another account fails here, before a request is signed with
  // it.
  const auto publicKey = crypto::ed25519_public_key(key.view());
  if (!crypto::constant_time_equal(publicKey, keys.identity.recoverySigningPublic)) {
    throw NativeFailure::validation(NativeStorageClient::kUnit, NativeStorageClient::kRecoveryKeyMismatch);
  }
  account.environment().validate(account.endpoint());
  return account.endpoint();
}

}  // namespace

// Members are initialised in declaration order, endpoint_ first, so the
// checks run before anything is moved.
NativeStorageClient::NativeStorageClient(Url endpoint, NativeAccountClient& account, NativeDeviceAccess keys,
                                         std::filesystem::path stateDirectory, NativeTransferBudget* transferBudget)
    : endpoint_(checkedDeviceEndpoint(endpoint, account)),
      stateDirectory_(std::move(stateDirectory)),
      keys_(std::move(keys)),
      accountClient_(&account),
      owner_(account),
      http_(account.http()),
      transferBudget_(transferBudget ? *transferBudget : account.transferBudget()),
      clock_(account.clock()),
      journal_(stateDirectory_, account.clock()),
      metadataCache_(sharedCache(account.directory())) {
  // endpoint_ is what requests are addressed to, while http_ is the transport borrowed from the
  // account client; the two have to agree. accountClient_ holds only the address of the account
  // client, which must therefore outlive this object.
  if (!(http_.endpoint() == endpoint_)) throw NativeFailure::validation(kUnit, kTransportEndpointMismatch);
}

// Sets up recovery mode: accountClient_ is null, so envelope falls back to the fixed session, and
// recoverySigning_ is set, which switches credential and signing key. The metadata cache is
// private to this client and is given no directory, unlike the shared one of a device client.
NativeStorageClient::NativeStorageClient(NativeSession session, NativeDeviceAccess keys,
                                         std::filesystem::path stateDirectory, crypto::SecretBytes recoverySigning,
                                         NativeAccountClient& account)
    : endpoint_(checkedRecoveryEndpoint(recoverySigning, keys, account)),
      fixedSession_(std::move(session)),
      stateDirectory_(std::move(stateDirectory)),
      keys_(std::move(keys)),
      accountClient_(nullptr),
      owner_(account),
      recoverySigning_(std::move(recoverySigning)),
      http_(account.http()),
      transferBudget_(account.transferBudget()),
      clock_(account.clock()),
      journal_(stateDirectory_, account.clock()),
      metadataCache_(std::make_shared<NativeMetadataCache>(std::nullopt)) {
  if (!(http_.endpoint() == endpoint_)) throw NativeFailure::validation(kUnit, kTransportEndpointMismatch);
}

std::string NativeStorageClient::accountHex() const { return NativeProfile::hex(keys_.identity.account); }

// ---- Signed requests ----

crypto::Bytes NativeStorageClient::envelope(std::string_view label, std::string_view purpose, crypto::ByteView body,
                                            const NativeCheckpoint& checkpoint, std::uint8_t kind) {
  // Requests from control, exchange and read all pass through here, so a checkpoint that does not
  // verify against the keys stops them before a session is fetched or anything is signed.
  NativeCrypto::verifyCheckpoint(checkpoint, keys_);
  crypto::Bytes record;
  // A device client asks for a session for each envelope, while a recovery client uses the record
  // it was constructed with for its whole life. With neither source there is nothing to sign
  // under.
  if (accountClient_ != nullptr) {
    record = accountClient_->deviceSession(keys_, checkpoint);
  } else if (fixedSession_) {
    record = fixedSession_->record;
  } else {
    throw NativeFailure::unavailable();
  }
  const bool recovery = recoverySigning_.has_value();
  const std::string credential = recovery ? "recovery" : "device";
  // The recovery credential is named by the account itself, a device credential by its device ID.
  // This must agree with the signing key chosen below and with what the session was issued for.
  const std::string credentialID = recovery ? accountHex() : NativeProfile::hex(keys_.deviceID());
  const auto session = NativeSignedRequest::Session::parse(record);
  const std::string account = accountHex();
  const std::string authority = NativeSignedRequest::authorityDigest(checkpoint.authorityFrame);
  // Whole seconds since the epoch, rounded down. The same value is used to check the session and
  // to stamp the request, so the two cannot disagree about the time.
  const auto now = static_cast<std::uint64_t>(
      std::chrono::floor<std::chrono::seconds>(clock_.wallNow().time_since_epoch()).count());
  session.requireUsable(account, authority, credential, credentialID, now);
  const std::string bodyDigest = NativeSignedRequest::bodyDigest(body);

  // Each call draws a new request ID, so two envelopes for the same body are two different
  // requests. That is why control, which wants one ID over several sends, calls this method once.
  auto request = NativeSignedRequest::Request::forSession(std::string(label), account, authority, session,
                                                          nextRequestID(), std::string(purpose), bodyDigest, now,
                                                          kRequestLifetime);
  const auto signedRequest =
      NativeSignedRequest::sign(request, recovery ? recoverySigning_->view() : keys_.deviceSigning.view());
  return NativeSignedRequest::envelope(kind, signedRequest, body);
}

std::vector<std::string> NativeStorageClient::decodeResponse(crypto::ByteView body) {
  return NativeSignedRequest::decodeResponse(body);
}

// ---- Exchanges ----

std::optional<crypto::Bytes> NativeStorageClient::send(std::string_view path, crypto::Bytes body,
                                                       std::string_view contentType, std::int64_t limit,
                                                       std::optional<WallTime> deadline, bool retryWhenBusy) {
  const auto url = endpoint_.appendingPath(path);
  if (!url) throw NativeFailure::invalidInput();
  HttpRequest request;
  request.url = url->absolute();
  request.method = "POST";
  request.timeout = kRequestTimeout;
  request.body = std::move(body);
  // Cancellation and sign-out are checked after the envelope is built and just before the bytes
  // leave, so a sign-out that began during the building still stops the request.
  throwIfCancelled();
  owner_.localState().requireNoSignOutInProgress(http_.directory());
  // Asking for the identity encoding keeps the answer uncompressed, so the size limit and the
  // length check in read count the object's real bytes.
  request.headers = {{"Content-Type", std::string(envelopeType)}, {"Accept-Encoding", "identity"}};
  return http_.send(request, path, NativeSignedHTTP::Traffic::storage, contentType, limit, deadline, retryWhenBusy);
}

std::vector<std::string> NativeStorageClient::control(std::string_view label, std::string_view purpose,
                                                      crypto::ByteView body, const NativeCheckpoint& checkpoint) {
  // One envelope for every send: the service sees one request id.
  const crypto::Bytes request = envelope(label, purpose, body, checkpoint, NativeSignedRequest::controlKind);
  constexpr int kSends = 3;
  // At most three sends. A 429 that was waited out uses up one of them, and the last send no
  // longer asks for such a wait.
  for (int sends = 1;; ++sends) {
    try {
      // The envelope is passed by copy, since send consumes its body and the same bytes may be
      // needed again.
      auto answer = send(controlPath, request, envelopeType, NativeSignedRequest::responseMaxBytes, std::nullopt,
                         sends < kSends);
      if (answer) return decodeResponse(*answer);
      continue;  // a 429 waited out: send again at once
    } catch (const NativeSignedHTTP::Status& status) {
      // A status below 500 is final and leaves at once, for example a 404 on the first send. A 5xx
      // is retried until the third send, whose failure is thrown.
      if (status.code() < 500 || sends >= kSends) throw;
    } catch (const TransportError&) {
      if (sends >= kSends) throw;
    }
    // The pause doubles: 1 second after the first failed send (1 << 0) and 2 seconds after the
    // second (1 << 1). The third failure throws before reaching this line.
    clock_.sleepFor(std::chrono::seconds(1) * (1 << (sends - 1)));
  }
}

// Unlike control, this does not retry a 5xx or a transport error; both go straight to the caller.
// Only a 429 leads to another attempt, and that one gets a new envelope with a new request ID.
// Passing contents selects the transfer path and its budget.
std::vector<std::string> NativeStorageClient::exchange(std::string_view label, std::string_view purpose,
                                                       crypto::ByteView body, const NativeCheckpoint& checkpoint,
                                                       std::optional<crypto::ByteView> contents) {
  const std::string_view path = contents ? transferPath : controlPath;
  const std::uint8_t kind = contents ? NativeSignedRequest::transferKind : NativeSignedRequest::controlKind;
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    // Runs before the envelope is built, because admission may take time and the envelope's
    // lifetime starts when it is stamped.
    if (contents) transferBudget_.admit(endpoint_, NativeTransferBudget::backgroundRead().get(), std::nullopt);
    crypto::Bytes request = envelope(label, purpose, body, checkpoint, kind);
    // The object's bytes follow the envelope, so the body handed to envelope is the statement
    // alone.
    if (contents) request.insert(request.end(), contents->begin(), contents->end());
    auto answer = send(path, std::move(request), envelopeType, NativeSignedRequest::responseMaxBytes, std::nullopt,
                       attempt < kAttempts);
    if (!answer) continue;  // a 429 waited out: a fresh envelope next
    auto statement = decodeResponse(*answer);
    // Answers here must carry the state label. Requests answered under a label of their own, such
    // as deletion and the timeline, go through control instead.
    if (statement[0] != kStateLabel) throw NativeFailure::validation(kUnit, kNotStateAnswer);
    return statement;
  }
}

// ---- Transfers ----

crypto::Bytes NativeStorageClient::transferKey(crypto::ByteView operationID, crypto::ByteView objectID,
                                               std::uint8_t attempt) {
  // The key is the first 16 bytes of SHA-256 over the operation ID, the object ID and, when it is
  // not zero, the attempt byte. The same inputs give the same key, so repeating a put with the
  // same attempt names the same transfer, while attempt 1 or 2 names a new one.
  crypto::Bytes input(operationID.begin(), operationID.end());
  input.insert(input.end(), objectID.begin(), objectID.end());
  if (attempt != 0) input.push_back(attempt);
  const auto digest = crypto::sha256(input);
  return crypto::Bytes(digest.begin(), digest.begin() + 16);
}

void NativeStorageClient::put(crypto::ByteView contents, crypto::ByteView objectID, crypto::ByteView operationID,
                              const NativeCheckpoint& checkpoint, std::uint8_t attempt) {
  const std::vector<std::string> fields{accountHex(), NativeProfile::hex(operationID), NativeProfile::hex(objectID),
                                        NativeProfile::hex(transferKey(operationID, objectID, attempt))};
  const std::string statement = NativeProfile::statement(kTransferLabel, "put", fields);
  // Built from the same fields as the put statement but under another purpose. It is not sent; its
  // digest is what the service must name as the admitted effect, so the expected answer can be
  // computed here in full.
  const std::string effect = NativeProfile::statement(kTransferLabel, "effect-id", fields);
  const auto answer = exchange(kTransferLabel, "put", crypto::bytes_of(statement), checkpoint, contents);
  const auto [authority, catalog] = standing(checkpoint);
  const auto expected = outcome({"admitted", digestHex(crypto::bytes_of(effect)), accountHex(),
                                 digestHex(crypto::bytes_of(statement)), authority, catalog});
  if (answer != expected) throw NativeFailure::validation(kUnit, kPutAnswer);
}

crypto::Bytes NativeStorageClient::read(crypto::ByteView objectID, std::int64_t offset, std::int64_t count,
                                        const NativeCheckpoint& checkpoint) {
  if (offset < 0 || count < 0) throw NativeFailure::invalidInput();
  // The statement stays the same across retries; only the envelope around it is renewed.
  const std::string statement =
      NativeProfile::statement(kTransferLabel, "read",
                               {accountHex(), NativeProfile::hex(objectID), NativeProfile::decimal(offset),
                                NativeProfile::decimal(count), recoverySigning_ ? "recovery" : "open"});
  Instant limit = clock_.now() + kReadLimit;
  throwIfCancelled();
  int conflicts = 0;
  for (;;) {
    if (clock_.now() >= limit) throw TransportError(TransportError::Code::timedOut, "read limit passed");
    try {
      for (;;) {
        const Instant waitStarted = clock_.now();
        transferBudget_.admit(endpoint_, NativeTransferBudget::backgroundRead().get(), std::nullopt);
        const Instant admitted = clock_.now();
        // Gives back the time spent waiting for the budget. If the read starts at 0 with its limit
        // at 60 and admission takes 5 seconds, the limit moves to 65 and 60 seconds remain.
        limit += admitted - waitStarted;
        // The limit runs on the clock's Instant while send takes a wall time, so the time
        // remaining is converted afresh for each request.
        const WallTime deadline =
            clock_.wallNow() + std::chrono::duration_cast<WallTime::duration>(limit - admitted);
        crypto::Bytes request = envelope(kTransferLabel, "read", crypto::bytes_of(statement), checkpoint,
                                         NativeSignedRequest::transferKind);
        // count serves as the size limit of the answer, and the check below also rejects a shorter
        // one. readWhole depends on getting exactly the bytes it asked for.
        auto answer = send(transferPath, std::move(request), ciphertextType, count, deadline, true);
        if (!answer) continue;  // a 429 waited out
        if (static_cast<std::int64_t>(answer->size()) != count) throw NativeFailure::validation(kUnit, kReadLength);
        throwIfCancelled();
        return std::move(*answer);
      }
    } catch (const NativeSignedHTTP::Status& status) {
      // Checked first so that a cancelled task ends as cancelled, not with whatever error the
      // cancellation happened to cause.
      throwIfCancelled();
      // Only a 409 from the transfer path is retried, and at most twice. The pauses are 100 and
      // then 200 milliseconds, they count against the limit, and a third 409 is thrown.
      if (status.path() != transferPath || status.code() != 409 || conflicts >= 2) throw;
    } catch (...) {
      throwIfCancelled();
      throw;
    }
    ++conflicts;
    clock_.sleepFor(std::chrono::milliseconds(100) * conflicts);
  }
}

// ---- Reservations and publications ----

void NativeStorageClient::cancelReservation(crypto::ByteView operationID, crypto::ByteView payload,
                                            const NativeCheckpoint& checkpoint) {
  const std::string operationHex = NativeProfile::hex(operationID);
  const std::string statement =
      NativeProfile::statement(kReservationLabel, "cancel", {accountHex(), operationHex, digestHex(payload)});
  const auto answer = exchange(kReservationLabel, "cancel", crypto::bytes_of(statement), checkpoint);
  const auto [authority, catalog] = standing(checkpoint);
  const auto expected =
      outcome({"cancelled", operationHex, accountHex(), digestHex(crypto::bytes_of(statement)), authority, catalog});
  if (answer != expected) throw NativeFailure::validation(kUnit, kCancelAnswer);
}

// Asks how a publication ended. An empty result means the service has not seen it; any other final
// answer is returned as it came, and the caller has to check it, as recoveryPublication does.
std::optional<std::vector<std::string>> NativeStorageClient::publicationResult(crypto::ByteView payload,
                                                                               const NativeCheckpoint& checkpoint) {
  const auto publication = publicationStatement(payload);
  const std::string query =
      NativeProfile::statement(kStateLabel, "result", {accountHex(), "publish", publication[4], digestHex(payload)});
  const auto notAdmitted = outcome({"not-admitted"});
  const auto unseen = outcome({"unseen"});
  // "not-admitted" settles nothing, so the question is asked up to three times. If it is still the
  // answer after that, the outcome is reported as uncertain and must not be read as a publication
  // that did not happen.
  for (int queries = 0; queries < 3; ++queries) {
    auto answer = exchange(kStateLabel, "result", crypto::bytes_of(query), checkpoint);
    if (answer == notAdmitted) continue;
    if (answer == unseen) return std::nullopt;
    return answer;
  }
  throw NativeFailure::uncertain();
}

void NativeStorageClient::verifyRecoveryPublication(const std::vector<std::string>& answer,
                                                    const NativeRecoveryAttempt& attempt) const {
  const auto publication = publicationStatement(attempt.publicationPayload);
  // Uses the candidate's digests, not those of the checkpoint before it: the requests are signed
  // against the old state, but a committed answer describes the new one.
  const auto [authority, catalog] = standing(attempt.candidate);
  const auto expected = outcome({"committed", publication[4], NativeProfile::decimal(attempt.currentSize),
                                 accountHex(), digestHex(attempt.publicationPayload), authority, catalog});
  if (answer != expected) throw NativeFailure::validation(kUnit, kCommittedAnswer);
}

void NativeStorageClient::requireRecoveryClientFor(const NativeRecoveryAttempt& attempt) const {
  // The attempt must belong to the same identity as this client's keys, since its statements carry
  // this client's account and are signed with its recovery key.
  if (!recoverySigning_ || !(attempt.access.identity == keys_.identity)) {
    throw NativeFailure::validation(kUnit, kRecoveryClient);
  }
}

std::optional<NativeCheckpoint> NativeStorageClient::recoveryPublication(const NativeRecoveryAttempt& attempt) {
  requireRecoveryClientFor(attempt);
  attempt.validate();
  // The query is made under the checkpoint from before the attempt, because it is not yet known
  // whether the candidate ever took effect.
  const auto answer = publicationResult(attempt.publicationPayload, attempt.before);
  if (!answer) return std::nullopt;
  verifyRecoveryPublication(*answer, attempt);
  return attempt.candidate;
}

// ---- Verified object reads ----

crypto::Bytes NativeStorageClient::fetchObject(const NativeObjectReference& reference,
                                               const NativeCheckpoint& checkpoint, NativeMetadataCache::Batch* batch) {
  throwIfCancelled();
  const crypto::ByteView account = keys_.identity.account;
  crypto::Bytes bytes;
  if (auto cached = metadataCache_->lookup(reference, account)) {
    throwIfCancelled();
    bytes = std::move(*cached);
  } else {
    bytes = readObject(reference.id, reference.length, reference.digest, checkpoint);
    throwIfCancelled();
    // Reached only after readObject has matched the digest, so bytes that failed the check do not
    // enter the cache.
    metadataCache_->insert(bytes, reference, account);
  }
  // Cached and freshly read objects are both added, so the batch holds everything the load used
  // and not just what had to be fetched.
  if (batch != nullptr) batch->append(reference.id, bytes);
  return bytes;
}

crypto::Bytes NativeStorageClient::readObject(crypto::ByteView id, std::int64_t length, crypto::ByteView digest,
                                              const NativeCheckpoint& checkpoint) {
  // The length comes from a reference and is bounded before any request is made. Zero is refused
  // as well, so an object has at least one byte.
  if (length < 1 || static_cast<std::uint64_t>(length) > NativeCrypto::payloadLimits().partSize) {
    throw NativeFailure::validation(kUnit, kObjectLength);
  }
  auto deadline = std::make_shared<NativeReadDeadline>(kObjectTimeout, kObjectGrace, false, clock_);
  // The new deadline is added to a copy of the list already active in this task, so outer
  // deadlines stay in force. The scope installs the longer list for the duration of this read.
  NativeReadDeadline::List deadlines = NativeReadDeadline::active().get();
  deadlines.push_back(deadline);
  TaskLocal<NativeReadDeadline::List>::Scope active(NativeReadDeadline::active(), std::move(deadlines));

  // The reader runs here under a stop token of its own, linked to the
  // task's; the watchdog stops it when the deadline runs out first.
  std::stop_source readerStop;
  // If the task was already stopped, the callback runs during construction and the reader starts
  // out stopped.
  std::stop_callback fromTask(currentStopToken(), [&readerStop] { readerStop.request_stop(); });
  std::atomic<bool> expired{false};
  // The watchdog uses this function's locals by reference, so it must be joined on every way out.
  // Cancelling it ends its sleep with Cancelled, which is its normal end when the read finishes
  // first.
  Task<> watchdog = startTask([&] {
    try {
      deadline->sleepUntilExpired();
      expired = true;
      readerStop.request_stop();
    } catch (const Cancelled&) {
    }
  });
  auto stopWatchdog = [&watchdog] {
    watchdog.cancel();
    if (watchdog.joinable()) watchdog.join();
  };
  try {
    // The scope ends with the try block. In the handler below, isCancelled therefore asks about
    // the task's own token again and not about readerStop.
    TaskLocal<std::stop_token>::Scope token(currentStopTokenLocal(), readerStop.get_token());
    crypto::Bytes bytes = readWhole(id, length, digest, checkpoint);
    // Bytes that arrived complete and matched their digest are returned even if the deadline ran
    // out at the last moment.
    stopWatchdog();
    return bytes;
  } catch (...) {
    stopWatchdog();
    // The watchdog's stop reaches the reader looking like a cancellation. It is turned into a
    // timeout only when the deadline expired and the task itself was not cancelled; otherwise the
    // original error goes on.
    if (expired && !isCancelled()) throw TransportError(TransportError::Code::timedOut, "object read deadline");
    throw;
  }
}

crypto::Bytes NativeStorageClient::readWhole(crypto::ByteView id, std::int64_t length, crypto::ByteView digest,
                                             const NativeCheckpoint& checkpoint) {
  crypto::Bytes collected;
  while (static_cast<std::int64_t>(collected.size()) < length) {
    const auto offset = static_cast<std::int64_t>(collected.size());
    // Offsets follow from what has been collected. With a slice size of 4, a length of 10 would be
    // read as (0, 4), (4, 4) and (8, 2). As read returns exactly the requested count, the loop
    // moves forward and cannot overshoot.
    const auto slice = read(id, offset, std::min(length - offset, sliceSize), checkpoint);
    collected.insert(collected.end(), slice.begin(), slice.end());
  }
  // The digest covers the whole object, so single slices are unproven until this point and nothing
  // is handed out before it.
  if (!crypto::constant_time_equal(crypto::sha256(collected), digest)) {
    throw NativeFailure::validation(kUnit, kObjectDigest);
  }
  return collected;
}

// ---- Account storage operations ----

namespace {

// The catalog reader's objects, fetched through the storage client and
// kept for the load's batch.
class FetchingSource final : public NativeObjectSource {
 public:
  FetchingSource(NativeStorageClient& client, const NativeCheckpoint& checkpoint, NativeMetadataCache::Batch& batch)
      : client_(client), checkpoint_(checkpoint), batch_(batch) {}
  crypto::Bytes load(const NativeObjectReference& reference) override {
    return client_.fetchObject(reference, checkpoint_, &batch_);
  }

 private:
  NativeStorageClient& client_;
  const NativeCheckpoint& checkpoint_;
  NativeMetadataCache::Batch& batch_;
};

}  // namespace

NativeCollection NativeStorageClient::fetchCollection(const NativeCheckpoint& checkpoint) {
  const auto catalog = NativeCrypto::verifyCheckpoint(checkpoint, keys_);
  // Field 11 of the verified catalog statement holds the reference to the catalog's root object.
  // requireEnd below rejects a record with bytes left over after it.
  const crypto::Bytes record = NativeProfile::data(catalog.at(11), NativeObjectReference::untypedSize);
  NativeByteReader reader(record);
  const auto root = NativeObjectReference::fromReader(reader, false, keys_.epochKey.view());
  reader.requireEnd();

  NativeMetadataCache::Batch batch;
  batch.account = keys_.identity.account;
  const crypto::Bytes rootBytes = fetchObject(root, checkpoint, &batch);
  FetchingSource source(*this, checkpoint, batch);
  NativeCollection collection =
      NativeCatalogReader::load(rootBytes, checkpoint, keys_, checkpoint.payloadEntries.value_or(BytesMap{}), source);
  throwIfCancelled();
  // Written only once the whole catalog has loaded and the task is still wanted, so a failed or
  // cancelled load does not persist a partial batch.
  metadataCache_->persist(batch);
  throwIfCancelled();
  return collection;
}

// A load can fail because the account's storage has been deleted, so other failures lead to a look
// at the timeline. If its stage is deleted, a collection made from the checkpoint alone is
// returned; in other cases the first failure is thrown. Transport errors and cancellation say
// nothing about deletion and pass straight through.
NativeCollection NativeStorageClient::loadCollection(const NativeCheckpoint& checkpoint) {
  std::exception_ptr failure;
  try {
    return fetchCollection(checkpoint);
  } catch (const TransportError&) {
    throw;
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  std::optional<NativeStorageTimeline> timeline;
  try {
    timeline = storageTimeline(checkpoint);
  } catch (...) {
    // The catalog's failure is the one to report.
  }
  if (timeline && timeline->stage == NativeStorageTimeline::Stage::deleted) {
    return NativeCollection::fromCheckpoint(checkpoint);
  }
  std::rethrow_exception(failure);
}

void NativeStorageClient::requestDeletion(const NativeCheckpoint& checkpoint) {
  const std::string body = NativeProfile::statement("riduve-deletion-v1", "delete", {accountHex()});
  // Goes through control, so a resend after a lost answer repeats the same request ID and does not
  // count as a second deletion request.
  const auto answer = control("riduve-deletion-v1", "delete", crypto::bytes_of(body), checkpoint);
  const std::vector<std::string> expected{"riduve-deletion-v1", std::string(NativeProfile::productionOrigin),
                                          "deleting", accountHex()};
  if (answer != expected) throw NativeFailure::validation(kUnit, kDeletionAnswer);
}

NativeStorageTimeline NativeStorageClient::storageTimeline(const NativeCheckpoint& checkpoint) {
  const std::string body = NativeProfile::statement("riduve-entitlement-v1", "timeline", {accountHex()});
  const auto answer = control("riduve-entitlement-v1", "timeline", crypto::bytes_of(body), checkpoint);
  return NativeStorageTimeline::fromStatement(answer, accountHex());
}

void NativeStorageClient::commitRecovery(const NativeRecoveryAttempt& attempt) {
  requireRecoveryClientFor(attempt);
  attempt.validate();
  const std::string operationHex = NativeProfile::hex(attempt.operationID);
  const std::string prepareDigest = digestHex(attempt.preparePayload);
  const auto [authority, catalog] = standing(attempt.before);

  const auto reservation = exchange(kReservationLabel, "prepare", attempt.preparePayload, attempt.before);
  // The size is tested first, because the comparisons after it index up to field 10.
  const bool prepared = reservation.size() == 11 && reservation[2] == "outcome" && reservation[3] == "prepared" &&
                        reservation[4] == operationHex && reservation[7] == accountHex() &&
                        reservation[8] == prepareDigest && reservation[9] == authority && reservation[10] == catalog;
  if (!prepared) throw NativeFailure::validation(kUnit, kReservationAnswer);

  const auto notVerified = outcome({"not-verified"});
  // Each pass uploads the root again and then publishes. The pass number goes into the transfer
  // key, so an upload after "not-verified" is a new transfer and not a repeat of the old one.
  // Passes 0, 1 and 2 are allowed, and a third "not-verified" closes the upload.
  for (std::uint8_t pass = 0;; ++pass) {
    put(attempt.root.bytes, attempt.root.id, attempt.operationID, attempt.before, pass);
    const auto answer = exchange(kPublicationLabel, "publish", attempt.publicationPayload, attempt.before);
    if (answer == notVerified) {
      if (pass == 2) throw NativeUploadClosed();
      continue;
    }
    verifyRecoveryPublication(answer, attempt);
    return;
  }
}

std::optional<NativeCheckpoint> NativeStorageClient::settleRecovery(const NativeRecoveryAttempt& attempt) {
  // Nothing may be cancelled before this question is answered, since the attempt may already have
  // been committed.
  if (auto candidate = recoveryPublication(attempt)) return candidate;

  // A session that began after the enrollment expired cannot have seen the
  // reservation accepted; ask whether it was ever recorded before
  // cancelling anything.
  if (fixedSession_) {
    const auto session = NativeProfile::parseStatement(fixedSession_->record, kAccountLabel, "session",
                                                       NativeSignedRequest::sessionCount,
                                                       NativeSignedRequest::sessionMaxBytes);
    // If the field is not a canonical number the shortcut is skipped and the reservation is
    // cancelled in the ordinary way.
    if (const auto notBefore = NativeProfile::canonicalUInt64(session[8])) {
      // The comparison is strict: with an expiry of 1000, a session starting at 1000 goes on to
      // the cancellation, while one starting at 1001 asks about the reservation first.
      if (attempt.enrollmentExpiry() < *notBefore) {
        const std::string query =
            NativeProfile::statement(kStateLabel, "result",
                                     {accountHex(), "prepare", NativeProfile::hex(attempt.operationID),
                                      digestHex(attempt.preparePayload)});
        const auto answer = exchange(kStateLabel, "result", crypto::bytes_of(query), attempt.before);
        if (answer == outcome({"unseen"})) return std::nullopt;
      }
    }
  }
  cancelReservation(attempt.operationID, attempt.preparePayload, attempt.before);
  // The first answer is older than the cancellation, so the question is put again. A publication
  // that got through in between is returned as the candidate, and an empty result means the
  // attempt left none.
  return recoveryPublication(attempt);
}

}  // namespace riduve

/*
 * Converts a recovery attempt to and from JSON, copies it, and proves that its parts belong
 * together. validate starts from the access keys and the two checkpoints, works inward through
 * three nested packages (prepare, publication, change) and ends with the publish statement,
 * rebuilding or hashing parts to compare them with each other. Loading from JSON does not run
 * these checks, so fromJson and validate are separate steps. enrollmentExpiry walks the same
 * packages to read one number.
 */
#include "shared/account/recovery_attempt.h"

#include <limits>
#include <optional>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/sha256.h"
#include "platform/crypto/x25519.h"
#include "shared/account/checkpoint_verification.h"
#include "shared/account/grant_envelopes.h"
#include "shared/account/native_authority.h"
#include "shared/account/recovery_change.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/json_fields.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/package.h"
#include "shared/foundation/signed_frame.h"

namespace riduve {
namespace {

using Attempt = NativeRecoveryAttempt;

void requireAttempt(bool condition, unsigned line) {
  if (!condition) throw NativeFailure::validation(Attempt::kUnit, line);
}

std::string attemptDigestHex(crypto::ByteView bytes) { return NativeProfile::hex(crypto::sha256(bytes)); }

bool equalBytes(crypto::ByteView bytes, std::string_view text) {
  return crypto::constant_time_equal(bytes, crypto::bytes_of(text));
}

// The three nested packages of a prepare payload.
struct Packages {
  std::vector<crypto::Bytes> prepare;
  std::vector<crypto::Bytes> publication;
  std::vector<crypto::Bytes> change;
};

// Each package is an item of the one before: the prepare payload holds the publication, which
// holds the change. validate opens the same layers itself, so that it can check the outer two
// before it opens the change.
Packages unpackAll(crypto::ByteView preparePayload) {
  using namespace NativeRecoveryChange;
  Packages out;
  out.prepare = NativeProfile::unpack(preparePayload, kPrepareKind, kPrepareItems, NativeProfile::packageMaxBytes);
  out.publication = NativeProfile::unpack(out.prepare[kPreparePublication], kPublicationKind, kPublicationItems,
                                          NativeProfile::packageMaxBytes);
  out.change = NativeProfile::unpack(out.publication[kPublicationChange], kChangeKind, kChangeItems,
                                     NativeProfile::packageMaxBytes);
  return out;
}

std::vector<std::string> enrollRequest(crypto::ByteView statement) {
  return NativeProfile::parseStatement(statement, kAccountLabel, EnrollRequestStatement::purpose,
                                       EnrollRequestStatement::count, EnrollRequestStatement::maxBytes);
}

// The envelope list: u16 count, then per item a u32 length and its bytes.
std::vector<crypto::Bytes> readEnvelopeList(crypto::ByteView list) {
  NativeByteReader reader(list);
  // A list with one 5-byte envelope takes 2 + 4 + 5 = 11 bytes. The count and each length are held
  // to their limits before they drive any further reading, and requireEnd is there for bytes left
  // over after the last item.
  const std::uint64_t count = reader.readInteger(2);
  requireAttempt(count <= Attempt::kMaxEnvelopes, Attempt::kEnvelopeCount);
  std::vector<crypto::Bytes> envelopes;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t length = reader.readInteger(4);
    requireAttempt(length <= Attempt::kMaxEnvelopeBytes, Attempt::kEnvelopeLength);
    envelopes.push_back(reader.read(static_cast<std::int64_t>(length)));
  }
  reader.requireEnd();
  return envelopes;
}

// The grant context of `envelope` when it names device `deviceHex`; none for
// an envelope that does not read as one.
bool addressedTo(const crypto::Bytes& envelope, const std::string& deviceHex, std::vector<std::string>& elements) {
  try {
    // elements is filled before the recipient is checked, so it may hold another device's envelope
    // when the result is false. Callers may use it only after true.
    elements = NativeProfile::parseStatement(envelope, kAccountLabel, GrantEnvelopeStatement::purpose,
                                             GrantEnvelopeStatement::count, GrantEnvelopeStatement::maxBytes);
    const crypto::Bytes context = NativeProfile::data(elements[GrantEnvelopeStatement::context]);
    const std::vector<std::string> fields =
        NativeProfile::parseStatement(context, kAccountLabel, GrantContextStatement::purpose,
                                      GrantContextStatement::count, GrantContextStatement::maxBytes);
    return fields[GrantContextStatement::recipientKind] == kSignerDevice &&
           fields[GrantContextStatement::recipient] == deviceHex;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

nlohmann::ordered_json NativeMetadataObjectRecord::toJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = jsonfield::bytesValue(id);
  out["bytes"] = jsonfield::bytesValue(bytes);
  return out;
}

NativeMetadataObjectRecord NativeMetadataObjectRecord::fromJson(const nlohmann::json& json) {
  const nlohmann::json& object = jsonfield::object(json);
  NativeMetadataObjectRecord record;
  record.id = jsonfield::bytes(jsonfield::required(object, "id"));
  record.bytes = jsonfield::bytes(jsonfield::required(object, "bytes"));
  return record;
}

NativeRecoveryAttempt NativeRecoveryAttempt::copy() const {
  // The fields are assigned one by one, with access going through its own copy(). A field added to
  // the type must also be added here and in attemptJson and attemptOf, or it is silently lost.
  NativeRecoveryAttempt out;
  out.installationID = installationID;
  out.access = access.copy();
  out.before = before;
  out.candidate = candidate;
  out.operationID = operationID;
  out.preparePayload = preparePayload;
  out.publicationPayload = publicationPayload;
  out.root = root;
  out.currentSize = currentSize;
  return out;
}

namespace {

// Shared by writing, expecting and reading, so that the lent keys are looked for at the place
// where they were put.
const JsonPath kAccessPath{"access"};

// The attempt's JSON; with `secrets`, the access's keys are lent to it and
// left empty.
nlohmann::ordered_json attemptJson(const NativeRecoveryAttempt& attempt, JsonSecrets* secrets) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["installationID"] = attempt.installationID.text();
  out["access"] = secrets != nullptr ? attempt.access.toJson(*secrets, kAccessPath) : attempt.access.toJson();
  out["before"] = attempt.before.toJson();
  out["candidate"] = attempt.candidate.toJson();
  out["operationID"] = jsonfield::bytesValue(attempt.operationID);
  out["preparePayload"] = jsonfield::bytesValue(attempt.preparePayload);
  out["publicationPayload"] = jsonfield::bytesValue(attempt.publicationPayload);
  out["root"] = attempt.root.toJson();
  out["currentSize"] = attempt.currentSize;
  return out;
}

NativeRecoveryAttempt attemptOf(const nlohmann::json& json, JsonSecrets* secrets) {
  const nlohmann::json& object = jsonfield::object(json);
  NativeRecoveryAttempt attempt;
  attempt.installationID = jsonfield::uuid(jsonfield::required(object, "installationID"));
  const nlohmann::json& access = jsonfield::object(jsonfield::required(object, "access"));
  attempt.access = secrets != nullptr ? NativeDeviceAccess::fromJson(access, *secrets, kAccessPath)
                                      : NativeDeviceAccess::fromJson(access);
  attempt.before = NativeCheckpoint::fromJson(jsonfield::required(object, "before"));
  attempt.candidate = NativeCheckpoint::fromJson(jsonfield::required(object, "candidate"));
  attempt.operationID = jsonfield::bytes(jsonfield::required(object, "operationID"));
  attempt.preparePayload = jsonfield::bytes(jsonfield::required(object, "preparePayload"));
  attempt.publicationPayload = jsonfield::bytes(jsonfield::required(object, "publicationPayload"));
  attempt.root = NativeMetadataObjectRecord::fromJson(jsonfield::required(object, "root"));
  attempt.currentSize = jsonfield::unsigned64(jsonfield::required(object, "currentSize"));
  return attempt;
}

}  // namespace

nlohmann::ordered_json NativeRecoveryAttempt::toJson() const { return attemptJson(*this, nullptr); }

NativeRecoveryAttempt NativeRecoveryAttempt::fromJson(const nlohmann::json& json) { return attemptOf(json, nullptr); }

nlohmann::ordered_json NativeRecoveryAttempt::toJson(JsonSecrets& secrets) const {
  return attemptJson(*this, &secrets);
}

void NativeRecoveryAttempt::expectSecrets(JsonSecrets& secrets) {
  NativeDeviceAccess::expectSecrets(secrets, kAccessPath);
}

NativeRecoveryAttempt NativeRecoveryAttempt::fromJson(const nlohmann::json& json, JsonSecrets& secrets) {
  return attemptOf(json, &secrets);
}

// Stops at the first disagreement. The number in a failure names a group of checks, not a single
// one: six different conditions share kChange, for example.
void NativeRecoveryAttempt::validate() const {
  using namespace NativeRecoveryChange;
  access.validate();
  const NativeAccountIdentity& identity = access.identity;
  const std::string account = NativeProfile::hex(identity.account);
  const std::string dev = NativeProfile::hex(access.deviceID());
  // The public halves are computed from the stored private keys, so the enrolment checks below
  // show that this attempt holds the keys it enrolled.
  const crypto::PublicKey32 sigPub = crypto::ed25519_public_key(access.deviceSigning.view());
  const crypto::PublicKey32 wrapPub = crypto::x25519_public_key(access.deviceWrapping.view());

  const NativeAuthority ac(candidate.authorityFrame);
  const NativeAuthority ab(before.authorityFrame);
  NativeCheckpointVerification::verify(candidate, identity);
  NativeCheckpointVerification::verify(before, identity);

  const std::string& operation = ac.record[AuthorityStatement::operation];
  // Two identifiers are in play. change is the operation named inside the candidate authority and
  // must match the enrolment request; the operationID member names this attempt in the prepare and
  // plan statements. The begin and publish statements carry both.
  const std::string& change = ac.record[AuthorityStatement::operationID];
  const std::uint64_t beforeEpoch = NativeAuthority::epoch(ab.record);
  requireAttempt(operationID.size() == kOperationIDBytes, kChange);
  requireAttempt(operation == kOperationRecover || operation == kOperationRecoverReplace, kChange);
  requireAttempt(ac.record[AuthorityStatement::subject] == dev, kChange);
  // The maximum is ruled out first because adding 1 to it would wrap to 0. With an epoch of 7
  // before, both the access and the candidate must be at 8.
  requireAttempt(beforeEpoch < std::numeric_limits<std::uint64_t>::max(), kChange);
  requireAttempt(access.epoch == beforeEpoch + 1, kChange);
  requireAttempt(NativeAuthority::epoch(ac.record) == access.epoch, kChange);

  const std::vector<crypto::Bytes> prepare = NativeProfile::unpack(preparePayload, kPrepareKind, kPrepareItems,
                                                                   NativeProfile::packageMaxBytes);
  const std::vector<crypto::Bytes> publication = NativeProfile::unpack(
      prepare[kPreparePublication], kPublicationKind, kPublicationItems, NativeProfile::packageMaxBytes);

  const std::string operationHex = NativeProfile::hex(operationID);
  // Statements are rebuilt from the attempt's own fields and compared as whole texts, so no field
  // inside the payload can differ unnoticed.
  requireAttempt(equalBytes(prepare[kPrepareStatement], prepareStatement(account, operationHex)), kPublication);
  // The digests of the previous authority and catalog tie the begin statement to the before
  // checkpoint; a payload prepared against some other state does not match. The authority is
  // hashed by its signed body, the catalog as the whole frame.
  requireAttempt(equalBytes(publication[kPublicationBegin],
                     beginStatement(account, operationHex, change, operation,
                                    NativeProfile::hex(signedBodyDigest(before.authorityFrame)),
                                    attemptDigestHex(before.catalogFrame))),
          kPublication);
  requireAttempt(crypto::constant_time_equal(publication[kPublicationCatalog], candidate.catalogFrame), kPublication);
  requireAttempt(crypto::constant_time_equal(publication[kPublicationRoot], root.bytes), kPublication);
  requireAttempt(crypto::constant_time_equal(publication[kPublicationObjects], emptyObjectsList()), kPublication);
  requireAttempt(crypto::constant_time_equal(publication[kPublicationCommitment], noPayloadCommitment()), kPublication);
  requireAttempt(equalBytes(prepare[kPreparePlan], planStatement(account, operationHex)), kPublication);

  const std::vector<crypto::Bytes> items = NativeProfile::unpack(publication[kPublicationChange], kChangeKind,
                                                                 kChangeItems, NativeProfile::packageMaxBytes);
  // The change keeps the authority body and its signature as two items. Joined in this order they
  // must give the candidate's frame byte for byte.
  crypto::Bytes authorityFrame = items[kChangeAuthority];
  authorityFrame.insert(authorityFrame.end(), items[kChangeAuthoritySignature].begin(),
                        items[kChangeAuthoritySignature].end());
  requireAttempt(crypto::constant_time_equal(authorityFrame, candidate.authorityFrame), kAuthorityItems);

  const std::vector<crypto::Bytes> envelopes = readEnvelopeList(items[kChangeEnvelopes]);
  // Opening this device's grant with its own wrapping key must yield the epoch key already stored
  // in access, which ties the stored key to the envelopes in the payload.
  const crypto::SecretBytes granted =
      openGrantEnvelope(envelopes, ac, kSignerDevice, dev, access.deviceWrapping.view());
  requireAttempt(crypto::constant_time_equal(granted.view(), access.epochKey.view()), kGrantedKey);

  const std::vector<std::string> request = enrollRequest(items[kChangeRequest]);
  const std::vector<std::string> accept =
      NativeProfile::parseStatement(items[kChangeAccept], kAccountLabel, EnrollAcceptStatement::purpose,
                                    EnrollAcceptStatement::count, EnrollAcceptStatement::maxBytes);
  requireAttempt(request[EnrollRequestStatement::operationID] == change, kEnrolment);
  requireAttempt(request[EnrollRequestStatement::signingPublic] == NativeProfile::hex(sigPub), kEnrolment);
  requireAttempt(request[EnrollRequestStatement::wrappingPublic] == NativeProfile::hex(wrapPub), kEnrolment);
  // Only the form of the number is checked; it is not compared with a clock. enrollmentExpiry
  // returns the value to callers.
  requireAttempt(NativeProfile::canonicalUInt64(request[EnrollRequestStatement::expiry]).has_value(), kEnrolment);
  // The acceptance names the request by the digest of its bytes and the authority by the digest of
  // its body without the signature, so it cannot be paired with another request or authority.
  requireAttempt(accept[EnrollAcceptStatement::requestDigest] == attemptDigestHex(items[kChangeRequest]), kEnrolment);
  requireAttempt(accept[EnrollAcceptStatement::authorityDigest] == attemptDigestHex(items[kChangeAuthority]), kEnrolment);
  requireAttempt(crypto::ed25519_verify(sigPub, items[kChangeRequest], items[kChangeRequestSignature]), kEnrolment);
  requireAttempt(crypto::ed25519_verify(sigPub, items[kChangeAccept], items[kChangeAcceptSignature]), kEnrolment);

  // Read again, as the device finds its envelope on its own.
  const std::vector<crypto::Bytes> list = readEnvelopeList(items[kChangeEnvelopes]);
  if (list.empty()) throw NativeFailure::invalidInput();
  std::optional<std::vector<std::string>> own;
  for (const crypto::Bytes& envelope : list) {
    std::vector<std::string> elements;
    if (addressedTo(envelope, dev, elements)) {
      own = std::move(elements);
      break;
    }
  }
  if (!own) throw NativeFailure::invalidInput();
  // The acceptance carries a 32-byte secret, and the envelope holds the SHA-256 of it. Matching
  // the two ties the acceptance to this device's envelope.
  const crypto::Bytes acceptance = NativeProfile::data(accept[EnrollAcceptStatement::secret], 32);
  requireAttempt((*own)[GrantEnvelopeStatement::secretDigest] == attemptDigestHex(acceptance), kAcceptance);

  // Verified a second time for the return value, the catalog fields, which the first call dropped.
  const std::vector<std::string> catalog = NativeCheckpointVerification::verify(candidate, identity);
  requireAttempt(catalog[CatalogStatement::projectionDigest] == attemptDigestHex(publication[kPublicationPage]), kCatalog);
  // The reference is 68 bytes and its first 32 are the root identifier. The other 36 are not
  // compared here.
  const crypto::Bytes reference = NativeProfile::data(catalog[CatalogStatement::rootReference], 68);
  requireAttempt(crypto::constant_time_equal(crypto::ByteView(reference).first(32), root.id), kCatalog);

  // No result is kept; the call is made to find out whether the root record opens with the epoch
  // key.
  openRootRecord(root.bytes, catalog, identity.account, access.epochKey.view());

  // The publish statement contains the digest of the whole prepare payload, so any change to that
  // payload, however deep in its packages, makes publicationPayload stale as well.
  requireAttempt(equalBytes(publicationPayload,
                     publishStatement(account, change, operationHex, attemptDigestHex(preparePayload))),
          kPublish);
}

std::uint64_t NativeRecoveryAttempt::enrollmentExpiry() const {
  // Reads straight from the payload without checking signatures or digests, so the number means no
  // more than an earlier validate has proved. An expiry that is not a canonical number is
  // invalidInput here, where validate reports kEnrolment.
  const Packages packages = unpackAll(preparePayload);
  const std::vector<std::string> request = enrollRequest(packages.change[NativeRecoveryChange::kChangeRequest]);
  const std::optional<std::uint64_t> expiry =
      NativeProfile::canonicalUInt64(request[EnrollRequestStatement::expiry]);
  if (!expiry) throw NativeFailure::invalidInput();
  return *expiry;
}

}  // namespace riduve

/*
 * Builds the signed statement that ties one request to an account session, wraps it in a binary
 * envelope, and reads the single statement that comes back. On the way out, a session is parsed, a
 * Request is filled from it, and sign turns that into the text and signature that envelope packs
 * with the body. forSession does not check the session, so a caller that needs a live, matching
 * one runs requireUsable first. On the way in, decodeResponse goes from raw bytes to strings and
 * turns certain refusal words into exceptions.
 */
#include "shared/foundation/signed_request.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/sha256.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/package.h"
#include "shared/foundation/signed_frame.h"

namespace riduve::NativeSignedRequest {
namespace {

constexpr std::string_view kStorageUnit = "NativeStorageClient";
// These numbers are the line half of a validation failure's (unit, line) pair; the tests compare
// both halves, so renumbering one changes a visible result.
constexpr unsigned kSessionUnusable = 218;
constexpr unsigned kBadEnvelope = 240;
constexpr unsigned kStatementTooLong = 241;
constexpr unsigned kBadStatement = 244;

constexpr std::string_view kStateLabel = "riduve-state-v1";

}  // namespace

Session Session::parse(crypto::ByteView record) {
  Session session;
  // The reader is asked for ten elements; the fixed indexes below and in the accessors rely on
  // that count.
  session.elements = NativeProfile::parseStatement(record, kAccountLabel, "session", sessionCount, sessionMaxBytes);
  const auto notBefore = NativeProfile::canonicalUInt64(session.elements[8]);
  const auto expiry = NativeProfile::canonicalUInt64(session.elements[9]);
  if (!notBefore || !expiry) throw NativeFailure::invalidInput();
  session.notBefore = *notBefore;
  session.expiry = *expiry;
  return session;
}

void Session::requireUsable(std::string_view accountHex, std::string_view authorityDigest,
                            std::string_view credential, std::string_view credentialID, std::uint64_t now) const {
  // The window tests stand before the subtraction: once notBefore <= now < expiry holds, expiry -
  // notBefore cannot wrap.
  const bool usable = account() == accountHex && authority() == authorityDigest && this->credential() == credential &&
                      this->credentialID() == credentialID && notBefore <= now && now < expiry &&
                      expiry - notBefore <= sessionMaxLifetime;
  if (!usable) throw NativeFailure::validation(kStorageUnit, kSessionUnusable);
  // Called for its throw alone; the decoded bytes are dropped.
  NativeProfile::data(value(), 32);
}

std::string authorityDigest(crypto::ByteView authorityFrame) {
  if (authorityFrame.size() <= kFrameSignatureSize) throw NativeFailure::invalidInput();
  return NativeProfile::hex(signedBodyDigest(authorityFrame));
}

std::uint64_t expiry(std::uint64_t sessionExpiry, std::uint64_t now, std::uint64_t lifetime) {
  // Comparing with max - lifetime avoids a sum that wraps: with now ten below the maximum and
  // lifetime 55, now + lifetime would come out as 44.
  const std::uint64_t limit =
      now > std::numeric_limits<std::uint64_t>::max() - lifetime ? std::numeric_limits<std::uint64_t>::max()
                                                                 : now + lifetime;
  return std::min(sessionExpiry, limit);
}

Request Request::forSession(std::string label, std::string account, std::string authority, const Session& session,
                            crypto::Bytes requestID, std::string purpose, std::string bodyDigest, std::uint64_t now,
                            std::uint64_t lifetime) {
  // Account and authority come from the arguments, not from the session. The expiry call is
  // qualified because the plain name would find the member field here.
  return Request{std::move(label),        std::move(account),      std::move(authority),
                 session.value(),         session.credential(),    session.credentialID(),
                 std::move(requestID),    std::move(purpose),      std::move(bodyDigest),
                 NativeSignedRequest::expiry(session.expiry, now, lifetime)};
}

std::string statement(const Request& request) {
  return NativeProfile::statement(request.label, "request",
                                  {request.account, request.authority, request.sessionValue, request.credential,
                                   request.credentialID, NativeProfile::hex(request.requestID), request.purpose,
                                   request.bodyDigest, request.bodyDigest, NativeProfile::decimal(request.expiry)});
}

Signed sign(const Request& request, crypto::ByteView signingKey) {
  Signed out;
  out.statement = statement(request);
  // The signature covers the stored string, and envelope sends that same string, so signed and
  // sent text cannot differ through a second serialization.
  const auto signature = crypto::ed25519_sign(signingKey, crypto::bytes_of(out.statement));
  out.signature.assign(signature.begin(), signature.end());
  return out;
}

std::string bodyDigest(crypto::ByteView body) { return NativeProfile::hex(crypto::sha256(body)); }

crypto::Bytes envelope(std::uint8_t kind, const Signed& request, crypto::ByteView body) {
  const auto text = crypto::bytes_of(request.statement);
  return NativeProfile::frame(envelopeMagic, kind,
                              {crypto::Bytes(text.begin(), text.end()), request.signature,
                               crypto::Bytes(body.begin(), body.end())});
}

std::vector<std::string> decodeResponse(crypto::ByteView answer) {
  NativeByteReader reader(answer);
  const auto magic = reader.readView(8);
  if (!std::equal(magic.begin(), magic.end(), envelopeMagic.begin())) {
    throw NativeFailure::validation(kStorageUnit, kBadEnvelope);
  }
  if (reader.readInteger(1) != responseKind) throw NativeFailure::validation(kStorageUnit, kBadEnvelope);
  if (reader.readInteger(2) != 1) throw NativeFailure::validation(kStorageUnit, kBadEnvelope);
  const auto length = reader.readInteger(4);
  // The declared length is tested before the statement is read, so an oversized length gives 241
  // even when the bytes behind it are cut short.
  if (length > responseStatementMaxBytes) throw NativeFailure::validation(kStorageUnit, kStatementTooLong);
  const auto bytes = reader.readView(static_cast<std::int64_t>(length));
  reader.requireEnd();

  const auto json = readJson(bytes);
  if (!json.is_array()) throw NativeFailure::invalidInput();
  std::vector<std::string> elements;
  elements.reserve(json.size());
  for (const auto& element : json) {
    if (!element.is_string()) throw NativeFailure::invalidInput();
    elements.push_back(element.get<std::string>());
  }
  // Writing the elements out again and comparing bytes refuses text that parses to the same
  // strings but is spelled differently. The size test stands before elements[1] so that a short
  // array is not indexed past its end.
  const std::string again = NativeProfile::canonicalArray(elements);
  if (!std::equal(bytes.begin(), bytes.end(), again.begin(), again.end()) || elements.size() < 4 ||
      elements[1] != NativeProfile::productionOrigin) {
    throw NativeFailure::validation(kStorageUnit, kBadStatement);
  }
  // The count matters: in a five-element statement "busy" at index 3 is ordinary data.
  if (elements.size() == 4 && elements[0] == kStateLabel) {
    const std::string& reason = elements[3];
    if (reason == "contents-capacity") throw NativeStorageFailure(NativeStorageFailure::Case::capacity);
    if (reason == "busy") throw NativeStorageFailure(NativeStorageFailure::Case::busy);
    if (reason == "maintenance") throw NativeStorageFailure(NativeStorageFailure::Case::maintenance);
    if (reason == "closed" || reason == "attempts-exhausted") throw NativeUploadClosed();
  }
  return elements;
}

}  // namespace riduve::NativeSignedRequest

// Signed requests: the 13-element request statement that binds one request
// to an account, the authority it stands on, a live session of the account
// service, the signing credential, a request identifier used once, a
// purpose, the body's digest and a short expiry; and the OMBXHT01 envelope
// that carries it to the storage endpoint, with the one-statement answer
// that comes back.
//
// The storage client builds every control and transfer request from these
// pieces, and the account client's session commands sign the same statement
// (label "riduve-account-v1") and send it inside the account transport
// instead of an envelope. Who draws the request identifier, which clock is
// read and which lifetime applies are the caller's choices, so that one
// input always gives the same bytes.
//
// Request statement, canonical, exactly 13 elements:
//    0 label                   7 credential identifier (session element 6)
//    1 production origin       8 request identifier, lower-case hex
//    2 "request"               9 purpose
//    3 account, hex           10 SHA-256 of the body, hex
//    4 authority digest       11 the same digest again
//    5 session value (el. 7)  12 expiry: min(session expiry, now + lifetime)
//    6 credential (el. 5)
//
// Envelope: "OMBXHT01", kind (1 byte), item count (2 bytes), then each item
// as a 4-byte length and its bytes, big-endian, nothing after the last.
// Requests are kind 5 (control) or 6 (transfer) with three items
// (statement, 64-byte signature, body); answers kind 0x80 with one
// canonical statement of at most 16,384 bytes.
//
// Nothing here keeps state; every function is safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/secret.h"

namespace riduve {

// The service closed the upload a request belongs to ("closed",
// "attempts-exhausted").
class NativeUploadClosed : public std::exception {
 public:
  const char* what() const noexcept override { return "upload closed"; }
};

namespace NativeSignedRequest {

inline constexpr std::string_view envelopeMagic = "OMBXHT01";
inline constexpr std::uint8_t controlKind = 5;
inline constexpr std::uint8_t transferKind = 6;
inline constexpr std::uint8_t responseKind = 0x80;
inline constexpr std::size_t responseStatementMaxBytes = 16384;
// 8 + 1 + 2 + 4 + 16,384: the most an answer envelope can hold.
inline constexpr std::size_t responseMaxBytes = 16399;
// The session statement: "riduve-account-v1" / "session", 10 elements.
inline constexpr std::size_t sessionCount = 10;
inline constexpr std::size_t sessionMaxBytes = 4096;
// A session lives at most this many seconds after its not-before time.
inline constexpr std::uint64_t sessionMaxLifetime = 900;
inline constexpr std::size_t requestCount = 13;

// A session statement as a request reads it.
struct Session {
  std::vector<std::string> elements;  // all 10, label first
  std::uint64_t notBefore = 0;        // element 8
  std::uint64_t expiry = 0;           // element 9

  const std::string& account() const { return elements[3]; }
  const std::string& authority() const { return elements[4]; }
  const std::string& credential() const { return elements[5]; }
  const std::string& credentialID() const { return elements[6]; }
  const std::string& value() const { return elements[7]; }

  // Reads `record` with the statement reader (its failures pass through);
  // elements 8 and 9 that are not canonical unsigned 64-bit decimals:
  // NativeFailure invalidInput.
  static Session parse(crypto::ByteView record);

  // The storage client's check before it signs: element 3 must be
  // `accountHex`, 4 `authorityDigest`, 5 `credential`, 6 `credentialID`,
  // notBefore <= now < expiry and expiry - notBefore <= 900, in this order,
  // else validation ("NativeStorageClient", 218); then element 7 must be
  // the hex of 32 bytes (the hex reader's failure).
  void requireUsable(std::string_view accountHex, std::string_view authorityDigest, std::string_view credential,
                     std::string_view credentialID, std::uint64_t now) const;
};

// Lower-case hex of the SHA-256 of the authority statement: the frame
// without its last 64 bytes. A frame of 64 bytes or fewer is
// NativeFailure invalidInput.
std::string authorityDigest(crypto::ByteView authorityFrame);

// min(sessionExpiry, now + lifetime), without overflow.
std::uint64_t expiry(std::uint64_t sessionExpiry, std::uint64_t now, std::uint64_t lifetime);

// The fields of one request statement, copied into it as given.
struct Request {
  std::string label;
  std::string account;       // hex
  std::string authority;     // authority digest, hex
  std::string sessionValue;  // session element 7
  std::string credential;    // session element 5
  std::string credentialID;  // session element 6
  crypto::Bytes requestID;   // 16 bytes, written as hex
  std::string purpose;
  std::string bodyDigest;    // hex SHA-256 of the body
  std::uint64_t expiry = 0;  // element 12

  // The fields that come from `session`, with the expiry
  // min(session expiry, now + lifetime).
  static Request forSession(std::string label, std::string account, std::string authority, const Session& session,
                            crypto::Bytes requestID, std::string purpose, std::string bodyDigest, std::uint64_t now,
                            std::uint64_t lifetime);
};

// The canonical bytes of the 13-element statement.
std::string statement(const Request& request);

struct Signed {
  std::string statement;
  crypto::Bytes signature;  // 64 bytes, Ed25519 over the statement's bytes
};
// The statement signed with the raw 32-byte Ed25519 private key (a key that
// does not load: std::invalid_argument).
Signed sign(const Request& request, crypto::ByteView signingKey);

// Lower-case hex of the SHA-256 of `body`.
std::string bodyDigest(crypto::ByteView body);

// The request envelope of `kind` (5 or 6) holding the three items.
crypto::Bytes envelope(std::uint8_t kind, const Signed& request, crypto::ByteView body);

// Reads an answer envelope and returns its statement's elements. Checks in
// order: magic, kind 0x80 and one item, else validation
// ("NativeStorageClient", 240); a statement longer than 16,384 bytes: 241;
// short input or bytes after the item: the byte reader's 39 and 44; not
// JSON (or a number too large to hold): JsonReadError; not an array of
// strings: invalidInput; not the canonical writer's bytes, fewer than 4
// elements, or element 1 not the production origin: 244. A 4-element "riduve-state-v1" statement whose
// element 3 is "contents-capacity", "busy" or "maintenance" is thrown as
// that NativeStorageFailure, "closed" and "attempts-exhausted" as
// NativeUploadClosed; any other is returned like an ordinary answer.
std::vector<std::string> decodeResponse(crypto::ByteView answer);

}  // namespace NativeSignedRequest
}  // namespace riduve

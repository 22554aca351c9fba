// The statements of the account's cryptography: their labels, purposes,
// element counts, size caps and element positions (counted from 0 over the
// whole statement: 0 label, 1 origin, 2 purpose).
//
// Readers cap each statement as its own format says. Writers stay within the
// tightest cap any reader applies to the same bytes, so that every frame the
// system writes passes every reader: authority statements at most 65,472
// bytes (the "head" view's cap) and catalog statements at most 4,032 bytes
// (a 4,096-byte catalog frame), grant contexts at most 4,096 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace riduve {

inline constexpr std::string_view kAccountLabel = "riduve-account-v1";
inline constexpr std::string_view kMetadataLabel = "riduve-metadata-v1";

// 64 "0" characters: the "no previous frame" link and the zero digest.
inline constexpr std::string_view kZeroDigestHex =
    "0000000000000000000000000000000000000000000000000000000000000000";

struct AuthorityStatement {
  static constexpr std::string_view purpose = "authority";
  static constexpr std::size_t count = 16;
  static constexpr std::size_t maxBytes = 65536;
  static constexpr std::size_t writerMaxBytes = 65472;
  // Largest decoded roster JSON, and most rows.
  static constexpr std::size_t maxRosterBytes = 16384;
  static constexpr std::size_t maxRosterRows = 16;

  static constexpr std::size_t account = 3;
  static constexpr std::size_t sequence = 4;
  static constexpr std::size_t previous = 5;
  static constexpr std::size_t epoch = 6;
  static constexpr std::size_t state = 7;
  static constexpr std::size_t catalogAnchor = 8;
  static constexpr std::size_t roster = 9;
  static constexpr std::size_t grantsDigest = 10;
  static constexpr std::size_t operation = 11;
  static constexpr std::size_t subject = 12;
  static constexpr std::size_t operationID = 13;
  static constexpr std::size_t signerKind = 14;
  static constexpr std::size_t signer = 15;
};

struct CatalogStatement {
  static constexpr std::string_view purpose = "catalog";
  static constexpr std::size_t count = 13;
  static constexpr std::size_t maxBytes = 4096;
  static constexpr std::size_t writerMaxBytes = 4032;

  static constexpr std::size_t account = 3;
  static constexpr std::size_t number = 4;
  static constexpr std::size_t previous = 5;
  static constexpr std::size_t authority = 6;
  static constexpr std::size_t epoch = 7;
  static constexpr std::size_t signerKind = 8;
  static constexpr std::size_t signer = 9;
  static constexpr std::size_t operationID = 10;
  static constexpr std::size_t rootReference = 11;
  static constexpr std::size_t projectionDigest = 12;
};

struct GrantEnvelopeStatement {
  static constexpr std::string_view purpose = "grant-envelope";
  static constexpr std::size_t count = 7;
  static constexpr std::size_t maxBytes = 65536;

  static constexpr std::size_t context = 3;
  static constexpr std::size_t encapsulatedKey = 4;
  static constexpr std::size_t ciphertext = 5;
  static constexpr std::size_t secretDigest = 6;
};

struct GrantContextStatement {
  static constexpr std::string_view purpose = "grant-context";
  static constexpr std::size_t count = 9;
  static constexpr std::size_t maxBytes = 4096;
  // The creation frame's check reads contexts with a wider cap.
  static constexpr std::size_t creationMaxBytes = 65536;

  static constexpr std::size_t account = 3;
  static constexpr std::size_t sequence = 4;
  static constexpr std::size_t epoch = 5;
  static constexpr std::size_t recipientKind = 6;
  static constexpr std::size_t recipient = 7;
  static constexpr std::size_t operationID = 8;
};

struct GrantKeysStatement {
  static constexpr std::string_view purpose = "grant-keys";
  static constexpr std::size_t count = 8;
  static constexpr std::size_t maxBytes = 65536;
  // The hex of "[]": grant keys carry no further keys.
  static constexpr std::string_view emptyList = "5b5d";

  static constexpr std::size_t account = 3;
  static constexpr std::size_t epoch = 4;
  static constexpr std::size_t epochKey = 5;
  static constexpr std::size_t extraKeys = 6;
  static constexpr std::size_t secret = 7;
};

struct IdentityStatement {
  static constexpr std::string_view purpose = "identity";
  static constexpr std::size_t count = 6;
};

struct EnrollRequestStatement {
  static constexpr std::string_view purpose = "enroll-request";
  static constexpr std::size_t count = 7;
  static constexpr std::size_t maxBytes = 4096;

  static constexpr std::size_t operationID = 3;
  static constexpr std::size_t signingPublic = 4;
  static constexpr std::size_t wrappingPublic = 5;
  static constexpr std::size_t expiry = 6;
};

struct EnrollAcceptStatement {
  static constexpr std::string_view purpose = "enroll-accept";
  static constexpr std::size_t count = 6;
  static constexpr std::size_t maxBytes = 4096;

  static constexpr std::size_t requestDigest = 3;
  static constexpr std::size_t authorityDigest = 4;
  static constexpr std::size_t secret = 5;
};

// Authority states, operations and signer kinds.
inline constexpr std::string_view kStateActive = "active";
inline constexpr std::string_view kStateRotating = "rotating";
inline constexpr std::string_view kOperationCreate = "create";
inline constexpr std::string_view kOperationEnroll = "enroll";
inline constexpr std::string_view kOperationRecover = "recover";
inline constexpr std::string_view kOperationRecoverReplace = "recover-replace";
inline constexpr std::string_view kOperationRevoke = "revoke";
inline constexpr std::string_view kOperationRotate = "rotate";
inline constexpr std::string_view kSignerDevice = "device";
inline constexpr std::string_view kSignerRecovery = "recovery";

// The creation frame: an OMBXPK01 package of this kind and item count.
inline constexpr unsigned kCreationFrameKind = 1;
inline constexpr std::size_t kCreationFrameItems = 12;

// Rows of three texts (roster rows, grant rows) as compact JSON with
// slashes not escaped, in the order given.
std::string rowsJson(const std::vector<std::array<std::string, 3>>& rows);

}  // namespace riduve

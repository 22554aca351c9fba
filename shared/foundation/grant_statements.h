// Writing key grants: the epoch key sealed with HPKE to each member of an
// authority's roster and to the recovery key.
//
// A grant set belongs to the authority frame that issues it. Each envelope
// carries its grant context (account, the authority's sequence, epoch and
// operation identifier, and the recipient) in the clear, and the grant keys
// statement (epoch key and a grant secret) sealed to the recipient's X25519
// wrapping key with the context as HPKE info and associated data. The
// authority commits to the whole set through the grants digest.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypto/secret.h"

namespace riduve::NativeGrants {

// [recipient kind, recipient identifier hex, hex SHA-256 of the envelope]
using Row = std::array<std::string, 3>;

// The grant-context statement (9 elements).
std::string contextStatement(const std::string& accountHex, std::uint64_t sequence, std::uint64_t epoch,
                             const std::string& recipientKind, const std::string& recipientHex,
                             const std::string& operationIDHex);

// The grant-keys statement (8 elements) for a 32-byte epoch key and a
// 32-byte grant secret.
std::string keysStatement(const std::string& accountHex, std::uint64_t epoch, crypto::ByteView epochKey,
                          crypto::ByteView secret);

// Seals `keys` to the raw X25519 `recipientPublic` under `context` (fresh
// HPKE ephemeral key) and returns the grant-envelope statement (7
// elements), which also carries the SHA-256 of the 32-byte `secret`.
// Throws std::invalid_argument for a recipient key that is not a usable
// X25519 public key.
std::string sealEnvelope(crypto::ByteView recipientPublic, const std::string& context, const std::string& keys,
                         crypto::ByteView secret);

// The row of one envelope.
Row row(const std::string& recipientKind, const std::string& recipientHex, const std::string& envelope);

// The grant table: the rows sorted by kind + ":" + identifier, as compact
// JSON with slashes not escaped. Its SHA-256 is the grants digest.
std::string tableJson(std::vector<Row> rows);

// Lower-case hex SHA-256 of tableJson(rows).
std::string digestHex(std::vector<Row> rows);

}  // namespace riduve::NativeGrants

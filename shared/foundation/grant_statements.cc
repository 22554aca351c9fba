/*
 * Builds the texts of a key grant: a context naming the recipient, a keys statement, an envelope
 * that seals such keys under such a context, and a table of envelope digests. An envelope goes
 * through row() into the table, and digestHex reduces the whole table to one hash. Hashes are
 * taken over the exact text, so a change in field order or encoding changes the digests.
 */
#include "shared/foundation/grant_statements.h"

#include <algorithm>

#include "platform/crypto/hpke.h"
#include "platform/crypto/sha256.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"

namespace riduve::NativeGrants {

std::string contextStatement(const std::string& accountHex, std::uint64_t sequence, std::uint64_t epoch,
                             const std::string& recipientKind, const std::string& recipientHex,
                             const std::string& operationIDHex) {
  return NativeProfile::statement(kAccountLabel, GrantContextStatement::purpose,
                                  {accountHex, NativeProfile::decimal(sequence), NativeProfile::decimal(epoch),
                                   recipientKind, recipientHex, operationIDHex});
}

// The result holds both keys as readable hex, so it is plaintext meant for sealing. The constant
// empty list keeps its place as the fourth field, with the secret fifth.
std::string keysStatement(const std::string& accountHex, std::uint64_t epoch, crypto::ByteView epochKey,
                          crypto::ByteView secret) {
  return NativeProfile::statement(kAccountLabel, GrantKeysStatement::purpose,
                                  {accountHex, NativeProfile::decimal(epoch), NativeProfile::hex(epochKey),
                                   std::string(GrantKeysStatement::emptyList), NativeProfile::hex(secret)});
}

std::string sealEnvelope(crypto::ByteView recipientPublic, const std::string& context, const std::string& keys,
                         crypto::ByteView secret) {
  const crypto::ByteView contextBytes = crypto::bytes_of(context);
  // The context serves as both HPKE info and associated data, so opening needs the identical
  // bytes. Each seal draws a fresh ephemeral key: equal inputs still give different envelopes.
  const crypto::HpkeSealed sealed =
      crypto::hpke_seal_base(recipientPublic, contextBytes, contextBytes, crypto::bytes_of(keys));
  // The secret's hash stays outside the ciphertext, so a holder of the secret can match it without
  // opening. Nothing here checks that `secret` is the one inside `keys`.
  return NativeProfile::statement(kAccountLabel, GrantEnvelopeStatement::purpose,
                                  {NativeProfile::hex(contextBytes), NativeProfile::hex(sealed.encapsulated_key),
                                   NativeProfile::hex(sealed.ciphertext), NativeProfile::hex(crypto::sha256(secret))});
}

Row row(const std::string& recipientKind, const std::string& recipientHex, const std::string& envelope) {
  return Row{recipientKind, recipientHex, NativeProfile::hex(crypto::sha256(crypto::bytes_of(envelope)))};
}

std::string tableJson(std::vector<Row> rows) {
  // Sorting makes the digest independent of the caller's order, provided each recipient appears
  // once. The joined text is compared, not the kind alone: "a-b:" sorts before "a:" because '-'
  // precedes ':'.
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return a[0] + ":" + a[1] < b[0] + ":" + b[1]; });
  return rowsJson(rows);
}

std::string digestHex(std::vector<Row> rows) {
  return NativeProfile::hex(crypto::sha256(crypto::bytes_of(tableJson(std::move(rows)))));
}

}  // namespace riduve::NativeGrants

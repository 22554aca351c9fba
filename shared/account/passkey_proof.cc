/*
 * Forms the texts that tie a passkey assertion to one account and one moment. challenge hashes the
 * nonce and issue time into the value to be signed; unlockStatement sends that nonce and time
 * along with the assertion, so the challenge can be computed again from the statement.
 */
#include "shared/account/passkey_proof.h"

#include <type_traits>

#include "platform/crypto/sha256.h"
#include "shared/account/passkey_names.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/native_failure.h"

namespace riduve {

static_assert(!std::is_copy_constructible_v<NativePasskeySignIn> && std::is_nothrow_move_constructible_v<NativePasskeySignIn>,
              "a sign-in carries its PRF output: moved, never copied");

crypto::Bytes NativePasskeyProof::challenge(crypto::ByteView nonce, std::uint64_t issued) {
  if (nonce.size() != 16) throw NativeFailure::validation(NativePasskey::kUnit, kChallengeNonce);
  const std::string statement = NativeProfile::statement(
      kAccountLabel, "passkey-get", {NativeProfile::hex(nonce), NativeProfile::decimal(issued)});
  const auto digest = crypto::sha256(crypto::bytes_of(statement));
  return crypto::Bytes(digest.begin(), digest.end());
}

namespace NativePasskey {

std::string unlockStatement(crypto::ByteView account, const NativePasskeyProof& proof) {
  using NativeProfile::hex;
  // The order of the fields is part of the statement. The PRF output, user handle and securityKey
  // flag of the sign-in are not included, so the PRF output does not leave through here.
  return NativeProfile::statement(kAccountLabel, "passkey-unlock",
                                  {hex(account), hex(proof.signIn.credential), hex(proof.nonce),
                                   NativeProfile::decimal(proof.issued), hex(proof.signIn.authenticatorData),
                                   hex(proof.signIn.clientData), hex(proof.signIn.signature)});
}

}  // namespace NativePasskey
}  // namespace riduve

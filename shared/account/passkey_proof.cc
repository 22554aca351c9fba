#include "shared/account/passkey_proof.h"

#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"

namespace riduve::NativePasskey {

std::string unlockStatement(crypto::ByteView account, const NativePasskeyProof& proof) {
  using NativeProfile::hex;
  return NativeProfile::statement(kAccountLabel, "passkey-unlock",
                                  {hex(account), hex(proof.signIn.credential), hex(proof.nonce),
                                   NativeProfile::decimal(proof.issued), hex(proof.signIn.authenticatorData),
                                   hex(proof.signIn.clientData), hex(proof.signIn.signature)});
}

}  // namespace riduve::NativePasskey

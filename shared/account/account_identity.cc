/*
 * Derives an account's public identity from recovery entropy, checks an identity that came from
 * elsewhere, and carries it to and from JSON. Reading JSON decodes the three fields without
 * calling validate(), so a caller that takes an identity from a file or a reply has to run that
 * check before relying on it.
 */
#include "shared/account/account_identity.h"

#include "platform/crypto/ed25519.h"
#include "platform/crypto/x25519.h"
#include "shared/foundation/json_fields.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_keys.h"

namespace riduve {

NativeAccountIdentity NativeAccountIdentity::fromEntropy(crypto::ByteView entropy) {
  auto keys = NativeKeys::recoveryKeys(entropy);
  auto signingPublic = crypto::ed25519_public_key(keys.signing);
  auto wrappingPublic = crypto::x25519_public_key(keys.wrapping);
  return NativeAccountIdentity{NativeKeys::accountIDFromPublic(signingPublic),
                               crypto::Bytes(signingPublic.begin(), signingPublic.end()),
                               crypto::Bytes(wrappingPublic.begin(), wrappingPublic.end())};
}

void NativeAccountIdentity::validate() const {
  // The lengths go first, so the derivation below sees only a 32-byte key and a short field is
  // reported as 52, not 55.
  if (account.size() != 32 || recoverySigningPublic.size() != 32 || recoveryWrappingPublic.size() != 32) {
    throw NativeFailure::validation("NativeAccount", 52);
  }
  // The identifier is computed from the signing key alone, so this ties `account` to that key.
  if (!crypto::constant_time_equal(account, NativeKeys::accountIDFromPublic(recoverySigningPublic))) {
    throw NativeFailure::validation("NativeAccount", 55);
  }
}

nlohmann::ordered_json NativeAccountIdentity::toJson() const {
  // An ordered object writes its keys in the order they are inserted here.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["account"] = jsonfield::bytesValue(account);
  out["recoverySigningPublic"] = jsonfield::bytesValue(recoverySigningPublic);
  out["recoveryWrappingPublic"] = jsonfield::bytesValue(recoveryWrappingPublic);
  return out;
}

NativeAccountIdentity NativeAccountIdentity::fromJson(const nlohmann::json& object) {
  return NativeAccountIdentity{jsonfield::bytes(jsonfield::required(object, "account")),
                               jsonfield::bytes(jsonfield::required(object, "recoverySigningPublic")),
                               jsonfield::bytes(jsonfield::required(object, "recoveryWrappingPublic"))};
}

}  // namespace riduve

// The public identity of an account: its identifier and the recovery
// public keys the identifier is derived from.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/crypto/secret.h"

namespace riduve {

struct NativeAccountIdentity {
  crypto::Bytes account;                 // SHA-256("Riduve account v1 id\0" || recoverySigningPublic)
  crypto::Bytes recoverySigningPublic;   // raw Ed25519 public key, 32 bytes
  crypto::Bytes recoveryWrappingPublic;  // raw X25519 public key, 32 bytes

  // The identity that 16 bytes of recovery entropy give. Throws validation
  // ("NativeKeys", 28) for entropy of another length.
  static NativeAccountIdentity fromEntropy(crypto::ByteView entropy);

  // Throws validation ("NativeAccount", 52) unless all three fields are 32
  // bytes, ("NativeAccount", 55) unless `account` is derived from
  // `recoverySigningPublic`.
  void validate() const;

  // JSON object of Base64 strings keyed by the field names.
  nlohmann::ordered_json toJson() const;
  static NativeAccountIdentity fromJson(const nlohmann::json& json);

  friend bool operator==(const NativeAccountIdentity&, const NativeAccountIdentity&) = default;
};

}  // namespace riduve

/*
 * Seals the recovery entropy under a passkey's PRF output and opens it again. Sealing and opening
 * must arrive at the same key and the same associated data, so both go through lockKey and
 * lockContext; a change to either leaves existing locks unopenable. The sealed bytes carry their
 * own nonce in front, which opening splits off again.
 */
#include "app/passkeys/passkey_lock.h"

#include "platform/crypto/aead.h"
#include "platform/crypto/error.h"
#include "platform/crypto/sha256.h"
#include "shared/account/passkey_names.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"

namespace riduve::NativePasskey {
namespace {

crypto::SecretBytes lockKey(crypto::ByteView prf) { return hkdfKey(prf, kLockLabel, kLockKeyLabel); }

}  // namespace

crypto::Bytes prfSalt() {
  const auto digest = crypto::sha256(crypto::bytes_of(kPrfLabel));
  return crypto::Bytes(digest.begin(), digest.end());
}

std::string lockContext(crypto::ByteView account, crypto::ByteView credential) {
  // The order of the two identifiers is part of the authenticated bytes; swapping them would make
  // existing locks fail.
  return NativeProfile::statement(kAccountLabel, "passkey-lock",
                                  {NativeProfile::hex(account), NativeProfile::hex(credential)});
}

crypto::Bytes lockRecovery(crypto::ByteView entropy, crypto::ByteView account, crypto::ByteView credential,
                           crypto::ByteView prf) {
  if (entropy.size() != kEntropySize) throw NativeFailure::validation(kUnit, kEntropyLength);
  const auto key = lockKey(prf);
  const std::string context = lockContext(account, credential);
  // Starts as the nonce alone, which is both the cipher's input and the front of the result.
  crypto::Bytes locked = NativeProfile::randomBytes(crypto::kAeadNonceSize);
  const crypto::Bytes box = crypto::aead_seal(crypto::AeadAlgorithm::aes_256_gcm, key.view(), locked,
                                              crypto::bytes_of(context), entropy);
  if (box.size() != kEntropySize + crypto::kAeadTagSize) throw NativeFailure::invalidInput();
  // Appending waits until sealing is done, since it may move the nonce bytes. The sizes add up to
  // 12 + 16 + 16 = 44.
  locked.insert(locked.end(), box.begin(), box.end());
  return locked;
}

crypto::SecretBytes openLockedRecovery(crypto::ByteView locked, crypto::ByteView account,
                                       crypto::ByteView credential, crypto::ByteView prf) {
  const auto key = lockKey(prf);
  const std::string context = lockContext(account, credential);
  // Must come before the slicing below, which takes bytes 0 to 11 as the nonce and the other 32 as
  // ciphertext and tag.
  if (locked.size() != kLockedSize) throw NativeFailure::validation(kUnit, kLockedLength);
  auto entropy = crypto::aead_open(crypto::AeadAlgorithm::aes_256_gcm, key.view(),
                                   locked.first(crypto::kAeadNonceSize), crypto::bytes_of(context),
                                   locked.subspan(crypto::kAeadNonceSize));
  if (!entropy) throw crypto::CryptoError("recovery lock does not open");
  if (entropy->size() != kEntropySize) throw NativeFailure::validation(kUnit, kOpenedLength);
  return std::move(*entropy);
}

}  // namespace riduve::NativePasskey

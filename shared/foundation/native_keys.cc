/*
 * Derives an account's keys and identifiers. Sixteen bytes of entropy pass through HKDF to the
 * recovery keys, the signing key's public half is hashed into the account identifier, and that
 * identifier enters the statement whose hash names a device. Material holds the results: its
 * constructor draws the device keys, epoch key and root directory identifier fresh, while restore
 * takes them from the caller. Labels and field order feed the hashes, so changing one changes the
 * identifiers of existing accounts or devices.
 */
#include "shared/foundation/native_keys.h"

#include "platform/crypto/ed25519.h"
#include "platform/crypto/hkdf.h"
#include "platform/crypto/sha256.h"
#include "platform/crypto/x25519.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"

namespace riduve::NativeKeys {

namespace {

// Every installation must use this exact label: recovery elsewhere derives
// the same keys only under the same salt.
constexpr std::string_view kRecoverySaltLabel = "Riduve account v1 recovery";
// Hashed with its trailing zero byte (21 bytes).
constexpr std::string_view kAccountIDLabel{"Riduve account v1 id\0", 21};

}  // namespace

RecoveryKeys recoveryKeys(crypto::ByteView entropy) {
  if (entropy.size() != 16) throw NativeFailure::validation("NativeKeys", 28);
  auto salt = crypto::sha256(crypto::bytes_of(kRecoverySaltLabel));
  // Both keys come from the same entropy and salt; only the info text separates them, so the two
  // texts must differ.
  return RecoveryKeys{
      crypto::hkdf_sha256(entropy, salt, crypto::bytes_of("Riduve account v1 signing"), 32),
      crypto::hkdf_sha256(entropy, salt, crypto::bytes_of("Riduve account v1 wrapping"), 32)};
}

crypto::Bytes accountIDFromPublic(crypto::ByteView signingPublic) {
  crypto::Sha256 hash;
  // Two updates hash the same bytes as one string of label and key: 21 + 32 = 53 bytes for an
  // Ed25519 public key.
  hash.update(crypto::bytes_of(kAccountIDLabel));
  hash.update(signingPublic);
  auto digest = hash.finish();
  return crypto::Bytes(digest.begin(), digest.end());
}

crypto::Bytes accountID(crypto::ByteView signing) {
  return accountIDFromPublic(crypto::ed25519_public_key(signing));
}

crypto::Bytes deviceStatementDigest(crypto::ByteView account, crypto::ByteView signingPublic,
                                    crypto::ByteView wrappingPublic) {
  // The values enter as hex text, and their order, account, signing key, wrapping key, is part of
  // what is hashed.
  auto statement = NativeProfile::statement(
      "riduve-account-v1", "device",
      {NativeProfile::hex(account), NativeProfile::hex(signingPublic), NativeProfile::hex(wrappingPublic)});
  auto digest = crypto::sha256(crypto::bytes_of(statement));
  return crypto::Bytes(digest.begin(), digest.end());
}

Material::Material(crypto::ByteView entropy) {
  // Runs first, so entropy of the wrong size throws before a device key is generated.
  auto recovery = recoveryKeys(entropy);
  recoverySigning_ = std::move(recovery.signing);
  recoveryWrapping_ = std::move(recovery.wrapping);
  deviceSigning_ = crypto::ed25519_generate().private_key;
  deviceWrapping_ = crypto::x25519_generate().private_key;
  auto epochKey = NativeProfile::randomBytes(32);
  epochKey_ = crypto::SecretBytes(epochKey);
  // Wiped only after epochKey_ has been filled from it; the other order would lose the random
  // bytes.
  crypto::wipe(epochKey.data(), epochKey.size());
  rootDirectoryID_ = NativeProfile::randomBytes(32);
}

Material Material::restore(crypto::ByteView entropy, crypto::ByteView deviceSigning,
                           crypto::ByteView deviceWrapping, crypto::ByteView epochKey,
                           crypto::ByteView rootDirectoryID) {
  // The private default constructor draws no random values, unlike the public one.
  Material material;
  auto recovery = recoveryKeys(entropy);
  material.recoverySigning_ = std::move(recovery.signing);
  material.recoveryWrapping_ = std::move(recovery.wrapping);
  // Loading derives the public key, which refuses a key of the wrong size.
  (void)crypto::ed25519_public_key(deviceSigning);
  (void)crypto::x25519_public_key(deviceWrapping);
  material.deviceSigning_ = crypto::SecretBytes(deviceSigning);
  material.deviceWrapping_ = crypto::SecretBytes(deviceWrapping);
  material.epochKey_ = crypto::SecretBytes(epochKey);
  material.rootDirectoryID_.assign(rootDirectoryID.begin(), rootDirectoryID.end());
  return material;
}

// The qualified name is needed because the member accountID hides the free function.
crypto::Bytes Material::accountID() const { return NativeKeys::accountID(recoverySigning_); }

crypto::Bytes Material::deviceStatementDigest() const {
  return NativeKeys::deviceStatementDigest(accountID(), crypto::ed25519_public_key(deviceSigning_),
                                           crypto::x25519_public_key(deviceWrapping_));
}

}  // namespace riduve::NativeKeys

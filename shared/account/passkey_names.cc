/*
 * Seals a passkey name into a fixed 92-byte blob and opens it again. Both directions derive the
 * same key from the epoch key and build the same context text from account, credential and epoch,
 * so a blob opens only when openName is given the inputs that sealName had. The name is padded to
 * one size before encryption, which hides its length. No state is kept between calls.
 */
#include "shared/account/passkey_names.h"

#include <algorithm>

#include "core/utf8.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/error.h"
#include "platform/crypto/hkdf.h"
#include "platform/crypto/sha256.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"

namespace riduve::NativePasskey {
namespace {

crypto::ByteView viewOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

crypto::SecretBytes nameKey(crypto::ByteView epochKey) { return hkdfKey(epochKey, kNameLabel, kNameKeyLabel); }

}  // namespace

crypto::SecretBytes hkdfKey(crypto::ByteView keyMaterial, std::string_view salt, std::string_view info) {
  if (keyMaterial.size() != 32) throw NativeFailure::validation(kUnit, kKeyMaterial);
  // Hashing the salt label gives HKDF a 32-byte salt whatever the label's length.
  const auto saltDigest = crypto::sha256(viewOf(salt));
  return crypto::hkdf_sha256(keyMaterial, saltDigest, viewOf(info), 32);
}

std::string nameContext(crypto::ByteView account, crypto::ByteView credential, std::uint64_t epoch) {
  return NativeProfile::statement(
      kAccountLabel, "passkey-name",
      {NativeProfile::hex(account), NativeProfile::hex(credential), NativeProfile::decimal(epoch)});
}

bool isValidName(std::string_view name) {
  return !name.empty() && name.size() <= kNameCapacity && name.find('\0') == std::string_view::npos;
}

crypto::Bytes sealName(std::string_view name, crypto::ByteView account, crypto::ByteView credential,
                       std::uint64_t epoch, crypto::ByteView epochKey) {
  if (!isValidName(name)) throw NativeFailure::validation(kUnit, kInvalidName);
  crypto::SecretBytes padded(kNameCapacity);
  // The bytes after the name must stay zero, as they mark its end for openName. "Phone" fills
  // bytes 0 to 4 and leaves 59 zeros.
  std::copy(name.begin(), name.end(), padded.data());
  const auto key = nameKey(epochKey);
  const std::string context = nameContext(account, credential, epoch);
  // sealed starts as the nonce alone and goes to the cipher like that; the box is appended only
  // afterwards, giving 12 + 64 + 16 = 92 bytes.
  crypto::Bytes sealed = NativeProfile::randomBytes(crypto::kAeadNonceSize);
  const crypto::Bytes box =
      crypto::aead_seal(crypto::AeadAlgorithm::aes_256_gcm, key.view(), sealed, viewOf(context), padded.view());
  if (box.size() != kNameCapacity + crypto::kAeadTagSize) throw NativeFailure::invalidInput();
  sealed.insert(sealed.end(), box.begin(), box.end());
  return sealed;
}

std::string openName(crypto::ByteView sealed, crypto::ByteView account, crypto::ByteView credential,
                     std::uint64_t epoch, crypto::ByteView epochKey) {
  const auto key = nameKey(epochKey);
  const std::string context = nameContext(account, credential, epoch);
  if (sealed.size() != kSealedNameSize) throw NativeFailure::validation(kUnit, kSealedLength);
  const auto plain = crypto::aead_open(crypto::AeadAlgorithm::aes_256_gcm, key.view(),
                                       sealed.first(crypto::kAeadNonceSize), viewOf(context),
                                       sealed.subspan(crypto::kAeadNonceSize));
  if (!plain) throw crypto::CryptoError("sealed passkey name does not open");
  const crypto::ByteView bytes = plain->view();
  // The first zero byte ends the name. A 64-byte name has none, so end is bytes.end(), the padding
  // check has nothing to look at and the whole buffer is the name.
  const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  if (std::any_of(end, bytes.end(), [](std::uint8_t byte) { return byte != 0; })) {
    throw NativeFailure::validation(kUnit, kPadding);
  }
  std::string name(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(end - bytes.begin()));
  // isValidName can fail here only for an all-zero plaintext, which yields an empty name.
  if (!core::valid_utf8(name) || !isValidName(name)) throw NativeFailure::invalidInput();
  return name;
}

}  // namespace riduve::NativePasskey

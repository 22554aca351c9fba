/*
 * Turns a registration's attestation object into a checked credential and names the provider
 * behind it. fromAttestation first pulls the authenticator data out of the outer CBOR map, then
 * checks its fixed-offset fields, and then reads the COSE key that follows the credential id. The
 * byte views passed between these steps point into the caller's attestation object; bytes are
 * copied when the key is decided and when the result is built. The order of the checks determines
 * which failure a caller sees when several things are wrong at once.
 */
#include "app/passkeys/passkey_credential.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "app/passkeys/cbor_reader.h"
#include "app/passkeys/relying_party.h"
#include "core/utf8.h"
#include "platform/crypto/p256.h"
#include "platform/crypto/sha256.h"
#include "shared/account/passkey_names.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/native_failure.h"

namespace riduve {
namespace {

using NativePasskey::CBORReader;
using NativePasskey::kAttestedData;
using NativePasskey::kExtensionData;
using NativePasskey::kUnit;
using NativePasskey::kUserPresent;
using Credential = NativePasskeyCredential;

// Authenticator data: rp id hash (32), flags (1), counter (4), AAGUID (16),
// credential id length (2), credential id, COSE key, extensions.
constexpr std::size_t kFlagsOffset = 32;
// The flags byte at 32 and the counter at 33 to 36 come before this field.
constexpr std::size_t kAaguidOffset = 37;
constexpr std::size_t kIdLengthOffset = 53;
constexpr std::size_t kIdOffset = 55;

// Bounds the argument so that it fits an int64 and -1 - magnitude cannot overflow.
constexpr std::uint64_t kLabelLimit = std::uint64_t{1} << 32;

// The COSE entries a key is decided by.
struct CoseKey {
  // An entry left empty was absent from the map, which differs from one present with the value 0.
  std::optional<std::int64_t> keyType;    // 1
  std::optional<std::int64_t> algorithm;  // 3
  std::optional<std::int64_t> curve;      // -1
  std::optional<crypto::ByteView> x;      // -2
  std::optional<crypto::ByteView> y;      // -3
};

// A map header of at most 64 entries; its entry count.
std::uint64_t readMapHeader(CBORReader& reader) {
  const auto header = reader.header();
  if (header.major != 5 || header.argument > CBORReader::kMaxItems)
    throw NativeFailure::validation(kUnit, Credential::kNotAMap);
  return header.argument;
}

// An unsigned or negative integer of magnitude below 2^32.
std::int64_t readInteger(CBORReader& reader) {
  const auto header = reader.header();
  if ((header.major != 0 && header.major != 1) || header.argument >= kLabelLimit)
    throw NativeFailure::validation(kUnit, Credential::kNotAnInteger);
  const auto magnitude = static_cast<std::int64_t>(header.argument);
  // CBOR stores a negative integer n as -1 - n, so major 1 with argument 7 reads as -8, the EdDSA
  // algorithm.
  return header.major == 0 ? magnitude : -1 - magnitude;
}

crypto::ByteView readByteString(CBORReader& reader) {
  const auto header = reader.header();
  if (header.major != 2) throw NativeFailure::validation(kUnit, Credential::kNotBytes);
  // The result is a view of the bytes under the reader, so it lasts no longer than the attestation
  // object.
  return reader.bytes(header.argument);
}

// The authenticator data of the attestation object's "authData" entry.
crypto::ByteView authenticatorData(crypto::ByteView attestationObject) {
  CBORReader reader(attestationObject);
  const std::uint64_t entries = readMapHeader(reader);
  std::optional<crypto::ByteView> found;
  // The walk goes on after authData is found, so a second authData or a malformed later entry is
  // still refused.
  for (std::uint64_t i = 0; i < entries; ++i) {
    const auto key = reader.header();
    if (key.major != 3) throw NativeFailure::validation(kUnit, Credential::kKeyNotText);
    const auto keyBytes = reader.bytes(key.argument);
    const std::string_view name(reinterpret_cast<const char*>(keyBytes.data()), keyBytes.size());
    if (!core::valid_utf8(name)) throw NativeFailure::invalidInput();
    if (name == "authData") {
      if (found) throw NativeFailure::validation(kUnit, Credential::kSecondAuthData);
      found = readByteString(reader);
    } else {
      // The unused value has to be consumed whatever its type, or the next header read would take
      // it for a key.
      reader.skip(0);
    }
  }
  // Checked before the missing entry, so an object with both faults reports kTrailingBytes.
  if (!reader.atEnd()) throw NativeFailure::validation(kUnit, Credential::kTrailingBytes);
  if (!found) throw NativeFailure::invalidInput();
  return *found;
}

// Collects the deciding entries without judging them; decideKey does that. Labels must be
// integers, so a text label fails as kNotAnInteger. The reader is left just after the map, where
// fromAttestation looks for further bytes.
CoseKey readCoseKey(CBORReader& reader) {
  CoseKey key;
  const std::uint64_t entries = readMapHeader(reader);
  for (std::uint64_t i = 0; i < entries; ++i) {
    // A label that occurs twice keeps its last value.
    switch (readInteger(reader)) {
      case 1: key.keyType = readInteger(reader); break;
      case 3: key.algorithm = readInteger(reader); break;
      case -1: key.curve = readInteger(reader); break;
      case -2: key.x = readByteString(reader); break;
      case -3: key.y = readByteString(reader); break;
      // Other labels are allowed and have no effect on the decision, but their values must be
      // passed over to reach the next label.
      default: reader.skip(0);
    }
  }
  return key;
}

// The algorithm name and public key of a supported key.
std::pair<std::string, crypto::Bytes> decideKey(const CoseKey& key) {
  // An absent entry never equals the wanted value, so an incomplete key falls through to the
  // failure at the end.
  const auto is = [](const std::optional<std::int64_t>& value, std::int64_t wanted) {
    return value && *value == wanted;
  };
  if (is(key.keyType, 1) && is(key.algorithm, -8) && is(key.curve, 6) && key.x && key.x->size() == 32)
    return {"ed25519", crypto::Bytes(key.x->begin(), key.x->end())};
  if (is(key.keyType, 2) && is(key.algorithm, -7) && is(key.curve, 1) && key.x && key.x->size() == 32 && key.y &&
      key.y->size() == 32) {
    // Rebuilds the uncompressed point, 1 + 32 + 32 = 65 bytes, from the separate coordinates.
    crypto::Bytes point{0x04};
    point.insert(point.end(), key.x->begin(), key.x->end());
    point.insert(point.end(), key.y->begin(), key.y->end());
    // A key the service could never verify with is refused before it is
    // enrolled.
    if (crypto::p256_valid_point(point)) return {"es256", std::move(point)};
  }
  // A P-256 key whose point fails the curve check also ends here, as do mixed combinations such as
  // key type 2 with algorithm -8.
  throw NativeFailure::invalidInput();
}

}  // namespace

Credential Credential::fromAttestation(crypto::ByteView attestationObject, crypto::ByteView id, bool securityKey) {
  const crypto::ByteView data = authenticatorData(attestationObject);
  // The fixed fields end at byte 54, so after this check the hash, flags, AAGUID and id length can
  // be read without further bounds checks.
  if (data.size() < kIdOffset) throw NativeFailure::invalidInput();

  const auto rpHash = crypto::sha256(crypto::bytes_of(NativePasskey::kRelyingParty));
  // A credential made without anyone present at the authenticator is not
  // a registration this account may rely on.
  const std::uint8_t required = kUserPresent | kAttestedData;
  // Both flag bits must be set, hence the comparison with the whole mask; a test for non-zero
  // would accept either one alone.
  if (!std::equal(rpHash.begin(), rpHash.end(), data.begin()) || (data[kFlagsOffset] & required) != required)
    throw NativeFailure::validation(kUnit, kNotForRelyingParty);

  // The length is big-endian: 0x00, 0x10 gives 16, so the key then starts at 55 + 16 = 71.
  const std::size_t idLength = (std::size_t{data[kIdLengthOffset]} << 8) | data[kIdLengthOffset + 1];
  // The size test must come first, because subspan requires its range to lie within the data.
  if (data.size() < kIdOffset + idLength ||
      !std::ranges::equal(data.subspan(kIdOffset, idLength), id))
    throw NativeFailure::validation(kUnit, kCredentialMismatch);

  CBORReader reader(data.subspan(kIdOffset + idLength));
  const CoseKey key = readCoseKey(reader);
  // Bytes after the key are accepted only when the extension flag announces them; their content is
  // not read here.
  if ((data[kFlagsOffset] & kExtensionData) == 0 && !reader.atEnd())
    throw NativeFailure::validation(kUnit, kTrailingBytes);
  auto [algorithm, publicKey] = decideKey(key);
  // An empty id would match a stored length of 0 above, and a two-byte length can reach 65,535, so
  // the comparison alone does not keep the id in bounds.
  if (id.empty() || id.size() > kMaxIdLength) throw NativeFailure::invalidInput();

  const auto aaguid = data.subspan(kAaguidOffset, 16);
  return {crypto::Bytes(id.begin(), id.end()), std::move(algorithm), std::move(publicKey),
          crypto::Bytes(aaguid.begin(), aaguid.end()), securityKey};
}

std::string Credential::providerName() const {
  const auto& known = knownProviders();
  // The AAGUID decides first; securityKey matters only when the table has no entry for it.
  if (const auto found = known.find(NativeProfile::hex(aaguid)); found != known.end()) return found->second;
  return securityKey ? "Security key" : "Passkey";
}

const std::map<std::string, std::string>& Credential::knownProviders() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid for callers.
  static const std::map<std::string, std::string> providers{
      {"fbfc3007154e4ecc8c0b6e020557d7bd", "iCloud Keychain"},
      {"dd4ec289e01d41c9bb8970fa845d4bf2", "iCloud Keychain"},
      {"bac9a8bdea5f1aa0e563c44d6cfbf96a", "1Password"},
      {"d548826e79b4db40a3d811116f7e8349", "Bitwarden"},
      {"cb69481e8ff7403993ec0a2729a154a8", "YubiKey"},
      {"ee882879721c491397753dfcce97072a", "YubiKey"},
      {"fa2b99dc9e3942578f924a30d23c4118", "YubiKey"},
      {"2fc0579f811347eab116bb5a8db9202a", "YubiKey"},
      {"a25342c03cdc44148e46f4807fca511c", "YubiKey"},
      {"a02167b9ae714ac79a0706432ebb6f1c", "YubiKey"},
      {"19083c3d83834b18bc038f1c9ab2fd1b", "YubiKey"},
  };
  return providers;
}

}  // namespace riduve

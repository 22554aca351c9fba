/*
 * Turns the bytes of a manifest object into a NativeManifest in one forward pass and refuses the
 * object at the first rule it breaks. The reader's position is the only cursor, so the order of
 * reads in decode is the format itself. The layout worked out from the two sizes decides how many
 * part digests have to follow. Because the identity is secret, the move operations and the
 * destructor wipe the string they leave behind.
 */
#include "shared/storage/manifest.h"

#include <algorithm>

#include "core/identity.h"
#include "core/payload_layout.h"
#include "shared/foundation/core_services.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/storage/byte_checks.h"

namespace riduve {

namespace {

constexpr std::string_view kManifestUnit = "NativeCollection";
constexpr unsigned kVersionByte = 300;
constexpr unsigned kFixedByte = 302;
constexpr unsigned kNoLayout = 304;
constexpr unsigned kIdentityForm = 306;
constexpr unsigned kPartCount = 308;
constexpr unsigned kZeroIdentifier = 310;

constexpr std::uint64_t kVersion = 6;
constexpr std::uint64_t kFormat = 1;
constexpr std::uint64_t kMaxIdentity = 256;

}  // namespace

NativeManifest::NativeManifest(NativeManifest&& other) noexcept
    : fileID(std::move(other.fileID)),
      versionID(std::move(other.versionID)),
      payloadID(std::move(other.payloadID)),
      planDigest(std::move(other.planDigest)),
      prefixDigest(std::move(other.prefixDigest)),
      plaintextDigest(std::move(other.plaintextDigest)),
      size(other.size),
      cipherSize(other.cipherSize),
      layout(std::move(other.layout)),
      identity(std::move(other.identity)),
      digests(std::move(other.digests)) {
  // Moving a string may copy it: a short identity sits inside the string object itself, and the
  // source is only promised to be valid, not empty. Hence the explicit wipe.
  core::wipe_string(other.identity);
}

NativeManifest& NativeManifest::operator=(NativeManifest&& other) noexcept {
  if (this != &other) {
    // The old identity is wiped while its buffer is still owned here; the assignment below may
    // free or overwrite that buffer without clearing it. The self-check above keeps the wipe from
    // destroying the value being moved.
    core::wipe_string(identity);
    fileID = std::move(other.fileID);
    versionID = std::move(other.versionID);
    payloadID = std::move(other.payloadID);
    planDigest = std::move(other.planDigest);
    prefixDigest = std::move(other.prefixDigest);
    plaintextDigest = std::move(other.plaintextDigest);
    size = other.size;
    cipherSize = other.cipherSize;
    layout = std::move(other.layout);
    identity = std::move(other.identity);
    digests = std::move(other.digests);
    core::wipe_string(other.identity);
  }
  return *this;
}

NativeManifest::~NativeManifest() { core::wipe_string(identity); }

NativeManifest NativeManifest::decode(crypto::ByteView bytes) {
  const auto digestLength = static_cast<std::int64_t>(NativeCrypto::payloadLimits().digestLength);
  NativeByteReader reader(bytes);
  if (reader.readInteger(1) != kVersion) throw NativeFailure::validation(kManifestUnit, kVersionByte);
  NativeManifest manifest;
  manifest.fileID = reader.read(32);
  manifest.versionID = reader.read(32);
  manifest.payloadID = reader.read(32);
  manifest.planDigest = reader.read(32);
  if (reader.readInteger(1) != kFormat) throw NativeFailure::validation(kManifestUnit, kFixedByte);
  manifest.size = reader.readInteger(8);
  manifest.cipherSize = reader.readInteger(8);
  manifest.prefixDigest = reader.read(digestLength);
  manifest.plaintextDigest = reader.read(digestLength);
  // Read here but judged only after the layout, so bad sizes win over a bad length: a cipherSize
  // of 5 with an empty identity gives 304, not 306.
  const auto identityLength = reader.readInteger(2);
  try {
    manifest.layout = payload_layout(manifest.size, manifest.cipherSize);
  } catch (...) {
    throw NativeFailure::validation(kManifestUnit, kNoLayout);
  }
  if (identityLength < 1 || identityLength > kMaxIdentity) throw NativeFailure::validation(kManifestUnit, kIdentityForm);
  const auto identity = reader.readView(static_cast<std::int64_t>(identityLength));
  if (std::any_of(identity.begin(), identity.end(), [](std::uint8_t byte) { return byte >= 0x80; })) {
    throw NativeFailure::validation(kManifestUnit, kIdentityForm);
  }
  manifest.identity.assign(identity.begin(), identity.end());
  NativeCrypto::validateCoreIdentity(manifest.identity, std::make_exception_ptr(NativeFailure::invalidInput()));
  const auto partCount = reader.readInteger(2);
  // Comparing before the loop keeps digests and layout.partLengths the same length, so one index
  // serves both. A size of 9,000,000 gives two parts, and a count of 1 or 3 is refused.
  if (partCount != manifest.layout.partLengths.size()) throw NativeFailure::validation(kManifestUnit, kPartCount);
  for (std::uint64_t i = 0; i < partCount; ++i) manifest.digests.push_back(reader.read(digestLength));
  reader.requireEnd();
  // Only the three identifiers are tested. An all-zero planDigest still decodes, since it is a
  // hash to compare against.
  if (storagebytes::allZero(manifest.fileID) || storagebytes::allZero(manifest.versionID) ||
      storagebytes::allZero(manifest.payloadID)) {
    throw NativeFailure::validation(kManifestUnit, kZeroIdentifier);
  }
  return manifest;
}

}  // namespace riduve

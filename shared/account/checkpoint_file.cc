// "checkpoint.json": the two signed frames an installation stands on.
#include <nlohmann/json.hpp>

#include "shared/account/account_client.h"
#include "shared/account/checkpoint_verification.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/json_writer.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/signed_frame.h"

namespace riduve {
namespace {

constexpr std::string_view kCheckpointUnit = "NativeAccountClient";
constexpr unsigned kStoredTooLarge = 771;
constexpr unsigned kStoredForAnotherAccount = 793;

constexpr std::string_view kCheckpointFile = "checkpoint.json";
constexpr std::size_t kCheckpointMaxBytes = 1048576;

}  // namespace

// Read whatever its mode, unlike the keychain items: it holds signed public
// frames, checked against the account's identity on every read, it is
// written 0600, and it lies in the state directory, which the client refuses
// unless it is this user's with no group or other access. A copy restored
// with wider modes must not cut the installation off from its account.
std::optional<NativeCheckpoint> NativeAccountClient::loadCheckpoint(const NativeDeviceAccess& access) const {
  const std::filesystem::path path = directory_ / std::string(kCheckpointFile);
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return std::nullopt;
  const crypto::Bytes bytes = NativeProfile::readFile(path, kCheckpointMaxBytes);
  NativeCheckpoint checkpoint =
      readingRecord(path.string(), [&] { return NativeCheckpoint::fromJson(readJson(bytes)); });
  if (checkpoint.authorityHistory || checkpoint.catalogHistory) {
    NativeCheckpointVerification::verify(checkpoint, access.identity);
    return checkpoint;
  }
  const NativeAuthority authority(checkpoint.authorityFrame);
  const auto catalog = NativeProfile::parseStatement(signedBodyView(checkpoint.catalogFrame), kMetadataLabel,
                                                     CatalogStatement::purpose, CatalogStatement::count,
                                                     CatalogStatement::maxBytes);
  if (catalog[CatalogStatement::account] != NativeProfile::hex(access.identity.account) ||
      checkpoint.catalogFrame.size() <= kFrameSignatureSize) {
    throw NativeFailure::validation(kCheckpointUnit, kStoredForAnotherAccount);
  }
  return checkpoint;
}

crypto::Bytes NativeAccountClient::storedCheckpoint(const NativeCheckpoint& head) {
  NativeCheckpoint stored;
  stored.authorityFrame = head.authorityFrame;
  stored.catalogFrame = head.catalogFrame;
  const std::string text = platformJson(stored.toJson(), JsonKeyOrder::asGiven);
  if (text.size() > kCheckpointMaxBytes) throw NativeFailure::validation(kCheckpointUnit, kStoredTooLarge);
  return crypto::Bytes(text.begin(), text.end());
}

}  // namespace riduve

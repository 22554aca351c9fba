#include "shared/account/recovery_attempt.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/crypto/sha256.h"
#include "shared/account/checkpoint_verification.h"
#include "shared/account/native_authority.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/package.h"

namespace riduve {
namespace {

constexpr std::size_t kPackageMaxBytes = 4194304;
constexpr std::size_t kStatementMaxBytes = 4096;

std::vector<std::string> publicationStatement(crypto::ByteView payload) {
  return NativeProfile::parseStatement(payload, "riduve-publication-v1", "publish", 7, kStatementMaxBytes);
}

}  // namespace

void NativeRecoveryAttempt::validate() const {
  access.validate();
  NativeCheckpointVerification::verify(before, access.identity);
  NativeCheckpointVerification::verify(candidate, access.identity);

  const std::string deviceHex = NativeProfile::hex(access.deviceID());
  const NativeAuthority authority(candidate.authorityFrame);
  const bool listed = std::any_of(authority.roster.begin(), authority.roster.end(),
                                  [&](const NativeAuthority::Row& row) { return row[0] == deviceHex; });
  if (!listed) throw NativeFailure::validation(kUnit, kDeviceNotInRoster);

  const std::string accountHex = NativeProfile::hex(access.identity.account);
  const std::string operationHex = NativeProfile::hex(operationID);
  const auto items = NativeProfile::unpack(preparePayload, 6, 3, kPackageMaxBytes);
  const std::string reservation = NativeProfile::statement("riduve-reservation-v1", "prepare", {accountHex, operationHex});
  if (!std::equal(items[0].begin(), items[0].end(), reservation.begin(), reservation.end())) {
    throw NativeFailure::validation(kUnit, kPrepareStatement);
  }

  const auto publication = publicationStatement(publicationPayload);
  if (publication[3] != accountHex || publication[5] != operationHex ||
      publication[6] != NativeProfile::hex(crypto::sha256(preparePayload))) {
    throw NativeFailure::validation(kUnit, kPublication);
  }
}

std::uint64_t NativeRecoveryAttempt::enrollmentExpiry() const {
  const auto reservation = NativeProfile::unpack(preparePayload, 6, 3, kPackageMaxBytes);
  const auto begin = NativeProfile::unpack(reservation[1], 2, 7, kPackageMaxBytes);
  const auto change = NativeProfile::unpack(begin[6], 3, 7, kPackageMaxBytes);
  const auto request = NativeProfile::parseStatement(change[3], kAccountLabel, "enroll-request", 7, kStatementMaxBytes);
  const auto expiry = NativeProfile::canonicalUInt64(request[6]);
  if (!expiry) throw NativeFailure::invalidInput();
  return *expiry;
}

}  // namespace riduve

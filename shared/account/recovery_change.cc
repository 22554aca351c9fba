/*
 * Puts together the unsigned statement texts of a recovery change and the two fixed items that
 * stand for its missing payload. The statement functions hand their arguments to
 * NativeProfile::statement in a set field order under a label and purpose, and hold no state.
 * Begin and publish share one label, so the purpose word is what tells them apart.
 */
#include "shared/account/recovery_change.h"

#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"

namespace riduve::NativeRecoveryChange {
namespace {

constexpr std::string_view kReservationLabel = "riduve-reservation-v1";
constexpr std::string_view kTransferLabel = "riduve-transfer-v1";
constexpr std::string_view kPublicationLabel = "riduve-publication-v1";
// The hex of "[]": a plan that names no payload.
constexpr std::string_view kEmptyPlan = "5b5d";

}  // namespace

crypto::Bytes emptyObjectsList() { return NativeProfile::bigEndian(0, 4); }

crypto::Bytes noPayloadCommitment() { return crypto::Bytes{0x00}; }

std::string prepareStatement(const std::string& accountHex, const std::string& operationIDHex) {
  return NativeProfile::statement(kReservationLabel, "prepare", {accountHex, operationIDHex});
}

std::string planStatement(const std::string& accountHex, const std::string& operationIDHex) {
  // The plan field is a constant, so two plan statements differ just by account and operation.
  return NativeProfile::statement(kTransferLabel, "plan", {accountHex, operationIDHex, std::string(kEmptyPlan)});
}

// Here the operation identifier comes before the change identifier; publishStatement takes them
// the other way round. Both are plain strings, so the compiler accepts a swapped call.
std::string beginStatement(const std::string& accountHex, const std::string& operationIDHex,
                           const std::string& changeHex, const std::string& operation,
                           const std::string& authorityDigestHex, const std::string& catalogFrameDigestHex) {
  return NativeProfile::statement(kPublicationLabel, "begin",
                                  {accountHex, operationIDHex, changeHex, operation, authorityDigestHex,
                                   catalogFrameDigestHex});
}

std::string publishStatement(const std::string& accountHex, const std::string& changeHex,
                             const std::string& operationIDHex, const std::string& prepareDigestHex) {
  return NativeProfile::statement(kPublicationLabel, "publish",
                                  {accountHex, changeHex, operationIDHex, prepareDigestHex});
}

}  // namespace riduve::NativeRecoveryChange

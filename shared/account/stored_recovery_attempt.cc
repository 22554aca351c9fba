#include "shared/account/stored_recovery_attempt.h"

#include "shared/foundation/account_records.h"
#include "shared/foundation/json_fields.h"
#include "shared/foundation/json_writer.h"

namespace riduve {

NativeStoredRecoveryAttempt NativeStoredRecoveryAttempt::copy() const {
  NativeStoredRecoveryAttempt out;
  out.record = record;
  out.installationID = installationID;
  out.access = access.copy();
  return out;
}

NativeStoredRecoveryAttempt NativeStoredRecoveryAttempt::fromJson(const nlohmann::json& record) {
  const nlohmann::json& object = jsonfield::object(record);
  for (std::string_view key : {"installationID", "access", "before", "candidate", "operationID", "preparePayload",
                               "publicationPayload", "root", "currentSize"}) {
    jsonfield::required(object, key);
  }
  NativeStoredRecoveryAttempt attempt;
  attempt.installationID = jsonfield::uuid(object["installationID"]);
  attempt.access = NativeDeviceAccess::fromJson(object["access"]);
  NativeCheckpoint::fromJson(object["before"]);
  NativeCheckpoint::fromJson(object["candidate"]);
  attempt.access.validate();
  attempt.record = object;
  return attempt;
}

std::string NativeStoredRecoveryAttempt::sortedJson() const { return platformJson(record, JsonKeyOrder::sorted); }

}  // namespace riduve

#include "shared/account/stored_recovery_attempt.h"

#include "shared/foundation/json_fields.h"
#include "shared/foundation/json_reader.h"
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
  NativeRecoveryAttempt full = NativeRecoveryAttempt::fromJson(object);
  full.validate();
  NativeStoredRecoveryAttempt attempt;
  attempt.installationID = full.installationID;
  attempt.access = std::move(full.access);
  attempt.record = object;
  return attempt;
}

NativeStoredRecoveryAttempt NativeStoredRecoveryAttempt::of(const NativeRecoveryAttempt& attempt) {
  // The text holds the device's private keys: wiped on every path.
  std::string text = attempt.toJson().dump();
  try {
    NativeStoredRecoveryAttempt stored = fromJson(readJson(text));
    crypto::wipe(text.data(), text.size());
    return stored;
  } catch (...) {
    crypto::wipe(text.data(), text.size());
    throw;
  }
}

std::string NativeStoredRecoveryAttempt::sortedJson() const { return platformJson(record, JsonKeyOrder::sorted); }

}  // namespace riduve

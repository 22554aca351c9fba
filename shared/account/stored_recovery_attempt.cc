/*
 * Turns a recovery attempt into its stored form and back into text. Both ways in, from text and
 * from a full attempt, end in decode, so one set of checks covers them, and sortedJson writes the
 * stored form out again with the keys lent from access.
 */
#include "shared/account/stored_recovery_attempt.h"

#include "shared/foundation/json_fields.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/json_secrets.h"
#include "shared/foundation/json_writer.h"

namespace riduve {

NativeStoredRecoveryAttempt NativeStoredRecoveryAttempt::copy() const {
  NativeStoredRecoveryAttempt out;
  out.record = record;
  out.installationID = installationID;
  out.access = access.copy();
  return out;
}

NativeStoredRecoveryAttempt NativeStoredRecoveryAttempt::decode(crypto::SecretText& text) {
  JsonSecrets secrets;
  NativeRecoveryAttempt::expectSecrets(secrets);
  return readingJson([&] {
    WipedJson read = readJson(text, secrets);
    nlohmann::json& record = read.get();
    const nlohmann::json& object = jsonfield::object(record);
    for (std::string_view key : {"installationID", "access", "before", "candidate", "operationID", "preparePayload",
                                 "publicationPayload", "root", "currentSize"}) {
      jsonfield::required(object, key);
    }
    NativeRecoveryAttempt full = NativeRecoveryAttempt::fromJson(object, secrets);
    full.validate();
    NativeStoredRecoveryAttempt attempt;
    attempt.installationID = full.installationID;
    attempt.access = std::move(full.access);
    // Moved last, because fromJson and validate must first have worked on the parsed object.
    attempt.record = std::move(record);
    return attempt;
  });
}

NativeStoredRecoveryAttempt NativeStoredRecoveryAttempt::of(const NativeRecoveryAttempt& attempt) {
  JsonSecrets secrets;
  const nlohmann::ordered_json json = attempt.toJson(secrets);
  // Going through text gives the attempt the same checks and the same record shape as one read
  // from storage; decode blanks the keys in this local copy.
  crypto::SecretText text = platformJson(json, JsonKeyOrder::sorted, secrets);
  return decode(text);
}

crypto::SecretText NativeStoredRecoveryAttempt::sortedJson() const {
  JsonSecrets secrets;
  access.lendSecrets(secrets, {"access"});
  return platformJson(record, JsonKeyOrder::sorted, secrets);
}

}  // namespace riduve

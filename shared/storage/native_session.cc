/*
 * Turns a session into a JSON object with the single key "record" and back, carrying the
 * statement's bytes without looking inside them.
 */
#include "shared/storage/native_session.h"

#include "shared/foundation/base64.h"
#include "shared/foundation/json_fields.h"

namespace riduve {

nlohmann::ordered_json NativeSession::toJson() const {
  nlohmann::ordered_json json;
  json["record"] = base64Encode(record);
  return json;
}

NativeSession NativeSession::fromJson(const nlohmann::json& json) {
  return NativeSession{jsonfield::bytes(jsonfield::required(jsonfield::object(json), "record"))};
}

}  // namespace riduve

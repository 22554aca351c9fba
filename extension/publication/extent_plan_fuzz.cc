// The payload plans a ranged part read is checked against before anything
// is asked of the service: any plan statement is refused with the check's
// own failures or the plan and JSON readers', or names the part once.
// Nothing else may escape, and nothing may crash.
//
// The input is one plan statement. It is kept under the payload id it
// carries (or 32 zero bytes when it carries none), and the part asked for
// is the one its first row names, with that row's length, so the checks
// past the table's shape are reached; an input of odd length keeps a second
// copy of the plan under another key.
#include <cstdint>

#include "extension/publication/planned_part.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/payload_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace riduve;
  const crypto::Bytes plan(data, data + size);
  NativeCollection collection;
  crypto::Bytes payloadID(32, 0);
  crypto::Bytes partID(32, 0);
  std::int64_t partLength = 1;
  try {
    const NativePayloadEntry entry = NativePayloadEntry::fromStatement(plan);
    payloadID = entry.id;
    const nlohmann::json rows = readJson(entry.parts);
    if (rows.is_array() && !rows.empty() && rows[0].is_array() && rows[0].size() == 3 && rows[0][0].is_string() &&
        rows[0][2].is_string()) {
      partID = NativeProfile::data(rows[0][0].get<std::string>(), 32);
      partLength = static_cast<std::int64_t>(NativeProfile::canonicalUInt64(rows[0][2].get<std::string>()).value_or(1));
    }
  } catch (const NativeFailure&) {
  } catch (const JsonReadError&) {
  }
  collection.payloadPlans[payloadID] = plan;
  if (size % 2 == 1) {
    crypto::Bytes other = payloadID;
    other[0] ^= 0xFF;
    collection.payloadPlans[other] = plan;
  }
  try {
    requirePlannedPart(collection, partID, partLength);
  } catch (const NativeFailure&) {
  } catch (const JsonReadError&) {
  }
  return 0;
}

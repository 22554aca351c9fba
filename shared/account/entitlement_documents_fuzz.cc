// Entitlement documents come from the service: every parser either returns
// a record or refuses with its own failures, and a timeline that reads from
// JSON writes back to JSON that reads as the same timeline.
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "shared/account/entitlement_documents.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  try {
    const auto json = riduve::readJson(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    if (data[0] % 2 == 0) {
      auto timeline = riduve::NativeStorageTimeline::fromJson(json);
      auto again = riduve::NativeStorageTimeline::fromJson(riduve::readJson(timeline.toJson().dump()));
      if (!(again == timeline)) std::abort();
      return 0;
    }
    if (!json.is_array()) return 0;
    std::vector<std::string> statement;
    for (const auto& element : json) {
      if (!element.is_string()) return 0;
      statement.push_back(element.get<std::string>());
    }
    std::string binding = statement.size() > 3 ? statement[3] : "";
    switch (data[0] / 2 % 6) {
      case 0: (void)riduve::NativeStorageGrant::fromStatement(statement, binding); break;
      case 1: (void)riduve::NativeVoucherOffer::fromStatement(statement, binding); break;
      case 2: (void)riduve::NativeVoucherRedemption::fromStatement(statement, binding); break;
      case 3: (void)riduve::NativeResizeOffer::fromStatement(statement, binding); break;
      case 4: (void)riduve::NativeResizeResult::fromStatement(statement, binding); break;
      case 5: (void)riduve::NativeStorageTimeline::fromStatement(statement, binding); break;
    }
  } catch (const riduve::NativeFailure&) {
  } catch (const riduve::NativeVoucherNoGain&) {
  } catch (const riduve::JsonReadError&) {
  }
  return 0;
}

// The preferences reader over any bytes: never throws, always an object,
// and one that can be copied and written back as a write does (both
// recursive in the JSON library).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/preferences/preferences.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const nlohmann::json values =
      riduve::Preferences::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!values.is_object()) std::abort();
  const nlohmann::json copy = values;
  if (nlohmann::json::parse(copy.dump()) != values) std::abort();
  return 0;
}
